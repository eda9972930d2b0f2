/*
 * Checks that a RuleKeeper puts back the audit rule and the watch rule when they vanish from the
 * kernel. The keeper reaches the rules only through four callbacks, which a fake answers from
 * flags that the tests flip. Some tests call Check directly and compare the adds, the log records
 * and the reported reasons. Others start Run on a thread and wait for a notice or the period to
 * bring about the check.
 */
#include "rule_keeper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::WaitFor;

// A kernel rule list in miniature: the rule and the watch are there or not,
// and adding can be made to fail.
struct FakeRules {
  // Atomic because the tests with a running keeper flip and read them while its thread uses them.
  std::atomic<bool> rule{true}, watch{true};
  std::atomic<int> ruleAdds{0}, watchAdds{0};
  std::atomic<bool> listFails{false}, addFails{false};

  // The callbacks are, in order: is the rule there, add it, is the watch there, add it. They refer
  // to this object, so it must outlive the keeper. A failing add returns before it counts or sets
  // anything.
  RuleOps Ops() {
    return RuleOps{
        [this]() -> Result<bool> {
          if (listFails) return Fail(Error("listRuleFlagsByKey k: boom"));
          return rule.load();
        },
        [this]() -> Status {
          if (addFails) return Fail(Error("exit status 1"));
          ++ruleAdds;
          rule = true;
          return {};
        },
        [this]() -> Result<bool> { return watch.load(); },
        [this]() -> Status {
          if (addFails) return Fail(Error("exit status 1"));
          ++watchAdds;
          watch = true;
          return {};
        },
    };
  }
};

// The default period of an hour keeps the periodic check out of the tests that do not ask for it.
RuleKeeper makeKeeper(FakeRules& fake, std::chrono::milliseconds settle = 1ms,
                      std::chrono::milliseconds period = 1h) {
  return RuleKeeper("/srv/home", "k", "/etc/users", "wk", fake.Ops(), settle, period);
}

TEST(RuleKeeper, TellsTheEndOfEachBlindWindow) {
  FakeRules fake;
  RuleKeeper keeper = makeKeeper(fake);
  std::vector<std::string> ends;
  keeper.OnBlindWindowEnd([&](std::string_view reason) { ends.emplace_back(reason); });
  keeper.Check();
  EXPECT_TRUE(ends.empty()) << "nothing was missing";
  fake.rule = false;
  fake.watch = false;
  keeper.Check();
  // Each rule reports its own end, the audit rule first, and only once it is back in place.
  EXPECT_EQ(ends, (std::vector<std::string>{"rule-restored", "watch-restored"}));
  fake.rule = false;
  fake.addFails = true;
  keeper.Check();
  EXPECT_EQ(ends.size(), 2U) << "still blind while the rule cannot be added";
}

TEST(RuleKeeper, AddsBackWhatIsMissingWithAWarnRecordEach) {
  struct Case {
    bool rule, watch;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {true, true, {}},
      {false, true, {"audit rule was removed; added it again"}},
      {true, false, {"docroots watch rule was removed; added it again"}},
      {false, false, {"audit rule was removed; added it again", "docroots watch rule was removed; added it again"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    FakeRules fake;
    fake.rule = c.rule;
    fake.watch = c.watch;
    auto keeper = makeKeeper(fake);
    keeper.Check();
    EXPECT_EQ(log.Messages(), c.messages);
    EXPECT_TRUE(fake.rule && fake.watch);
    EXPECT_EQ(fake.ruleAdds, c.rule ? 0 : 1);
    EXPECT_EQ(fake.watchAdds, c.watch ? 0 : 1);
  }
  LogCapture log;
  FakeRules fake;
  fake.rule = false;
  makeKeeper(fake).Check();
  const auto warn = log.WithMsg("audit rule was removed; added it again").at(0);
  EXPECT_EQ(warn.get("level"), "WARN");
  // The attributes are compared with their order.
  EXPECT_EQ(warn.attrKeys(), (std::vector<std::string>{"basedir", "rule_key"}));
  EXPECT_EQ(warn.get("basedir"), "/srv/home");
}

TEST(RuleKeeper, LogsAFailureOnceUntilItChanges) {
  LogCapture log;
  FakeRules fake;
  fake.rule = false;
  fake.addFails = true;
  auto keeper = makeKeeper(fake);
  // The error text is the same in all three checks, so only the first is logged.
  for (int i = 0; i < 3; ++i) keeper.Check();
  EXPECT_EQ(log.WithMsg("failed to restore audit rule").size(), 1u);
  // The listing now fails instead of the add. The different error text is logged, although the
  // rule has been missing all along.
  fake.listFails = true;
  keeper.Check();
  EXPECT_EQ(log.WithMsg("failed to restore audit rule").size(), 2u);
  fake.listFails = false;
  fake.addFails = false;
  keeper.Check();
  EXPECT_TRUE(fake.rule);
  EXPECT_EQ(log.WithMsg("audit rule was removed; added it again").size(), 1u);
}

TEST(RuleKeeper, ANoticeLeadsToACheckAndTheRunEndsOnCancellation) {
  LogCapture log;
  FakeRules fake;
  auto keeper = makeKeeper(fake);
  std::stop_source cancel;
  // The lambda takes no stop token, so destroying this thread would join without stopping Run. The
  // test must therefore reach request_stop, which is why the wait is an EXPECT and not an ASSERT.
  std::jthread runner([&] { keeper.Run(cancel.get_token()); });
  fake.rule = false;
  keeper.Notify();
  EXPECT_TRUE(WaitFor([&] { return fake.rule.load(); }));
  cancel.request_stop();
  runner.join();
}

TEST(RuleKeeper, ChecksPeriodicallyWithoutANotice) {
  LogCapture log;
  FakeRules fake;
  fake.watch = false;
  // With a period of 20 ms and no call to Notify, the check has to come from Run itself.
  auto keeper = makeKeeper(fake, 1ms, 20ms);
  std::stop_source cancel;
  std::jthread runner([&] { keeper.Run(cancel.get_token()); });
  EXPECT_TRUE(WaitFor([&] { return fake.watch.load(); }));
  cancel.request_stop();
}

TEST(RuleKeeper, NothingIsAddedBackOnceStopped) {
  LogCapture log;
  FakeRules fake;
  auto keeper = makeKeeper(fake);
  keeper.Stop();
  fake.rule = false;
  fake.watch = false;
  // Neither a notice nor a direct check may act after Stop: both rules stay missing, nothing is
  // added and no record is written.
  keeper.Notify();
  keeper.Check();
  EXPECT_FALSE(fake.rule);
  EXPECT_EQ(fake.ruleAdds + fake.watchAdds, 0);
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
}  // namespace penbox
