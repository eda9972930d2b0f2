/*
 * Supplies one shared clock, built on first use, whose readings are always marked as set.
 */
#include "clock.hpp"

namespace penbox {
namespace {

class systemClock final : public Clock {
 public:
  Moment Now() const override {
    return {std::chrono::steady_clock::now(), std::chrono::system_clock::now(), true};
  }
};

}  // namespace

const Clock& SystemClock() {
  static const systemClock clock;
  return clock;
}

}  // namespace penbox
