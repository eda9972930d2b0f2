#include "handler/handler.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/logger.hpp"
#include "base/ratelimit.hpp"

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

// Adds a watch path that named users to `paths`, once.
void addPath(std::string_view path, std::vector<std::string>& paths) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
}

// Root as the audit log writes it: both the real and the effective user ID
// are 0. A missing ID is not root.
bool callerIsRoot(const AuditEvent& event) { return event.UID == "0" && event.EUID == "0"; }

// Which bound of the daemon's walk `path` exceeds; empty when none.
std::string_view beyondWalkBounds(std::string_view path) {
  if (path.size() > kMaxWalkBytes) return "bytes";
  std::size_t elements = 0;
  std::size_t dotDots = 0;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    elements += element.empty() ? 0 : 1;
    dotDots += element == ".." ? 1 : 0;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (elements > kMaxWalkElements) return "elements";
  if (dotDots > kMaxWalkDotDots) return "dot-dots";
  return {};
}

// The directory that the absolute `path` names now, walked by the kernel in
// one call. No symbolic link is followed (magic links of /proc included): a
// tenant's link may lead anywhere, the daemon's own descriptors among them,
// and a chain of them costs the walk far more than the name shows.
Result<Fd> openDirectory(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return Fail(Error::FromErrno("open", errno));
  return Fd(static_cast<int>(fd));
}

// The path under which the kernel reaches an open directory now, and its
// status; an error for a removed directory, whose path is gone.
struct OpenedPath {
  std::string path;
  struct stat st {};
};

Result<OpenedPath> pathOf(const Fd& dir) {
  OpenedPath opened;
  const std::string link = fmt::format("/proc/self/fd/{}", dir.get());
  opened.path.resize(PATH_MAX);
  const ssize_t n = ::readlink(link.c_str(), opened.path.data(), opened.path.size());
  if (n < 0) return Fail(Error::FromErrno("readlink", errno));
  if (static_cast<std::size_t>(n) == opened.path.size()) return Fail(Error("path too long"));
  opened.path.resize(static_cast<std::size_t>(n));
  if (opened.path.empty() || opened.path.front() != '/') return Fail(Error("not below the root"));
  // Read after the path: a directory removed before the path was read shows
  // no links here.
  if (::fstat(dir.get(), &opened.st) != 0) return Fail(Error::FromErrno("fstat", errno));
  if (opened.st.st_nlink == 0) return Fail(Error("removed"));
  return opened;
}

// An object as the kernel logged it in a PATH record: the inode number in
// decimal, the device as hexadecimal "major:minor" of the kernel's numbering,
// which makedev turns into the host's dev_t.
struct LoggedObject {
  ino_t inode = 0;
  dev_t dev = 0;
};

std::optional<LoggedObject> loggedObject(std::string_view inodeText, std::string_view devText) {
  const std::size_t colon = devText.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto inode = ParseWhole<ino_t>(inodeText);
  const auto devMajor = ParseWhole<unsigned int>(devText.substr(0, colon), 16);
  const auto devMinor = ParseWhole<unsigned int>(devText.substr(colon + 1), 16);
  if (!inode || !devMajor || !devMinor) return std::nullopt;
  return LoggedObject{*inode, makedev(*devMajor, *devMinor)};
}

std::optional<LoggedObject> loggedObject(const pathEvent& path) { return loggedObject(path.Inode, path.Dev); }

bool sameObject(const struct stat& st, const LoggedObject& logged) {
  return st.st_ino == logged.inode && st.st_dev == logged.dev;
}

std::string devText(dev_t dev) { return fmt::format("{:02x}:{:02x}", major(dev), minor(dev)); }

// Whether the directory at `path` is now the logged one.
bool isNow(const std::string& path, const LoggedObject& logged) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && sameObject(st, logged);
}

