#include "watcher/assembler.hpp"

#include <array>

#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "watcher/parse.hpp"
#include "watcher/syscalls.hpp"

namespace penbox::watcher {
namespace {

// The fields read from each record type, each line walked once. The stamp
// comes first: a CWD or PATH line of an event not under assembly is let go
// as soon as it is read.
enum SyscallField : std::size_t {
  kSyscallStamp, kKey, kEnrichedSyscall, kRawSyscall, kArch, kItems, kA0, kA2, kUID, kEUID
};
constexpr FieldKeys<10> kSyscallKeys(std::array<std::string_view, 10>{
    kEventStampKey, "key=", "SYSCALL=", "syscall=", "arch=", "items=", "a0=", "a2=", "uid=", "euid="});
enum CWDField : std::size_t { kCWDStamp, kCWD };
constexpr FieldKeys<2> kCWDKeys(std::array<std::string_view, 2>{kEventStampKey, "cwd="});
enum PathField : std::size_t { kPathStamp, kName, kMode, kNameType, kInode, kDev };
constexpr FieldKeys<6> kPathKeys(
    std::array<std::string_view, 6>{kEventStampKey, "name=", "mode=", "nametype=", "inode=", "dev="});
static_assert(kSyscallStamp == 0 && kCWDStamp == 0 && kPathStamp == 0, "the stamp is every record's field 0");

// Spares kept at most (pool entries, events given back); a burst beyond
// them is given back to the allocator.
constexpr std::size_t kMaxSpareEntries = 64;

// The name types of the PATH records that an event keeps.
bool isKeptNameType(std::string_view t) noexcept {
  return t == "CREATE" || t == "DELETE" || t == "NORMAL" || t == "MOVE";
}

}  // namespace

TextSet::TextSet(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (!text.empty() && !contains(text)) texts_.push_back(text);
  }
}

Assembler::Assembler(std::string_view basedir, const std::vector<std::string>& keys, const Clock& clock)
    : basedir_(basedir.empty() ? std::string() : CleanPath(basedir)),
      targetKeys_(keys),
      clock_(clock),
      unresolvedRecords_(log::Level::Warn, "emit unresolved *at() path (dirfd not AT_FDCWD); CWD-join would be unsafe",
                         clock) {
  // No slots reserved for a full pool: a pool of a few events keeps its
  // slots in the cache.
  spareEntries_.reserve(kMaxSpareEntries);
  spareEvents_.reserve(kMaxSpareEntries);
}

std::int64_t Assembler::nowSeconds() const { return clock_.WallSeconds(); }

std::size_t Assembler::poolSize() const {
  std::lock_guard lock(eventPoolMu_);
  return eventPool_.size();
}

void Assembler::OnRuleRemoved(std::function<void(std::string_view key)> hook) { ruleRemoved_ = std::move(hook); }

// A CONFIG_CHANGE record never touches the pool; it only tells whether one
// of the target rules or watches went away.
void Assembler::configChange(std::string_view line, std::unique_lock<std::mutex>& lock) const {
  if (!ruleRemoved_ || parseOp(line) != "remove_rule") return;
  const std::string key = parseDecodedKey(line);
  if (!targetKeys_.contains(key)) return;
  if (lock.owns_lock()) lock.unlock();
  ruleRemoved_(key);
}

std::optional<AuditEvent> Assembler::parseLine(std::string_view line) {
  std::unique_lock<std::mutex> lock;
  return feed(line, lock);
}

void Assembler::lockPool(std::unique_lock<std::mutex>& lock) const {
  if (!lock.owns_lock()) lock = std::unique_lock(eventPoolMu_);
}

