// The event assembler: captured events from this machine's audit log,
// crafted line sequences, the pool bound and its sweep, and the hooks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <span>
#include <thread>

#include "base/clock.hpp"
#include "support/log_capture.hpp"
#include "test_util.hpp"
#include "watcher/assembler.hpp"
#include "watcher/parser.hpp"

namespace penbox::watcher {
namespace {

using penbox::testing::LogCapture;
using watcher_test::EventLines;
using watcher_test::ReadFixture;
using watcher_test::WaitFor;
using namespace watcher_test;
using namespace std::chrono_literals;

TEST(Assembler, CapturedMkdirIsEmittedOnItsLastPathRecord) {
  for (const char* fixture : {"enriched.log", "raw.log"}) {
    SCOPED_TRACE(fixture);
    Fed a(kCapturedDir, {kCapturedKey, kConfigKey});
    const auto lines = EventLines(ReadFixture(fixture), "1797461556.372:7");
    ASSERT_EQ(lines.back().substr(0, 14), "type=PROCTITLE");
    std::vector<AuditEvent> events;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto ev = a.assembler.parseLine(lines[i]);
      const bool lastPath = i + 1 < lines.size() && lines[i + 1].starts_with("type=PROCTITLE");
      EXPECT_EQ(ev.has_value(), lastPath) << lines[i];
      if (ev) events.push_back(std::move(*ev));
    }
    ASSERT_EQ(events.size(), 1U);
    const AuditEvent& ev = events[0];
    EXPECT_EQ(ev.EventID, "1797461556.372:7");
    EXPECT_EQ(ev.Key, kCapturedKey);
    EXPECT_EQ(ev.SysCall, "mkdir");
    EXPECT_EQ(ev.CWD, kCapturedDir);
    EXPECT_EQ(ev.A0, "7f5948cd1c10");
    EXPECT_EQ(ev.A2, "");  // only the two-descriptor calls keep it
    EXPECT_EQ(ev.items, 0);
    EXPECT_EQ(ev.created, a.assembler.nowSeconds());
    ASSERT_EQ(ev.PathEvents.size(), 1U);
    EXPECT_EQ(ev.PathEvents[0].Name, std::string(kCapturedDir) + "/web1");
    EXPECT_EQ(ev.PathEvents[0].Mode, "040");
    EXPECT_EQ(ev.PathEvents[0].NameType, "CREATE");
    EXPECT_EQ(ev.PathEvents[0].Inode, "10952829");
    EXPECT_EQ(ev.PathEvents[0].Dev, "fe:00");
    EXPECT_EQ(a.assembler.poolSize(), 0U);
  }
}

TEST(Assembler, CapturedLogAsAWhole) {
  // With only the base directory to go by, every captured event of the
  // allowed calls under it comes out, but for the calls on a descriptor made
  // from the base directory itself, where no user could be named; auditctl's
  // own sendto calls do not. The noise key's events are under it too.
  Fed a(kCapturedDir, {kRuleKey, kConfigKey});
  const auto events = a.Feed(ReadFixture("enriched.log"));
  std::vector<std::string> ids;
  for (const auto& ev : events) ids.push_back(ev.EventID + " " + ev.SysCall);
  const std::vector<std::string> want = {
      "1797461556.372:7 mkdir",     "1797461556.372:8 mkdir",   "1797461556.372:9 mkdir",
      "1797461556.372:10 mkdir",    "1797461556.372:11 rename", "1797461556.372:12 mkdir",
      "1797461556.372:13 mkdir",    "1797461556.372:14 rename", "1797461556.372:15 openat",
      "1797461556.372:19 rmdir",
      "1797461556.372:20 openat",   "1797461556.372:21 symlink", "1797461556.372:22 chmod",
      "1797461556.372:23 unlink",   "1797461556.372:24 unlink",  "1797461556.372:25 rename"};
  EXPECT_EQ(ids, want);
  // Entries of calls with items=0 (auditctl's sendto is not allowed, so none
  // here) or not allowed never reach the pool; nothing is left over.
  EXPECT_EQ(a.assembler.poolSize(), 0U);
}

TEST(Assembler, CapturedRenameKeepsDeleteAndCreateRecords) {
  Fed a("/elsewhere", {kCapturedKey});
  const auto events = a.Feed(EventLines(ReadFixture("enriched.log"), "1797461556.372:11"));
  ASSERT_EQ(events.size(), 1U);
  const auto& paths = events[0].PathEvents;
  ASSERT_EQ(paths.size(), 2U);
  EXPECT_EQ(paths[0].Name, "web1/public_html");
  EXPECT_EQ(paths[0].NameType, "DELETE");
  EXPECT_EQ(paths[1].Name, "web1/www");
  EXPECT_EQ(paths[1].NameType, "CREATE");
  // Both name the moved directory.
  EXPECT_EQ(paths[0].Inode, "10952830");
  EXPECT_EQ(paths[1].Inode, "10952830");
  EXPECT_EQ(paths[1].Dev, "fe:00");
}

TEST(Assembler, CapturedRenameatKeepsTheSecondDescriptor) {
  Fed a("/elsewhere", {kCapturedKey});
  const auto events = a.Feed(EventLines(ReadFixture("raw.log"), "1797461556.372:17"));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].SysCall, "renameat");
  EXPECT_EQ(events[0].A0, "3");
  EXPECT_EQ(events[0].A2, "3");
}

