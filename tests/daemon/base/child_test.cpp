#include "base/child.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace penbox {
namespace {

TEST(RunChild, CapturesOutput) {
  auto out = RunChild({"sh", "-c", "printf out; printf err >&2; printf more"}, Capture::Stdout);
  EXPECT_TRUE(out.status);
  EXPECT_EQ(out.output, "outmore");

  auto both = RunChild({"sh", "-c", "printf 1; printf 2 >&2; printf 3"}, Capture::Combined);
  EXPECT_TRUE(both.status);
  EXPECT_EQ(both.output, "123") << "standard error interleaves in the order written";

  auto none = RunChild({"sh", "-c", "echo hidden; echo hidden >&2"}, Capture::None);
  EXPECT_TRUE(none.status);
  EXPECT_EQ(none.output, "");
}

TEST(RunChild, ReportsFailures) {
  auto exited = RunChild({"sh", "-c", "echo partial; exit 3"}, Capture::Combined);
  ASSERT_FALSE(exited.status);
  EXPECT_EQ(exited.status.error().Message(), "exit status 3");
  EXPECT_EQ(exited.output, "partial\n") << "output is kept when the child fails";

  auto killed = RunChild({"sh", "-c", "kill -KILL $$"}, Capture::None);
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.status.error().Message(), "signal: Killed");

  auto missing = RunChild({"penbox-no-such-program-x"}, Capture::Combined);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Message(), "exec: \"penbox-no-such-program-x\": executable file not found in $PATH");
  EXPECT_EQ(missing.output, "");
}

TEST(RunChild, StandardInputIsEmptyAndSignalsAreReset) {
  auto in = RunChild({"sh", "-c", "cat; echo end"}, Capture::Stdout);
  EXPECT_EQ(in.output, "end\n");

  // A caller whose thread blocks SIGTERM: the child must not inherit that.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  auto term = RunChild({"sh", "-c", "kill -TERM $$; sleep 5"}, Capture::None);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(term.status);
  EXPECT_EQ(term.status.error().Message(), "signal: Terminated");
}

TEST(RunChild, OutputPastTheLimitIsCountedNotKept) {
  struct Case {
    const char* name;
    const char* script;
    OutputLimit limit;
    std::size_t wantKept;
    std::size_t wantDropped;
  };
  const Case cases[] = {
      {"default limit", "echo first; head -c 3000000 /dev/zero", {}, kChildOutputLimit, 3000006 - kChildOutputLimit},
      {"larger limit reads it whole", "echo first; head -c 3000000 /dev/zero", {.bytes = 4000000}, 3000006, 0},
      {"exactly at the limit", "echo first; head -c 994 /dev/zero", {.bytes = 1000}, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunChild({"sh", "-c", c.script}, Capture::Combined, c.limit);
    EXPECT_TRUE(run.status) << "the child is never blocked by the limit";
    EXPECT_EQ(run.output.size(), c.wantKept);
    EXPECT_EQ(run.droppedBytes, c.wantDropped);
    EXPECT_TRUE(run.output.starts_with("first\n")) << "the start of the output is kept";
  }
}

// With stopAtLimit the pipe is closed at the limit: an endless writer gets
// SIGPIPE and ends, and the run returns at once.
TEST(RunChild, StopAtLimitEndsAnEndlessWriter) {
  auto run = RunChild({"sh", "-c", "exec yes"}, Capture::Stdout, {.bytes = 1000000, .stopAtLimit = true});
  EXPECT_EQ(run.output.size(), 1000000U);
  EXPECT_GT(run.droppedBytes, 0U);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().Message(), "signal: Broken pipe");
}