std::optional<AuditEvent> Assembler::feed(std::string_view line, std::unique_lock<std::mutex>& lock) {
  // Records of other types never change the pool; they are let go without
  // taking the lock. The type's first letter tells which test can hold.
  constexpr std::size_t kTypeStart = std::string_view("type=").size();
  if (line.size() <= kTypeStart) return std::nullopt;
  switch (line[kTypeStart]) {
    case 'C':
      if (isCWDRecord(line)) return cwdLine(line, lock);
      if (isConfigChangeRecord(line)) configChange(line, lock);
      return std::nullopt;
    case 'S':
      if (isSyscallRecord(line)) return syscallLine(line, lock);
      return std::nullopt;
    case 'P':
      if (isPathRecord(line)) return pathLine(line, lock);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<AuditEvent> Assembler::syscallLine(std::string_view line, std::unique_lock<std::mutex>& lock) {
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("audit line", {{"line", line}});
  }
  LineFields fields(line, kSyscallKeys);
  fields.walkAll();
  const std::string_view eventID = eventIDAt(line, fields.start(kSyscallStamp));
  if (eventID.empty()) return std::nullopt;

  // Most SYSCALL lines of other rules are calls outside the allowed set:
  // they are let go before the pool is locked and searched.
  const std::string_view rawSyscall = valueAt(line, fields.start(kRawSyscall));
  const std::string_view syscallName = syscallNameOf(valueAt(line, fields.start(kEnrichedSyscall)), rawSyscall,
                                                     valueAt(line, fields.start(kArch)), syscallScratch_);
  const SyscallInfo* call = findSyscall(syscallName);
  if (call == nullptr || !call->allowed()) {
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("skip syscall not in allowed set",
                 {{"syscall", syscallName}, {"raw_syscall", rawSyscall}, {"event_id", eventID}});
    }
    return std::nullopt;
  }
  lockPool(lock);
  // A repeated SYSCALL line changes nothing.
  if (eventPool_.contains(eventID)) return std::nullopt;
  const std::string_view key = valueAt(line, fields.start(kKey));
  const std::string_view a0 = valueAt(line, fields.start(kA0));
  const std::string_view a2 = call->twoDirfds() ? valueAt(line, fields.start(kA2)) : std::string_view();
  const auto items = itemsValue(valueAt(line, fields.start(kItems)));
  if (!items) {
    log::Info("there are no items key", {{"line", line}});
    return std::nullopt;
  }
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("start syscall event", {{"event_id", eventID},
                                       {"key", key},
                                       {"syscall", syscallName},
                                       {"items", *items},
                                       {"a0", a0},
                                       {"a2", a2},
                                       {"basedir", basedir_}});
  }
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
  PoolEntry& entry = newEntry(eventID);
  AuditEvent& event = entry.event;
  event.created = nowSeconds();
  AssignText(event.Key, key);
  AssignText(event.A0, a0);
  AssignText(event.A2, a2);
  AssignText(event.SysCall, syscallName);
  AssignText(event.UID, valueAt(line, fields.start(kUID)));
  AssignText(event.EUID, valueAt(line, fields.start(kEUID)));
  event.items = *items;
  entry.itemsLeft = *items;
  entry.paths = 0;
  entry.parents = 0;
  return std::nullopt;
}

template <std::size_t N>
Assembler::Pool::iterator Assembler::entryOf(std::string_view line, LineFields<N>& fields,
                                             std::unique_lock<std::mutex>& lock) {
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("audit line", {{"line", line}});
  }
  fields.walkTo(0);
  const std::string_view eventID = eventIDAt(line, fields.start(0));
  if (eventID.empty()) return eventPool_.end();
  lockPool(lock);
  const auto it = eventPool_.find(eventID);
  if (it != eventPool_.end()) fields.walkAll();
  return it;
}

std::optional<AuditEvent> Assembler::cwdLine(std::string_view line, std::unique_lock<std::mutex>& lock) {
  LineFields fields(line, kCWDKeys);
  const auto it = entryOf(line, fields, lock);
  if (it == eventPool_.end()) return std::nullopt;
  AuditEvent& event = it->second->event;
  decodePathValueAt(line, fields.start(kCWD), event.CWD);
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("parsed CWD", {{"event_id", event.EventID}, {"cwd", event.CWD}});
  }
  return std::nullopt;
}

