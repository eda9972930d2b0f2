#pragma once
// Follows the audit log as the audit daemon appends to it and hands every new
// line, without its newline, to a bounded queue.
//
// The first opening starts at the end of the file, also for a log that
// appeared while it was waited for: only what is written after that is
// delivered; unless the tailer resumes where the last run stopped
// (ResumeFrom), reading files already opened from given offsets first. A missing log is waited for by listing its directory; rotation
// (a new inode under the path) and truncation (a size below what has been
// read of the file) are noticed by polling and lead to a reopen, and every
// reopened file is read from its start, after a rotated-away file was read to
// its end. While reads fail (the path named a directory for a while, say), a
// regular file that appears under the path is reopened the same way. No
// file-change notification is used. Every pause ends when the tailer is
// closed.
//
// Bytes after the last newline are held back until the rest of their line
// has been written, so a line that the audit daemon is still writing comes
// out whole and once. A reopen drops such a held-back fragment: its end went
// to the old file, which is no longer read. A line longer than
// kMaxTailLineBytes is dropped with a warning and reading goes on after its
// newline, so that a writer that never ends its line cannot fill memory.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/fd.hpp"
#include "base/queue.hpp"
#include "watcher/types.hpp"

namespace penbox::watcher {

// One line of the audit log, without its newline. It shares the block of the
// log it was read with with the other lines of that read, so that passing a
// line to another thread costs neither a copy nor an allocation of its own
// (a per-line allocation freed on the receiving thread is what limits the
// line rate otherwise).
class Line {
 public:
  Line() = default;
  // A line that owns its text alone (joined fragments, tests).
  Line(std::string text)  // NOLINT(google-explicit-constructor): lines read like texts
      : Line(std::make_shared<const std::string>(std::move(text))) {}
  Line(const char* text) : Line(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  // `view` lies inside the memory that `block` keeps alive; `pos` is where
  // it begins in the log.
  Line(std::shared_ptr<const void> block, std::string_view view, LogPos pos = {})
      : block_(std::move(block)), view_(view), pos_(pos) {}
  Line(std::string text, LogPos pos) : Line(std::move(text)) { pos_ = pos; }

  std::string_view view() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }  // NOLINT(google-explicit-constructor)
  const std::string_view* operator->() const noexcept { return &view_; }
  std::string str() const { return std::string(view_); }
  LogPos pos() const noexcept { return pos_; }
  // Where the next line begins.
  LogPos end() const noexcept { return {pos_.file, pos_.offset + view_.size() + 1}; }

  friend bool operator==(const Line& a, std::string_view b) noexcept { return a.view_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const Line& line) { return os << line.view_; }

 private:
  explicit Line(std::shared_ptr<const std::string> text) : block_(text), view_(*text) {}

  std::shared_ptr<const void> block_;
  std::string_view view_;
  LogPos pos_{};
};

using LineQueue = BoundedQueue<Line>;

// Lines waiting between the tailer and the event assembler; a full queue
// holds the tailer back, no line is dropped.
inline constexpr std::size_t kLinesQueueCapacity = 1024;
// Size of one read from the log.
inline constexpr std::size_t kTailReadBufferSize = 64 * 1024;
// Longest line delivered, without its newline. The audit daemon writes
// records of a few KiB at most; anything far beyond is not an audit record.
inline constexpr std::size_t kMaxTailLineBytes = 1024 * 1024;

// What the tailer recovered from when it calls its recovery hook.
inline constexpr std::string_view kRecoveredTruncation = "truncated";
inline constexpr std::string_view kRecoveredRotation = "rotated";
inline constexpr std::string_view kRecoveredReadError = "read-error";
inline constexpr std::string_view kRecoveredLongLine = "long-line";

// The tailer's pauses. Tests shorten them; the daemon uses the defaults.
struct TailerTimings {
  // After a read reached the end of the file, before the rotation check.
  std::chrono::milliseconds poll{200};
  // Between two listings of the directory while the log does not exist.
  std::chrono::milliseconds waitForFile{500};
  // After a read error, and after a failed reopen.
  std::chrono::milliseconds backoff{1000};
};

// A log file to read from a given offset before following the log: the
// files of a start that resumes where the last run stopped, oldest first.
struct ResumeFile {
  Fd fd;
  std::string path;
  std::uint64_t offset = 0;
};

// A file the tailer read, as the checkpoint names it: kept open until
// forgotten, so that its first bytes and the line before an offset can be
// read after the path names another file.
struct LogFileRef {
  std::shared_ptr<const Fd> fd;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// How Run ended when it was closed.
enum class TailEnd {
  Closed,               // after the log was opened
  ClosedBeforeOpening,  // while still waiting for the log to appear
};
// How the daemon's log names a tailer closed before the log appeared.
inline constexpr std::string_view kEOFText = "EOF";

class Tailer {
 public:
  Tailer(std::string path, TailerTimings timings, const Clock& clock = SystemClock());
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  // Does all the work; returns only when closed or when the log cannot be
  // opened: how it was closed, or "open <path>: <cause>" when the first
  // opening failed. Closes the lines queue on every way out. Called once.
  Result<TailEnd> Run();

  // The delivered lines, for the single consumer to receive from. Closed by
  // Run when it returns.
  LineQueue& Lines() noexcept { return lines_; }

  // Asks Run to stop. Any thread, any number of times, before or after Run
  // has started; does not wait for Run. Run notices it at its next check; a
  // pause under way ends at once.
  void Close() noexcept { closed_.request_stop(); }

  // Set before Run. Called on Run's thread each time the tailer goes on after
  // something that may have cost it lines: once reading works again after a
  // truncation, a rotation or failed reads of the log, and after it dropped
  // an over-long line; `what` is one of the kRecovered* texts.
  void OnRecovery(std::function<void(std::string_view what)> hook);

  // Set before Run: instead of opening the log at its end, reads `files`
  // in order from their offsets (their lines count as replayed), the last
  // being the file under the path, which it then follows as usual. A line
  // cut off at the end of an earlier file is dropped, as at a rotation.
  void ResumeFrom(std::vector<ResumeFile> files);
  // Once the resumed files were read up to the sizes they had when Run
  // began: where the last whole line read by then ends. Empty before, and
  // when nothing was resumed.
  std::optional<LogPos> Replayed() const;

  // Where reading began: the first file and its offset. Empty before.
  std::optional<LogPos> Started() const;
  // The file a LogPos names, while not forgotten; any thread.
  std::optional<LogFileRef> FileOf(std::uint32_t number) const;
  // Lets the files numbered below `number` go.
  void ForgetBefore(std::uint32_t number);

 private:
  // Lists the log's directory until the log's name is there; false when
  // closed first.
  bool waitForLog(std::stop_token closed) const;

  const std::string path_;
  LineQueue lines_{kLinesQueueCapacity};
  // The closed signal: requested once, seen by every later check, by a
  // pause, and by a hand-over that waits for room in the queue.
  std::stop_source closed_;
  const TailerTimings timings_;
  const Clock& clock_;
  std::function<void(std::string_view)> onRecovery_;
  std::vector<ResumeFile> resume_;

  mutable std::mutex filesMu_;  // guards the three below
  std::map<std::uint32_t, LogFileRef> files_;
  std::uint32_t lastFile_ = 0;
  std::optional<LogPos> replayed_;
  std::optional<LogPos> started_;
};

// A tailer for `path`; opens nothing.
std::unique_ptr<Tailer> NewTailer(std::string path, TailerTimings timings = {}, const Clock& clock = SystemClock());

}  // namespace penbox::watcher
