/*
 * Tests how the audit rule for a base directory and the watch on a path are recognised, added and
 * deleted through auditctl, on three levels. Literal listings go straight to the matchers
 * listsRule and listsWatch. A shell script put in place of auditctl then shows which commands run
 * and how a failure is worded; a test writes the script's answers to files before the call and
 * reads the call log after it. With root and a working audit subsystem, the last fixture repeats
 * the round trip against the kernel.
 */
#include "watcher/auditd/rule.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/child.hpp"
#include "watcher/auditd/auditctl.hpp"
#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace penbox::auditd {
namespace {

using penbox::testing::FakePrograms;
using penbox::testing::SearchPath;
using penbox::testing::TempDir;

// A fake auditctl that logs its arguments, prints what the test says for
// listings, and exits with the status the test says.
class FakeAuditctl : public ::testing::Test {
 protected:
  // The script reads its status files anew on each run, so a test can change the outcome between
  // two calls. Where a file is missing, the listing is empty and the exit status 0. "$*" joins the
  // arguments with spaces, which makes one log line per call.
  void SetUp() override {
    bin_.Add("auditctl", fmt::format(R"(#!/bin/sh
printf '%s\n' "$*" >> '{0}/calls'
if [ "$1" = "-l" ]; then
  cat '{0}/listing' 2>/dev/null
  exit $(cat '{0}/list-status' 2>/dev/null || echo 0)
fi
exit $(cat '{0}/status' 2>/dev/null || echo 0)
)",
                                     dir_.path().string()));
  }

  // Both files are written each time, so a listing set without a status also clears a failing list
  // status from an earlier step.
  void listing(std::string_view text, int status = 0) {
    dir_.Write("listing", text);
    dir_.Write("list-status", std::to_string(status));
  }
  // Applies to adds and deletes, not to -l, which has its own status. A test can therefore let the
  // check succeed and the change after it fail.
  void status(int s) { dir_.Write("status", std::to_string(s)); }
  // The script appends, so a test removes the log to start a new step. With no file the stream
  // fails to open and the result is empty.
  std::vector<std::string> calls() {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Must stay above bin_, whose initializer uses it: members are built in the order of declaration
  // and destroyed in reverse.
  TempDir dir_;
  const FakePrograms bin_{dir_ / "bin"};
};

// The two kernel rules of the base-directory rule, as added.
constexpr const char* kRuleArgs =
    "always,exit -F arch=b64 -S mkdir,mkdirat,rmdir,rename,renameat,renameat2,symlink,symlinkat -F dir=/home/ -F "
    "success=1 -k k1";
// A separate kernel rule because the fields of a rule apply to all its system calls: the a2 mask
// tests the flags argument of unlinkat and would mean something else for a call such as renameat.
constexpr const char* kRemovalRuleArgs = "always,exit -F arch=b64 -S unlinkat -F a2&0x200 -F dir=/home/ -F success=1 -k k1";
// As the kernel hands them back: its own order of the system calls.
constexpr const char* kListedCalls =
    "-a always,exit -F arch=b64 -S rename,mkdir,rmdir,symlink,mkdirat,renameat,symlinkat,renameat2 -F dir=/home/ -F "
    "success=1 -F key=k1\n";
constexpr const char* kListedRemoval =
    "-a always,exit -F arch=b64 -S unlinkat -F a2&0x200 -F dir=/home/ -F success=1 -F key=k1\n";
const std::string kListedRule = std::string(kListedCalls) + kListedRemoval;

// The rule counts when both of its kernel rules are listed with exactly the expected fields, in
// either order and among other lines. An additional field such as auid>=1000 would make the kernel
// record fewer calls, so that listing is refused.
TEST(Listing, OnlyTheDaemonsOwnRuleCounts) {
  const std::string rule = kListedRule;
  // Changes the first match only. Where both halves share the text, as with key=k1, the removal
  // line stays intact, so one wrong half has to be enough for a no. The searched text must occur,
  // since replace throws when given npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string changed = rule;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  const std::pair<std::string, bool> cases[] = {
      {rule, true},
      {std::string(kListedRemoval) + kListedCalls, true},
      {"-w /srv/x -p wa -k k1\n" + rule, true},
      {kListedCalls, false},
      {kListedRemoval, false},
      {with("key=k1", "key=k1extra"), false},
      {with("key=k1", "key=k"), false},
      {with("dir=/home/", "dir=/home"), false},
      {with("dir=/home/", "dir=/home/web1"), false},
      {with(",renameat2", ""), false},
      {with(",symlinkat", ""), false},
      {with("symlinkat", "symlinkat,linkat"), false},
      {with("a2&0x200", "a2&0x100"), false},
      {with("unlinkat -F a2&0x200", "unlinkat"), false},
      {with(" -F success=1", ""), false},
      {with(" -F key=k1", " -F auid>=1000 -F key=k1"), false},
      {with("arch=b64", "arch=b32"), false},
      {"No rules\n", false},
      {"", false},
  };
  for (const auto& [listing, want] : cases) {
    SCOPED_TRACE(listing);
    EXPECT_EQ(listsRule(listing, "/home/", "k1"), want);
  }
  // 10 is the length of "dir=/home/". The loop ends because the new text does not contain the
  // searched one.
  std::string spaced = kListedRule;
  for (std::size_t at; (at = spaced.find("dir=/home/")) != std::string::npos;) spaced.replace(at, 10, "dir=/srv/my home");
  EXPECT_TRUE(listsRule(spaced, "/srv/my home", "k1")) << "a base directory with a space stays whole";
  // /srv/my is what a split at the space would leave, so it must not match.
  EXPECT_FALSE(listsRule(spaced, "/srv/my", "k1"));
}

