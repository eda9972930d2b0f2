#include "handler/handler.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/child.hpp"
#include "base/paths.hpp"
#include "logger.hpp"

namespace handler {

namespace log = penbox::log;
using audit_watcher::AuditEvent;
using audit_watcher::pathEvent;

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
  log::Warn("mapping *at() relative path via CWD-owner fallback (dirfd not AT_FDCWD)",
            {{"event_id", event.EventID},
             {"syscall", event.SysCall},
             {"a0", event.A0},
             {"a2", event.A2},
             {"nametype", path.NameType},
             {"name", path.Name},
             {"cwd", event.CWD}});
  if (event.CWD.empty()) {
    log::Debug("dirfd-fallback: no CWD available; cannot infer owner", {{"event_id", event.EventID}});
    return;
  }
  const std::string cwd = penbox::CleanPath(event.CWD);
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

}  // namespace

std::vector<std::string> UsersImpactedByEvent(const docroots::Store* store, const AuditEvent& event) {
  std::vector<std::string> found;
  if (store == nullptr) return found;
  // The two fixed system-call sets, made once: building them per call costs
  // more than the rest of a typical event.
  static const audit_watcher::SyscallSet atSet = audit_watcher::AtSyscallSet();
  static const audit_watcher::SyscallSet multiSet = audit_watcher::MultiDirfdAtSyscallSet();
  for (const pathEvent& path : event.PathEvents) {
    if (!path.Mode.empty() && !path.Mode.starts_with(kDirectoryModePrefix)) {
      log::Debug("skipping non-directory path", {{"path", path.Name}, {"mode", path.Mode}});
      continue;
    }
    if (path.Name.empty()) continue;
    std::string joined;
    std::string_view p;
    if (path.Name.front() != '/') {
      if (audit_watcher::PathNeedsDirfdContext(path, atSet, multiSet, event)) {
        cwdOwnerFallback(*store, event, path, found);
        continue;
      }
      if (event.CWD.empty()) {
        log::Debug("relative path with no CWD; cannot resolve", {{"name", path.Name}});
        continue;
      }
      joined = penbox::JoinPath(event.CWD, path.Name);
      p = joined;
    } else if (docroots::isCleanAbsolute(path.Name)) {
      p = path.Name;
    } else {
      joined = penbox::CleanPath(path.Name);
      p = joined;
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
  const std::string base = penbox::CleanPath(baseDir);
  if (base == "/") return false;
  return cwd.size() > base.size() && cwd.starts_with(base) && cwd[base.size()] == '/';
}

std::shared_ptr<RegenTrigger> RegenTrigger::Create(Clock::duration cooldown) {
  return std::shared_ptr<RegenTrigger>(new RegenTrigger(cooldown));
}

bool RegenTrigger::startTrailing(const std::string& user, Clock::duration delay) noexcept {
  try {
    std::thread([self = shared_from_this(), user, delay] {
      if (delay > Clock::duration::zero()) std::this_thread::sleep_for(delay);
      if (auto status = self->Trigger(user); !status) {
        log::Warn("trailing regeneration failed", {{"user", user}, {"error", status.error()}});
      }
    }).detach();
    return true;
  } catch (const std::exception& e) {
    // Out of threads or memory: the request is dropped rather than taking
    // the dispatch loop down with an exception.
    log::Error("failed to start trailing regeneration", {{"user", user}, {"error", e.what()}});
    return false;
  }
}

penbox::Status RegenTrigger::Trigger(std::string_view userView) {
  if (userView.empty()) return penbox::Fail(penbox::Error("empty username"));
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
      if (Clock::now() - last->second < regenCooldown) {
        regenPending.insert(user);
        if (trailingScheduled.insert(user).second &&
            !startTrailing(user, regenCooldown - (Clock::now() - last->second))) {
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
  penbox::ChildResult run =
      penbox::RunChild({"penboxctl", std::string(kRegenerateOption), user}, penbox::Capture::Combined);

  bool trailingDue = false;
  {
    std::lock_guard lock(regenMu);
    regenRunning.erase(user);
    if (!run.error) lastRegenAt[user] = Clock::now();
    const bool pending = regenPending.erase(user) > 0;
    trailingDue = pending && trailingScheduled.insert(user).second;
  }
  if (run.error) {
    log::Error("regenerate failed", {{"user", user}, {"error", *run.error}, {"output", run.output}});
  } else {
    log::Info("regenerated domain isolation", {{"user", user}, {"output", run.output}});
  }
  if (trailingDue && !startTrailing(user, regenCooldown)) {
    std::lock_guard lock(regenMu);
    trailingScheduled.erase(user);
  }
  if (run.error) return penbox::Fail(penbox::Error::Wrap("penboxctl failed", std::move(*run.error)));
  return {};
}

RegenTrigger& DefaultRegenTrigger() {
  // Never destroyed: trailing tasks may still wake up while the process ends.
  static auto* const trigger = new std::shared_ptr<RegenTrigger>(RegenTrigger::Create(kRegenCooldown));
  return **trigger;
}

penbox::Status TriggerRegeneration(std::string_view user) { return DefaultRegenTrigger().Trigger(user); }

}  // namespace handler
