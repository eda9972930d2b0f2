#pragma once
// Stateless readers of single fields of one audit log line (as delivered by
// the tailer: without its newline).
//
// A field name counts only at the start of the line or right behind a space
// or tab, and never inside a double-quoted value. A value is either quoted
// (the text between the quotes, nothing unescaped), or bare, ending at a
// space, tab, carriage return, line feed, or the 0x1d byte that the enriched
// log format puts between the raw fields and the interpreted ones. Absent or
// malformed fields give an empty text; only the item count reports an error.
//
// The readers that return std::string_view return a view into the line.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/errors.hpp"
#include "watcher/syscalls.hpp"

namespace penbox::watcher {

// The index of the lowest set bit of a nonzero mask (of a block's bytes, of
// keys), widened without a sign extension.
inline std::size_t lowestBit(unsigned mask) noexcept { return static_cast<unsigned>(__builtin_ctz(mask)); }

#if defined(__SSE2__)
// Of the sixteen bytes at `p`, those that are one of `bytes`: bit i for
// p[i]. The line scans below all ask this of a block.
template <class... Bytes>
inline unsigned bytesAmong(const char* p, Bytes... bytes) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_setzero_si128();
  ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(bytes)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first `c` in `s` at or after `from`; npos when there is none. For the
// short distances within a line: sixteen bytes at a time, without a call.
inline std::size_t findByte(std::string_view s, std::size_t from, char c) noexcept {
  std::size_t at = from;
#if defined(__SSE2__)
  for (; at < s.size() && s.size() - at >= 16; at += 16) {
    if (const unsigned hit = bytesAmong(s.data() + at, c); hit != 0) {
      return at + lowestBit(hit);
    }
  }
#endif
  for (; at < s.size(); ++at) {
    if (s[at] == c) return at;
  }
  return std::string_view::npos;
}

// Where the value of a field begins.
struct FieldStart {
  std::size_t pos = 0;  // byte index of the value's first byte; 0 when not found
  bool found = false;
};

// Separators in front of a field name.
constexpr bool isAuditSep(char c) noexcept { return c == ' ' || c == '\t'; }

// The byte that the enriched format writes between raw and interpreted fields.
inline constexpr char kEnrichedSeparator = '\x1d';

// Bytes that end a bare value.
constexpr bool isValueEnd(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == kEnrichedSeparator;
}

// The first occurrence of `key` (for example "a0=") outside double quotes
// that stands at the start of the line or behind a separator. An empty key
// is found at 0.
FieldStart findFieldStart(std::string_view line, std::string_view key) noexcept;

// The field boundaries of one line, from left to right: the start of the
// line and every position right behind a separator, outside double quotes.
// Every quote byte opens or closes a quoted stretch; an unbalanced one hides
// the rest of the line. Separators and quotes are found sixteen bytes at a
// time.
class FieldWalk {
 public:
  explicit FieldWalk(std::string_view line) noexcept : line_(line) {}

  // Calls visit(at) for each boundary `at` with at least one byte behind
  // it, from left to right, until visit returns true; the next call goes on
  // behind that boundary. False once the line has no more boundaries. The
  // walk's place is kept in locals while it runs.
  template <class Visit>
  bool walk(Visit&& visit) {
    if (over_) return false;
    const char* p = line_.data();
    const std::size_t n = line_.size();
    std::size_t block = block_;
    unsigned mask = mask_;
    if (!started_) {
      started_ = true;
      if (n == 0) {
        over_ = true;
        return false;
      }
      mask = marks(0);
      if (visit(std::size_t{0})) {
        mask_ = mask;
        return true;
      }
    }
    for (;;) {
      while (mask == 0) {
        if (n - block <= kBlock) {
          over_ = true;
          return false;
        }
        block += kBlock;
        mask = marks(block);
      }
      const std::size_t at = block + lowestBit(mask);
      mask &= mask - 1;
      if (p[at] == '"') {
        const std::size_t close = findByte(line_, at + 1, '"');
        if (close == std::string_view::npos || close + 1 >= n) {
          over_ = true;
          return false;
        }
        block = close + 1;
        mask = marks(block);
        continue;
      }
      if (at + 1 >= n) {
        over_ = true;
        return false;
      }
      if (visit(at + 1)) {
        block_ = block;
        mask_ = mask;
        return true;
      }
    }
  }