// A relative name (to the working directory or to a descriptor), placed by
// the directory the kernel looked it up in: its PARENT record's device and
// inode. That directory is the watch path below the base directory with
// this identity, as `place` last knew it and the disk still shows it, or
// the base directory or one above it; in any other folder the name is no
// watch path and impacts nobody. The name itself adds only its final
// element: its other elements (".." and links included) led the kernel to
// that directory. False when it cannot be placed so: no PARENT identity,
// no final element, or a folder that `place` knows but the disk no longer
// shows there.
bool placedByParent(const docroots::Store& store, const AuditEvent& event, const pathEvent& path,
                    const DirectoryPlacer& place, Impact& impact) {
  if (!place) return false;
  const std::optional<LoggedObject> parent = loggedObject(path.ParentInode, path.ParentDev);
  if (!parent) return false;
  std::string_view name = path.Name;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const std::string_view last = BaseName(name);
  if (last.empty() || last == "." || last == ".." || last.find('/') != std::string_view::npos) return false;
  std::optional<std::string> dir = place(parent->dev, parent->inode);
  if (dir && dir->empty()) return false;
  if (dir && !isNow(*dir, *parent)) {
    log::Debug("folder of a relative name moved since last seen; scan wanted",
               {{"event_id", event.EventID}, {"name", path.Name}, {"dir", *dir}});
    return false;
  }
  if (!dir) {
    // The base directory and those above it are never any user's alone,
    // and have no identity kept; they are few.
    for (std::string up = CleanPath(store.BaseDir); !up.empty() && up.front() == '/';) {
      if (isNow(up, *parent)) {
        dir = up;
        break;
      }
      if (up == "/") break;
      up = std::string(SplitDirBase(up).dir);
    }
  }
  if (!dir) {
    log::Debug("relative name in a folder of no document root",
               {{"event_id", event.EventID}, {"name", path.Name}});
    return true;
  }
  const std::string p = JoinPath(*dir, last);
  const docroots::UserSet users = store.WatchPathToUsers.find(p);
  if (users.empty()) {
    log::Debug("path not monitored", {{"path", p}});
    return true;
  }
  addUsers(users, "relative name placed by its folder", "path", p, impact.users);
  addPath(p, impact.paths);
  return true;
}

constexpr std::string_view kNotTheLoggedObject = "name is not the object the kernel saw; scan wanted";

// Whether `checked` is now, on the host, the object of the logged inode and
// device; a missing one counts as such when `mayBeGone`.
bool isLoggedObject(const AuditEvent& event, const pathEvent& path, const std::string& checked,
                    std::string_view inode, std::string_view dev, bool mayBeGone) {
  struct stat st {};
  if (::lstat(checked.c_str(), &st) != 0) {
    const int err = errno;
    if (mayBeGone && err == ENOENT) return true;
    log::Debug(kNotTheLoggedObject, {{"event_id", event.EventID},
                                     {"name", path.Name},
                                     {"path", checked},
                                     {"logged_inode", inode},
                                     {"logged_dev", dev},
                                     {"error", ErrnoText(err)}});
    return false;
  }
  if (const auto logged = loggedObject(inode, dev); logged && sameObject(st, *logged)) return true;
  log::Debug(kNotTheLoggedObject, {{"event_id", event.EventID},
                                   {"name", path.Name},
                                   {"path", checked},
                                   {"logged_inode", inode},
                                   {"logged_dev", dev},
                                   {"seen_inode", std::to_string(st.st_ino)},
                                   {"seen_dev", devText(st.st_dev)}});
  return false;
}

// Whether the host's `p` (the record's name, cleaned) is where the kernel
// went for a caller other than root. The caller may see another tree than
// the host's (a mount namespace of its own, with its folders bound over
// other users' homes), and the kernel logs names as the caller sees them;
// only the logged inodes and devices tell where the call happened. The
// directory of `p` must be the one the kernel looked the name up in, and
// the object at `p`, where there is one, the one it logged. A removed
// object is gone, and what has its name now is another one (the target of
// an overwriting rename): there the directory carries it.
bool namesLoggedObject(const AuditEvent& event, const pathEvent& path, std::string_view p) {
  const auto [dir, last] = SplitDirBase(p);
  if (last.empty()) {
    log::Debug(kNotTheLoggedObject, {{"event_id", event.EventID}, {"name", path.Name}, {"path", p}});
    return false;
  }
  if (!isLoggedObject(event, path, std::string(dir), path.ParentInode, path.ParentDev, false)) {
    return false;
  }
  return path.NameType == "DELETE" || isLoggedObject(event, path, std::string(p), path.Inode, path.Dev, true);
}

// The physical path of a record's name from a caller other than root, when
// it still leads where the kernel went: the name is walked when the event
// is handled, and by then the caller may have changed the tree it went
// through. Its directory part (all of it, when the name ends in "." or
// "..") is walked; the object itself must be the logged one, and a deleted
// name, whose object is gone, must sit in a directory that a PARENT record
// logged. A final link is not followed, as the directory calls do not.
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
  const std::string unjoined = relative ? event.CWD + "/" + path.Name : path.Name;
  if (const std::string_view bound = beyondWalkBounds(unjoined); !bound.empty()) {
    log::Debug("dot-dot path beyond the walk's bounds", {{"name", path.Name}, {"cwd", event.CWD}, {"bound", bound}});
    return std::nullopt;
  }
  std::string_view trimmed = unjoined;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto [parent, last] = SplitDirBase(trimmed);
  const bool whole = last == "." || last == "..";
  if (whole) last = {};
  if (deleted && whole) return std::nullopt;
  const std::string dir(whole ? trimmed : parent);
  Result<Fd> opened = openDirectory(dir);
  Result<OpenedPath> real = opened ? pathOf(*opened) : Fail(std::move(opened.error()));
  if (!real) {
    log::Debug("dot-dot path not resolvable", {{"path", unjoined}, {"dir", dir}, {"error", real.error()}});
    return std::nullopt;
  }
  const std::string joined = last.empty() ? real->path : JoinPath(real->path, last);
  const std::string& checked = deleted ? real->path : joined;
  struct stat st = real->st;
  // The final element is looked up in the directory just walked, so the
  // object checked is the one below the path read back.
  if (!deleted && !last.empty() && ::fstatat(opened->get(), std::string(last).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
                {"found_dev", devText(st.st_dev)}});
    return std::nullopt;
  }
  return joined;
}

