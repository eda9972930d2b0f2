/*
 * Checks two ASCII-only text helpers, one that trims white space and one that lowers case, against
 * tables that include non-ASCII bytes and embedded NULs.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace penbox {
namespace {

TEST(TrimSpace, BothEndsOnly) {
  // The rows with a NUL give their length, since a view made from a plain literal would end at the
  // first NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  log_file = /var/log/audit/audit.log \r", "log_file = /var/log/audit/audit.log"},
      {"\tx\t", "x"},
      {"a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII white space
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << '"' << in << '"';
  }
}

TEST(ToLowerAscii, OnlyAsciiLettersChange) {
  // "@", "[", "`" and "{" sit right beside the letter ranges in ASCII, so a bound that is off by
  // one would show.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"No Rules", "no rules"},
      {"AZaz@[`{09", "azaz@[`{09"},
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // UTF-8 bytes stay as they are
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
      {"C000003E", "c000003e"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ToLowerAscii(in), want) << '"' << in << '"';
  }
}

}  // namespace
}  // namespace penbox
