/*
 * Turns field positions found in an audit log line into values. The readers that take a FieldStart
 * get the whole line with it and give an empty result when the field was not found. Plain values
 * and paths share two helpers for quoted and bare text, so both agree on where a value ends. The
 * last two functions work on texts already cut out of the line.
 */
#include "watcher/values.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "watcher/syscalls.hpp"

namespace penbox::watcher {
namespace {

std::string_view bareValue(std::string_view line, std::size_t start) noexcept {
  const auto isValueEnd = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == kEnrichedSeparator;
  };
  const auto end = std::find_if(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(), isValueEnd);
  return line.substr(start, static_cast<std::size_t>(end - line.begin()) - start);
}

// Of a value whose opening quote is at `start`; empty without a closing quote.
std::string_view quotedValue(std::string_view line, std::size_t start) noexcept {
  const std::size_t close = line.find('"', start + 1);
  if (close == std::string_view::npos) return {};
  return line.substr(start + 1, close - start - 1);
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view valueAt(std::string_view line, FieldStart start) noexcept {
  if (!start.found) return {};
  if (start.pos < line.size() && line[start.pos] == '"') return quotedValue(line, start.pos);
  return bareValue(line, start.pos);
}

std::string pathValueAt(std::string_view line, FieldStart start) {
  if (!start.found || start.pos >= line.size()) return {};
  if (line[start.pos] == '"') return std::string(quotedValue(line, start.pos));
  const std::string_view hex = bareValue(line, start.pos);
  // "2F746D70" passes and decodes to "/tmp"; "(null)" passes too, its length being six, and is
  // turned away only in the loop, where "(n" is no hexadecimal byte.
  if (hex.size() % 2 != 0) return {};
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto byte = ParseWhole<unsigned char>(hex.substr(2 * i, 2), 16);
    if (!byte) return {};
    out[i] = static_cast<char>(*byte);
  }
  return out;
}

std::string_view eventIDAt(std::string_view line, FieldStart start) noexcept {
  if (!start.found) return {};
  const std::size_t close = line.find(')', start.pos);
  if (close == std::string_view::npos) return {};
  return line.substr(start.pos, close - start.pos);
}

std::string_view modeAt(std::string_view line, FieldStart start) noexcept {
  constexpr std::size_t kModePrefix = 3;
  // The subtraction is unsigned, so a found start must not lie beyond the line's end.
  if (!start.found || line.size() - start.pos < kModePrefix) return {};
  return line.substr(start.pos, kModePrefix);
}

std::optional<std::int64_t> itemsValue(std::string_view text) noexcept {
  // The number reader takes a minus sign but no plus sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this check "+-5" would lose its plus and be read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  return ParseWhole<std::int64_t>(text);
}

std::string syscallNameOf(std::string_view enriched, std::string_view raw, std::string_view arch) {
  if (!enriched.empty()) return ToLowerAscii(enriched);
  // all_of is true for an empty text, hence the separate test: only real digits may reach the
  // number lookup.
  if (raw.empty() || !std::all_of(raw.begin(), raw.end(), isDigit)) return ToLowerAscii(raw);
  if (const auto name = resolveSyscallNumber(ToLowerAscii(arch), raw)) return std::string(*name);
  return std::string(raw);
}

}  // namespace penbox::watcher
