#include "watcher/auditd/rule.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/child.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace penbox::auditd {
namespace {

constexpr std::string_view kRuleAction = "always,exit";
constexpr std::string_view kArchField = "arch=b64";
constexpr std::string_view kSyscalls = "mkdir,mkdirat,rmdir,rename,renameat,renameat2,unlinkat,linkat";
constexpr std::string_view kDirFieldPrefix = "dir=";
constexpr std::string_view kFiletypeField = "filetype=dir";
constexpr std::string_view kSuccessField = "success=1";
constexpr std::string_view kWatchPerms = "wa";
constexpr std::string_view kNoRules = "no rules";

// The fourteen arguments of the base-directory rule, after the tool's name.
std::vector<std::string> ruleArgs(std::string_view op, std::string_view baseDir, std::string_view key) {
  return {std::string(kAuditctl),
          std::string(op),
          std::string(kRuleAction),
          "-F",
          std::string(kArchField),
          "-S",
          std::string(kSyscalls),
          "-F",
          std::string(kDirFieldPrefix).append(baseDir),
          "-F",
          std::string(kFiletypeField),
          "-F",
          std::string(kSuccessField),
          "-k",
          std::string(key)};
}

Status runTool(std::vector<std::string> argv) {
  return RunChild(argv, Capture::None).status;
}

// The listing under `key`, standard output and standard error together.
ChildResult listByKey(std::string_view key) {
  return RunChild({std::string(kAuditctl), "-l", "-k", std::string(key)}, Capture::Combined);
}

std::string lowerTrimmed(std::string_view s) {
  std::string out(TrimSpace(s));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<bool> ruleExists(std::string_view key) {
  auto res = listByKey(key);
  if (!res.status) return Fail(Errorf("listRuleFlagsByKey {}: {}", key, res.output));
  if (res.output.empty()) return false;
  return lowerTrimmed(res.output) != kNoRules;
}

Result<bool> watchExists(std::string_view path, std::string_view key) {
  const std::string cleaned = CleanPath(path);
  auto res = listByKey(key);
  if (!res.status) return Fail(Errorf("list watch by key {}: {}", key, res.output));
  const std::string folded = lowerTrimmed(res.output);
  if (folded.empty() || folded == kNoRules) return false;
  return res.output.find(cleaned) != std::string::npos;
}

Status addBasedirRule(std::string_view baseDir, std::string_view key) {
  return runTool(ruleArgs("-a", baseDir, key));
}

Status deleteBasedirRule(std::string_view baseDir, std::string_view key) {
  return runTool(ruleArgs("-d", baseDir, key));
}

Status AddBasedirRule(std::string_view baseDir, std::string_view key) {
  auto exists = ruleExists(key);
  if (!exists) return Fail(Errorf("failed to check rule: {}", exists.error().Message()));
  if (*exists) return {};
  return addBasedirRule(baseDir, key);
}

Status RemoveBasedirRule(std::string_view baseDir, std::string_view key) {
  auto exists = ruleExists(key);
  if (!exists) return Fail(Errorf("failed to check rule: {}", exists.error().Message()));
  if (!*exists) return {};
  if (auto deleted = deleteBasedirRule(baseDir, key); !deleted) {
    return Fail(Error::Wrap("failed to delete audit rule", deleted.error()));
  }
  return {};
}

Status AddWatch(std::string_view path, std::string_view key) {
  return runTool({std::string(kAuditctl), "-w", CleanPath(path), "-p", std::string(kWatchPerms), "-k",
                  std::string(key)});
}

Status RemoveWatch(std::string_view path, std::string_view key) {
  const std::string cleaned = CleanPath(path);
  auto exists = watchExists(cleaned, key);
  if (!exists) return Fail(Errorf("failed to check watch: {}", exists.error().Message()));
  if (!*exists) return {};
  return runTool({std::string(kAuditctl), "-W", cleaned, "-p", std::string(kWatchPerms), "-k", std::string(key)});
}

}  // namespace penbox::auditd
