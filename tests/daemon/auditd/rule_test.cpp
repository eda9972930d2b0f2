/*
 * Checks the audit rule and watch functions at two levels. The first fixture puts a scripted
 * auditctl in their way, so tests can choose its output and exit status and then compare the exact
 * command lines it logged. A separate test runs with no auditctl to be found and pins the
 * resulting messages. The last fixture drives the real audit subsystem and is skipped where that
 * is impossible; it works in its own temporary directories under its own keys, and removes its
 * rule and watch afterwards.
 */
#include "watcher/auditd/rule.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/child.hpp"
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
  void SetUp() override {
    // Listings and changes take their exit status from separate files, so a test can let the
    // listing succeed and the following change fail. Until a test writes those files the script
    // falls back to status 0 and an empty listing. {0} is replaced by the temporary directory.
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

  void listing(std::string_view text, int status = 0) {
    dir_.Write("listing", text);
    dir_.Write("list-status", std::to_string(status));
  }
  void status(int s) { dir_.Write("status", std::to_string(s)); }
  // Reads the whole log again at each call, one entry per auditctl run, and returns an empty
  // vector when there is no log yet. Arguments are joined by blanks, so their boundaries are not
  // visible here.
  std::vector<std::string> calls() {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Must stay declared before bin_, whose initializer uses it; members are built in order of
  // declaration.
  TempDir dir_;
  const FakePrograms bin_{dir_ / "bin"};
};

// Shared by the add and delete checks, which differ only in the leading -a or -d. The comparison
// is textual, so the order of the options and the trailing slash of /home/ both matter.
constexpr const char* kRuleArgs =
    "always,exit -F arch=b64 -S mkdir,mkdirat,rmdir,rename,renameat,renameat2,unlinkat,linkat -F dir=/home/ -F "
    "filetype=dir -F success=1 -k k1";

TEST_F(FakeAuditctl, AddBasedirRuleAddsOnlyWhenNothingIsListed) {
  for (const char* empty : {"", "No rules\n", "  no RULES  "}) {
    SCOPED_TRACE(empty);
    // The log only grows, so it is cleared for each round to let the comparison cover exactly one
    // call of AddBasedirRule.
    std::filesystem::remove(dir_ / "calls");
    listing(empty);
    ASSERT_TRUE(AddBasedirRule("/home/", "k1"));
    EXPECT_EQ(calls(), (std::vector<std::string>{"-l -k k1", fmt::format("-a {}", kRuleArgs)}))
        << "the base directory goes into dir= uncleaned";
  }
  std::filesystem::remove(dir_ / "calls");
  // The listed rule watches another directory, which shows that the decision rests on the key and
  // not on dir=.
  listing("-a always,exit -F arch=b64 -S mkdir -F dir=/elsewhere -F key=k1\n");
  ASSERT_TRUE(AddBasedirRule("/home/", "k1"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"-l -k k1"})) << "any rule under the key counts";
}

TEST_F(FakeAuditctl, RemoveBasedirRule) {
  listing("No rules");
  ASSERT_TRUE(RemoveBasedirRule("/home", "k1"));
  EXPECT_EQ(calls().size(), 1U) << "nothing listed: no delete command";

  listing("-a always,exit ... -F key=k1\n");
  // Affects only commands other than -l: the listing still succeeds and reports a rule, so the
  // delete is attempted and fails.
  status(255);
  auto failed = RemoveBasedirRule("/home/", "k1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to delete audit rule: exit status 255");
  ASSERT_NE(failed.error().Cause(), nullptr) << "the tool's failure stays inspectable";
  EXPECT_EQ(failed.error().Cause()->Message(), "exit status 255");
  EXPECT_EQ(calls().back(), fmt::format("-d {}", kRuleArgs));
}

