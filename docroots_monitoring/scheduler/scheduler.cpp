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

Scheduler::Scheduler(Settings settings, Timer& timer)
    : settings_(settings), timer_(timer), clock_(timer.clock()) {}

Scheduler::~Scheduler() {
  Timer::Id job = 0;
  {
    std::lock_guard lock(mu_);
    exiting_ = stopping_ = true;
    for (auto& [id, r] : runs_) r->cancel.request_stop();
    job = std::exchange(timerJob_, 0);
  }
  // Outside the lock: a call under way may be waiting for it.
  timer_.Remove(job);
  work_.notify_all();
  workers_.clear();
}

void Scheduler::OnSettled(std::function<void(const std::string&)> settled) { settled_ = std::move(settled); }

Status Scheduler::Start() {
  {
    std::lock_guard lock(mu_);
    if (settings_.retryPeriod.count() > 0) nextRetry_ = clock_.Now().mono + settings_.retryPeriod;
  }
  {
    const Timer::Id job = timer_.Add([this](SteadyTime now) { return onTimer(now); });
    std::lock_guard lock(mu_);
    timerJob_ = job;
  }
  workers_.resize(std::max(1U, settings_.workers));
  for (auto& worker : workers_) {
    if (auto started = StartTask(worker, [this] { workerLoop(); }); !started) return started;
  }
  return {};
}

void Scheduler::Request(const std::string& user) { Request(std::vector<std::string>{user}); }

void Scheduler::Request(const std::vector<std::string>& users) {
  struct record {
    std::string_view message;
    const std::string* user;
  };
  std::vector<record> records;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    const SteadyTime now = clock_.Now().mono;
    for (const std::string& user : users) {
      if (user.empty()) continue;
      auto [it, fresh] = users_.try_emplace(user);
      userState& st = it->second;
      st.lastRequest = ++sequence_;
      std::string_view message;
      if (stopping_) {
        message = "regeneration left owed (stopping)";
      } else if (st.running) {
        st.pending = true;
        message = "regeneration coalesced (in-progress)";
      } else if (st.trailingAt) {
        message = "regeneration coalesced (cooldown)";
      } else if (st.queued) {
        message = "regeneration coalesced (queued)";
      } else {
        message = startLocked(user, st, now);
        queued = queued || st.queued;
      }
      if (!message.empty()) records.push_back({message, &it->first});
    }
  }
  if (queued) work_.notify_all();
  for (const auto& r : records) log::Debug(r.message, {{"user", *r.user}});
}

std::string_view Scheduler::startLocked(const std::string& user, userState& st, SteadyTime now) {
  if (st.lastSuccessEnd && now - *st.lastSuccessEnd < settings_.cooldown) {
    st.trailingAt = *st.lastSuccessEnd + settings_.cooldown;
    trailing_.emplace(*st.trailingAt, user);
    wakeTimerLocked();
    return "regeneration coalesced (cooldown)";
  }
  st.queued = true;
  queue_.push_back(user);
  return {};
}

void Scheduler::RetryOwed() {
  {
    std::lock_guard lock(mu_);
    retryOwedLocked();
  }
  work_.notify_all();
}

void Scheduler::retryOwedLocked() {
  if (stopping_) return;
  const SteadyTime now = clock_.Now().mono;
  std::vector<const std::string*> idle;
  for (auto& [user, st] : users_) {
    if (st.owed() && !st.queued && !st.running && !st.trailingAt) idle.push_back(&user);
  }
  // The order of the changes, so that the longest owed go first.
  std::sort(idle.begin(), idle.end(),
            [this](const std::string* a, const std::string* b) {
              return users_.at(*a).lastRequest < users_.at(*b).lastRequest;
            });
  for (const std::string* user : idle) (void)startLocked(*user, users_.at(*user), now);
  if (!idle.empty()) log::Info("retrying owed regenerations", {{"users", idle.size()}});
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
  f.queued = queue_.size();
  f.trailing = trailing_.size();
  for (const auto& [user, st] : users_) f.owed += st.owed() ? 1 : 0;
  if (!runs_.empty()) f.oldestRunAge = clock_.Now().mono - runs_.begin()->second->started.mono;
  f.succeeded = succeeded_;
  f.failed = failed_;
  f.timedOut = timedOut_;
  return f;
}

