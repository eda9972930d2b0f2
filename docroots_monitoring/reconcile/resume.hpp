#pragma once
// Where a start reads the audit log from, given the checkpoint the last run
// left (reconcile/checkpoint_file.hpp), and what a checkpoint says of the
// file the tailer reads.
//
// A checkpoint is used only when the file it names is found, by device and
// inode, under the log's path or one of the rotated names beside it
// (<log>.1 the newest to <log>.99), with the same first bytes, at least as
// long as the offset, the offset at the start of a line, the line before it
// of the same stamp, and the file an audit log. Anything else means reading
// from the end, as without a checkpoint; the wrong file is never replayed.

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "reconcile/checkpoint_file.hpp"
#include "watcher/tailer.hpp"

namespace penbox {

// The first bytes of a log file that its fingerprint covers (fewer while
// the file is shorter).
inline constexpr std::uint64_t kFingerprintBytes = 256;
// Rotated files looked at: <log>.1 to <log>.<kMaxRotatedLogs>.
inline constexpr int kMaxRotatedLogs = 99;

// The fingerprint of the first `bytes` bytes of the file; an error when it
// is shorter.
Result<std::uint64_t> LogFingerprint(int fd, std::uint64_t bytes);
// The stamp (time:serial of msg=audit(...)) of the line that ends just
// before `offset`; empty at offset 0. Errors: "offset in the middle of a
// line", "the line before the offset is not an audit record", read errors.
Result<std::string> StampBefore(int fd, std::uint64_t offset);

// The checkpoint of the position `offset` in `file`: its identity,
// fingerprint and stamp. Errors as above; "the log file is still empty".
Result<docroots::Checkpoint> CheckpointOf(const watcher::LogFileRef& file, std::uint64_t offset);

// The files to read at start, oldest first, the checkpoint's file from its
// offset and each newer one from its start, the last being the one under
// `logPath`. The error says why the checkpoint cannot be used.
Result<std::vector<watcher::ResumeFile>> LocateResume(const std::string& logPath, const docroots::Checkpoint& cp);

}  // namespace penbox

namespace penbox {

// How far a checkpoint lies behind the log: the bytes after its offset in
// its file and in every newer one.
struct Lag {
  std::string file;  // the checkpoint's file
  std::uint64_t bytes = 0;
  std::size_t newerFiles = 0;
};
Result<Lag> CheckpointLag(const std::string& logPath, const docroots::Checkpoint& cp);

}  // namespace penbox
