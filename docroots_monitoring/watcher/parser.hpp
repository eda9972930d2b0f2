#pragma once
// The event assembler: gathers the audit lines of one system call (SYSCALL,
// CWD, PATH records sharing an event stamp) into one AuditEvent in a bounded
// pool, and hands the completed events that matter to the dispatch loop.
//
// An event matters when it carries one of the target rule keys, or when one
// of its paths lies at or below the base directory; a relative name that was
// resolved against a directory descriptor other than the working directory
// is handed on unresolved, since joining it with the working directory would
// be wrong.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/queue.hpp"
#include "watcher/tailer.hpp"
#include "watcher/types.hpp"

namespace penbox::watcher {

using EventQueue = BoundedQueue<AuditEvent>;

// Most events under assembly at once; further SYSCALL lines are dropped.
// (A SYSCALL line that announces no PATH records never takes a place: no
// line could complete it.)
inline constexpr std::size_t kMaxEventPoolSize = 10000;
// The janitor's period, and the age in seconds after which an incomplete
// event counts as stale.
inline constexpr std::chrono::seconds kJanitorInterval{30};

// Clock and janitor period; tests replace them, the daemon uses the defaults.
struct ParserTimings {
  // Wall-clock time in whole seconds since the epoch: stamps new events and
  // each janitor tick.
  std::function<std::int64_t()> now;  // empty: the system clock
  // How often the janitor sweeps. Staleness is always kJanitorInterval.
  std::chrono::milliseconds janitorPeriod = kJanitorInterval;
};

// Hashing that lets the pool and the key set be searched with a
// std::string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

class LogParser {
 public:
  LogParser(std::string trackingFileName, std::string_view basedir, const std::vector<std::string>& keys,
            LineQueue& lines, ParserTimings timings);
  LogParser(const LogParser&) = delete;
  LogParser& operator=(const LogParser&) = delete;
  // Stops and joins the janitor.
  ~LogParser();

  // Completed events that passed the filter. Capacity 0: each hand-over
  // waits for the receiver. Never closed.
  EventQueue& Events() noexcept { return events_; }

  // Called with the key for each CONFIG_CHANGE record that removes a rule or
  // watch filed under one of the target keys, on the thread that feeds the
  // lines and without the pool lock held. Set it before Run; it must not be
  // changed while Run runs.
  void OnRuleRemoved(std::function<void(std::string_view key)> hook);

  // The assembler loop. Starts the janitor (which then runs until `stop`),
  // reads lines until the lines queue is closed, and hands each event that
  // passes on through Events; `stop` during a hand-over ends it, losing that
  // event. While waiting for a line only the closing of the queue ends it.
  void Run(std::stop_token stop);

  // Feeds one line to the pool; the completed event when it is to be handed
  // on.
  std::optional<AuditEvent> parseLine(std::string_view line);

  // Whether a completed event is handed on. Called with the pool lock held.
  bool shouldEmit(const AuditEvent& event) const;
  // The absolute clean path of `name`, joined to `cwd` when relative; empty
  // when `name` is empty, or relative with an empty `cwd`.
  std::optional<std::string> resolveAbs(std::string_view cwd, std::string_view name) const;
  // True when the resolved path is the base directory or lies below it.
  bool isUnderBaseDir(std::string_view cwd, std::string_view name) const;

  // One janitor sweep as at a tick at `tickSeconds`: removes the events
  // stamped before tickSeconds - kJanitorInterval, and reports the SYSCALL
  // lines dropped for a full pool since the previous sweep.
  void sweepStale(std::int64_t tickSeconds);
  std::size_t poolSize() const;

 private:
  // An event under assembly; the count of PATH records still expected is
  // kept at full width here, AuditEvent::items is set when it is handed on.
  struct PoolEntry {
    AuditEvent event;
    std::int64_t itemsLeft = 0;
  };

  std::optional<AuditEvent> startEvent(std::string_view line, std::string_view eventID);
  void configChange(std::string_view line) const;
  void janitor(std::stop_token stop);
  std::int64_t nowSeconds() const;

  LineQueue& lines_;
  EventQueue events_{0};
  const std::string basedir_;
  mutable std::mutex eventPoolMu_;
  std::unordered_map<std::string, PoolEntry, TextHash, std::equal_to<>> eventPool_;
  // SYSCALL lines dropped for a full pool since the last janitor sweep;
  // guarded by eventPoolMu_.
  std::uint64_t droppedSinceSweep_ = 0;
  const TextSet pathTypes_;
  const std::string trackingFileName_;
  const TextSet targetKeys_;
  const std::vector<std::string> atSyscalls_;
  const SyscallSet atSyscallsSet_;
  const SyscallSet multiDirfdSet_;
  const TextSet allowedSyscalls_;
  const std::int64_t janitorInterval_ = kJanitorInterval.count();
  const std::size_t maxEventPoolSize_ = kMaxEventPoolSize;
  const ParserTimings timings_;
  std::function<void(std::string_view)> ruleRemoved_;

  std::once_flag janitorStarted_;
  std::jthread janitor_;
  // Links the Run caller's stop token to the janitor's own stop source.
  std::optional<std::stop_callback<std::function<void()>>> janitorLink_;
};

// The 43 system calls for which an event is assembled; a new set each call.
TextSet allowedSyscalls();

// A parser reading `lines`. `keys` are the target rule keys (empty ones are
// left out); `basedir` is cleaned lexically unless empty. Starts nothing.
std::unique_ptr<LogParser> NewLogParser(std::string trackingFileName, std::string_view basedir,
                                        const std::vector<std::string>& keys, LineQueue& lines,
                                        ParserTimings timings = {});

}  // namespace penbox::watcher
