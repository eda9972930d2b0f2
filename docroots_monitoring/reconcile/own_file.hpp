#pragma once
// The daemon's own files in its state folder (the state file, the audit log
// checkpoint) and the one way each is read and replaced.
//
// Such a file is read only when it is a regular file of the daemon's user
// that neither group nor others may write, in a folder of the daemon's user
// that neither group nor others may write (no link is followed). It is
// replaced through a temporary next to it under a name with a random part,
// created exclusively without following links (another name drawn when one
// is taken), mode 0600, written, flushed and renamed over it, and the folder
// flushed; never over anything that does not begin with the file's magic.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace penbox::docroots {

// Fills `out` with random bytes (getrandom).
using RandomFill = std::function<Status(std::span<std::uint8_t> out)>;
Status SystemRandom(std::span<std::uint8_t> out);

// The checks of the file and its folder are base/owned's (OwnedAlone,
// FolderOwnedAlone), which the log and the metrics file share.

// The whole file at `path`, checked as above; at most `maxBytes`. Errors
// name the cause ("writable by group or others", ...); ENOENT is kept when
// the file does not exist.
Result<std::string> ReadOwnFile(const std::string& path, std::size_t maxBytes);

// Replaces the file at `path` with `bytes`, which begin with `magic`. Makes
// the folder (0700) when it is missing. Refuses, writing nothing, when the
// folder is not the daemon's alone or something that does not begin with
// `magic` stands at `path` ("not a <kind>, left as it is until it is moved
// away"); on any failure the file there is left as it was.
Status ReplaceOwnFile(const std::string& path, std::string_view magic, std::string_view kind, std::string_view bytes,
                      const RandomFill& random = SystemRandom);

}  // namespace penbox::docroots
