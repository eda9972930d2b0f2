#include "watcher/syscalls.hpp"

#include <algorithm>
#include <cstdint>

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

constexpr bool namesAreUnique() {
  for (std::size_t i = 0; i < kSyscalls.size(); ++i) {
    for (std::size_t j = i + 1; j < kSyscalls.size(); ++j) {
      if (kSyscalls[i].name == kSyscalls[j].name) return false;
    }
  }
  return true;
}
static_assert(namesAreUnique(), "each name once");

// The entries by name in an open-addressed table (FNV-1a, linear probing),
// mostly empty so that a name not in it ends its probe at once.
constexpr std::uint32_t nameHash(std::string_view name) noexcept {
  std::uint32_t h = 2166136261U;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619U;
  }
  return h;
}

constexpr std::size_t kNameSlots = 256;
static_assert(kSyscalls.size() * 4 <= kNameSlots);

// Slots hold an index into kSyscalls (not a pointer: pointer comparisons
// are no constant expressions in sanitizer builds); kEmptySlot when free.
constexpr std::uint8_t kEmptySlot = 0xff;
static_assert(kSyscalls.size() < kEmptySlot);

constexpr auto kByName = [] {
  std::array<std::uint8_t, kNameSlots> slots{};
  slots.fill(kEmptySlot);
  for (std::size_t k = 0; k < kSyscalls.size(); ++k) {
    std::size_t i = nameHash(kSyscalls[k].name) % kNameSlots;
    while (slots[i] != kEmptySlot) i = (i + 1) % kNameSlots;
    slots[i] = static_cast<std::uint8_t>(k);
  }
  return slots;
}();

}  // namespace

const SyscallInfo* findSyscall(std::string_view name) noexcept {
  for (std::size_t i = nameHash(name) % kNameSlots; kByName[i] != kEmptySlot; i = (i + 1) % kNameSlots) {
    if (kSyscalls[kByName[i]].name == name) return &kSyscalls[kByName[i]];
  }
  return nullptr;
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
