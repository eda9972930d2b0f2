/*
 * Reads single fields of an audit log line in two steps: findFieldStart walks the line's field
 * boundaries to the key, then a reader takes the value at that position as plain text, decoded
 * path, mode or event identity. The second step stands alone, so a caller that already knows a
 * field's start can skip the walk. Each by-name call walks again from the start of the line. Views
 * returned point into the line, the system-call table or the caller's scratch text, and last no
 * longer than those do.
 */
#include "watcher/parse.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace penbox::watcher {
namespace {

// The digits of a decimal number with an optional sign; empty when the
// text is no such number.
std::string_view signedDigits(std::string_view text) noexcept {
  // Only one sign is taken off: "-12" gives "12", while "+-1" gives nothing. A sign alone leaves
  // no digits and so also counts as no number.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  return isAllDigits(digits) ? digits : std::string_view();
}

constexpr int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char lowerCaseByte(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void lowerCaseInto(std::string_view s, std::string& out) {
  AssignText(out, s);
  for (char& c : out) c = lowerCaseByte(c);
}

// `s` in lower case: `s` itself when it has no upper-case byte (as the
// names in the log have none), else its copy in `scratch`.
std::string_view lowerCased(std::string_view s, std::string& scratch) {
  // The result may point into `scratch`, so the caller must keep that string alive and unchanged
  // while using the view.
  if (std::all_of(s.begin(), s.end(), [](char c) { return lowerCaseByte(c) == c; })) return s;
  lowerCaseInto(s, scratch);
  return scratch;
}

std::string lowerCase(std::string_view s) {
  std::string out;
  lowerCaseInto(s, out);
  return out;
}

}  // namespace

FieldStart findFieldStart(std::string_view line, std::string_view key) noexcept {
  if (key.empty()) return {0, true};
  // A quote byte opens or closes a quoted stretch and is never the start of
  // a match itself.
  if (key.front() == '"') return {};
  FieldStart start;
  FieldWalk(line).walk([&](std::size_t at) {
    // Returning true ends the walk, so the first matching field wins. With "a0=" at byte 10, the
    // value starts at 13.
    if (!line.substr(at).starts_with(key)) return false;
    start = {at + key.size(), true};
    return true;
  });
  return start;
}

std::string_view extractValue(std::string_view line, std::string_view key) noexcept {
  return valueAt(line, findFieldStart(line, key));
}

void decodePathValueAt(std::string_view line, FieldStart start, std::string& out) {
  out.clear();
  // A field name that ends the line, such as a final "name=", has its value start at line.size();
  // reading a byte there would be out of range.
  if (!start.found || start.pos >= line.size()) return;
  if (line[start.pos] == '"') {
    AssignText(out, detail::quotedValue(line, start.pos));
    return;
  }
  const std::string_view token = detail::bareValue(line, start.pos);
  // Everything is checked before `out` grows, so hexDigit cannot return -1 in the loop below.
  // "(null)" has an even length, six, and is turned away by the digit test.
  if (token.empty() || token.size() % 2 != 0 || !isHexString(token)) return;
  out.resize(token.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit is the high half of the byte: "2F" gives 2 * 16 + 15 = 47, a slash.
    out[i] = static_cast<char>((hexDigit(token[2 * i]) << 4) | hexDigit(token[2 * i + 1]));
  }
}

std::string parseAuditPathField(std::string_view line, std::string_view key) {
  std::string out;
  decodePathValueAt(line, findFieldStart(line, key), out);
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
  return eventIDAt(line, findFieldStart(line, kEventStampKey));
}

std::string_view syscallNameOf(std::string_view enriched, std::string_view raw, std::string_view arch,
                               std::string& scratch) {
  if (!enriched.empty()) return lowerCased(enriched, scratch);
  // isAllDigits is true for an empty text, so emptiness is tested separately to keep an absent
  // number away from the table look-up.
  if (raw.empty() || !isAllDigits(raw)) return lowerCased(raw, scratch);
  // The architecture compares in lower case.
  const bool x86_64 = arch.size() == kArchX86_64.size() &&
                      std::equal(arch.begin(), arch.end(), kArchX86_64.begin(),
                                 [](char a, char b) { return lowerCaseByte(a) == b; });
  // Any architecture other than x86_64 is passed on as an empty text. A number that does not
  // resolve is returned as its digits.
  if (const auto name = resolveSyscallNumber(x86_64 ? kArchX86_64 : std::string_view(), raw)) return *name;
  return raw;
}

std::string parseSyscallName(std::string_view line) {
  std::string scratch;
  // Copied into a string before `scratch` goes out of scope, since the view may point into it.
  return std::string(
      syscallNameOf(extractValue(line, "SYSCALL="), parseSyscall(line), extractValue(line, "arch="), scratch));
}

std::string_view parseSyscall(std::string_view line) noexcept { return extractValue(line, "syscall="); }

std::string parseArch(std::string_view line) { return lowerCase(extractValue(line, "arch=")); }

std::optional<std::int64_t> itemsValue(std::string_view text) noexcept {
  const std::string_view digits = signedDigits(text);
  // This also covers an empty text, which makes text[0] below valid.
  if (digits.empty()) return std::nullopt;
  // The number reader takes a minus sign but no plus sign.
  return ParseWhole<std::int64_t>(text[0] == '+' ? digits : text);
}

Result<std::int64_t> parseItems(std::string_view line) {
  const std::string_view text = extractValue(line, "items=");
  if (const auto value = itemsValue(text)) return *value;
  // itemsValue does not say why it failed, so the digits are looked at again: "12x" or an absent
  // field is invalid syntax, while 9223372036854775808, one above the largest value, is out of
  // range.
  if (signedDigits(text).empty()) return Fail(Errorf("parse items \"{}\": invalid syntax", text));
  return Fail(Errorf("parse items \"{}\": value out of range", text));
}

std::string_view modeAt(std::string_view line, FieldStart start) noexcept {
  constexpr std::size_t kModePrefix = 3;
  // `start` must come from this same line: its pos is then at most line.size() and the subtraction
  // cannot wrap. A final "mode=04" leaves two bytes and gives an empty text.
  if (!start.found || line.size() - start.pos < kModePrefix) return {};
  return line.substr(start.pos, kModePrefix);
}

std::string_view parseMode(std::string_view line) noexcept { return modeAt(line, findFieldStart(line, "mode=")); }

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
// Unlike parseKey, this turns a bare 6162 into "ab"; a bare key that is not hexadecimal comes back
// empty.
std::string parseDecodedKey(std::string_view line) { return parseAuditPathField(line, "key="); }

}  // namespace penbox::watcher
