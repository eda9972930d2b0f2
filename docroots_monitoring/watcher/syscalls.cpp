#include "watcher/syscalls.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace penbox::watcher {
namespace {

constexpr bool numbersAscend() {
  for (std::size_t i = 1; i < kSyscalls.size(); ++i) {
    if (kSyscalls[i - 1].number >= kSyscalls[i].number) return false;
  }
  return kSyscalls.front().number >= 0;
}
static_assert(numbersAscend(), "the table is ordered by number, each number once");

constexpr bool twoDirfdsAreAtDirfd() {
  return std::ranges::all_of(kSyscalls, [](const SyscallInfo& s) { return !s.twoDirfds() || s.atDirfd(); });
}
static_assert(twoDirfdsAreAtDirfd());

constexpr int kMaxSyscallNumber = kSyscalls.back().number;

// Direct index from number to the allowed call's name; empty for numbers
// without one.
constexpr auto kAllowedByNumber = [] {
  std::array<std::string_view, kMaxSyscallNumber + 1> table{};
  for (const auto& s : kSyscalls) {
    if (s.allowed()) table[static_cast<std::size_t>(s.number)] = s.name;
  }
  return table;
}();

// The table's entries ordered by name, for a binary search.
constexpr auto kByName = [] {
  std::array<const SyscallInfo*, kSyscalls.size()> sorted{};
  for (std::size_t i = 0; i < kSyscalls.size(); ++i) sorted[i] = &kSyscalls[i];
  std::ranges::sort(sorted, {}, &SyscallInfo::name);
  return sorted;
}();
static_assert(std::ranges::adjacent_find(kByName, {}, &SyscallInfo::name) == kByName.end(),
              "each name once");

}  // namespace

const SyscallInfo* findSyscall(std::string_view name) noexcept {
  const auto it = std::ranges::lower_bound(kByName, name, {}, &SyscallInfo::name);
  return it != kByName.end() && (*it)->name == name ? *it : nullptr;
}

std::optional<std::string_view> resolveSyscallNumber(std::string_view arch, std::string_view number) noexcept {
  if (arch != kArchX86_64) return std::nullopt;
  // Table keys are decimal texts without leading zeros.
  if (number.empty() || (number.size() > 1 && number[0] == '0')) return std::nullopt;
  const auto n = ParseWhole<unsigned>(number);
  if (!n || *n > static_cast<unsigned>(kMaxSyscallNumber)) return std::nullopt;
  const std::string_view name = kAllowedByNumber[*n];
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace penbox::watcher
