#pragma once
// The daemon's own files (its log, its state file, its metrics file) and
// the folders they are in: nothing is read as its own, appended to or
// renamed over unless it is. A file is the daemon's when it is a regular
// file of the daemon's user; a folder when it is of the daemon's user and
// neither group nor others may write it (a sticky bit changes nothing: in a
// folder others may write, anyone may place what the daemon then opens).

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace penbox {

// Of the daemon's user and not writable by group or others. Errors: "<what>
// is owned by uid N, not by the daemon's uid M", "<what> is writable by
// group or others (mode 0777)".
Status OwnedAlone(const struct stat& st, std::string_view what);

// The folder `dir` (links followed: a link to the daemon's folder is as
// good) is the daemon's alone. Errors: "stat folder <dir>: <reason>", "<dir>
// is not a folder", or OwnedAlone's with "folder <dir>".
Status FolderOwnedAlone(const std::string& dir);

// What stands at `name` in the open folder `dirFd` (not followed when a
// link) is nothing, or a regular file of the daemon's user. Errors: "<what>
// is not a regular file, left as it is", OwnedAlone's owner error.
Status AbsentOrOurs(int dirFd, const std::string& name, std::string_view what);

}  // namespace penbox
