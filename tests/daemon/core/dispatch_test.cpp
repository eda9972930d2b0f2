/*
 * Tests the loop that takes audit events, finds the users they affect, has those users regenerated
 * and asks for a reload. The fixture supplies real queues and a real store, while the impact and
 * regeneration callbacks are fakes that note each call in one shared list, so the order across
 * both can be checked. Single events are passed straight to DispatchEvent; the tests of signals
 * and batches run the loop on a second thread, feed its queues and wait for it to return the
 * signal that ended it.
 */
#include "dispatch.hpp"

#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;
using penbox::watcher::AuditEvent;
using penbox::testing::LogCapture;

constexpr std::string_view kConfigKey = "penbox_docroots_config_monitoring";

// Carries exactly one path event, which is where the paths_count=1 in the log check comes from.
AuditEvent event(std::string key, std::string syscall = "mkdir", std::string cwd = "/home/u") {
  AuditEvent e;
  e.Key = std::move(key);
  e.SysCall = std::move(syscall);
  e.CWD = std::move(cwd);
  e.PathEvents.push_back({"/home/u/www", "040", "CREATE"});
  return e;
}

// A dispatch loop wired to fakes that record what it asked for.
class DispatchTest : public ::testing::Test {
 protected:
  // The result refers to the fixture's queues and its callbacks capture the fixture, so copies of
  // it share the same state, and a loop running on one must end before the fixture is destroyed.
  Dispatch dispatch() {
    Dispatch d{signals_, events_, store_, reload_, kConfigKey, nullptr, nullptr};
    d.impactOf = [this](const StorePtr& s, const AuditEvent& e) {
      calls_.push_back("impact " + e.Key);
      // Runs before the impact is returned, so a hook can act while the event is still in hand.
      if (onImpact_) onImpact_(e);
      EXPECT_EQ(s.get(), store_.Get().get()) << "the current store is handed on";
      return handler::Impact{impacted_, scanWanted_};
    };
    d.requestRegeneration = [this](const std::vector<std::string>& users) {
      for (const auto& user : users) calls_.push_back("regenerate " + user);
      if (onTrigger_) onTrigger_();
    };
    return d;
  }
  std::vector<std::string> drainReload() {
    std::vector<std::string> out;
    while (auto r = reload_.TryPop()) out.push_back(*r);
    return out;
  }

  // Captures from debug level up, as the record of an ignored event is written at that level.
  LogCapture logs_{log::Level::Debug};
  BoundedQueue<int> signals_{1};
  // Capacity 0 makes Push return only once the loop has taken the batch, which lets a test know
  // how far the loop has come.
  BoundedQueue<watcher::EventBatch> events_{0};
  CurrentStore store_{penbox::docroots::buildStore("/home", {}, {})};
  BoundedQueue<std::string> reload_{64};
  std::vector<std::string> impacted_;
  bool scanWanted_ = false;
  // Filled on the loop's thread without a lock. That holds because the tests read it only after
  // the loop's future is ready, which orders the two threads.
  std::vector<std::string> calls_;
  std::function<void()> onTrigger_;
  std::function<void(const AuditEvent&)> onImpact_;
};

TEST_F(DispatchTest, ConfigEventsOnlyAskForAReload) {
  // A user is set as impacted so that an event wrongly sent down the ordinary path would show up
  // in the calls.
  impacted_ = {"u"};
  DispatchEvent(dispatch(), event(std::string(kConfigKey)));
  EXPECT_TRUE(calls_.empty()) << "no impact resolution, no regeneration";
  EXPECT_EQ(drainReload(), (std::vector<std::string>{"config-change"}));

  // The key must match exactly: another case, one more letter or a missing key makes it an
  // ordinary event, which is resolved and regenerated.
  for (const char* near : {"PENBOX_DOCROOTS_CONFIG_MONITORING", "penbox_docroots_config_monitoringx", "(null)"}) {
    SCOPED_TRACE(near);
    calls_.clear();
    DispatchEvent(dispatch(), event(near));
    EXPECT_EQ(calls_, (std::vector<std::string>{fmt::format("impact {}", near), "regenerate u"}));
    EXPECT_EQ(drainReload(), (std::vector<std::string>{"post-trigger"}));
  }
}

