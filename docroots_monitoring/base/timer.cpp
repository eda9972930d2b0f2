#include "base/timer.hpp"

#include <algorithm>

#include "base/task.hpp"

namespace penbox {

Timer::Timer(const Clock& clock) : clock_(clock) {}

Timer::~Timer() { Stop(); }

Status Timer::Start() {
  return StartTask(task_, [this] { loop(); });
}

void Timer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.request_stop();
  }
  if (task_.joinable()) task_.join();
}

Timer::Id Timer::Add(Job job) {
  std::lock_guard lock(mu_);
  const Id id = nextId_++;
  jobs_.emplace(id, entry{std::move(job), SteadyTime::min()});
  wake_.request_stop();
  return id;
}

void Timer::Remove(Id id) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  ran_.wait(lock, [&] { return running_ != id; });
  jobs_.erase(id);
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
      running_ = id;
      it->second.due = kNoDeadline;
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
