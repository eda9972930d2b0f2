// The regeneration trigger against a fake control tool that records the
// start and end of each run, on a clock that the tests move by hand. The
// fake is first on PATH for the whole program (set before any thread
// starts); its behaviour per user comes from files beside it, so every test
// uses user names of its own. A run can be held open until the test lets it
// end. Each test ends with its trigger idle: no trailing task left.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/child.hpp"
#include "base/clock.hpp"
#include "handler/handler.hpp"
#include "support/fake_program.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace penbox::handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Level = penbox::log::Level;
using penbox::testing::AttrText;
using penbox::testing::Count;
using penbox::testing::CountMsg;
using penbox::testing::FakePrograms;
using penbox::testing::ProgramLog;
using penbox::testing::SearchPath;
using penbox::testing::TempDir;
using penbox::testing::WaitFor;


fs::path g_dir;

class FakeToolEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    g_dir = dir_->path();
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "d='" << g_dir.string() << "'\n"
           << "[ \"$#\" = 2 ] && [ \"$1\" = --site-isolation-regenerate ] || exit 64\n"
           << "u=$2\n"
           << "echo \"start $u\" >> \"$d/record\"\n"
           << "echo \"stdout of $u\"\n"
           << "echo \"stderr of $u\" >&2\n"
           // Held for two minutes at most, so that a failing test does not hang.
           << "n=0; while [ -f \"$d/hold-$u\" ] && [ $n -lt 12000 ]; do sleep 0.01; n=$((n+1)); done\n"
           << "[ -f \"$d/big-$u\" ] && cat \"$d/big-$u\"\n"
           << "[ -f \"$d/bg-$u\" ] && { sleep 600 & echo $! > \"$d/bgpid-$u\"; }\n"
           << "status=0\n"
           << "[ -f \"$d/fail-$u\" ] && status=1\n"
           << "echo \"end $u\" >> \"$d/record\"\n"
           << "exit $status\n";
    fakes_ = std::make_unique<FakePrograms>(g_dir / "bin");
    fakes_->Add("penboxctl", script.str());
    ProgramLog();  // installs the log capture before any task logs
  }
  // Every test left its trigger idle, so nothing uses the fake any more.
  void TearDown() override {
    fakes_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<FakePrograms> fakes_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FakeToolEnv);

void setFailing(const std::string& user, bool fail) {
  if (fail) {
    std::ofstream(g_dir / ("fail-" + user)) << "1\n";
  } else {
    fs::remove(g_dir / ("fail-" + user));
  }
}

// A request for the user on a task of its own whose run stays open until
// Finish, which the destructor does on every way out of a test.
class HeldRun {
 public:
  HeldRun(RegenTrigger& trigger, const std::string& user, bool succeeds) : hold_(g_dir / ("hold-" + user)) {
    std::ofstream(hold_) << "1\n";
    task_ = std::jthread([&trigger, user, succeeds] { EXPECT_EQ(trigger.Trigger(user).has_value(), succeeds); });
  }
  ~HeldRun() { Finish(); }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  // Lets the run end and waits for the request to return.
  void Finish() {
    fs::remove(hold_);
    if (task_.joinable()) task_.join();
  }

 private:
  fs::path hold_;
  std::jthread task_;
};

struct Runs {
  int started = 0;
  int ended = 0;
  bool overlapped = false;  // a run started while another was still going
};

Runs runsOf(const std::string& user) {
  Runs out;
  std::ifstream in(g_dir / "record");
  std::string what;
  std::string who;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (!(fields >> what >> who) || who != user) continue;
    if (what == "start") {
      if (out.started > out.ended) out.overlapped = true;
      ++out.started;
    } else {
      ++out.ended;
    }
  }
  return out;
}

template <class Pred>
bool waitFor(Pred pred) {
  return WaitFor(pred);
}

bool waitForStarts(const std::string& user, int n) {
  return waitFor([&] { return runsOf(user).started >= n; });
}

// A trigger with the daemon's cooldown on a clock of its own.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RegenTrigger> trigger = RegenTrigger::Create(kRegenCooldown, clock);
  SteadyTime t0 = clock->Now().mono;

  // Waits until exactly `n` trailing tasks sleep, and gives their deadlines.
  std::vector<SteadyTime> sleeping(std::size_t n) const {
    EXPECT_TRUE(waitFor([&] { return clock->Sleeps().size() == n; })) << clock->Sleeps().size() << " asleep";
    return clock->Sleeps();
  }
  // Moves time on while trailing tasks sleep, until none is left: every
  // trailing run that is still to come has then happened. A trailing task
  // holds the trigger, so the test's reference is the only one once they
  // are all over.
  void drain() const {
    EXPECT_TRUE(waitFor([&] {
      if (!clock->Sleeps().empty()) clock->Advance(kRegenCooldown);
      return trigger.use_count() == 1;
    })) << "trailing tasks still at work";
  }
};

TEST(RegenTrigger, EmptyUserName) {
  Fixture f;
  const auto mark = ProgramLog().Mark();
  const auto status = f.trigger->Trigger("");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "empty username");
  EXPECT_TRUE(ProgramLog().Records(mark).empty());
  EXPECT_EQ(runsOf("").started, 0);
}