// A deploy's link swap as the kernel logs it: `ln -s releases/1
// public_html; ln -s releases/2 tmp; mv -T tmp public_html` in web1.
TEST(Assembler, CapturedLinkSwap) {
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "enriched");
    Fed a("/tmp/pbxlcap.mcbu", {"pbxl_07b437eb"});
    const auto events = a.Feed(InBothFormats(ReadFixture("links.log"), raw));
    ASSERT_EQ(events.size(), 3U);
    for (int i = 0; i < 2; ++i) {
      const AuditEvent& made = events[i];
      EXPECT_EQ(made.SysCall, "symlinkat");
      EXPECT_EQ(made.A0, "ffffff9c") << "symlinkat's descriptor is its second argument";
      // The link's text (a record of type UNKNOWN) is no name of the call.
      ASSERT_EQ(made.PathEvents.size(), 1U);
      EXPECT_EQ(made.PathEvents[0].Name, i == 0 ? "public_html" : "tmp");
      EXPECT_EQ(made.PathEvents[0].Mode, "012");
      EXPECT_FALSE(PathNeedsDirfdContext(made.PathEvents[0], made));
    }
    const AuditEvent& swap = events[2];
    EXPECT_EQ(swap.SysCall, "renameat");
    std::vector<std::string> names;
    for (const auto& p : swap.PathEvents) names.push_back(p.NameType + " " + p.Name + " " + p.Mode);
    EXPECT_EQ(names, (std::vector<std::string>{"DELETE tmp 012", "DELETE public_html 012", "CREATE public_html 012"}));
  }
}

TEST(Assembler, CapturedMkdiratAndCallerIDs) {
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "enriched");
    LogCapture capture;
    Fed a(kCallsDir);
    const auto events = a.Feed(InBothFormats(ReadFixture("calls.log"), raw));
    std::vector<std::string> ids;
    for (const auto& ev : events) ids.push_back(ev.EventID + " " + ev.SysCall + " " + ev.UID + "/" + ev.EUID);
    // tar's mkdirat on AT_FDCWD and the mkdir of distinct user IDs by their
    // paths; mkdirat on a descriptor from a user's directory unresolved, but
    // not rm's unlinkat on one from outside the base directory.
    // The fchmod of an open file (name (null)) stays out, and the write,
    // which announces no PATH record, leaves nothing in the pool.
    EXPECT_EQ(ids, (std::vector<std::string>{"1797474484.061:12 mkdirat 0/0", "1797474485.513:13 mkdirat 0/0",
                                             "1797474486.797:14 mkdir 54321/54322"}));
    EXPECT_EQ(a.assembler.poolSize(), 0U);
    ASSERT_EQ(events.size(), 3U);
    const AuditEvent& tar = events[0];
    EXPECT_EQ(tar.A0, "ffffff9c");
    EXPECT_EQ(tar.CWD, std::string(kCallsDir) + "/web1");
    ASSERT_EQ(tar.PathEvents.size(), 1U);
    EXPECT_EQ(tar.PathEvents[0].Name, "public_html");
    EXPECT_EQ(tar.PathEvents[0].NameType, "CREATE");
    EXPECT_EQ(tar.PathEvents[0].Mode, "040");
    const auto joined = capture.WithMsg("emit by basedir path");
    ASSERT_FALSE(joined.empty());
    EXPECT_EQ(joined[0].get("path"), std::string(kCallsDir) + "/web1/public_html");
    const auto unresolved = capture.WithMsg(kUnresolvedWarn);
    ASSERT_EQ(unresolved.size(), 1U);
    EXPECT_EQ(unresolved[0].get("syscall"), "mkdirat");
    EXPECT_EQ(unresolved[0].get("name"), "site");
  }
}

