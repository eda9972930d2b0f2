#include "watcher/auditd/rule.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/child.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "watcher/auditd/auditctl.hpp"

namespace penbox::auditd {
namespace {

constexpr std::string_view kRuleAction = "always,exit";
constexpr std::string_view kArchField = "arch=b64";
constexpr std::string_view kDirFieldPrefix = "dir=";
constexpr std::string_view kPathFieldPrefix = "path=";
constexpr std::string_view kSuccessField = "success=1";
constexpr std::string_view kWatchPerms = "wa";
constexpr std::string_view kNoRules = "no rules";

// The base-directory rule is two kernel rules under one key, kept, restored
// and removed together: the calls that make, remove, rename or link a name
// in a folder, and unlinkat only where it removes a folder (AT_REMOVEDIR in
// its third argument). No field narrows a call to folders: "filetype=dir"
// matches when any name of the call is one, and the parent always is. So
// file unlinks and hard links stay out of the audit log, while file renames
// (the same calls as folder renames) are logged and skipped by the reader.
struct kernelRule {
  std::string_view syscalls;
  std::string_view extraField;  // empty: none
};
constexpr std::array<kernelRule, 2> kKernelRules{{
    {"mkdir,mkdirat,rmdir,rename,renameat,renameat2,symlink,symlinkat", ""},
    {"unlinkat", "a2&0x200"},
}};

// The arguments of one kernel rule, after the tool's name.
std::vector<std::string> ruleArgs(std::string_view op, const kernelRule& rule, std::string_view baseDir,
                                  std::string_view key) {
  std::vector<std::string> args{std::string(kAuditctl), std::string(op), std::string(kRuleAction), "-F",
                                std::string(kArchField), "-S", std::string(rule.syscalls)};
  if (!rule.extraField.empty()) {
    args.emplace_back("-F");
    args.emplace_back(rule.extraField);
  }
  for (std::string field : {std::string(kDirFieldPrefix).append(baseDir), std::string(kSuccessField)}) {
    args.emplace_back("-F");
    args.push_back(std::move(field));
  }
  args.emplace_back("-k");
  args.emplace_back(key);
  return args;
}

// A watch of one kind in the rule syntax, which names the kind; `-w` and
// `-W` would pick it by what is at the path now.
std::vector<std::string> watchArgs(std::string_view op, std::string_view field, std::string_view path,
                                   std::string_view key) {
  return {std::string(kAuditctl), std::string(op),  std::string(kRuleAction),
          "-F",                   std::string(field).append(path), "-F",
          fmt::format("perm={}", kWatchPerms), "-F", fmt::format("key={}", key)};
}

Status runTool(const std::vector<std::string>& argv) { return RunChild(argv, Capture::None).status; }

// The listing under `key`, standard output and standard error together.
ChildResult listByKey(std::string_view key) {
  return RunChild({std::string(kAuditctl), "-l", "-k", std::string(key)}, Capture::Combined);
}

bool listsNothing(std::string_view output) { return ToLowerAscii(TrimSpace(output)) == kNoRules; }

using option = std::pair<std::string_view, std::string_view>;

// Where an option ("-F ", "-S ", ...) begins at `i`.
bool optionAt(std::string_view line, std::size_t i) {
  return i + 2 < line.size() && line[i] == '-' && ((line[i + 1] >= 'a' && line[i + 1] <= 'z') ||
                                                    (line[i + 1] >= 'A' && line[i + 1] <= 'Z')) &&
         line[i + 2] == ' ';
}

// The options of one listed line in order: "-F dir=/srv/a b -k x" gives
// ("-F", "dir=/srv/a b"), ("-k", "x"). A value runs to the next option, so a
// path with spaces stays whole. Nothing for a line that is no rule.
std::vector<option> listedOptions(std::string_view line) {
  std::vector<option> out;
  if (!optionAt(line, 0)) return out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t value = at + 3;
    std::size_t next = value;
    while ((next = line.find(" -", next)) != std::string_view::npos && !optionAt(line, next + 1)) ++next;
    const std::size_t end = next == std::string_view::npos ? line.size() : next;
    out.emplace_back(line.substr(at, 2), line.substr(std::min(value, end), end - std::min(value, end)));
    at = end == line.size() ? end : end + 1;
  }
  return out;
}

// The options in one order, with the system calls sorted: the kernel lists
// them in its own order.
std::vector<std::string> normalised(const std::vector<option>& options) {
  std::vector<std::string> out;
  for (const auto& [flag, value] : options) {
    std::string v(value);
    if (flag == "-S") {
      std::vector<std::string_view> calls;
      for (std::string_view rest = value; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        calls.push_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      std::sort(calls.begin(), calls.end());
      v.clear();
      for (std::string_view c : calls) v.append(c).push_back(',');
    }
    out.push_back(std::string(flag) + " " + v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

template <class Match>
bool anyLine(std::string_view listing, Match match) {
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    if (match(listedOptions(listing.substr(0, end)))) return true;
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
  }
  return false;
}

}  // namespace

namespace {

bool listsKernelRule(std::string_view listing, const kernelRule& rule, std::string_view baseDir,
                     std::string_view key) {
  std::vector<option> options{{"-a", kRuleAction}, {"-F", kArchField}, {"-S", rule.syscalls}};
  if (!rule.extraField.empty()) options.emplace_back("-F", rule.extraField);
  const std::string dir = std::string(kDirFieldPrefix).append(baseDir);
  const std::string keyField = fmt::format("key={}", key);
  options.insert(options.end(), {{"-F", dir}, {"-F", kSuccessField}, {"-F", keyField}});
  const std::vector<std::string> want = normalised(options);
  return anyLine(listing, [&](const std::vector<option>& listed) { return normalised(listed) == want; });
}

// Runs `op` for each kernel rule that is listed (`listed`) or not.
Status forEachRule(std::string_view op, std::string_view baseDir, std::string_view key, bool listed) {
  auto res = listByKey(key);
  if (!res.status) return Fail(Errorf("listRuleFlagsByKey {}: {}", key, res.output));
  for (const kernelRule& rule : kKernelRules) {
    if (listsKernelRule(res.output, rule, baseDir, key) != listed) continue;
    if (auto done = runTool(ruleArgs(op, rule, baseDir, key)); !done) return done;
  }
  return {};
}

}  // namespace

bool listsRule(std::string_view listing, std::string_view baseDir, std::string_view key) {
  return std::all_of(kKernelRules.begin(), kKernelRules.end(),
                     [&](const kernelRule& rule) { return listsKernelRule(listing, rule, baseDir, key); });
}

std::vector<std::vector<std::string>> BasedirRuleRemovals(std::string_view baseDir, std::string_view key) {
  std::vector<std::vector<std::string>> commands;
  for (const kernelRule& rule : kKernelRules) commands.push_back(ruleArgs("-d", rule, baseDir, key));
  return commands;
}

bool listsWatch(std::string_view listing, std::string_view path, std::string_view key) {
  const std::vector<option> want{{"-w", path}, {"-p", kWatchPerms}, {"-k", key}};
  return anyLine(listing, [&](const std::vector<option>& options) { return options == want; });
}

Result<bool> ruleExists(std::string_view baseDir, std::string_view key) {
  auto res = listByKey(key);
  if (!res.status) return Fail(Errorf("listRuleFlagsByKey {}: {}", key, res.output));
  return !listsNothing(res.output) && listsRule(res.output, baseDir, key);
}

Result<bool> watchExists(std::string_view path, std::string_view key) {
  auto res = listByKey(key);
  if (!res.status) return Fail(Errorf("list watch by key {}: {}", key, res.output));
  return !listsNothing(res.output) && listsWatch(res.output, path, key);
}

Status addBasedirRule(std::string_view baseDir, std::string_view key) {
  return forEachRule("-a", baseDir, key, false);
}

Status deleteBasedirRule(std::string_view baseDir, std::string_view key) {
  return forEachRule("-d", baseDir, key, true);
}

Status addFolderWatch(std::string_view path, std::string_view key) {
  return runTool(watchArgs("-a", kDirFieldPrefix, path, key));
}

Status deleteFolderWatch(std::string_view path, std::string_view key) {
  return runTool(watchArgs("-d", kDirFieldPrefix, path, key));
}

Status deletePathWatch(std::string_view path, std::string_view key) {
  return runTool(watchArgs("-d", kPathFieldPrefix, path, key));
}

Status AddBasedirRule(std::string_view baseDir, std::string_view key) {
  auto exists = ruleExists(baseDir, key);
  if (!exists) return Fail(Errorf("failed to check rule: {}", exists.error().Message()));
  if (*exists) return {};
  return addBasedirRule(baseDir, key);
}

Status RemoveBasedirRule(std::string_view baseDir, std::string_view key) {
  auto exists = ruleExists(baseDir, key);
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
  // The listing does not tell the kinds apart: each delete that finds its
  // kind removes it.
  auto folder = deleteFolderWatch(cleaned, key);
  auto onPath = deletePathWatch(cleaned, key);
  if (folder || onPath) return {};
  return folder;
}

}  // namespace penbox::auditd
