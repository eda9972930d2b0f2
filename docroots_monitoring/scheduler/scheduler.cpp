/*
 * Runs the regeneration tool for users on worker threads, one run per user at a time, and merges
 * requests that come meanwhile. A request enters the live queue or, during the cooldown, the
 * trailing set; workerLoop takes a user, runs the tool without the lock and arranges a trailing
 * run or a retry from the outcome. The timer callback moves due entries to the queues and cancels
 * runs past their time-out. mu_ guards the shared state, and spawnMu_ covers starting and joining
 * threads; where both are needed, spawnMu_ is taken first.
 */
#include "scheduler/scheduler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/child.hpp"
#include "base/logger.hpp"
#include "base/task.hpp"
#include "docroots/loader.hpp"
#include "health.hpp"

namespace penbox::scheduler {
namespace {

// "10m", "90s", "1500ms": the time-out as an operator wrote it, near enough.
std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // The largest unit that divides evenly is used: 600 s gives 10m, 90 s is no whole number of
  // minutes and gives 90s, 1.5 s gives 1500ms. Parts of a millisecond are cut off.
  if (d % minutes(1) == 0ns) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d % seconds(1) == 0ns) return fmt::format("{}s", duration_cast<seconds>(d).count());
  return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
}

void logRun(const std::string& user, const ChildResult& run, const Status& status) {
  // Output past the run's limit was read and counted, not kept; the count
  // follows the output only when something was dropped.
  if (!status && run.droppedBytes > 0) {
    log::Error("regenerate failed", {{"user", user},
                                     {"error", status.error()},
                                     {"output", run.output},
                                     {"output_dropped_bytes", run.droppedBytes}});
  } else if (!status) {
    log::Error("regenerate failed", {{"user", user}, {"error", status.error()}, {"output", run.output}});
  } else if (run.droppedBytes > 0) {
    log::Info("regenerated domain isolation",
              {{"user", user}, {"output", run.output}, {"output_dropped_bytes", run.droppedBytes}});
  } else {
    log::Info("regenerated domain isolation", {{"user", user}, {"output", run.output}});
  }
}

}  // namespace

// Zero workers count as one. A thread cap that is set is raised to at least the worker count, so 2
// with 4 workers becomes 4; a cap of zero means kSpareFactor threads per worker.
Scheduler::Scheduler(Settings settings, Timer& timer)
    : settings_(settings),
      cap_(settings.threadCap > 0 ? std::max(settings.threadCap, std::max(1U, settings.workers))
                                    : std::size_t{kSpareFactor} * std::max(1U, settings.workers)),
      timer_(timer),
      clock_(timer.clock()) {}

Scheduler::~Scheduler() {
  Timer::Id job = 0;
  {
    std::lock_guard lock(mu_);
    // exiting_ makes a timer call that gets the lock later return at once; stopping_ makes the
    // workers leave their loops.
    exiting_ = stopping_ = true;
    // Without this, joining the workers below would last as long as the tool's runs do.
    for (auto& [id, r] : runs_) r->cancel.request_stop();
    job = std::exchange(timerJob_, 0);
  }
  // Outside the lock: a call under way may be waiting for it.
  timer_.Remove(job);
  work_.notify_all();
  // No spare starts any more (stopping_); one under way ends first.
  std::lock_guard spawn(spawnMu_);
  workers_.clear();
}

Status Scheduler::Start() {
  {
    const Timer::Id job = timer_.Add([this](SteadyTime now) { return onTimer(now); });
    std::lock_guard lock(mu_);
    timerJob_ = job;
  }
  std::lock_guard spawn(spawnMu_);
  // Sized to the cap once, so that a spare started later fills its slot without moving the handles
  // of running threads.
  workers_.resize(cap_);
  const std::size_t base = std::max(1U, settings_.workers);
  for (std::size_t i = 0; i < base; ++i) {
    {
      std::lock_guard lock(mu_);
      ++threads_;
      ++free_;  // before the thread runs: it takes its share at once
    }
    if (auto started = StartTask(workers_[i], [this] { workerLoop(); }); !started) {
      // The counts must match the threads that exist, or needSpareLocked would rely on a free
      // worker that is not there. Workers started before this one keep running.
      std::lock_guard lock(mu_);
      --threads_;
      --free_;
      return started;
    }
  }
  return {};
}

void Scheduler::Request(const std::string& user) { Request(std::vector<std::string>{user}); }

