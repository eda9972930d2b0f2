#pragma once
// What stands at a watch path, as far as a regeneration cares: nothing, or
// one directory entry named by its device and inode. Contents, modes and
// times are left out on purpose: only a made, removed, renamed or replaced
// entry changes what the control tool would generate.
//
// The state file keeps these identities across restarts. It holds no path
// texts, only a 64-bit hash of each, so that it stays at 24 bytes per watch
// path:
//   header  8 bytes magic, u32 version, u32 zero, u64 record count,
//           u64 checksum of the records
//   records sorted by hash: u64 path hash, u64 device, u64 inode
// in the host's byte order (the file never leaves the host).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace penbox::docroots {

struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;  // 0: nothing there
  bool operator==(const Identity&) const = default;
};

inline constexpr Identity kAbsent{0, 0};
// Not looked at yet: the first look takes what it finds as the baseline.
inline constexpr Identity kUnknownIdentity{UINT64_MAX, UINT64_MAX};
// Stored for a path whose owner was still to be regenerated when the state
// was written: it equals no real identity, so the next start regenerates.
inline constexpr Identity kOwedIdentity{UINT64_MAX, 0};

// The entry at `path` itself (lstat: a final link is not followed). Absent
// when a component is missing or not a directory; an error otherwise
// ("lstat <path>: <reason>").
Result<Identity> IdentityOf(const char* path);

// "absent", "unknown", or "inode <ino> on <major>:<minor>".
std::string IdentityText(const Identity& id);

// FNV-1a, 64 bits: paths are hashed once per state write and read.
std::uint64_t PathHash(std::string_view path) noexcept;

struct StateRecord {
  std::uint64_t pathHash = 0;
  Identity id;
};

inline constexpr std::uint32_t kStateVersion = 1;
inline constexpr std::string_view kStateMagic{"PBXDRID\n", 8};
inline constexpr std::size_t kStateHeaderBytes = 32;
inline constexpr std::size_t kStateRecordBytes = 24;
// A larger file is refused as corrupt rather than read into memory.
inline constexpr std::size_t kMaxStateBytes = 256U * 1024U * 1024U;

// The records of the state file at `path`, sorted by hash. Errors: "read
// state <path>: <cause>", with ENOENT kept when the file does not exist.
// Links are not followed; only a regular file is read.
Result<std::vector<StateRecord>> ReadStateFile(const std::string& path);

// Replaces the file at `path` with `records` (sorted here): a temporary file
// next to it, created exclusively without following links, mode 0600,
// written, flushed and renamed over it, and the folder flushed. Errors:
// "write state <path>: <cause>".
Status WriteStateFile(const std::string& path, std::vector<StateRecord> records);

// The stored identity of a path hash in sorted records, or kUnknownIdentity.
Identity FindStored(const std::vector<StateRecord>& sorted, std::uint64_t pathHash) noexcept;

}  // namespace penbox::docroots