// Each kept record gets the identity of the PARENT record of its own
// directory, told by name: a rename logs both directories first, the new
// name's first on this machine; a bare name's PARENT record logs the working
// directory by name but the directory the call used by inode (the
// descriptor's, for mkdirat); a call from a mount namespace of the caller's
// own logs the name it saw with the inode of the directory it really used.
TEST(Assembler, CapturedRecordsCarryTheirOwnParent) {
  struct Case {
    const char* stamp;
    std::vector<std::string> want;  // name, type and parent inode of each kept record
  };
  const Case cases[] = {
      {"1797544259.630:78170",  // a/x over the empty b/t
       {"a/x DELETE 10953084", "b/t DELETE 10954191", "b/t CREATE 10954191"}},
      {"1797544259.638:78172", {"b/y DELETE 10954191", "a/y CREATE 10953084"}},  // b/y to a/y
      {"1797544259.638:78173", {"z CREATE 10953084"}},  // mkdirat on a descriptor of a
      {"1797544259.638:78175", {"/tmp/pbxpcap.ddig/a/y DELETE 10953084"}},
      {"1797544259.694:78289", {"www CREATE 10954261"}},  // in the working directory
      // victim/ is the caller's own work/ (10954232) bound over it.
      {"1797544279.390:84454", {"/tmp/pbxpcap.ddig/victim/www2 CREATE 10954232"}},
      {"1797544279.442:84455", {"/tmp/pbxpcap.ddig/victim/www2 DELETE 10954232"}},
  };
  const auto lines = ReadFixture("parents.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    Fed a("/elsewhere", {"pbxp_8d3ae998", "pbxp_ns51cfc2"});
    const auto events = a.Feed(EventLines(lines, c.stamp));
    ASSERT_EQ(events.size(), 1U);
    std::vector<std::string> got;
    for (const auto& p : events[0].PathEvents) {
      got.push_back(p.Name + " " + p.NameType + " " + p.ParentInode);
      EXPECT_EQ(p.ParentDev, "fe:00");
    }
    EXPECT_EQ(got, c.want);
  }
}

// Crafted: records without a PARENT record of their directory, and PARENT
// records of one name that disagree, give no parent.
TEST(Assembler, RecordsWithoutOneParentGetNone) {
  auto parent = [](std::string_view id, std::string_view name, std::string_view inode) {
    return fmt::format("type=PATH msg=audit({}): item=0 name=\"{}\" inode={} dev=fe:00 mode=040755 nametype=PARENT",
                       id, name, inode);
  };
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string want;  // the kept record's parent inode
  };
  const std::string id = "9.0:1";
  const Case cases[] = {
      {"parent of the name", {Syscall(id, "83", "2"), Cwd(id, "/c"), parent(id, "/h/u/", "7"), Path(id, "/h/u/w", "CREATE")},
       "7"},
      {"trailing slash ignored", {Syscall(id, "83", "2"), Cwd(id, "/c"), parent(id, "/h/u/", "7"), Path(id, "/h/u/w//", "CREATE")},
       "7"},
      {"another directory", {Syscall(id, "83", "2"), Cwd(id, "/c"), parent(id, "/h/v/", "7"), Path(id, "/h/u/w", "CREATE")},
       ""},
      {"bare name: the working directory's", {Syscall(id, "83", "2"), Cwd(id, "/c"), parent(id, "/c", "7"), Path(id, "w", "CREATE")},
       "7"},
      {"bare name without working directory", {Syscall(id, "83", "2"), parent(id, "", "7"), Path(id, "w", "CREATE")}, ""},
      {"parent after its record", {Syscall(id, "83", "2"), Cwd(id, "/c"), Path(id, "/h/u/w", "CREATE"), parent(id, "/h/u/", "7")},
       ""},
      {"two that agree", {Syscall(id, "82", "3"), parent(id, "u/", "7"), parent(id, "u/", "7"), Path(id, "u/w", "CREATE")}, "7"},
      {"two that disagree", {Syscall(id, "82", "3"), parent(id, "u/", "7"), parent(id, "u/", "8"), Path(id, "u/w", "CREATE")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fed a("/", {kRuleKey});
    const auto events = a.Feed(c.lines);
    ASSERT_EQ(events.size(), 1U);
    ASSERT_EQ(events[0].PathEvents.size(), 1U);
    EXPECT_EQ(events[0].PathEvents[0].ParentInode, c.want);
    EXPECT_EQ(events[0].PathEvents[0].ParentDev, c.want.empty() ? "" : "fe:00");
  }
}

// Every field of an event, for comparing whole events.
std::string Render(const AuditEvent& e) {
  std::string out = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", e.created, e.EventID, e.Key, e.A0, e.A2, e.items,
                                e.SysCall, e.CWD, e.UID, e.EUID);
  for (const auto& p : e.PathEvents) {
    out += fmt::format("|P:{}:{}:{}:{}:{}:{}:{}", p.Name, p.Mode, p.NameType, p.Inode, p.Dev, p.ParentInode, p.ParentDev);
  }
  for (const auto& p : e.Parents) out += fmt::format("|D:{}:{}:{}:{}:{}", p.Name, p.Mode, p.NameType, p.Inode, p.Dev);
  return out;
}