// A user who is running, trailing or already queued live gets no second entry, because a run still
// to come covers the request. Ten requests during one run thus lead to one trailing run. Empty
// names are skipped.
void Scheduler::Request(const std::vector<std::string>& users) {
  struct record {
    std::string_view message;
    std::string user;  // a copy: a reload may forget the user once unlocked
  };
  std::vector<record> records;
  const bool debug = log::Enabled(log::Level::Debug);
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    const SteadyTime now = clock_.Now().mono;
    for (const std::string& user : users) {
      if (user.empty()) continue;
      auto [it, fresh] = users_.try_emplace(user);
      userState& st = it->second;
      if (fresh) st.listing = listing_;  // found in the listing in use
      // Numbered even when merged: if a run starts at sequence 7 and this request gets 8, the
      // run's success settles only up to 7.
      st.lastRequest = ++sequence_;
      std::string_view message;
      if (stopping_) {
        message = "regeneration left owed (stopping)";
      } else if (st.running) {
        st.pending = true;
        message = "regeneration coalesced (in-progress)";
      } else if (st.trailingAt) {
        message = "regeneration coalesced (cooldown)";
      } else if (st.queued == Queued::live) {
        message = "regeneration coalesced (queued)";
      } else {
        // Queued for a retry, or waiting for one: a live change goes ahead
        // of retries, and its run is the retry.
        if (st.retryAt) {
          // The entry is found by its time and user, so it must go before retryAt is cleared.
          retries_.erase({*st.retryAt, user});
          st.retryAt.reset();
        }
        message = startLocked(it->first, st, now, Queued::live);
        // startLocked may have put the user in the trailing set instead, and then no worker needs
        // waking.
        queued = queued || st.queued == Queued::live;
      }
      if (debug && !message.empty()) records.push_back({message, it->first});
    }
  }
  if (queued) {
    work_.notify_all();
    spareIfNeeded();
  }
  for (const auto& r : records) log::Debug(r.message, {{"user", r.user}});
}

// Returns the message to log when the cooldown holds the user back, or an empty one when the user
// was queued.
std::string_view Scheduler::startLocked(const std::string& user, userState& st, SteadyTime now, Queued as) {
  if (st.notBefore && now < *st.notBefore) {
    st.trailingAt = *st.notBefore;
    trailing_.emplace(*st.trailingAt, user);
    // The new entry may be due before the deadline the timer was last given.
    wakeTimerLocked();
    return "regeneration coalesced (cooldown)";
  }
  queueLocked(user, st, as);
  return {};
}

void Scheduler::queueLocked(const std::string& user, userState& st, Queued as) {
  // A user moved from the retry queue to the live one is already counted. The old queue entry
  // stays behind, and popLocked skips it.
  if (st.queued == Queued::no) ++queuedCount_;
  st.queued = as;
  (as == Queued::live ? live_ : retry_).push_back(user);
}

// Takes the next user, live changes first; retries get a turn only when no live entry is left.
std::optional<std::string> Scheduler::popLocked() {
  for (auto [queue, as] : {std::pair{&live_, Queued::live}, std::pair{&retry_, Queued::retry}}) {
    while (!queue->empty()) {
      std::string user = std::move(queue->front());
      queue->pop_front();
      const auto it = users_.find(user);
      // Skipped entries leave queuedCount_ alone, as it counts users and not queue entries.
      if (it == users_.end() || it->second.queued != as) continue;  // moved ahead, or forgotten
      it->second.queued = Queued::no;
      --queuedCount_;
      return user;
    }
  }
  return std::nullopt;
}

std::chrono::nanoseconds Scheduler::backoffLocked(const userState& st) const {
  std::chrono::nanoseconds gap = settings_.retryPeriod;
  // The gap doubles for each failure after the first: with a period of 60 s, three failures in a
  // row give 240 s, unless kMaxBackoff is lower. Stopping at the limit also keeps a long row of
  // failures from overflowing the gap.
  for (unsigned i = 1; i < st.failures && gap < kMaxBackoff; ++i) gap *= 2;
  // A retry period above the longest gap is kept as it is.
  return std::max(settings_.retryPeriod, std::min<std::chrono::nanoseconds>(gap, kMaxBackoff));
}

