// The emission filter: which completed events are handed on, and its records.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "support/log_capture.hpp"
#include "test_util.hpp"
#include "watcher/assembler.hpp"

namespace penbox::watcher {
namespace {

using penbox::testing::LogCapture;
using namespace watcher_test;

// The emission filter, with the base directory /home and the two target keys.
TEST(Filter, Decisions) {
  struct Case {
    const char* what;
    std::string key;
    std::string syscall;
    // For renameat the rows tie each name to one argument: a DELETE record goes by a0, a CREATE
    // record by a2, and a NORMAL record is joined to cwd only when both are at cwd. With a0 at cwd
    // and a2 = 5, DELETE "old" becomes /tmp/old and is rejected, while CREATE "../new" stays
    // unresolved.
    std::string a0, a2, cwd;
    std::vector<pathEvent> paths;
    bool emit;
    const char* record;  // a record that must be logged, or nullptr
  };
  // AT_FDCWD is -100, here as 64-bit two's complement in hex. The rows accept this spelling and
  // the 32-bit ffffff9c, but expect upper-case or zero-padded forms to count as descriptors, so
  // the text is matched as it stands and not parsed as a number.
  const std::string fdcwd = "ffffffffffffff9c";
  // Mode "040" marks a directory, the one known type that an unresolved name may have and still
  // pass. Rows that test other modes use the next helper.
  auto p = [](std::string name, std::string type = "CREATE") { return pathEvent{std::move(name), "040", std::move(type)}; };
  auto moded = [](std::string name, std::string mode) {
    return pathEvent{std::move(name), std::move(mode), "DELETE"};
  };
  const char* unresolved = "emit unresolved *at() path (dirfd not AT_FDCWD); CWD-join would be unsafe";
  const char* skipped = "skip unresolved *at() path (no user to infer)";
  // Key "x" is no target, so those rows are decided by path alone. "site" with cwd /home/u1
  // becomes /home/u1/site and passes; /home/../etc cleans to /etc and fails; /homeother/x fails
  // although it starts with the same characters as /home. The "../f" rows would also pass if
  // joined to cwd, as /home/f, so it is their required record that proves no join was made.
  const Case cases[] = {
      {"config key without paths", kConfigKey, "write", "", "", "", {}, true, "emit by key match"},
      {"rule key, paths elsewhere", kRuleKey, "mkdir", "", "", "/", {p("/var/x")}, true, "emit by key match"},
      {"(null) key under basedir", "(null)", "mkdir", "", "", "", {p("/home/u1/site")}, true, "emit by basedir path"},
      {"basedir itself", "x", "mkdir", "", "", "", {p("/home")}, true, nullptr},
      {"basedir with slash", "x", "mkdir", "", "", "", {p("/home/")}, true, nullptr},
      {"sibling prefix", "x", "mkdir", "", "", "", {p("/homeother/x")}, false, nullptr},
      {"elsewhere", "x", "mkdir", "", "", "", {p("/var/www/x")}, false, nullptr},
      {"dot-dot out", "x", "mkdir", "", "", "", {p("/home/../etc")}, false, nullptr},
      {"upper case differs", "x", "mkdir", "", "", "", {p("/HOME/x")}, false, nullptr},
      {"relative joined to cwd", "x", "mkdir", "", "", "/home/u1", {p("site")}, true, nullptr},
      {"relative without cwd", "x", "mkdir", "", "", "", {p("site")}, false, "cannot resolve path"},
      {"empty name", "x", "mkdir", "", "", "/home", {p("")}, false, "cannot resolve path"},
      {"unresolvable then under", "x", "mkdir", "", "", "", {p(""), p("/home/a")}, true, "cannot resolve path"},
      {"mkdir never uses a descriptor", "x", "mkdir", "3", "", "/tmp", {p("site")}, false, nullptr},
      {"openat at cwd joins", "x", "openat", fdcwd, "", "/home/u1", {p("f")}, true, nullptr},
      {"openat at cwd outside", "x", "openat", fdcwd, "", "/tmp", {p("f")}, false, nullptr},
      {"openat 32-bit at cwd", "x", "openat", "ffffff9c", "", "/tmp", {p("f")}, false, nullptr},
      {"openat with a descriptor, cwd below basedir, passes unresolved", "x", "openat", "3", "", "/home/u1/tmp",
       {p("f")}, true, unresolved},
      // Impact resolution can name a user for such a name only by a working
      // directory strictly below the base directory, and only for a directory.
      {"descriptor, cwd outside basedir", "x", "openat", "3", "", "/tmp", {p("f")}, false, skipped},
      {"descriptor, cwd is basedir", "x", "unlinkat", "3", "", "/home", {p("f", "DELETE")}, false, skipped},
      {"descriptor, cwd a sibling of basedir", "x", "unlinkat", "3", "", "/homeother/u1", {p("f", "DELETE")}, false,
       skipped},
      {"descriptor, cwd cleaned to basedir", "x", "unlinkat", "3", "", "/home/u1/..", {p("f", "DELETE")}, false,
       skipped},
      {"descriptor, no cwd", "x", "unlinkat", "3", "", "", {p("f", "DELETE")}, false, skipped},
      {"descriptor, a file's mode", "x", "unlinkat", "3", "", "/home/u1", {moded("f", "010")}, false, skipped},
      {"descriptor, a link's mode", "x", "unlinkat", "3", "", "/home/u1", {moded("f", "012")}, false, skipped},
      {"descriptor, mode unknown", "x", "unlinkat", "3", "", "/home/u1", {moded("f", "")}, true, unresolved},
      {"descriptor skipped, next record under basedir", "x", "renameat", "3", "3", "/tmp",
       {moded("f", "010"), p("/home/u1/www")}, true, "emit by basedir path"},
      {"openat descriptor, absolute name judged by path", "x", "openat", "3", "", "/home", {p("/tmp/f")}, false,
       nullptr},
      {"upper-case AT_FDCWD is a descriptor", "x", "openat", "FFFFFFFFFFFFFF9C", "", "/home/u1", {p("../f")}, true,
       unresolved},
      {"zero-padded AT_FDCWD is a descriptor", "x", "openat", "00000000ffffff9c", "", "/home/u1", {p("../f")}, true,
       unresolved},
      {"renameat DELETE at cwd joins", "x", "renameat", fdcwd, "5", "/tmp", {p("old", "DELETE")}, false, nullptr},
      {"renameat CREATE with descriptor", "x", "renameat", fdcwd, "5", "/home/u1", {p("../new", "CREATE")}, true,
       unresolved},
      {"renameat NORMAL needs both at cwd", "x", "renameat", fdcwd, "5", "/home/u1", {p("../n", "NORMAL")}, true,
       unresolved},
      {"renameat NORMAL both at cwd", "x", "renameat", fdcwd, fdcwd, "/tmp", {p("n", "NORMAL")}, false, nullptr},
      {"no paths, no key", "x", "mkdir", "", "", "/home", {}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each row keeps a record logged by an earlier row from satisfying this one.
    LogCapture capture;
    Assembler assembler("/home", {kRuleKey, kConfigKey});
    AuditEvent ev;
    ev.EventID = "1.0:1";
    ev.Key = c.key;
    ev.SysCall = c.syscall;
    ev.A0 = c.a0;
    ev.A2 = c.a2;
    ev.CWD = c.cwd;
    ev.PathEvents = c.paths;
    EXPECT_EQ(assembler.shouldEmit(ev), c.emit);
    // A null record means the log goes unchecked for that row, not that nothing may be logged.
    if (c.record != nullptr) {
      EXPECT_FALSE(capture.WithMsg(c.record).empty()) << capture.Text();
    }
  }
}

TEST(Filter, UnresolvedRecordIsAWarningWithItsKeys) {
  LogCapture capture(penbox::log::Level::Info);
  Assembler assembler("/home", {kRuleKey});
  // The initialiser is positional and mostly strings, so two swapped values would still compile;
  // keep it in step with the member order of AuditEvent. The empty mode leaves the file type
  // unknown, which together with a cwd strictly below /home lets the name through unresolved.
  AuditEvent ev{0, "1.0:1", "x", "3", "", 0, "unlinkat", "/home/u1", {{"victim", "", "DELETE"}}, "0", "0", {}};
  ASSERT_TRUE(assembler.shouldEmit(ev));
  const auto records = capture.Records();
  // The count must be asserted before records[0] is read.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_NE(records[0].line.find("level=WARN"), std::string::npos);
  // The keys are compared as a vector, so their order is fixed as well as their names.
  EXPECT_EQ(records[0].attrKeys(),
            (std::vector<std::string>{"event_id", "syscall", "a0", "a2", "nametype", "name", "cwd"}));
}

// A tenant deleting trees below its home repeats the record without bound:
// the first ones of a minute, then one summary with the number left out.
TEST(Filter, UnresolvedRecordsAreRateLimited) {
  LogCapture capture(penbox::log::Level::Info);
  // The assembler follows this clock after construction, so the clock is declared first and
  // outlives it.
  ManualClock clock;
  Assembler assembler("/home", {kRuleKey}, clock);
  AuditEvent ev{0, "1.0:1", "x", "3", "", 0, "unlinkat", "/home/u1", {{"cache", "040", "DELETE"}}, "0", "0", {}};
  // 500 events beyond the limit, all at one clock reading, give the left_out value of "500"
  // expected below.
  const std::size_t events = penbox::log::kRecordsPerWindow + 500;
  for (std::size_t i = 0; i < events; ++i) ASSERT_TRUE(assembler.shouldEmit(ev)) << "every one is handed on";
  EXPECT_EQ(capture.WithMsg(kUnresolvedWarn).size(), penbox::log::kRecordsPerWindow);
  // Time moves only here, by one whole window. The next event is then logged in its own right,
  // which accounts for the + 1 in the last check.
  clock.Advance(penbox::log::kRateWindow);
  ASSERT_TRUE(assembler.shouldEmit(ev));
  const auto summary = capture.WithMsg("log records left out (rate limit)");
  ASSERT_EQ(summary.size(), 1U);
  EXPECT_EQ(summary[0].get("record"), kUnresolvedWarn);
  EXPECT_EQ(summary[0].get("left_out"), "500");
  EXPECT_EQ(capture.WithMsg(kUnresolvedWarn).size(), penbox::log::kRecordsPerWindow + 1);
}

// The limit counts per calling user: one tenant's flood does not silence
// the records about another.
TEST(Filter, OneCallersFloodLeavesAnotherCallersRecords) {
  LogCapture capture(penbox::log::Level::Info);
  ManualClock clock;
  Assembler assembler("/home", {kRuleKey}, clock);
  AuditEvent loud{0, "1.0:1", "x", "3", "", 0, "unlinkat", "/home/u1", {{"cache", "040", "DELETE"}}, "1001", "1001", {}};
  // Copied so that the two events differ only in caller and event id; a limit counted by syscall,
  // path or cwd would lump them together.
  AuditEvent other = loud;
  other.UID = other.EUID = "1002";
  other.EventID = "1.0:2";
  // Goes 50 past the limit, so the first caller's allowance is used up before the other caller's
  // event arrives.
  for (std::size_t i = 0; i < penbox::log::kRecordsPerWindow + 50; ++i) ASSERT_TRUE(assembler.shouldEmit(loud));
  ASSERT_TRUE(assembler.shouldEmit(other));
  const auto records = capture.WithMsg(kUnresolvedWarn);
  // A count shared between callers would stop at kRecordsPerWindow and lose the last record.
  ASSERT_EQ(records.size(), penbox::log::kRecordsPerWindow + 1);
  EXPECT_EQ(records.back().get("event_id"), "1.0:2");
}

TEST(Filter, BaseDirIsCleanedAndEmptyKeysAreNoTargets) {
  struct Case {
    const char* basedir;
    const char* cwd;
    const char* name;
    bool emit;
  };
  // "/home//./u/../" cleans to /home, so /home/x is inside and /homex is not. The root needs its
  // own rows because it already ends in a slash: a test for base plus "/" would look for "//" and
  // miss /home/u1. Even under the root, a relative name without a cwd cannot be resolved and is
  // not emitted.
  const Case cases[] = {
      {"/home//./u/../", "", "/home/x", true},  {"/home//./u/../", "", "/homex", false},
      {"/", "", "/", true},                     {"/", "", "/home/u1", true},
      {"/", "/tmp", "x", true},                 {"/", "", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.basedir) + " " + c.cwd + " " + c.name);
    Assembler assembler(c.basedir, {"", "k"});
    AuditEvent ev;
    ev.Key = "x";
    ev.SysCall = "mkdir";
    ev.CWD = c.cwd;
    ev.PathEvents = {{c.name, "040", "CREATE"}};
    EXPECT_EQ(assembler.shouldEmit(ev), c.emit);
  }
  // Without a base directory or paths, the key is the only way to be emitted. The default event's
  // empty Key equals the "" in the list and must still not match, while "k" beside it keeps
  // working.
  Assembler assembler("", {"", "k"});
  EXPECT_FALSE(assembler.shouldEmit(AuditEvent{}));  // an empty Key is no target
  AuditEvent keyed;
  keyed.Key = "k";
  EXPECT_TRUE(assembler.shouldEmit(keyed));
}

TEST(Filter, EmptyBaseDirLooksAtKeysOnly) {
  LogCapture capture;
  Assembler assembler("", {kRuleKey});
  AuditEvent ev;
  ev.Key = "x";
  // This path would pass with /home as the base, so the refusal shows that an empty base switches
  // the path check off instead of matching everything.
  ev.PathEvents = {{"/home/a", "040", "CREATE"}};
  EXPECT_FALSE(assembler.shouldEmit(ev));
  // Paths are not even tried, so no record about them appears either.
  EXPECT_TRUE(capture.Records().empty());
}

}  // namespace
}  // namespace penbox::watcher
