/*
 * Supplies real time through one shared, stateless clock, and hand-moved time whose sleepers block
 * on a condition variable until Advance shifts the reading. One mutex guards the manual reading
 * and the sleeper list together, so Sleeps compares deadlines with a consistent time.
 */
#include "base/clock.hpp"

#include <algorithm>
#include <ctime>

#include "base/logger.hpp"

namespace penbox {
namespace {

class systemClock final : public Clock {
 public:
  Moment Now() const override {
    return {std::chrono::steady_clock::now(), std::chrono::system_clock::now(), true};
  }
  // The coarse clock: the time of the last tick, read without asking the
  // hardware.
  std::int64_t WallSeconds() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
  }
  bool SleepUntil(SteadyTime deadline, std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    // The predicate stays false and nothing notifies this local variable, so the wait ends at the
    // deadline or on a stop request.
    never.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::string Moment::Text() const { return log::FormatTime(set ? wall : log::kUnsetTime); }

const Clock& SystemClock() {
  static const systemClock clock;
  return clock;
}

ManualClock::ManualClock()
    : ManualClock(Moment{SteadyTime{} + std::chrono::hours(1000),
                         std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(10), true}) {}

ManualClock::ManualClock(Moment start) : now_(start) {}

Moment ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(SteadyTime deadline, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  const sleeper self{deadline, stop};
  // Points at this stack frame, so it must be erased before returning; the wait releases mu_
  // meanwhile.
  sleepers_.push_back(&self);
  moved_.wait(lock, stop, [&] { return now_.mono >= deadline; });
  std::erase(sleepers_, &self);
  return !stop.stop_requested();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
  }
  // Wakes all, since deadlines differ and a single woken sleeper might not be due.
  moved_.notify_all();
}

std::vector<SteadyTime> ManualClock::Sleeps() const {
  std::lock_guard lock(mu_);
  std::vector<SteadyTime> out;
  for (const sleeper* s : sleepers_) {
    // A due or stopped sleeper stays listed until its thread regains the lock.
    if (s->deadline > now_.mono && !s->stop.stop_requested()) out.push_back(s->deadline);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace penbox
