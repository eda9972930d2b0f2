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

// A listing that names `users`, each with one document root.
docroots::StorePtr listing(const std::vector<std::string>& users) {
  docroots::UserDocroots lists;
  for (const auto& u : users) lists[u] = {"/srv/" + u};
  return docroots::buildStore("", WallTime{}, lists);
}

// A scheduler with the daemon's cooldown on a clock of its own.
struct Fixture {
  explicit Fixture(Settings settings = {}) : scheduler(settings, timer) {
    EXPECT_TRUE(timer.Start().has_value());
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
  // Advances the clock to `at`, once the timer sleeps until then.
  bool advanceTo(SteadyTime at) {
    if (!timerWakesAt(at)) return false;
    clock.Advance(at - clock.Now().mono);
    return true;
  }
  // Moves the clock to `at` by way of every moment the timer wakes at before.
  bool passTo(SteadyTime at) {
    for (;;) {
      std::optional<SteadyTime> next;
      if (!waitFor([&] {
            const auto sleeps = clock.Sleeps();
            if (sleeps.size() == 1) next = sleeps.front();
            return next.has_value();
          })) {
        return false;
      }
      if (*next >= at) {
        clock.Advance(at - clock.Now().mono);
        return true;
      }
      clock.Advance(*next - clock.Now().mono);
    }
  }

  ManualClock clock;
  SteadyTime t0 = clock.Now().mono;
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
  }
}