 private:
  static constexpr std::size_t kBlock = 16;

  // The separators and quotes of the (up to) sixteen bytes at `from`: bit i
  // for byte from + i.
  unsigned marks(std::size_t from) const noexcept {
    const std::size_t len = std::min(kBlock, line_.size() - from);
    const char* p = line_.data() + from;
#if defined(__SSE2__)
    if (len == kBlock) return bytesAmong(p, ' ', '\t', '"');
#endif
    unsigned mask = 0;
    for (std::size_t i = 0; i < len; ++i) {
      if (isAuditSep(p[i]) || p[i] == '"') mask |= 1U << i;
    }
    return mask;
  }

  std::string_view line_;
  std::size_t block_ = 0;  // the block's first byte
  unsigned mask_ = 0;      // bit i: byte block_ + i is a separator or quote not yet passed
  bool started_ = false;
  bool over_ = false;      // no boundary left
};

// A set of field keys (at most 32, none empty or longer than sixteen bytes,
// none beginning with a quote) for LineFields: which keys begin with each
// byte, and their bytes as two words for a quick comparison.
template <std::size_t N>
struct FieldKeys {
  static_assert(N > 0 && N <= 32);
  std::array<std::string_view, N> names;
  std::array<std::uint32_t, 256> byFirstByte{};  // bit k: names[k] begins with the byte
  std::array<std::uint8_t, N> lengths{};         // of names[k]
  // names[k]'s bytes 0-7 and 8-15, little-endian, and which of them are set.
  std::array<std::uint64_t, N> head{};
  std::array<std::uint64_t, N> headMask{};
  std::array<std::uint64_t, N> tail{};
  std::array<std::uint64_t, N> tailMask{};

  constexpr explicit FieldKeys(const std::array<std::string_view, N>& keys) : names(keys) {
    for (std::size_t k = 0; k < N; ++k) {
      if (names[k].empty() || names[k].size() > 16 || names[k].front() == '"') throw "unusable field key";
      byFirstByte[static_cast<unsigned char>(names[k].front())] |= 1U << k;
      lengths[k] = static_cast<std::uint8_t>(names[k].size());
      for (std::size_t i = 0; i < names[k].size(); ++i) {
        const std::uint64_t byte = static_cast<unsigned char>(names[k][i]);
        (i < 8 ? head : tail)[k] |= byte << (8 * (i % 8));
        (i < 8 ? headMask : tailMask)[k] |= std::uint64_t{0xff} << (8 * (i % 8));
      }
    }
  }
};

// Several fields of one line found in one walk: start(k) is what
// findFieldStart(line, keys.names[k]) gives once the walk has passed it. The
// walk goes only as far as asked, and stops once every key is found.
template <std::size_t N>
class LineFields {
 public:
  LineFields(std::string_view line, const FieldKeys<N>& keys) noexcept : line_(line), keys_(keys), walk_(line) {}

  // Walks on until field k is found (true) or the line has no more fields.
  bool walkTo(std::size_t k) noexcept {
    scan(1U << k);
    return (found_ >> k & 1U) != 0;
  }
  void walkAll() noexcept { scan(kAll); }
  FieldStart start(std::size_t k) const noexcept {
    return (found_ >> k & 1U) != 0 ? FieldStart{starts_[k], true} : FieldStart{};
  }

 private:
  static constexpr std::uint32_t kAll = N == 32 ? ~0U : (1U << N) - 1;