// Whether a record's name, taken plainly (absolute, or relative to the
// working directory), is a watch path. Such a record counts whatever it
// names: a link on the way to a document root is one, and a link renamed
// over it is that path's change. The name is then placed as any other.
bool namesWatchPath(const docroots::Store& store, const AuditEvent& event, const pathEvent& path) {
  if (path.Name.empty() || HasDotDotElement(path.Name)) return false;
  if (path.Name.front() != '/' && watcher::PathNeedsDirfdContext(path, event)) return false;
  const std::optional<std::string> name = ResolveName(event.CWD, path.Name);
  return name && store.WatchPathToUsers.contains(*name);
}

}  // namespace

Impact ImpactOfEvent(const docroots::Store* store, const AuditEvent& event, const DirectoryPlacer& place) {
  Impact impact;
  if (store == nullptr) return impact;
  const bool root = callerIsRoot(event);
  for (const pathEvent& path : event.PathEvents) {
    if (!path.Mode.empty() && !path.Mode.starts_with(kDirectoryModePrefix) && !namesWatchPath(*store, event, path)) {
      log::Debug("skipping non-directory path", {{"path", path.Name}, {"mode", path.Mode}});
      continue;
    }
    if (path.Name.empty()) continue;
    std::string joined;
    std::string_view p;
    const bool relative = path.Name.front() != '/';
    if (relative && placedByParent(*store, event, path, place, impact)) continue;
    if (relative && watcher::PathNeedsDirfdContext(path, event)) {
      // Guessing by the working directory would name whoever works there:
      // anyone may work in a folder it can enter (another user's 0711
      // home) while naming another tree through a descriptor.
      log::Debug("descriptor-relative name not placed; scan wanted",
                 {{"event_id", event.EventID}, {"name", path.Name}, {"cwd", event.CWD}});
      impact.scanWanted = true;
      continue;
    }
    // Whether the name still has to be shown to be where the kernel went.
    bool unverified = !root;
    if (!root && HasDotDotElement(path.Name)) {
      // Lexical cleaning would let ".." undo a symbolic link that the kernel
      // followed, so a caller other than root could name any directory, the
      // base directory included, while creating one in its own tree.
      std::optional<std::string> real = verifiedPhysicalPath(event, path, relative);
      if (!real) {
        // Guessing by the working directory would let the caller pick the
        // user: it may work in another user's directory.
        log::Debug("dot-dot path not placed; scan wanted",
                   {{"event_id", event.EventID}, {"name", path.Name}, {"cwd", event.CWD}});
        impact.scanWanted = true;
        continue;
      }
      log::Debug("dot-dot path resolved physically", {{"name", path.Name}, {"cwd", event.CWD}, {"path", *real}});
      joined = std::move(*real);
      p = joined;
      unverified = false;  // the walk checked the object already
    } else if (IsCleanAbsolute(path.Name)) {
      p = path.Name;  // what ResolveName would return, without the copy
    } else if (std::optional<std::string> resolved = ResolveName(event.CWD, path.Name)) {
      joined = std::move(*resolved);
      p = joined;
    } else {
      log::Debug("relative path with no CWD; cannot resolve", {{"name", path.Name}});
      impact.scanWanted = true;
      continue;
    }
    const docroots::UserSet users = store->WatchPathToUsers.find(p);
    if (users.empty()) {
      log::Debug("path not monitored", {{"path", p}});
      continue;
    }
    // Only names that would name a user are looked at on the disk.
    if (unverified && !namesLoggedObject(event, path, p)) {
      impact.scanWanted = true;
      continue;
    }
    addUsers(users, "path matched user", "path", p, impact.users);
    addPath(p, impact.paths);
  }
  std::vector<std::string>& found = impact.users;
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return impact;
}

std::vector<std::string> UsersImpactedByEvent(const docroots::Store* store, const AuditEvent& event) {
  return ImpactOfEvent(store, event, {}).users;
}

}  // namespace penbox::handler
