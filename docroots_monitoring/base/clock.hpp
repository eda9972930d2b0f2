#pragma once
// Points in time as the daemon's timers see them: a monotonic reading for
// durations and deadlines, and the wall-clock reading for log texts. Code
// that waits or schedules takes a Clock, so that tests can move time by hand
// (ManualClock) instead of waiting for it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace penbox {

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();
using WallTime = std::chrono::system_clock::time_point;

struct Moment {
  SteadyTime mono{};
  WallTime wall{};  // WallTime{} for the unset moment
  bool set = false;

  // The unset moment stays unset: it lies before every real moment.
  Moment operator+(std::chrono::nanoseconds d) const {
    if (!set) return *this;
    return {mono + d, wall + std::chrono::duration_cast<WallTime::duration>(d), true};
  }
  // Strictly earlier; the unset moment is earlier than every set one.
  bool Before(const Moment& other) const {
    if (!set) return other.set;
    if (!other.set) return false;
    return mono < other.mono;
  }
  bool After(const Moment& other) const { return other.Before(*this); }
  // The log text: RFC 3339 with up to nine decimals, year 1 when unset.
  std::string Text() const;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Moment Now() const = 0;
  // The wall-clock reading in whole seconds since the epoch, for stamps that
  // need no finer time: it may lag Now() by a few milliseconds, and costs
  // less to read.
  virtual std::int64_t WallSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().wall.time_since_epoch()).count();
  }
  // Waits until the monotonic reading reaches `deadline`, or less when
  // `stop` is requested first. False when it ended on `stop`.
  virtual bool SleepUntil(SteadyTime deadline, std::stop_token stop) const = 0;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const {
    return SleepUntil(Now().mono + d, std::move(stop));
  }
};

// Reads the steady and the system clock; its sleeps take real time.
const Clock& SystemClock();

// Time that stands still until a test moves it. Sleepers wake when the time
// is moved to or past their deadline, or on their stop signal.
class ManualClock final : public Clock {
 public:
  // 2026-12-16 10:00 UTC; the monotonic reading far from its epoch.
  ManualClock();
  explicit ManualClock(Moment start);

  Moment Now() const override;
  bool SleepUntil(SteadyTime deadline, std::stop_token stop) const override;

  void Advance(std::chrono::nanoseconds d);
  // The deadlines of the sleeps under way that are not yet due nor stopped,
  // earliest first: a test waits for a task to fall asleep and sees when it
  // will wake.
  std::vector<SteadyTime> Sleeps() const;

 private:
  struct sleeper {
    SteadyTime deadline;
    std::stop_token stop;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable_any moved_;
  Moment now_;
  mutable std::vector<const sleeper*> sleepers_;
};

}  // namespace penbox