  // Walks until every key of `want` is found or the line ends.
  void scan(std::uint32_t want) noexcept {
    std::uint32_t found = found_;
    if ((found & want) == want) return;
    walk_.walk([&](std::size_t at) {
      // Most boundaries begin no key still looked for.
      const std::uint32_t candidates = keys_.byFirstByte[static_cast<unsigned char>(line_[at])] & ~found;
      if (candidates == 0) return false;
      const std::uint32_t before = found;
      found = check(at, candidates, found);
      return found != before && (found & want) == want;
    });
    found_ = found;
  }

  // Adds the keys among `candidates` that stand at boundary `at`.
  std::uint32_t check(std::size_t at, std::uint32_t candidates, std::uint32_t found) noexcept {
    for (std::uint32_t m = candidates; m != 0; m &= m - 1) {
      const std::size_t k = lowestBit(m);
      if (!matches(at, k)) continue;
      starts_[k] = at + keys_.lengths[k];
      found |= 1U << k;
    }
    return found;
  }

  bool matches(std::size_t at, std::size_t k) const noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      if (line_.size() - at >= 16) {
        std::uint64_t words[2];
        std::memcpy(words, line_.data() + at, sizeof words);
        return ((words[0] & keys_.headMask[k]) ^ keys_.head[k]) == 0 &&
               ((words[1] & keys_.tailMask[k]) ^ keys_.tail[k]) == 0;
      }
    }
    return line_.substr(at).starts_with(keys_.names[k]);
  }

  std::string_view line_;
  const FieldKeys<N>& keys_;
  FieldWalk walk_;
  std::array<std::size_t, N> starts_;  // of the keys found
  std::uint32_t found_ = 0;            // bit k: key k found
};

// The field that opens the event stamp: "msg=audit(<stamp>)".
inline constexpr std::string_view kEventStampKey = "msg=audit(";

namespace detail {
// isValueEnd by the byte's value, one look-up a byte.
inline constexpr std::array<bool, 256> kValueEnds = [] {
  std::array<bool, 256> ends{};
  for (std::size_t c = 0; c < ends.size(); ++c) ends[c] = isValueEnd(static_cast<char>(c));
  return ends;
}();

// A bare value: from `start` up to the first byte that ends it. Sixteen
// bytes at a time while the line has them.
inline std::string_view bareValue(std::string_view line, std::size_t start) noexcept {
  std::size_t end = start;
#if defined(__SSE2__)
  for (; line.size() - end >= 16; end += 16) {
    if (const unsigned mask = bytesAmong(line.data() + end, ' ', '\t', '\r', '\n', kEnrichedSeparator); mask != 0) {
      return line.substr(start, end + lowestBit(mask) - start);
    }
  }
#endif
  while (end < line.size() && !kValueEnds[static_cast<unsigned char>(line[end])]) ++end;
  return line.substr(start, end - start);
}

// A quoted value whose opening quote is at `start`; empty without a closing
// quote.
inline std::string_view quotedValue(std::string_view line, std::size_t start) noexcept {
  const std::size_t close = findByte(line, start + 1, '"');
  if (close == std::string_view::npos) return {};
  return line.substr(start + 1, close - start - 1);
}

}  // namespace detail

// The readers below on a value whose start is already known.
inline std::string_view valueAt(std::string_view line, FieldStart start) noexcept {
  if (!start.found) return {};
  if (start.pos < line.size() && line[start.pos] == '"') return detail::quotedValue(line, start.pos);
  return detail::bareValue(line, start.pos);
}
// The path decoding of parseAuditPathField into `out` (replacing its text).
void decodePathValueAt(std::string_view line, FieldStart start, std::string& out);
inline std::string_view eventIDAt(std::string_view line, FieldStart start) noexcept {
  if (!start.found) return {};
  const std::size_t close = findByte(line, start.pos, ')');
  if (close == std::string_view::npos) return {};
  return line.substr(start.pos, close - start.pos);
}
std::string_view modeAt(std::string_view line, FieldStart start) noexcept;
// An items text as parseItems reads it; nothing when it is no number.
std::optional<std::int64_t> itemsValue(std::string_view text) noexcept;
// parseSyscallName from the values of "SYSCALL=", "syscall=" and "arch=":
// a view of one of them or of the system-call table, or of `scratch`, which
// holds a name that had to be lower-cased.
std::string_view syscallNameOf(std::string_view enriched, std::string_view raw, std::string_view arch,
                               std::string& scratch);

