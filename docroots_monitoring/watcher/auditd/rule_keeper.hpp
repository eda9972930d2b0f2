#pragma once
// Keeps the daemon's base-directory rule and users-configuration watch in
// the kernel while it runs, takes them out at the stop, and says when the
// daemon may have missed changes.
//
// Anything that reloads the audit rules (the audit daemon's restart runs
// its rule loader, whose files begin by deleting every rule) takes both away
// behind the daemon's back, and it would go on running blind. The assembler
// reports each removal record that names one of the daemon's keys; the
// keeper then lists the rules and adds back what is missing, with a warn
// record. A periodic check covers a removal whose record was missed.
//
// The rule and the folder watch stay on the inode they were made on: a base
// directory or configuration folder moved away and made again is not
// watched by them, and a deleted one takes its rule with it. The keeper
// remembers which directory each was put on, replaces one that no longer
// matches, and adds nothing while the directory is missing (the kernel would
// watch only the path, not the folder), looking again until it is there.
//
// Each periodic check also reads the kernel's audit status: while no audit
// daemon receives the records, and when the kernel drops some, changes go
// unseen.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "watcher/auditd/rule.hpp"
#include "watcher/auditd/status.hpp"

namespace penbox::auditd {

// The audit key of the watch on the users configuration root.
inline constexpr std::string_view kConfigWatchKey = "penbox_docroots_config_monitoring";

// How long after a removal record the rules are checked: the removals of
// one reload come as a burst and are handled together.
inline constexpr std::chrono::milliseconds kRuleCheckSettle{250};
// How often the rules and the audit status are checked without a removal
// record.
inline constexpr std::chrono::seconds kRuleCheckPeriod{10};
// How often a missing base directory or configuration folder is looked for,
// so that its rule or watch is back soon after it is made again.
inline constexpr std::chrono::seconds kRuleRetryPeriod{1};

// The reasons handed to the blind-window hook.
inline constexpr std::string_view kRuleRestored = "rule-restored";
inline constexpr std::string_view kWatchRestored = "watch-restored";
inline constexpr std::string_view kAuditdRestarted = "auditd-restarted";
inline constexpr std::string_view kKernelLost = "kernel-lost";

// The audit operations the keeper needs, for one Rules; auditctl's unless a
// test puts fakes in.
struct RuleOps {
  std::function<Result<bool>()> ruleListed;
  // AddBasedirRule at start-up, and the single commands afterwards.
  std::function<Status()> ensureRule, addRule, deleteRule;
  std::function<Result<bool>()> watchListed;
  // AddWatch at start-up, and the single kinds afterwards.
  std::function<Status()> addWatch, addFolderWatch, deleteFolderWatch, deletePathWatch;
  // At the stop: RemoveBasedirRule and RemoveWatch.
  std::function<Status()> removeRule, removeWatch;
  std::function<Result<KernelStatus>()> readStatus;
};

RuleOps AuditctlRuleOps(const Rules& rules);

// What the operator's status line shows; any thread may read it.
struct KeeperHealth {
  bool auditDaemonRunning = false;
  bool ruleListed = false;
  bool watchListed = false;
  // False until the audit status was first read: auditDaemonRunning means
  // nothing before.
  bool auditStatusKnown = false;
};

class RuleKeeper {
 public:
  explicit RuleKeeper(Rules rules, RuleOps ops, const Clock& clock = SystemClock(),
                      std::chrono::milliseconds settle = kRuleCheckSettle,
                      std::chrono::milliseconds period = kRuleCheckPeriod,
                      std::chrono::milliseconds retry = kRuleRetryPeriod);
  explicit RuleKeeper(const Rules& rules) : RuleKeeper(rules, AuditctlRuleOps(rules)) {}
  RuleKeeper(const RuleKeeper&) = delete;
  RuleKeeper& operator=(const RuleKeeper&) = delete;

  // The start-up's AddBasedirRule and AddWatch. The keeper notes the
  // directories they are put on; a watch made where a folder is, is the
  // folder watch.
  Status AddRule();
  Status AddWatch();

  // Set before Run. Called on the keeper's task, with one of the reasons
  // above, whenever a window in which changes went unseen has just ended:
  // the rule or the watch was put back, the audit daemon came back or was
  // replaced, the kernel dropped records. Not at the first check.
  void OnBlindWindowEnd(std::function<void(std::string_view reason)> hook);

  // A removal record named one of the keys. Never waits for a check; any
  // thread.
  void Notify();

  // Reads the audit status at once, then checks after each notice (once
  // the burst settled), every period, and soon after a missing directory
  // reappears; until `stop` or Stop.
  void Run(std::stop_token stop);

  // One check of the rule, the watch and the audit status.
  void Check();

  // Ends the checks for good: waits for one in progress; none runs after it
  // returns, and Run returns. Any thread.
  void Stop();

  // Stops, then removes the rule and the watch, once, with the stop's
  // records. Any thread.
  void StopAndRemove();

  KeeperHealth Health() const;

 private:
  struct dirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const dirId&) const = default;
  };
  static std::optional<dirId> directoryId(const std::string& path);

  void checkRule();
  void checkWatch();
  void checkStatus();
  void blindWindowEnded(std::string_view reason);
  bool awaitedAppeared() const;
  // Sleeps until `deadline`, Stop or `stop`, and on a notice when `onNotice`.
  void sleepUntil(SteadyTime deadline, std::stop_token stop, bool onNotice);
  bool takeNotice();
  bool halted() const;

  const Rules rules_;
  const std::string cleanWatchPath_;
  const RuleOps ops_;
  const Clock& clock_;
  const std::chrono::milliseconds settle_, period_, retry_;
  std::function<void(std::string_view)> hook_;

  mutable std::mutex wakeMu_;  // guards the four below
  bool noticed_ = false;
  bool halted_ = false;
  std::stop_source* waker_ = nullptr;
  bool wakeOnNotice_ = false;

  std::mutex checkMu_;  // held for a whole check, and for the removal
  bool stopped_ = false;
  bool removed_ = false;
  // The directories the rule and the folder watch were put on, as far as
  // the keeper knows.
  std::optional<dirId> baseDirId_, watchDirId_;
  // The audit status at the last check that read it.
  bool statusSeen_ = false;
  std::int64_t lastPid_ = 0;
  std::uint64_t lastLost_ = 0;
  // Failures are logged when they start or change, not at every period.
  std::string lastRuleFailure_, lastWatchFailure_, lastStatusFailure_;

  std::atomic<bool> auditDaemonRunning_{false}, ruleListed_{false}, watchListed_{false}, auditStatusKnown_{false};
  // A directory is missing; Run looks for it between the checks.
  std::atomic<bool> awaitBaseDir_{false}, awaitWatchDir_{false};
};

}  // namespace penbox::auditd
