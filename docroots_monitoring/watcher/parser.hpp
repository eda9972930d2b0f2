#pragma once
// The event assembler as the daemon runs it: the lines queue in, the
// assembler (watcher/assembler.hpp) on the caller's thread, a janitor job on
// the daemon's timer that sweeps stale entries out of its pool, and the
// completed events handed
// to the dispatch loop a batch at a time: the events of one batch of lines
// cross together, with one wake-up instead of one per event.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/queue.hpp"
#include "base/timer.hpp"
#include "watcher/assembler.hpp"
#include "watcher/tailer.hpp"
#include "watcher/types.hpp"

namespace penbox::watcher {

// Batches of completed events (watcher/types.hpp), handed on whole.
using EventQueue = BoundedQueue<EventBatch>;

// Batches waiting on their way back to the parser.
inline constexpr std::size_t kSpentBatches = 4;

class LogParser {
 public:
  // The timer's clock stamps new events; the timer runs the janitor, which
  // sweeps every kJanitorInterval. The timer must outlive the parser.
  LogParser(std::string_view basedir, const std::vector<std::string>& keys, LineQueue& lines, Timer& timer);
  LogParser(const LogParser&) = delete;
  LogParser& operator=(const LogParser&) = delete;
  // Removes the janitor.
  ~LogParser();

  // Completed events that passed the filter, in batches. Capacity 0: each
  // hand-over waits for the receiver, so the assembler is never more than
  // one batch ahead of it. Never closed.
  EventQueue& Events() noexcept { return events_; }
  // The way back for batches whose events are handled: Run makes the next
  // batches in their lists. Offer them with TryPush; when it is full, a
  // batch is simply freed.
  EventQueue& Spent() noexcept { return spent_; }

  // The assembler that Run feeds.
  Assembler& assembler() noexcept { return assembler_; }

  // As the assembler's hooks of the same names: each runs on the thread of
  // Run, after the batch of lines that holds its cause and before that
  // batch's events are handed over. Set them before Run; they must not be
  // changed while Run runs.
  void OnRuleRemoved(std::function<void(std::string_view key)> hook);
  void OnDaemonStart(std::function<void()> hook);
  void OnEventsDropped(std::function<void(std::size_t dropped)> hook);

  // The assembler loop. Starts the janitor (which then runs until `stop`),
  // reads lines until the lines queue is closed, and hands the events that
  // pass on through Events, those of one batch of lines together; `stop`
  // during a hand-over ends it, losing that batch. While waiting for a line
  // only the closing of the queue ends it.
  void Run(std::stop_token stop);

 private:
  void startJanitor(std::stop_token stop);
  // The timer's job: a sweep at each tick that came due.
  SteadyTime janitor(SteadyTime now);

  LineQueue& lines_;
  EventQueue events_{0};
  EventQueue spent_{kSpentBatches};
  Timer& timer_;
  Assembler assembler_;

  std::once_flag janitorStarted_;
  Timer::Id janitorJob_ = 0;  // set once, before janitorLink_
  SteadyTime nextSweep_;      // the janitor's alone
  // Removes the janitor when the Run caller's stop token is requested.
  std::optional<std::stop_callback<std::function<void()>>> janitorLink_;
};

// A parser reading `lines`. `keys` are the target rule keys (empty ones are
// left out); `basedir` is cleaned lexically unless empty. Starts nothing.
std::unique_ptr<LogParser> NewLogParser(std::string_view basedir, const std::vector<std::string>& keys,
                                        LineQueue& lines, Timer& timer);

}  // namespace penbox::watcher