// Fed in batches or line by line, the captured logs and an event without
// working directory after one with a working directory, two records and a
// parent give the same events, each with nothing of another.
TEST(Assembler, BatchesGiveWhatSingleLinesGive) {
  std::vector<std::string> lines = ReadFixture("calls.log");
  for (auto& line : ReadFixture("enriched.log")) lines.push_back(std::move(line));
  const std::string busy = "9.0:1";
  const std::string bare = "9.0:2";
  for (const auto& line : {Syscall(busy, "82", "3"), Cwd(busy, "/home/u1/some/long/working/directory"),
                           Path(busy, "/home/u1/a/long/name/of/a/directory", "PARENT"),
                           Path(busy, "/home/u1/old/name/of/the/directory", "DELETE"),
                           Path(busy, "/home/u1/new/name/of/the/directory", "CREATE"), Syscall(bare, "83", "1"),
                           Path(bare, "/home/x", "CREATE")}) {
    lines.push_back(line);
  }
  Fed single(kCallsDir, {kRuleKey, kCapturedKey});
  std::vector<std::string> want;
  for (const auto& line : lines) {
    if (auto ev = single.assembler.parseLine(line)) want.push_back(Render(*ev));
  }
  ASSERT_GE(want.size(), 6U);
  EXPECT_EQ(want.back().substr(want.back().find('|')),
            "|9.0:2|penbox_docroots_monitoring|ffffff9c||0|mkdir||||P:/home/x:040:CREATE:5:fe:00::");

  Fed batched(kCallsDir, {kRuleKey, kCapturedKey});
  std::vector<std::string> fromBatches;
  for (std::size_t from = 0; from < lines.size(); from += 7) {
    const std::span<const std::string> batch(lines.data() + from, std::min<std::size_t>(7, lines.size() - from));
    std::vector<AuditEvent> events;
    batched.assembler.parseLines(batch, events);
    for (const auto& ev : events) fromBatches.push_back(Render(ev));
  }
  EXPECT_EQ(fromBatches, want);
}

// The call found for an event rides with it, so that impact resolution
// need not look it up again.
TEST(Assembler, EventCarriesItsCall) {
  Fed a("/home");
  a.assembler.parseLine(Syscall("1.0:1", "264", "1"));
  const auto ev = a.assembler.parseLine(Path("1.0:1", "/home/u1/x", "CREATE"));
  ASSERT_TRUE(ev);
  ASSERT_NE(ev->Call, nullptr);
  EXPECT_EQ(ev->Call->name, "renameat");
  EXPECT_TRUE(ev->Call->twoDirfds());
}

