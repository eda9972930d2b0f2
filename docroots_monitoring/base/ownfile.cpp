/*
 * Turns a stat result into an error or success by testing owner first, then write bits; the folder
 * check stats its path and ends in that same test.
 */
#include "base/ownfile.hpp"

#include <unistd.h>

#include <cerrno>

namespace penbox {

Status ownedAlone(const struct stat& st, std::string_view what) {
  if (st.st_uid != ::geteuid()) {
    return Fail(Errorf("{} is owned by uid {}, not by the daemon's uid {}", what, st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask drops the file type bits: a folder's st_mode 040775 is shown as 0775.
    return Fail(Errorf("{} is writable by group or others (mode {:04o})", what, st.st_mode & 07777));
  }
  return {};
}

Status folderOwnedAlone(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("stat folder " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{} is not a folder", dir));
  return ownedAlone(st, "folder " + dir);
}

}  // namespace penbox
