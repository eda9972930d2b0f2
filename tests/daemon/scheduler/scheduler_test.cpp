// The regeneration scheduler against a fake control tool that records the
// start and end of each run, on a clock that the tests move by hand. The
// fake is first on PATH for the whole program (set before any thread
// starts); its behaviour per user comes from files beside it, so every test
// uses user names of its own. A run can be held open until the test lets it
// end. Each test ends with its scheduler destroyed: no run left.

#include <sys/types.h>

#include <atomic>
#include <cerrno>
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
#include "scheduler/scheduler.hpp"
#include "support/fake_program.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace penbox::scheduler {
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
           // A helper of the tool's own, in its process group.
           << "[ -f \"$d/group-$u\" ] && { sleep 600 & echo $! > \"$d/grouppid-$u\"; }\n"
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
  void TearDown() override {
    fakes_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<FakePrograms> fakes_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FakeToolEnv);

void flag(const std::string& name, const std::string& user, bool on = true) {
  if (on) {
    std::ofstream(g_dir / (name + "-" + user)) << "1\n";
  } else {
    fs::remove(g_dir / (name + "-" + user));
  }
}

// Holds the user's runs open until released, also on every way out of a test.
class Hold {
 public:
  explicit Hold(std::vector<std::string> users) : users_(std::move(users)) {
    for (const auto& u : users_) flag("hold", u);
  }
  ~Hold() { Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void Release(const std::string& user) const { flag("hold", user, false); }
  void Release() const {
    for (const auto& u : users_) Release(u);
  }

 private:
  std::vector<std::string> users_;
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

// The users in the order their runs started.
std::vector<std::string> startOrder(const std::vector<std::string>& among) {
  std::vector<std::string> out;
  std::ifstream in(g_dir / "record");
  std::string what;
  std::string who;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (fields >> what >> who && what == "start" && std::find(among.begin(), among.end(), who) != among.end()) {
      out.push_back(who);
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
bool waitForEnds(const std::string& user, int n) {
  return waitFor([&] { return runsOf(user).ended >= n; });
}

// A scheduler with the daemon's cooldown on a clock of its own.
struct Fixture {
  explicit Fixture(Settings settings = {}) : scheduler(settings, timer) {
    EXPECT_TRUE(timer.Start().has_value());
    scheduler.OnSettled([this](const std::string& user) {
      std::lock_guard lock(mu);
      settled.push_back(user);
    });
    EXPECT_TRUE(scheduler.Start().has_value());
  }
  // The moment the timer task will next wake, once it has fallen asleep
  // with exactly that deadline.
  bool timerWakesAt(SteadyTime at) const {
    return waitFor([&] {
      const auto sleeps = clock.Sleeps();
      return sleeps.size() == 1 && sleeps.front() == at;
    });
  }
  // Waits until nothing is queued, running or waiting for its cooldown.
  bool idle() const {
    return waitFor([&] {
      const Figures f = scheduler.Figures();
      return f.running == 0 && f.queued == 0 && f.trailing == 0;
    });
  }
  std::vector<std::string> settledUsers() {
    std::lock_guard lock(mu);
    return settled;
  }

  ManualClock clock;
  SteadyTime t0 = clock.Now().mono;
  std::mutex mu;
  std::vector<std::string> settled;
  Timer timer{clock};
  Scheduler scheduler;  // last: its tasks end before the members they use go
};

TEST(Scheduler, RunsAtOnceAndLogsTheOutputUpToTheLimit) {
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
    if (c.background) flag("bg", c.user);
    struct KillBackground {
      fs::path pidFile;
      ~KillBackground() {
        pid_t pid = 0;
        if (std::ifstream(pidFile) >> pid && pid > 0) ::kill(pid, SIGKILL);
      }
    } killer{g_dir / ("bgpid-" + c.user)};
    flag("fail", c.user, c.fail);
    const std::string whole = "stdout of " + c.user + "\nstderr of " + c.user + "\n" + (c.big ? big : "");
    const std::string kept = whole.substr(0, penbox::kChildOutputLimit);
    const std::string dropped = std::to_string(whole.size() - kept.size());
    Fixture f;
    const auto mark = ProgramLog().Mark();
    f.scheduler.Request(std::vector<std::string>{"", c.user});  // an empty name is no user
    std::vector<AttrText> want = {{"user", c.user}};
    if (c.fail) want.emplace_back("error", "exit status 1");
    want.emplace_back("output", kept);
    if (c.big) want.emplace_back("output_dropped_bytes", dropped);
    const auto logged = [&] {
      int found = 0;
      for (const auto& line : ProgramLog().Records(mark)) {
        found += line.Is(c.fail ? Level::Error : Level::Info,
                         c.fail ? "regenerate failed" : "regenerated domain isolation", want)
                     ? 1
                     : 0;
      }
      return found;
    };
    ASSERT_TRUE(waitFor([&] { return logged() == 1; }));
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(runsOf(c.user).started, 1) << "a run without requests has no trailing run";
    EXPECT_EQ(f.scheduler.Owed(), c.fail ? std::vector<std::string>{c.user} : std::vector<std::string>{});
    const Figures figures = f.scheduler.Figures();
    EXPECT_EQ(figures.succeeded, c.fail ? 0U : 1U);
    EXPECT_EQ(figures.failed, c.fail ? 1U : 0U);
  }
}

// Requests while a run is in progress, or while the user cools down after a
// successful run, come out as one run when the cooldown has passed since the
// end of the last one.
TEST(Scheduler, RequestsDuringARunOrTheCooldownCoalesceIntoOneTrailingRun) {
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
    Hold hold({c.user});
    if (!c.duringRun) hold.Release();
    f.scheduler.Request(c.user);
    ASSERT_TRUE(waitForStarts(c.user, 1));
    if (!c.duringRun) {
      ASSERT_TRUE(f.idle());
      f.clock.Advance(1s);
    }
    for (int i = 0; i < 3; ++i) f.scheduler.Request(c.user);
    hold.Release();
    // Five seconds after the end of the run, which the clock places at t0.
    ASSERT_TRUE(f.timerWakesAt(f.t0 + 5s));
    EXPECT_EQ(f.scheduler.Owed(), std::vector<std::string>{c.user}) << "the later requests are not run yet";
    f.clock.Advance(f.t0 + 5s - f.clock.Now().mono - 1ns);
    ASSERT_TRUE(f.timerWakesAt(f.t0 + 5s)) << "not yet due";
    EXPECT_EQ(runsOf(c.user).started, 1) << "no run during the cooldown";
    f.clock.Advance(1ns);
    ASSERT_TRUE(waitForEnds(c.user, 2));
    ASSERT_TRUE(f.idle());
    const Runs runs = runsOf(c.user);
    EXPECT_EQ(runs.started, 2);
    EXPECT_FALSE(runs.overlapped);
    EXPECT_EQ(Count(ProgramLog().Records(mark), Level::Debug, c.logged, {{"user", c.user}}), 3);
    EXPECT_TRUE(f.scheduler.Owed().empty());
    // The first run settles the user's first change; the cooldown's requests
    // are a second one.
    // (Told after the run's bookkeeping, so waited for.)
    EXPECT_TRUE(waitFor([&] { return f.settledUsers().size() == (c.duringRun ? 1U : 2U); }));
  }
}

// A request runs at once after the cooldown, and right after a failure,
// which sets no cooldown. A failed run with a request pending gets one
// trailing attempt; without one it is left to RetryOwed.
TEST(Scheduler, AfterTheCooldownOrAFailure) {
  struct Case {
    std::string user;
    bool firstFails;
    bool requestDuringRun;
    std::chrono::nanoseconds wait;  // time moved on before the second request
  };
  const Case cases[] = {
      {"cooled", false, false, kRegenCooldown},
      {"failing", true, false, 0s},
      {"failing-busy", true, true, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    flag("fail", c.user, c.firstFails);
    Fixture f;
    Hold hold({c.user});
    f.scheduler.Request(c.user);
    ASSERT_TRUE(waitForStarts(c.user, 1));
    if (c.requestDuringRun) f.scheduler.Request(c.user);
    hold.Release();
    ASSERT_TRUE(waitForEnds(c.user, 1));
    flag("fail", c.user, false);
    if (c.requestDuringRun) {
      ASSERT_TRUE(f.timerWakesAt(f.t0 + kRegenCooldown)) << "the trailing attempt waits a cooldown";
      f.clock.Advance(kRegenCooldown);
    } else {
      ASSERT_TRUE(f.idle());
      EXPECT_EQ(runsOf(c.user).started, 1) << "a failure alone is not retried at once";
      f.clock.Advance(c.wait);
      f.scheduler.Request(c.user);
    }
    ASSERT_TRUE(waitForEnds(c.user, 2));
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(runsOf(c.user).started, 2);
    EXPECT_TRUE(f.scheduler.Owed().empty());
  }
}

// Pieces of other work go to the first idle worker, before queued runs, and
// none runs after the stop.
TEST(Scheduler, HelpGoesBeforeQueuedRunsAndNotPastTheStop) {
  Fixture f(Settings{.workers = 1});
  Hold hold({"help-a"});
  f.scheduler.Request("help-a");
  ASSERT_TRUE(waitForStarts("help-a", 1));
  f.scheduler.Request("help-b");
  std::atomic<int> queuedRunHadStarted{-1};
  f.scheduler.Help([&] { queuedRunHadStarted = runsOf("help-b").started; });
  hold.Release();
  ASSERT_TRUE(waitFor([&] { return queuedRunHadStarted >= 0; }));
  EXPECT_EQ(queuedRunHadStarted, 0);
  ASSERT_TRUE(waitForEnds("help-b", 1));
  f.scheduler.Stop(0s);
  std::atomic<bool> ranAfterStop{false};
  f.scheduler.Help([&] { ranAfterStop = true; });
  f.scheduler.Request("help-c");
  EXPECT_FALSE(ranAfterStop);
}

// At most N runs at once; ready users first come first served; a user
// asked for again while queued keeps its one place.
TEST(Scheduler, WorkersTakeQueuedUsersInOrderEachOnce) {
  const std::vector<std::string> users = {"fifo-a", "fifo-b", "fifo-c", "fifo-d", "fifo-e"};
  Fixture f(Settings{.workers = 2});
  Hold hold(users);
  const auto mark = ProgramLog().Mark();
  f.scheduler.Request(users);
  ASSERT_TRUE(waitForStarts("fifo-a", 1) && waitForStarts("fifo-b", 1));
  f.scheduler.Request(std::vector<std::string>{"fifo-e", "fifo-c", "fifo-e"});
  Figures figures = f.scheduler.Figures();
  EXPECT_EQ(figures.running, 2U);
  EXPECT_EQ(figures.queued, 3U) << "one entry per user";
  EXPECT_EQ(figures.owed, 5U);
  EXPECT_EQ(Count(ProgramLog().Records(mark), Level::Debug, "regeneration coalesced (queued)", {{"user", "fifo-e"}}),
            2);
  hold.Release("fifo-b");
  ASSERT_TRUE(waitForStarts("fifo-c", 1));
  hold.Release("fifo-c");
  ASSERT_TRUE(waitForStarts("fifo-d", 1));
  figures = f.scheduler.Figures();
  EXPECT_EQ(figures.running, 2U) << "fifo-a and fifo-d";
  EXPECT_EQ(figures.queued, 1U);
  hold.Release();
  ASSERT_TRUE(f.idle());
  // The first two start side by side, in either order; the rest in the
  // order they were first asked for.
  EXPECT_EQ(startOrder({"fifo-c", "fifo-d", "fifo-e"}), (std::vector<std::string>{"fifo-c", "fifo-d", "fifo-e"}));
  for (const auto& u : users) EXPECT_EQ(runsOf(u).started, 1) << u;
  EXPECT_TRUE(f.scheduler.Owed().empty());
}

// Owed until a run that started after the change succeeds: a run already
// under way, a failed run and a timed-out run leave the user owed.
TEST(Scheduler, OwedUntilALaterRunSucceeds) {
  const std::string user = "owed";
  Fixture f(Settings{.runTimeout = 2min});
  Hold hold({user});
  f.scheduler.Request(user);
  ASSERT_TRUE(waitForStarts(user, 1));
  f.scheduler.Request(user);  // a change while the run is under way
  hold.Release();
  ASSERT_TRUE(waitForEnds(user, 1));
  ASSERT_TRUE(f.timerWakesAt(f.t0 + kRegenCooldown));
  EXPECT_EQ(f.scheduler.Owed(), std::vector<std::string>{user}) << "the run started before the change";
  EXPECT_TRUE(f.settledUsers().empty());

  // The trailing run fails: still owed, and not tried again until asked.
  flag("fail", user);
  f.clock.Advance(kRegenCooldown);
  ASSERT_TRUE(waitForEnds(user, 2));
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.scheduler.Owed(), std::vector<std::string>{user});

  // The retry times out: still owed.
  flag("fail", user, false);
  flag("hold", user);
  f.scheduler.RetryOwed();
  ASSERT_TRUE(waitForStarts(user, 3));
  f.clock.Advance(2min);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.scheduler.Owed(), std::vector<std::string>{user});
  EXPECT_EQ(f.scheduler.Figures().timedOut, 1U);

  // The next retry succeeds.
  hold.Release();
  f.scheduler.RetryOwed();
  ASSERT_TRUE(waitForEnds(user, 3)) << "the timed-out run never ended by itself";
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.scheduler.Owed().empty());
  EXPECT_TRUE(waitFor([&] { return f.settledUsers() == std::vector<std::string>{user}; }));
  const Figures figures = f.scheduler.Figures();
  EXPECT_EQ(figures.succeeded, 2U);
  EXPECT_EQ(figures.failed, 2U);
}