// A process that the child leaves in the background, holding the output pipe
// open; killed by the pid the script wrote, however the test ends.
class Background {
 public:
  Background() = default;
  ~Background() {
    pid_t pid = 0;
    if (std::ifstream(pidFile_) >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  std::string pidFile() const { return pidFile_; }
  bool runs() const {
    pid_t pid = 0;
    return std::ifstream(pidFile_) >> pid && penbox::testing::Runs(pid);
  }

 private:
  const penbox::testing::TempDir dir_;
  const std::string pidFile_ = dir_ / "background.pid";
};

TEST(RunChild, EndsWhenTheChildExitsNotWhenThePipeCloses) {
  struct Case {
    const char* name;
    std::string script;  // BG is replaced by the pid file
    const char* wantPrefix;
    bool wantWhole;  // the output is exactly wantPrefix
  };
  const Case cases[] = {
      {"quiet sleeper", "echo before; sleep 600 & echo $! > BG; echo after; exit 0", "before\nafter\n", true},
      // Once the run closes its end of the pipe the writer's writes fail;
      // it then stays on, as a writer that ignores the failure would.
      {"endless writer", "echo start; (trap '' PIPE; yes; exec sleep 600) & echo $! > BG; exit 0", "start\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Background bg;
    std::string script = c.script;
    script.replace(script.find("BG"), 2, bg.pidFile());
    auto run = RunChild({"sh", "-c", script}, Capture::Combined);
    EXPECT_TRUE(bg.runs()) << "the run waited for the background process";
    EXPECT_TRUE(run.status);
    if (c.wantWhole) {
      EXPECT_EQ(run.output, c.wantPrefix) << "what was written before the exit is read";
    } else {
      EXPECT_TRUE(run.output.starts_with(c.wantPrefix)) << run.output.substr(0, 80);
    }
  }

  // The other way round: a child that closes its output early is still
  // waited for.
  auto closed = RunChild({"sh", "-c", "echo early; exec >&-; sleep 0.3; exit 4"}, Capture::Stdout);
  EXPECT_EQ(closed.output, "early\n");
  ASSERT_FALSE(closed.status);
  EXPECT_EQ(closed.status.error().Message(), "exit status 4");
}

// A cancel ends the child and whatever it started in its process group:
// SIGTERM first, SIGKILL after the grace for a child that ignores it.
TEST(RunChild, ACancelEndsTheChildsWholeProcessGroup) {
  struct Case {
    const char* name;
    std::string script;  // BG is replaced by the pid file of the helper
    const char* error;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "sleep 600 & echo $! > BG; wait", "signal: Terminated"},
      // An ignored signal stays ignored in the helper it starts.
      {"ignores SIGTERM", "trap '' TERM; sleep 600 & echo $! > BG; while :; do sleep 0.05; done", "signal: Killed"},
      // Output still open in the helper does not keep the run going.
      {"helper holds the output", "sleep 600 & echo $! > BG; echo out; wait", "signal: Terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Background bg;
    std::string script = c.script;
    script.replace(script.find("BG"), 2, bg.pidFile());
    std::stop_source cancel;
    pid_t helper = 0;
    std::jthread canceller([&] {
      for (int i = 0; i < 2000 && !(std::ifstream(bg.pidFile()) >> helper); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel.request_stop();
    });
    auto run = RunChild({"sh", "-c", script}, Capture::Combined, {},
                        ChildControl{.ownProcessGroup = true, .cancel = cancel.get_token(),
                                     .killGrace = std::chrono::milliseconds(300)});
    canceller.join();
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().Message(), c.error);
    ASSERT_GT(helper, 0);
    // The helper was signalled with the group; its end is seen once its new
    // parent has reaped it.
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
      gone = ::kill(helper, 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone) << "the helper " << helper << " outlived the cancel";
  }

  // Not cancelled: nothing of that applies.
  ChildControl own;
  own.ownProcessGroup = true;
  auto plain = RunChild({"sh", "-c", "exit 0"}, Capture::None, {}, own);
  EXPECT_TRUE(plain.status);
}

// Once the child has started: lowers the descriptor limit below what the
// supervision polls, has the child write (its output wakes the poll, whose
// next call fails), and cancels the run 300 ms later.
struct LowerLimit {
  std::string started, go;
  std::stop_source cancel;
  static void* run(void* self) {
    auto& l = *static_cast<LowerLimit*>(self);
    while (!std::filesystem::exists(l.started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 1;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::filesystem::create_directory(l.go);  // mkdir needs no descriptor
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    l.cancel.request_stop();
    return nullptr;
  }
};

// A poll that fails for good (here the descriptor limit lowered below the
// descriptors polled) still ends a cancelled child and returns; without the
// cancel's time-out on that path the wait for the child never ends. Run in
// a process of its own, whose limit it may lower.
// The death test's child: 0 when the cancelled run ended by SIGTERM.
int runWithAFailingPoll() {
  ::alarm(60);  // hang detector only
  const penbox::testing::TempDir dir;
  LowerLimit lower{dir / "started", dir / "go", {}};
  // A plain thread: the sanitizers' type check misreads std::thread's state
  // in the death test's child.
  pthread_t thread{};
  if (::pthread_create(&thread, nullptr, &LowerLimit::run, &lower) != 0) return 3;
  auto run = RunChild({"sh", "-c", "touch \"$0\"; while [ ! -d \"$1\" ]; do sleep 0.01; done; echo x; exec sleep 90",
                       lower.started, lower.go},
                      Capture::Combined, {},
                      ChildControl{.cancel = lower.cancel.get_token(), .killGrace = std::chrono::seconds(1)});
  ::pthread_join(thread, nullptr);
  // The folder's removal needs descriptors again.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return !run.status && run.status.error().Message() == "signal: Terminated" ? 0 : 1;
}

TEST(RunChildDeathTest, APollFailureKeepsTheCancel) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens files for its own checks, which the
  // lowered descriptor limit makes fail; the plain build runs it.
  GTEST_SKIP() << "needs a process whose runtime opens no files";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(runWithAFailingPoll()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace penbox
