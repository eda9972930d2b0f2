#pragma once
// The event assembler and its emission filter, without threads: gathers the
// audit lines of one system call (SYSCALL, CWD, PATH records sharing an
// event stamp) into one AuditEvent in a bounded pool, and gives back each
// completed event that matters.
//
// An event matters when it carries one of the target rule keys, or when one
// of its paths lies at or below the base directory. A relative name that was
// resolved against a directory descriptor other than the working directory
// cannot be judged by its path: such an event is handed on unresolved when
// impact resolution could still name a user for it by the working directory.
//
// The line feeders (parseLines, parseLine) and sweepStale may be called from
// different threads: the pool is guarded by its own lock, which a batch of
// lines holds from its first line to its last. The hooks run after that,
// without the lock, on the feeding thread. Everything else is set before the
// first line and not changed afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/ratelimit.hpp"
#include "watcher/types.hpp"

namespace penbox::watcher {

// Most events under assembly at once; further SYSCALL lines are dropped.
// (A SYSCALL line that announces no PATH records never takes a place: no
// line could complete it.)
inline constexpr std::size_t kMaxEventPoolSize = 10000;
// The janitor's period, and the age in seconds after which an incomplete
// event counts as stale.
inline constexpr std::chrono::seconds kJanitorInterval{30};

class Assembler {
 public:
  // `keys` are the target rule keys (empty ones are left out); `basedir` is
  // cleaned lexically unless empty. The wall-clock reading of `clock` stamps
  // new events.
  Assembler(std::string_view basedir, const std::vector<std::string>& keys, const Clock& clock = SystemClock());
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // Set before the first line. Each is called on the feeding thread after
  // the batch of lines that holds its cause, without the pool lock, in log
  // order:
  // with the key for each CONFIG_CHANGE record that removes a rule or watch
  // filed under one of the target keys;
  void OnRuleRemoved(std::function<void(std::string_view key)> hook);
  // for each DAEMON_START record of the audit daemon, whatever its key;
  void OnDaemonStart(std::function<void()> hook);
  // and, after those, with the number of SYSCALL lines of the batch that
  // were dropped because the pool was full.
  void OnEventsDropped(std::function<void(std::size_t dropped)> hook);

  // Feeds the lines of one batch (texts, or what converts to them) in order,
  // and appends the events to be handed on to `events`. Lines that know
  // where they lie in the log (tailer.hpp) stamp their events with it.
  template <class Lines>
  void parseLines(const Lines& lines, std::vector<AuditEvent>& events) {
    Notices notices;
    {
      std::lock_guard lock(eventPoolMu_);
      const std::size_t before = events.size();
      for (const auto& line : lines) {
        if constexpr (requires { line.pos(); }) {
          current_ = line.pos();
          feed(std::string_view(line), events, notices);
          fed_ = line.end();
        } else {
          feed(std::string_view(line), events, notices);
        }
      }
      if (tracking_) handOverLocked(events, before);
    }
    report(notices);
  }

  // How far the log is handled, for the checkpoint. With TrackProgress on,
  // each batch's completed events form one hand-over (numbered on their
  // handOver) that stays pending until Handled is called with its number,
  // which the receiver does once every user of its events is owed.
  struct Progress {
    // The first line not yet handled: the earliest of the next line to
    // feed, the first line of each event still under assembly and of each
    // pending hand-over. file 0: no line fed yet.
    LogPos safe;
    LogPos fed;                     // the next line to feed
    std::uint64_t lastHandOver = 0;
    std::uint64_t oldestPending = 0;  // 0: none pending
  };
  // Set before the first line.
  void TrackProgress() noexcept { tracking_ = true; }
  void Handled(std::uint64_t handOver);
  Progress progress() const;
  // One line as a batch of its own; the completed event when it is to be
  // handed on.
  std::optional<AuditEvent> parseLine(std::string_view line);

  // Whether a completed event is handed on. Called with the pool lock held.
  bool shouldEmit(const AuditEvent& event);

  // One janitor sweep as at a tick at `tickSeconds`: removes the events
  // stamped before tickSeconds - kJanitorInterval, and reports the SYSCALL
  // lines dropped for a full pool since the previous sweep.
  void sweepStale(std::int64_t tickSeconds);
  std::size_t poolSize() const;

  // The clock's wall-clock reading in whole seconds since the epoch, as
  // events are stamped.
  std::int64_t nowSeconds() const;

 private:
  // An event under assembly; the count of PATH records still expected is
  // kept at full width here, AuditEvent::items is set when it is handed on.
  struct PoolEntry {
    AuditEvent event;
    std::int64_t itemsLeft = 0;
  };
  // What a batch of lines has for the hooks.
  struct Notices {
    struct Notice {
      bool daemonStart = false;
      std::string removedKey;  // when not a daemon start
    };
    std::vector<Notice> inOrder;
    std::size_t dropped = 0;
  };
  // Hashing that lets the pool be searched with a std::string_view.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Pool = std::unordered_map<std::string, PoolEntry, TextHash, std::equal_to<>>;

  // With the pool lock held.
  void feed(std::string_view line, std::vector<AuditEvent>& events, Notices& notices);
  void syscallLine(std::string_view line, Notices& notices);
  void cwdLine(std::string_view line);
  std::optional<AuditEvent> pathLine(std::string_view line);
  // The pool entry of the event of a CWD or PATH line; end() when the event
  // is not under assembly.
  Pool::iterator entryOf(std::string_view line);
  void configChange(std::string_view line, Notices& notices) const;
  bool isTargetKey(std::string_view key) const;
  bool mayImpactByCWD(const pathEvent& path, const AuditEvent& event) const;

  // Without it.
  void report(const Notices& notices) const;
  // With it: the events from `first` on become one pending hand-over.
  void handOverLocked(std::vector<AuditEvent>& events, std::size_t first);

  const std::string basedir_;
  const std::vector<std::string> targetKeys_;
  const Clock& clock_;
  std::function<void(std::string_view)> ruleRemoved_;
  std::function<void()> daemonStarted_;
  std::function<void(std::size_t)> eventsDropped_;
  // The filter's warn record for an event handed on unresolved.
  log::RateLimit unresolvedRecords_;

  // Shared by the line feeder and the janitor.
  mutable std::mutex eventPoolMu_;
  Pool eventPool_;
  // SYSCALL lines dropped for a full pool since the last sweep; guarded by
  // eventPoolMu_.
  std::uint64_t droppedSinceSweep_ = 0;
  // The progress, guarded by eventPoolMu_: where the line being fed and
  // the next one begin, and the pending hand-overs with their earliest line.
  bool tracking_ = false;
  LogPos current_{};
  LogPos fed_{};
  std::uint64_t handOvers_ = 0;
  std::vector<std::pair<std::uint64_t, LogPos>> pending_;
};

}  // namespace penbox::watcher
