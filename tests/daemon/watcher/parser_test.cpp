// The event assembler and its emission filter: captured events from this
// machine's audit log, crafted line sequences, the pool bound and its sweep;
// and the parser around it: the hand-over on Events and the janitor (on a
// clock moved by hand).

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
#include "watcher/parse.hpp"
#include "watcher/parser.hpp"

namespace penbox::watcher {
namespace {

using watcher_test::EventLines;
using penbox::testing::LogCapture;
using watcher_test::ReadFixture;
using watcher_test::WaitFor;
using namespace std::chrono_literals;

constexpr const char* kConfigKey = "penbox_docroots_config_monitoring";
constexpr const char* kRuleKey = "penbox_docroots_monitoring";
constexpr const char* kUnresolvedWarn = "emit unresolved *at() path (dirfd not AT_FDCWD); CWD-join would be unsafe";
constexpr const char* kCapturedKey = "pbxt_8ca841fd";
constexpr const char* kCapturedDir = "/tmp/pbxcap.qjx9";

// An assembler on a clock moved by hand.
struct Fed {
  explicit Fed(std::string_view basedir, const std::vector<std::string>& keys = {kRuleKey, kConfigKey})
      : assembler(basedir, keys, clock) {}

  // Feeds the lines; the events that came out, in order.
  std::vector<AuditEvent> Feed(const std::vector<std::string>& in) {
    std::vector<AuditEvent> out;
    for (const auto& line : in) {
      if (auto ev = assembler.parseLine(line)) out.push_back(std::move(*ev));
    }
    return out;
  }

  ManualClock clock;
  Assembler assembler;
};

// A parser on a clock moved by hand, reading its own lines queue.
struct Running {
  explicit Running(std::string_view basedir, const std::vector<std::string>& keys = {kRuleKey, kConfigKey})
      : parser(NewLogParser(basedir, keys, lines, clock)) {}

  ManualClock clock;
  LineQueue lines{kLinesQueueCapacity};
  std::unique_ptr<LogParser> parser;
};

std::string Syscall(std::string_view id, std::string_view syscall, std::string_view items,
                    std::string_view key = kRuleKey, std::string_view extra = "") {
  return fmt::format(
      "type=SYSCALL msg=audit({}): arch=c000003e syscall={} success=yes exit=0 a0=ffffff9c a1=7ffd a2=5 a3=0 "
      "items={} ppid=1 pid=2 comm=\"mkdir\" exe=\"/usr/bin/mkdir\" {}key=\"{}\"",
      id, syscall, items, extra, key);
}
std::string Cwd(std::string_view id, std::string_view cwd) {
  return fmt::format("type=CWD msg=audit({}): cwd=\"{}\"", id, cwd);
}
std::string Path(std::string_view id, std::string_view name, std::string_view nametype,
                  std::string_view mode = "040755") {
  return fmt::format(
      "type=PATH msg=audit({}): item=0 name=\"{}\" inode=5 dev=fe:00 mode={} ouid=0 ogid=0 nametype={} cap_fp=0",
      id, name, mode, nametype);
}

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

// calls.log is in the enriched format; the raw form cuts each line at the
// separator in front of the interpreted fields.
std::vector<std::string> InBothFormats(const std::vector<std::string>& lines, bool raw) {
  if (!raw) return lines;
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.substr(0, line.find('\x1d')));
  return out;
}

constexpr const char* kCallsDir = "/tmp/pbxwcap.KpjL";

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

// Every field of an event, for comparing whole events.
std::string Render(const AuditEvent& e) {
  std::string out = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", e.created, e.EventID, e.Key, e.A0, e.A2, e.items,
                                e.SysCall, e.CWD, e.UID, e.EUID);
  for (const auto& p : e.PathEvents) out += fmt::format("|P:{}:{}:{}:{}:{}", p.Name, p.Mode, p.NameType, p.Inode, p.Dev);
  for (const auto& p : e.Parents) out += fmt::format("|D:{}:{}:{}:{}:{}", p.Name, p.Mode, p.NameType, p.Inode, p.Dev);
  return out;
}

