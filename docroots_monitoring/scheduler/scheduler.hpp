#pragma once
// The one owner of every regeneration run, whatever asked for it: events,
// scans, the users owed at start, trailing runs, retries.
//
// Per user: one run at a time, a cooldown after a successful run, and one
// trailing run for everything asked while a run was under way or the user
// was cooling down. Across users: at most `workers` runs at once, ready users
// first come first served, each queued once however often it is asked for.
// Trailing runs, time-outs and retries are timed entries of one job on the
// daemon's timer (base/timer.hpp), never a thread each, so the number of
// users asking costs memory for their names and nothing else.
//
// A user is owed from the moment a change of theirs is seen until a run
// that started after that moment succeeds; the scheduler alone decides it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/timer.hpp"

namespace penbox::scheduler {

// Minimum gap between the end of a user's successful run and the start of
// the next one, and the delay of the trailing run after a run that saw
// requests.
inline constexpr std::chrono::seconds kRegenCooldown{5};
inline constexpr std::string_view kRegenerateOption = "--site-isolation-regenerate";
inline constexpr unsigned kDefaultWorkers = 4;
inline constexpr std::chrono::minutes kDefaultRunTimeout{10};
// A run that has gone on this long gets one warn record.
inline constexpr std::chrono::minutes kLongRunWarning{1};

struct Settings {
  unsigned workers = kDefaultWorkers;
  std::chrono::nanoseconds runTimeout = kDefaultRunTimeout;  // 0: none
  std::chrono::nanoseconds cooldown = kRegenCooldown;
  // How often owed users whose last run failed are tried again; 0: only
  // when RetryOwed is called.
  std::chrono::nanoseconds retryPeriod{};
};

struct Figures {
  std::size_t running = 0;   // runs under way
  std::size_t queued = 0;    // users waiting for a worker
  std::size_t trailing = 0;  // users waiting for their cooldown to pass
  std::size_t owed = 0;
  std::optional<std::chrono::nanoseconds> oldestRunAge;  // none while nothing runs
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;  // the timed-out ones included
  std::uint64_t timedOut = 0;
};

class Scheduler {
 public:
  // `timer` (and its clock) times cooldowns, time-outs and retries, and
  // must outlive the scheduler.
  Scheduler(Settings settings, Timer& timer);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the workers and adds the timer's job.
  Status Start();

  // A change of the user's was seen: the user is owed, and a run is queued
  // or coalesced into one that will start after now. Never waits; any
  // thread. After Stop began the user is only owed.
  void Request(const std::string& user);
  void Request(const std::vector<std::string>& users);

  // Queues the owed users that are neither queued, running nor waiting for
  // a trailing run: those whose last run failed, timed out or never came.
  void RetryOwed();

  // Sorted.
  std::vector<std::string> Owed() const;
  scheduler::Figures Figures() const;

  // Runs `job` on a worker with no run to start: jobs go before queued
  // runs, since they are parts of work that another thread waits for and
  // does itself when no worker comes. Jobs still waiting at the stop are
  // dropped. Never waits; any thread.
  void Help(std::function<void()> job);

  // Called, outside the scheduler's lock and on a worker, when a user stops
  // being owed. Set before Start.
  void OnSettled(std::function<void(const std::string&)> settled);

  // No run starts from now on. Runs under way may end within `grace` (real
  // time); those still under way then are told to end (SIGTERM to their
  // process group) and not waited for. What is owed stays owed.
  void Stop(std::chrono::nanoseconds grace);

 private:
  struct userState {
    bool queued = false;
    bool running = false;
    bool pending = false;          // asked for while running
    std::optional<SteadyTime> trailingAt;  // a timed entry in trailing_
    std::optional<SteadyTime> lastSuccessEnd;
    std::uint64_t lastRequest = 0;  // sequence number of the latest change seen
    std::uint64_t settledUpTo = 0;  // changes up to here are regenerated
    bool owed() const { return lastRequest > settledUpTo; }
  };
  struct run {
    std::string user;
    Moment started;
    std::stop_source cancel;
    bool warned = false;
    bool timedOut = false;
  };

  // A run for the idle user: queued, or a trailing entry while it cools
  // down. The record to write, empty for none.
  std::string_view startLocked(const std::string& user, userState& st, SteadyTime now);
  void workerLoop();
  // The timer's job.
  SteadyTime onTimer(SteadyTime now);
  // Moves what came due to the queue and ends runs past their time; the
  // runs that need a warn record, and the next moment to wake.
  SteadyTime dueLocked(SteadyTime now, std::vector<std::pair<std::string, std::chrono::nanoseconds>>& warn);
  void wakeTimerLocked();
  void retryOwedLocked();

  const Settings settings_;
  Timer& timer_;
  const Clock& clock_;
  std::function<void(const std::string&)> settled_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_;  // the queue has a user or a job, or the stop came
  std::condition_variable idle_;  // a run ended
  bool stopping_ = false;
  bool exiting_ = false;  // the destructor: every task ends
  std::uint64_t sequence_ = 0;
  std::unordered_map<std::string, userState> users_;
  std::deque<std::string> queue_;
  std::deque<std::function<void()>> help_;
  std::set<std::pair<SteadyTime, std::string>> trailing_;
  std::map<std::uint64_t, run*> runs_;  // by start order
  std::uint64_t runCounter_ = 0;
  SteadyTime nextRetry_ = kNoDeadline;
  Timer::Id timerJob_ = 0;
  std::uint64_t succeeded_ = 0, failed_ = 0, timedOut_ = 0;

  // Last: joined before the members they use go.
  std::vector<std::jthread> workers_;
};

}  // namespace penbox::scheduler
