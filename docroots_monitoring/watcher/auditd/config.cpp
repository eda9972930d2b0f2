/*
 * Reads key=value lines into a map, picks the log path from it, and fills in the rule key and base
 * directory from defaults and a probe of the filesystem. LoadConfig chains these steps and lays
 * the overrides on top last, so a non-empty override wins.
 */
#include "watcher/auditd/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace penbox::auditd {
namespace {

// Splitting at the first "=" keeps later ones in the value: "log_file = /a=b" stores "/a=b" under
// "log_file". A commented-out "#log_file = /x" lands under "#log_file", which no lookup here
// matches.
void storeLine(std::string_view line, KVMap& kv) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  kv.insert_or_assign(std::string(TrimSpace(line.substr(0, eq))), std::string(TrimSpace(line.substr(eq + 1))));
}

}  // namespace

Result<KVMap> readKVConfig(const std::string& path, KVMap* partial) {
  KVMap kv;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + path, errno));

  std::string pending;  // bytes of a line whose end has not been read yet
  char buf[16384];
  // Moves the map out, so it must be followed by a return. A failed open returns before this,
  // leaving `partial` untouched.
  auto fail = [&](Error err) -> Result<KVMap> {
    if (partial != nullptr) *partial = std::move(kv);
    return Fail(std::move(err));
  };
  for (;;) {
    const auto n = ReadSome(fd.get(), buf);
    if (!n) return fail(Error::FromErrno("read " + path, n.error().SysErrno()));
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      // The line and its newline must fit in the reader's limit.
      if (pending.size() + take + 1 > kMaxConfigLine) {
        return fail(Errorf("read {}: line too long (limit {} bytes)", path, kMaxConfigLine));
      }
      // Copied because the next read overwrites `buf`, and a line may span several reads.
      pending.append(chunk.substr(0, take));
      if (nl == std::string_view::npos) break;
      storeLine(pending, kv);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline still counts.
  if (!pending.empty()) storeLine(pending, kv);
  return kv;
}

Result<Config> parseAuditdData(const KVMap& kv, std::string_view probe) {
  Config cfg;
  if (auto it = kv.find("log_file"); it != kv.end()) cfg.LogFile = it->second;
  // The file's rule_key and base_dir entries are deliberately not honoured.
  cfg.RuleKey = std::string(kDefaultRuleKey);
  cfg.BaseDir = detectDefaultBaseDir(probe);
  return cfg;
}

std::string detectDefaultBaseDir(std::string_view probe) {
  struct stat st {};
  // Any stat failure, not just a missing file, selects the default directory.
  if (::stat(std::string(probe).c_str(), &st) == 0) return std::string(kControlPanelBaseDir);
  return std::string(kDefaultBaseDir);
}

Result<Config> LoadConfig(std::string_view baseDirOverride, std::string_view ruleKeyOverride) {
  auto kv = readKVConfig(std::string(kAuditdConfigPath));
  if (!kv) return Fail(kv.error());
  auto cfg = parseAuditdData(*kv);
  // Dereferenced unchecked because parseAuditdData has no failing path; adding one there needs a
  // check here.
  if (!ruleKeyOverride.empty()) cfg->RuleKey = std::string(ruleKeyOverride);
  if (!baseDirOverride.empty()) cfg->BaseDir = std::string(baseDirOverride);
  return cfg;
}

}  // namespace penbox::auditd
