#pragma once
// The operator's self-check (-check): answers "is the monitoring working?"
// one step at a time, with the daemon's own options, and changes nothing:
// no rule is added, no log or state file is written, only read-only
// listings are run.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "instance_lock.hpp"
#include "options.hpp"
#include "watcher/auditd/config.hpp"
#include "watcher/auditd/status.hpp"

namespace penbox {

struct CheckStep {
  bool ok = false;
  std::string name;
  std::string detail;
};

// The audit log checkpoint: its age and how far it lies behind the log
// (checkpoint_check.cpp).
CheckStep CheckCheckpoint(const Options& opts);

// The rules step, from what was listed: the rule of `key` on `baseDir`,
// the watch on `watch`, and the state file's lock.
CheckStep judgeRules(std::string_view key, std::string_view baseDir, std::string_view watch, bool rule,
                     bool watched, StateLock lock);

// "ok   <name>: <detail>" or "FAIL <name>: <detail>".
std::string StepLine(const CheckStep& step);

// Runs every step, prints one line per step to `out`, and returns the exit
// status: 0 when every step passed, 1 otherwise.
int RunCheck(const Options& opts, std::FILE* out);

// The steps that only judge what was read (exposed for tests).
CheckStep checkAuditDaemon(const Result<auditd::KernelStatus>& status);
CheckStep checkLostRecords(const Result<auditd::KernelStatus>& status);
// Whether the audit daemon writes a log at all, in a format the daemon reads;
// `conf` is its configuration.
std::optional<std::string> logFormatProblem(const auditd::KVMap& conf);
// "42s", "5m3s", "3h12m", "4d2h".
std::string ageText(std::chrono::seconds age);

}  // namespace penbox
