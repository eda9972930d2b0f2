/*
 * Hashes a byte string to 64 bits under a 16-byte key. Two little-endian key words seed the four
 * state words, compress absorbs the data eight bytes at a time, and a closing word and four more
 * rounds finish the mix.
 */
#include "reconcile/siphash.hpp"

#include <bit>
#include <cstring>

namespace penbox::docroots {
namespace {

std::uint64_t le64(const void* p) noexcept {
  std::uint64_t v = 0;
  // Copied, since the pointer need not be aligned for a 64-bit read.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

struct state {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t SipHash24(const SipKey& key, std::string_view data) noexcept {
  const std::uint64_t k0 = le64(key.data());
  const std::uint64_t k1 = le64(key.data() + 8);
  state s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(le64(data.data() + i));
  // The last word: the remaining bytes, and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) {
    // For 13 bytes, whole is 8 and bytes 8 to 12 shift by 0 to 32; at most seven remain, so the
    // length's byte stays clear. The unsigned char cast prevents sign extension.
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * (i - whole));
  }
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace penbox::docroots
