#include "base/timer.hpp"

#include <algorithm>
#include <vector>

#include "base/task.hpp"

namespace penbox {

Timer::Timer(const Clock& clock) : clock_(clock) {}

Timer::~Timer() { Stop(); }

Status Timer::Start() {
  return StartTask(task_, [this] { loop(); });
}

void Timer::Stop() {
  std::vector<std::shared_ptr<laneState>> lanes;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.request_stop();
    for (auto& [id, e] : jobs_) {
      if (e.lane) lanes.push_back(e.lane);
    }
  }
  if (task_.joinable()) task_.join();
  // A call under way ends first; nothing is posted any more.
  for (const auto& l : lanes) {
    l->thread.request_stop();
    if (l->thread.joinable()) l->thread.join();
  }
}

Timer::Id Timer::Add(Job job) { return add(std::move(job), false); }

Timer::Id Timer::AddBlocking(Job job) { return add(std::move(job), true); }

Timer::Id Timer::add(Job job, bool blocking) {
  std::unique_lock lock(mu_);
  const Id id = nextId_++;
  entry& e = jobs_.emplace(id, entry{std::move(job), SteadyTime::min()}).first->second;
  if (blocking) {
    auto l = std::make_shared<laneState>();
    // The lane waits on mu_, so it starts once this returns.
    if (StartTask(l->thread, [this, id, raw = l.get()](std::stop_token stop) { runLane(id, *raw, stop); })) {
      e.lane = std::move(l);
    }
  }
  wake_.request_stop();
  return id;
}

void Timer::runLane(Id id, laneState& l, std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!l.posted.wait(lock, stop, [&] { return l.pending; })) return;
    l.pending = false;
    l.busy = true;
    const SteadyTime at = l.at;
    // Remove waits while the lane is busy, so the entry stays put.
    Job& job = jobs_.find(id)->second.job;
    lock.unlock();
    const SteadyTime next = job(at);
    lock.lock();
    l.busy = false;
    ran_.notify_all();
    if (const auto it = jobs_.find(id); it != jobs_.end()) it->second.due = std::min(it->second.due, next);
    wake_.request_stop();
  }
}

void Timer::Remove(Id id) {
  if (id == 0) return;
  std::shared_ptr<laneState> l;
  {
    std::unique_lock lock(mu_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    l = it->second.lane;
    if (l) l->pending = false;
    ran_.wait(lock, [&] { return running_ != id && !(l && l->busy); });
    jobs_.erase(id);
  }
  if (l) {
    l->thread.request_stop();
    if (l->thread.joinable()) l->thread.join();
  }
}

void Timer::Wake(Id id) {
  std::lock_guard lock(mu_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.due = SteadyTime::min();
  wake_.request_stop();
}

void Timer::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const SteadyTime now = clock_.Now().mono;
    // In the order of the ids; a job woken during its own call runs again
    // in the next round.
    for (auto it = jobs_.begin(); it != jobs_.end() && !stopping_;) {
      if (it->second.due > now) {
        ++it;
        continue;
      }
      const Id id = it->first;
      it->second.due = kNoDeadline;
      if (const auto& l = it->second.lane) {
        // Its lane calls it; a call under way there runs it once more after.
        l->pending = true;
        l->at = now;
        l->posted.notify_one();
        ++it;
        continue;
      }
      running_ = id;
      // Remove waits for running_ to change, so the entry stays put.
      Job& job = it->second.job;
      lock.unlock();
      const SteadyTime next = job(now);
      lock.lock();
      running_ = 0;
      ran_.notify_all();
      it = jobs_.find(id);
      it->second.due = std::min(it->second.due, next);
      ++it;
    }
    SteadyTime next = kNoDeadline;
    for (const auto& [id, e] : jobs_) next = std::min(next, e.due);
    if (stopping_) break;
    // Whatever adds, wakes or stops from here on ends the sleep.
    wake_ = std::stop_source();
    const std::stop_token woken = wake_.get_token();
    lock.unlock();
    if (next > now) (void)clock_.SleepUntil(next, woken);
    lock.lock();
  }
}

}  // namespace penbox
