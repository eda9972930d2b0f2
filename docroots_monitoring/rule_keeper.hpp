#pragma once
// Keeps the daemon's base-directory rule and users-configuration watch in
// the kernel while it runs.
//
// Anything that reloads the audit rules (the audit daemon's restart runs
// its rule loader, whose files begin by deleting every rule) takes both away
// behind the daemon's back, and it would go on running blind. The assembler
// reports each removal record that names one of the daemon's keys; the
// keeper then lists the rules and adds back what is missing, with a warn
// record. A periodic check covers a removal whose record was missed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/errors.hpp"

namespace penbox {

// How long after a removal record the rules are checked: the removals of
// one reload come as a burst and are handled together.
inline constexpr std::chrono::milliseconds kRuleCheckSettle{250};
// How often the rules are checked without a removal record.
inline constexpr std::chrono::seconds kRuleCheckPeriod{10};

// The audit operations the keeper needs; auditctl's unless a test puts
// fakes in.
struct RuleOps {
  std::function<Result<bool>()> ruleExists;
  std::function<Status()> addRule;
  std::function<Result<bool>()> watchExists;
  std::function<Status()> addWatch;
};

// The operations on the real audit subsystem for one rule and one watch.
RuleOps AuditctlRuleOps(std::string baseDir, std::string ruleKey, std::string watchPath, std::string watchKey);

class RuleKeeper {
 public:
  // `baseDir`, `ruleKey`, `watchPath` and `watchKey` only name things in
  // the keeper's records.
  RuleKeeper(std::string baseDir, std::string ruleKey, std::string watchPath, std::string watchKey, RuleOps ops,
             std::chrono::milliseconds settle = kRuleCheckSettle,
             std::chrono::milliseconds period = kRuleCheckPeriod);
  RuleKeeper(const RuleKeeper&) = delete;
  RuleKeeper& operator=(const RuleKeeper&) = delete;

  // A removal record named one of the keys. Never waits for a check; any
  // thread.
  void Notify();

  // Checks after each notice (once the burst settled) and every period,
  // until `stop` or Stop.
  void Run(std::stop_token stop);

  // Waits for a check in progress to end; no check runs after it returns,
  // so the caller may remove the rules without the keeper adding them back.
  void Stop();

  // One check: adds back the rule and the watch when they are not listed.
  void Check();

  // Runs after the rule ("rule-restored") or the watch ("watch-restored")
  // was added back: what happened meanwhile was not seen. Set before Run.
  void OnBlindWindowEnd(std::function<void(std::string_view reason)> hook);

 private:
  void checkLocked();

  const std::string baseDir_, ruleKey_, watchPath_, watchKey_;
  const RuleOps ops_;
  const std::chrono::milliseconds settle_, period_;

  std::mutex noticeMu_;
  std::condition_variable_any wake_;
  bool noticed_ = false;
  std::mutex checkMu_;  // held for a whole check
  bool stopped_ = false;
  // Failures are logged when they start or change, not at every period.
  std::string lastRuleFailure_, lastWatchFailure_;
  std::function<void(std::string_view)> blindWindowEnd_;
};

}  // namespace penbox
