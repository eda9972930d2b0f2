// The logger's record format under arbitrary keys and values: a record is
// always exactly one line, and reading its fields back (bare up to a space,
// or quoted with the escapes the logger writes) gives the bytes that went in.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "replay_main.hpp"

namespace {

// Turns fuzz input into a message and attributes, has the logger format them, then parses the
// resulting line with an independent reader and compares each text with what went in. The entry
// point calls readToken alternately for key and value; each call consumes its token from the front
// of the shared view, leaving the separator for the caller to check. Escapes go through hexValue,
// and code points then through appendUtf8. A mismatch ends in abort, which the fuzzer sees as a
// crash.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::uint32_t hexValue(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 0x10 | 0xf = 31.
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else std::abort();  // the logger writes lower-case hexadecimal only
  }
  return v;
}

// Reads one token at the front of `s`; aborts on anything the logger must
// never write.
std::string readToken(std::string_view& s) {
  std::string out;
  if (s.empty() || s.front() != '"') {
    // A bare token also ends at '=', so an unquoted '=' inside a value is left in front and fails
    // the caller's check for a space.
    const std::size_t end = s.find_first_of(" =");
    out = std::string(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return out;
  }
  s.remove_prefix(1);
  for (;;) {
    if (s.empty()) std::abort();  // unterminated quote
    const char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (s.empty()) std::abort();
    const char e = s.front();
    s.remove_prefix(1);
    switch (e) {
      case '"': case '\\': out.push_back(e); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': out.push_back(static_cast<char>(hexValue(s.substr(0, 2)))); s.remove_prefix(2); break;
      case 'u': appendUtf8(out, hexValue(s.substr(0, 4))); s.remove_prefix(4); break;
      case 'U': appendUtf8(out, hexValue(s.substr(0, 8))); s.remove_prefix(8); break;
      default: std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is split at 0xFF bytes into a message and key/value texts.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    // The end of input counts as a separator, tested first so that in[i] is not read there. The
    // cast matters where char is signed, since 0xFF would otherwise compare as -1.
    if (i == in.size() || static_cast<unsigned char>(in[i]) == 0xFF) {
      parts.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  while (parts.size() < 3 || parts.size() % 2 == 0) parts.emplace_back();
  std::vector<penbox::log::Attr> attrs;
  // The padding above leaves an odd count of at least three, so every key has a value. Four parts
  // m, k, v, z become five, giving k=v and z with an empty value.
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) attrs.push_back({parts[i], penbox::log::Value(parts[i + 1])});
  const std::vector<std::string> list(parts.begin() + 1, parts.end());
  attrs.push_back({"list", penbox::log::Value(list)});

  const std::string line = penbox::log::FormatRecord(penbox::WallTime{}, penbox::log::Level::Info, parts[0],
                                                     attrs, std::source_location::current());
  // Must be checked on the raw line, because readToken would accept an unescaped line break as an
  // ordinary character.
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) std::abort();

  std::string_view rest(line);
  std::vector<std::pair<std::string, std::string>> fields;
  while (!rest.empty()) {
    std::string key = readToken(rest);
    if (rest.empty() || rest.front() != '=') std::abort();
    rest.remove_prefix(1);
    std::string value = readToken(rest);
    fields.emplace_back(std::move(key), std::move(value));
    if (!rest.empty()) {
      if (rest.front() != ' ') std::abort();
      rest.remove_prefix(1);
    }
  }
  // time, level, source, msg, then the attributes.
  if (fields.size() != 4 + attrs.size()) std::abort();
  if (fields[3].first != "msg" || fields[3].second != parts[0]) std::abort();
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    std::string value;
    attrs[i].value.AppendText(value);
    if (fields[4 + i].first != attrs[i].key || fields[4 + i].second != value) std::abort();
  }
  return 0;
}
