#pragma once
// Small text helpers shared by the readers of configuration, tool output and
// the audit log.

#include <charconv>
#include <cstdint>
#include <cstring>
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

namespace detail {
// The n bytes at `from` (a word's size to twice that) to `to`, as two
// words that overlap.
template <class Word>
inline void copyTwoWords(char* to, const char* from, std::size_t n) noexcept {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Copies `text` to `to`. A text of up to sixteen bytes, as most per-line
// fields are, by two overlapping copies of a fixed size instead of a call.
inline void copyText(char* to, std::string_view text) noexcept {
  const char* from = text.data();
  const std::size_t n = text.size();
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    copyTwoWords<std::uint64_t>(to, from, n);
  } else if (n >= 4) {
    copyTwoWords<std::uint32_t>(to, from, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}
}  // namespace detail

// Replaces the text of `out` with `text`, which must not view `out`'s own
// storage. Where `out` has room, one copy and no call into the library: the
// per-line fields are short and their strings reused.
inline void AssignText(std::string& out, std::string_view text) {
  // The size handed to the callback is not used: when the string grows,
  // this library version hands it the new capacity instead.
  out.resize_and_overwrite(text.size(), [text](char* p, std::size_t) noexcept {
    detail::copyText(p, text);
    return text.size();
  });
}

}  // namespace penbox