// Events handed back for their storage never leak into later events: the
// captured logs, and an event without working directory after one with
// a working directory, two records and a parent, come out the same
// whether every event is given back at once or none ever is.
TEST(Assembler, EventsGivenBackLeaveNothingInLaterOnes) {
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
  Fed fresh(kCallsDir, {kRuleKey, kCapturedKey});
  Fed reused(kCallsDir, {kRuleKey, kCapturedKey});
  std::vector<std::string> want;
  std::vector<std::string> got;
  for (const auto& line : lines) {
    if (auto ev = fresh.assembler.parseLine(line)) want.push_back(Render(*ev));
    if (auto ev = reused.assembler.parseLine(line)) {
      got.push_back(Render(*ev));
      std::vector<AuditEvent> back;
      back.push_back(std::move(*ev));
      reused.assembler.GiveBack(back);
      EXPECT_TRUE(back.empty());
    }
  }
  ASSERT_GE(want.size(), 6U);
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.back().substr(want.back().find('|')),
            "|9.0:2|penbox_docroots_monitoring|ffffff9c||0|mkdir||||P:/home/x:040:CREATE:5:fe:00");

  // Fed in batches, with the batches' events given back, the same events
  // come out in the same order.
  Fed batched(kCallsDir, {kRuleKey, kCapturedKey});
  std::vector<std::string> fromBatches;
  for (std::size_t from = 0; from < lines.size(); from += 7) {
    const std::span<const std::string> batch(lines.data() + from, std::min<std::size_t>(7, lines.size() - from));
    std::vector<AuditEvent> events;
    batched.assembler.parseLines(batch, events);
    for (const auto& ev : events) fromBatches.push_back(Render(ev));
    batched.assembler.GiveBack(events);
  }
  EXPECT_EQ(fromBatches, want);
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

// Fills the pool with entries that wait for a PATH record.
void FillPool(Assembler& assembler) {
  for (std::size_t i = 0; i < kMaxEventPoolSize; ++i) assembler.parseLine(Syscall(fmt::format("1.0:{}", i), "83", "1"));
  ASSERT_EQ(assembler.poolSize(), kMaxEventPoolSize);
}
void Drop(Assembler& assembler, std::size_t n, std::size_t first) {
  for (std::size_t i = 0; i < n; ++i) assembler.parseLine(Syscall(fmt::format("2.0:{}", first + i), "83", "1"));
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
    poolReadable = size.wait_for(5s);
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

// The emission filter, with the base directory /home and the two target keys.
TEST(Filter, Decisions) {
  struct Case {
    const char* what;
    std::string key;
    std::string syscall;
    std::string a0, a2, cwd;
    std::vector<pathEvent> paths;
    bool emit;
    const char* record;  // a record that must be logged, or nullptr
  };
  const std::string fdcwd = "ffffffffffffff9c";
  auto p = [](std::string name, std::string type = "CREATE") { return pathEvent{std::move(name), "040", std::move(type)}; };
  auto moded = [](std::string name, std::string mode) { return pathEvent{std::move(name), std::move(mode), "DELETE"}; };
  const char* unresolved = "emit unresolved *at() path (dirfd not AT_FDCWD); CWD-join would be unsafe";
  const char* skipped = "skip unresolved *at() path (no user to infer)";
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
    if (c.record != nullptr) {
      EXPECT_FALSE(capture.WithMsg(c.record).empty()) << capture.Text();
    }
  }
}

TEST(Filter, UnresolvedRecordIsAWarningWithItsKeys) {
  LogCapture capture(penbox::log::Level::Info);
  Assembler assembler("/home", {kRuleKey});
  AuditEvent ev{0, "1.0:1", "x", "3", "", 0, "unlinkat", "/home/u1", {{"victim", "", "DELETE"}}, "0", "0", {}};
  ASSERT_TRUE(assembler.shouldEmit(ev));
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_NE(records[0].line.find("level=WARN"), std::string::npos);
  EXPECT_EQ(records[0].attrKeys(),
            (std::vector<std::string>{"event_id", "syscall", "a0", "a2", "nametype", "name", "cwd"}));
}

