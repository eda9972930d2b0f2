/*
 * Judges by type, owner and mode whether a file or folder is the daemon's own, measured against
 * its effective uid.
 */
#include "base/owned.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace penbox {

Status OwnedAlone(const struct stat& st, std::string_view what) {
  if (st.st_uid != ::geteuid()) {
    return Fail(Errorf("{} is owned by uid {}, not by the daemon's uid {}", what, st.st_uid, ::geteuid()));
  }
  // One of the two bits is enough: 0775 fails, 0755 passes, and 1777 fails despite its sticky bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Errorf("{} is writable by group or others (mode {:04o})", what, st.st_mode & 07777));
  }
  return {};
}

Status FolderOwnedAlone(const std::string& dir) {
  struct stat st {};
  // Follows links, so a linked folder is judged by its target.
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("stat folder " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{} is not a folder", dir));
  return OwnedAlone(st, "folder " + dir);
}

Status AbsentOrOurs(int dirFd, const std::string& name, std::string_view what) {
  struct stat st {};
  // Looks at the name itself: a symbolic link fails the regular file test below, wherever it
  // points.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno(fmt::format("stat {}", what), errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file, left as it is", what));
  if (st.st_uid != ::geteuid()) {
    return Fail(Errorf("{} is owned by uid {}, not by the daemon's uid {}; left as it is", what, st.st_uid,
                       ::geteuid()));
  }
  return {};
}

}  // namespace penbox
