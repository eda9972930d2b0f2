#include "watcher/syscalls.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

// A name as up to sixteen of its bytes in two words: the first and the
// last eight (overlapping) when it has eight or more, else the first and
// last four in one word, else its bytes. With the length this tells names
// of up to sixteen bytes apart, each read with a few loads.
struct NameKey {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;

  friend constexpr bool operator==(const NameKey&, const NameKey&) = default;
};

constexpr std::uint64_t littleEndianWord(const char* p, std::size_t n) noexcept {
  std::uint64_t word = 0;
  if (std::is_constant_evaluated() || std::endian::native != std::endian::little || (n != 4 && n != 8)) {
    for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  } else {
    std::memcpy(&word, p, n);
  }
  return word;
}

constexpr NameKey nameKey(std::string_view name) noexcept {
  const std::size_t n = name.size();
  if (n >= 8) return {littleEndianWord(name.data(), 8), littleEndianWord(name.data() + n - 8, 8)};
  if (n >= 4) return {littleEndianWord(name.data(), 4) | littleEndianWord(name.data() + n - 4, 4) << 32, 0};
  return {littleEndianWord(name.data(), n), 0};
}

constexpr std::size_t kNameSlots = 256;
static_assert(kSyscalls.size() * 4 <= kNameSlots);

constexpr std::size_t nameSlot(const NameKey& key, std::size_t size) noexcept {
  const std::uint64_t h = (key.head ^ (key.tail * 0x9e3779b97f4a7c15ULL) ^ size) * 0xff51afd7ed558ccdULL;
  return static_cast<std::size_t>(h >> 56) % kNameSlots;
}

constexpr auto kKeys = [] {
  std::array<NameKey, kSyscalls.size()> keys{};
  for (std::size_t k = 0; k < kSyscalls.size(); ++k) keys[k] = nameKey(kSyscalls[k].name);
  return keys;
}();

// The entries by name in an open-addressed table (linear probing), mostly
// empty so that a name not in it ends its probe at once. Slots hold an
// index into kSyscalls (not a pointer: pointer comparisons are no constant
// expressions in sanitizer builds); kEmptySlot when free.
constexpr std::uint8_t kEmptySlot = 0xff;
static_assert(kSyscalls.size() < kEmptySlot);

constexpr auto kByName = [] {
  std::array<std::uint8_t, kNameSlots> slots{};
  slots.fill(kEmptySlot);
  for (std::size_t k = 0; k < kSyscalls.size(); ++k) {
    std::size_t i = nameSlot(kKeys[k], kSyscalls[k].name.size());
    while (slots[i] != kEmptySlot) i = (i + 1) % kNameSlots;
    slots[i] = static_cast<std::uint8_t>(k);
  }
  return slots;
}();

}  // namespace

const SyscallInfo* findSyscall(std::string_view name) noexcept {
  const NameKey key = nameKey(name);
  for (std::size_t i = nameSlot(key, name.size()); kByName[i] != kEmptySlot; i = (i + 1) % kNameSlots) {
    const std::size_t k = kByName[i];
    if (kKeys[k] == key && kSyscalls[k].name.size() == name.size() &&
        (name.size() <= 16 || kSyscalls[k].name == name)) {
      return &kSyscalls[k];
    }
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