// Path, permissions and key are compared whole and with case, and a rule written with -a is not a
// watch even if its path and key agree.
TEST(Listing, OnlyAWatchOnExactlyThePathAndKeyCounts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"-w /var/sitefence/users -p wa -k k2\n", true},
      {"-w /var/sitefence/users2 -p wa -k k2\n", false},
      {"-w /var/sitefence -p wa -k k2\n", false},
      {"-w /var/sitefence/users -p wa -k k2x\n", false},
      {"-w /var/sitefence/users -p rwxa -k k2\n", false},
      {"-w /VAR/SITEFENCE/USERS -p wa -k k2\n", false},
      {"-w /srv/other -p wa -k k2\n-w /var/sitefence/users -p wa -k k2\n", true},
      {"-a always,exit -F dir=/var/sitefence/users -F key=k2\n", false},
  };
  for (const auto& [listing, want] : cases) {
    SCOPED_TRACE(listing);
    EXPECT_EQ(listsWatch(listing, "/var/sitefence/users", "k2"), want);
  }
  EXPECT_TRUE(listsWatch("-w /srv/my users -p wa -k k2", "/srv/my users", "k2")) << "a path with a space stays whole";
}

TEST_F(FakeAuditctl, AddBasedirRuleAddsOnlyWhatIsNotListed) {
  // No line here matches the rule, so both halves must be added. The last listing is the full rule
  // under a longer key; 6 is the length of "key=k1".
  const std::string notOurs[] = {
      "",
      "No rules\n",
      "  no RULES  ",
      "-a always,exit -F arch=b64 -S mkdir -F dir=/elsewhere -F key=k1\n",
      std::string(kListedCalls).replace(std::string(kListedCalls).find("key=k1"), 6, "key=k1extra") +
          std::string(kListedRemoval).replace(std::string(kListedRemoval).find("key=k1"), 6, "key=k1extra"),
  };
  for (const std::string& listed : notOurs) {
    SCOPED_TRACE(listed);
    std::filesystem::remove(dir_ / "calls");
    listing(listed);
    ASSERT_TRUE(AddBasedirRule("/home/", "k1"));
    const auto all = calls();
    // Keeps all.end() - 2 below within the vector. Just the last two calls are compared, so the
    // test does not fix how many listings come before them.
    ASSERT_GE(all.size(), 2U);
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{fmt::format("-a {}", kRuleArgs), fmt::format("-a {}", kRemovalRuleArgs)}))
        << "the base directory goes into dir= uncleaned";
  }
  std::filesystem::remove(dir_ / "calls");
  listing(kListedRule);
  ASSERT_TRUE(AddBasedirRule("/home/", "k1"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"-l -k k1"}));

  // One of the two deleted behind the daemon's back: only it is added.
  std::filesystem::remove(dir_ / "calls");
  listing(kListedCalls);
  ASSERT_TRUE(AddBasedirRule("/home/", "k1"));
  const auto after = calls();
  EXPECT_EQ(after.back(), fmt::format("-a {}", kRemovalRuleArgs));
  // The last call alone would not show whether the half still listed had been added again before
  // it.
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& c) { return c.starts_with("-a"); }), 1);
}