// A request runs at once after the cooldown. A failure spaces the next run
// as a success does (else a tool that fails at once would run in a loop for
// a user who keeps changing things); a failed run with a request pending
// gets one trailing attempt, and without one nothing more (no retries here).
TEST(Scheduler, AfterTheCooldownOrAFailure) {
  struct Case {
    std::string user;
    bool firstFails;
    bool requestDuringRun;
    bool waitFirst;  // the second request comes once the cooldown has passed
  };
  const Case cases[] = {
      {"cooled", false, false, true},
      {"cool-again", false, false, false},
      {"failing", true, false, false},
      {"failing-busy", true, true, false},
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
    if (!c.requestDuringRun) {
      ASSERT_TRUE(f.idle());
      EXPECT_EQ(runsOf(c.user).started, 1) << "a failure alone is not retried";
      if (c.waitFirst) f.clock.Advance(kRegenCooldown);
      f.scheduler.Request(c.user);
    }
    if (!c.waitFirst) {
      ASSERT_TRUE(f.timerWakesAt(f.t0 + kRegenCooldown)) << "the next run waits a cooldown";
      EXPECT_EQ(runsOf(c.user).started, 1);
      f.clock.Advance(kRegenCooldown);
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
// under way, a failed run and a timed-out run leave the user owed. A failed
// trailing run says so besides its own record.
TEST(Scheduler, OwedUntilALaterRunSucceeds) {
  const std::string user = "owed";
  Fixture f(Settings{.runTimeout = 2min, .retryPeriod = 10min});
  Hold hold({user});
  const auto mark = ProgramLog().Mark();
  f.scheduler.Request(user);
  ASSERT_TRUE(waitForStarts(user, 1));
  f.scheduler.Request(user);  // a change while the run is under way
  hold.Release();
  ASSERT_TRUE(waitForEnds(user, 1));
  ASSERT_TRUE(f.timerWakesAt(f.t0 + kRegenCooldown));
  EXPECT_EQ(f.scheduler.Owed(), std::vector<std::string>{user}) << "the run started before the change";

  // The trailing run fails: still owed, and tried again only after the
  // retry period.
  flag("fail", user);
  f.clock.Advance(kRegenCooldown);
  ASSERT_TRUE(waitForEnds(user, 2));
  ASSERT_TRUE(waitFor([&] { return f.scheduler.Figures().backingOff == 1; }));
  EXPECT_EQ(f.scheduler.Owed(), std::vector<std::string>{user});
  ASSERT_TRUE(waitFor([&] {
    return Count(ProgramLog().Records(mark), Level::Warn, "trailing regeneration failed",
                 {{"user", user}, {"error", "exit status 1"}}) == 1;
  }));

  // The retry times out: still owed, and no trailing record (it was no
  // trailing run).
  flag("fail", user, false);
  flag("hold", user);
  ASSERT_TRUE(f.advanceTo(f.t0 + kRegenCooldown + 10min));
  ASSERT_TRUE(waitForStarts(user, 3));
  f.clock.Advance(2min);
  ASSERT_TRUE(waitFor([&] { return f.scheduler.Figures().backingOff == 1; }));
  EXPECT_EQ(f.scheduler.Owed(), std::vector<std::string>{user});
  EXPECT_EQ(f.scheduler.Figures().timedOut, 1U);

  // The next retry, twice the period later, succeeds.
  hold.Release();
  ASSERT_TRUE(f.advanceTo(f.t0 + kRegenCooldown + 12min + 20min));
  ASSERT_TRUE(waitForEnds(user, 3)) << "the timed-out run never ended by itself";
  EXPECT_EQ(runsOf(user).started, 4);
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.scheduler.Owed().empty());
  const Figures figures = f.scheduler.Figures();
  EXPECT_EQ(figures.succeeded, 2U);
  EXPECT_EQ(figures.failed, 2U);
  EXPECT_EQ(figures.backingOff, 0U);
  EXPECT_EQ(CountMsg(ProgramLog().Records(mark), "trailing regeneration failed"), 1);
}

// A run past the time-out: one warn record a minute in, then SIGTERM to the
// tool's whole process group, and a failed run naming the time-out. A
// request made meanwhile still gets its trailing run, as long after the end
// as the run took.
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

  f.clock.Advance(kSpareMark);
  ASSERT_TRUE(f.advanceTo(f.t0 + kLongRunWarning));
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
  // The run took three minutes: the next one waits as long.
  ASSERT_TRUE(f.advanceTo(f.clock.Now().mono + 3min));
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

// Runs past the mark stop counting against the workers: another user's run
// starts beside them on a spare worker, up to the cap of threads. A slow
// user's own runs never overlap, spare workers or not.
TEST(Scheduler, LongRunsMakeRoomOnSpareWorkersUpToTheCap) {
  Fixture f(Settings{.workers = 2, .threadCap = 4});
  Hold slow({"slow-a", "slow-b", "slow-c", "slow-d", "slow-e"});
  f.scheduler.Request(std::vector<std::string>{"slow-a", "slow-b"});
  ASSERT_TRUE(waitForStarts("slow-a", 1) && waitForStarts("slow-b", 1));
  f.scheduler.Request("quick");
  EXPECT_EQ(f.scheduler.Figures().queued, 1U) << "two fresh runs hold both workers";

  // Past the mark: the bystander starts while both still run.
  ASSERT_TRUE(f.advanceTo(f.t0 + kSpareMark));
  ASSERT_TRUE(waitForEnds("quick", 1));
  EXPECT_EQ(runsOf("slow-a").ended + runsOf("slow-b").ended, 0);

  // Two more slow ones fill the cap of four threads; a fifth waits, though
  // every run is past the mark, until a thread is free.
  f.scheduler.Request(std::vector<std::string>{"slow-c", "slow-d"});
  ASSERT_TRUE(waitForStarts("slow-c", 1) && waitForStarts("slow-d", 1));
  Figures figures = f.scheduler.Figures();
  EXPECT_EQ(figures.running, 4U);
  EXPECT_EQ(figures.spare, 2U);
  f.scheduler.Request(std::vector<std::string>{"slow-e", "slow-a"});
  ASSERT_TRUE(f.advanceTo(f.t0 + 2 * kSpareMark));
  ASSERT_TRUE(f.timerWakesAt(f.t0 + kLongRunWarning));
  figures = f.scheduler.Figures();
  EXPECT_EQ(figures.running, 4U) << "the cap";
  EXPECT_EQ(figures.queued, 1U);
  EXPECT_EQ(runsOf("slow-a").started, 1) << "slow-a's request waits for its own run";

  slow.Release("slow-b");
  ASSERT_TRUE(waitForStarts("slow-e", 1));
  slow.Release();
  for (const auto& u : {"slow-a", "slow-c", "slow-d", "slow-e"}) ASSERT_TRUE(waitForEnds(u, 1)) << u;
  // The scheduler has seen the ends at this moment of the clock (the tool's
  // record comes before its exit).
  ASSERT_TRUE(waitFor([&] { return f.scheduler.Figures().running == 0; }));
  // slow-a's trailing run, a cooldown after its end (it took 4 s).
  ASSERT_TRUE(f.passTo(f.t0 + 2 * kSpareMark + kRegenCooldown));
  ASSERT_TRUE(waitForEnds("slow-a", 2));
  ASSERT_TRUE(f.idle());
  for (const auto& u : {"slow-a", "slow-b", "slow-c", "slow-d", "slow-e"}) {
    EXPECT_FALSE(runsOf(u).overlapped) << u;
  }
  EXPECT_TRUE(f.scheduler.Owed().empty());
}

// After a run of d the user's next run starts no sooner than max(cooldown,
// d) after its end.
TEST(Scheduler, TheNextRunWaitsAsLongAsTheLastOneTook) {
  struct Case {
    std::string user;
    std::chrono::nanoseconds took;
    std::chrono::nanoseconds gap;
  };
  const Case cases[] = {
      {"cost-short", 1s, kRegenCooldown},
      {"cost-long", 8s, 8s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Fixture f(Settings{.workers = 1});
    Hold hold({c.user});
    f.scheduler.Request(c.user);
    ASSERT_TRUE(waitForStarts(c.user, 1));
    f.clock.Advance(c.took);
    f.scheduler.Request(c.user);
    hold.Release();
    ASSERT_TRUE(waitForEnds(c.user, 1));
    const SteadyTime due = f.t0 + c.took + c.gap;
    ASSERT_TRUE(f.timerWakesAt(due));
    f.clock.Advance(due - f.clock.Now().mono - 1ns);
    ASSERT_TRUE(f.timerWakesAt(due));
    EXPECT_EQ(runsOf(c.user).started, 1);
    f.clock.Advance(1ns);
    ASSERT_TRUE(waitForEnds(c.user, 2));
    ASSERT_TRUE(f.idle());
  }
}

// A failing user is tried again after the retry period, then twice that,
// doubling up to an hour (a period above it is kept); a success resets it.
TEST(Scheduler, FailedRunsBackOffDoublingAndASuccessResetsIt) {
  struct Case {
    std::string user;
    std::chrono::nanoseconds period;
    std::vector<std::chrono::nanoseconds> gaps;
  };
  const Case cases[] = {
      {"backoff-short", 10s, {10s, 20s, 40s, 80s}},
      {"backoff-long", 20min, {20min, 40min, 1h, 1h}},
      {"backoff-over", 2h, {2h, 2h}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    flag("fail", c.user);
    Fixture f(Settings{.workers = 1, .retryPeriod = c.period});
    const auto mark = ProgramLog().Mark();
    f.scheduler.Request(c.user);
    ASSERT_TRUE(waitForEnds(c.user, 1));
    int runs = 1;
    for (const auto gap : c.gaps) {
      ASSERT_TRUE(waitFor([&] { return f.scheduler.Figures().backingOff == 1; }));
      ASSERT_TRUE(f.advanceTo(f.clock.Now().mono + gap));
      ASSERT_TRUE(waitForEnds(c.user, ++runs));
    }
    // The timer's job writes the record once it has queued the retry, so
    // the run may be over first.
    const auto retried = [&] {
      return Count(ProgramLog().Records(mark), Level::Info, "retrying owed regenerations", {{"users", "1"}});
    };
    EXPECT_TRUE(waitFor([&] { return retried() >= static_cast<int>(c.gaps.size()); }));
    EXPECT_EQ(retried(), static_cast<int>(c.gaps.size()));
    // The next retry succeeds; then a failure starts again at the period.
    flag("fail", c.user, false);
    ASSERT_TRUE(waitFor([&] { return f.scheduler.Figures().backingOff == 1; }));
    ASSERT_TRUE(f.advanceTo(f.clock.Now().mono + std::min<std::chrono::nanoseconds>(
                                                     std::max<std::chrono::nanoseconds>(c.gaps.back() * 2, c.period),
                                                     std::max<std::chrono::nanoseconds>(c.period, 1h))));
    ASSERT_TRUE(waitForEnds(c.user, ++runs));
    ASSERT_TRUE(f.idle());
    EXPECT_TRUE(f.scheduler.Owed().empty());
    EXPECT_EQ(f.scheduler.Figures().backingOff, 0U);
    flag("fail", c.user);
    f.clock.Advance(kRegenCooldown);
    f.scheduler.Request(c.user);
    ASSERT_TRUE(waitForEnds(c.user, ++runs));
    ASSERT_TRUE(f.advanceTo(f.clock.Now().mono + c.period)) << "reset by the success";
    ASSERT_TRUE(waitForEnds(c.user, ++runs));
    flag("fail", c.user, false);
  }
}

// Users asked for by an event or a scan go before those asked for only by a
// retry; a live request for a user queued for a retry moves it ahead.
TEST(Scheduler, LiveRequestsGoBeforeRetries) {
  Fixture f(Settings{.workers = 1, .retryPeriod = 10s, .threadCap = 2});
  flag("fail", "retry-a");
  flag("fail", "retry-b");
  f.scheduler.Request(std::vector<std::string>{"retry-a", "retry-b"});
  ASSERT_TRUE(waitForEnds("retry-a", 1) && waitForEnds("retry-b", 1));
  ASSERT_TRUE(waitFor([&] { return f.scheduler.Figures().backingOff == 2; }));
  flag("fail", "retry-a", false);
  flag("fail", "retry-b", false);
  Hold hold({"live-holder"});
  f.scheduler.Request("live-holder");
  ASSERT_TRUE(waitForStarts("live-holder", 1));
  // The retries come due while the one worker is held (the holder's run
  // is past the mark by then, and a spare worker takes the first retry;
  // the cap of two leaves the rest queued).
  ASSERT_TRUE(f.advanceTo(f.t0 + kSpareMark));
  Hold second({"live-second"});
  f.scheduler.Request("live-second");
  ASSERT_TRUE(waitForStarts("live-second", 1));
  ASSERT_TRUE(f.passTo(f.t0 + 10s));
  ASSERT_TRUE(waitFor([&] { return f.scheduler.Figures().queued == 2; }));
  f.scheduler.Request(std::vector<std::string>{"live-c", "retry-b"});
  hold.Release();
  second.Release();
  ASSERT_TRUE(waitForEnds("retry-a", 2));
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(startOrder({"live-c", "retry-a", "retry-b"}),
            (std::vector<std::string>{"retry-a", "retry-b", "live-c", "retry-b", "retry-a"}));
  EXPECT_TRUE(f.scheduler.Owed().empty());
}

// Users the listing no longer names stop being owed: nothing queued,
// trailing or retried runs for them, a run under way ends with nothing
// after it, and one record counts them. Those still listed keep all of it;
// a user who comes back is a new user.
TEST(Scheduler, DepartedUsersAreDroppedAtTheReload) {
  Fixture f(Settings{.workers = 1, .retryPeriod = 10s});
  flag("fail", "gone-failed");
  flag("fail", "kept-failed");
  f.scheduler.Request(std::vector<std::string>{"gone-failed", "kept-failed"});
  ASSERT_TRUE(waitForEnds("gone-failed", 1) && waitForEnds("kept-failed", 1));
  Hold hold({"gone-running"});
  f.scheduler.Request("gone-running");
  ASSERT_TRUE(waitForStarts("gone-running", 1));
  f.scheduler.Request(std::vector<std::string>{"gone-running", "gone-queued", "kept-queued"});
  ASSERT_EQ(f.scheduler.Owed(), (std::vector<std::string>{"gone-failed", "gone-queued", "gone-running",
                                                           "kept-failed", "kept-queued"}));
  const auto mark = ProgramLog().Mark();
  f.scheduler.Relist(*listing({"kept-failed", "kept-queued", "kept-unasked"}));
  EXPECT_EQ(f.scheduler.Owed(), (std::vector<std::string>{"kept-failed", "kept-queued"}));
  EXPECT_EQ(Count(ProgramLog().Records(mark), Level::Info, "departed users no longer owed", {{"users", "3"}}), 1);
  for (const auto& u : {"gone-failed", "gone-queued", "gone-running"}) {
    EXPECT_EQ(Count(ProgramLog().Records(mark), Level::Debug, "departed user dropped", {{"user", u}}), 1) << u;
  }
  Figures figures = f.scheduler.Figures();
  EXPECT_EQ(figures.backingOff, 1U);
  EXPECT_EQ(figures.queued, 1U);
  flag("fail", "kept-failed", false);
  hold.Release();
  ASSERT_TRUE(waitForEnds("kept-queued", 1));
  ASSERT_TRUE(f.passTo(f.t0 + 10s));
  ASSERT_TRUE(waitForEnds("kept-failed", 2));
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(runsOf("gone-running").started, 1) << "no trailing run";
  EXPECT_EQ(runsOf("gone-failed").started, 1) << "no retry";
  EXPECT_EQ(runsOf("gone-queued").started, 0);
  EXPECT_TRUE(f.scheduler.Owed().empty());
  EXPECT_EQ(CountMsg(ProgramLog().Records(mark), "departed users no longer owed"), 1);
  EXPECT_EQ(CountMsg(ProgramLog().Records(mark), "departed user dropped"), 3) << "gone-running's run added none";

  // A user asked for though no longer listed (owed at the last stop) runs
  // and goes at the next reload, which that run asks for.
  f.scheduler.Request("gone-failed");
  ASSERT_TRUE(waitForEnds("gone-failed", 2));
  ASSERT_TRUE(waitFor([&] { return f.scheduler.Figures().backingOff == 1; }));
  f.scheduler.Relist(*listing({"kept-failed", "kept-queued"}));
  EXPECT_TRUE(f.scheduler.Owed().empty());
  EXPECT_EQ(f.scheduler.Figures().backingOff, 0U);

  // Back in the listing: a new user.
  flag("fail", "gone-failed", false);
  f.scheduler.Relist(*listing({"gone-failed", "kept-failed"}));
  f.scheduler.Request("gone-failed");
  ASSERT_TRUE(waitForEnds("gone-failed", 3));
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.scheduler.Owed().empty());
}

// A listing that loses 10,000 users at once: one record, nothing left.
TEST(Scheduler, TenThousandDepartedAtOnce) {
  Fixture f(Settings{.workers = 1});
  Hold hold({"mass-holder"});
  f.scheduler.Request("mass-holder");
  ASSERT_TRUE(waitForStarts("mass-holder", 1));
  std::vector<std::string> users;
  for (int i = 0; i < 10000; ++i) users.push_back("mass-" + std::to_string(i));
  f.scheduler.Request(users);
  EXPECT_EQ(f.scheduler.Figures().owed, 10001U);
  const auto mark = ProgramLog().Mark();
  f.scheduler.Relist(*listing({"mass-holder"}));
  EXPECT_EQ(Count(ProgramLog().Records(mark), Level::Info, "departed users no longer owed", {{"users", "10000"}}),
            1);
  const Figures figures = f.scheduler.Figures();
  EXPECT_EQ(figures.owed, 1U);
  EXPECT_EQ(figures.queued, 0U);
  hold.Release();
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.scheduler.Owed().empty());
  EXPECT_EQ(runsOf("mass-0").started, 0);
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
