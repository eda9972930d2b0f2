/*
 * Drives the shutdown and reload signal handlers by calling OnSignal directly, so no real signal
 * is raised. Shutdown is run through the states it can be in when a signal comes: nothing
 * installed, an install under way, and an event loop being served. A set of counters stands in for
 * the audit rule removals and the process exit, while promises and futures hold one thread at a
 * chosen point as another is observed. ReloadSignal is checked against a request queue attached
 * after the first signals.
 */
#include "signals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// A keeper whose removals are only counted; the rule's waits for `gate`
// when a test sets one.
struct Removals {
  std::atomic<int> rule{0}, watch{0};
  std::shared_future<void> gate;
  // Members are built in the order they are declared, and the keeper's callbacks count into rule
  // and watch, so those and the gate come first. Ops() runs while the struct is still under
  // construction, which is fine because it captures the pointer and reads no member yet.
  auditd::RuleKeeper keeper{auditd::Rules{"/srv/home", "k", "/srv/users", "wk"}, Ops()};
  std::atomic<int> exits{0};
  Shutdown shutdown{keeper, [this] { ++exits; }};

  auditd::RuleOps Ops() {
    auditd::RuleOps ops;
    ops.removeRule = [this]() -> Status {
      // Waiting on a default-made shared_future is undefined, hence the valid() check. The count
      // goes up after the wait, so a blocked removal still reads as 0.
      if (gate.valid()) gate.wait();
      ++rule;
      return {};
    };
    ops.removeWatch = [this]() -> Status {
      ++watch;
      return {};
    };
    return ops;
  }
};

TEST(Shutdown, BeforeTheRuleIsInNothingIsRemovedAndTheProcessEnds) {
  LogCapture log;
  Removals r;
  r.shutdown.OnSignal(SIGTERM);
  EXPECT_EQ(r.exits, 1);
  EXPECT_EQ(r.rule + r.watch, 0) << "the rules under the key may be another instance's";
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"received signal, shutting down"});
  EXPECT_EQ(log.WithMsg("received signal, shutting down").at(0).get("signal"), "terminated");
}

TEST(Shutdown, AStopDuringTheInstallRemovesWhatItAdded) {
  LogCapture log;
  Removals r;
  std::promise<void> entered, release;
  auto installing = std::async(std::launch::async, [&] {
    return r.shutdown.Install([&] {
      entered.set_value();
      release.get_future().wait();
      return true;
    });
  });
  // The signal has to arrive while the install callback is running. Sent earlier, it would find no
  // rule in place, as in the test above, and nothing would be removed.
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { r.shutdown.OnSignal(SIGINT); });
  // A slow thread start also ends in a timeout, so a busy machine cannot make this check fail.
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout) << "the stop did not wait for the install";
  release.set_value();
  EXPECT_TRUE(installing.get());
  ASSERT_EQ(stopping.wait_for(penbox::testing::kHang), std::future_status::ready);
  EXPECT_EQ(r.rule, 1);
  EXPECT_EQ(r.watch, 1);
  EXPECT_EQ(r.exits, 1);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"received signal, shutting down", "removed audit rule",
                                                      "removed docroots watch rule"}));
}

// The loop stops taking events at once; the main task then waits for the
// removal before it ends the process.
TEST(Shutdown, WhileServingTheLoopGetsTheSignalAndFinishWaitsForTheRemoval) {
  LogCapture log;
  Removals r;
  std::promise<void> release;
  // Set before the second thread starts, because removeRule reads the gate there without a lock.
  r.gate = release.get_future().share();
  BoundedQueue<int> loop(kSignalQueueCapacity);
  ASSERT_TRUE(r.shutdown.Install([] { return true; }));
  r.shutdown.Serve(loop);
  auto stopping = std::async(std::launch::async, [&] { r.shutdown.OnSignal(SIGTERM); });
  // The gate is still closed here, so finding SIGTERM in the queue proves it was put there ahead
  // of the removal.
  EXPECT_EQ(loop.Pop({}, std::chrono::steady_clock::now() + penbox::testing::kHang), SIGTERM) << "the loop was not told before the removal";
  auto finished = std::async(std::launch::async, [&] { r.shutdown.Finish(); });
  EXPECT_EQ(finished.wait_for(50ms), std::future_status::timeout) << "Finish returned before the removal";
  release.set_value();
  EXPECT_EQ(finished.wait_for(penbox::testing::kHang), std::future_status::ready);
  r.shutdown.OnSignal(SIGINT);
  EXPECT_EQ(loop.TryPop(), std::nullopt) << "a second signal has no effect";
  EXPECT_EQ(r.rule, 1);
  EXPECT_EQ(r.watch, 1);
  EXPECT_EQ(r.exits, 0) << "the main task ends the process after its event";
  EXPECT_EQ(log.WithMsg("received signal, shutting down").size(), 1U);
}

// SIGHUP asks for one reload per signal once the pipeline runs; signals
// before that are kept as one request, not lost.
TEST(ReloadSignal, RequestsAReloadAlsoWhenItCameDuringStartUp) {
  LogCapture log;
  BoundedQueue<std::string> requests(4);
  ReloadSignal reload;
  reload.OnSignal();
  reload.OnSignal();
  EXPECT_EQ(requests.TryPop(), std::nullopt);
  reload.Serve(requests);
  EXPECT_EQ(requests.TryPop(), std::string(kReasonSignal));
  EXPECT_EQ(requests.TryPop(), std::nullopt) << "two signals during start-up are one reload";
  reload.OnSignal();
  EXPECT_EQ(requests.TryPop(), std::string(kReasonSignal));
  // Three signals are logged though they made two requests: the start-up pair was merged, not its
  // records.
  EXPECT_EQ(log.WithMsg("received signal, reloading docroots").size(), 3U);
}

}  // namespace
}  // namespace penbox
