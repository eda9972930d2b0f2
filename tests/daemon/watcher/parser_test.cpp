// The parser around the assembler: the hand-over on Events, the hooks on the
// thread of Run, and the janitor (on a clock moved by hand).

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

// A parser on a clock moved by hand, reading its own lines queue.
struct Running {
  explicit Running(std::string_view basedir, const std::vector<std::string>& keys = {kRuleKey, kConfigKey})
      : parser(NewLogParser(basedir, keys, lines, timer)) {
    EXPECT_TRUE(timer.Start().has_value());
  }

  ManualClock clock;
  Timer timer{clock};
  LineQueue lines{kLinesQueueCapacity};
  std::unique_ptr<LogParser> parser;
};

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
  auto batch = r.parser->Events().Pop({}, std::chrono::steady_clock::now() + penbox::testing::kHang);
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
  auto batch = r.parser->Events().Pop({}, std::chrono::steady_clock::now() + penbox::testing::kHang);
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
  // Cancelled, the janitor waits for no tick any more: the timer has
  // nothing left to wake for.
  s.stop.request_stop();
  s.parser->assembler().parseLine(Syscall("5.0:2", "83", "1"));
  s.clock.Advance(100s);
  EXPECT_EQ(JanitorAsleep(s.clock), kNoDeadline);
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
    poolReadable = size.wait_for(penbox::testing::kHang);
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

TEST(Parser, DaemonStartAndDropHooksRunOnTheRunThread) {
  Running r("/home");
  std::thread::id startThread;
  std::thread::id dropThread;
  std::atomic<std::size_t> dropped{0};
  std::atomic<int> starts{0};
  r.parser->OnDaemonStart([&] {
    startThread = std::this_thread::get_id();
    ++starts;
  });
  r.parser->OnEventsDropped([&](std::size_t n) {
    dropThread = std::this_thread::get_id();
    dropped += n;
  });
  std::stop_source stop;
  std::jthread run([&] { r.parser->Run(stop.get_token()); });
  const std::thread::id runThread = run.get_id();
  ASSERT_TRUE(r.lines.Push("type=DAEMON_START msg=audit(1797461500.123:9): op=start ver=3.0.9 res=success"));
  for (std::size_t i = 0; i < kMaxEventPoolSize + 3; ++i) {
    ASSERT_TRUE(r.lines.Push(Syscall(fmt::format("1.0:{}", i), "83", "1")));
  }
  r.lines.Close();
  run.join();
  stop.request_stop();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(startThread, runThread);
  EXPECT_EQ(dropped, 3U);
  EXPECT_EQ(dropThread, runThread);
}

}  // namespace
}  // namespace penbox::watcher
