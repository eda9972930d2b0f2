#pragma once
// The one owner of every regeneration run, whatever asked for it: events,
// scans, the users owed at start, trailing runs, retries.
//
// Per user: one run at a time, and after a run of d the next one no sooner
// than max(cooldown, d) after it ended (share by cost: a user whose runs are
// slow holds a worker about half the time at most, however often it asks);
// everything asked meanwhile becomes one trailing run. Across users: at most
// `workers` runs at once that count, live users (asked for by an event or a
// scan) before users asked for only by a retry, each queue first come first
// served, each user queued once however often it is asked for.
//
// Long runs do not hold up the rest. A run that has gone on for kSpareMark
// stops counting against `workers`: most runs of the control tool take well
// under a second, so one past the mark is slow (a large account, or a tool
// that hangs), and what waits behind it is better started beside it. When
// no worker is free for such a start, a spare worker thread is started, up
// to kSpareFactor * `workers` threads in all (the hard cap: the daemon's
// threads stay a fixed number above it whatever the tenants do). Spare
// threads stay once started; the next slow run finds them idle. This is the
// hand-over of a blocked thread's slot after a short while that language
// runtimes use; a pool that grows while its work blocks. A user's own runs
// never overlap, so k slow users hold k workers and the others keep theirs:
// with 4 workers and k users whose runs take 60 s, a bystander's run started
// within 0.2 s for k = 1 ... 7 (54-56 s before, for k >= 4), peak threads
// rising by one per slow user past the workers. At k = the cap every thread
// is held and the next user waits for a run to end, which -regen-timeout
// bounds.
//
// Failures back off: a user whose run failed or timed out is tried again
// after the retry period, then twice that, doubling up to kMaxBackoff; a
// success resets it. A user's live change still runs (after its spacing):
// back-off only spaces the retries, which would otherwise cost a failing
// user a run and an error record every period for ever. The spacing after
// a run holds for failed runs too, else a tool that fails at once would run
// in a loop for a user who keeps changing things.
//
// Departed users stop costing: Relist hands the scheduler each new listing;
// a user it no longer names stops being owed (one info record per reload
// with the count, the names at debug level) and its queue, trailing and
// retry entries go. A run under way for it ends as it would; nothing follows
// it. A user who comes back is a new user. Names are looked up in the
// scheduler's own map, so a reload costs no copy of the listing. (A user
// owed at the last stop who is no longer listed runs once and goes at the
// reload that follows its run.)
//
// Trailing runs, time-outs, marks and retries are timed entries of one job
// on the daemon's timer (base/timer.hpp), never a thread each, so the number
// of users asking costs memory for their names and nothing else. No record
// is written while the scheduler's lock is held: what to log is collected,
// then written after unlocking.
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
#include "docroots/loader.hpp"

namespace penbox::scheduler {

// The least gap between the end of a user's run and the start of its next
// one (a run that took longer spaces the next by its own length), and so the
// least delay of the trailing run after a run that saw requests.
inline constexpr std::chrono::seconds kRegenCooldown{5};
inline constexpr std::string_view kRegenerateOption = "--site-isolation-regenerate";
inline constexpr unsigned kDefaultWorkers = 4;
inline constexpr std::chrono::minutes kDefaultRunTimeout{10};
// A run that has gone on this long gets one warn record.
inline constexpr std::chrono::minutes kLongRunWarning{1};
// A run past this stops counting against the workers (see above): runs of
// the control tool mostly take well under a second.
inline constexpr std::chrono::seconds kSpareMark{2};
// The hard cap of worker threads, as a multiple of the workers: three, so
// that up to twice `workers` slow users still leave a thread for everyone
// else (with 4 workers, 8 users whose runs take a minute and a bystander
// whose run starts at once).
inline constexpr unsigned kSpareFactor = 3;
// The longest gap between the retries of a user whose runs keep failing.
inline constexpr std::chrono::hours kMaxBackoff{1};

struct Settings {
  unsigned workers = kDefaultWorkers;
  std::chrono::nanoseconds runTimeout = kDefaultRunTimeout;  // 0: none
  std::chrono::nanoseconds cooldown = kRegenCooldown;
  // The first gap before an owed user whose run failed is tried again,
  // doubled after each further failure; 0: failed runs are not retried.
  std::chrono::nanoseconds retryPeriod{};
  // The hard cap of worker threads, spare ones included; 0: kSpareFactor *
  // `workers`.
  unsigned threadCap = 0;
};

struct Figures {
  std::size_t running = 0;   // runs under way
  std::size_t spare = 0;     // of those, the ones beyond `workers`: on spare workers
  std::size_t backingOff = 0;  // users whose failed run waits for its retry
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

