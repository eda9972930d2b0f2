/*
 * Checks that one audit rule and one watch are still listed and adds back whichever is missing.
 * Run sleeps until Notify, the period or a stop, and then calls Check, which does the work under
 * checkMu_. The notice flag has a mutex of its own, so that Notify never waits for a check in
 * progress.
 */
#include "rule_keeper.hpp"

#include "base/logger.hpp"
#include "watcher/auditd/rule.hpp"

namespace penbox {

// The closures hold copies of the strings, so they may outlive the caller's arguments.
RuleOps AuditctlRuleOps(std::string baseDir, std::string ruleKey, std::string watchPath, std::string watchKey) {
  return RuleOps{
      [ruleKey] { return auditd::ruleExists(ruleKey); },
      [baseDir, ruleKey] { return auditd::addBasedirRule(baseDir, ruleKey); },
      [watchPath, watchKey] { return auditd::watchExists(watchPath, watchKey); },
      [watchPath, watchKey] { return auditd::AddWatch(watchPath, watchKey); },
  };
}

RuleKeeper::RuleKeeper(std::string baseDir, std::string ruleKey, std::string watchPath, std::string watchKey,
                       RuleOps ops, std::chrono::milliseconds settle, std::chrono::milliseconds period)
    : baseDir_(std::move(baseDir)),
      ruleKey_(std::move(ruleKey)),
      watchPath_(std::move(watchPath)),
      watchKey_(std::move(watchKey)),
      ops_(std::move(ops)),
      settle_(settle),
      period_(period) {}

void RuleKeeper::OnBlindWindowEnd(std::function<void(std::string_view reason)> hook) {
  blindWindowEnd_ = std::move(hook);
}

void RuleKeeper::Notify() {
  {
    // Set under the mutex, so that Run cannot test the flag and fall asleep between the change and
    // the wake-up.
    std::lock_guard lock(noticeMu_);
    noticed_ = true;
  }
  wake_.notify_one();
}

void RuleKeeper::Run(std::stop_token stop) {
  std::unique_lock lock(noticeMu_);
  while (!stop.stop_requested()) {
    const auto due = std::chrono::steady_clock::now() + period_;
    wake_.wait_until(lock, stop, due, [this] { return noticed_; });
    if (stop.stop_requested()) return;
    if (noticed_) {
      // The other removals of the same reload arrive meanwhile.
      wake_.wait_for(lock, stop, settle_, [] { return false; });
      if (stop.stop_requested()) return;
      // Cleared after the settling time, so notices that came during it are covered by this one
      // check; a notice during the check leads to another.
      noticed_ = false;
    }
    lock.unlock();
    Check();
    lock.lock();
  }
}

// Run is not ended by this: it goes on waking until its token stops, but its checks do nothing.
void RuleKeeper::Stop() {
  std::lock_guard lock(checkMu_);
  stopped_ = true;
}

void RuleKeeper::Check() {
  std::lock_guard lock(checkMu_);
  if (stopped_) return;
  checkLocked();
}

namespace {

// Adds back one missing item. Returns the failure text, empty on success or
// when nothing was missing.
std::string restore(const std::function<Result<bool>()>& exists, const std::function<Status()>& add,
                    bool& restored) {
  restored = false;
  auto listed = exists();
  // When the listing fails, nothing is added, since the item may still be there.
  if (!listed) return listed.error().Message();
  if (*listed) return {};
  if (auto added = add(); !added) return added.error().Message();
  restored = true;
  return {};
}

}  // namespace

// Runs with checkMu_ held, so the hook must not call Check or Stop, which lock it again.
void RuleKeeper::checkLocked() {
  bool restored = false;
  std::string failure = restore(ops_.ruleExists, ops_.addRule, restored);
  if (restored) {
    log::Warn("audit rule was removed; added it again", {{"basedir", baseDir_}, {"rule_key", ruleKey_}});
    if (blindWindowEnd_) blindWindowEnd_("rule-restored");
  }
  if (!failure.empty() && failure != lastRuleFailure_) {
    log::Error("failed to restore audit rule", {{"rule_key", ruleKey_}, {"error", failure}});
  }
  // Empty after a success, so the same failure is logged again if it returns later.
  lastRuleFailure_ = std::move(failure);

  failure = restore(ops_.watchExists, ops_.addWatch, restored);
  if (restored) {
    log::Warn("docroots watch rule was removed; added it again", {{"path", watchPath_}, {"rule_key", watchKey_}});
    if (blindWindowEnd_) blindWindowEnd_("watch-restored");
  }
  if (!failure.empty() && failure != lastWatchFailure_) {
    log::Error("failed to restore docroots watch rule", {{"path", watchPath_}, {"error", failure}});
  }
  lastWatchFailure_ = std::move(failure);
}

}  // namespace penbox
