#include "handler/handler.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/child.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/task.hpp"
#include "base/logger.hpp"
#include "health.hpp"

namespace penbox::handler {

using watcher::AuditEvent;
using watcher::pathEvent;

namespace {

// Octal mode prefix of a directory as the audit log writes it ("040...").
constexpr std::string_view kDirectoryModePrefix = "04";

// Adds the users of `set` to `found`, logging each under `message` with
// `key` = `where`.
void addUsers(const docroots::UserSet& set, std::string_view message, std::string_view key, std::string_view where,
              std::vector<std::string>& found) {
  for (const std::string& user : set) {
    log::Debug(message, {{key, where}, {"user", user}});
    found.push_back(user);
  }
}

// The users of the working directory that stands in for a name relative to a
// directory descriptor other than the working directory.
void cwdOwnerFallback(const docroots::Store& store, const AuditEvent& event, const pathEvent& path,
                      std::vector<std::string>& found) {
  watcher::WarnDirfdPath("mapping *at() relative path via CWD-owner fallback (dirfd not AT_FDCWD)", event, path);
  if (event.CWD.empty()) {
    log::Debug("dirfd-fallback: no CWD available; cannot infer owner", {{"event_id", event.EventID}});
    return;
  }
  const std::string cwd = CleanPath(event.CWD);
  if (!cwdIdentifiesTenant(cwd, store.BaseDir)) {
    log::Debug("dirfd-fallback: CWD is not tenant-specific; cannot infer owner",
               {{"event_id", event.EventID}, {"cwd", cwd}, {"basedir", store.BaseDir}});
    return;
  }
  if (!store.WatchPathToUsers.contains(cwd)) {
    log::Debug("dirfd-fallback CWD not monitored", {{"cwd", cwd}});
    return;
  }
  addUsers(store.WatchPathToUsers.find(cwd), "dirfd-fallback CWD matched user", "cwd", cwd, found);
}

// Root as the audit log writes it: both the real and the effective user ID
// are 0. A missing ID is not root.
bool callerIsRoot(const AuditEvent& event) { return event.UID == "0" && event.EUID == "0"; }

// The path that the kernel reached for `unjoined` (absolute, not cleaned):
// its directory part resolved through the file system as it is now, links
// followed, and the final element as written; a final "." or ".." is
// resolved with the rest and leaves the final element empty. Nothing when
// the resolution fails.
struct PhysicalPath {
  std::string dir;
  std::string last;
  std::string Joined() const { return last.empty() ? dir : JoinPath(dir, last); }
};

std::optional<PhysicalPath> resolvePhysically(std::string_view unjoined) {
  if (unjoined.empty() || unjoined.front() != '/') return std::nullopt;
  std::string_view trimmed = unjoined;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const auto [parent, last] = SplitDirBase(trimmed);
  const bool whole = last == "." || last == "..";
  const std::string dir(whole ? trimmed : parent);
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (real == nullptr) {
    const int err = errno;
    log::Debug("dot-dot path not resolvable", {{"path", unjoined}, {"dir", dir}, {"error", ErrnoText(err)}});
    return std::nullopt;
  }
  return PhysicalPath{real.get(), whole ? std::string() : std::string(last)};
}

// The object that a PATH record names, by the inode and device the kernel
// logged for it: inode in decimal, device as hexadecimal "major:minor".
struct LoggedObject {
  std::uint64_t inode = 0;
  unsigned int devMajor = 0;
  unsigned int devMinor = 0;
};

std::optional<LoggedObject> loggedObject(const pathEvent& path) {
  const std::string_view dev = path.Dev;
  const std::size_t colon = dev.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto inode = ParseWhole<std::uint64_t>(path.Inode);
  const auto devMajor = ParseWhole<unsigned int>(dev.substr(0, colon), 16);
  const auto devMinor = ParseWhole<unsigned int>(dev.substr(colon + 1), 16);
  if (!inode || !devMajor || !devMinor) return std::nullopt;
  return LoggedObject{*inode, *devMajor, *devMinor};
}

bool sameObject(const struct stat& st, const LoggedObject& logged) {
  return st.st_ino == logged.inode && major(st.st_dev) == logged.devMajor && minor(st.st_dev) == logged.devMinor;
}

// The physical path of a record's name from a caller other than root, when
// it still leads where the kernel went: the name is resolved when the event
// is handled, and by then the caller may have changed the links it went
// through. The object itself must be the logged one; a deleted name, whose
// object is gone, must sit in a directory that a PARENT record logged. A
// final link is not followed, as the directory calls do not.
std::optional<std::string> verifiedPhysicalPath(const AuditEvent& event, const pathEvent& path, bool relative) {
  const bool deleted = path.NameType == "DELETE";
  std::vector<LoggedObject> logged;
  const pathEvent* first = nullptr;  // named in the record of a mismatch
  for (const pathEvent& record : deleted ? std::span(event.Parents) : std::span(&path, 1)) {
    if (auto o = loggedObject(record)) {
      logged.push_back(*o);
      if (first == nullptr) first = &record;
    }
  }
  if (logged.empty()) {
    log::Debug("dot-dot path without logged inode and device",
               {{"event_id", event.EventID}, {"name", path.Name}, {"inode", path.Inode}, {"dev", path.Dev}});
    return std::nullopt;
  }
  if (relative && event.CWD.empty()) return std::nullopt;
  const std::optional<PhysicalPath> real = resolvePhysically(relative ? event.CWD + "/" + path.Name : path.Name);
  if (!real || (deleted && real->last.empty())) return std::nullopt;
  const std::string joined = real->Joined();
  const std::string& checked = deleted ? real->dir : joined;
  struct stat st {};
  if (::lstat(checked.c_str(), &st) != 0) {
    const int err = errno;
    log::Debug("dot-dot path not found", {{"name", path.Name}, {"path", checked}, {"error", ErrnoText(err)}});
    return std::nullopt;
  }
  if (std::none_of(logged.begin(), logged.end(), [&](const LoggedObject& o) { return sameObject(st, o); })) {
    log::Debug("dot-dot path is not the logged object",
               {{"name", path.Name},
                {"path", checked},
                {"inode", first->Inode},
                {"dev", first->Dev},
                {"found_inode", std::to_string(st.st_ino)},
                {"found_dev", fmt::format("{:02x}:{:02x}", major(st.st_dev), minor(st.st_dev))}});
    return std::nullopt;
  }
  return joined;
}

}  // namespace

std::vector<std::string> UsersImpactedByEvent(const docroots::Store* store, const AuditEvent& event) {
  std::vector<std::string> found;
  if (store == nullptr) return found;
  for (const pathEvent& path : event.PathEvents) {
    if (!path.Mode.empty() && !path.Mode.starts_with(kDirectoryModePrefix)) {
      log::Debug("skipping non-directory path", {{"path", path.Name}, {"mode", path.Mode}});
      continue;
    }
    if (path.Name.empty()) continue;
    std::string joined;
    std::string_view p;
    const bool relative = path.Name.front() != '/';
    if (relative && watcher::PathNeedsDirfdContext(path, event)) {
      cwdOwnerFallback(*store, event, path, found);
      continue;
    }
    if (!callerIsRoot(event) && HasDotDotElement(path.Name)) {
      // Lexical cleaning would let ".." undo a symbolic link that the kernel
      // followed, so a caller other than root could name any directory, the
      // base directory included, while creating one in its own tree.
      std::optional<std::string> real = verifiedPhysicalPath(event, path, relative);
      if (!real) {
        cwdOwnerFallback(*store, event, path, found);
        continue;
      }
      log::Debug("dot-dot path resolved physically", {{"name", path.Name}, {"cwd", event.CWD}, {"path", *real}});
      joined = std::move(*real);
      p = joined;
    } else if (IsCleanAbsolute(path.Name)) {
      p = path.Name;  // what ResolveName would return, without the copy
    } else if (std::optional<std::string> resolved = ResolveName(event.CWD, path.Name)) {
      joined = std::move(*resolved);
      p = joined;
    } else {
      log::Debug("relative path with no CWD; cannot resolve", {{"name", path.Name}});
      continue;
    }
    const docroots::UserSet users = store->WatchPathToUsers.find(p);
    if (users.empty()) {
      log::Debug("path not monitored", {{"path", p}});
      continue;
    }
    addUsers(users, "path matched user", "path", p, found);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

bool cwdIdentifiesTenant(std::string_view cwd, std::string_view baseDir) {
  if (cwd.empty() || baseDir.empty()) return false;
  // The base directory itself is no tenant's; with the root as base, no
  // directory identifies one.
  const std::string base = CleanPath(baseDir);
  if (base == "/") return false;
  return cwd != base && IsAtOrBelow(cwd, base);
}

std::shared_ptr<RegenTrigger> RegenTrigger::Create(std::chrono::nanoseconds cooldown,
                                                   std::shared_ptr<const Clock> clock) {
  // The system clock lives as long as the process: it needs no owner.
  if (clock == nullptr) clock = std::shared_ptr<const Clock>(std::shared_ptr<const Clock>(), &SystemClock());
  return std::shared_ptr<RegenTrigger>(new RegenTrigger(cooldown, std::move(clock)));
}

bool RegenTrigger::startTrailing(const std::string& user, std::chrono::nanoseconds delay) noexcept {
  auto started = StartDetachedTask([self = shared_from_this(), user, delay] {
    self->regenClock->SleepFor(delay, {});
    if (auto status = self->Trigger(user); !status) {
      log::Warn("trailing regeneration failed", {{"user", user}, {"error", status.error()}});
    }
  });
  if (!started) {
    // Out of threads or memory: the request is dropped rather than taking
    // the dispatch loop down.
    log::Error("failed to start trailing regeneration", {{"user", user}, {"error", started.error()}});
  }
  return started.has_value();
}

Status RegenTrigger::Trigger(std::string_view userView) {
  if (userView.empty()) return Fail(Error("empty username"));
  const std::string user(userView);
  {
    std::unique_lock lock(regenMu);
    if (regenRunning.contains(user)) {
      regenPending.insert(user);
      lock.unlock();
      log::Debug("regeneration coalesced (in-progress)", {{"user", user}});
      return {};
    }
    if (const auto last = lastRegenAt.find(user); last != lastRegenAt.end()) {
      if (const SteadyTime now = regenClock->Now().mono; now - last->second < regenCooldown) {
        regenPending.insert(user);
        if (trailingScheduled.insert(user).second && !startTrailing(user, regenCooldown - (now - last->second))) {
          trailingScheduled.erase(user);
        }
        lock.unlock();
        log::Debug("regeneration coalesced (cooldown)", {{"user", user}});
        return {};
      }
    }
    regenRunning.insert(user);
    trailingScheduled.erase(user);
    regenPending.erase(user);
  }

  // The user name is one argument of its own; no shell sees it.
  ChildResult run =
      RunChild({"penboxctl", std::string(kRegenerateOption), user}, Capture::Combined);

  Health::bump(run.status ? DaemonHealth().regenerationsSucceeded : DaemonHealth().regenerationsFailed);
  bool trailingDue = false;
  {
    std::lock_guard lock(regenMu);
    regenRunning.erase(user);
    if (run.status) lastRegenAt[user] = regenClock->Now().mono;
    const bool pending = regenPending.erase(user) > 0;
    trailingDue = pending && trailingScheduled.insert(user).second;
  }
  // Output past the run's limit was read and counted, not kept; the count
  // follows the output only when something was dropped.
  if (!run.status && run.droppedBytes > 0) {
    log::Error("regenerate failed", {{"user", user},
                                     {"error", run.status.error()},
                                     {"output", run.output},
                                     {"output_dropped_bytes", run.droppedBytes}});
  } else if (!run.status) {
    log::Error("regenerate failed", {{"user", user}, {"error", run.status.error()}, {"output", run.output}});
  } else if (run.droppedBytes > 0) {
    log::Info("regenerated domain isolation",
              {{"user", user}, {"output", run.output}, {"output_dropped_bytes", run.droppedBytes}});
  } else {
    log::Info("regenerated domain isolation", {{"user", user}, {"output", run.output}});
  }
  if (trailingDue && !startTrailing(user, regenCooldown)) {
    std::lock_guard lock(regenMu);
    trailingScheduled.erase(user);
  }
  if (!run.status) return Fail(Error::Wrap("penboxctl failed", std::move(run.status.error())));
  return {};
}

}  // namespace penbox::handler