// A run past the time-out: one warn record a minute in, then SIGTERM to the
// tool's whole process group, and a failed run naming the time-out. A
// request made meanwhile still gets its trailing run.
TEST(Scheduler, ARunPastTheTimeOutEndsWithItsProcessGroup) {
  const std::string user = "hung";
  Fixture f(Settings{.runTimeout = 3min});
  flag("group", user);
  Hold hold({user});
  const auto mark = ProgramLog().Mark();
  f.scheduler.Request(user);
  ASSERT_TRUE(waitForStarts(user, 1));
  pid_t helper = 0;
  ASSERT_TRUE(waitFor([&] { return static_cast<bool>(std::ifstream(g_dir / ("grouppid-" + user)) >> helper); }));
  struct KillHelper {
    pid_t pid;
    ~KillHelper() { ::kill(pid, SIGKILL); }
  } killer{helper};
  f.scheduler.Request(user);

  ASSERT_TRUE(f.timerWakesAt(f.t0 + kLongRunWarning));
  f.clock.Advance(kLongRunWarning);
  ASSERT_TRUE(waitFor([&] {
    return Count(ProgramLog().Records(mark), Level::Warn, "regeneration still running",
                 {{"user", user}, {"running_for", "60s"}}) == 1;
  }));
  EXPECT_EQ(f.scheduler.Figures().oldestRunAge, std::chrono::nanoseconds(kLongRunWarning));
  f.clock.Advance(2min);
  ASSERT_TRUE(waitFor([&] {
    return Count(ProgramLog().Records(mark), Level::Error, "regenerate failed",
                 {{"user", user},
                  {"error", "timed out after 3m: signal: Terminated"},
                  {"output", "stdout of hung\nstderr of hung\n"}}) == 1;
  }));
  EXPECT_TRUE(waitFor([&] { return ::kill(helper, 0) != 0 && errno == ESRCH; })) << "the helper is gone too";
  EXPECT_EQ(CountMsg(ProgramLog().Records(mark), "regeneration still running"), 1) << "once per run";

  hold.Release();
  flag("group", user, false);
  ASSERT_TRUE(f.timerWakesAt(f.clock.Now().mono + kRegenCooldown));
  f.clock.Advance(kRegenCooldown);
  ASSERT_TRUE(waitForEnds(user, 1));
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.scheduler.Owed().empty());
  EXPECT_EQ(f.scheduler.Figures().timedOut, 1U);
}