TEST(Assembler, LineSequences) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::size_t> pathsPerEvent;  // one entry per emitted event
    std::size_t poolLeft;
  };
  const std::string id = "1700000000.123:4567";
  const Case cases[] = {
      {"items=0 is not stored", {Syscall(id, "83", "0"), Cwd(id, "/home"), Path(id, "/home/a", "CREATE")}, {}, 0},
      {"items=1 completes at the first PATH line",
       {Syscall(id, "83", "1"), Path(id, "/home/a", "CREATE"), Path(id, "/home/b", "CREATE")},
       {1},
       0},
      {"a second SYSCALL line changes nothing",
       {Syscall(id, "83", "2"), Syscall(id, "83", "1"), Path(id, "/home/", "PARENT"), Path(id, "/home/a", "CREATE")},
       {1},
       0},
      {"PATH before SYSCALL is ignored",
       {Path(id, "/home/a", "CREATE"), Syscall(id, "83", "1"), Path(id, "/home/b", "CREATE")},
       {1},
       0},
      {"PATH records of other types are counted, not kept",
       {Syscall(id, "83", "2"), Path(id, "/home", "PARENT"), Path(id, "/home/a", "UNKNOWN")},
       {0},  // emitted by its key, without paths
       0},
      {"negative count is not stored", {Syscall(id, "83", "-1"), Path(id, "/home/a", "CREATE")}, {}, 0},
      {"count beyond int range never completes",
       {Syscall(id, "83", "4294967297"), Path(id, "/home/a", "CREATE")},
       {},
       1},
      {"no items field: no entry", {Syscall(id, "83", "x"), Path(id, "/home/a", "CREATE")}, {}, 0},
      {"not an allowed call (number without a name)", {Syscall(id, "267", "1"), Path(id, "/home/a", "CREATE")}, {}, 0},
      {"not an allowed call (enriched name)",
       {Syscall(id, "0", "1", kRuleKey, "SYSCALL=faccessat "), Path(id, "/home/a", "CREATE")},
       {},
       0},
      {"mkdirat by its number", {Syscall(id, "258", "2"), Path(id, "/home", "PARENT"), Path(id, "a", "CREATE")}, {1}, 0},
      {"a line without stamp is ignored", {"type=PATH name=\"/home/a\" nametype=CREATE"}, {}, 0},
      {"after completion the stamp starts afresh",
       {Syscall(id, "83", "1"), Path(id, "/home/a", "CREATE"), Path(id, "/home/b", "CREATE"), Syscall(id, "83", "1"),
        Path(id, "/home/c", "CREATE")},
       {1, 1},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fed a("/home");
    const auto events = a.Feed(c.lines);
    std::vector<std::size_t> paths;
    for (const auto& ev : events) paths.push_back(ev.PathEvents.size());
    EXPECT_EQ(paths, c.pathsPerEvent);
    EXPECT_EQ(a.assembler.poolSize(), c.poolLeft);
  }
}

TEST(Assembler, LastWorkingDirectoryWins) {
  Fed a("/home");
  const std::string id = "5.0:1";
  const auto events = a.Feed({Syscall(id, "83", "1"), Cwd(id, "/tmp"), Cwd(id, "/home/u1"), Path(id, "site", "CREATE")});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].CWD, "/home/u1");
}

TEST(Assembler, RecordsCarryTheirKeysInOrder) {
  LogCapture capture;
  Fed a("/home/");
  const std::string id = "5.0:1";
  a.Feed({Syscall(id, "264", "3", "other"), Cwd(id, "/home/u1"), Path(id, "/home/u1", "PARENT"),
          Path(id, "old", "DELETE"), Path(id, "new", "CREATE"), Syscall("5.0:2", "267", "1"),
          Syscall("5.0:3", "83", "z"), Syscall("5.0:4", "83", "1", "other"), Path("5.0:4", "/var/x", "CREATE"), Syscall("5.0:5", "1", "0")});
  struct Want {
    const char* msg;
    std::vector<std::string> keys;
  };
  const Want wants[] = {
      {"start syscall event", {"event_id", "key", "syscall", "items", "a0", "a2", "basedir"}},
      {"parsed CWD", {"event_id", "cwd"}},
      {"skip path with nametype", {"event_id", "nametype"}},
      {"parsed PATH", {"event_id", "name", "nametype", "mode", "items_left"}},
      {"path under basedir check", {"event_id", "path", "basedir", "under"}},
      {"emit by basedir path", {"event_id", "path"}},
      {"emit event", {"event_id", "key", "syscall", "cwd", "paths_count"}},
      {"skip syscall not in allowed set", {"syscall", "raw_syscall", "event_id"}},
      {"there are no items key", {"line"}},
      {"drop event (no key match nor basedir path)", {"event_id", "key", "basedir"}},
      {"skip syscall event without path records", {"event_id", "items"}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.msg);
    const auto records = capture.WithMsg(w.msg);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].attrKeys(), w.keys) << records[0].line;
  }
  const auto start = capture.WithMsg("start syscall event")[0];
  EXPECT_EQ(start.get("a2"), "5");  // renameat keeps the second descriptor
  EXPECT_EQ(start.get("basedir"), "/home");
  EXPECT_EQ(capture.WithMsg("parsed PATH")[1].get("items_left"), "0");
  EXPECT_EQ(capture.WithMsg("emit by basedir path")[0].get("path"), "/home/u1/old");
  EXPECT_EQ(capture.WithMsg("emit event")[0].get("paths_count"), "2");
  EXPECT_EQ(capture.WithMsg("skip syscall not in allowed set")[0].get("raw_syscall"), "267");
  EXPECT_NE(capture.WithMsg("there are no items key")[0].line.find("level=INFO"), std::string::npos);
}

