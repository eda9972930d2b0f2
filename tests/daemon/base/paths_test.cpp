#include "base/paths.hpp"

#include <gtest/gtest.h>

namespace penbox {
namespace {

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/home/", "/home"},
      {"/home//web1///public_html", "/home/web1/public_html"},
      {"/home/./web1/.", "/home/web1"},
      {"/home/web1/..", "/home"},
      {"/home/../etc", "/etc"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"./a/", "a"},
      {"a/./b/./", "a/b"},
      {"/a/b/c/../../d", "/a/d"},
      {"/var/sitefence/users/", "/var/sitefence/users"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

TEST(JoinPath, JoinsWithOneSlashAndCleans) {
  EXPECT_EQ(JoinPath("/home/u1", "site"), "/home/u1/site");
  EXPECT_EQ(JoinPath("/home/u1/", "./site/"), "/home/u1/site");
  EXPECT_EQ(JoinPath("/home/u1", "../u2/x"), "/home/u2/x");
  EXPECT_EQ(JoinPath("/", ".."), "/");
  EXPECT_EQ(JoinPath("", "a/b"), "a/b");
}

TEST(BaseName, FinalElement) {
  EXPECT_EQ(BaseName("/var/log/audit/audit.log"), "audit.log");
  EXPECT_EQ(BaseName("/srv/logs/audit-main.log"), "audit-main.log");
  EXPECT_EQ(BaseName("audit.log"), "audit.log");
  EXPECT_EQ(BaseName("/var/log/"), "log");
  EXPECT_EQ(BaseName("/"), "/");
}

}  // namespace
}  // namespace penbox
