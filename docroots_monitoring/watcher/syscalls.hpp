#pragma once
// The system calls that the audit log reading knows, in one table: their
// numbers on x86-64, which of them start an event, and which resolve a
// relative name against a directory descriptor. Every set of system calls
// that the assembler, the filter and the handler ask about is a question to
// this table.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace penbox::watcher {

enum SyscallFlag : unsigned {
  // An event is assembled for it.
  kSyscallAllowed = 1U << 0,
  // A relative name is resolved against the directory descriptor in A0,
  // which may be AT_FDCWD.
  kSyscallAtDirfd = 1U << 1,
  // Two such descriptors: A0 for the old name, A2 for the new one.
  kSyscallTwoDirfds = 1U << 2,
  // The descriptor is the second argument (symlinkat: target, descriptor,
  // name); the assembler keeps it as A0.
  kSyscallDirfdSecond = 1U << 3,
};

struct SyscallInfo {
  int number;             // on x86-64
  std::string_view name;  // lower case, as the assembler names the call
  unsigned flags;

  constexpr bool allowed() const noexcept { return (flags & kSyscallAllowed) != 0; }
  constexpr bool atDirfd() const noexcept { return (flags & kSyscallAtDirfd) != 0; }
  constexpr bool twoDirfds() const noexcept { return (flags & kSyscallTwoDirfds) != 0; }
  constexpr bool dirfdSecond() const noexcept { return (flags & kSyscallDirfdSecond) != 0; }
};

// By ascending number.
inline constexpr std::array<SyscallInfo, 45> kSyscallTable{{
    {1, "write", kSyscallAllowed},
    {2, "open", kSyscallAllowed},
    {18, "pwrite64", kSyscallAllowed},
    {20, "writev", kSyscallAllowed},
    {76, "truncate", kSyscallAllowed},
    {77, "ftruncate", kSyscallAllowed},
    {82, "rename", kSyscallAllowed},
    {83, "mkdir", kSyscallAllowed},
    {84, "rmdir", kSyscallAllowed},
    {85, "creat", kSyscallAllowed},
    {86, "link", kSyscallAllowed},
    {87, "unlink", kSyscallAllowed},
    {88, "symlink", kSyscallAllowed},
    {90, "chmod", kSyscallAllowed},
    {91, "fchmod", kSyscallAllowed},
    {92, "chown", kSyscallAllowed},
    {93, "fchown", kSyscallAllowed},
    {94, "lchown", kSyscallAllowed},
    {132, "utime", kSyscallAllowed},
    {133, "mknod", kSyscallAllowed},
    {188, "setxattr", kSyscallAllowed},
    {189, "lsetxattr", kSyscallAllowed},
    {190, "fsetxattr", kSyscallAllowed},
    {197, "removexattr", kSyscallAllowed},
    {198, "lremovexattr", kSyscallAllowed},
    {199, "fremovexattr", kSyscallAllowed},
    {235, "utimes", kSyscallAllowed},
    {257, "openat", kSyscallAllowed | kSyscallAtDirfd},
    {258, "mkdirat", kSyscallAllowed | kSyscallAtDirfd},
    {259, "mknodat", kSyscallAllowed | kSyscallAtDirfd},
    {260, "fchownat", kSyscallAllowed | kSyscallAtDirfd},
    {261, "futimesat", kSyscallAllowed},
    {263, "unlinkat", kSyscallAllowed | kSyscallAtDirfd},
    {264, "renameat", kSyscallAllowed | kSyscallAtDirfd | kSyscallTwoDirfds},
    {265, "linkat", kSyscallAllowed | kSyscallAtDirfd | kSyscallTwoDirfds},
    {266, "symlinkat", kSyscallAllowed | kSyscallAtDirfd | kSyscallDirfdSecond},
    {267, "readlinkat", kSyscallAtDirfd},
    {268, "fchmodat", kSyscallAllowed | kSyscallAtDirfd},
    {269, "faccessat", kSyscallAtDirfd},
    {280, "utimensat", kSyscallAllowed | kSyscallAtDirfd},
    {285, "fallocate", kSyscallAllowed},
    {295, "pwritev", kSyscallAllowed},
    {316, "renameat2", kSyscallAllowed | kSyscallAtDirfd | kSyscallTwoDirfds},
    {328, "pwritev2", kSyscallAllowed},
    {437, "openat2", kSyscallAllowed},
}};

// The entry of a system-call name (lower case, exact), or null.
const SyscallInfo* findSyscall(std::string_view name) noexcept;

// Architecture code of x86-64 as the audit log writes it.
inline constexpr std::string_view kArchX86_64 = "c000003e";

// The name of a system-call number (decimal, no leading zeros) under an
// audit architecture code: only the allowed calls of x86-64 have one. Both
// levels must match.
std::optional<std::string_view> resolveSyscallNumber(std::string_view arch, std::string_view number) noexcept;

}  // namespace penbox::watcher
