#include "watcher/assembler.hpp"

#include <algorithm>
#include <array>

#include "base/logger.hpp"
#include "base/paths.hpp"
#include "watcher/fields.hpp"
#include "watcher/syscalls.hpp"
#include "watcher/values.hpp"

namespace penbox::watcher {
namespace {

// The fields read from each record type, each line walked once; listed in
// the order the kernel writes them, which keeps the walk's key comparisons
// few.
enum SyscallField : std::size_t {
  kSyscallStamp, kArch, kRawSyscall, kA0, kA1, kA2, kItems, kUID, kEUID, kKey, kEnrichedSyscall
};
constexpr std::array<std::string_view, 11> kSyscallFields{
    kEventStampKey, "arch=", "syscall=", "a0=", "a1=", "a2=", "items=", "uid=", "euid=", "key=", "SYSCALL="};
enum PathField : std::size_t { kName, kInode, kDev, kMode, kNameType };
constexpr std::array<std::string_view, 5> kPathFields{"name=", "inode=", "dev=", "mode=", "nametype="};
enum ConfigChangeField : std::size_t { kOp, kChangedKey };
constexpr std::array<std::string_view, 2> kConfigChangeFields{"op=", "key="};

// The name types of the PATH records that an event keeps.
bool isKeptNameType(std::string_view t) noexcept {
  return t == "CREATE" || t == "DELETE" || t == "NORMAL" || t == "MOVE";
}

template <std::size_t N>
std::array<FieldStart, N> fieldsOf(std::string_view line, const std::array<std::string_view, N>& keys) {
  std::array<FieldStart, N> starts{};
  findFields(line, keys, starts);
  return starts;
}

// The part of a name that its PARENT record logs, as the kernel cuts it:
// up to and including the last "/" in front of the final element (trailing
// slashes do not count); empty for a name without one, whose PARENT record
// logs the working directory instead.
std::string_view loggedDirPart(std::string_view name) noexcept {
  std::size_t end = name.size();
  while (end > 1 && name[end - 1] == '/') --end;
  const std::size_t slash = name.rfind('/', end - 1);
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
}

// Gives `path` the identity of the PARENT record that belongs to it. The
// kernel writes the PARENT records before the others, but not always in the
// order of the names (a rename may log the new name's directory first), so
// they are told apart by name. Records of one name that disagree (a tree
// changed between the lookups of one call) give none.
void attachParent(pathEvent& path, const AuditEvent& event) {
  if (path.Name.empty() || event.Parents.empty()) return;
  const std::string_view dir = loggedDirPart(path.Name);
  const std::string_view want = dir.empty() ? std::string_view(event.CWD) : dir;
  if (want.empty()) return;
  const pathEvent* found = nullptr;
  for (const pathEvent& parent : event.Parents) {
    if (parent.Name != want) continue;
    if (found != nullptr && (found->Inode != parent.Inode || found->Dev != parent.Dev)) return;
    found = &parent;
  }
  if (found == nullptr) return;
  path.ParentInode = found->Inode;
  path.ParentDev = found->Dev;
}

std::string_view eventIDOf(std::string_view line) {
  return eventIDAt(line, fieldsOf(line, std::array{kEventStampKey})[0]);
}

}  // namespace

Assembler::Assembler(std::string_view basedir, const std::vector<std::string>& keys, const Clock& clock)
    : basedir_(basedir.empty() ? std::string() : CleanPath(basedir)),
      targetKeys_(keys),
      clock_(clock),
      unresolvedRecords_(log::Level::Warn, "emit unresolved *at() path (dirfd not AT_FDCWD); CWD-join would be unsafe",
                         clock) {}

std::int64_t Assembler::nowSeconds() const { return clock_.WallSeconds(); }

std::size_t Assembler::poolSize() const {
  std::lock_guard lock(eventPoolMu_);
  return eventPool_.size();
}

void Assembler::OnRuleRemoved(std::function<void(std::string_view key)> hook) { ruleRemoved_ = std::move(hook); }
void Assembler::OnDaemonStart(std::function<void()> hook) { daemonStarted_ = std::move(hook); }
void Assembler::OnEventsDropped(std::function<void(std::size_t dropped)> hook) { eventsDropped_ = std::move(hook); }

bool Assembler::isTargetKey(std::string_view key) const {
  return !key.empty() && std::ranges::find(targetKeys_, key) != targetKeys_.end();
}

void Assembler::handOverLocked(std::vector<AuditEvent>& events, std::size_t first) {
  if (first == events.size()) return;
  const std::uint64_t number = ++handOvers_;
  LogPos earliest = events[first].logPos;
  for (std::size_t i = first; i < events.size(); ++i) {
    events[i].handOver = number;
    earliest = std::min(earliest, events[i].logPos);
  }
  pending_.emplace_back(number, earliest);
}

void Assembler::Handled(std::uint64_t handOver) {
  std::lock_guard lock(eventPoolMu_);
  std::erase_if(pending_, [handOver](const auto& p) { return p.first == handOver; });
}

// O(pool) under the pool lock: at most kMaxEventPoolSize entries, once per
// checkpoint look (about a second), some tens of microseconds.
Assembler::Progress Assembler::progress() const {
  std::lock_guard lock(eventPoolMu_);
  Progress p;
  p.fed = fed_;
  p.safe = fed_;
  p.lastHandOver = handOvers_;
  for (const auto& [id, entry] : eventPool_) p.safe = std::min(p.safe, entry.event.logPos);
  for (const auto& [number, at] : pending_) {
    p.safe = std::min(p.safe, at);
    if (p.oldestPending == 0 || number < p.oldestPending) p.oldestPending = number;
  }
  return p;
}

std::optional<AuditEvent> Assembler::parseLine(std::string_view line) {
  std::vector<AuditEvent> events;
  parseLines(std::array{line}, events);
  if (events.empty()) return std::nullopt;
  return std::move(events.front());
}

void Assembler::report(const Notices& notices) const {
  for (const auto& notice : notices.inOrder) {
    if (notice.daemonStart) {
      if (daemonStarted_) daemonStarted_();
    } else if (ruleRemoved_) {
      ruleRemoved_(notice.removedKey);
    }
  }
  if (notices.dropped != 0 && eventsDropped_) eventsDropped_(notices.dropped);
}

void Assembler::feed(std::string_view line, std::vector<AuditEvent>& events, Notices& notices) {
  // Records of other types never change the pool. The types are told by
  // the literal beginning of the line only.
  if (line.starts_with("type=SYSCALL")) {
    syscallLine(line, notices);
  } else if (line.starts_with("type=CWD")) {
    cwdLine(line);
  } else if (line.starts_with("type=PATH")) {
    if (auto event = pathLine(line)) events.push_back(std::move(*event));
  } else if (line.starts_with("type=CONFIG_CHANGE ")) {
    configChange(line, notices);
  } else if (line.starts_with("type=DAEMON_START ")) {
    notices.inOrder.push_back({.daemonStart = true, .removedKey = {}});
  }
}

// A CONFIG_CHANGE record never touches the pool; it only tells whether one
// of the target rules or watches went away.
void Assembler::configChange(std::string_view line, Notices& notices) const {
  if (!ruleRemoved_) return;
  const auto fields = fieldsOf(line, kConfigChangeFields);
  if (valueAt(line, fields[kOp]) != "remove_rule") return;
  std::string key = pathValueAt(line, fields[kChangedKey]);
  if (isTargetKey(key)) notices.inOrder.push_back({.daemonStart = false, .removedKey = std::move(key)});
}

void Assembler::syscallLine(std::string_view line, Notices& notices) {
  log::Debug("audit line", {{"line", line}});
  const auto fields = fieldsOf(line, kSyscallFields);
  const std::string_view eventID = eventIDAt(line, fields[kSyscallStamp]);
  if (eventID.empty()) return;
  const std::string_view rawSyscall = valueAt(line, fields[kRawSyscall]);
  std::string syscall =
      syscallNameOf(valueAt(line, fields[kEnrichedSyscall]), rawSyscall, valueAt(line, fields[kArch]));
  const SyscallInfo* call = findSyscall(syscall);
  if (call == nullptr || !call->allowed()) {
    log::Debug("skip syscall not in allowed set",
               {{"syscall", syscall}, {"raw_syscall", rawSyscall}, {"event_id", eventID}});
    return;
  }
  // A repeated SYSCALL line changes nothing.
  if (eventPool_.contains(eventID)) return;
  const std::string_view key = valueAt(line, fields[kKey]);
  const std::string_view a0 = valueAt(line, fields[call->dirfdSecond() ? kA1 : kA0]);
  const std::string_view a2 = call->twoDirfds() ? valueAt(line, fields[kA2]) : std::string_view();
  const auto items = itemsValue(valueAt(line, fields[kItems]));
  if (!items) {
    log::Info("there are no items key", {{"line", line}});
    return;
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
    return;
  }
  if (eventPool_.size() >= kMaxEventPoolSize) {
    log::Debug("event pool full, dropping event", {{"event_id", eventID}});
    ++droppedSinceSweep_;
    ++notices.dropped;
    return;
  }
  PoolEntry entry;
  AuditEvent& event = entry.event;
  event.created = nowSeconds();
  event.EventID = eventID;
  event.Key = key;
  event.A0 = a0;
  event.A2 = a2;
  event.items = *items;
  event.SysCall = std::move(syscall);
  event.UID = valueAt(line, fields[kUID]);
  event.EUID = valueAt(line, fields[kEUID]);
  event.Call = call;
  entry.itemsLeft = *items;
  event.logPos = current_;
  std::string id = event.EventID;
  eventPool_.emplace(std::move(id), std::move(entry));
}

Assembler::Pool::iterator Assembler::entryOf(std::string_view line) {
  log::Debug("audit line", {{"line", line}});
  const std::string_view eventID = eventIDOf(line);
  if (eventID.empty()) return eventPool_.end();
  return eventPool_.find(eventID);
}

void Assembler::cwdLine(std::string_view line) {
  const auto it = entryOf(line);
  if (it == eventPool_.end()) return;
  AuditEvent& event = it->second.event;
  event.CWD = pathValueAt(line, fieldsOf(line, std::array<std::string_view, 1>{"cwd="})[0]);
  log::Debug("parsed CWD", {{"event_id", event.EventID}, {"cwd", event.CWD}});
}

std::optional<AuditEvent> Assembler::pathLine(std::string_view line) {
  const auto it = entryOf(line);
  if (it == eventPool_.end()) return std::nullopt;

  AuditEvent& event = it->second.event;
  const std::int64_t itemsLeft = --it->second.itemsLeft;
  const auto fields = fieldsOf(line, kPathFields);
  const std::string_view nameType = valueAt(line, fields[kNameType]);
  if (isKeptNameType(nameType)) {
    pathEvent& path = event.PathEvents.emplace_back();
    path.Name = pathValueAt(line, fields[kName]);
    path.Mode = modeAt(line, fields[kMode]);
    path.NameType = nameType;
    path.Inode = valueAt(line, fields[kInode]);
    path.Dev = valueAt(line, fields[kDev]);
    attachParent(path, event);
    log::Debug("parsed PATH", {{"event_id", event.EventID},
                               {"name", path.Name},
                               {"nametype", path.NameType},
                               {"mode", path.Mode},
                               {"items_left", itemsLeft}});
  } else {
    if (nameType == "PARENT") {
      pathEvent& parent = event.Parents.emplace_back();
      parent.Name = pathValueAt(line, fields[kName]);
      parent.Inode = valueAt(line, fields[kInode]);
      parent.Dev = valueAt(line, fields[kDev]);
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

// For a name relative to a directory descriptor, impact resolution can name
// a user only by the working directory, and only when that lies strictly
// below the base directory; a record whose logged mode is known and not a
// directory's impacts nobody. Handing any other such event on changes
// nothing but the log's volume.
bool Assembler::mayImpactByCWD(const pathEvent& path, const AuditEvent& event) const {
  if (!path.Mode.empty() && !path.Mode.starts_with("04")) return false;
  if (event.CWD.empty() || basedir_ == "/") return false;
  const std::string cwd = CleanPath(event.CWD);
  return cwd.size() > basedir_.size() + 1 && cwd.starts_with(basedir_) && cwd[basedir_.size()] == '/';
}

bool Assembler::shouldEmit(const AuditEvent& event) {
  if (isTargetKey(event.Key)) {
    log::Debug("emit by key match", {{"event_id", event.EventID}, {"key", event.Key}});
    return true;
  }
  if (basedir_.empty()) return false;
  for (const pathEvent& path : event.PathEvents) {
    if (!path.Name.empty() && path.Name.front() != '/' && PathNeedsDirfdContext(path, event)) {
      if (mayImpactByCWD(path, event)) {
        WarnDirfdPath(unresolvedRecords_, event, path);
        return true;
      }
      log::Debug("skip unresolved *at() path (no user to infer)",
                 {{"event_id", event.EventID}, {"name", path.Name}, {"mode", path.Mode}, {"cwd", event.CWD}});
      continue;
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
  std::erase_if(eventPool_, [&](const auto& slot) {
    if (slot.second.event.created >= limit) return false;
    log::Debug("delete outdated", {{"event_id", slot.first}});
    return true;
  });
}

}  // namespace penbox::watcher
