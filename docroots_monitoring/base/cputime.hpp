#pragma once
// CPU time, for work whose share of the host is bounded by what it cost: the
// scans and reloads that tenants' activity can ask for wait after each run
// in proportion to the CPU time the run took, so that however large the host
// (and so each run), their share stays the same.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace penbox {

// The calling thread's CPU time so far.
inline std::chrono::nanoseconds ThreadCpuTime() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Reads a thread's CPU time: ThreadCpuTime, or a hand-moved one in tests.
using CpuClock = std::function<std::chrono::nanoseconds()>;

// A scan or reload that tenants asked for waits at least this many times the
// CPU time the last one took: each kind then takes at most 1 % of a core,
// both together 2 %, over any stretch of time.
inline constexpr int kTenantWorkSpacingFactor = 100;

inline std::chrono::nanoseconds TenantWorkSpacing(std::chrono::nanoseconds lastCost,
                                                  std::chrono::nanoseconds floor) noexcept {
  return std::max(floor, lastCost * kTenantWorkSpacingFactor);
}

}  // namespace penbox