// The stop lets the runs under way finish, starts no other, and leaves
// everything not yet run owed; requests after it are only owed.
TEST(Scheduler, StopFinishesRunsUnderWayAndLeavesTheRestOwed) {
  const std::vector<std::string> users = {"stop-a", "stop-b", "stop-c", "stop-d"};
  Fixture f(Settings{.workers = 2});
  Hold hold(users);
  f.scheduler.Request(users);
  ASSERT_TRUE(waitForStarts("stop-a", 1) && waitForStarts("stop-b", 1));
  f.scheduler.Request("stop-a");  // would trail
  const auto mark = ProgramLog().Mark();
  std::jthread stopping([&] { f.scheduler.Stop(penbox::testing::kHang); });
  ASSERT_TRUE(waitFor([&] {
    return Count(ProgramLog().Records(mark), Level::Info, "waiting for regenerations under way", {{"runs", "2"}}) >= 1;
  }));
  hold.Release();
  stopping.join();
  EXPECT_EQ(f.scheduler.Figures().running, 0U);
  f.scheduler.Request("stop-e");
  // The workers are gone: nothing queued can start. A sleep proves that
  // nothing else runs.
  std::this_thread::sleep_for(200ms);
  for (const auto& u : {"stop-c", "stop-d", "stop-e"}) EXPECT_EQ(runsOf(u).started, 0) << u;
  EXPECT_EQ(f.scheduler.Owed(), (std::vector<std::string>{"stop-a", "stop-c", "stop-d", "stop-e"}));
}

TEST(Scheduler, ControlToolNotOnTheSearchPath) {
  // No task of this program runs the tool now: every earlier test destroyed
  // its scheduler.
  fs::create_directories(g_dir / "empty");
  std::optional<SearchPath> nothing(std::in_place, g_dir / "empty", SearchPath::Only);
  const auto mark = ProgramLog().Mark();
  {
    Fixture f;
    f.scheduler.Request("nowhere");
    ASSERT_TRUE(waitFor([&] { return CountMsg(ProgramLog().Records(mark), "regenerate failed") == 1; }));
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.scheduler.Owed(), std::vector<std::string>{"nowhere"});
  }
  nothing.reset();
  EXPECT_EQ(Count(ProgramLog().Records(mark), Level::Error, "regenerate failed",
                  {{"user", "nowhere"},
                   {"error", "exec: \"penboxctl\": executable file not found in $PATH"},
                   {"output", ""}}),
            1);
}

}  // namespace
}  // namespace penbox::scheduler
