/*
 * Checks when a docroot reload is due and what a reload does to the current store, the pending
 * reasons and the log. Most tests drive a ReloadDebouncer by hand: they move a manual clock, call
 * OnReason to arm the deadline and OnTimer to carry out the reload, then read the deadline, the
 * store and the captured records. The load callback is a fake that can fail, return no users or
 * pretend to have used CPU time. The deadline arithmetic and the bounded set of reasons are also
 * tested on their own. The last test runs the task on a thread with the real clock and its request
 * queue.
 */
#include "reload_debouncer.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;
using penbox::testing::LogCapture;

// Puts the process in UTC before the first test runs, because the tests compare logged times with
// fixed texts ending in "Z". The tzset call makes the C library take up the changed variable.
class UtcEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registered during static initialisation, so it is in place before the tests are started.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UtcEnv);

StorePtr storeOf(const penbox::docroots::UserDocroots& lists) {
  return penbox::docroots::buildStore("/home", std::chrono::system_clock::now(), lists);
}

TEST(NextReloadAt, Table) {
  ManualClock clock;
  const Moment t0 = clock.Now();
  // A default Moment stands for "never": no reload so far, or no burst open.
  const Moment unset;
  struct Case {
    const char* name;
    Moment now, lastReload, firstEvent;
    Moment want;
  };
  // The due time is now plus the 750 ms debounce, cut to 5 s after the first event of the burst,
  // then raised to at least 2 s after the last reload. At 4.8 s the debounce gives 5.55 s and the
  // cap makes it 5 s; with a reload at 4 s the minimum interval comes last and gives 6 s. An unset
  // time takes its rule out of the calculation.
  const Case cases[] = {
      {"first reason, never reloaded", t0, unset, t0, t0 + 750ms},
      {"no burst open", t0, unset, unset, t0 + 750ms},
      {"min interval after a recent reload", t0 + 100ms, t0, t0 + 100ms, t0 + 2s},
      {"old reload delays nothing", t0 + 10s, t0, t0 + 10s, t0 + 10s + 750ms},
      {"max wait caps the debounce", t0 + 4800ms, unset, t0, t0 + 5s},
      {"max wait yields to min interval", t0 + 4800ms, t0 + 4s, t0, t0 + 6s},
      {"exactly at the cap is not after it", t0 + 4250ms, unset, t0, t0 + 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Moment got = nextReloadAt(c.now, c.lastReload, c.firstEvent, kReloadDebounce, kReloadMinInterval,
                                    kReloadMaxWait);
    // A Moment carries a monotonic and a wall time. Both are compared, since the deadline follows
    // the first and the log shows the second.
    EXPECT_EQ(got.mono, c.want.mono);
    EXPECT_EQ(got.wall, c.want.wall);
  }
}

TEST(BoundedReasonSet, KeepsDistinctReasonsUpToTheLimit) {
  boundedReasonSet set(3);
  // With room for three, b, a and c are kept, while the second b and the second a change nothing.
  // Only d and e count as dropped. The snapshot keeps the order of first arrival; sorting is left
  // to the reload record.
  for (const char* r : {"b", "a", "b", "c", "d", "a", "e"}) set.add(r);
  EXPECT_EQ(set.len(), 3U);
  EXPECT_EQ(set.dropCount(), 2U) << "d and e refused; repeats are not counted";
  EXPECT_EQ(set.snapshot(), (std::vector<std::string>{"b", "a", "c"}));
  set.reset();
  EXPECT_EQ(set.len(), 0U);
  EXPECT_EQ(set.dropCount(), 0U);
  set.add("x");
  EXPECT_EQ(set.snapshot(), (std::vector<std::string>{"x"}));
}

// Holds a debouncer with everything it depends on, all under the test's control. No task runs
// here, so the request queue stays unused and each step happens on the test's own thread.
class DebouncerTest : public ::testing::Test {
 protected:
  DebouncerTest()
      : current_(storeOf({})),
        debouncer_(requests_, current_, [this]() -> Result<StorePtr> {
          ++loads_;
          // The cost is added before the outcome is chosen, so a failing load uses CPU time as
          // well. The debouncer reads this counter through the last constructor argument.
          cpuSpent_ += loadCost_;
          if (failLoad_) return Fail(Error("load docroots from penboxctl: run penboxctl: exit status 1"));
          if (emptyLoad_) return storeOf({});
          return storeOf({{"web1", {"/home/web1/a", "/home/web1/b"}}, {"web2", {"/home/web2/www"}}});
        }, clock_, [this] { return cpuSpent_; }) {}

  // value() throws when no timer is armed, so a test that expects a deadline fails here if the
  // debouncer is idle.
  Moment deadline() const { return debouncer_.TimerDeadline().value(); }

  LogCapture logs_;
  ManualClock clock_;
  BoundedQueue<std::string> requests_{kReloadQueueCapacity};
  CurrentStore current_;
  int loads_ = 0;
  bool failLoad_ = false;
  bool emptyLoad_ = false;
  std::chrono::nanoseconds cpuSpent_{}, loadCost_{};  // the loading thread's CPU time, moved by hand
  // Declared last because it is built from the queue, the store and the clock above, and its
  // callbacks use the other members. It is also destroyed first, while those still exist.
  ReloadDebouncer debouncer_;
};

TEST_F(DebouncerTest, OneReasonReloadsAfterTheDebounce) {
  const Moment t0 = clock_.Now();
  debouncer_.OnReason("post-trigger");
  EXPECT_EQ(deadline().mono, (t0 + 750ms).mono);
  auto scheduled = logs_.WithMsg("reload scheduled");
  ASSERT_EQ(scheduled.size(), 1U);
  // The keys are compared as a list, so their order in the record is fixed too.
  EXPECT_EQ(scheduled[0].attrKeys(), (std::vector<std::string>{"last_event", "first_event", "last_reload", "next_at",
                                                                "pending_reasons", "dropped_reasons"}));
  EXPECT_EQ(scheduled[0].get("last_event"), "2026-12-16T10:00:00Z");
  EXPECT_EQ(scheduled[0].get("first_event"), "2026-12-16T10:00:00Z");
  // This text is how a last reload that never happened is logged.
  EXPECT_EQ(scheduled[0].get("last_reload"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(scheduled[0].get("next_at"), "2026-12-16T10:00:00.75Z");
  EXPECT_EQ(scheduled[0].get("pending_reasons"), "1");

  // Moving the manual clock fires nothing by itself; the test has to call OnTimer once the
  // deadline is reached.
  clock_.Advance(750ms);
  debouncer_.OnTimer();
  EXPECT_EQ(logs_.Messages(),
            (std::vector<std::string>{"reload scheduled", "reload executing", "docroots reload"}));
  const auto executing = logs_.WithMsg("reload executing")[0];
  EXPECT_EQ(executing.attrKeys(),
            (std::vector<std::string>{"scheduled_at", "last_reload", "pending_reasons", "dropped_reasons"}));
  EXPECT_EQ(executing.get("scheduled_at"), "2026-12-16T10:00:00.75Z");
  const auto reload = logs_.WithMsg("docroots reload")[0];
  EXPECT_EQ(reload.attrKeys(), (std::vector<std::string>{"reasons", "count", "users", "dropped_reasons"}));
  EXPECT_EQ(reload.get("reasons"), "post-trigger");
  // "count" is the number of docroots, not of users: two for web1 and one for web2.
  EXPECT_EQ(reload.get("count"), "3");
  EXPECT_EQ(reload.get("users"), "2");
  EXPECT_EQ(current_.Get()->DocrootToUser.size(), 3U) << "the new store is in place";
  EXPECT_FALSE(debouncer_.TimerDeadline()) << "back to idle";
  EXPECT_EQ(debouncer_.LastReload().mono, clock_.Now().mono);
}

TEST_F(DebouncerTest, ReasonSoonAfterAReloadWaitsForTheMinimumInterval) {
  debouncer_.OnReason("config-change");
  clock_.Advance(750ms);
  debouncer_.OnTimer();
  const Moment reloaded = clock_.Now();
  clock_.Advance(100ms);
  debouncer_.OnReason("config-change");
  // The debounce alone would give 850 ms after the reload; the minimum interval moves that to 2 s.
  EXPECT_EQ(deadline().mono, (reloaded + 2s).mono);
  EXPECT_EQ(logs_.WithMsg("reload scheduled").back().get("last_reload"), reloaded.Text());
}

TEST_F(DebouncerTest, SteadyReasonsReloadFiveSecondsAfterTheFirst) {
  const Moment first = clock_.Now();
  // Reasons come every 500 ms from 0 to 4.5 s, ten in all, and each arrives before the deadline
  // set by the one before. The last would allow 5.25 s and is cut to 5 s, which the clock then
  // reaches and the loop ends. The bound of 20 only keeps a deadline that never settles from
  // looping for ever.
  for (int i = 0; i < 20; ++i) {
    debouncer_.OnReason("post-trigger");
    if (clock_.Now().mono >= deadline().mono) break;
    clock_.Advance(500ms);
    if (clock_.Now().mono >= deadline().mono) break;
  }
  EXPECT_EQ(deadline().mono, (first + 5s).mono) << "the deadline moved with each reason up to the cap";
  EXPECT_EQ(logs_.WithMsg("reload scheduled").size(), 10U);
  EXPECT_EQ(logs_.WithMsg("reload scheduled").back().get("pending_reasons"), "1") << "the same reason counts once";
  EXPECT_EQ(logs_.WithMsg("reload scheduled").back().get("dropped_reasons"), "0");
  debouncer_.OnTimer();
  EXPECT_EQ(loads_, 1);
  clock_.Advance(100ms);
  debouncer_.OnReason("post-trigger");
  EXPECT_EQ(logs_.WithMsg("reload scheduled").back().get("first_event"), clock_.Now().Text()) << "a new burst opens";
}

TEST_F(DebouncerTest, ReasonsAreBoundedAndSortedInTheReloadRecord) {
  debouncer_.OnReason("post-trigger");
  debouncer_.OnReason("config-change");
  // Two daemon reasons and 38 others make 40 distinct ones. The set keeps 32, so r00 to r29 stay
  // and the last eight are counted as dropped.
  for (int i = 0; i < 38; ++i) debouncer_.OnReason(fmt::format("r{:02}", i));
  EXPECT_EQ(logs_.WithMsg("reload scheduled").back().get("pending_reasons"), "32");
  EXPECT_EQ(logs_.WithMsg("reload scheduled").back().get("dropped_reasons"), "8");
  // The clock has not moved since the first reason: OnTimer reloads when it is called and leaves
  // the waiting to its caller.
  debouncer_.OnTimer();
  const auto reload = logs_.WithMsg("docroots reload")[0];
  // Byte order puts the "r" reasons after both daemon reasons.
  std::vector<std::string> parts{"config-change", "post-trigger"};
  for (int i = 0; i < 30; ++i) parts.push_back(fmt::format("r{:02}", i));
  std::sort(parts.begin(), parts.end());
  std::string sorted;
  for (const auto& p : parts) sorted += (sorted.empty() ? "" : ",") + p;
  EXPECT_EQ(reload.get("reasons"), sorted);
  // 26 characters are "config-change" (13), a comma and "post-trigger" (12).
  EXPECT_EQ(reload.get("reasons").substr(0, 26), "config-change,post-trigger");
  EXPECT_EQ(reload.get("dropped_reasons"), "8");
}

// A reload only tenants asked for waits in proportion to what the last one
// cost; the operator's configuration change is not held back, and takes the
// waiting reasons along.
TEST_F(DebouncerTest, TenantsReloadsWaitInProportionToTheirCost) {
  // The first reload is made to cost 3 s of CPU time, and that cost sets how long the tenants'
  // reasons after it must wait.
  loadCost_ = 3s;
  debouncer_.OnReason("config-change");
  clock_.Advance(750ms);
  debouncer_.OnTimer();
  const Moment reloaded = clock_.Now();
  const Moment allowed = reloaded + 3s * kTenantWorkSpacingFactor;

  clock_.Advance(10s);
  debouncer_.OnReason("post-trigger");
  // Without the share the debounce would make this reload due 10.75 s after the last one.
  EXPECT_EQ(deadline().mono, allowed.mono) << "a tenants' reload waits for its share";
  clock_.Advance(100s);
  debouncer_.OnReason("post-scan");
  EXPECT_EQ(deadline().mono, allowed.mono) << "later reasons merge into the waiting one";
  EXPECT_EQ(loads_, 1);

  clock_.Advance(5s);
  debouncer_.OnReason("config-change");
  // The burst opened by the first tenants' reason is past its maximum wait.
  EXPECT_LE(deadline().mono, clock_.Now().mono) << "the operator's change is not held back";
  clock_.Advance(kReloadDebounce);
  debouncer_.OnTimer();
  EXPECT_EQ(loads_, 2);
  EXPECT_EQ(logs_.WithMsg("docroots reload").back().get("reasons"), "config-change,post-scan,post-trigger");

  // A cheap reload lets the next one follow after the minimum interval.
  loadCost_ = 1ms;
  // This reload is the one that records the new cost of 1 ms. The spacing for the tenants' reason
  // after it follows from this cost and no longer from the 3 s.
  debouncer_.OnReason("config-change");
  clock_.Advance(kReloadMinInterval);
  debouncer_.OnTimer();
  debouncer_.OnReason("post-trigger");
  EXPECT_EQ(deadline().mono, (clock_.Now() + kReloadMinInterval).mono);
}

TEST_F(DebouncerTest, FailedLoadKeepsTheStoreAndIsRetried) {
  debouncer_.OnReason("config-change");
  clock_.Advance(750ms);
  debouncer_.OnTimer();
  const Moment good = debouncer_.LastReload();
  // The address identifies the store: the same pointer later means that the failed reload did not
  // replace it.
  const auto* before = current_.Get().get();

  failLoad_ = true;
  clock_.Advance(10s);
  debouncer_.OnReason("post-trigger");
  clock_.Advance(750ms);
  // Drops the records of the successful reload, so that the messages compared below are those of
  // this attempt alone.
  logs_.Clear();
  debouncer_.OnTimer();
  EXPECT_EQ(logs_.Messages(), (std::vector<std::string>{"reload executing", "docroots reload failed"}));
  EXPECT_EQ(logs_.WithMsg("docroots reload failed")[0].get("error"),
            "load docroots from penboxctl: run penboxctl: exit status 1");
  EXPECT_EQ(current_.Get().get(), before);
  // A failure does not count as a reload, so the minimum interval and the logged last_reload still
  // refer to the last success.
  EXPECT_EQ(debouncer_.LastReload().mono, good.mono);
  EXPECT_EQ(deadline().mono, (clock_.Now() + kReloadRetryDelay).mono) << "retried without a new reason";

  // The retry fails again and is armed again.
  clock_.Advance(kReloadRetryDelay);
  debouncer_.OnTimer();
  EXPECT_EQ(logs_.WithMsg("docroots reload failed").size(), 2U);
  EXPECT_EQ(logs_.WithMsg("reload executing").back().get("pending_reasons"), "1") << "the reason is still pending";
  EXPECT_EQ(deadline().mono, (clock_.Now() + kReloadRetryDelay).mono);

  // A new reason meanwhile opens a burst that brings the reload forward,
  // scheduled from the older successful reload; the reload that succeeds
  // names every reason since that one.
  failLoad_ = false;
  clock_.Advance(3s);
  debouncer_.OnReason("config-change");
  const auto scheduled = logs_.WithMsg("reload scheduled").back();
  EXPECT_EQ(scheduled.get("last_reload"), good.Text());
  EXPECT_EQ(scheduled.get("first_event"), clock_.Now().Text());
  // The reason of the two failed attempts is still held and the new one joins it.
  EXPECT_EQ(scheduled.get("pending_reasons"), "2");
  EXPECT_EQ(deadline().mono, (clock_.Now() + 750ms).mono);
  clock_.Advance(750ms);
  debouncer_.OnTimer();
  ASSERT_EQ(logs_.WithMsg("docroots reload").size(), 1U);
  EXPECT_EQ(logs_.WithMsg("docroots reload")[0].get("reasons"), "config-change,post-trigger");
  EXPECT_NE(current_.Get().get(), before);
  EXPECT_FALSE(debouncer_.TimerDeadline()) << "idle after the success";
}

// An empty listing from a tool that reported success: refused while the
// store holds users (no event would impact anyone, so nothing would repair
// it), taken as it is when the store is empty already.
TEST_F(DebouncerTest, EmptyListingReplacesOnlyAnEmptyStore) {
  // The test has three stages: an empty listing over an empty store succeeds, a full listing fills
  // the store, and an empty listing over the full store is then refused. The refusal is handled
  // like a failed load, so the store and the time of the last reload stay and a retry is armed.
  emptyLoad_ = true;
  debouncer_.OnReason("config-change");
  clock_.Advance(750ms);
  debouncer_.OnTimer();
  EXPECT_EQ(logs_.WithMsg("docroots reload").size(), 1U) << "the store was empty already";
  EXPECT_EQ(logs_.WithMsg("docroots reload")[0].get("count"), "0");
  EXPECT_FALSE(debouncer_.TimerDeadline());

  emptyLoad_ = false;
  clock_.Advance(10s);
  debouncer_.OnReason("config-change");
  clock_.Advance(750ms);
  debouncer_.OnTimer();
  const auto* full = current_.Get().get();
  ASSERT_EQ(full->DocrootToUser.size(), 3U);
  const Moment good = debouncer_.LastReload();

  emptyLoad_ = true;
  clock_.Advance(10s);
  debouncer_.OnReason("post-trigger");
  clock_.Advance(750ms);
  logs_.Clear();
  debouncer_.OnTimer();
  EXPECT_EQ(logs_.Messages(), (std::vector<std::string>{"reload executing", "docroots reload failed"}));
  EXPECT_EQ(logs_.WithMsg("docroots reload failed")[0].get("error"),
            "empty listing from penboxctl refused while the current store holds users");
  EXPECT_EQ(current_.Get().get(), full) << "the previous store stays";
  EXPECT_EQ(debouncer_.LastReload().mono, good.mono);
  EXPECT_EQ(deadline().mono, (clock_.Now() + kReloadRetryDelay).mono);

  // The tool lists the users again by the retry, which names the reason.
  emptyLoad_ = false;
  clock_.Advance(kReloadRetryDelay);
  debouncer_.OnTimer();
  ASSERT_EQ(logs_.WithMsg("docroots reload").size(), 1U);
  EXPECT_EQ(logs_.WithMsg("docroots reload")[0].get("reasons"), "post-trigger");
  EXPECT_EQ(logs_.WithMsg("docroots reload")[0].get("users"), "2");
  EXPECT_FALSE(debouncer_.TimerDeadline());
}

// The task itself on the real clock: the timer fires once, never before the
// debounce (a steady clock cannot make that early), and cancellation ends it.
// How late it fires depends on the machine's load; the timings themselves
// are the hand-moved clock's tests above.
TEST(ReloadDebouncerTask, RunsOnTheRealClock) {
  LogCapture logs;
  BoundedQueue<std::string> requests(kReloadQueueCapacity);
  CurrentStore current(storeOf({}));
  // Atomic because the load runs on the task's thread while the test reads the count.
  std::atomic<int> loads{0};
  ReloadDebouncer debouncer(requests, current, [&]() -> Result<StorePtr> {
    ++loads;
    return storeOf({{"web1", {"/home/web1/www"}}});
  });
  // The task's own stop token: a failed assertion that leaves the test
  // early still ends it, when the thread is destroyed.
  std::jthread task([&](std::stop_token stop) { debouncer.Run(stop); });
  // Taken before the push, so the measured time covers the whole debounce and the lower bound
  // below holds on a slow machine too.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(requests.TryPush("post-trigger"));
  ASSERT_TRUE(testing::WaitFor([&] { return loads.load() != 0; })) << "the timer never fired";
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(loads.load(), 1);
  EXPECT_GE(took, kReloadDebounce);

  // A reason right after the reload waits for the minimum interval; stopping
  // meanwhile means no reload at all.
  ASSERT_TRUE(requests.TryPush("config-change"));
  // The second record shows that the reason was taken from the queue and its timer armed. Stopping
  // earlier could end the task before it saw the reason, and the test would then prove nothing
  // about a pending reload.
  ASSERT_TRUE(testing::WaitFor([&] { return logs.WithMsg("reload scheduled").size() == 2; }))
      << "the second reason was never taken";
  task.request_stop();
  // Joined before the count is read, so no load can still follow it.
  task.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(logs.WithMsg("reload scheduled").size(), 2U);
}

}  // namespace
}  // namespace penbox