TEST_F(DispatchTest, ImpactedUsersAreRegeneratedInOrderThenOneReload) {
  impacted_ = {"alice", "bob"};
  DispatchEvent(dispatch(), event("k", "renameat2", "/home/alice"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"impact k", "regenerate alice", "regenerate bob"}));
  // Two users, yet a single reload request: it is made per event, not per user.
  EXPECT_EQ(drainReload(), (std::vector<std::string>{"post-trigger"}));
  const auto records = logs_.Records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_NE(records[0].line.find(" msg=\"docroot-impact event\" users=\"[alice bob]\" syscall=renameat2 cwd=/home/alice"),
            std::string::npos)
      << records[0].line;
}

TEST_F(DispatchTest, UnimpactfulEventsOnlyLogAtDebug) {
  DispatchEvent(dispatch(), event("k", "rmdir", "/tmp"));
  EXPECT_TRUE(drainReload().empty());
  const auto records = logs_.Records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_NE(records[0].line.find("level=DEBUG"), std::string::npos);
  EXPECT_NE(records[0].line.find("msg=\"event ignored (no users impacted)\" syscall=rmdir cwd=/tmp paths_count=1"),
            std::string::npos)
      << records[0].line;
}

TEST_F(DispatchTest, FullReloadQueueDropsTheReason) {
  // Fills all 64 places. DispatchEvent runs on the test's own thread and nobody empties the queue,
  // so a request that waited for room would hang here; it has to be dropped and logged.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(reload_.TryPush("waiting"));
  DispatchEvent(dispatch(), event(std::string(kConfigKey)));
  impacted_ = {"u"};
  DispatchEvent(dispatch(), event("k"));
  // The config event adds no call, so both entries come from the second event.
  EXPECT_EQ(calls_, (std::vector<std::string>{"impact k", "regenerate u"})) << "the event is otherwise handled";
  const auto dropped = logs_.WithMsg("reload request dropped (queue full)");
  ASSERT_EQ(dropped.size(), 2U);
  EXPECT_EQ(dropped[0].get("reason"), "config-change");
  EXPECT_EQ(dropped[1].get("reason"), "post-trigger");
  EXPECT_EQ(reload_.Size(), 64U);
}

TEST_F(DispatchTest, LoopHandlesEventsAndReturnsTheSignal) {
  impacted_ = {"alice", "bob"};
  auto loop = std::async(std::launch::async, [d = dispatch()] { return RunDispatchLoop(d); });
  // A SIGTERM while the users are handed over is taken after the event.
  onTrigger_ = [this] {
    onTrigger_ = nullptr;
    ASSERT_TRUE(signals_.TryPush(SIGTERM));
  };
  ASSERT_TRUE(events_.Push({event("k")}));
  ASSERT_EQ(loop.wait_for(penbox::testing::kHang), std::future_status::ready);
  EXPECT_EQ(loop.get(), SIGTERM);
  // The signal arrived during the hand-over, yet bob is still regenerated and the reload still
  // requested: an event is finished before signals are looked at.
  EXPECT_EQ(calls_, (std::vector<std::string>{"impact k", "regenerate alice", "regenerate bob"}));
  EXPECT_EQ(drainReload(), (std::vector<std::string>{"post-trigger"}));
}

