#pragma once
// The audit log checkpoint: how far the daemon has handled the audit log,
// kept in a small file of its own beside the state file, so that a start
// after a crash reads on from there instead of from the log's end.
//
//   PBXDRCK\n                      magic
//   log <device> <inode>           the log file the offset lies in
//   fingerprint <bytes> <hash>     SipHash-2-4 (zero key) of its first bytes,
//                                  since inode numbers are reused
//   offset <n>                     the first line not yet handled
//   stamp <time:serial>            of the line that ends at the offset
//                                  ("-" at offset 0)
//   owed <user>                    each user owed at that point
//   sum <hash>                     SipHash-2-4 (zero key) of all lines above
//
// Numbers are decimal, hashes 16 hex digits. The file is one of the daemon's
// own (reconcile/own_file.hpp): it is read and replaced as the state file is.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "reconcile/own_file.hpp"

namespace penbox::docroots {

inline constexpr std::string_view kCheckpointMagic{"PBXDRCK\n", 8};
// A larger file is refused as damaged: the owed names are a few MiB at most.
inline constexpr std::size_t kMaxCheckpointBytes = 64U * 1024U * 1024U;

struct Checkpoint {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t fingerprintBytes = 0;
  std::uint64_t fingerprint = 0;
  std::uint64_t offset = 0;
  std::string stamp;  // empty at offset 0
  std::vector<std::string> owed;
  bool operator==(const Checkpoint&) const = default;
};

// The checkpoint's file beside the state file.
std::string CheckpointPathFor(std::string_view statePath);

std::string FormatCheckpoint(const Checkpoint& checkpoint);
// The "sum" line that ends a file whose lines above are `body`.
std::string CheckpointSumLine(std::string_view body);
// Errors name what is wrong ("not a checkpoint", "checksum mismatch", ...).
Result<Checkpoint> ParseCheckpoint(std::string_view bytes);

// Errors: "read checkpoint <path>: <cause>", ENOENT kept when there is none.
Result<Checkpoint> ReadCheckpointFile(const std::string& path);
// Errors: "write checkpoint <path>: <cause>".
Status WriteCheckpointFile(const std::string& path, const Checkpoint& checkpoint,
                           const RandomFill& random = SystemRandom);

}  // namespace penbox::docroots
