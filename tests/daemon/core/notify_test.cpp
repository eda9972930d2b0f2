/*
 * Checks the daemon's status line from its facts to its sending. StatusLine is compared as whole
 * text, for facts set by hand and for the rule state that RuleStateOf derives from a KeeperHealth,
 * and CollectStatus is checked on the facts it draws from counters, store and rule provider.
 * StatusReporter runs on a Timer with a ManualClock, where the test must wait for the timer to
 * sleep before it moves the time. Its two callbacks share the current line and the list of sent
 * ones with the test under one mutex.
 */
#include "notify.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/wait.hpp"

namespace penbox {
namespace {

using penbox::testing::WaitFor;

TEST(StatusLine, Forms) {
  StatusFacts busy;
  busy.users = 2;
  busy.docroots = 3;
  busy.events = 40;
  busy.regenerations = 7;
  busy.regenerationsFailed = 1;
  busy.lastLineAgeSeconds = 4;
  busy.rules = {true, true, true};
  StatusFacts blind = busy;
  blind.rules = {false, false, std::nullopt};
  StatusFacts fresh;
  StatusFacts running = busy;
  // Trailing runs join the queued ones, 5 + 1 = 6, and the age is cut to whole seconds, so 12'700
  // ms reads 12s and not 13s. With no spare or backing-off figures, their brackets are left out.
  running.runs = scheduler::Figures{.running = 2, .queued = 5, .trailing = 1, .owed = 9,
                                    .oldestRunAge = std::chrono::milliseconds(12'700)};
  StatusFacts spare = busy;
  // The two spare runs are part of the six under way, not added to them, just as the three users
  // backing off are part of the nine owed.
  spare.runs = scheduler::Figures{.running = 6, .spare = 2, .backingOff = 3, .queued = 1, .owed = 9,
                                  .oldestRunAge = std::chrono::seconds(3)};
  StatusFacts idle = busy;
  // Figures that are all zero still print the runs part, only without an oldest age. In busy,
  // where runs is never set, that part is missing altogether.
  idle.runs = scheduler::Figures{};
  struct Case {
    const char* name;
    StatusFacts facts;
    std::string want;
  };
  const Case cases[] = {
      {"all seen", busy, "2 users, 3 document roots; 40 events, 7 regenerations (1 failed); last audit line 4s ago"},
      {"blind windows first, unknown ones left out", blind,
       "BLIND: audit daemon down, rule missing; 2 users, 3 document roots; 40 events, 7 regenerations (1 failed); "
       "last audit line 4s ago"},
      {"nothing read yet", fresh, "0 users, 0 document roots; 0 events, 0 regenerations (0 failed); no audit line read yet"},
      {"runs under way, the trailing ones counted as queued", running,
       "2 users, 3 document roots; 40 events, 7 regenerations (1 failed); last audit line 4s ago; "
       "runs: 2 under way, 6 queued, 9 owed, oldest 12s"},
      {"runs on spare workers, users backing off", spare,
       "2 users, 3 document roots; 40 events, 7 regenerations (1 failed); last audit line 4s ago; "
       "runs: 6 under way (2 on spare workers), 1 queued, 9 owed (3 backing off), oldest 3s"},
      {"no run", idle,
       "2 users, 3 document roots; 40 events, 7 regenerations (1 failed); last audit line 4s ago; "
       "runs: 0 under way, 0 queued, 0 owed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusLine(c.facts), c.want);
  }
}

TEST(StatusLine, BlindPartFromTheKeepersView) {
  struct Case {
    const char* name;
    auditd::KeeperHealth keeper;
    std::string blind;
  };
  // The fourth flag tells whether the audit status has been read. While it is false, a false first
  // flag means unknown and not down, which is why the third case expects no blind part.
  const Case cases[] = {
      {"all seen", {true, true, true, true}, ""},
      {"audit daemon down", {false, true, true, true}, "BLIND: audit daemon down; "},
      {"audit status not read yet: not called down", {false, true, true, false}, ""},
      {"rule and watch gone", {true, false, false, true}, "BLIND: rule missing, watch missing; "},
      {"nothing", {false, false, false, true}, "BLIND: audit daemon down, rule missing, watch missing; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusFacts facts;
    facts.rules = RuleStateOf(c.keeper);
    // The rest of the line comes from default facts, so the cases differ in their blind part
    // alone.
    EXPECT_EQ(StatusLine(facts), c.blind + "0 users, 0 document roots; 0 events, 0 regenerations (0 failed); "
                                           "no audit line read yet");
  }
}

TEST(CollectStatus, ReadsCountersStoreAndRuleState) {
  Health health;
  Health::bump(health.eventsHandled);
  Health::bump(health.eventsHandled);
  Health::bump(health.regenerationsFailed);
  Health::bump(health.regenerationsSucceeded);
  health.lastAuditLineAt = 1000;
  // Two users with 2 + 1 = 3 document roots, so that a mix-up of the two counts shows.
  CurrentStore store(docroots::buildStore("/home", {}, {{"web1", {"/home/web1/a", "/home/web1/b"}},
                                                        {"web2", {"/home/web2/a"}}}));
  const auto facts = CollectStatus(health, store, [] { return RuleState{true, false, true}; }, 1010);
  EXPECT_EQ(facts.users, 2U);
  EXPECT_EQ(facts.docroots, 3U);
  EXPECT_EQ(facts.events, 2U);
  EXPECT_EQ(facts.regenerations, 2U) << "the failed run counts as run";
  EXPECT_EQ(facts.regenerationsFailed, 1U);
  EXPECT_EQ(facts.lastLineAgeSeconds, 10);
  EXPECT_EQ(facts.rules.ruleListed, false);

  health.lastAuditLineAt = 2000;  // a clock set back
  // The plain age would be 1990 - 2000 = -10 s; it is held at 0.
  EXPECT_EQ(CollectStatus(health, store, {}, 1990).lastLineAgeSeconds, 0);
  EXPECT_FALSE(CollectStatus(health, store, {}, 1990).rules.auditdRunning.has_value()) << "no provider: unknown";
}

TEST(StatusReporter, SendsAtStartThenOnlyChanges) {
  ManualClock clock;
  Timer timer(clock);
  ASSERT_TRUE(timer.Start());
  std::mutex mu;
  std::string current = "one";
  std::vector<std::string> sent;
  StatusReporter reporter(
      [&] {
        std::lock_guard lock(mu);
        return current;
      },
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        sent.emplace_back(line);
      },
      timer, std::chrono::seconds(5));
  const auto sentCount = [&] {
    std::lock_guard lock(mu);
    return sent.size();
  };
  // The reporter runs on a lane of its own: while its call is under way the
  // timer sleeps with no deadline, and only once the call has ended does it
  // sleep until the next one.
  const auto waitingForNextCall = [&] {
    // The sleep must end later than the present. Right after an advance the old deadline has been
    // reached, so that sleep no longer counts, and the condition holds again only when the
    // reporter's call is over and the next deadline is set.
    const auto sleeps = clock.Sleeps();
    return sleeps.size() == 1 && sleeps.front() != kNoDeadline && sleeps.front() > clock.Now().mono;
  };
  // One full round: wait until the timer sleeps, move the clock by the 5 s interval, then wait
  // until it sleeps anew. Advancing before the first wait could move the time before any deadline
  // is set.
  const auto nextTick = [&] {
    ASSERT_TRUE(WaitFor(waitingForNextCall)) << "reporter asleep";
    clock.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(WaitFor(waitingForNextCall)) << "reporter called again";
  };
  reporter.Start();
  ASSERT_TRUE(WaitFor([&] { return sentCount() == 1; })) << "sent at start";
  nextTick();
  // Can be checked at once, since nextTick returns only after the reporter's second call has
  // ended.
  EXPECT_EQ(sentCount(), 1U) << "unchanged: not sent again";
  {
    // The reporter reads this string from another thread, so the change needs the lock.
    std::lock_guard lock(mu);
    current = "two";
  }
  nextTick();
  reporter.Stop();
  // Read without the lock, which is fine only after Stop, when the reporter makes no more calls.
  // The exact list also shows that stopping doesn't send the last line again.
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace penbox
