#pragma once
// The records that the audit log reading hands to the rest of the daemon, and
// how their relative names are to be read.

#include <compare>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/ratelimit.hpp"
#include "watcher/syscalls.hpp"

namespace penbox::watcher {

// Where a line of the audit log begins: the tailer's number of the file it
// was read from (the files it opened, counted from 1 in the order it read
// them; 0 for lines from nowhere) and its offset in that file. Ordered as
// the lines were read.
struct LogPos {
  std::uint32_t file = 0;
  std::uint64_t offset = 0;
  auto operator<=>(const LogPos&) const = default;
};

// One kept PATH record.
struct pathEvent {
  std::string Name;      // decoded path as logged; empty for (null) or an undecodable value
  std::string Mode;      // first three bytes of the octal mode ("040" for a directory); may be empty
  std::string NameType;  // "CREATE", "DELETE", "NORMAL" or "MOVE"
  // The object's inode number (decimal) and device (hexadecimal
  // "major:minor", such as "fe:00") as logged; empty when the record has none.
  std::string Inode{};
  std::string Dev{};
  // The same of the directory that the kernel looked the name up in: the
  // PARENT record that belongs to this one. Empty when no PARENT record of
  // the event does, or when those that do disagree.
  std::string ParentInode{};
  std::string ParentDev{};
};

// One system call as assembled from the audit log.
struct AuditEvent {
  std::int64_t created = 0;  // wall-clock seconds at which the SYSCALL line was handled
  std::string EventID;       // "<seconds>.<millis>:<serial>"
  std::string Key;           // the rule key as written, "(null)" when the rule had none
  std::string A0;            // first argument (symlinkat: its descriptor, the second), hexadecimal as logged
  std::string A2;            // third argument; only for renameat, renameat2 and linkat
  std::int64_t items = 0;    // PATH records still expected; 0 once emitted
  std::string SysCall;       // lower-case name, or the number when unknown
  std::string CWD;           // decoded working directory; empty without a CWD record
  std::vector<pathEvent> PathEvents;
  std::string UID;           // the caller's real and effective user IDs as logged (decimal);
  std::string EUID;          // empty when the SYSCALL record has none
  // The PARENT records (Name, Inode and Dev set), in log order. A PARENT
  // record's name is the directory part of its child's name as logged, or,
  // for a name without one, the working directory (whatever directory the
  // call really looked the name up in: its identity is the truth).
  std::vector<pathEvent> Parents;
  // The table entry of SysCall, as the assembler found it; null for an
  // event made elsewhere, whose call is then looked up by name.
  const SyscallInfo* Call = nullptr;
  // Where its SYSCALL line begins, and the assembler's number of the
  // hand-over it was completed in (0: not followed; see Assembler::Handed).
  LogPos logPos{};
  std::uint64_t handOver = 0;
};

// The completed events of one batch of lines, in log order; never empty.
using EventBatch = std::vector<AuditEvent>;

// True for the two texts of AT_FDCWD as logged: "ffffffffffffff9c", "ffffff9c".
bool IsATFDCWD(std::string_view arg) noexcept;

// True when the record's name, if relative, is relative to a directory
// descriptor other than the working directory.
bool PathNeedsDirfdContext(const pathEvent& path, const AuditEvent& event);

// The warn record about such a name, the filter's and impact resolution's
// alike, through a rate limit that carries its message (outside activity can
// repeat such names without bound), counted per calling user: the call,
// its descriptors and the name.
// The record names the caller's source line.
void WarnDirfdPath(log::RateLimit& records, const AuditEvent& event, const pathEvent& path,
                   const std::source_location& where = std::source_location::current());

}  // namespace penbox::watcher
