#pragma once
// Where the audit log is, which rule key and which hosting base directory the
// daemon uses: the audit daemon's configuration file, fixed defaults and the
// command-line overrides.

#include <map>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace penbox::auditd {

struct Config {
  std::string LogFile;  // audit log path; empty when the file names none
  std::string RuleKey;  // audit key of the base-directory rule
  std::string BaseDir;  // hosting base directory
};

inline constexpr std::string_view kAuditdConfigPath = "/etc/audit/auditd.conf";
// The audit daemon's log when its configuration names none.
inline constexpr std::string_view kDefaultAuditLog = "/var/log/audit/audit.log";
inline constexpr std::string_view kDefaultRuleKey = "penbox_docroots_monitoring";
inline constexpr std::string_view kControlPanelProbe = "/usr/sbin/plesk";
inline constexpr std::string_view kControlPanelBaseDir = "/var/www/vhosts";
inline constexpr std::string_view kDefaultBaseDir = "/home";
// Longest line, with its line end, that the configuration reader accepts.
inline constexpr std::size_t kMaxConfigLine = 65536;

using KVMap = std::map<std::string, std::string, std::less<>>;

// Reads the audit daemon's configuration and applies the overrides (an empty
// text means none). On failure the error is readKVConfig's, unchanged.
Result<Config> LoadConfig(std::string_view baseDirOverride, std::string_view ruleKeyOverride);

// key=value lines: split at the first "=", both sides trimmed, the last value
// of a key wins; lines without "=" are skipped. On a read error the map built
// so far is returned in `partial` (when given) along with the error.
Result<KVMap> readKVConfig(const std::string& path, KVMap* partial = nullptr);

// log_file from the map; the rule key and base directory always take their
// defaults here.
Result<Config> parseAuditdData(const KVMap& kv, std::string_view probe = kControlPanelProbe);

// "/var/www/vhosts" when the control panel's binary exists, else "/home".
std::string detectDefaultBaseDir(std::string_view probe = kControlPanelProbe);

}  // namespace penbox::auditd
