#pragma once
// Small text helpers shared by the readers of configuration and tool output.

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

}  // namespace penbox
