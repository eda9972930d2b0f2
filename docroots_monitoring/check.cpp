#include "check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "reconcile/identity.hpp"
#include "docroots/loader.hpp"
#include "base/text.hpp"
#include "metrics.hpp"
#include "processes.hpp"
#include "scheduler/scheduler.hpp"
#include "watcher/auditd/rule.hpp"
#include "watcher/auditd/rule_keeper.hpp"

namespace penbox {
namespace {

CheckStep pass(std::string_view name, std::string detail) { return {true, std::string(name), std::move(detail)}; }
CheckStep fail(std::string_view name, std::string detail) { return {false, std::string(name), std::move(detail)}; }

std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Opening for reading proves more than access(2): it is what the daemon
// will do, and it sees ACLs and mandatory access control the same way.
Status readableFile(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: not a regular file", path));
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Fail(Error::FromErrno(path, errno));
  return {};
}

// The program as the daemon's child start would find it, or empty.
std::string findOnPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (dir.empty()) dir = ".";  // an empty element means the working directory
    const std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

CheckStep checkAuditLog(const Options& opts) {
  constexpr std::string_view name = "audit log";
  const std::string confPath(auditd::kAuditdConfigPath);
  auto conf = auditd::readKVConfig(confPath);
  if (!conf) return fail(name, fmt::format("cannot read {}: {}", confPath, conf.error().Message()));
  auto cfg = auditd::parseAuditdData(*conf);
  if (!cfg) return fail(name, fmt::format("{}: {}", confPath, cfg.error().Message()));
  std::string path = opts.auditlog;
  std::string_view from = "-auditlog";
  if (path.empty()) {
    path = cfg->LogFile.empty() ? std::string(auditd::kDefaultAuditLog) : cfg->LogFile;
    from = cfg->LogFile.empty() ? "the default" : "log_file";
  }
  struct stat st {};
  if (auto readable = readableFile(path, st); !readable) {
    return fail(name, fmt::format("{} (from {}): {}", path, from, readable.error().Message()));
  }
  if (auto problem = logFormatProblem(*conf)) return fail(name, fmt::format("{}: {}", path, *problem));
  const auto format = conf->find("log_format");
  return pass(name, fmt::format("{} (from {}) is readable; log_format {}", path, from,
                                format == conf->end() ? "RAW (the default)" : format->second));
}

CheckStep checkRules(const Options& opts) {
  constexpr std::string_view name = "rules";
  // The rule is the daemon's only on the base directory it would watch.
  const auto cfg = auditd::LoadConfig(opts.basedir, opts.ruleKey);
  if (!cfg) return fail(name, fmt::format("cannot tell the base directory: {}", cfg.error().Message()));
  const std::string& key = cfg->RuleKey;
  const std::string watch =
      CleanPath(opts.docroots.empty() ? kDefaultUsersConfigRoot : std::string_view(opts.docroots));
  // The keeper's own listing checks: read-only, and exactly what it keeps.
  const auditd::RuleOps ops =
      auditd::AuditctlRuleOps({cfg->BaseDir, key, watch, std::string(auditd::kConfigWatchKey)});
  const auto rule = ops.ruleListed();
  if (!rule) return fail(name, fmt::format("cannot list the rules of key {}: {}", key, rule.error().Message()));
  const auto watched = ops.watchListed();
  if (!watched) {
    return fail(name, fmt::format("cannot list the watch on {}: {}", watch, watched.error().Message()));
  }
  const auto locked = StateLocked(opts.state.empty() ? kDefaultStateFile : std::string_view(opts.state));
  if (!locked) return fail(name, fmt::format("cannot tell whether a daemon runs: {}", locked.error().Message()));
  return judgeRules(key, cfg->BaseDir, watch, *rule, *watched, *locked);
}

// A word for a shell command line: quoted unless it is plain.
std::string shellWord(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789_-.,/=:+@%") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// The commands that remove exactly what a killed daemon left: the rule in
// the form it was added with, and the watch as a folder watch.
std::string removalCommands(std::string_view key, std::string_view baseDir, std::string_view watch, bool rule,
                            bool watched) {
  std::vector<std::string> commands;
  if (rule) {
    for (const auto& args : auditd::BasedirRuleRemovals(baseDir, key)) {
      std::vector<std::string> words;
      for (const auto& arg : args) words.push_back(shellWord(arg));
      commands.push_back(fmt::format("{}", fmt::join(words, " ")));
    }
  }
  if (watched) {
    commands.push_back(fmt::format("auditctl -d always,exit -F {} -F perm=wa -F key={}",
                                   shellWord(fmt::format("dir={}", watch)), auditd::kConfigWatchKey));
  }
  return fmt::format("{}", fmt::join(commands, "; "));
}

}  // namespace

CheckStep judgeRules(std::string_view key, std::string_view baseDir, std::string_view watch, bool rule,
                     bool watched, StateLock lock) {
  constexpr std::string_view name = "rules";
  if (!rule && !watched) {
    return fail(name, fmt::format("no daemon for key {} is running: neither its rule nor the watch on {} is listed",
                                  key, watch));
  }
  if (lock == StateLock::Free) {
    return fail(name, fmt::format("no daemon for key {} is running, but a stopped one left {} behind; "
                                  "remove with: {}",
                                  key, rule && watched ? "its rule and watch" : rule ? "its rule" : "its watch",
                                  removalCommands(key, baseDir, watch, rule, watched)));
  }
  if (rule && watched && lock == StateLock::NoFile) {
    // Not failed: the -state given may simply not be the daemon's.
    return pass(name, fmt::format("the rule of key {} and the watch on {} are listed; whether a daemon runs cannot "
                                  "be told, as none ever locked this state file (is -state the daemon's?)",
                                  key, watch));
  }
  if (rule && watched) {
    return pass(name, fmt::format("a daemon for key {} is running: its rule and the watch on {} are listed", key,
                                  watch));
  }
  if (!rule) return fail(name, fmt::format("the watch on {} is listed, but no rule under key {}", watch, key));
  return fail(name, fmt::format("the rule of key {} is listed, but not the watch on {}", key, watch));
}

namespace {

CheckStep checkControlTool() {
  constexpr std::string_view name = "control tool";
  const std::string tool = findOnPath(docroots::kPenboxctl);
  if (tool.empty()) {
    const char* path = std::getenv("PATH");
    return fail(name, fmt::format("{} is not on the search path ({})", docroots::kPenboxctl,
                                  path != nullptr ? path : "PATH unset"));
  }
  // A later line of a user supersedes its earlier ones, as in the daemon;
  // only the names are held, never the listing.
  std::unordered_map<std::string, std::size_t> rootsOf;
  docroots::BadListingLine bad;
  const auto read = docroots::ReadListing(
      [&](std::string_view user, const std::vector<std::string>& roots) { rootsOf[std::string(user)] = roots.size(); },
      docroots::kMaxListingBytes, &bad);
  if (!read) return fail(name, fmt::format("{} {}: {}", tool, docroots::kListDocrootsOption, read.error().Message()));
  std::size_t roots = 0;
  for (const auto& [user, count] : rootsOf) roots += count;
  std::string counts = fmt::format("{} lists {} users, {} document roots", tool, rootsOf.size(), roots);
  if (bad.number != 0) {
    std::string quoted;
    log::AppendQuotedIfNeeded(quoted, bad.text);
    if (bad.length > bad.text.size()) quoted += fmt::format(" (the first {} of {} bytes)", bad.text.size(), bad.length);
    return fail(name, fmt::format("{}; line {} does not parse: {}", counts, bad.number, quoted));
  }
  return pass(name, std::move(counts));
}

CheckStep checkStateFile(const Options& opts) {
  constexpr std::string_view name = "state file";
  const std::string path = opts.state.empty() ? std::string(kDefaultStateFile) : opts.state;
  struct stat st {};
  if (auto readable = readableFile(path, st); !readable) return fail(name, readable.error().Message());
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - modified);
  // Read as the next start would read it: a file it refuses means a
  // baseline, and changes made while the daemon was down go unnoticed.
  const auto records = docroots::ReadStateFile(path);
  if (!records) return fail(name, records.error().Message());
  return pass(name, fmt::format("{} is readable, written {} ago, {} paths recorded", path,
                                ageText(std::max(age, {})), records->records.size()));
}

// How many users whose runs failed wait for their retry, as the daemon's
// metrics file last said (it is written every 15 s); none without one. Read
// without following a link, for a number only.
std::optional<std::uint64_t> usersBackingOff(const std::string& metricsFile) {
  if (metricsFile.empty()) return std::nullopt;
  const Fd fd(::open(metricsFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[4096];
  while (const auto n = ReadSome(fd.get(), buf)) {
    if (*n == 0 || text.size() > (1U << 20U)) break;
    text.append(buf, *n);
  }
  constexpr std::string_view name = "\npenbox_docroots_users_backing_off ";
  const auto at = text.find(name);
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t n = 0;
  if (!(std::istringstream(text.substr(at + name.size(), 20)) >> n)) return std::nullopt;
  return n;
}

// The regeneration runs under way, found from outside: the daemons are the
// processes of this very program (same executable) started with the same
// rule key and base directory and not as -check; their runs are their
// children started with the regenerate option. The time-out and the
// workers are those each daemon was started with; runs beyond the workers
// are on spare workers (slow runs made room for others).
CheckStep checkRegenerations(const Options& opts) {
  constexpr std::string_view name = "regenerations";
  const std::string self = procExe(::getpid());
  const std::vector<procEntry> all = processes();
  struct daemonRuns {
    std::chrono::nanoseconds timeout;
    unsigned workers;
    std::size_t runs = 0;
  };
  std::unordered_map<pid_t, daemonRuns> daemons;
  for (const procEntry& e : all) {
    if (e.pid == ::getpid() || self.empty() || procExe(e.pid) != self) continue;
    std::vector<std::string> args = procArgs(e.pid);
    if (args.empty()) continue;
    const ParsedOptions parsed = ParseOptions(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    if (!parsed.options || parsed.options->check) continue;
    if (parsed.options->ruleKey != opts.ruleKey || parsed.options->basedir != opts.basedir) continue;
    daemons.emplace(e.pid, daemonRuns{parsed.options->regenTimeout, parsed.options->regenWorkers});
  }
  if (daemons.empty()) return pass(name, "no daemon with these options runs, so no regeneration either");
  double uptime = 0;
  std::istringstream(procFile("/proc/uptime")) >> uptime;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::size_t runs = 0;
  std::chrono::seconds oldest{0};
  std::string oldestUser;
  std::string late;
  for (const procEntry& e : all) {
    const auto daemon = daemons.find(e.ppid);
    if (daemon == daemons.end()) continue;
    const std::vector<std::string> args = procArgs(e.pid);
    // A script's interpreter comes first: the option and the user are last.
    if (args.size() < 3 || args[args.size() - 2] != scheduler::kRegenerateOption) continue;
    const std::string& user = args.back();
    ++runs;
    ++daemon->second.runs;
    const auto age = std::chrono::seconds(
        static_cast<std::int64_t>(uptime - static_cast<double>(e.startTicks) / static_cast<double>(ticks)));
    if (age >= oldest) {
      oldest = age;
      oldestUser = user;
    }
    const std::chrono::nanoseconds timeout = daemon->second.timeout;
    if (timeout.count() > 0 && age > timeout && late.empty()) {
      late = fmt::format("the run for {} (pid {}) has gone on for {}, past the time-out of {}s", user, e.pid,
                         ageText(age), std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    }
  }
  if (!late.empty()) return fail(name, late);
  std::string backingOff;
  if (const auto n = usersBackingOff(opts.metricsFile); n && *n > 0) {
    backingOff = fmt::format("; {} users whose runs failed wait for their retry (metrics file)", *n);
  }
  if (runs == 0) return pass(name, "no run of the control tool under way" + backingOff);
  std::size_t spare = 0;
  for (const auto& [pid, d] : daemons) spare += d.runs > d.workers ? d.runs - d.workers : 0;
  return pass(name, fmt::format("{} runs of the control tool under way{}; the oldest, for {}, for {}{}", runs,
                                spare > 0 ? fmt::format(" ({} on spare workers: slow runs past -regen-workers)", spare)
                                          : std::string(),
                                oldestUser, ageText(std::max(oldest, std::chrono::seconds{0})), backingOff));
}

}  // namespace

std::string StepLine(const CheckStep& step) {
  return fmt::format("{:<4} {}: {}", step.ok ? "ok" : "FAIL", step.name, step.detail);
}

CheckStep checkAuditDaemon(const Result<auditd::KernelStatus>& status) {
  constexpr std::string_view name = "audit daemon";
  if (!status) return fail(name, status.error().Message());
  if (status->pid == 0) return fail(name, "no audit daemon receives the kernel's records (audit pid 0)");
  if (!status->enabled) return fail(name, fmt::format("pid {} runs, but auditing is disabled (enabled 0)", status->pid));
  return pass(name, fmt::format("pid {} receives the kernel's records; auditing enabled", status->pid));
}

CheckStep checkLostRecords(const Result<auditd::KernelStatus>& status) {
  constexpr std::string_view name = "lost records";
  if (!status) return fail(name, status.error().Message());
  if (status->lost == 0) return pass(name, "the kernel lost no audit record since boot");
  // A count since boot, not this daemon's fault nor proof of a current
  // problem: shown with its likely causes, not failed.
  return pass(name, fmt::format("the kernel lost {} audit records since boot; changes made then may have gone "
                                "unseen (hint: raise the backlog with auditctl -b, check that auditd keeps up "
                                "and that no other rule floods the log)",
                                status->lost));
}

std::optional<std::string> logFormatProblem(const auditd::KVMap& conf) {
  if (const auto write = conf.find("write_logs"); write != conf.end() && lowerCased(write->second) == "no") {
    return "the audit daemon writes no log (write_logs = no)";
  }
  if (const auto format = conf.find("log_format"); format != conf.end()) {
    const std::string value = lowerCased(format->second);
    if (value != "raw" && value != "enriched") {
      return fmt::format("log_format {} is not one the daemon reads (RAW or ENRICHED)", format->second);
    }
  }
  return std::nullopt;
}

std::string ageText(std::chrono::seconds age) {
  using namespace std::chrono;
  const auto s = age.count();
  if (age < 2min) return fmt::format("{}s", s);
  if (age < 2h) return fmt::format("{}m{}s", s / 60, s % 60);
  if (age < 48h) return fmt::format("{}h{}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{}h", s / 86400, s % 86400 / 3600);
}

// The daemon writes its metrics only where it may: a folder of its own and
// nothing but its own file at the name.
CheckStep checkMetricsFile(const Options& opts) {
  constexpr std::string_view name = "metrics file";
  if (auto writable = CheckMetricsFile(opts.metricsFile); !writable) return fail(name, writable.error().Message());
  return pass(name, fmt::format("{} may be written", opts.metricsFile));
}

int RunCheck(const Options& opts, std::FILE* out) {
  const auto kernel = auditd::ReadKernelStatus();
  std::vector<CheckStep> steps = {
      checkAuditDaemon(kernel), checkAuditLog(opts), checkRules(opts),
      checkControlTool(),       checkStateFile(opts), checkLostRecords(kernel),
      checkRegenerations(opts), CheckCheckpoint(opts),
  };
  if (!opts.metricsFile.empty()) steps.push_back(checkMetricsFile(opts));
  bool allOk = true;
  for (const auto& step : steps) {
    std::fprintf(out, "%s\n", StepLine(step).c_str());
    allOk = allOk && step.ok;
  }
  std::fflush(out);
  return allOk ? 0 : 1;
}

}  // namespace penbox
