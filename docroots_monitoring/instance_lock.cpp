#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/owned.hpp"
#include "base/paths.hpp"

namespace penbox {

std::string StateLockPath(std::string_view statePath) { return fmt::format("{}.lock", statePath); }

namespace {

// An open-file-description lock: tied to the descriptor like flock, but
// F_OFD_GETLK can ask whether one is held without taking it, so a -check
// never makes a starting daemon find its lock busy.
struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// The lock is the daemon's own file, under the state file's rules: in a
// folder only the daemon's user can write to, and a regular file of that
// user; never through a link. Otherwise another user could hold the lock
// (no daemon would start) or fake a running daemon to -check.
// O_NONBLOCK: a FIFO planted at the name does not hold the open up.
Result<Fd> openLockFile(const std::string& path, int flags) {
  if (auto alone = FolderOwnedAlone(std::string(SplitDirBase(path).dir)); !alone) return Fail(alone.error());
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) return Fail(Error::FromErrno(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: not a regular file", path));
  if (auto alone = OwnedAlone(st, path); !alone) return Fail(alone.error());
  return fd;
}

}  // namespace

Result<std::optional<Fd>> LockState(std::string_view statePath) {
  const std::string path = StateLockPath(statePath);
  const std::string dir(SplitDirBase(path).dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno("make folder " + dir, errno));
  auto fd = openLockFile(path, O_RDWR | O_CREAT);
  if (!fd) return Fail(std::move(fd.error()));
  struct flock lock = wholeFile(F_WRLCK);
  if (::fcntl(fd->get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return std::optional<Fd>();
    return Fail(Error::FromErrno(path, errno));
  }
  return std::optional<Fd>(std::move(*fd));
}

Result<StateLock> StateLocked(std::string_view statePath) {
  const std::string path = StateLockPath(statePath);
  auto fd = openLockFile(path, O_RDONLY);
  if (!fd) {
    if (fd.error().Is(ENOENT)) return StateLock::NoFile;
    return Fail(std::move(fd.error()));
  }
  // A read lock is what a reader could take; it is refused while the
  // daemon holds its write lock.
  struct flock lock = wholeFile(F_RDLCK);
  if (::fcntl(fd->get(), F_OFD_GETLK, &lock) != 0) return Fail(Error::FromErrno(path, errno));
  return lock.l_type != F_UNLCK ? StateLock::Held : StateLock::Free;
}

}  // namespace penbox