TEST_F(FakeAuditctl, RemoveBasedirRule) {
  listing("-a always,exit -F arch=b64 -S mkdir -F dir=/elsewhere -F key=k1\n");
  ASSERT_TRUE(RemoveBasedirRule("/home/", "k1"));
  EXPECT_EQ(calls().size(), 1U) << "another directory's rule is left alone";

  std::filesystem::remove(dir_ / "calls");
  listing(kListedRule);
  ASSERT_TRUE(RemoveBasedirRule("/home/", "k1"));
  const auto all = calls();
  ASSERT_GE(all.size(), 2U);
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{fmt::format("-d {}", kRuleArgs), fmt::format("-d {}", kRemovalRuleArgs)}));

  // The listing still succeeds and shows the rule, so this failure comes from the delete and not
  // from the check before it.
  status(255);
  auto failed = RemoveBasedirRule("/home/", "k1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to delete audit rule: exit status 255");
  ASSERT_NE(failed.error().Cause(), nullptr) << "the tool's failure stays inspectable";
  EXPECT_EQ(failed.error().Cause()->Message(), "exit status 255");
}

TEST_F(FakeAuditctl, ListingFailuresCarryTheOutput) {
  listing("You must be root to run this program.\n", 1);
  auto add = AddBasedirRule("/home", "k1");
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().Message(), "failed to check rule: listRuleFlagsByKey k1: You must be root to run this program.\n");
  auto remove = RemoveWatch("/var/sitefence/users", "k2");
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().Message(), "failed to check watch: list watch by key k2: You must be root to run this program.\n");
}

TEST_F(FakeAuditctl, WatchesUseTheCleanedPath) {
  ASSERT_TRUE(AddWatch("/var/sitefence/users/", "k2"));
  EXPECT_EQ(calls().back(), "-w /var/sitefence/users -p wa -k k2");

  status(255);
  auto again = AddWatch("/var/sitefence/users", "k2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "exit status 255");

  // Sets the list status to 0 but leaves the other status at 255: the watch is found and then both
  // deletes fail.
  listing("-w /var/sitefence/users -p wa -k k2\n");
  auto neither = RemoveWatch("/var/sitefence/users/", "k2");
  ASSERT_FALSE(neither) << "neither kind could be deleted";
  EXPECT_EQ(neither.error().Message(), "exit status 255");
  status(0);
  std::filesystem::remove(dir_ / "calls");
  ASSERT_TRUE(RemoveWatch("/var/sitefence/users/", "k2"));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "-l -k k2",
                         "-d always,exit -F dir=/var/sitefence/users -F perm=wa -F key=k2",
                         "-d always,exit -F path=/var/sitefence/users -F perm=wa -F key=k2",
                     }))
      << "both kinds are deleted by name";

  listing("-w /var/sitefence/users2 -p wa -k k2\n");
  std::filesystem::remove(dir_ / "calls");
  ASSERT_TRUE(RemoveWatch("/var/sitefence/users", "k2"));
  EXPECT_EQ(calls().size(), 1U) << "not listed: no remove command";
}