TEST(Assembler, PoolIsBoundedAndMakesRoomAgain) {
  LogCapture capture;
  Fed a("/home");
  for (std::size_t i = 0; i < kMaxEventPoolSize; ++i) {
    a.assembler.parseLine(Syscall(fmt::format("1.0:{}", i), "83", "1"));
  }
  EXPECT_EQ(a.assembler.poolSize(), kMaxEventPoolSize);
  a.assembler.parseLine(Syscall("2.0:1", "83", "1"));
  EXPECT_EQ(a.assembler.poolSize(), kMaxEventPoolSize);
  const auto dropped = capture.WithMsg("event pool full, dropping event");
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_EQ(dropped[0].get("event_id"), "2.0:1");
  // The dropped event's later lines find nothing.
  EXPECT_FALSE(a.assembler.parseLine(Path("2.0:1", "/home/x", "CREATE")));
  // A completed event makes room for the next one.
  EXPECT_TRUE(a.assembler.parseLine(Path("1.0:0", "/home/x", "CREATE")));
  a.assembler.parseLine(Syscall("2.0:2", "83", "1"));
  EXPECT_TRUE(a.assembler.parseLine(Path("2.0:2", "/home/y", "CREATE")));
}

// The captured write (a call on a descriptor, items=0) under many stamps.
std::vector<std::string> CapturedWrites(std::size_t n) {
  const std::string write = EventLines(ReadFixture("calls.log"), "1797474498.781:22").at(0);
  const std::string stamp = "msg=audit(1797474498.781:22)";
  const std::size_t at = write.find(stamp);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(write.substr(0, at) + fmt::format("msg=audit(1797474498.781:{})", 1000 + i) +
                  write.substr(at + stamp.size()));
  }
  return out;
}

TEST(Assembler, CallsWithoutPathRecordsTakeNoPoolPlace) {
  LogCapture capture;
  Fed a(kCallsDir);
  EXPECT_TRUE(a.Feed(CapturedWrites(kMaxEventPoolSize + 5)).empty());
  EXPECT_EQ(a.assembler.poolSize(), 0U);
  const auto skipped = capture.WithMsg("skip syscall event without path records");
  ASSERT_EQ(skipped.size(), kMaxEventPoolSize + 5);
  EXPECT_EQ(skipped[0].get("items"), "0");
  // A document-root event right behind them is not dropped.
  const auto events = a.Feed(EventLines(ReadFixture("calls.log"), "1797474486.797:14"));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].SysCall, "mkdir");
  EXPECT_TRUE(capture.WithMsg("event pool full, dropping event").empty());
}


TEST(Assembler, PoolFullIsOneWarningPerSweep) {
  LogCapture capture;
  Fed a("/home");
  FillPool(a.assembler);
  Drop(a.assembler, 3, 0);
  EXPECT_TRUE(capture.WithMsg("event pool full, events dropped").empty()) << "not before the sweep";
  const std::int64_t t0 = a.assembler.nowSeconds();
  a.assembler.sweepStale(t0);
  auto warned = capture.WithMsg("event pool full, events dropped");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].line.find("level=WARN"), std::string::npos);
  EXPECT_EQ(warned[0].attrKeys(), (std::vector<std::string>{"dropped", "event pool size"}));
  EXPECT_EQ(warned[0].get("dropped"), "3");
  EXPECT_EQ(warned[0].get("event pool size"), "10000");
  // A sweep without new drops says nothing; the next drops are counted anew.
  a.assembler.sweepStale(t0 + 1);
  EXPECT_EQ(capture.WithMsg("event pool full, events dropped").size(), 1U);
  Drop(a.assembler, 2, 3);
  a.assembler.sweepStale(t0 + 2);
  warned = capture.WithMsg("event pool full, events dropped");
  ASSERT_EQ(warned.size(), 2U);
  EXPECT_EQ(warned[1].get("dropped"), "2");
  EXPECT_EQ(capture.WithMsg("event pool full, dropping event").size(), 5U) << "each drop keeps its debug record";
}

