#pragma once
// The audit rule on the hosting base directory and the watch on the users
// configuration root, added and removed through auditctl. Nothing here logs;
// the caller decides what a failure means.
//
// Only the daemon's own rule and watch count: `auditctl -l -k KEY` also lists
// rules under keys that begin with KEY and rules left for another directory,
// and those are never taken for ours nor removed.

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace penbox::auditd {

inline constexpr std::string_view kAuditctl = "auditctl";

// What the daemon keeps in the kernel while it runs.
struct Rules {
  std::string baseDir;  // as given: the kernel keeps and lists it uncleaned
  std::string ruleKey;
  std::string watchPath;  // cleaned
  std::string watchKey;
};

// The base-directory rule is two kernel rules under one key (rule.cpp says
// which); "the rule" below is both.
// Makes sure the base-directory rule under exactly `key` exists; adds what
// is not listed.
Status AddBasedirRule(std::string_view baseDir, std::string_view key);
// Deletes the base-directory rule when it is listed.
Status RemoveBasedirRule(std::string_view baseDir, std::string_view key);
// The auditctl commands (each its arguments, the tool's name first) that
// delete the base-directory rule as it was added.
std::vector<std::vector<std::string>> BasedirRuleRemovals(std::string_view baseDir, std::string_view key);
// Adds the watch on the cleaned path, without looking first. auditctl makes
// it on the folder when one is there, else on the path.
Status AddWatch(std::string_view path, std::string_view key);
// Removes the watch on the cleaned path under exactly `key` when it is
// listed, of whichever kind it is (two when both are there).
Status RemoveWatch(std::string_view path, std::string_view key);

}  // namespace penbox::auditd