TEST(AuditctlMissing, EveryOperationFailsToStart) {
  const TempDir empty;
  // The empty directory is the whole search path while this object lives, so it needs a name and
  // cannot be a temporary.
  const SearchPath nothing(empty.path(), SearchPath::Only);
  const std::string notFound = "exec: \"auditctl\": executable file not found in $PATH";
  // These messages end in the output of the listing, which is empty because no program ran.
  // AddWatch makes no listing and so reports the start error itself.
  EXPECT_EQ(AddBasedirRule("/home", "k").error().Message(), "failed to check rule: listRuleFlagsByKey k: ");
  EXPECT_EQ(RemoveBasedirRule("/home", "k").error().Message(), "failed to check rule: listRuleFlagsByKey k: ");
  EXPECT_EQ(AddWatch("/x", "k").error().Message(), notFound);
  EXPECT_EQ(RemoveWatch("/x", "k").error().Message(), "failed to check watch: list watch by key k: ");
  EXPECT_EQ(addBasedirRule("/home", "k").error().Message(), "listRuleFlagsByKey k: ");
}

// The real audit subsystem: the rule and the watch as the kernel lists them.
class RealAuditctl : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so base_ stays null for a skipped test.
  void SetUp() override {
    if (!penbox::testing::IsRoot()) GTEST_SKIP() << "needs root for auditctl";
    if (!penbox::RunChild({"auditctl", "-s"}, penbox::Capture::None).status) GTEST_SKIP() << "audit subsystem not available";
    base_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(base_->path() / "home");
    std::filesystem::create_directories(base_->path() / "users");
  }
  void TearDown() override {
    // TearDown runs after a skip too, and then there is no directory to build the rule names from.
    if (!base_) return;
    // Only this test's own rules and watches, by their exact keys.
    for (const std::string& dir : {home(), users()}) {
      for (const std::string& key : {ruleKey_, ruleKey_ + "x"}) {
        // The result is dropped because after a passing test nothing is left to delete, and the
        // command is expected to fail.
        for (const auto& args : BasedirRuleRemovals(dir, key)) (void)penbox::RunChild(args, penbox::Capture::None);
      }
    }
    // A watch may have been stored in either form, depending on whether the folder existed when it
    // was added.
    for (const char* field : {"dir=", "path="}) {
      (void)penbox::RunChild({"auditctl", "-d", "always,exit", "-F", field + users(), "-F", "perm=wa", "-F",
                              "key=" + watchKey_},
                             penbox::Capture::None);
    }
  }
  std::string list(const std::string& key) {
    return penbox::RunChild({"auditctl", "-l", "-k", key}, penbox::Capture::Combined).output;
  }
  std::string home() const { return (base_->path() / "home").string(); }
  std::string users() const { return (base_->path() / "users").string(); }

  std::unique_ptr<TempDir> base_;
  // Audit rules are global to the machine, so the tests take keys of their own and TearDown can
  // delete by key.
  const std::string ruleKey_ = penbox::testing::UniqueKey("pbxr_");
  const std::string watchKey_ = penbox::testing::UniqueKey("pbxw_");
};