TEST_F(FakeAuditctl, ListingFailuresCarryTheOutput) {
  // With a failing listing, the tool's output becomes the end of the message, including its
  // newline, behind a prefix that differs for rules and watches.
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
  // The failure of the add itself arrives without a prefix, unlike the listing failures of the
  // remove functions.
  auto again = AddWatch("/var/sitefence/users", "k2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "exit status 255");
  status(0);

  listing("-w /var/sitefence/users2 -p wa -k k2\n");
  ASSERT_TRUE(RemoveWatch("/var/sitefence/users/", "k2"));
  EXPECT_EQ(calls().back(), "-W /var/sitefence/users -p wa -k k2") << "a plain substring test finds users2";

  listing("-w /srv/other -p wa -k k2\n");
  // The log still holds the earlier calls, so the count is compared with its value before; the one
  // added entry is the listing.
  const auto before = calls().size();
  ASSERT_TRUE(RemoveWatch("/var/sitefence/users", "k2"));
  EXPECT_EQ(calls().size(), before + 1) << "not listed: no remove command";

  listing("-w /VAR/SITEFENCE/USERS -p wa -k k2\n");
  EXPECT_FALSE(*watchExists("/var/sitefence/users", "k2")) << "the path test is case-sensitive";
}

TEST(AuditctlMissing, EveryOperationFailsToStart) {
  const TempDir empty;
  const SearchPath nothing(empty.path(), SearchPath::Only);
  const std::string notFound = "exec: \"auditctl\": executable file not found in $PATH";
  // Operations that list first fail at that step, and nothing follows the last colon because no
  // program ran to print anything. AddWatch and the lower-case addBasedirRule report the failed
  // start directly.
  EXPECT_EQ(AddBasedirRule("/home", "k").error().Message(), "failed to check rule: listRuleFlagsByKey k: ");
  EXPECT_EQ(RemoveBasedirRule("/home", "k").error().Message(), "failed to check rule: listRuleFlagsByKey k: ");
  EXPECT_EQ(AddWatch("/x", "k").error().Message(), notFound);
  EXPECT_EQ(RemoveWatch("/x", "k").error().Message(), "failed to check watch: list watch by key k: ");
  EXPECT_EQ(addBasedirRule("/home", "k").error().Message(), notFound);
}

// The real audit subsystem: the rule and the watch as the kernel lists them.
class RealAuditctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs. It recognises the
    // case by base_ being null, so base_ is created only after both checks.
    if (!penbox::testing::IsRoot()) GTEST_SKIP() << "needs root for auditctl";
    if (!penbox::RunChild({"auditctl", "-s"}, penbox::Capture::None).status) GTEST_SKIP() << "audit subsystem not available";
    base_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(base_->path() / "home");
    std::filesystem::create_directories(base_->path() / "users");
  }
  void TearDown() override {
    if (!base_) return;
    // Only this test's own rule and watch, by their exact key.
    (void)penbox::RunChild({"auditctl", "-d", "always,exit", "-F", "arch=b64", "-S",
                            "mkdir,mkdirat,rmdir,rename,renameat,renameat2,unlinkat,linkat", "-F", "dir=" + home(), "-F",
                            "filetype=dir", "-F", "success=1", "-k", ruleKey_},
                           penbox::Capture::None);
    (void)penbox::RunChild({"auditctl", "-W", users(), "-p", "wa", "-k", watchKey_}, penbox::Capture::None);
  }
  std::string list(const std::string& key) {
    return penbox::RunChild({"auditctl", "-l", "-k", key}, penbox::Capture::Combined).output;
  }
  // This and users() dereference base_, so they may be called only once SetUp has got past its
  // skips.
  std::string home() const { return (base_->path() / "home").string(); }
  std::string users() const { return (base_->path() / "users").string(); }

  std::unique_ptr<TempDir> base_;
  // GoogleTest builds a new fixture object for each test, so the keys are generated anew each
  // time, and TearDown sees the same ones the test used.
  const std::string ruleKey_ = penbox::testing::UniqueKey("pbxr_");
  const std::string watchKey_ = penbox::testing::UniqueKey("pbxw_");
};

TEST_F(RealAuditctl, RuleAndWatchRoundTrip) {
  ASSERT_TRUE(AddBasedirRule(home(), ruleKey_));
  // The listing is not a copy of the arguments: the system calls come in another order, -k is
  // shown as -F key=, and filetype=dir appears as 16384, the value of S_IFDIR (octal 40000).
  EXPECT_EQ(list(ruleKey_), fmt::format("-a always,exit -F arch=b64 -S rename,mkdir,rmdir,mkdirat,unlinkat,renameat,"
                                        "linkat,renameat2 -F dir={} -F filetype=16384 -F success=1 -F key={}\n",
                                        home(), ruleKey_));
  ASSERT_TRUE(AddBasedirRule(home(), ruleKey_)) << "a second add finds the rule and adds nothing";
  EXPECT_EQ(*ruleExists(ruleKey_), true);

  // The added slash must be gone from the listing below, which confirms the path cleaning against
  // the real tool.
  ASSERT_TRUE(AddWatch(users() + "/", watchKey_));
  EXPECT_EQ(list(watchKey_), fmt::format("-w {} -p wa -k {}\n", users(), watchKey_));
  auto twice = AddWatch(users(), watchKey_);
  ASSERT_FALSE(twice) << "the kernel refuses an existing watch";
  EXPECT_EQ(twice.error().Message(), "exit status 255");

  ASSERT_TRUE(RemoveBasedirRule(home(), ruleKey_));
  ASSERT_TRUE(RemoveWatch(users(), watchKey_));
  EXPECT_EQ(*ruleExists(ruleKey_), false);
  EXPECT_EQ(*watchExists(users(), watchKey_), false);
  // The rule and the watch are already gone, so these calls find nothing listed and succeed
  // without a delete.
  ASSERT_TRUE(RemoveBasedirRule(home(), ruleKey_)) << "removing what is gone succeeds";
  ASSERT_TRUE(RemoveWatch(users(), watchKey_));
}

TEST_F(RealAuditctl, RuleForAnotherDirectoryCannotBeDeleted) {
  ASSERT_TRUE(AddBasedirRule(home(), ruleKey_));
  const std::string other = (base_->path() / "users").string();
  ASSERT_TRUE(AddBasedirRule(other, ruleKey_)) << "any rule under the key counts as present";
  // The key is listed, so the delete is attempted, but auditctl matches the whole rule including
  // dir= and refuses. The rule for home() stays in place until TearDown deletes it.
  auto removed = RemoveBasedirRule(other, ruleKey_);
  ASSERT_FALSE(removed);
  // Only the start is compared, which leaves the exact status number open.
  EXPECT_TRUE(removed.error().Message().starts_with("failed to delete audit rule: exit status")) << removed.error().Message();
}

}  // namespace
}  // namespace penbox::auditd