// A tenant deleting trees below its home repeats the record without bound:
// the first ones of a minute, then one summary with the number left out.
TEST(Filter, UnresolvedRecordsAreRateLimited) {
  LogCapture capture(penbox::log::Level::Info);
  ManualClock clock;
  Assembler assembler("/home", {kRuleKey}, clock);
  AuditEvent ev{0, "1.0:1", "x", "3", "", 0, "unlinkat", "/home/u1", {{"cache", "040", "DELETE"}}, "0", "0", {}};
  const std::size_t events = penbox::log::kRecordsPerWindow + 500;
  for (std::size_t i = 0; i < events; ++i) ASSERT_TRUE(assembler.shouldEmit(ev)) << "every one is handed on";
  EXPECT_EQ(capture.WithMsg(kUnresolvedWarn).size(), penbox::log::kRecordsPerWindow);
  clock.Advance(penbox::log::kRateWindow);
  ASSERT_TRUE(assembler.shouldEmit(ev));
  const auto summary = capture.WithMsg("log records left out (rate limit)");
  ASSERT_EQ(summary.size(), 1U);
  EXPECT_EQ(summary[0].get("record"), kUnresolvedWarn);
  EXPECT_EQ(summary[0].get("left_out"), "500");
  EXPECT_EQ(capture.WithMsg(kUnresolvedWarn).size(), penbox::log::kRecordsPerWindow + 1);
}

TEST(Filter, BaseDirIsCleanedAndEmptyKeysAreNoTargets) {
  struct Case {
    const char* basedir;
    const char* cwd;
    const char* name;
    bool emit;
  };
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
  ev.PathEvents = {{"/home/a", "040", "CREATE"}};
  EXPECT_FALSE(assembler.shouldEmit(ev));
  EXPECT_TRUE(capture.Records().empty());
}

// The parser's janitor is asleep until its next tick, whose deadline this is.
std::optional<SteadyTime> JanitorAsleep(const ManualClock& clock) {
  std::optional<SteadyTime> next;
  WaitFor([&] {
    const auto sleeps = clock.Sleeps();
    if (!sleeps.empty()) next = sleeps.front();
    return next.has_value();
  });
  return next;
}

// A parser whose Run ended at once with its closed lines queue: the janitor
// goes on until `stop`.
struct Swept : Running {
  explicit Swept(std::vector<std::string> keys = {kRuleKey}) : Running("/home", keys) {
    lines.Close();
    parser->Run(stop.get_token());
  }
  ~Swept() { stop.request_stop(); }
  // Moves the clock to the janitor's next tick and waits for the sweep.
  bool Tick() {
    const auto next = JanitorAsleep(clock);
    if (!next) return false;
    clock.Advance(*next - clock.Now().mono);
    return JanitorAsleep(clock).has_value();
  }

  std::stop_source stop;
};

TEST(Parser, RunHandsOverAndAuditLinesAreTraced) {
  LogCapture capture;
  Running r("/home");
  std::stop_source stop;
  std::jthread run([&] { r.parser->Run(stop.get_token()); });
  const std::string id = "5.0:1";
  for (const auto& line : {Syscall(id, "83", "1"), std::string("type=PROCTITLE msg=audit(5.0:1): proctitle=6D6B"),
                           Path(id, "/home/u1", "CREATE")}) {
    ASSERT_TRUE(r.lines.Push(line));
  }
  auto batch = r.parser->Events().Pop({}, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1U);
  EXPECT_EQ(batch->front().EventID, id);
  r.lines.Close();
  run.join();
  // One trace per SYSCALL, CWD or PATH line; PROCTITLE is not traced.
  EXPECT_EQ(capture.WithMsg("audit line").size(), 2U);
  stop.request_stop();
}