void Scheduler::Help(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    help_.push_back(std::move(job));
  }
  work_.notify_one();
}

void Scheduler::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !help_.empty() || !queue_.empty(); });
    if (stopping_) {
      help_.clear();
      return;
    }
    if (!help_.empty()) {
      std::function<void()> job = std::move(help_.front());
      help_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes outside the lock
      lock.lock();
      continue;
    }
    const std::string user = std::move(queue_.front());
    queue_.pop_front();
    userState& st = users_[user];
    st.queued = false;
    st.running = true;
    const std::uint64_t startSeq = sequence_;
    run r{user, clock_.Now(), {}};
    const std::uint64_t id = ++runCounter_;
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
    const bool wasOwed = st.owed();
    if (status) {
      ++succeeded_;
      st.lastSuccessEnd = now;
      st.settledUpTo = std::max(st.settledUpTo, startSeq);
    } else {
      ++failed_;
    }
    Health::bump(status ? DaemonHealth().regenerationsSucceeded : DaemonHealth().regenerationsFailed);
    const bool settled = wasOwed && !st.owed();
    if (std::exchange(st.pending, false) && !stopping_) {
      st.trailingAt = now + settings_.cooldown;
      trailing_.emplace(*st.trailingAt, user);
      wakeTimerLocked();
    }
    idle_.notify_all();
    lock.unlock();
    logRun(user, result, status);
    if (settled && settled_) settled_(user);
    lock.lock();
  }
}

void Scheduler::wakeTimerLocked() { timer_.Wake(timerJob_); }

SteadyTime Scheduler::dueLocked(SteadyTime now, std::vector<std::pair<std::string, std::chrono::nanoseconds>>& warn) {
  SteadyTime next = kNoDeadline;
  bool queued = false;
  while (!stopping_ && !trailing_.empty() && trailing_.begin()->first <= now) {
    auto node = trailing_.extract(trailing_.begin());
    userState& st = users_[node.value().second];
    st.trailingAt.reset();
    st.queued = true;
    queue_.push_back(std::move(node.value().second));
    queued = true;
  }
  if (!trailing_.empty()) next = trailing_.begin()->first;
  for (auto& [id, r] : runs_) {
    const SteadyTime started = r->started.mono;
    const std::chrono::nanoseconds age = now - started;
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
        warn.emplace_back(r->user, age);
      } else {
        next = std::min(next, started + kLongRunWarning);
      }
    }
  }
  if (settings_.retryPeriod.count() > 0 && !stopping_) {
    if (now >= nextRetry_) {
      retryOwedLocked();
      queued = queued || !queue_.empty();
      nextRetry_ = now + settings_.retryPeriod;
    }
    next = std::min(next, nextRetry_);
  }
  if (queued) work_.notify_all();
  return next;
}

SteadyTime Scheduler::onTimer(SteadyTime now) {
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> warn;
  SteadyTime next = kNoDeadline;
  {
    std::lock_guard lock(mu_);
    if (exiting_) return kNoDeadline;
    next = dueLocked(now, warn);
  }
  for (const auto& [user, age] : warn) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    log::Warn("regeneration still running", {{"user", user}, {"running_for", fmt::format("{}s", seconds)}});
  }
  return next;
}

void Scheduler::Stop(std::chrono::nanoseconds grace) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  wakeTimerLocked();
  if (!runs_.empty()) {
    log::Info("waiting for regenerations under way", {{"runs", runs_.size()}});
    idle_.wait_for(lock, grace, [this] { return runs_.empty(); });
  }
  for (auto& [id, r] : runs_) r->cancel.request_stop();
}

}  // namespace penbox::scheduler
