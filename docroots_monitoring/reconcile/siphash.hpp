#pragma once
// SipHash-2-4: a keyed 64-bit hash. The state file names its paths by this
// hash under a random key that only the file holds, so that nobody can
// choose a path whose hash equals another user's.

#include <array>
#include <cstdint>
#include <string_view>

namespace penbox::docroots {

using SipKey = std::array<std::uint8_t, 16>;

// The 64-bit result of SipHash-2-4 of `data` under `key`, read as a
// little-endian number as the algorithm's reference prints it.
std::uint64_t SipHash24(const SipKey& key, std::string_view data) noexcept;

}  // namespace penbox::docroots
