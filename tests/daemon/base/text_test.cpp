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

TEST(ToLowerAscii, OnlyAsciiLettersChange) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"No Rules", "no rules"},
      {"AZaz@[`{09", "azaz@[`{09"},
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // UTF-8 bytes stay as they are
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ToLowerAscii(in), want) << '"' << in << '"';
  }
}

// One string given texts of every size in turn (short ones of each copy
// width among them), growing past its room and shrinking again: it holds
// exactly the last one each time.
TEST(AssignText, HoldsExactlyTheTextGiven) {
  // 50 bytes after 40: a growth to less than twice the room, where the
  // library makes more room than asked.
  const std::string long1(40, 'a');
  const std::string long2(50, 'b');
  const std::string long3(300, 'c');
  const std::string_view texts[] = {"",    "x",       "fifteen bytes..", long1,   long2,
                                     "",    long3,     "short",           long1,   "",
                                     "ab",  "abc",     "abcd",            "seven", "eight.8!",
                                     "sixteen bytes..!", "seventeen bytes..", "y"};
  std::string out;
  for (const std::string_view text : texts) {
    AssignText(out, text);
    EXPECT_EQ(out, text);
    EXPECT_EQ(out.size(), text.size());
    EXPECT_EQ(out.c_str()[out.size()], '\0');
  }
}

}  // namespace
}  // namespace penbox