TEST(RegenTrigger, RunsAtOnceAndLogsTheOutputUpToTheLimit) {
  const std::string big(3U << 20U, 'x');
  struct Case {
    std::string user;
    bool big;
    bool fail;
    // A process that the control tool leaves in the background keeps the
    // output pipe open; the run still ends when the tool exits.
    bool background;
  };
  const Case cases[] = {
      {"out-small", false, false, false},
      {"out-big", true, false, false},
      {"out-big-failing", true, true, false},
      {"out-small-failing", false, true, false},
      {"leaves-bg", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    if (c.big) std::ofstream(g_dir / ("big-" + c.user)) << big;
    if (c.background) std::ofstream(g_dir / ("bg-" + c.user)) << "1\n";
    struct KillBackground {
      fs::path pidFile;
      pid_t pid() const {
        pid_t pid = 0;
        return std::ifstream(pidFile) >> pid ? pid : 0;
      }
      ~KillBackground() {
        if (pid() > 0) ::kill(pid(), SIGKILL);
      }
    } background{g_dir / ("bgpid-" + c.user)};
    setFailing(c.user, c.fail);
    const std::string whole = "stdout of " + c.user + "\nstderr of " + c.user + "\n" + (c.big ? big : "");
    const std::string kept = whole.substr(0, penbox::kChildOutputLimit);
    const std::string dropped = std::to_string(whole.size() - kept.size());
    Fixture f;
    const auto mark = ProgramLog().Mark();
    const auto status = f.trigger->Trigger(c.user);
    if (c.background) {
      EXPECT_TRUE(penbox::testing::Runs(background.pid())) << "the run waited for the background process";
    }
    EXPECT_EQ(status.has_value(), !c.fail);
    if (c.fail) {
      EXPECT_EQ(status.error().Message(), "penboxctl failed: exit status 1");
    }
    EXPECT_EQ(runsOf(c.user).ended, 1) << "the run happens in the caller's task";
    // The dropped count follows the output, and only when something was dropped.
    std::vector<AttrText> want = {{"user", c.user}};
    if (c.fail) want.emplace_back("error", "exit status 1");
    want.emplace_back("output", kept);
    if (c.big) want.emplace_back("output_dropped_bytes", dropped);
    int found = 0;
    for (const auto& line : ProgramLog().Records(mark)) {
      found += line.Is(c.fail ? Level::Error : Level::Info,
                                   c.fail ? "regenerate failed" : "regenerated domain isolation", want)
                   ? 1
                   : 0;
    }
    EXPECT_EQ(found, 1);
    f.drain();
    EXPECT_EQ(runsOf(c.user).started, 1) << "a run without requests has no trailing run";
  }
}

// Requests while a run is in progress, or while the user cools down after a
// successful run, come out as one run when the cooldown has passed since the
// end of the last one.
TEST(RegenTrigger, RequestsDuringARunOrTheCooldownCoalesceIntoOneTrailingRun) {
  struct Case {
    std::string user;
    bool duringRun;  // else during the cooldown, one second after the run
    const char* logged;
  };
  const Case cases[] = {
      {"inprogress", true, "regeneration coalesced (in-progress)"},
      {"cooling", false, "regeneration coalesced (cooldown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Fixture f;
    const auto mark = ProgramLog().Mark();
    std::optional<HeldRun> first;
    if (c.duringRun) {
      first.emplace(*f.trigger, c.user, true);
      ASSERT_TRUE(waitForStarts(c.user, 1));
    } else {
      ASSERT_TRUE(f.trigger->Trigger(c.user).has_value());
      f.clock->Advance(1s);
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.trigger->Trigger(c.user).has_value()) << "returns at once";
    if (first) first->Finish();
    // The daemon's figure: five seconds after the end of the run, which the
    // clock places at t0.
    EXPECT_EQ(f.sleeping(1), (std::vector<SteadyTime>{f.t0 + 5s}));
    EXPECT_EQ(runsOf(c.user).started, 1) << "no run during the cooldown";
    f.clock->Advance(f.t0 + 5s - f.clock->Now().mono - 1ns);
    EXPECT_EQ(f.clock->Sleeps().size(), 1U) << "not yet due";
    f.clock->Advance(1ns);
    ASSERT_TRUE(waitFor([&] { return runsOf(c.user).ended == 2; }));
    f.drain();
    const Runs runs = runsOf(c.user);
    EXPECT_EQ(runs.started, 2);
    EXPECT_FALSE(runs.overlapped);
    EXPECT_EQ(Count(ProgramLog().Records(mark), Level::Debug, c.logged, {{"user", c.user}}), 3);
  }
}

// A request runs at once after the cooldown, and right after a failure,
// which sets no cooldown; nothing is retried.
TEST(RegenTrigger, RequestRunsAtOnceAfterTheCooldownOrAFailure) {
  struct Case {
    std::string user;
    bool firstFails;
    std::chrono::nanoseconds wait;  // time moved on between the two requests
  };
  const Case cases[] = {
      {"cooled", false, kRegenCooldown},
      {"failing", true, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    setFailing(c.user, c.firstFails);
    Fixture f;
    const auto mark = ProgramLog().Mark();
    EXPECT_EQ(f.trigger->Trigger(c.user).has_value(), !c.firstFails);
    setFailing(c.user, false);
    f.clock->Advance(c.wait);
    ASSERT_TRUE(f.trigger->Trigger(c.user).has_value());
    EXPECT_EQ(runsOf(c.user).ended, 2) << "the second request ran in the caller's task";
    f.drain();
    EXPECT_EQ(runsOf(c.user).started, 2);
    EXPECT_EQ(CountMsg(ProgramLog().Records(mark), "regenerate failed"), c.firstFails ? 1 : 0);
  }
}

TEST(RegenTrigger, FailedRunWithARequestGetsOneTrailingAttempt) {
  const std::string user = "failing-busy";
  setFailing(user, true);
  Fixture f;
  const auto mark = ProgramLog().Mark();
  {
    HeldRun first(*f.trigger, user, false);
    ASSERT_TRUE(waitForStarts(user, 1));
    EXPECT_TRUE(f.trigger->Trigger(user).has_value());
  }
  EXPECT_EQ(f.sleeping(1), (std::vector<SteadyTime>{f.t0 + kRegenCooldown}));
  f.clock->Advance(kRegenCooldown);
  ASSERT_TRUE(waitFor([&] {
    return Count(ProgramLog().Records(mark), Level::Warn, "trailing regeneration failed",
                          {{"user", user}, {"error", "penboxctl failed: exit status 1"}}) == 1;
  }));
  f.drain();
  EXPECT_EQ(runsOf(user).started, 2);
  EXPECT_EQ(CountMsg(ProgramLog().Records(mark), "regenerate failed"), 2);
}

// A trailing task that wakes while a run of the same user is in progress is
// coalesced into it; that run then schedules its own trailing run.
TEST(RegenTrigger, TrailingRequestDuringARunIsCoalesced) {
  const std::string user = "overtaken";
  setFailing(user, true);
  Fixture f;
  const auto mark = ProgramLog().Mark();
  const auto coalesced = [&] {
    return Count(ProgramLog().Records(mark), Level::Debug, "regeneration coalesced (in-progress)",
                          {{"user", user}});
  };
  // Run 1 fails with a request pending: a trailing task is due a cooldown
  // after it ends.
  {
    HeldRun first(*f.trigger, user, false);
    ASSERT_TRUE(waitForStarts(user, 1));
    EXPECT_TRUE(f.trigger->Trigger(user).has_value());
  }
  EXPECT_EQ(f.sleeping(1), (std::vector<SteadyTime>{f.t0 + kRegenCooldown}));
  // A failure sets no cooldown, so run 2 starts at once; the trailing task
  // wakes while it is in progress.
  setFailing(user, false);
  {
    HeldRun second(*f.trigger, user, true);
    ASSERT_TRUE(waitForStarts(user, 2));
    f.clock->Advance(kRegenCooldown);
    ASSERT_TRUE(waitFor([&] { return coalesced() == 2; }));
  }
  // Run 2 ended with the trailing request pending.
  EXPECT_EQ(f.sleeping(1), (std::vector<SteadyTime>{f.t0 + 2 * kRegenCooldown}));
  f.clock->Advance(kRegenCooldown);
  ASSERT_TRUE(waitFor([&] { return runsOf(user).ended == 3; }));
  f.drain();
  const Runs runs = runsOf(user);
  EXPECT_EQ(runs.started, 3);
  EXPECT_FALSE(runs.overlapped);
}

TEST(RegenTrigger, DifferentUsersRunSideBySide) {
  const std::vector<std::string> users = {"side-a", "side-b", "side-c"};
  Fixture f;
  std::vector<std::unique_ptr<HeldRun>> held;
  for (const auto& u : users) held.push_back(std::make_unique<HeldRun>(*f.trigger, u, true));
  for (const auto& u : users) {
    EXPECT_TRUE(waitForStarts(u, 1)) << u << " waits for another user's run";
  }
  held.clear();
  for (const auto& u : users) {
    const Runs runs = runsOf(u);
    EXPECT_EQ(runs.started, 1) << u;
    EXPECT_EQ(runs.ended, 1) << u;
  }
  f.drain();
}

TEST(RegenTrigger, ControlToolNotOnTheSearchPath) {
  // No task of this program runs the tool now: every earlier test left its
  // trigger idle.
  fs::create_directories(g_dir / "empty");
  std::optional<SearchPath> nothing(std::in_place, g_dir / "empty", SearchPath::Only);
  Fixture f;
  const auto mark = ProgramLog().Mark();
  const auto status = f.trigger->Trigger("nowhere");
  nothing.reset();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Message().starts_with("penboxctl failed: ")) << status.error().Message();
  EXPECT_EQ(Count(ProgramLog().Records(mark), Level::Error, "regenerate failed",
                           {{"user", "nowhere"},
                            {"error", "exec: \"penboxctl\": executable file not found in $PATH"},
                            {"output", ""}}),
            1);
}

}  // namespace
}  // namespace penbox::handler