TEST(Assembler, SweepRemovesStaleEntries) {
  LogCapture capture;
  Fed a("/home");
  const std::int64_t t0 = a.assembler.nowSeconds();
  a.assembler.parseLine(Syscall("5.0:1", "83", "1"));
  a.assembler.parseLine(Cwd("5.0:1", "/home/u1"));
  a.clock.Advance(10s);
  a.assembler.parseLine(Syscall("5.0:2", "83", "1"));
  // At a tick exactly one interval later the entry is not yet below the limit.
  a.assembler.sweepStale(t0 + kJanitorInterval.count());
  EXPECT_EQ(a.assembler.poolSize(), 2U);
  a.assembler.sweepStale(t0 + kJanitorInterval.count() + 1);
  EXPECT_EQ(a.assembler.poolSize(), 1U);
  const auto deleted = capture.WithMsg("delete outdated");
  ASSERT_EQ(deleted.size(), 1U);
  EXPECT_EQ(deleted[0].get("event_id"), "5.0:1");
  const auto call = capture.WithMsg("janitor call");
  ASSERT_FALSE(call.empty());
  EXPECT_EQ(call[0].get("event pool size"), "2");
  // The late PATH line of the removed entry is ignored.
  EXPECT_FALSE(a.assembler.parseLine(Path("5.0:1", "/home/u1", "CREATE")));
  EXPECT_TRUE(a.assembler.parseLine(Path("5.0:2", "/home/u1", "CREATE")));
  // An empty pool sweeps silently.
  ASSERT_EQ(a.assembler.poolSize(), 0U);
  const std::size_t calls = capture.WithMsg("janitor call").size();
  a.assembler.sweepStale(t0 + 1000);
  EXPECT_EQ(capture.WithMsg("janitor call").size(), calls);
}

// CONFIG_CHANGE records captured on this machine, in both formats.
TEST(RuleRemoved, HookGetsTheTargetKeysOfRemovedRulesAndWatches) {
  const std::vector<std::string> targets = {"pbxw_6d2a66cb", "pbxw_6d2a66cb_c", "pbxw_0cb57448_c", "tmpkey_25200 sp"};
  struct Case {
    const char* what;
    const char* stamp;
    std::vector<std::string> keys;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"rule deleted with auditctl -d", "1797474487.753:16", targets, {"pbxw_6d2a66cb"}},
      {"watch deleted with auditctl -W", "1797474487.809:18", targets, {"pbxw_6d2a66cb_c"}},
      {"watch dropped by the kernel with its directory", "1797474498.805:23", targets, {"pbxw_0cb57448_c"}},
      {"key logged in hexadecimal", "1797474349.845:8", targets, {"tmpkey_25200 sp"}},
      {"another key", "1797474487.753:16", {kRuleKey, kConfigKey}, {}},
      {"a rule added", "1797474483.829:9", targets, {}},
  };
  for (const auto& c : cases) {
    for (const bool raw : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (raw ? " (raw)" : " (enriched)"));
      Fed a("/tmp", c.keys);
      std::vector<std::string> got;
      a.assembler.OnRuleRemoved([&](std::string_view key) { got.emplace_back(key); });
      const std::string line = watcher_test::EventLine(ReadFixture("calls.log"), c.stamp, "CONFIG_CHANGE");
      EXPECT_TRUE(a.Feed(InBothFormats({line}, raw)).empty());
      EXPECT_EQ(got, c.want);
    }
  }
  // In a batch the pool lock is held from the first line that needs it,
  // but not while the hook runs: another thread can take it meanwhile.
  Fed batched("/home", targets);
  std::future_status poolReadable = std::future_status::deferred;
  batched.assembler.OnRuleRemoved([&](std::string_view) {
    auto size = std::async(std::launch::async, [&] { return batched.assembler.poolSize(); });
    poolReadable = size.wait_for(penbox::testing::kHang);
  });
  std::vector<std::string> batch = {Syscall("5.0:1", "83", "1")};
  for (const auto& line : EventLines(ReadFixture("calls.log"), "1797474487.753:16")) batch.push_back(line);
  batch.push_back(Path("5.0:1", "/home/u1", "CREATE"));
  std::vector<AuditEvent> events;
  batched.assembler.parseLines(batch, events);
  EXPECT_EQ(poolReadable, std::future_status::ready);
  ASSERT_EQ(events.size(), 1U) << "the line behind the hook completes the event";
  EXPECT_EQ(events[0].EventID, "5.0:1");

  // Without a hook such records are let go.
  Fed quiet(kCallsDir, targets);
  EXPECT_EQ(quiet.Feed(ReadFixture("calls.log")).size(), 3U);
}