TEST(Parser, TheEventsOfOneBatchOfLinesCrossTogetherInLogOrder) {
  Running r("/home");
  std::stop_source stop;
  std::jthread run([&] { r.parser->Run(stop.get_token()); });
  // Two events interleaved, and a line of another type between them, in one
  // batch as the tailer hands over the lines of one read.
  std::vector<Line> lines = {Syscall("5.0:1", "83", "1"), Syscall("5.0:2", "84", "1"),
                             Line("type=PROCTITLE msg=audit(5.0:2): proctitle=6D6B"),
                             Path("5.0:2", "/home/u2", "DELETE"), Path("5.0:1", "/home/u1", "CREATE")};
  ASSERT_EQ(r.lines.PushAll(lines), 5U);
  auto batch = r.parser->Events().Pop({}, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(batch);
  std::vector<std::string> ids;
  for (const auto& ev : *batch) ids.push_back(ev.EventID);
  EXPECT_EQ(ids, (std::vector<std::string>{"5.0:2", "5.0:1"})) << "in the order they completed";
  r.lines.Close();
  run.join();
  stop.request_stop();
}

TEST(Parser, CancellationEndsRunOnlyAtAHandOver) {
  Running r("/home", {kRuleKey, "pbxw_6d2a66cb"});
  std::atomic<bool> hooked{false};
  r.parser->OnRuleRemoved([&](std::string_view) { hooked = true; });
  std::stop_source stop;
  std::atomic<bool> returned{false};
  std::jthread run([&] {
    r.parser->Run(stop.get_token());
    returned = true;
  });
  // Cancelled while waiting for a line: Run goes on and takes the next line.
  stop.request_stop();
  ASSERT_TRUE(r.lines.Push(watcher_test::EventLine(ReadFixture("calls.log"), "1797474487.753:16", "CONFIG_CHANGE")));
  ASSERT_TRUE(WaitFor([&] { return hooked.load(); })) << "Run ended without reading on";
  EXPECT_FALSE(returned);
  // The next event to hand over meets the cancellation: it is lost and Run ends.
  ASSERT_TRUE(r.lines.Push(Syscall("5.0:1", "83", "1")));
  ASSERT_TRUE(r.lines.Push(Path("5.0:1", "/home/u1", "CREATE")));
  run.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(r.parser->Events().TryPop());
}

TEST(Parser, JanitorWarnsOfDropsAtItsTick) {
  LogCapture capture(penbox::log::Level::Info);
  Swept s;
  ASSERT_TRUE(JanitorAsleep(s.clock));
  FillPool(s.parser->assembler());
  Drop(s.parser->assembler(), 4, 0);
  EXPECT_TRUE(capture.WithMsg("event pool full, events dropped").empty()) << "not before the tick";
  ASSERT_TRUE(s.Tick());
  auto warned = capture.WithMsg("event pool full, events dropped");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].get("dropped"), "4");
  // Ticks without new drops say nothing.
  ASSERT_TRUE(s.Tick());
  ASSERT_TRUE(s.Tick());
  EXPECT_EQ(capture.WithMsg("event pool full, events dropped").size(), 1U);
}

TEST(Parser, JanitorSweepsAtItsPeriodUntilCancelledEvenAfterRunEnded) {
  Swept s;  // Run ended with the lines queue; the janitor goes on
  const SteadyTime start = s.clock.Now().mono;
  EXPECT_EQ(JanitorAsleep(s.clock), start + kJanitorInterval) << "the first tick one period after the start";
  s.parser->assembler().parseLine(Syscall("5.0:1", "83", "1"));
  // Late by a second: the entry is stale at this tick, and the ticks keep
  // their phase.
  s.clock.Advance(kJanitorInterval + 1s);
  EXPECT_EQ(JanitorAsleep(s.clock), start + 2 * kJanitorInterval);
  EXPECT_EQ(s.parser->assembler().poolSize(), 0U);
  // Cancelled, the janitor waits for no tick any more.
  s.stop.request_stop();
  EXPECT_TRUE(s.clock.Sleeps().empty());
  s.parser->assembler().parseLine(Syscall("5.0:2", "83", "1"));
  s.clock.Advance(100s);
  EXPECT_EQ(s.parser->assembler().poolSize(), 1U);
}

TEST(Parser, RuleRemovedHookRunsOnTheRunThreadWithoutThePoolLock) {
  Running r("/home", {"pbxw_6d2a66cb"});
  std::atomic<bool> called{false};
  std::thread::id hookThread;
  std::future_status poolReadable = std::future_status::deferred;
  r.parser->OnRuleRemoved([&](std::string_view) {
    hookThread = std::this_thread::get_id();
    // Another thread can take the pool lock while the hook runs.
    auto size = std::async(std::launch::async, [&] { return r.parser->assembler().poolSize(); });
    poolReadable = size.wait_for(5s);
    called = true;
  });
  std::stop_source stop;
  std::jthread run([&] { r.parser->Run(stop.get_token()); });
  const std::thread::id runThread = run.get_id();
  ASSERT_TRUE(r.lines.Push(Syscall("5.0:1", "83", "2")));  // an entry in the pool meanwhile
  for (const auto& line : EventLines(ReadFixture("calls.log"), "1797474487.753:16")) ASSERT_TRUE(r.lines.Push(line));
  r.lines.Close();
  run.join();
  stop.request_stop();
  ASSERT_TRUE(called);
  EXPECT_EQ(hookThread, runThread);
  EXPECT_EQ(poolReadable, std::future_status::ready);
  EXPECT_EQ(r.parser->assembler().poolSize(), 1U) << "the record changed nothing in the pool";
}

}  // namespace
}  // namespace penbox::watcher
