// The regeneration trigger against a fake control tool that records the
// start and end of each run. The fake is first on PATH for the whole program
// (set before any thread starts); its behaviour per user comes from files
// beside it, so every test uses user names of its own and trailing runs of
// one test never disturb another. Each test waits (bounded) until its own
// runs are over.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/child.hpp"
#include "handler/handler.hpp"
#include "log_capture.hpp"

namespace penbox::handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Level = penbox::log::Level;

// Cooldown for the tests whose behaviour does not depend on the 5 s figure.
constexpr auto kTestCooldown = 300ms;
// How long a "slow" run of the fake takes.
constexpr auto kSlowRun = 600ms;
// Upper bound of every wait; generous for sanitizer builds.
constexpr auto kWaitLimit = 15s;
// Lateness accepted for a trailing run beyond its due time.
constexpr auto kLateness = 2s;

fs::path g_dir;

class FakeToolEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = fs::temp_directory_path() / ("penbox-trigger-test-" + std::to_string(::getpid()));
    fs::remove_all(g_dir);
    fs::create_directories(g_dir / "bin");
    const fs::path script = g_dir / "bin" / "penboxctl";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "d='" << g_dir.string() << "'\n"
                          << "[ \"$#\" = 2 ] && [ \"$1\" = --site-isolation-regenerate ] || exit 64\n"
                          << "u=$2\n"
                          << "echo \"start $u $(date +%s%N)\" >> \"$d/record\"\n"
                          << "echo \"stdout of $u\"\n"
                          << "echo \"stderr of $u\" >&2\n"
                          << "[ -f \"$d/delay-$u\" ] && sleep \"$(cat \"$d/delay-$u\")\"\n"
                          << "[ -f \"$d/big-$u\" ] && cat \"$d/big-$u\"\n"
                          << "[ -f \"$d/bg-$u\" ] && { sleep 600 & echo $! > \"$d/bgpid-$u\"; }\n"
                          << "status=0\n"
                          << "[ -f \"$d/fail-$u\" ] && status=1\n"
                          << "echo \"end $u $(date +%s%N)\" >> \"$d/record\"\n"
                          << "exit $status\n";
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((g_dir / "bin").string() + ":" + (path != nullptr ? path : "")).c_str(), 1);
    testlog::Mark();  // installs the log capture before any task logs
  }
  // Every test waited for its own runs, so nothing uses the fake any more.
  void TearDown() override { fs::remove_all(g_dir); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FakeToolEnv);

void setSlow(const std::string& user) {
  std::ofstream(g_dir / ("delay-" + user)) << std::chrono::duration<double>(kSlowRun).count() << "\n";
}
void setFailing(const std::string& user, bool fail) {
  if (fail) {
    std::ofstream(g_dir / ("fail-" + user)) << "1\n";
  } else {
    fs::remove(g_dir / ("fail-" + user));
  }
}

using Nanos = std::chrono::nanoseconds;

struct Run {
  Nanos start{};
  Nanos end{};  // zero while running
};

struct Runs {
  std::vector<Run> runs;
  bool overlapped = false;  // a run started while another was still going
  std::size_t complete() const {
    std::size_t n = 0;
    for (const auto& r : runs) n += r.end != Nanos::zero() ? 1 : 0;
    return n;
  }
};

Runs runsOf(const std::string& user) {
  Runs out;
  std::ifstream in(g_dir / "record");
  std::string what;
  std::string who;
  long long ns = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (!(fields >> what >> who >> ns) || who != user) continue;
    if (what == "start") {
      if (!out.runs.empty() && out.runs.back().end == Nanos::zero()) out.overlapped = true;
      out.runs.push_back({Nanos(ns), Nanos::zero()});
    } else if (!out.runs.empty()) {
      out.runs.back().end = Nanos(ns);
    }
  }
  return out;
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool waitForRuns(const std::string& user, std::size_t n) {
  return waitFor([&] { return runsOf(user).complete() >= n; });
}

// Waits long enough for any further trailing run to have started.
void settle(const RegenTrigger& trigger) { std::this_thread::sleep_for(trigger.cooldown() * 3); }

Nanos gap(const Run& earlier, const Run& later) { return later.start - earlier.end; }

