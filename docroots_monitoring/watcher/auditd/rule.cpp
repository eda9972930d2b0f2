#include "watcher/auditd/rule.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/child.hpp"
#include "base/paths.hpp"

namespace auditd {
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

penbox::Status runTool(std::vector<std::string> argv) {
  auto res = penbox::RunChild(argv, penbox::Capture::None);
  if (res.error) return penbox::Fail(*res.error);
  return {};
}

// The listing under `key`, standard output and standard error together.
penbox::ChildResult listByKey(std::string_view key) {
  return penbox::RunChild({std::string(kAuditctl), "-l", "-k", std::string(key)}, penbox::Capture::Combined);
}

std::string lowerTrimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  s = s.substr(first, s.find_last_not_of(kSpace) - first + 1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

penbox::Result<bool> ruleExists(std::string_view key) {
  auto res = listByKey(key);
  if (res.error) return penbox::Fail(penbox::Errorf("listRuleFlagsByKey {}: {}", key, res.output));
  if (res.output.empty()) return false;
  return lowerTrimmed(res.output) != kNoRules;
}

penbox::Result<bool> watchExists(std::string_view path, std::string_view key) {
  const std::string cleaned = penbox::CleanPath(path);
  auto res = listByKey(key);
  if (res.error) return penbox::Fail(penbox::Errorf("list watch by key {}: {}", key, res.output));
  const std::string folded = lowerTrimmed(res.output);
  if (folded.empty() || folded == kNoRules) return false;
  return res.output.find(cleaned) != std::string::npos;
}

penbox::Status addBasedirRule(std::string_view baseDir, std::string_view key) {
  return runTool(ruleArgs("-a", baseDir, key));
}

penbox::Status deleteBasedirRule(std::string_view baseDir, std::string_view key) {
  return runTool(ruleArgs("-d", baseDir, key));
}

penbox::Status AddBasedirRule(std::string_view baseDir, std::string_view key) {
  auto exists = ruleExists(key);
  if (!exists) return penbox::Fail(penbox::Errorf("failed to check rule: {}", exists.error().Message()));
  if (*exists) return {};
  return addBasedirRule(baseDir, key);
}

penbox::Status RemoveBasedirRule(std::string_view baseDir, std::string_view key) {
  auto exists = ruleExists(key);
  if (!exists) return penbox::Fail(penbox::Errorf("failed to check rule: {}", exists.error().Message()));
  if (!*exists) return {};
  if (auto deleted = deleteBasedirRule(baseDir, key); !deleted) {
    return penbox::Fail(penbox::Error::Wrap("failed to delete audit rule", deleted.error()));
  }
  return {};
}

penbox::Status AddWatch(std::string_view path, std::string_view key) {
  return runTool({std::string(kAuditctl), "-w", penbox::CleanPath(path), "-p", std::string(kWatchPerms), "-k",
                  std::string(key)});
}

penbox::Status RemoveWatch(std::string_view path, std::string_view key) {
  const std::string cleaned = penbox::CleanPath(path);
  auto exists = watchExists(cleaned, key);
  if (!exists) return penbox::Fail(penbox::Errorf("failed to check watch: {}", exists.error().Message()));
  if (!*exists) return {};
  return runTool({std::string(kAuditctl), "-W", cleaned, "-p", std::string(kWatchPerms), "-k", std::string(key)});
}

}  // namespace auditd