TEST_F(RealAuditctl, RuleAndWatchRoundTrip) {
  ASSERT_TRUE(AddBasedirRule(home(), ruleKey_));
  EXPECT_EQ(list(ruleKey_),
            fmt::format("-a always,exit -F arch=b64 -S rename,mkdir,rmdir,symlink,mkdirat,renameat,symlinkat,renameat2 "
                        "-F dir={0} -F success=1 -F key={1}\n"
                        "-a always,exit -F arch=b64 -S unlinkat -F a2&0x200 -F dir={0} -F success=1 -F key={1}\n",
                        home(), ruleKey_));
  EXPECT_EQ(*ruleExists(home(), ruleKey_), true);
  ASSERT_TRUE(AddBasedirRule(home(), ruleKey_)) << "a second add finds the rule and adds nothing";

  ASSERT_TRUE(AddWatch(users() + "/", watchKey_));
  EXPECT_EQ(list(watchKey_), fmt::format("-w {} -p wa -k {}\n", users(), watchKey_));
  EXPECT_EQ(*watchExists(users(), watchKey_), true);
  // Unlike AddBasedirRule, AddWatch does not look for an existing entry first, so the second add
  // reaches the kernel.
  auto twice = AddWatch(users(), watchKey_);
  ASSERT_FALSE(twice) << "the kernel refuses an existing watch";
  EXPECT_EQ(twice.error().Message(), "exit status 255");
  EXPECT_FALSE(addFolderWatch(users(), watchKey_)) << "the watch -w made is the folder watch";

  ASSERT_TRUE(RemoveBasedirRule(home(), ruleKey_));
  ASSERT_TRUE(RemoveWatch(users(), watchKey_));
  EXPECT_EQ(*ruleExists(home(), ruleKey_), false);
  EXPECT_EQ(*watchExists(users(), watchKey_), false);
  ASSERT_TRUE(RemoveBasedirRule(home(), ruleKey_)) << "removing what is gone succeeds";
  ASSERT_TRUE(RemoveWatch(users(), watchKey_));
}

TEST_F(RealAuditctl, RulesOfOtherDirectoriesAndLongerKeysAreNotOurs) {
  const std::string other = (base_->path() / "users").string();
  const std::string longer = ruleKey_ + "x";
  ASSERT_TRUE(addBasedirRule(other, ruleKey_));
  ASSERT_TRUE(addBasedirRule(home(), longer));
  // One rule has the right key with another directory, the other the right directory with a longer
  // key; neither counts.
  EXPECT_EQ(*ruleExists(home(), ruleKey_), false);

  ASSERT_TRUE(AddBasedirRule(home(), ruleKey_));
  EXPECT_EQ(*ruleExists(home(), ruleKey_), true);
  ASSERT_TRUE(RemoveBasedirRule(home(), ruleKey_));
  EXPECT_EQ(*ruleExists(home(), ruleKey_), false);
  EXPECT_TRUE(listsRule(list(ruleKey_), other, ruleKey_)) << "the other directory's rule stayed";
  EXPECT_TRUE(listsRule(list(longer), home(), longer)) << "the longer key's rule stayed";
  for (const auto& [dir, key] : {std::pair{other, ruleKey_}, std::pair{home(), longer}}) {
    const auto deleted = deleteBasedirRule(dir, key);
    EXPECT_TRUE(deleted) << dir << " " << key << ": " << (deleted ? "" : deleted.error().Message());
  }
}

// A watch added while the folder was missing is a watch on the path; once
// the folder is there, `auditctl -W` looks for a folder watch and fails.
TEST_F(RealAuditctl, EitherKindOfWatchIsRemoved) {
  std::filesystem::remove(users());
  ASSERT_FALSE(addFolderWatch(users(), watchKey_)) << "no folder watch without a folder";
  EXPECT_EQ(*watchExists(users(), watchKey_), false);
  ASSERT_TRUE(AddWatch(users(), watchKey_));
  std::filesystem::create_directory(users());
  ASSERT_TRUE(addFolderWatch(users(), watchKey_)) << "the two kinds are different rules";
  // Two identical lines for two different rules: the listing cannot tell the kinds apart, which is
  // why RemoveWatch deletes both forms.
  EXPECT_EQ(list(watchKey_), fmt::format("-w {0} -p wa -k {1}\n-w {0} -p wa -k {1}\n", users(), watchKey_));
  ASSERT_TRUE(RemoveWatch(users(), watchKey_));
  EXPECT_EQ(*watchExists(users(), watchKey_), false);
}

}  // namespace
}  // namespace penbox::auditd
