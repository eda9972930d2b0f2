#include "watcher/assembler.hpp"

#include "base/logger.hpp"
#include "base/paths.hpp"
#include "watcher/parse.hpp"
#include "watcher/syscalls.hpp"

namespace penbox::watcher {
namespace {

TextSet targetKeySet(const std::vector<std::string>& keys) {
  TextSet set;
  for (const auto& key : keys) {
    if (!key.empty()) set.insert(key);
  }
  return set;
}

}  // namespace

Assembler::Assembler(std::string_view basedir, const std::vector<std::string>& keys, const Clock& clock)
    : basedir_(basedir.empty() ? std::string() : CleanPath(basedir)),
      targetKeys_(targetKeySet(keys)),
      pathTypes_{"CREATE", "DELETE", "NORMAL", "MOVE"},
      clock_(clock) {
  eventPool_.reserve(kMaxEventPoolSize);
}

std::int64_t Assembler::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().wall.time_since_epoch()).count();
}

std::size_t Assembler::poolSize() const {
  std::lock_guard lock(eventPoolMu_);
  return eventPool_.size();
}

void Assembler::OnRuleRemoved(std::function<void(std::string_view key)> hook) { ruleRemoved_ = std::move(hook); }

// A CONFIG_CHANGE record never touches the pool; it only tells whether one
// of the target rules or watches went away.
void Assembler::configChange(std::string_view line) const {
  if (!ruleRemoved_ || parseOp(line) != "remove_rule") return;
  const std::string key = parseDecodedKey(line);
  if (!targetKeys_.contains(key)) return;
  ruleRemoved_(key);
}

std::optional<AuditEvent> Assembler::parseLine(std::string_view line) {
  if (isConfigChangeRecord(line)) {
    configChange(line);
    return std::nullopt;
  }
  // Records of other types never change the pool; they are let go without
  // taking the lock.
  const bool isSyscall = isSyscallRecord(line);
  const bool isCWD = !isSyscall && isCWDRecord(line);
  const bool isPath = !isSyscall && !isCWD && isPathRecord(line);
  if (!isSyscall && !isCWD && !isPath) return std::nullopt;
  log::Debug("audit line", {{"line", line}});
  const std::string_view eventID = parseEventID(line);
  if (eventID.empty()) return std::nullopt;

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
std::optional<AuditEvent> Assembler::startEvent(std::string_view line, std::string_view eventID) {
  const std::string_view key = parseKey(line);
  std::string syscall = parseSyscallName(line);
  const SyscallInfo* call = findSyscall(syscall);
  if (call == nullptr || !call->allowed()) {
    log::Debug("skip syscall not in allowed set",
               {{"syscall", syscall}, {"raw_syscall", parseSyscall(line)}, {"event_id", eventID}});
    return std::nullopt;
  }
  const std::string_view a0 = parseA0(line);
  const std::string_view a2 = call->twoDirfds() ? parseA2(line) : std::string_view();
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
  if (eventPool_.size() >= kMaxEventPoolSize) {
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

bool Assembler::shouldEmit(const AuditEvent& event) const {
  if (targetKeys_.contains(event.Key)) {
    log::Debug("emit by key match", {{"event_id", event.EventID}, {"key", event.Key}});
    return true;
  }
  if (basedir_.empty()) return false;
  for (const pathEvent& path : event.PathEvents) {
    if (!path.Name.empty() && path.Name.front() != '/' && PathNeedsDirfdContext(path, event)) {
      WarnDirfdPath("emit unresolved *at() path (dirfd not AT_FDCWD); CWD-join would be unsafe", event, path);
      return true;
    }
    const auto resolved = ResolveName(event.CWD, path.Name);
    if (!resolved) {
      log::Debug("cannot resolve path", {{"event_id", event.EventID}, {"cwd", event.CWD}, {"name", path.Name}});
      continue;
    }
    const bool under = IsAtOrBelow(*resolved, basedir_);
    log::Debug("path under basedir check",
               {{"event_id", event.EventID}, {"path", *resolved}, {"basedir", basedir_}, {"under", under}});
    if (under) {
      log::Debug("emit by basedir path", {{"event_id", event.EventID}, {"path", *resolved}});
      return true;
    }
  }
  return false;
}

void Assembler::sweepStale(std::int64_t tickSeconds) {
  const std::int64_t limit = tickSeconds - kJanitorInterval.count();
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

}  // namespace penbox::watcher
