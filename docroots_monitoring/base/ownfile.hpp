#pragma once
// The daemon's own files (its state, its lock) and the folders that hold
// them are its alone: of the daemon's user and writable by nobody else, so
// that no other user can plant, replace or rename anything there.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace penbox {

// `st` (of a file or folder, named `what` in the error) is owned by the
// daemon's effective user and not writable by group or others.
Status ownedAlone(const struct stat& st, std::string_view what);

// `dir` is a folder (a link to one counts) owned alone. A folder writable by
// others is refused even when sticky: another user could still make the
// daemon's names in it first.
Status folderOwnedAlone(const std::string& dir);

}  // namespace penbox
