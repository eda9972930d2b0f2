#pragma once
// The audit rule on the hosting base directory and the watch on the users
// configuration root, added and removed through auditctl. Nothing here logs;
// the caller decides what a failure means.

#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace penbox::auditd {

inline constexpr std::string_view kAuditctl = "auditctl";

// Makes sure a rule under `key` exists; adds the base-directory rule when none does.
Status AddBasedirRule(std::string_view baseDir, std::string_view key);
// Deletes the base-directory rule when any rule is listed under `key`.
Status RemoveBasedirRule(std::string_view baseDir, std::string_view key);
// Adds the watch on the cleaned path, without looking first.
Status AddWatch(std::string_view path, std::string_view key);
// Removes the watch on the cleaned path when the listing under `key` names it.
Status RemoveWatch(std::string_view path, std::string_view key);

Result<bool> ruleExists(std::string_view key);
Result<bool> watchExists(std::string_view path, std::string_view key);
Status addBasedirRule(std::string_view baseDir, std::string_view key);
Status deleteBasedirRule(std::string_view baseDir, std::string_view key);

}  // namespace penbox::auditd
