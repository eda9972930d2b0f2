#include "watcher/parser.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>

#include "base/paths.hpp"
#include "base/logger.hpp"
#include "watcher/parse.hpp"

namespace penbox::watcher {

namespace {

std::int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TextSet targetKeySet(const std::vector<std::string>& keys) {
  TextSet set;
  for (const auto& key : keys) {
    if (!key.empty()) set.insert(key);
  }
  return set;
}

}  // namespace

TextSet allowedSyscalls() {
  return {"mkdir",       "rmdir",     "rename",      "renameat",     "renameat2",    "unlinkat", "linkat",
          "open",        "openat",    "openat2",     "creat",        "write",        "pwrite64", "writev",
          "pwritev",     "pwritev2",  "truncate",    "ftruncate",    "fallocate",    "chmod",    "fchmod",
          "fchmodat",    "chown",     "fchown",      "fchownat",     "lchown",       "setxattr", "lsetxattr",
          "fsetxattr",   "removexattr", "lremovexattr", "fremovexattr", "utime",     "utimes",   "futimesat",
          "utimensat",   "symlink",   "symlinkat",   "link",         "mknod",        "mknodat",  "unlink",
          "mkdirat"};
}

LogParser::LogParser(std::string trackingFileName, std::string_view basedir, const std::vector<std::string>& keys,
                     LineQueue& lines, ParserTimings timings)
    : lines_(lines),
      basedir_(basedir.empty() ? std::string() : CleanPath(basedir)),
      pathTypes_{"CREATE", "DELETE", "NORMAL", "MOVE"},
      trackingFileName_(std::move(trackingFileName)),
      targetKeys_(targetKeySet(keys)),
      atSyscalls_(atSyscalls()),
      atSyscallsSet_(atSyscallSet()),
      multiDirfdSet_(MultiDirfdAtSyscallSet()),
      allowedSyscalls_(allowedSyscalls()),
      timings_(std::move(timings)) {
  eventPool_.reserve(maxEventPoolSize_);
}

LogParser::~LogParser() {
  janitorLink_.reset();
  if (janitor_.joinable()) {
    janitor_.request_stop();
    janitor_.join();
  }
}

std::unique_ptr<LogParser> NewLogParser(std::string trackingFileName, std::string_view basedir,
                                        const std::vector<std::string>& keys, LineQueue& lines,
                                        ParserTimings timings) {
  return std::make_unique<LogParser>(std::move(trackingFileName), basedir, keys, lines, std::move(timings));
}

std::int64_t LogParser::nowSeconds() const { return timings_.now ? timings_.now() : systemSeconds(); }

std::size_t LogParser::poolSize() const {
  std::lock_guard lock(eventPoolMu_);
  return eventPool_.size();
}

namespace {
// Most lines taken from the lines queue at once.
constexpr std::size_t kLineBatch = 256;
}  // namespace

void LogParser::Run(std::stop_token stop) {
  std::call_once(janitorStarted_, [&] {
    janitor_ = std::jthread([this](std::stop_token own) { janitor(std::move(own)); });
    // The janitor lives until the caller's cancellation signal (or until this
    // parser is destroyed), not until Run returns.
    janitorLink_.emplace(stop, std::function<void()>([this] { janitor_.request_stop(); }));
  });
  // Lines are taken in batches: one lock and at most one wake-up per batch
  // instead of per line.
  std::vector<Line> batch;
  batch.reserve(kLineBatch);
  while (true) {
    batch.clear();
    if (lines_.PopAll(batch, kLineBatch) == 0) return;  // closed and drained
    for (const Line& held : batch) {
      const std::string_view line = held;
      if (log::Enabled(log::Level::Debug) && (isSyscallRecord(line) || isCWDRecord(line) || isPathRecord(line))) {
        log::Debug("audit line", {{"line", line}});
      }
      auto event = parseLine(line);
      if (!event) continue;
      if (!events_.Push(std::move(*event), stop)) return;
    }
  }
}

void LogParser::OnRuleRemoved(std::function<void(std::string_view key)> hook) { ruleRemoved_ = std::move(hook); }

// A CONFIG_CHANGE record never touches the pool; it only tells whether one
// of the target rules or watches went away.
void LogParser::configChange(std::string_view line) const {
  if (!ruleRemoved_ || parseOp(line) != "remove_rule") return;
  const std::string key = parseDecodedKey(line);
  if (!targetKeys_.contains(key)) return;
  ruleRemoved_(key);
}

std::optional<AuditEvent> LogParser::parseLine(std::string_view line) {
  if (isConfigChangeRecord(line)) {
    configChange(line);
    return std::nullopt;
  }
  const std::string_view eventID = parseEventID(line);
  if (eventID.empty()) return std::nullopt;
  // Records of other types never change the pool; they are let go without
  // taking the lock.
  const bool isSyscall = isSyscallRecord(line);
  const bool isCWD = !isSyscall && isCWDRecord(line);
  const bool isPath = !isSyscall && !isCWD && isPathRecord(line);
  if (!isSyscall && !isCWD && !isPath) return std::nullopt;

  std::lock_guard lock(eventPoolMu_);
  const auto it = eventPool_.find(eventID);
  if (it == eventPool_.end()) {
    if (!isSyscall) return std::nullopt;
    return startEvent(line, eventID);
  }
  AuditEvent& event = it->second.event;
  if (isCWD) {
    event.CWD = parseCWD(line);
    log::Debug("parsed CWD", {{"event_id", event.EventID}, {"cwd", event.CWD}});
    return std::nullopt;
  }
  if (!isPath) return std::nullopt;  // a repeated SYSCALL line changes nothing

  const std::int64_t itemsLeft = --it->second.itemsLeft;
  const std::string_view nameType = parseNameType(line);
  if (pathTypes_.contains(nameType)) {
    pathEvent path{parseName(line), std::string(parseMode(line)), std::string(nameType),
                   std::string(parseInode(line)), std::string(parseDev(line))};
    log::Debug("parsed PATH", {{"event_id", event.EventID},
                               {"name", path.Name},
                               {"nametype", path.NameType},
                               {"mode", path.Mode},
                               {"items_left", itemsLeft}});
    event.PathEvents.push_back(std::move(path));
  } else {
    if (nameType == "PARENT") {
      pathEvent& parent = event.Parents.emplace_back();
      parent.Inode = parseInode(line);
      parent.Dev = parseDev(line);
    }
    log::Debug("skip path with nametype", {{"event_id", event.EventID}, {"nametype", nameType}});
  }
  if (itemsLeft != 0) return std::nullopt;

  AuditEvent done = std::move(event);
  done.items = 0;
  eventPool_.erase(it);
  if (shouldEmit(done)) {
    log::Debug("emit event", {{"event_id", done.EventID},
                              {"key", done.Key},
                              {"syscall", done.SysCall},
                              {"cwd", done.CWD},
                              {"paths_count", done.PathEvents.size()}});
    return done;
  }
  log::Debug("drop event (no key match nor basedir path)",
             {{"event_id", done.EventID}, {"key", done.Key}, {"basedir", basedir_}});
  return std::nullopt;
}

// A SYSCALL line of an event not in the pool. Called with the pool lock held.
std::optional<AuditEvent> LogParser::startEvent(std::string_view line, std::string_view eventID) {
  const std::string_view key = parseKey(line);
  std::string syscall = parseSyscallName(line);
  if (!allowedSyscalls_.contains(syscall)) {
    log::Debug("skip syscall not in allowed set",
               {{"syscall", syscall}, {"raw_syscall", parseSyscall(line)}, {"event_id", eventID}});
    return std::nullopt;
  }
  const std::string_view a0 = parseA0(line);
  const std::string_view a2 = multiDirfdSet_.contains(syscall) ? parseA2(line) : std::string_view();
  const auto items = parseItems(line);
  if (!items) {
    log::Info("there are no items key", {{"line", line}});
    return std::nullopt;
  }
  log::Debug("start syscall event", {{"event_id", eventID},
                                     {"key", key},
                                     {"syscall", syscall},
                                     {"items", *items},
                                     {"a0", a0},
                                     {"a2", a2},
                                     {"basedir", basedir_}});
  // Only PATH records complete an entry, so one that announces none (a call
  // on a descriptor, logged with items=0) or a negative count would hold a
  // pool slot until the janitor.
  if (*items <= 0) {
    log::Debug("skip syscall event without path records", {{"event_id", eventID}, {"items", *items}});
    return std::nullopt;
  }
  if (eventPool_.size() >= maxEventPoolSize_) {
    log::Debug("event pool full, dropping event", {{"event_id", eventID}});
    ++droppedSinceSweep_;
    return std::nullopt;
  }
  PoolEntry entry;
  entry.event.created = nowSeconds();
  entry.event.EventID = eventID;
  entry.event.Key = key;
  entry.event.A0 = a0;
  entry.event.A2 = a2;
  entry.event.SysCall = std::move(syscall);
  entry.event.UID = parseUID(line);
  entry.event.EUID = parseEUID(line);
  entry.itemsLeft = *items;
  entry.event.items = *items;
  eventPool_.emplace(entry.event.EventID, std::move(entry));
  return std::nullopt;
}

bool LogParser::shouldEmit(const AuditEvent& event) const {
  if (targetKeys_.contains(event.Key)) {
    log::Debug("emit by key match", {{"event_id", event.EventID}, {"key", event.Key}});
    return true;
  }
  if (basedir_.empty()) return false;
  for (const pathEvent& path : event.PathEvents) {
    if (!path.Name.empty() && path.Name.front() != '/' &&
        PathNeedsDirfdContext(path, atSyscallsSet_, multiDirfdSet_, event)) {
      log::Warn("emit unresolved *at() path (dirfd not AT_FDCWD); CWD-join would be unsafe",
                {{"event_id", event.EventID},
                 {"syscall", event.SysCall},
                 {"a0", event.A0},
                 {"a2", event.A2},
                 {"nametype", path.NameType},
                 {"name", path.Name},
                 {"cwd", event.CWD}});
      return true;
    }
    const auto resolved = resolveAbs(event.CWD, path.Name);
    if (!resolved) {
      log::Debug("cannot resolve path", {{"event_id", event.EventID}, {"cwd", event.CWD}, {"name", path.Name}});
      continue;
    }
    const bool under = isUnderBaseDir(event.CWD, path.Name);
    log::Debug("path under basedir check",
               {{"event_id", event.EventID}, {"path", *resolved}, {"basedir", basedir_}, {"under", under}});
    if (under) {
      log::Debug("emit by basedir path", {{"event_id", event.EventID}, {"path", *resolved}});
      return true;
    }
  }
  return false;
}

std::optional<std::string> LogParser::resolveAbs(std::string_view cwd, std::string_view name) const {
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') return CleanPath(name);
  if (cwd.empty()) return std::nullopt;
  return JoinPath(cwd, name);
}

bool LogParser::isUnderBaseDir(std::string_view cwd, std::string_view name) const {
  const auto path = resolveAbs(cwd, name);
  if (!path) return false;
  const std::string_view p = *path;
  if (p == basedir_) return true;
  // The root as base directory holds every absolute path; any other base
  // directory is followed by a separator in the paths below it.
  if (basedir_ == "/") return p.starts_with('/');
  return p.size() > basedir_.size() && p.starts_with(basedir_) && p[basedir_.size()] == '/';
}

void LogParser::sweepStale(std::int64_t tickSeconds) {
  const std::int64_t limit = tickSeconds - janitorInterval_;
  std::lock_guard lock(eventPoolMu_);
  if (!eventPool_.empty()) log::Debug("janitor call", {{"event pool size", eventPool_.size()}});
  // Each drop is a debug record; the operator sees one warning per period.
  if (droppedSinceSweep_ != 0) {
    log::Warn("event pool full, events dropped",
              {{"dropped", droppedSinceSweep_}, {"event pool size", eventPool_.size()}});
    droppedSinceSweep_ = 0;
  }
  for (auto it = eventPool_.begin(); it != eventPool_.end();) {
    if (it->second.event.created < limit) {
      log::Debug("delete outdated", {{"event_id", it->first}});
      it = eventPool_.erase(it);
    } else {
      ++it;
    }
  }
}

void LogParser::janitor(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + timings_.janitorPeriod;
  std::unique_lock lock(mu);
  while (true) {
    cv.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    // Ticks keep their phase; ticks missed while a sweep ran are dropped.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += timings_.janitorPeriod;
    sweepStale(nowSeconds());
  }
}

}  // namespace penbox::watcher