  // `listing` is the current one: the users it does not name are forgotten
  // (see above). Called after every reload. Never waits for a run; any thread.
  void Relist(const docroots::Store& listing);

  // Sorted.
  std::vector<std::string> Owed() const;
  scheduler::Figures Figures() const;

  // Runs `job` on a worker with no run to start: jobs go before queued
  // runs, since they are parts of work that another thread waits for and
  // does itself when no worker comes. Jobs still waiting at the stop are
  // dropped. Never waits; any thread.
  void Help(std::function<void()> job);

  // No run starts from now on. Runs under way may end within `grace` (real
  // time); those still under way then are told to end (SIGTERM to their
  // process group) and not waited for. What is owed stays owed.
  void Stop(std::chrono::nanoseconds grace);

 private:
  enum class Queued { no, live, retry };
  struct userState {
    Queued queued = Queued::no;
    bool running = false;
    bool pending = false;          // asked for while running
    bool trailingRun = false;      // queued from a trailing entry
    bool departed = false;         // no longer listed; forgotten when its run ends
    std::uint64_t listing = 0;     // the last listing that named it
    std::optional<SteadyTime> trailingAt;  // a timed entry in trailing_
    std::optional<SteadyTime> retryAt;     // a timed entry in retries_
    std::optional<SteadyTime> notBefore;   // the earliest start of the next run
    unsigned failures = 0;          // failed runs since the last success
    std::uint64_t lastRequest = 0;  // sequence number of the latest change seen
    std::uint64_t settledUpTo = 0;  // changes up to here are regenerated
    bool owed() const { return lastRequest > settledUpTo && !departed; }
  };
  struct run {
    std::string user;
    Moment started;
    std::stop_source cancel;
    bool warned = false;
    bool timedOut = false;
    bool pastMark = false;  // no longer counts against the workers
  };
  // What the timer's job found, written once the lock is released.
  struct timerRecords {
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> warn;  // runs still running
    std::size_t retried = 0;
  };

  // A run for the idle user: queued (as `as`), or a trailing entry until
  // its spacing has passed. The record to write, empty for none.
  std::string_view startLocked(const std::string& user, userState& st, SteadyTime now, Queued as);
  void queueLocked(const std::string& user, userState& st, Queued as);
  // The next queued user, live ones first; none when nothing is queued.
  std::optional<std::string> popLocked();
  // Runs that count against the workers, and pieces of help under way.
  std::size_t countingLocked() const { return runs_.size() - pastMark_ + helping_; }
  bool needSpareLocked() const;
  // Starts a spare worker when queued work waits and no thread is free.
  void spareIfNeeded();
  void workerLoop();
  // The timer's job.
  SteadyTime onTimer(SteadyTime now);
  // Moves what came due to the queues, marks long runs and ends runs past
  // their time; the next moment to wake.
  SteadyTime dueLocked(SteadyTime now, timerRecords& records);
  void wakeTimerLocked();
  void forgetLocked(const std::string& user, userState& st);
  std::chrono::nanoseconds backoffLocked(const userState& st) const;

  const Settings settings_;
  const std::size_t cap_;  // worker threads at most
  Timer& timer_;
  const Clock& clock_;

  mutable std::mutex mu_;  // guards everything below but workers_
  std::condition_variable work_;  // queued work can be taken, or the stop came
  std::condition_variable idle_;  // a run ended
  bool stopping_ = false;
  bool exiting_ = false;  // the destructor: every task ends
  std::uint64_t sequence_ = 0;
  std::unordered_map<std::string, userState> users_;
  std::uint64_t listing_ = 0;  // counts the listings handed to Relist
  std::deque<std::string> live_, retry_;  // entries whose user's `queued` differs are skipped
  std::size_t queuedCount_ = 0;
  std::deque<std::function<void()>> help_;
  std::size_t helping_ = 0;
  std::set<std::pair<SteadyTime, std::string>> trailing_;
  std::set<std::pair<SteadyTime, std::string>> retries_;
  std::map<std::uint64_t, run*> runs_;  // by start order
  std::size_t pastMark_ = 0;  // runs past kSpareMark
  std::uint64_t runCounter_ = 0;
  std::size_t threads_ = 0;  // worker threads started
  std::size_t free_ = 0;     // of those, the ones with nothing to do
  Timer::Id timerJob_ = 0;
  std::uint64_t succeeded_ = 0, failed_ = 0, timedOut_ = 0;

  // Guards the starts of worker threads against the destructor's joins.
  std::mutex spawnMu_;
  // Last: joined before the members they use go. Sized to the cap at the
  // start; a slot is filled when its thread starts.
  std::vector<std::jthread> workers_;
};

}  // namespace penbox::scheduler
