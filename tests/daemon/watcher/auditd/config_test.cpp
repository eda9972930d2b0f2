/*
 * Checks how the auditd settings are read: readKVConfig turns the text of a file into a key-value
 * map, parseAuditdData builds the settings from such a map, and detectDefaultBaseDir picks the
 * base directory by probing a path. The probe path is a parameter, so the tests aim it into a
 * temporary directory and the result does not depend on what is installed on the host.
 */
#include "watcher/auditd/config.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace penbox::auditd {
namespace {

using penbox::testing::TempDir;

TEST(ReadKVConfig, Table) {
  struct Case {
    const char* name;
    std::string content;
    KVMap want;
  };
  const Case cases[] = {
      {"spaces around both halves", "log_file = /var/log/audit/audit.log\n",
       {{"log_file", "/var/log/audit/audit.log"}}},
      {"first equals splits", "log_file=/a=b\n", {{"log_file", "/a=b"}}},
      {"last key wins", "log_file=/one\nlog_file=/two\n", {{"log_file", "/two"}}},
      {"keys are case-sensitive", "LOG_FILE=/x\n", {{"LOG_FILE", "/x"}}},
      {"no comment syntax", "#log_file=/x\n", {{"#log_file", "/x"}}},
      {"line without equals skipped", "just words\nk=v\n", {{"k", "v"}}},
      {"carriage return dropped", "log_file=/x\r\nfreq = 50\r\n", {{"log_file", "/x"}, {"freq", "50"}}},
      {"last line without newline", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"quotes stay", "k=\"v\"\n", {{"k", "\"v\""}}},
      {"empty key and value", "=\n", {{"", ""}}},
      {"empty file", "", {}},
  };
  // All cases write the same file name, so the empty-file case passes only if nothing of the
  // earlier content is left.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.Write("auditd.conf", c.content);
    auto got = readKVConfig(path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadKVConfig, LineLimitCountsTheLineEnd) {
  TempDir dir;
  const std::string fits(kMaxConfigLine - 1 - 2, 'v');  // "k=" + value + "\n" = 65536
  auto ok = readKVConfig(dir.Write("ok.conf", "k=" + fits + "\nlog_file=/x\n"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->at("k").size(), fits.size());

  // The middle line is one byte over the limit. Reading ends there, which is why "other" is not in
  // the partial map.
  KVMap partial;
  auto too_long = readKVConfig(dir.Write("long.conf", "log_file=/x\nk=" + fits + "v\nother=1\n"), &partial);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().Message().find("line too long"), std::string::npos);
  EXPECT_EQ(partial, (KVMap{{"log_file", "/x"}})) << "the map read so far comes back with the error";

  // "k=" plus 65533 plus 1 bytes is exactly 65536, and the uncounted newline would make it 65537.
  auto last_line = readKVConfig(dir.Write("last.conf", "k=" + fits + "v"));
  EXPECT_FALSE(last_line) << "a final line without newline counts its missing line end too";
}

TEST(ReadKVConfig, MissingFileNamesPathAndCause) {
  auto got = readKVConfig("/nonexistent/penbox/auditd.conf");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open /nonexistent/penbox/auditd.conf: no such file or directory");
}

TEST(ParseAuditdData, OnlyLogFileIsTakenFromTheFile) {
  TempDir dir;
  // The last two values differ from the defaults, so a parser that took them over would fail
  // below.
  const KVMap kv{{"log_file", "/var/log/audit/audit.log"}, {"rule_key", "mine"}, {"base_dir", "/srv"}};
  auto cfg = parseAuditdData(kv, dir / "no-panel");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->LogFile, "/var/log/audit/audit.log");
  EXPECT_EQ(cfg->RuleKey, "penbox_docroots_monitoring");
  EXPECT_EQ(cfg->BaseDir, "/home");

  EXPECT_EQ(parseAuditdData({{"LOG_FILE", "/x"}}, dir / "no-panel")->LogFile, "");
}

TEST(DetectDefaultBaseDir, ProbeFollowsLinks) {
  TempDir dir;
  EXPECT_EQ(detectDefaultBaseDir(dir / "plesk"), "/home");
  dir.Write("plesk", "");
  EXPECT_EQ(detectDefaultBaseDir(dir / "plesk"), "/var/www/vhosts");
  // The target is never created, so the link exists but resolves to nothing.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_EQ(detectDefaultBaseDir(dir / "dangling"), "/home") << "a dangling link fails the probe";
  ASSERT_EQ(::symlink((dir / "plesk").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(detectDefaultBaseDir(dir / "link"), "/var/www/vhosts");
  // Writing a file below "dir" makes "dir" itself a directory, which is what gets probed.
  dir.Write("dir/x", "");
  EXPECT_EQ(detectDefaultBaseDir(dir / "dir"), "/var/www/vhosts") << "the kind of file is not looked at";
}

}  // namespace
}  // namespace penbox::auditd
