#pragma once
// The daemon's instance lock: one daemon per state file, and a way for
// -check to tell a running daemon from rules a killed one left.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/fd.hpp"

namespace penbox {

// The lock a running daemon holds beside its state file, "<state>.lock",
// so that -check can tell a daemon that runs from rules a killed one left.
std::string StateLockPath(std::string_view statePath);
// Takes the lock for the rest of the process (the descriptor is to be kept
// open); nothing when another daemon runs with the same state file. Makes
// the state folder (0700) when it is missing. Both here and below, a lock
// file that is a link, not a regular file, not of the daemon's user or
// writable by others, or in a folder that is not the daemon's alone
// (writable by group or others, sticky or not) is an error.
Result<std::optional<Fd>> LockState(std::string_view statePath);
// Whether a daemon holds the lock, without taking it or making anything.
// No lock file says nothing: no daemon of this version ever ran with that
// state file, yet one with another may run.
enum class StateLock { Held, Free, NoFile };
Result<StateLock> StateLocked(std::string_view statePath);

}  // namespace penbox
