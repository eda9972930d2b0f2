#include "watcher/parse.hpp"

#include <charconv>
#include <cstring>

namespace penbox::watcher {
namespace {

constexpr std::string_view kEventStampKey = "msg=audit(";

// The first occurrence of `key` in `text` at or after `from`. (A hand-made
// SIMD search measured no faster on the mixed log of a hardened host: 268-276
// against 273-277 ms per million lines.)
std::size_t findKey(std::string_view text, std::string_view key, std::size_t from) noexcept {
  return text.find(key, from);
}

// A bare value: from `start` up to the first byte that ends it.
std::string_view bareValue(std::string_view line, std::size_t start) noexcept {
  std::size_t end = start;
  while (end < line.size() && !isValueEnd(line[end])) ++end;
  return line.substr(start, end - start);
}

// A quoted value whose opening quote is at `start`; empty without a closing
// quote.
std::string_view quotedValue(std::string_view line, std::size_t start) noexcept {
  const std::size_t close = line.find('"', start + 1);
  if (close == std::string_view::npos) return {};
  return line.substr(start + 1, close - start - 1);
}

constexpr int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

FieldStart findFieldStart(std::string_view line, std::string_view key) noexcept {
  if (key.empty()) return {0, true};
  // A quote byte opens or closes a quoted stretch and is never the start of
  // a match itself.
  if (key.front() == '"') return {};
  // Candidates are the occurrences of the key; one counts when no quoted
  // stretch covers it and it stands at a field boundary. `from` is a
  // position known to be outside quotes, with no quote between it and the
  // current candidate's search start.
  std::size_t from = 0;
  std::size_t candidate = key.size() < 2 ? line.find(key) : findKey(line, key, 0);
  auto next = [&](std::size_t at) { return key.size() < 2 ? line.find(key, at) : findKey(line, key, at); };
  while (candidate != std::string_view::npos) {
    const void* quote = std::memchr(line.data() + from, '"', candidate - from);
    if (quote == nullptr) {
      if (candidate == 0 || isAuditSep(line[candidate - 1])) return {candidate + key.size(), true};
      from = candidate;
      candidate = next(candidate + 1);
      continue;
    }
    // An unbalanced quote hides everything behind it.
    const auto open = static_cast<std::size_t>(static_cast<const char*>(quote) - line.data());
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    from = close + 1;
    if (candidate < from) candidate = next(from);
  }
  return {};
}

std::string_view extractValue(std::string_view line, std::string_view key) noexcept {
  const FieldStart start = findFieldStart(line, key);
  if (!start.found) return {};
  if (start.pos < line.size() && line[start.pos] == '"') return quotedValue(line, start.pos);
  return bareValue(line, start.pos);
}

std::string parseAuditPathField(std::string_view line, std::string_view key) {
  const FieldStart start = findFieldStart(line, key);
  if (!start.found || start.pos >= line.size()) return {};
  if (line[start.pos] == '"') return std::string(quotedValue(line, start.pos));
  const std::string_view token = bareValue(line, start.pos);
  if (token.empty() || token.size() % 2 != 0 || !isHexString(token)) return {};
  std::string out(token.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>((hexDigit(token[2 * i]) << 4) | hexDigit(token[2 * i + 1]));
  }
  return out;
}

bool isHexString(std::string_view s) noexcept {
  for (const char c : s) {
    if (hexDigit(c) < 0) return false;
  }
  return true;
}

bool isAllDigits(std::string_view s) noexcept {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view parseEventID(std::string_view line) noexcept {
  const FieldStart start = findFieldStart(line, kEventStampKey);
  if (!start.found) return {};
  const std::size_t close = line.find(')', start.pos);
  if (close == std::string_view::npos) return {};
  return line.substr(start.pos, close - start.pos);
}

std::string parseSyscallName(std::string_view line) {
  if (const std::string_view enriched = extractValue(line, "SYSCALL="); !enriched.empty()) {
    return lowerCase(enriched);
  }
  const std::string_view raw = parseSyscall(line);
  if (raw.empty()) return {};
  if (!isAllDigits(raw)) return lowerCase(raw);
  if (const auto name = resolveSyscallNumber(parseArch(line), raw)) return std::string(*name);
  return std::string(raw);
}

std::string_view parseSyscall(std::string_view line) noexcept { return extractValue(line, "syscall="); }

std::string parseArch(std::string_view line) { return lowerCase(extractValue(line, "arch=")); }

Result<std::int64_t> parseItems(std::string_view line) {
  const std::string_view text = extractValue(line, "items=");
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !isAllDigits(digits)) {
    return Fail(Errorf("parse items \"{}\": invalid syntax", text));
  }
  // std::from_chars takes a minus sign but no plus sign.
  const std::string_view number = text[0] == '+' ? digits : text;
  std::int64_t value = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) {
    return Fail(Errorf("parse items \"{}\": value out of range", text));
  }
  return value;
}

std::string_view parseMode(std::string_view line) noexcept {
  constexpr std::size_t kModePrefix = 3;
  const FieldStart start = findFieldStart(line, "mode=");
  if (!start.found || line.size() - start.pos < kModePrefix) return {};
  return line.substr(start.pos, kModePrefix);
}

std::string_view parseKey(std::string_view line) noexcept { return extractValue(line, "key="); }
std::string_view parseA0(std::string_view line) noexcept { return extractValue(line, "a0="); }
std::string_view parseA2(std::string_view line) noexcept { return extractValue(line, "a2="); }
std::string_view parseNameType(std::string_view line) noexcept { return extractValue(line, "nametype="); }
std::string parseCWD(std::string_view line) { return parseAuditPathField(line, "cwd="); }
std::string parseName(std::string_view line) { return parseAuditPathField(line, "name="); }
std::string_view parseInode(std::string_view line) noexcept { return extractValue(line, "inode="); }
std::string_view parseDev(std::string_view line) noexcept { return extractValue(line, "dev="); }
std::string_view parseUID(std::string_view line) noexcept { return extractValue(line, "uid="); }
std::string_view parseEUID(std::string_view line) noexcept { return extractValue(line, "euid="); }
std::string_view parseOp(std::string_view line) noexcept { return extractValue(line, "op="); }
std::string parseDecodedKey(std::string_view line) { return parseAuditPathField(line, "key="); }

}  // namespace penbox::watcher