// The audit daemon's own start record, whatever its key, and only that
// record type; the hook runs after the batch, without the pool lock.
TEST(Hooks, DaemonStartIsToldByItsRecordType) {
  const std::string start =
      "type=DAEMON_START msg=audit(1797461500.123:9): op=start ver=3.0.9 format=enriched kernel=6.1.0 auid=0 pid=42 "
      "uid=0 ses=1 res=success";
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    int starts;
  };
  const Case cases[] = {
      {"start record", {start}, 1},
      {"with a key of ours", {start + " key=\"penbox_docroots_monitoring\""}, 1},
      {"two in one batch", {start, Syscall("5.0:1", "83", "1"), start}, 2},
      {"other daemon records",
       {"type=DAEMON_END msg=audit(1:2): op=terminate", "type=DAEMON_ABORT msg=audit(1:3):"},
       0},
      {"the type's text elsewhere", {"type=USER msg=audit(1:2): msg='type=DAEMON_START '"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fed a("/home");
    int starts = 0;
    bool poolFree = false;
    a.assembler.OnDaemonStart([&] {
      ++starts;
      auto size = std::async(std::launch::async, [&] { return a.assembler.poolSize(); });
      poolFree = size.wait_for(penbox::testing::kHang) == std::future_status::ready;
    });
    std::vector<AuditEvent> events;
    a.assembler.parseLines(c.lines, events);
    EXPECT_EQ(starts, c.starts);
    if (c.starts > 0) {
      EXPECT_TRUE(poolFree);
    }
  }
}

// A full pool drops SYSCALL lines; the hook hears how many, once per batch,
// after the rule-removal and start notices of that batch.
TEST(Hooks, EventsDroppedForAFullPoolAreCountedPerBatch) {
  Fed a("/home");
  std::vector<std::string> heard;
  a.assembler.OnEventsDropped([&](std::size_t n) { heard.push_back("dropped " + std::to_string(n)); });
  a.assembler.OnDaemonStart([&] { heard.push_back("start"); });
  std::vector<std::string> fill;
  for (std::size_t i = 0; i < kMaxEventPoolSize; ++i) fill.push_back(Syscall(fmt::format("1.0:{}", i), "83", "1"));
  std::vector<AuditEvent> events;
  a.assembler.parseLines(fill, events);
  EXPECT_TRUE(heard.empty()) << "a full pool is no drop yet";
  const std::vector<std::string> over{Syscall("2.0:1", "83", "1"), "type=DAEMON_START msg=audit(2:1): op=start",
                                      Syscall("2.0:2", "83", "1"), Syscall("2.0:3", "83", "0")};
  a.assembler.parseLines(over, events);
  EXPECT_EQ(heard, (std::vector<std::string>{"start", "dropped 2"}));
  // The next batch starts counting afresh, and completing an event makes room.
  a.assembler.parseLines(std::vector<std::string>{Path("1.0:0", "/home/x", "CREATE"), Syscall("2.0:4", "83", "1")},
                         events);
  EXPECT_EQ(heard.size(), 2U);
}

}  // namespace
}  // namespace penbox::watcher

namespace penbox::watcher {
namespace {

// How far the log is handled: never past the first line of an event still
// under assembly, nor of a hand-over whose receiver has not handled it,
// whatever order the events complete in.
TEST(Progress, StopsAtTheOldestEventNotYetHandled) {
  using watcher_test::Path;
  using watcher_test::Syscall;
  Fed a("/home");
  a.assembler.TrackProgress();
  const auto at = [](std::uint64_t offset) { return LogPos{1, offset}; };
  const std::vector<Line> first = {Line(Syscall("1.0:1", "83", "1"), at(0)), Line(Syscall("1.0:2", "83", "1"), at(100)),
                                   Line(Path("1.0:2", "/home/x", "CREATE"), at(200))};
  std::vector<AuditEvent> events;
  a.assembler.parseLines(first, events);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].logPos, at(100));
  const std::uint64_t firstHandOver = events[0].handOver;
  EXPECT_NE(firstHandOver, 0U);
  auto p = a.assembler.progress();
  EXPECT_EQ(p.safe, at(0)) << "event 1 is still under assembly";
  EXPECT_EQ(p.fed, first.back().end());

  const std::vector<Line> second = {Line(Path("1.0:1", "/home/y", "CREATE"), at(300)),
                                    Line("type=PROCTITLE msg=audit(1.0:1): proctitle=6D6B646972", at(400))};
  events.clear();
  a.assembler.parseLines(second, events);
  ASSERT_EQ(events.size(), 1U);
  const std::uint64_t secondHandOver = events[0].handOver;
  EXPECT_EQ(a.assembler.progress().safe, at(0)) << "event 1 is handed over, not yet handled";
  a.assembler.Handled(secondHandOver);
  p = a.assembler.progress();
  EXPECT_EQ(p.safe, at(100)) << "the first hand-over still waits";
  EXPECT_EQ(p.oldestPending, firstHandOver);
  a.assembler.Handled(firstHandOver);
  p = a.assembler.progress();
  EXPECT_EQ(p.safe, second.back().end());
  EXPECT_EQ(p.oldestPending, 0U);
  EXPECT_EQ(p.lastHandOver, secondHandOver);
}

}  // namespace
}  // namespace penbox::watcher