// Stamps the known users found in the listing with a new number; those left with an older one have
// departed. Listed users without an entry are not added here, as an entry begins with a request.
void Scheduler::Relist(const docroots::Store& listing) {
  std::vector<std::string> dropped;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t now = ++listing_;
    for (docroots::UserId id = 0; id < listing.UserCount(); ++id) {
      if (const auto it = users_.find(listing.UserName(id)); it != users_.end()) it->second.listing = now;
    }
    const bool names = log::Enabled(log::Level::Debug);
    for (auto it = users_.begin(); it != users_.end();) {
      userState& st = it->second;
      if (st.listing == now) {
        st.departed = false;  // back before its last run ended
        ++it;
        continue;
      }
      // An earlier listing already counted this user, whose run has still not ended.
      if (st.departed) {
        ++it;
        continue;
      }
      if (st.owed() || st.queued != Queued::no || st.trailingAt || st.retryAt) {
        ++count;
        if (names) dropped.push_back(it->first);
      }
      // The entry must stay, since the worker holds a reference to it during the run; workerLoop
      // erases it afterwards.
      if (st.running) {
        // Its run ends as it would; nothing follows it.
        st.departed = true;
        st.pending = false;
        ++it;
        continue;
      }
      // Comes before the erase, because it needs the key and the times stored in the entry.
      forgetLocked(it->first, st);
      it = users_.erase(it);
    }
  }
  if (count == 0) return;
  log::Info("departed users no longer owed", {{"users", count}});
  for (const auto& user : dropped) log::Debug("departed user dropped", {{"user", user}});
}

// Takes the user out of both timed sets. dueLocked looks up their users with at(), which throws
// for a missing one, so no entry there may outlive its user.
void Scheduler::forgetLocked(const std::string& user, userState& st) {
  // Queue entries are skipped once the user is gone.
  if (st.queued != Queued::no) --queuedCount_;
  if (st.trailingAt) trailing_.erase({*st.trailingAt, user});
  if (st.retryAt) retries_.erase({*st.retryAt, user});
}

std::vector<std::string> Scheduler::Owed() const {
  std::vector<std::string> owed;
  {
    std::lock_guard lock(mu_);
    for (const auto& [user, st] : users_) {
      if (st.owed()) owed.push_back(user);
    }
  }
  std::sort(owed.begin(), owed.end());
  return owed;
}

Figures Scheduler::Figures() const {
  scheduler::Figures f;
  std::lock_guard lock(mu_);
  f.running = runs_.size();
  const std::size_t workers = std::max(1U, settings_.workers);
  // With 4 workers, 6 runs at once count as 2 spare.
  f.spare = f.running > workers ? f.running - workers : 0;
  f.queued = queuedCount_;
  f.trailing = trailing_.size();
  f.backingOff = retries_.size();
  for (const auto& [user, st] : users_) f.owed += st.owed() ? 1 : 0;
  // Run numbers rise with each start, so the first entry by number is the oldest run.
  if (!runs_.empty()) f.oldestRunAge = clock_.Now().mono - runs_.begin()->second->started.mono;
  f.succeeded = succeeded_;
  f.failed = failed_;
  f.timedOut = timedOut_;
  return f;
}

// Hands a job to a worker, which runs it outside the lock and ahead of queued users. Once
// stopping, the job is dropped without being run, and workerLoop discards those still waiting.
void Scheduler::Help(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    help_.push_back(std::move(job));
  }
  work_.notify_one();
}

// A spare is due only if a user waits, no thread is free, the cap leaves room and fewer than the
// configured workers count as busy. Waiting help jobs alone start none.
bool Scheduler::needSpareLocked() const {
  return !stopping_ && queuedCount_ > 0 && free_ == 0 && threads_ < cap_ &&
         countingLocked() < std::max(1U, settings_.workers);
}

void Scheduler::spareIfNeeded() {
  {
    // Mostly none is: no second lock then. (After the stop none is, so
    // the destructor, which joins the workers under spawnMu_, never waits
    // for a caller here.)
    std::lock_guard lock(mu_);
    if (!needSpareLocked()) return;
  }
  std::size_t slot = 0;
  Status started;
  {
    std::lock_guard spawn(spawnMu_);
    {
      std::lock_guard lock(mu_);
      // Asked again, because another caller may have started a spare while this one waited for
      // spawnMu_.
      if (!needSpareLocked()) return;
      // With 4 threads the new one gets slot 4, the fifth. Raising free_ now keeps other callers
      // from starting one more for the same need.
      slot = threads_++;
      ++free_;  // taken by the new thread as soon as it runs
    }
    started = StartTask(workers_[slot], [this] { workerLoop(); });
    if (!started) {
      std::lock_guard lock(mu_);
      // spawnMu_ is still held, so no later slot was handed out and the next attempt reuses this
      // one.
      --threads_;
      --free_;
    }
  }
  if (!started) {
    log::Warn("spare regeneration worker not started", {{"error", started.error()}});
  } else {
    log::Debug("spare regeneration worker started", {{"threads", slot + 1}});
  }
}

