/*
 * Looks up entries of the system-call table by name or by number with linear scans, and checks the
 * table's order and flags at compile time.
 */
#include "watcher/syscalls.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace penbox::watcher {
namespace {

constexpr bool numbersAscend() {
  for (std::size_t i = 1; i < kSyscallTable.size(); ++i) {
    if (kSyscallTable[i - 1].number >= kSyscallTable[i].number) return false;
  }
  return true;
}
static_assert(numbersAscend(), "the table is ordered by number, each number once");

constexpr bool twoDirfdsAreAtDirfd() {
  // Lets code test atDirfd() first and twoDirfds() only within it, without missing an entry.
  return std::ranges::all_of(kSyscallTable, [](const SyscallInfo& s) { return !s.twoDirfds() || s.atDirfd(); });
}
static_assert(twoDirfdsAreAtDirfd());

}  // namespace

// Flags are not consulted: "readlinkat" is found although it is not allowed.
const SyscallInfo* findSyscall(std::string_view name) noexcept {
  const auto* it = std::ranges::find(kSyscallTable, name, &SyscallInfo::name);
  return it == kSyscallTable.end() ? nullptr : it;
}

std::optional<std::string_view> resolveSyscallNumber(std::string_view arch, std::string_view number) noexcept {
  if (arch != kArchX86_64) return std::nullopt;
  // Table keys are decimal texts without leading zeros.
  if (number.size() > 1 && number[0] == '0') return std::nullopt;
  const auto n = ParseWhole<int>(number);
  if (!n) return std::nullopt;
  const auto* it = std::ranges::find(kSyscallTable, *n, &SyscallInfo::number);
  // 267 is in the table as readlinkat but lacks kSyscallAllowed, so it gets no name, like an
  // unlisted number.
  if (it == kSyscallTable.end() || !it->allowed()) return std::nullopt;
  return it->name;
}

}  // namespace penbox::watcher