// The value as written: quotes removed, nothing decoded. Empty when absent or
// when a quoted value lacks its closing quote.
std::string_view extractValue(std::string_view line, std::string_view key) noexcept;

// A path field: a quoted value as written, or a bare value decoded from
// hexadecimal (two digits a byte). A bare value that is empty, of odd length
// or not hexadecimal (such as "(null)") gives an empty text.
std::string parseAuditPathField(std::string_view line, std::string_view key);

// True when every byte is a hexadecimal digit (also for an empty text).
bool isHexString(std::string_view s) noexcept;
// True when every byte is a decimal digit (also for an empty text).
bool isAllDigits(std::string_view s) noexcept;

// The event identity: the text between "msg=audit(" and the next ")".
std::string_view parseEventID(std::string_view line) noexcept;

// The system call's name in lower case: the enriched SYSCALL= field when
// present, else the number resolved through resolveSyscallNumber, else the
// raw value (lower-cased unless it is a number).
std::string parseSyscallName(std::string_view line);
std::string_view parseSyscall(std::string_view line) noexcept;  // raw "syscall="
std::string parseArch(std::string_view line);                   // "arch=", lower-cased

// "items=" as a signed 64-bit decimal integer (optional sign).
Result<std::int64_t> parseItems(std::string_view line);

// The three bytes after "mode=", whatever they are ("040" for a directory);
// empty when fewer than three follow.
std::string_view parseMode(std::string_view line) noexcept;

std::string_view parseKey(std::string_view line) noexcept;       // "key=", raw
std::string_view parseA0(std::string_view line) noexcept;        // "a0="
std::string_view parseA2(std::string_view line) noexcept;        // "a2="
std::string_view parseNameType(std::string_view line) noexcept;  // "nametype="
std::string parseCWD(std::string_view line);                     // "cwd=", decoded
std::string parseName(std::string_view line);                    // "name=", decoded

// Of a PATH record: the object's inode number (decimal) and device
// (hexadecimal "major:minor"), as logged. Whole field names only: "rdev="
// is another field.
std::string_view parseInode(std::string_view line) noexcept;  // "inode="
std::string_view parseDev(std::string_view line) noexcept;    // "dev="

// The caller's real and effective user IDs as logged (decimal). Whole field
// names only: "auid=", "suid=", "fsuid=" and "ouid=" are other fields.
std::string_view parseUID(std::string_view line) noexcept;   // "uid="
std::string_view parseEUID(std::string_view line) noexcept;  // "euid="

// Of a CONFIG_CHANGE record: the operation ("add_rule", "remove_rule", ...),
// and the rule key decoded like a path field (quotes removed, a key logged
// in hexadecimal decoded; empty for "(null)").
std::string_view parseOp(std::string_view line) noexcept;  // "op="
std::string parseDecodedKey(std::string_view line);        // "key=", decoded

// Record types, told by the literal beginning of the line only.
constexpr bool isSyscallRecord(std::string_view line) noexcept { return line.starts_with("type=SYSCALL"); }
constexpr bool isCWDRecord(std::string_view line) noexcept { return line.starts_with("type=CWD"); }
constexpr bool isPathRecord(std::string_view line) noexcept { return line.starts_with("type=PATH"); }
constexpr bool isConfigChangeRecord(std::string_view line) noexcept {
  return line.starts_with("type=CONFIG_CHANGE ");
}

}  // namespace penbox::watcher