void Scheduler::workerLoop() {
  const std::size_t workers = std::max(1U, settings_.workers);
  std::unique_lock lock(mu_);
  for (;;) {
    // A free thread also sleeps while enough others count as busy, so spares do not raise the
    // number of counted runs above the worker setting.
    work_.wait(lock, [&] {
      return stopping_ || (countingLocked() < workers && (!help_.empty() || queuedCount_ > 0));
    });
    if (stopping_) {
      help_.clear();
      return;
    }
    --free_;
    if (!help_.empty()) {
      std::function<void()> job = std::move(help_.front());
      help_.pop_front();
      ++helping_;
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes outside the lock
      lock.lock();
      --helping_;
      ++free_;
      continue;
    }
    std::optional<std::string> next = popLocked();
    if (!next) {
      ++free_;
      continue;
    }
    const std::string user = std::move(*next);
    // Relist never erases a running user, so this reference is used again after the unlocked run.
    userState& st = users_[user];
    st.running = true;
    const bool trailingRun = std::exchange(st.trailingRun, false);
    // Requests made from now on get higher numbers, so this run's success cannot settle them.
    const std::uint64_t startSeq = sequence_;
    run r{user, clock_.Now(), {}};
    const std::uint64_t id = ++runCounter_;
    // The entry points into this stack frame, so it is removed under the lock before r goes away.
    // Until then the timer, Stop and the destructor can cancel the run through it.
    runs_.emplace(id, &r);
    wakeTimerLocked();
    lock.unlock();

    // The user name is one argument of its own; no shell sees it. The tool
    // leads a process group of its own, so that a time-out ends whatever
    // it started too.
    ChildResult result =
        RunChild({std::string(docroots::kPenboxctl), std::string(kRegenerateOption), user}, Capture::Combined, {},
                 ChildControl{.ownProcessGroup = true, .cancel = r.cancel.get_token()});

    lock.lock();
    runs_.erase(id);
    // pastMark_ counts only runs still under way.
    if (r.pastMark) --pastMark_;
    ++free_;
    st.running = false;
    Status status = std::move(result.status);
    if (r.timedOut) {
      // Whatever the tool said once it was told to end, the run failed.
      Error cause = status ? Error("ended") : std::move(status.error());
      status = Fail(Error::Wrap(fmt::format("timed out after {}", durationText(settings_.runTimeout)),
                                std::move(cause)));
      ++timedOut_;
      Health::bump(DaemonHealth().regenerationsTimedOut);
    }
    const SteadyTime now = clock_.Now().mono;
    // Share by cost: the next run no sooner than the run took, or the
    // cooldown, after this one ended.
    st.notBefore = now + std::max<std::chrono::nanoseconds>(settings_.cooldown, now - r.started.mono);
    if (status) {
      ++succeeded_;
      st.failures = 0;
      // Covers the requests known when the run began; those made during it stay open.
      st.settledUpTo = std::max(st.settledUpTo, startSeq);
    } else {
      ++failed_;
      ++st.failures;
    }
    Health::bump(status ? DaemonHealth().regenerationsSucceeded : DaemonHealth().regenerationsFailed);
    const bool departed = st.departed;
    if (departed) {
      // The erase leaves st dangling, so the code below uses only the thread's own copy of the
      // name.
      forgetLocked(user, st);
      users_.erase(user);
    } else if (std::exchange(st.pending, false) && !stopping_) {
      // A request made during the run gets its trailing run whether this one succeeded or not;
      // after a failure that run takes the place of a retry.
      st.trailingAt = *st.notBefore;
      trailing_.emplace(*st.trailingAt, user);
    } else if (!status && st.owed() && settings_.retryPeriod.count() > 0 && !stopping_) {
      // The later of the two counts: after a failed run of 300 s, a backoff of 60 s still means a
      // retry after 300 s. A retry period of zero turns retries off.
      st.retryAt = std::max(now + backoffLocked(st), *st.notBefore);
      retries_.emplace(*st.retryAt, user);
    }
    // The run's own moments (mark, warning, time-out) are gone too.
    wakeTimerLocked();
    // Stop may be waiting for the last run to end.
    idle_.notify_all();
    // The records are written without the lock, so that logging does not hold up requests or other
    // workers.
    lock.unlock();
    logRun(user, result, status);
    if (!status && trailingRun) {
      log::Warn("trailing regeneration failed", {{"user", user}, {"error", status.error()}});
    }
    lock.lock();
  }
}

