#pragma once
// Points in time as the daemon's timers see them: a monotonic reading for
// durations and deadlines, and the wall-clock reading for log texts. Code
// that schedules work takes a Clock so that tests can move time by hand.

#include <chrono>

#include "base/queue.hpp"
#include "base/logger.hpp"

namespace penbox {

struct Moment {
  SteadyTime mono{};
  log::WallTime wall{};  // log::kUnsetTime for the unset moment
  bool set = false;

  // The unset moment stays unset: it lies before every real moment.
  Moment operator+(std::chrono::nanoseconds d) const {
    if (!set) return *this;
    return {mono + d, wall + std::chrono::duration_cast<log::WallTime::duration>(d), true};
  }
  // Strictly earlier; the unset moment is earlier than every set one.
  bool Before(const Moment& other) const {
    if (!set) return other.set;
    if (!other.set) return false;
    return mono < other.mono;
  }
  bool After(const Moment& other) const { return other.Before(*this); }
  // The log text: RFC 3339 with up to nine decimals, year 1 when unset.
  std::string Text() const { return log::FormatTime(set ? wall : log::kUnsetTime); }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Moment Now() const = 0;
};

// Reads the steady and the system clock.
const Clock& SystemClock();

}  // namespace penbox
