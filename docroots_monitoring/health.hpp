#pragma once
// What the daemon has done since it started, as counters that its parts bump
// and the status report reads. Relaxed atomics: the figures are shown to an
// operator, never used to order anything.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace penbox {

struct Health {
  std::atomic<std::uint64_t> eventsHandled{0};
  std::atomic<std::uint64_t> regenerationsSucceeded{0};
  std::atomic<std::uint64_t> regenerationsFailed{0};  // the timed-out ones included
  std::atomic<std::uint64_t> regenerationsTimedOut{0};
  // Wall-clock seconds since the epoch of the last read that delivered audit
  // lines; 0 before the first.
  std::atomic<std::int64_t> lastAuditLineAt{0};

  static void bump(std::atomic<std::uint64_t>& counter) noexcept {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
};

// Whether the daemon can see what it watches: each unset while unknown.
struct RuleState {
  std::optional<bool> auditdRunning;
  std::optional<bool> ruleListed;
  std::optional<bool> watchListed;
};
using RuleStateProvider = std::function<RuleState()>;

// The daemon's one instance; parts in other folders bump it without being
// handed a reference through every constructor.
inline Health& DaemonHealth() noexcept {
  static Health health;
  return health;
}

}  // namespace penbox