void Scheduler::wakeTimerLocked() { timer_.Wake(timerJob_); }

// Does all that is due at now and returns the next moment to be called, or kNoDeadline if nothing
// is ahead. What is to be logged goes into records, for onTimer to write once the lock is
// released.
SteadyTime Scheduler::dueLocked(SteadyTime now, timerRecords& records) {
  SteadyTime next = kNoDeadline;
  bool queued = false;
  while (!stopping_ && !trailing_.empty() && trailing_.begin()->first <= now) {
    // Extracting the node keeps the user's name alive for queueLocked after the entry has left the
    // set.
    auto node = trailing_.extract(trailing_.begin());
    userState& st = users_.at(node.value().second);
    st.trailingAt.reset();
    st.trailingRun = true;
    queueLocked(node.value().second, st, Queued::live);
    queued = true;
  }
  if (!trailing_.empty()) next = trailing_.begin()->first;
  while (!stopping_ && !retries_.empty() && retries_.begin()->first <= now) {
    auto node = retries_.extract(retries_.begin());
    userState& st = users_.at(node.value().second);
    st.retryAt.reset();
    queueLocked(node.value().second, st, Queued::retry);
    ++records.retried;
    queued = true;
  }
  if (!stopping_ && !retries_.empty()) next = std::min(next, retries_.begin()->first);
  for (auto& [id, r] : runs_) {
    const SteadyTime started = r->started.mono;
    const std::chrono::nanoseconds age = now - started;
    // A time-out of zero sets no limit. The flag makes the cancel happen once; the run stays in
    // runs_ until its worker has seen the tool end.
    if (settings_.runTimeout.count() > 0 && !r->timedOut) {
      if (age >= settings_.runTimeout) {
        r->timedOut = true;
        r->cancel.request_stop();
      } else {
        next = std::min(next, started + settings_.runTimeout);
      }
    }
    if (!r->warned) {
      if (age >= kLongRunWarning) {
        r->warned = true;
        records.warn.emplace_back(r->user, age);
      } else {
        next = std::min(next, started + kLongRunWarning);
      }
    }
    // From this mark on the run is counted in pastMark_, once, until its worker takes it off
    // again.
    if (!r->pastMark) {
      if (age >= kSpareMark) {
        r->pastMark = true;
        ++pastMark_;
        queued = true;  // a worker may take what waits
      } else {
        next = std::min(next, started + kSpareMark);
      }
    }
  }
  if (queued) work_.notify_all();
  return next;
}

SteadyTime Scheduler::onTimer(SteadyTime now) {
  timerRecords records;
  SteadyTime next = kNoDeadline;
  {
    std::lock_guard lock(mu_);
    if (exiting_) return kNoDeadline;
    next = dueLocked(now, records);
  }
  // Called after mu_ is released, since it takes spawnMu_ first and then mu_.
  spareIfNeeded();
  if (records.retried > 0) log::Info("retrying owed regenerations", {{"users", records.retried}});
  for (const auto& [user, age] : records.warn) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    log::Warn("regeneration still running", {{"user", user}, {"running_for", fmt::format("{}s", seconds)}});
  }
  return next;
}

// Lets runs under way finish for up to grace and starts no new ones; queued users are left unrun.
// The time-out still applies meanwhile, as dueLocked goes on looking at the runs.
void Scheduler::Stop(std::chrono::nanoseconds grace) {
  std::size_t running = 0;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    running = runs_.size();
    wakeTimerLocked();
  }
  work_.notify_all();
  if (running > 0) log::Info("waiting for regenerations under way", {{"runs", running}});
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, grace, [this] { return runs_.empty(); });
  // Runs that outlast the grace are told to end but not waited for here; the destructor joins
  // their threads.
  for (auto& [id, r] : runs_) r->cancel.request_stop();
}

}  // namespace penbox::scheduler
