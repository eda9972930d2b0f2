#include "reload_debouncer.hpp"

#include <algorithm>

#include <fmt/ranges.h>

#include "base/logger.hpp"
#include "base/ratelimit.hpp"

namespace penbox {

void boundedReasonSet::add(const std::string& reason) {
  if (members_.contains(reason)) return;
  if (order_.size() >= limit_) {
    ++dropped_;
    return;
  }
  members_.insert(reason);
  order_.push_back(reason);
}

void boundedReasonSet::reset() {
  members_.clear();
  order_.clear();
  dropped_ = 0;
}

Moment nextReloadAt(const Moment& now, const Moment& lastReload, const Moment& firstEvent,
                    std::chrono::nanoseconds debounce, std::chrono::nanoseconds minInterval,
                    std::chrono::nanoseconds maxWait) {
  const Moment a = now + debounce;
  const Moment b = lastReload + minInterval;
  const Moment c = a.Before(b) ? b : a;
  if (firstEvent.set && maxWait > std::chrono::nanoseconds::zero()) {
    const Moment d = firstEvent + maxWait;
    if (c.After(d)) return d.Before(b) ? b : d;
  }
  return c;
}

ReloadDebouncer::ReloadDebouncer(BoundedQueue<std::string>& requests, CurrentStore& current, StoreLoader load,
                                 const Clock& clock, CpuClock cpu)
    : requests_(requests), current_(current), load_(std::move(load)), clock_(clock), cpu_(std::move(cpu)) {}

Moment ReloadDebouncer::heldForTenants(Moment at) const {
  return !operatorPending_ && at.Before(tenantsAllowed_) ? tenantsAllowed_ : at;
}

void ReloadDebouncer::OnReason(const std::string& reason) {
  pending_.add(reason);
  if (reason == kReasonConfigChange) operatorPending_ = true;
  const Moment now = clock_.Now();
  if (!firstEvent_.set) firstEvent_ = now;
  scheduledAt_ = heldForTenants(
      nextReloadAt(now, lastReload_, firstEvent_, kReloadDebounce, kReloadMinInterval, kReloadMaxWait));
  scheduledRecords_.Write({{"last_event", now.Text()},
                          {"first_event", firstEvent_.Text()},
                          {"last_reload", lastReload_.Text()},
                          {"next_at", scheduledAt_.Text()},
                          {"pending_reasons", pending_.len()},
                          {"dropped_reasons", pending_.dropCount()}});
  // Re-arming replaces the old deadline, so a superseded one never fires.
  timer_ = scheduledAt_;
}

void ReloadDebouncer::OnTimer() {
  log::Info("reload executing", {{"scheduled_at", scheduledAt_.Text()},
                                 {"last_reload", lastReload_.Text()},
                                 {"pending_reasons", pending_.len()},
                                 {"dropped_reasons", pending_.dropCount()}});
  const std::chrono::nanoseconds cpuBefore = cpu_();
  auto loaded = load_();
  if (loaded && (*loaded)->DocrootToUser.empty()) {
    // A tool that prints nothing and exits 0 must not blind the daemon: with
    // an empty store no event impacts anyone, so no post-trigger reload would
    // ever repair it. A host that has no users yet takes the empty listing.
    if (!current_.Get()->DocrootToUser.empty()) {
      loaded = Fail(Error("empty listing from penboxctl refused while the current store holds users"));
    }
  }
  tenantsAllowed_ = clock_.Now() + TenantWorkSpacing(cpu_() - cpuBefore, kReloadMinInterval);
  if (!loaded) {
    log::Error("docroots reload failed", {{"error", loaded.error()}});
    // The pending reasons stay for the retry, so that the reload that
    // succeeds names them. A new reason opens a burst of its own and may
    // bring the reload forward.
    firstEvent_ = Moment{};
    scheduledAt_ = heldForTenants(clock_.Now() + kReloadRetryDelay);
    timer_ = scheduledAt_;
    return;
  }
  const StorePtr store = *loaded;
  current_.Swap(store);
  lastReload_ = clock_.Now();
  auto reasons = pending_.snapshot();
  std::sort(reasons.begin(), reasons.end());
  log::Info("docroots reload", {{"reasons", fmt::format("{}", fmt::join(reasons, ","))},
                                {"count", store->DocrootToUser.size()},
                                {"users", store->DocrootUserCount()},
                                {"dropped_reasons", pending_.dropCount()}});
  pending_.reset();
  operatorPending_ = false;
  timer_.reset();
  firstEvent_ = Moment{};
}

void ReloadDebouncer::Run(std::stop_token stop) {
  for (;;) {
    const SteadyTime deadline = timer_ ? timer_->mono : kNoDeadline;
    auto reason = requests_.Pop(stop, deadline);
    if (stop.stop_requested()) return;  // the timer dies with the task
    if (reason) {
      OnReason(*reason);
    } else if (timer_ && clock_.Now().mono >= timer_->mono) {
      OnTimer();
    }
  }
}

}  // namespace penbox