std::optional<AuditEvent> Assembler::pathLine(std::string_view line, std::unique_lock<std::mutex>& lock) {
  LineFields fields(line, kPathKeys);
  const auto it = entryOf(line, fields, lock);
  if (it == eventPool_.end()) return std::nullopt;

  PoolEntry& entry = *it->second;
  AuditEvent& event = entry.event;
  const std::int64_t itemsLeft = --entry.itemsLeft;
  const std::string_view nameType = valueAt(line, fields.start(kNameType));
  if (isKeptNameType(nameType)) {
    pathEvent& path =
        entry.paths < event.PathEvents.size() ? event.PathEvents[entry.paths] : event.PathEvents.emplace_back();
    ++entry.paths;
    decodePathValueAt(line, fields.start(kName), path.Name);
    AssignText(path.Mode, modeAt(line, fields.start(kMode)));
    AssignText(path.NameType, nameType);
    AssignText(path.Inode, valueAt(line, fields.start(kInode)));
    AssignText(path.Dev, valueAt(line, fields.start(kDev)));
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("parsed PATH", {{"event_id", event.EventID},
                                 {"name", path.Name},
                                 {"nametype", path.NameType},
                                 {"mode", path.Mode},
                                 {"items_left", itemsLeft}});
    }
  } else {
    if (nameType == "PARENT") {
      pathEvent& parent =
          entry.parents < event.Parents.size() ? event.Parents[entry.parents] : event.Parents.emplace_back();
      ++entry.parents;
      AssignText(parent.Inode, valueAt(line, fields.start(kInode)));
      AssignText(parent.Dev, valueAt(line, fields.start(kDev)));
    }
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("skip path with nametype", {{"event_id", event.EventID}, {"nametype", nameType}});
    }
  }
  if (itemsLeft != 0) return std::nullopt;

  event.items = 0;
  // The records behind the kept ones stay with the entry if it is dropped.
  if (shouldEmit(event, std::span<const pathEvent>(event.PathEvents.data(), entry.paths))) {
    event.PathEvents.resize(entry.paths);
    event.Parents.resize(entry.parents);
    log::Debug("emit event", {{"event_id", event.EventID},
                              {"key", event.Key},
                              {"syscall", event.SysCall},
                              {"cwd", event.CWD},
                              {"paths_count", event.PathEvents.size()}});
    // Out of the pool first: its key views the EventID that moves on.
    std::unique_ptr<PoolEntry> done = takeOut(it);
    AuditEvent handed = std::move(done->event);
    if (!spareEvents_.empty()) {
      done->event = std::move(spareEvents_.back());
      spareEvents_.pop_back();
    }
    keepSpare(std::move(done));
    return handed;
  }
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("drop event (no key match nor basedir path)",
               {{"event_id", event.EventID}, {"key", event.Key}, {"basedir", basedir_}});
  }
  keepSpare(takeOut(it));
  return std::nullopt;
}

void Assembler::GiveBack(std::vector<AuditEvent>& events) {
  {
    std::lock_guard lock(eventPoolMu_);
    for (AuditEvent& event : events) {
      if (spareEvents_.size() == kMaxSpareEntries) break;
      spareEvents_.push_back(std::move(event));
    }
  }
  events.clear();
}

Assembler::PoolEntry& Assembler::newEntry(std::string_view eventID) {
  std::unique_ptr<PoolEntry> entry;
  if (spareEntries_.empty()) {
    entry = std::make_unique<PoolEntry>();
  } else {
    entry = std::move(spareEntries_.back());
    spareEntries_.pop_back();
  }
  AssignText(entry->event.EventID, eventID);
  PoolEntry& made = *entry;
  eventPool_.emplace(made.event.EventID, std::move(entry));
  return made;
}

std::unique_ptr<Assembler::PoolEntry> Assembler::takeOut(Pool::iterator it) {
  std::unique_ptr<PoolEntry> entry = std::move(it->second);
  eventPool_.erase(it);
  return entry;
}

void Assembler::keepSpare(std::unique_ptr<PoolEntry> entry) {
  if (spareEntries_.size() == kMaxSpareEntries) return;
  // Its strings and records keep their storage and are overwritten by the
  // next event; only a working directory may be missing from it.
  entry->event.CWD.clear();
  spareEntries_.push_back(std::move(entry));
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

bool Assembler::shouldEmit(const AuditEvent& event, std::span<const pathEvent> paths) const {
  if (targetKeys_.contains(event.Key)) {
    log::Debug("emit by key match", {{"event_id", event.EventID}, {"key", event.Key}});
    return true;
  }
  if (basedir_.empty()) return false;
  for (const pathEvent& path : paths) {
    if (!path.Name.empty() && path.Name.front() != '/' && PathNeedsDirfdContext(path, event)) {
      if (mayImpactByCWD(path, event)) {
        WarnDirfdPath(unresolvedRecords_, event, path);
        return true;
      }
      log::Debug("skip unresolved *at() path (no user to infer)",
                 {{"event_id", event.EventID}, {"name", path.Name}, {"mode", path.Mode}, {"cwd", event.CWD}});
      continue;
    }
    // A clean absolute name is its own resolution.
    std::string_view resolved = path.Name;
    if (!IsCleanAbsolute(path.Name)) {
      if (!ResolveNameInto(event.CWD, path.Name, resolvedScratch_)) {
        log::Debug("cannot resolve path", {{"event_id", event.EventID}, {"cwd", event.CWD}, {"name", path.Name}});
        continue;
      }
      resolved = resolvedScratch_;
    }
    const bool under = IsAtOrBelow(resolved, basedir_);
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("path under basedir check",
                 {{"event_id", event.EventID}, {"path", resolved}, {"basedir", basedir_}, {"under", under}});
    }
    if (under) {
      log::Debug("emit by basedir path", {{"event_id", event.EventID}, {"path", resolved}});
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
    if (it->second->event.created < limit) {
      log::Debug("delete outdated", {{"event_id", it->first}});
      eventPool_.erase(it++);
    } else {
      ++it;
    }
  }
}

}  // namespace penbox::watcher
