#pragma once
// Small text helpers shared by the readers of configuration, tool output and
// the audit log.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace penbox {

// The ASCII white space of the C locale: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// `s` without the white space at either end.
constexpr std::string_view TrimSpace(std::string_view s) noexcept {
  const std::size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

// `s` with A-Z turned into a-z and every other byte as it is, whatever the
// locale: the tool texts and system-call names compared here are ASCII.
inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole of `text` as a number in `base`; nothing when it is empty, holds
// anything else, or does not fit.
template <class T>
std::optional<T> ParseWhole(std::string_view text, int base = 10) noexcept {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace penbox
