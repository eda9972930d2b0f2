#pragma once
// What stands at a watch path, as far as a regeneration cares: nothing, or
// one directory entry named by its device, inode and birth time. Contents,
// modes and other times are left out on purpose: only a made, removed,
// renamed or replaced entry changes what the control tool would generate.
// The birth time tells a replaced entry from the one before it when the file
// system hands out the same inode number again; where the file system keeps
// no birth time, (device, inode) is all there is, and a replacement that
// reuses the inode number goes unnoticed.
//
// The state file keeps these identities across restarts, and the users
// still owed a regeneration by name. It holds no path texts, only a keyed
// 64-bit hash of each (SipHash-2-4 under a random key drawn anew for each
// write), so that it stays small and nobody can aim a path at another's:
//   header   8 bytes magic, u32 version (2), u32 zero, u64 record count,
//            u64 bytes of owed names, 16 bytes hash key, u64 checksum
//            (the keyed hash of the records and the names)
//   records  sorted by hash: u64 path hash, u64 device, u64 inode,
//            u64 birth time (ns since the epoch, 0 unknown)
//   names    each owed user's name followed by a line feed
// in the host's byte order (the file never leaves the host). Format 1 (no
// key, FNV-1a hashes, no birth times, no names) is still read.
//
// The file is the daemon's own: it is read only when it is a regular file of
// the daemon's user that neither group nor others may write, in a folder of
// the daemon's user that neither group nor others may write, and never
// written over anything that is not a state file.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "reconcile/own_file.hpp"
#include "reconcile/siphash.hpp"

namespace penbox::docroots {

struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;   // 0: nothing there
  std::uint64_t born = 0;  // birth time in ns since the epoch; 0: not known
  bool operator==(const Identity&) const = default;
};

inline constexpr Identity kAbsent{0, 0, 0};
// Not looked at yet: the first look takes what it finds as the baseline.
inline constexpr Identity kUnknownIdentity{UINT64_MAX, UINT64_MAX, UINT64_MAX};

// The entry at `path` itself (statx without following a final link, asking
// for the birth time). Absent when a component is missing or not a
// directory; an error otherwise ("statx <path>: <reason>").
Result<Identity> IdentityOf(const char* path);

// True when both name the same entry: the same device and inode, and the
// same birth time where both know one. A birth time known on one side only
// (a file system without them, a record of format 1) decides nothing.
bool SameEntry(const Identity& a, const Identity& b) noexcept;

// "absent", "unknown", or "inode <ino> on <major>:<minor>[ born <s>.<ns>]".
std::string IdentityText(const Identity& id);
// "<major>:<minor>"
std::string DeviceText(std::uint64_t dev);

struct StateRecord {
  std::uint64_t pathHash = 0;
  Identity id;
};

inline constexpr std::uint32_t kStateVersion = 2;
inline constexpr std::string_view kStateMagic{"PBXDRID\n", 8};
inline constexpr std::size_t kStateHeaderBytes = 56;
inline constexpr std::size_t kStateRecordBytes = 32;
// A larger file is refused as corrupt rather than read into memory.
inline constexpr std::size_t kMaxStateBytes = 256U * 1024U * 1024U;

// What a state file holds.
struct State {
  std::uint32_t version = kStateVersion;  // as read; a write is always kStateVersion
  SipKey key{};                           // the path hash's key (format 2)
  std::vector<StateRecord> records;       // sorted by hash when read
  std::vector<std::string> owed;          // users owed a regeneration

  // The path's hash as this file computes it.
  std::uint64_t HashOf(std::string_view path) const noexcept;
  // The stored identity of `path`, or kUnknownIdentity.
  Identity Find(std::string_view path) const noexcept;
};

// The keyed path hash of format 2.
std::uint64_t PathHash(const SipKey& key, std::string_view path) noexcept;


// The state file at `path`, checked as above. Errors: "read state <path>:
// <cause>", with ENOENT kept when the file does not exist; the cause names
// the problem ("not a state file", "writable by group or others", ...).
Result<State> ReadStateFile(const std::string& path);

// Replaces the file at `path` with `state` (records sorted here, written in
// the current format with state.key): a temporary next to it under a name
// with a random part, created exclusively without following links (another
// name drawn when one is taken), mode 0600, written, flushed and renamed over
// it, and the folder flushed. Refuses, writing nothing, when the folder is
// not the daemon's alone or something other than a state file stands at
// `path`; on any failure the file there is left as it was. Errors: "write
// state <path>: <cause>".
Status WriteStateFile(const std::string& path, State state, const RandomFill& random = SystemRandom);

}  // namespace penbox::docroots