TEST_F(DispatchTest, TheEventsOfABatchAreHandledInOrder) {
  // The signal comes while the last event is in hand.
  onImpact_ = [this](const AuditEvent& e) {
    if (e.Key == "d") {
      ASSERT_TRUE(signals_.TryPush(SIGINT));
    }
  };
  // Room for more than the two batches sent, so handing one back need not wait for this test to
  // collect it.
  BoundedQueue<watcher::EventBatch> spent(4);
  Dispatch d = dispatch();
  // Optional: the fixture passes null here, and the other tests run the loop without it.
  d.spent = &spent;
  auto loop = std::async(std::launch::async, [d] { return RunDispatchLoop(d); });
  ASSERT_TRUE(events_.Push({event("a"), event("b"), event("c")}));
  ASSERT_TRUE(events_.Push({event("d")}));  // taken once the first batch is done
  ASSERT_EQ(loop.wait_for(penbox::testing::kHang), std::future_status::ready);
  EXPECT_EQ(loop.get(), SIGINT);
  EXPECT_EQ(calls_, (std::vector<std::string>{"impact a", "impact b", "impact c", "impact d"}));
  // Each handled batch goes back whole, for its storage.
  std::vector<std::string> back;
  // Joining the keys of each batch shows both that its events are still in it and where one batch
  // ended: "abc", then "d".
  while (auto batch = spent.TryPop()) {
    std::string keys;
    for (const AuditEvent& e : *batch) keys += e.Key;
    back.push_back(keys);
  }
  EXPECT_EQ(back, (std::vector<std::string>{"abc", "d"}));
}

TEST_F(DispatchTest, ASignalDuringABatchIsTakenAfterTheEventInHand) {
  impacted_ = {"alice"};
  auto loop = std::async(std::launch::async, [d = dispatch()] { return RunDispatchLoop(d); });
  onTrigger_ = [this] {
    onTrigger_ = nullptr;
    ASSERT_TRUE(signals_.TryPush(SIGTERM));
  };
  ASSERT_TRUE(events_.Push({event("a"), event("b"), event("c")}));
  ASSERT_EQ(loop.wait_for(penbox::testing::kHang), std::future_status::ready);
  EXPECT_EQ(loop.get(), SIGTERM);
  // Signals are looked at between the events of a batch, not just between batches, so a long batch
  // does not delay the stop by more than the event in hand.
  EXPECT_EQ(calls_, (std::vector<std::string>{"impact a", "regenerate alice"})) << "b and c are left";
  EXPECT_EQ(drainReload(), (std::vector<std::string>{"post-trigger"})) << "the event in hand is finished";
}

TEST_F(DispatchTest, UsersAScanFoundChangedGoToTheSchedulerTogether) {
  testing::TempDir dir;
  ManualClock clock;
  Reconciler reconciler(store_, dir / "state", 0ns, clock);
  reconciler.Start();
  // Gets the work due at the start out of the way, so that the next RunDue answers the event's
  // request.
  reconciler.RunDue();
  Dispatch d = dispatch();
  d.reconciler = &reconciler;

  // An event that names what cannot be resolved asks for a scan.
  scanWanted_ = true;
  DispatchEvent(d, event("k"));
  reconciler.RunDue();
  // The last scan record is the one to look at, since earlier scans may have been logged too.
  EXPECT_EQ(logs_.WithMsg("docroots scan").back().get("reason"), "unresolved-event");

  // Both are handed over at once, then the reload is asked for; the signal
  // that comes meanwhile is taken next.
  onTrigger_ = [this] { ASSERT_TRUE(signals_.TryPush(SIGTERM)); };
  auto loop = std::async(std::launch::async, [d] { return RunDispatchLoop(d); });
  // No event is sent to the loop, so it must also wake for users added here.
  reconciler.Requests().Add({"carol", "dave"});
  ASSERT_EQ(loop.wait_for(penbox::testing::kHang), std::future_status::ready);
  EXPECT_EQ(loop.get(), SIGTERM);
  // The "impact k" is left from the direct DispatchEvent call above; the scan's users skip impact
  // resolution, as they are known to have changed.
  EXPECT_EQ(calls_, (std::vector<std::string>{"impact k", "regenerate carol", "regenerate dave"}));
  // No "post-trigger" appears, because the event itself impacted nobody; the one request comes
  // from the scan's users.
  EXPECT_EQ(drainReload(), (std::vector<std::string>{"post-scan"}));
}

}  // namespace
}  // namespace penbox
