#include "watcher/tailer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "base/fd.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "health.hpp"

namespace penbox::watcher {

namespace {

// The open log: the file, its inode and where reading starts.
struct OpenLog {
  Fd fd;
  std::optional<struct stat> status;  // empty when the open file's status could not be read
  off_t position = 0;                 // the file's end, or 0 when reading starts at its start
};

// Opens the log, at its end or at its start. The error is
// "open <path>: <cause>".
Result<OpenLog> openLog(const std::string& path, bool atEnd) {
  OpenLog log;
  log.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!log.fd) {
    const int err = errno;
    return Fail(Error::Wrap(fmt::format("open {}", path), Error(ErrnoText(err), err)));
  }
  struct stat st {};
  if (::fstat(log.fd.get(), &st) == 0) {
    log.status = st;
    // A failed move leaves reading at the start; nothing better can be done.
    if (atEnd && ::lseek(log.fd.get(), st.st_size, SEEK_SET) == st.st_size) log.position = st.st_size;
  }
  return log;
}

// True when the directory lists an entry named `name`, of whatever kind.
bool directoryHas(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(d)) {
    if (name == entry->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Follows the opened log until the tailer is closed: hands its lines over,
// and at the end of the file looks for a rotation.
class follower {
 public:
  follower(const std::string& path, LineQueue& lines, std::stop_token closed, const TailerTimings& timings,
           const Clock& clock, const std::function<void(std::string_view)>& onRecovery, OpenLog opened)
      : path_(path),
        lines_(lines),
        closed_(std::move(closed)),
        timings_(timings),
        clock_(clock),
        onRecovery_(onRecovery) {
    adopt(std::move(opened));
  }

  void Run() {
    while (!closed_.stop_requested()) {
      bool goOn = true;
      const pass p = readPass();
      if ((p == pass::data || p == pass::endOfFile) && readFailed_) {
        readFailed_ = false;
        recovered(kRecoveredReadError);
      }
      switch (p) {
        case pass::data: break;
        case pass::endOfFile: goOn = checkRotation(); break;
        case pass::failed: goOn = recoverFromReadError(); break;
        case pass::closed: goOn = false; break;
      }
      if (!goOn) return;
    }
  }

 private:
  enum class pass { data, endOfFile, failed, closed };

  void adopt(OpenLog opened) {
    fd_ = std::move(opened.fd);
    position_ = opened.position;
    // A file whose status cannot be read keeps the previous inode.
    if (opened.status) inode_ = opened.status->st_ino;
  }

  void recovered(std::string_view what) const {
    if (onRecovery_) onRecovery_(what);
  }

  // False when the tailer was closed during the pause.
  bool pause(std::chrono::milliseconds d) const { return clock_.SleepFor(d, closed_); }

  // One read and the hand-over of its whole lines; a full queue holds the
  // tailer back.
  pass readPass() {
    auto n = ReadSome(fd_.get(), buffer_);
    if (!n) {
      readErrno_ = n.error().SysErrno();
      readFailed_ = true;
      return pass::failed;
    }
    if (*n == 0) return pass::endOfFile;
    position_ += static_cast<off_t>(*n);
    // One block, sized to what was read, shared by all lines of this read.
    const auto block = std::make_shared<const std::string>(buffer_.data(), *n);
    const std::string_view rest = cutLines(block);
    if (closed_.stop_requested()) return pass::closed;
    if (lines_.PushAll(batch_, closed_) < batch_.size()) return pass::closed;
    if (!batch_.empty()) DaemonHealth().lastAuditLineAt.store(clock_.WallSeconds(), std::memory_order_relaxed);
    if (skipping_) {
      // still inside a dropped line
    } else if (pending_.size() + rest.size() > kMaxTailLineBytes) {
      dropLongLine();
      skipping_ = true;
    } else {
      pending_.append(rest);
    }
    if (dropped_) {
      dropped_ = false;
      recovered(kRecoveredLongLine);
    }
    return pass::data;
  }

  // Forgets the line held back so far; its remaining bytes are skipped by
  // the caller up to its newline.
  void dropLongLine() {
    log::Warn("audit log line too long; dropped", {{"path", path_}, {"limit", kMaxTailLineBytes}});
    pending_.clear();
    pending_.shrink_to_fit();
    dropped_ = true;
  }

  // Puts the whole lines of one read into the batch, each a view into the
  // read's block, the first one joined to the fragment held back before.
  // Returns the bytes after the last newline.
  std::string_view cutLines(const std::shared_ptr<const std::string>& block) {
    std::string_view chunk(*block);
    batch_.clear();
    while (const void* nl = std::memchr(chunk.data(), '\n', chunk.size())) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data());
      if (skipping_) {
        skipping_ = false;
      } else if (pending_.size() + len > kMaxTailLineBytes) {
        dropLongLine();
      } else if (pending_.empty()) {
        batch_.emplace_back(block, chunk.substr(0, len));
      } else {
        pending_.append(chunk.data(), len);
        batch_.emplace_back(std::move(pending_));
        pending_.clear();
      }
      chunk.remove_prefix(len + 1);
    }
    return chunk;
  }

  // After the end of the file: pause, then reopen when the path names
  // another file or a file shorter than what has been read of this one.
  bool checkRotation() {
    if (!pause(timings_.poll)) return false;
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) return true;
    if (now.st_ino == inode_ && now.st_size >= position_) return true;
    log::Info("audit log rotated, reopening", {{"path", path_}});
    const bool rotated = now.st_ino != inode_;
    if (rotated && !drain()) return false;
    if (!reopen()) return false;
    recovered(rotated ? kRecoveredRotation : kRecoveredTruncation);
    return true;
  }

