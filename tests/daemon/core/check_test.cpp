/*
 * Checks the steps of a self-check that judges whether auditing works: the kernel's audit status,
 * the audit daemon's configuration, and the rules found together with the state lock. The judging
 * functions get their findings as arguments, so the tables can set up any combination without a
 * running audit daemon. The wording is part of what is checked, in several tables down to the full
 * text, so a change to a message needs a change here.
 */
#include "check.hpp"

#include <gtest/gtest.h>

namespace penbox {
namespace {

TEST(CheckAuditDaemon, NeedsAReceiverAndAuditingOn) {
  struct Case {
    const char* name;
    // Either a status or the error met while reading it; on an error the step fails and its detail
    // is the error's own text.
    Result<auditd::KernelStatus> status;
    bool ok;
    std::string detail;
  };
  const Case cases[] = {
      {"running", auditd::KernelStatus{true, 612, 0}, true, "pid 612 receives the kernel's records; auditing enabled"},
      {"no receiver", auditd::KernelStatus{true, 0, 0}, false,
       "no audit daemon receives the kernel's records (audit pid 0)"},
      {"disabled", auditd::KernelStatus{false, 612, 0}, false, "pid 612 runs, but auditing is disabled (enabled 0)"},
      {"unreadable", Fail(Error("auditctl -s: exit status 1")), false, "auditctl -s: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckStep step = checkAuditDaemon(c.status);
    EXPECT_EQ(step.ok, c.ok);
    EXPECT_EQ(step.detail, c.detail);
    // "ok" is padded to the width of "FAIL", so the step names line up when several lines are
    // printed.
    EXPECT_EQ(StepLine(step), (c.ok ? "ok   audit daemon: " : "FAIL audit daemon: ") + c.detail);
  }
}

TEST(CheckLostRecords, ACountIsAHintNotAFailure) {
  const CheckStep none = checkLostRecords(auditd::KernelStatus{true, 1, 0});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.detail.find("hint"), std::string::npos);
  const CheckStep some = checkLostRecords(auditd::KernelStatus{true, 1, 17});
  EXPECT_TRUE(some.ok);
  EXPECT_NE(some.detail.find("lost 17 audit records"), std::string::npos) << some.detail;
  EXPECT_NE(some.detail.find("hint"), std::string::npos) << some.detail;
  // Only a status that cannot be read fails this step; a count, however it came about, is past
  // loss and leaves it ok.
  EXPECT_FALSE(checkLostRecords(Fail(Error("auditctl -s: exit status 1"))).ok);
}

// Keys that are missing count as their defaults, so an empty configuration is fine. Values are
// compared without regard to case, and switching off the log is a problem even when the format is
// a readable one.
TEST(LogFormatProblem, ReadableFormats) {
  struct Case {
    const char* name;
    auditd::KVMap conf;
    bool problem;
  };
  const Case cases[] = {
      {"defaults", {}, false},
      {"raw", {{"log_format", "RAW"}}, false},
      {"enriched, any case", {{"log_format", "enriched"}, {"write_logs", "yes"}}, false},
      {"another format", {{"log_format", "NOLOG"}}, true},
      {"no log written", {{"log_format", "RAW"}, {"write_logs", "No"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logFormatProblem(c.conf).has_value(), c.problem);
  }
}

TEST(CheckRules, VerdictsAndTheCommandsForLeftovers) {
  // The command is meant to be pasted into a shell: the directory with a space and the "&" are
  // quoted, as the shell would split at the one and run a background job at the other. Two
  // deletions are needed because the rule is listed in two parts.
  const std::string rule =
      "auditctl -d always,exit -F arch=b64 -S mkdir,mkdirat,rmdir,rename,renameat,renameat2,symlink,symlinkat "
      "-F 'dir=/srv/my home' -F success=1 -k pbx_key; "
      "auditctl -d always,exit -F arch=b64 -S unlinkat -F 'a2&0x200' -F 'dir=/srv/my home' -F success=1 -k pbx_key";
  const std::string watch = "auditctl -d always,exit -F dir=/var/users -F perm=wa -F key=penbox_docroots_config_monitoring";
  struct Case {
    const char* name;
    bool rule, watched;
    // The listing alone cannot tell a running daemon from one that was killed, since both leave
    // rule and watch in place; the lock decides. Held means running, Free means stopped, and
    // NoFile leaves the question open, which passes here with both listed.
    StateLock lock;
    bool ok;
    std::string detail;
  };
  // With the lock free, the deletion commands name just the parts still listed. With the lock held
  // and the rule gone, the step fails but offers no command, because the watch is in use.
  const Case cases[] = {
      {"running", true, true, StateLock::Held, true,
       "a daemon for key pbx_key is running: its rule and the watch on /var/users are listed"},
      {"running with another state file", true, true, StateLock::NoFile, true,
       "the rule of key pbx_key and the watch on /var/users are listed; whether a daemon runs cannot be told, as "
       "none ever locked this state file (is -state the daemon's?)"},
      {"nothing listed", false, false, StateLock::Free, false,
       "no daemon for key pbx_key is running: neither its rule nor the watch on /var/users is listed"},
      {"killed", true, true, StateLock::Free, false,
       "no daemon for key pbx_key is running, but a stopped one left its rule and watch behind; remove with: " + rule +
           "; " + watch},
      {"killed, watch gone", true, false, StateLock::Free, false,
       "no daemon for key pbx_key is running, but a stopped one left its rule behind; remove with: " + rule},
      {"killed, rule gone", false, true, StateLock::Free, false,
       "no daemon for key pbx_key is running, but a stopped one left its watch behind; remove with: " + watch},
      {"running, rule deleted", false, true, StateLock::Held, false,
       "the watch on /var/users is listed, but no rule under key pbx_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckStep step = judgeRules("pbx_key", "/srv/my home", "/var/users", c.rule, c.watched, c.lock);
    EXPECT_EQ(step.ok, c.ok);
    EXPECT_EQ(step.detail, c.detail);
  }
}

// Past the seconds, the two largest units are shown and the rest is cut, not rounded: 303 s is 5 ×
// 60 + 3, 98 h is 4 × 24 + 2, and 3h12m5s loses its 5 s.
TEST(AgeText, Units) {
  using namespace std::chrono_literals;
  EXPECT_EQ(ageText(0s), "0s");
  EXPECT_EQ(ageText(119s), "119s");
  EXPECT_EQ(ageText(303s), "5m3s");
  EXPECT_EQ(ageText(3h + 12min + 5s), "3h12m");
  EXPECT_EQ(ageText(98h), "4d2h");
}

}  // namespace
}  // namespace penbox