TEST(RegenTrigger, EmptyUserName) {
  const auto trigger = RegenTrigger::Create(kTestCooldown);
  const auto mark = testlog::Mark();
  const auto status = trigger->Trigger("");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "empty username");
  EXPECT_TRUE(testlog::LinesSince(mark).empty());
  EXPECT_TRUE(runsOf("").runs.empty());
}

TEST(RegenTrigger, RunsAtOnceAndLogsTheOutputUpToTheLimit) {
  const std::string big(3U << 20U, 'x');
  struct Case {
    std::string user;
    bool big;
    bool fail;
  };
  const Case cases[] = {
      {"out-small", false, false},
      {"out-big", true, false},
      {"out-big-failing", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    if (c.big) std::ofstream(g_dir / ("big-" + c.user)) << big;
    setFailing(c.user, c.fail);
    const std::string whole = "stdout of " + c.user + "\nstderr of " + c.user + "\n" + (c.big ? big : "");
    const std::string kept = whole.substr(0, penbox::kChildOutputLimit);
    const std::string dropped = std::to_string(whole.size() - kept.size());
    const auto trigger = RegenTrigger::Create(kTestCooldown);
    const auto mark = testlog::Mark();
    EXPECT_EQ(trigger->Trigger(c.user).has_value(), !c.fail);
    EXPECT_EQ(runsOf(c.user).complete(), 1U) << "the run happens in the caller's task";
    const auto lines = testlog::LinesSince(mark);
    // The dropped count follows the output, and only when something was dropped.
    int found = 0;
    if (c.fail) {
      found = c.big ? testlog::Count(lines, Level::Error, "regenerate failed",
                                     {{"user", c.user},
                                      {"error", "exit status 1"},
                                      {"output", kept},
                                      {"output_dropped_bytes", dropped}})
                    : testlog::Count(lines, Level::Error, "regenerate failed",
                                     {{"user", c.user}, {"error", "exit status 1"}, {"output", kept}});
    } else {
      found = c.big ? testlog::Count(lines, Level::Info, "regenerated domain isolation",
                                     {{"user", c.user}, {"output", kept}, {"output_dropped_bytes", dropped}})
                    : testlog::Count(lines, Level::Info, "regenerated domain isolation",
                                     {{"user", c.user}, {"output", kept}});
    }
    EXPECT_EQ(found, 1);
    settle(*trigger);
    EXPECT_EQ(runsOf(c.user).runs.size(), 1U) << "a run without requests has no trailing run";
  }
}

// A process that the control tool leaves in the background keeps the output
// pipe open; the run still ends when the tool exits.
TEST(RegenTrigger, BackgroundProcessOfTheToolDoesNotHoldTheRun) {
  const std::string user = "leaves-bg";
  std::ofstream(g_dir / ("bg-" + user)) << "1\n";
  struct KillBackground {
    fs::path pidFile;
    ~KillBackground() {
      pid_t pid = 0;
      if (std::ifstream(pidFile) >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
  } killer{g_dir / ("bgpid-" + user)};
  const auto trigger = RegenTrigger::Create(kTestCooldown);
  const auto mark = testlog::Mark();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(trigger->Trigger(user).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(testlog::Count(testlog::LinesSince(mark), Level::Info, "regenerated domain isolation",
                           {{"user", user}, {"output", "stdout of leaves-bg\nstderr of leaves-bg\n"}}),
            1);
}

TEST(RegenTrigger, RequestsDuringARunCoalesceIntoOneTrailingRun) {
  const std::string user = "inprogress";
  setSlow(user);
  const auto trigger = RegenTrigger::Create(kTestCooldown);
  const auto mark = testlog::Mark();
  std::thread first([&] { EXPECT_TRUE(trigger->Trigger(user).has_value()); });
  ASSERT_TRUE(waitFor([&] { return runsOf(user).runs.size() == 1; }));
  for (int i = 0; i < 3; ++i) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(trigger->Trigger(user).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, kSlowRun / 2) << "a coalesced request returns at once";
  }
  first.join();
  ASSERT_TRUE(waitForRuns(user, 2));
  settle(*trigger);
  const Runs runs = runsOf(user);
  ASSERT_EQ(runs.runs.size(), 2U);
  EXPECT_FALSE(runs.overlapped);
  EXPECT_GE(gap(runs.runs[0], runs.runs[1]), kTestCooldown);
  EXPECT_LE(gap(runs.runs[0], runs.runs[1]), kTestCooldown + kLateness);
  EXPECT_EQ(testlog::Count(testlog::LinesSince(mark), Level::Debug, "regeneration coalesced (in-progress)",
                           {{"user", user}}),
            3);
}

TEST(RegenTrigger, RequestsDuringCooldownCoalesceIntoOneTrailingRun) {
  const std::string user = "cooling";
  const auto trigger = RegenTrigger::Create(kTestCooldown);
  ASSERT_TRUE(trigger->Trigger(user).has_value());
  const auto mark = testlog::Mark();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(trigger->Trigger(user).has_value());
  EXPECT_EQ(runsOf(user).runs.size(), 1U) << "no run during the cooldown";
  ASSERT_TRUE(waitForRuns(user, 2));
  settle(*trigger);
  const Runs runs = runsOf(user);
  ASSERT_EQ(runs.runs.size(), 2U);
  EXPECT_GE(gap(runs.runs[0], runs.runs[1]), kTestCooldown);
  EXPECT_LE(gap(runs.runs[0], runs.runs[1]), kTestCooldown + kLateness);
  EXPECT_EQ(
      testlog::Count(testlog::LinesSince(mark), Level::Debug, "regeneration coalesced (cooldown)", {{"user", user}}),
      3);
}

TEST(RegenTrigger, RequestAfterTheCooldownRunsAtOnce) {
  const std::string user = "cooled";
  const auto trigger = RegenTrigger::Create(kTestCooldown);
  ASSERT_TRUE(trigger->Trigger(user).has_value());
  std::this_thread::sleep_for(kTestCooldown + 50ms);
  ASSERT_TRUE(trigger->Trigger(user).has_value());
  EXPECT_EQ(runsOf(user).complete(), 2U);
}

TEST(RegenTrigger, FailureSetsNoCooldownAndIsNotRetried) {
  const std::string user = "failing";
  setFailing(user, true);
  const auto trigger = RegenTrigger::Create(kTestCooldown);
  const auto mark = testlog::Mark();
  const auto status = trigger->Trigger(user);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "penboxctl failed: exit status 1");
  EXPECT_EQ(testlog::Count(testlog::LinesSince(mark), Level::Error, "regenerate failed",
                           {{"user", user}, {"error", "exit status 1"}, {"output", "stdout of failing\nstderr of failing\n"}}),
            1);
  setFailing(user, false);
  ASSERT_TRUE(trigger->Trigger(user).has_value());
  EXPECT_EQ(runsOf(user).complete(), 2U) << "the request right after a failure runs at once";
  settle(*trigger);
  EXPECT_EQ(runsOf(user).runs.size(), 2U);
}

TEST(RegenTrigger, FailedRunWithARequestGetsOneTrailingAttempt) {
  const std::string user = "failing-busy";
  setSlow(user);
  setFailing(user, true);
  const auto trigger = RegenTrigger::Create(kTestCooldown);
  const auto mark = testlog::Mark();
  std::thread first([&] { EXPECT_FALSE(trigger->Trigger(user).has_value()); });
  ASSERT_TRUE(waitFor([&] { return runsOf(user).runs.size() == 1; }));
  EXPECT_TRUE(trigger->Trigger(user).has_value());
  first.join();
  ASSERT_TRUE(waitFor([&] {
    return testlog::Count(testlog::LinesSince(mark), Level::Warn, "trailing regeneration failed",
                          {{"user", user}, {"error", "penboxctl failed: exit status 1"}}) == 1;
  }));
  settle(*trigger);
  const Runs runs = runsOf(user);
  ASSERT_EQ(runs.runs.size(), 2U);
  EXPECT_GE(gap(runs.runs[0], runs.runs[1]), kTestCooldown);
  EXPECT_EQ(testlog::CountMsg(testlog::LinesSince(mark), "regenerate failed"), 2);
}

// A trailing task that wakes while a run of the same user is in progress is
// coalesced into it; that run then schedules its own trailing run.
TEST(RegenTrigger, TrailingRequestDuringARunIsCoalesced) {
  const std::string user = "overtaken";
  setSlow(user);
  setFailing(user, true);
  const auto trigger = RegenTrigger::Create(kTestCooldown);
  const auto mark = testlog::Mark();
  // Run 1 fails with a request pending: a trailing task is due a cooldown
  // after it ends.
  std::thread first([&] { EXPECT_FALSE(trigger->Trigger(user).has_value()); });
  ASSERT_TRUE(waitFor([&] { return runsOf(user).runs.size() == 1; }));
  EXPECT_TRUE(trigger->Trigger(user).has_value());
  first.join();
  // A failure sets no cooldown, so run 2 starts at once and outlasts the
  // trailing task's wake-up.
  setFailing(user, false);
  ASSERT_TRUE(trigger->Trigger(user).has_value());
  ASSERT_TRUE(waitForRuns(user, 3));
  settle(*trigger);
  const Runs runs = runsOf(user);
  ASSERT_EQ(runs.runs.size(), 3U);
  EXPECT_FALSE(runs.overlapped);
  EXPECT_GE(gap(runs.runs[1], runs.runs[2]), kTestCooldown);
  EXPECT_GE(testlog::Count(testlog::LinesSince(mark), Level::Debug, "regeneration coalesced (in-progress)",
                           {{"user", user}}),
            2);
}

TEST(RegenTrigger, DifferentUsersRunSideBySide) {
  const std::vector<std::string> users = {"side-a", "side-b", "side-c"};
  const auto trigger = RegenTrigger::Create(kTestCooldown);
  std::vector<std::thread> threads;
  for (const auto& u : users) {
    setSlow(u);
    threads.emplace_back([&trigger, u] { EXPECT_TRUE(trigger->Trigger(u).has_value()); });
  }
  for (auto& t : threads) t.join();
  Nanos latestStart{0};
  Nanos earliestEnd = Nanos::max();
  for (const auto& u : users) {
    const Runs runs = runsOf(u);
    ASSERT_EQ(runs.runs.size(), 1U) << u;
    latestStart = std::max(latestStart, runs.runs[0].start);
    earliestEnd = std::min(earliestEnd, runs.runs[0].end);
  }
  EXPECT_LT(latestStart, earliestEnd) << "all three runs were in progress at one moment";
}

TEST(RegenTrigger, ControlToolNotOnTheSearchPath) {
  // No task of this program runs the tool now: every earlier test waited for
  // its runs to end.
  const std::string saved = std::getenv("PATH");
  fs::create_directories(g_dir / "empty");
  ::setenv("PATH", (g_dir / "empty").c_str(), 1);
  const auto trigger = RegenTrigger::Create(kTestCooldown);
  const auto mark = testlog::Mark();
  const auto status = trigger->Trigger("nowhere");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Message().starts_with("penboxctl failed: ")) << status.error().Message();
  EXPECT_EQ(testlog::Count(testlog::LinesSince(mark), Level::Error, "regenerate failed",
                           {{"user", "nowhere"},
                            {"error", "exec: \"penboxctl\": executable file not found in $PATH"},
                            {"output", ""}}),
            1);
}

// The daemon's own trigger, with the real 5-second cooldown.
TEST(RegenTrigger, RealCooldownIsFiveSeconds) {
  const std::string user = "five-seconds";
  ASSERT_EQ(DefaultRegenTrigger().cooldown(), std::chrono::seconds(5));
  ASSERT_TRUE(TriggerRegeneration(user).has_value());
  std::this_thread::sleep_for(1s);
  const auto mark = testlog::Mark();
  EXPECT_TRUE(TriggerRegeneration(user).has_value());
  EXPECT_TRUE(TriggerRegeneration(user).has_value());
  EXPECT_EQ(runsOf(user).runs.size(), 1U);
  ASSERT_TRUE(waitForRuns(user, 2));
  const Runs runs = runsOf(user);
  ASSERT_EQ(runs.runs.size(), 2U);
  EXPECT_GE(gap(runs.runs[0], runs.runs[1]), 5s);
  EXPECT_LE(gap(runs.runs[0], runs.runs[1]), 5s + kLateness);
  EXPECT_EQ(
      testlog::Count(testlog::LinesSince(mark), Level::Debug, "regeneration coalesced (cooldown)", {{"user", user}}),
      2);
}

}  // namespace
}  // namespace penbox::handler
