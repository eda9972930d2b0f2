#pragma once
// Rebuilds the docroot store after bursts of reload requests: waits until a
// burst has been quiet for the debounce delay, at most the maximum wait after
// its first reason, and never sooner than the minimum interval after the last
// successful reload.
//
// Reloads that only tenants' activity asked for (after regenerations and
// scans) also wait kTenantWorkSpacingFactor times the CPU time the last
// reload took, so that at any number of users they take a bounded share of
// a core; their reasons are merged meanwhile, never dropped. The operator's
// own reason (a configuration change) is not held back.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/clock.hpp"
#include "base/cputime.hpp"
#include "base/queue.hpp"
#include "base/ratelimit.hpp"
#include "current_store.hpp"

namespace penbox {

// The operator's own reason, which is never held back for tenants.
inline constexpr std::string_view kReasonConfigChange = "config-change";

inline constexpr std::chrono::milliseconds kReloadDebounce{750};
inline constexpr std::chrono::seconds kReloadMinInterval{2};
inline constexpr std::chrono::seconds kReloadMaxWait{5};
inline constexpr std::size_t kReloadReasonLimit = 32;
inline constexpr std::size_t kReloadQueueCapacity = 64;
// After a failed reload the store is as stale as before: the reload is tried
// again this long after the failure, without waiting for a new reason.
inline constexpr std::chrono::seconds kReloadRetryDelay{30};

// The distinct reasons of one burst, in the order of their first arrival.
class boundedReasonSet {
 public:
  explicit boundedReasonSet(std::size_t limit) : limit_(limit) {}
  void add(const std::string& reason);
  std::size_t len() const { return order_.size(); }
  std::size_t dropCount() const { return dropped_; }
  std::vector<std::string> snapshot() const { return order_; }
  void reset();

 private:
  std::size_t limit_;
  std::set<std::string, std::less<>> members_;
  std::vector<std::string> order_;
  std::size_t dropped_ = 0;
};

// The later of (the earlier of now+debounce and firstEvent+maxWait) and
// lastReload+minInterval. An unset firstEvent means no burst is open; an
// unset lastReload delays nothing.
Moment nextReloadAt(const Moment& now, const Moment& lastReload, const Moment& firstEvent,
                    std::chrono::nanoseconds debounce, std::chrono::nanoseconds minInterval,
                    std::chrono::nanoseconds maxWait);

using StoreLoader = std::function<Result<StorePtr>()>;

class ReloadDebouncer {
 public:
  // `cpu` reads the calling thread's CPU time: a reload's cost is what the
  // thread that loads spends.
  ReloadDebouncer(BoundedQueue<std::string>& requests, CurrentStore& current, StoreLoader load,
                  const Clock& clock = SystemClock(), CpuClock cpu = ThreadCpuTime);

  // Runs until `stop` is requested; pending reasons are then not reloaded.
  void Run(std::stop_token stop);

  // The two steps of the task, public so that tests can drive them with a
  // hand-moved clock.
  void OnReason(const std::string& reason);  // returns with the timer (re)armed
  void OnTimer();                            // reloads; idle after a success, a retry armed after a failure
  std::optional<Moment> TimerDeadline() const { return timer_; }
  Moment LastReload() const { return lastReload_; }

 private:
  BoundedQueue<std::string>& requests_;
  CurrentStore& current_;
  StoreLoader load_;
  const Clock& clock_;
  const CpuClock cpu_;

  boundedReasonSet pending_{kReloadReasonLimit};
  std::optional<Moment> timer_;  // armed deadline, if any
  Moment firstEvent_;            // unset while idle and while only a retry is armed
  Moment scheduledAt_;           // the deadline last computed
  Moment lastReload_;            // the last successful reload; unset at first
  bool operatorPending_ = false;  // a configuration change is among the pending reasons
  Moment tenantsAllowed_;         // the earliest reload for tenants' reasons alone; unset: at once
  // A tenant looping changes of its own document root repeats this record
  // without bound. Each debouncer has its own, on its own clock.
  log::RateLimit scheduledRecords_{log::Level::Info, "reload scheduled", clock_};

  // The deadline held back to tenantsAllowed_ when only tenants asked.
  Moment heldForTenants(Moment at) const;
};

}  // namespace penbox