  // What reached a rotated-away file after the last read is still delivered.
  bool drain() {
    for (;;) {
      const pass p = readPass();
      if (p == pass::closed) return false;
      if (p != pass::data) return true;
    }
  }

  // What failed may be a file that is no longer the log, such as a
  // directory that stood under the path for a while: after the pause, a
  // regular file there now is read instead.
  bool recoverFromReadError() {
    log::Error("tail read error", {{"error", Error::FromErrno(fmt::format("read {}", path_), readErrno_)}});
    if (!pause(timings_.backoff)) return false;
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino == inode_) return true;
    log::Info("audit log rotated, reopening", {{"path", path_}});
    if (!reopen()) return false;
    readFailed_ = false;
    recovered(kRecoveredReadError);
    return true;
  }

  // Lets the open file go and opens the one under the path from its start:
  // everything in a new (or truncated) file was written after the rotation,
  // so no line is lost between the rotation and the reopening.
  bool reopen() {
    fd_.reset();
    pending_.clear();  // a line without its end in the old file is incomplete for good
    skipping_ = false;
    for (;;) {
      auto reopened = openLog(path_, /*atEnd=*/false);
      if (reopened) {
        adopt(std::move(*reopened));
        return true;
      }
      log::Error("reopen failed; backing off", {{"error", reopened.error()}});
      if (!pause(timings_.backoff)) return false;
    }
  }

  const std::string& path_;
  LineQueue& lines_;
  const std::stop_token closed_;
  const TailerTimings& timings_;
  const Clock& clock_;
  const std::function<void(std::string_view)>& onRecovery_;

  Fd fd_;
  ino_t inode_ = 0;
  // Bytes read from the open file so far, from its start: a file under the
  // path that is shorter than this was truncated.
  off_t position_ = 0;
  int readErrno_ = 0;  // of the last failed read
  bool readFailed_ = false;  // since the last read that worked
  std::vector<char> buffer_ = std::vector<char>(kTailReadBufferSize);
  // Bytes read after the last newline: the start of a line still being written.
  std::string pending_;
  // The bytes up to the next newline belong to a dropped line.
  bool skipping_ = false;
  bool dropped_ = false;  // a line was dropped during this read
  std::vector<Line> batch_;
};

}  // namespace

Tailer::Tailer(std::string path, TailerTimings timings, const Clock& clock)
    : path_(std::move(path)), timings_(timings), clock_(clock) {}

std::unique_ptr<Tailer> NewTailer(std::string path, TailerTimings timings, const Clock& clock) {
  return std::make_unique<Tailer>(std::move(path), timings, clock);
}

bool Tailer::waitForLog(std::stop_token closed) const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) return true;
  log::Info("audit log not found yet; waiting", {{"path", path_}});
  const auto [dir, name] = SplitDirBase(path_);
  const std::string dirPath(dir);
  while (!closed.stop_requested()) {
    if (directoryHas(dirPath, name)) return true;
    clock_.SleepFor(timings_.waitForFile, closed);
  }
  return false;
}

void Tailer::OnRecovery(std::function<void(std::string_view what)> hook) { onRecovery_ = std::move(hook); }

Result<TailEnd> Tailer::Run() {
  struct CloseLines {
    LineQueue& lines;
    ~CloseLines() { lines.Close(); }
  } closeLines{lines_};
  const std::stop_token closed = closed_.get_token();
  if (!waitForLog(closed)) return TailEnd::ClosedBeforeOpening;
  auto opened = openLog(path_, /*atEnd=*/true);
  if (!opened) return Fail(std::move(opened.error()));
  follower(path_, lines_, closed, timings_, clock_, onRecovery_, std::move(*opened)).Run();
  return TailEnd::Closed;
}

}  // namespace penbox::watcher
