#include "watcher/auditd/rule_keeper.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/logger.hpp"
#include "base/paths.hpp"
#include "health.hpp"
#include "watcher/auditd/auditctl.hpp"

namespace penbox::auditd {
namespace {

constexpr std::string_view kRuleAddedAgain = "audit rule was removed; added it again";
constexpr std::string_view kWatchAddedAgain = "docroots watch rule was removed; added it again";

// Logs `failure` unless it is the one logged last.
void reportChange(std::string& last, std::string failure, std::string_view msg, std::string_view nameKey,
                  std::string_view name) {
  if (!failure.empty() && failure != last) log::Error(msg, {{nameKey, name}, {"error", failure}});
  last = std::move(failure);
}

}  // namespace

RuleOps AuditctlRuleOps(const Rules& rules) {
  const std::string path = CleanPath(rules.watchPath);
  return RuleOps{
      [rules] { return ruleExists(rules.baseDir, rules.ruleKey); },
      [rules] { return AddBasedirRule(rules.baseDir, rules.ruleKey); },
      [rules] { return addBasedirRule(rules.baseDir, rules.ruleKey); },
      [rules] { return deleteBasedirRule(rules.baseDir, rules.ruleKey); },
      [path, rules] { return watchExists(path, rules.watchKey); },
      [path, rules] { return auditd::AddWatch(path, rules.watchKey); },
      [path, rules] { return addFolderWatch(path, rules.watchKey); },
      [path, rules] { return deleteFolderWatch(path, rules.watchKey); },
      [path, rules] { return deletePathWatch(path, rules.watchKey); },
      [rules] { return RemoveBasedirRule(rules.baseDir, rules.ruleKey); },
      [path, rules] { return RemoveWatch(path, rules.watchKey); },
      [] { return ReadKernelStatus(); },
  };
}

RuleKeeper::RuleKeeper(Rules rules, RuleOps ops, const Clock& clock, std::chrono::milliseconds settle,
                       std::chrono::milliseconds period, std::chrono::milliseconds retry)
    : rules_(std::move(rules)),
      cleanWatchPath_(CleanPath(rules_.watchPath)),
      ops_(std::move(ops)),
      clock_(clock),
      settle_(settle),
      period_(period),
      retry_(retry) {}

// The directory is looked at first: one moved in between shows as replaced
// at the first check.
Status RuleKeeper::AddRule() {
  const auto dir = directoryId(rules_.baseDir);
  auto added = ops_.ensureRule();
  std::lock_guard lock(checkMu_);
  if (added) baseDirId_ = dir;
  ruleListed_ = added.has_value();
  return added;
}

Status RuleKeeper::AddWatch() {
  const auto dir = directoryId(cleanWatchPath_);
  auto added = ops_.addWatch();
  std::lock_guard lock(checkMu_);
  if (added) watchDirId_ = dir;
  watchListed_ = added.has_value();
  return added;
}

void RuleKeeper::OnBlindWindowEnd(std::function<void(std::string_view reason)> hook) { hook_ = std::move(hook); }

void RuleKeeper::Notify() {
  std::lock_guard lock(wakeMu_);
  noticed_ = true;
  if (waker_ != nullptr && wakeOnNotice_) waker_->request_stop();
}

bool RuleKeeper::takeNotice() {
  std::lock_guard lock(wakeMu_);
  return std::exchange(noticed_, false);
}

bool RuleKeeper::halted() const {
  std::lock_guard lock(wakeMu_);
  return halted_;
}

void RuleKeeper::sleepUntil(SteadyTime deadline, std::stop_token stop, bool onNotice) {
  // The clock's sleep ends on a stop token only; a notice or Stop requests
  // this one, and so does `stop`.
  std::stop_source wake;
  {
    std::lock_guard lock(wakeMu_);
    if (halted_ || (onNotice && noticed_)) return;
    waker_ = &wake;
    wakeOnNotice_ = onNotice;
  }
  {
    const std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    clock_.SleepUntil(deadline, wake.get_token());
  }
  std::lock_guard lock(wakeMu_);
  waker_ = nullptr;
}

void RuleKeeper::Run(std::stop_token stop) {
  {
    // The baseline, so that an outage or loss after start-up shows at the
    // first check; the rules were looked at when they were added.
    std::lock_guard lock(checkMu_);
    if (!stopped_) checkStatus();
  }
  SteadyTime due = clock_.Now().mono + period_;
  while (!stop.stop_requested() && !halted()) {
    const SteadyTime retryAt = awaitBaseDir_ || awaitWatchDir_ ? clock_.Now().mono + retry_ : kNoDeadline;
    sleepUntil(std::min(due, retryAt), stop, true);
    if (stop.stop_requested() || halted()) return;
    if (takeNotice()) {
      // The other removals of the same reload arrive meanwhile.
      sleepUntil(clock_.Now().mono + settle_, stop, false);
      if (stop.stop_requested() || halted()) return;
      (void)takeNotice();
    } else if (clock_.Now().mono < due && !awaitedAppeared()) {
      continue;
    }
    Check();
    due = clock_.Now().mono + period_;
  }
}

void RuleKeeper::Stop() {
  {
    std::lock_guard lock(wakeMu_);
    halted_ = true;
    if (waker_ != nullptr) waker_->request_stop();
  }
  std::lock_guard lock(checkMu_);
  stopped_ = true;
}

void RuleKeeper::StopAndRemove() {
  Stop();
  std::lock_guard lock(checkMu_);
  if (std::exchange(removed_, true)) return;
  if (auto removed = ops_.removeRule(); !removed) {
    log::Error("failed to remove audit rule", {{"error", removed.error()}});
  } else {
    ruleListed_ = false;
    log::Info("removed audit rule", {{"basedir", rules_.baseDir}, {"rule_key", rules_.ruleKey}});
  }
  if (auto removed = ops_.removeWatch(); !removed) {
    log::Error("failed to remove docroots watch rule", {{"path", rules_.watchPath}, {"error", removed.error()}});
  } else {
    watchListed_ = false;
    log::Info("removed docroots watch rule", {{"path", rules_.watchPath}, {"rule_key", rules_.watchKey}});
  }
}

KeeperHealth RuleKeeper::Health() const {
  return {auditDaemonRunning_, ruleListed_, watchListed_, auditStatusKnown_};
}

std::optional<RuleKeeper::dirId> RuleKeeper::directoryId(const std::string& path) {
  struct stat st {};
  // Followed like the kernel follows it when the rule is made.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dirId{st.st_dev, st.st_ino};
}

bool RuleKeeper::awaitedAppeared() const {
  return (awaitBaseDir_ && directoryId(rules_.baseDir)) || (awaitWatchDir_ && directoryId(cleanWatchPath_));
}

void RuleKeeper::blindWindowEnded(std::string_view reason) {
  if (hook_) hook_(reason);
}

void RuleKeeper::Check() {
  std::lock_guard lock(checkMu_);
  if (stopped_) return;
  checkRule();
  checkWatch();
  checkStatus();
}

void RuleKeeper::checkRule() {
  const auto dir = directoryId(rules_.baseDir);
  awaitBaseDir_ = false;
  auto listed = ops_.ruleListed();
  if (!listed) {
    return reportChange(lastRuleFailure_, listed.error().Message(), "failed to restore audit rule", "rule_key",
                        rules_.ruleKey);
  }
  ruleListed_ = *listed;
  if (*listed && (!baseDirId_ || !dir || *dir == *baseDirId_)) {
    // Listed on a directory that is missing now: the rule follows the tree
    // that was moved away until a new directory is there to put it on.
    if (!baseDirId_) baseDirId_ = dir;
    awaitBaseDir_ = !dir;
    lastRuleFailure_.clear();
    return;
  }
  if (!dir) {
    awaitBaseDir_ = true;
    lastRuleFailure_.clear();
    return;
  }
  const bool replacing = *listed;
  // Same text, so the kernel would refuse the new rule beside the old one.
  if (replacing) {
    if (auto deleted = ops_.deleteRule(); !deleted) {
      return reportChange(lastRuleFailure_, deleted.error().Message(), "failed to restore audit rule", "rule_key",
                          rules_.ruleKey);
    }
  }
  if (auto added = ops_.addRule(); !added) {
    ruleListed_ = false;
    return reportChange(lastRuleFailure_, added.error().Message(), "failed to restore audit rule", "rule_key",
                        rules_.ruleKey);
  }
  baseDirId_ = dir;
  ruleListed_ = true;
  lastRuleFailure_.clear();
  if (replacing) {
    log::Warn("base directory was replaced; audit rule put on the new one",
              {{"basedir", rules_.baseDir}, {"rule_key", rules_.ruleKey}});
  } else {
    log::Warn(kRuleAddedAgain, {{"basedir", rules_.baseDir}, {"rule_key", rules_.ruleKey}});
  }
  blindWindowEnded(kRuleRestored);
}

void RuleKeeper::checkWatch() {
  const auto dir = directoryId(cleanWatchPath_);
  awaitWatchDir_ = false;
  auto listed = ops_.watchListed();
  if (!listed) {
    return reportChange(lastWatchFailure_, listed.error().Message(), "failed to restore docroots watch rule", "path",
                        rules_.watchPath);
  }
  watchListed_ = *listed;
  if (!dir) {
    // A watch added now would be on the path only; the one listed, if any,
    // follows a folder moved away or is of that kind, and watches nothing
    // that matters until a folder is there.
    awaitWatchDir_ = true;
    lastWatchFailure_.clear();
    return;
  }
  if (*listed && watchDirId_ && *dir == *watchDirId_) {
    lastWatchFailure_.clear();
    return;
  }
  if (*listed && watchDirId_) {
    // Ours, on a folder moved away, or one of the other kind: a failure
    // means it was not of this kind.
    (void)ops_.deleteFolderWatch();
  }
  if (auto added = ops_.addFolderWatch(); !added) {
    if (*listed && !watchDirId_) {
      // The folder watch made at start-up is there already: the kernel
      // refuses a second one.
      watchDirId_ = dir;
      lastWatchFailure_.clear();
    return;
    }
    watchListed_ = false;
    return reportChange(lastWatchFailure_, added.error().Message(), "failed to restore docroots watch rule", "path",
                        rules_.watchPath);
  }
  // The watch made while the folder was missing, if there is one, watches
  // less and would stay behind.
  (void)ops_.deletePathWatch();
  watchDirId_ = dir;
  watchListed_ = true;
  lastWatchFailure_.clear();
  if (*listed) {
    log::Warn("docroots watch rule did not cover the folder; replaced it",
              {{"path", rules_.watchPath}, {"rule_key", rules_.watchKey}});
  } else {
    log::Warn(kWatchAddedAgain, {{"path", rules_.watchPath}, {"rule_key", rules_.watchKey}});
  }
  blindWindowEnded(kWatchRestored);
}

void RuleKeeper::checkStatus() {
  auto status = ops_.readStatus();
  if (!status) {
    return reportChange(lastStatusFailure_, status.error().Message(), "failed to read audit status", "tool",
                        kAuditctl);
  }
  lastStatusFailure_.clear();
  const bool running = status->pid != 0;
  auditDaemonRunning_ = running;
  auditStatusKnown_ = true;
  const bool wasRunning = lastPid_ != 0;
  if (!running && (wasRunning || !statusSeen_)) {
    log::Warn("no audit daemon receives audit records; changes go unseen until one does", {{"lost", status->lost}});
  }
  if (statusSeen_ && running) {
    if (!wasRunning) {
      log::Info("audit daemon receives audit records again", {{"pid", status->pid}});
      blindWindowEnded(kAuditdRestarted);
    } else if (status->pid != lastPid_) {
      log::Info("audit daemon was replaced", {{"pid", status->pid}, {"previous_pid", lastPid_}});
      blindWindowEnded(kAuditdRestarted);
    }
  }
  if (statusSeen_ && status->lost > lastLost_) {
    log::Warn("kernel dropped audit records", {{"lost", status->lost - lastLost_}, {"lost_total", status->lost}});
    blindWindowEnded(kKernelLost);
  }
  statusSeen_ = true;
  DaemonHealth().kernelLost.store(status->lost, std::memory_order_relaxed);
  lastPid_ = status->pid;
  lastLost_ = status->lost;
}

}  // namespace penbox::auditd
