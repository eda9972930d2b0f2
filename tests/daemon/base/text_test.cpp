#include "base/text.hpp"

#include <gtest/gtest.h>

namespace penbox {
namespace {

TEST(TrimSpace, BothEndsOnly) {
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

TEST(ToLower, AsciiLettersOnly) {
  EXPECT_EQ(ToLower("MKDIR"), "mkdir");
  EXPECT_EQ(ToLower("C000003E"), "c000003e");
  EXPECT_EQ(ToLower("a-Z_09@[`{\xc3\x84"), "a-z_09@[`{\xc3\x84");
  EXPECT_EQ(ToLower(""), "");
}

}  // namespace
}  // namespace penbox
