/*
 * Checks how RuleKeeper keeps one audit rule and one folder watch in place, against a fake kernel
 * and real directories in a temporary folder. A test changes the fake's state or moves a
 * directory, runs Check, and then compares the fake's counters, the log records and the reasons
 * given to the callback. The KeeperRun tests let the keeper's own task do the checking on a manual
 * clock, while the others call Check directly. The fake's mutex guards its operations and the list
 * of reasons, since the task and the test use them from different threads.
 */
#include "watcher/auditd/rule_keeper.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace penbox::auditd {
namespace {

using namespace std::chrono_literals;
using penbox::testing::LogCapture;
using penbox::testing::TempDir;
using penbox::testing::WaitFor;

constexpr std::string_view kRuleBack = "audit rule was removed; added it again";
constexpr std::string_view kWatchBack = "docroots watch rule was removed; added it again";

// The kernel's rule list in miniature, as the keeper's operations see it:
// the rule, the two kinds of watch, the audit status. The folder watch can
// be made only on a folder that is there, and a second one is refused, as
// the kernel does.
struct FakeKernel {
  explicit FakeKernel(std::string folderPath) : folder(std::move(folderPath)) {}

  // The initializers are matched to the members of RuleOps by position, so their order must follow
  // that struct. The closures hold a pointer to this object, so it must outlive the keeper that
  // uses them.
  RuleOps Ops() {
    // Wraps an operation so that it runs under the mutex and is counted, even when it fails. The
    // mutex is not recursive, so a body must not call another wrapped operation.
    auto locked = [this](auto body) {
      return [this, body] {
        std::unique_lock lock(mu);
        ++calls;
        return body();
      };
    };
    auto refused = [] { return Status(Fail(Error("exit status 255"))); };
    return RuleOps{
        locked([this]() -> Result<bool> {
          if (listFails) return Fail(Error("listRuleFlagsByKey k: boom"));
          return rule;
        }),
        locked([this]() -> Status {  // AddBasedirRule: nothing to do when listed
          // Not counted in ruleAdds. That counter therefore shows restores alone, and a test can
          // call AddRule first and still expect 0.
          rule = true;
          return {};
        }),
        locked([this, refused]() -> Status {
          // A rule that is still listed blocks a second one. To move the rule to a new directory
          // the keeper has to delete the old one before it adds.
          if (rule || addFails) return refused();
          rule = true;
          ++ruleAdds;
          return {};
        }),
        locked([this, refused]() -> Status { return std::exchange(rule, false) ? Status() : refused(); }),
        locked([this]() -> Result<bool> { return folderWatch || pathWatch; }),
        locked([this, refused]() -> Status {  // auditctl -w: the kind follows what is at the path
          // With a directory at the path this makes a folder watch, otherwise a path watch.
          // Neither is counted, so watchAdds stays at 0 for watches added through this operation.
          bool& kind = std::filesystem::is_directory(folder) ? folderWatch : pathWatch;
          if (kind) return refused();
          kind = true;
          return {};
        }),
        locked([this, refused]() -> Status {
          // Counted before the refusal, so that a test can see tries that did not succeed.
          ++folderAddTries;
          if (folderWatch || addFails || !std::filesystem::is_directory(folder)) return refused();
          folderWatch = true;
          ++watchAdds;
          return {};
        }),
        locked([this, refused]() -> Status { return std::exchange(folderWatch, false) ? Status() : refused(); }),
        locked([this, refused]() -> Status { return std::exchange(pathWatch, false) ? Status() : refused(); }),
        locked([this]() -> Status {
          ++ruleRemovals;
          rule = false;
          return {};
        }),
        locked([this]() -> Status {
          // Removes both kinds in one call and succeeds even if there was none, unlike the two
          // single deletes above, which refuse when their kind is absent.
          ++watchRemovals;
          folderWatch = pathWatch = false;
          return {};
        }),
        locked([this]() -> Result<KernelStatus> {
          if (statusFails) return Fail(Error("auditctl -s: exit status 1"));
          return status;
        }),
    };
  }

  const std::string folder;
  std::mutex mu;
  // The fake starts complete, with the rule and the folder watch present. A test that needs
  // something missing has to clear it first.
  bool rule = true, folderWatch = true, pathWatch = false;
  bool listFails = false, addFails = false, statusFails = false;
  // The second value is the process id of the audit daemon, with 0 for none, and the third is the
  // running total of lost records.
  KernelStatus status{true, 100, 0};
  int calls = 0, folderAddTries = 0, ruleAdds = 0, watchAdds = 0, ruleRemovals = 0, watchRemovals = 0;
};

// A base directory and a configuration folder that a test moves, deletes
// and makes again; the keeper over them and a fake kernel.
struct Host {
  Host() {
    std::filesystem::create_directory(base());
    std::filesystem::create_directory(users());
  }
  std::string base() const { return dir / "home"; }
  std::string users() const { return dir / "users"; }
  std::unique_ptr<RuleKeeper> Keeper(const Clock& clock = SystemClock()) {
    // The three times are the wait after a notice, the period between checks, and the interval of
    // looks for a missing folder. They differ widely, so the length of a sleep tells which of them
    // the task is in.
    auto keeper = std::make_unique<RuleKeeper>(Rules{base(), "k", users() + "/", "wk"}, kernel.Ops(), clock, 250ms,
                                               10s, 1s);
    // Takes the fake's mutex, which is free at this point because each operation releases it on
    // return. The callback must not be run from inside an operation.
    keeper->OnBlindWindowEnd([this](std::string_view reason) {
      std::lock_guard lock(kernel.mu);
      reasons.emplace_back(reason);
    });
    return keeper;
  }
  // Hands over the reasons and empties the list, so each expectation covers only what came since
  // the previous call.
  std::vector<std::string> Reasons() {
    std::lock_guard lock(kernel.mu);
    return std::exchange(reasons, {});
  }
  int Calls() {
    std::lock_guard lock(kernel.mu);
    return kernel.calls;
  }

  // Must stay ahead of the kernel member, whose initializer calls users() and so reads this
  // directory's path.
  TempDir dir;
  FakeKernel kernel{users()};
  std::vector<std::string> reasons;
};

TEST(RuleKeeper, FirstCheckTakesWhatStartUpAddedAsItIs) {
  for (const bool watchAddedAtStart : {true, false}) {
    SCOPED_TRACE(watchAddedAtStart ? "watch added at start-up" : "a leftover watch was there");
    LogCapture log;
    Host host;
    auto keeper = host.Keeper();
    // Cleared so that AddRule really has something to add. The rule the checks then find is the
    // one from start-up.
    host.kernel.rule = false;
    ASSERT_TRUE(keeper->AddRule());
    if (watchAddedAtStart) {
      host.kernel.folderWatch = false;
      ASSERT_TRUE(keeper->AddWatch());
    } else {
      EXPECT_FALSE(keeper->AddWatch()) << "the kernel refuses a second folder watch";
    }
    keeper->Check();
    keeper->Check();
    // AddWatch uses the uncounted operation, so the tries here come from Check alone. After a
    // successful AddWatch the kind is known and no try is needed. After a refused one, the two
    // checks together make a single try.
    EXPECT_EQ(host.kernel.folderAddTries, watchAddedAtStart ? 0 : 1)
        << "a leftover watch of unknown kind is tried once; the kernel's refusal shows it is the folder watch";
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_TRUE(host.Reasons().empty());
    EXPECT_EQ(host.kernel.ruleAdds + host.kernel.watchAdds, 0);
    EXPECT_TRUE(host.kernel.rule && host.kernel.folderWatch && !host.kernel.pathWatch);
    const KeeperHealth health = keeper->Health();
    EXPECT_TRUE(health.auditDaemonRunning && health.ruleListed && health.watchListed);
  }
}

TEST(RuleKeeper, AddsBackWhatIsMissingWithAWarnRecordAndAReasonEach) {
  struct Case {
    bool rule, watch;
    std::vector<std::string> messages, reasons;
  };
  const Case cases[] = {
      {false, true, {std::string(kRuleBack)}, {"rule-restored"}},
      {true, false, {std::string(kWatchBack)}, {"watch-restored"}},
      {false, false, {std::string(kRuleBack), std::string(kWatchBack)}, {"rule-restored", "watch-restored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages.size());
    LogCapture log;
    Host host;
    auto keeper = host.Keeper();
    // A first check with everything in place gives the keeper its baseline. What is missing at the
    // second check was then lost in between.
    keeper->Check();
    host.kernel.rule = c.rule;
    host.kernel.folderWatch = c.watch;
    keeper->Check();
    EXPECT_EQ(log.Messages(), c.messages);
    EXPECT_EQ(host.Reasons(), c.reasons);
    EXPECT_TRUE(host.kernel.rule && host.kernel.folderWatch);
  }
  // Here the rule is already missing at the very first check, with no baseline before it, and it
  // is restored with the same record.
  LogCapture log;
  Host host;
  host.kernel.rule = false;
  host.Keeper()->Check();
  const auto warn = log.WithMsg(kRuleBack).at(0);
  EXPECT_EQ(warn.get("level"), "WARN");
  EXPECT_EQ(warn.attrKeys(), (std::vector<std::string>{"basedir", "rule_key"}));
  EXPECT_EQ(warn.get("basedir"), host.base());
}

// The rule stays on the tree it was made on: moved away, that tree keeps it
// and the listing does not change.
TEST(RuleKeeper, ABaseDirectoryMovedAwayAndMadeAgainGetsTheRule) {
  LogCapture log;
  Host host;
  auto keeper = host.Keeper();
  host.kernel.rule = false;
  ASSERT_TRUE(keeper->AddRule());
  // Moved before the first check: the rule went on the directory as it was.
  std::filesystem::rename(host.base(), host.base() + ".old");
  // The rule is still listed but the path is empty, so the keeper leaves the old rule alone
  // instead of deleting it.
  keeper->Check();
  EXPECT_EQ(host.kernel.ruleAdds, 0) << "nothing to put a rule on yet";
  EXPECT_TRUE(host.kernel.rule);

  // A different directory now stands at the same path. The listing looks just as before, so only a
  // comparison of the directories can show that the rule is not on this one.
  std::filesystem::create_directory(host.base());
  keeper->Check();
  EXPECT_EQ(host.kernel.ruleAdds, 1);
  EXPECT_EQ(host.Reasons(), std::vector<std::string>{"rule-restored"});
  EXPECT_EQ(log.WithMsg("base directory was replaced; audit rule put on the new one").size(), 1U);
  keeper->Check();
  EXPECT_EQ(host.kernel.ruleAdds, 1) << "the new directory is now the one the rule is on";

  // Deleted, the directory takes its rule with it.
  std::filesystem::remove(host.base());
  // The fake does not tie its rule to the real directory, so the test has to drop it by hand.
  host.kernel.rule = false;
  keeper->Check();
  EXPECT_EQ(host.kernel.ruleAdds, 1);
  EXPECT_FALSE(keeper->Health().ruleListed);
  std::filesystem::create_directory(host.base());
  keeper->Check();
  EXPECT_EQ(host.kernel.ruleAdds, 2);
  // Again a single reason, since the earlier one was already taken. The check made while the
  // directory was missing added none.
  EXPECT_EQ(host.Reasons(), std::vector<std::string>{"rule-restored"});
}

TEST(RuleKeeper, TheWatchGoesBackOnlyOnTheFolder) {
  LogCapture log;
  Host host;
  auto keeper = host.Keeper();
  keeper->Check();
  // rm -rf: the kernel drops the folder watch with the folder.
  std::filesystem::remove(host.users());
  // The fake does not follow the file system either, so the loss of the watch is set by hand.
  host.kernel.folderWatch = false;
  keeper->Check();
  keeper->Check();
  EXPECT_FALSE(host.kernel.folderWatch || host.kernel.pathWatch) << "nothing added on the missing folder's path";
  // The blind window is still open while the folder is missing. The reason is given only when the
  // watch is back.
  EXPECT_TRUE(host.Reasons().empty());

  std::filesystem::create_directory(host.users());
  keeper->Check();
  EXPECT_TRUE(host.kernel.folderWatch);
  EXPECT_EQ(host.Reasons(), std::vector<std::string>{"watch-restored"});
  EXPECT_EQ(log.WithMsg(kWatchBack).size(), 1U);
}

TEST(RuleKeeper, AWatchThatDoesNotCoverTheFolderIsReplaced) {
  struct Case {
    const char* name;
    bool folderWatch, pathWatch;
  };
  // Added while the folder was missing (at start-up, or by another run);
  // and the folder watch of a folder that was moved away and made again.
  for (const Case c : {Case{"on the path", false, true}, Case{"on the moved folder", true, false}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Host host;
    auto keeper = host.Keeper();
    std::filesystem::rename(host.users(), host.users() + ".old");
    host.kernel.folderWatch = false;
    // The folder is away at this point, so AddWatch creates the path watch.
    if (c.pathWatch) {
      ASSERT_TRUE(keeper->AddWatch());
    }
    host.kernel.folderWatch = c.folderWatch;
    // The folder is put back for one check so that the keeper links the watch to this very
    // directory. Without that check it could not tell later that another directory has taken its
    // place.
    if (c.folderWatch) {
      std::filesystem::rename(host.users() + ".old", host.users());
      keeper->Check();  // the folder watch is on this folder
      std::filesystem::rename(host.users(), host.users() + ".old");
    }
    keeper->Check();
    // Both cases have a listed watch and no folder here, and the keeper waits rather than
    // replacing anything.
    EXPECT_EQ(host.kernel.watchAdds, 0);
    // The new folder is covered by neither watch. In the moved case the fake still holds a folder
    // watch and would refuse a second, so the stale one has to be deleted before the add.
    std::filesystem::create_directory(host.users());
    keeper->Check();
    EXPECT_TRUE(host.kernel.folderWatch);
    EXPECT_FALSE(host.kernel.pathWatch);
    EXPECT_EQ(host.kernel.watchAdds, 1);
    EXPECT_EQ(host.Reasons(), std::vector<std::string>{"watch-restored"});
    EXPECT_EQ(log.WithMsg("docroots watch rule did not cover the folder; replaced it").size(), 1U);
  }
}

TEST(RuleKeeper, LogsAFailureOnceUntilItChanges) {
  LogCapture log;
  Host host;
  host.kernel.rule = false;
  host.kernel.addFails = true;
  auto keeper = host.Keeper();
  // The same refusal comes back three times, and only the first is logged.
  for (int i = 0; i < 3; ++i) keeper->Check();
  EXPECT_EQ(log.WithMsg("failed to restore audit rule").size(), 1U);
  // The restore now fails at the listing, with another error text. That counts as a change, so the
  // same message is logged a second time.
  host.kernel.listFails = true;
  keeper->Check();
  EXPECT_EQ(log.WithMsg("failed to restore audit rule").size(), 2U);
  // With both failures gone the next check restores the rule and logs it once, as after any other
  // loss.
  host.kernel.listFails = false;
  host.kernel.addFails = false;
  keeper->Check();
  EXPECT_TRUE(host.kernel.rule);
  EXPECT_EQ(log.WithMsg(kRuleBack).size(), 1U);
  EXPECT_TRUE(keeper->Health().ruleListed);
}

TEST(RuleKeeper, TheAuditStatusEndsBlindWindows) {
  // One check: the status the fake reports, then the records and reasons expected from that check
  // alone.
  struct Step {
    std::int64_t pid;
    std::uint64_t lost;
    std::vector<std::string> messages, reasons;
  };
  const std::string down = "no audit daemon receives audit records; changes go unseen until one does";
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the first is the baseline
  };
  // The first status is a baseline: a total of 7 lost records is not reported, but a rise from 7
  // to 10 is. A total that falls, from 10 to 0, is not a loss. A change of process id from 100 to
  // 101 counts as a restart even though no check saw the daemon down. Going down gives no reason,
  // because the blind window ends only when a daemon is back.
  const Case cases[] = {
      {"steady", {{100, 5, {}, {}}, {100, 5, {}, {}}}},
      {"down and back",
       {{100, 0, {}, {}},
        {0, 0, {down}, {}},
        {0, 0, {}, {}},
        {200, 0, {"audit daemon receives audit records again"}, {"auditd-restarted"}},
        {0, 0, {down}, {}}}},
      {"down at the start", {{0, 0, {down}, {}}, {0, 0, {}, {}}, {300, 0, {"audit daemon receives audit records again"}, {"auditd-restarted"}}}},
      {"replaced between checks", {{100, 0, {}, {}}, {101, 0, {"audit daemon was replaced"}, {"auditd-restarted"}}}},
      {"records dropped",
       {{100, 7, {}, {}}, {100, 10, {"kernel dropped audit records"}, {"kernel-lost"}}, {100, 10, {}, {}}, {100, 0, {}, {}}}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Host host;
    auto keeper = host.Keeper();
    EXPECT_FALSE(keeper->Health().auditStatusKnown) << c.name << ": before the first read";
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(fmt::format("{}, check {}", c.name, i));
      const Step& step = c.steps[i];
      host.kernel.status = {true, step.pid, step.lost};
      // The log keeps growing over the steps, so its length before the check marks where this
      // step's records begin.
      const auto before = log.Messages().size();
      keeper->Check();
      const auto all = log.Messages();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), step.messages);
      EXPECT_EQ(host.Reasons(), step.reasons);
      EXPECT_EQ(keeper->Health().auditDaemonRunning, step.pid != 0);
      EXPECT_TRUE(keeper->Health().auditStatusKnown);
    }
  }
  LogCapture log;
  Host host;
  auto keeper = host.Keeper();
  keeper->Check();
  // From 0 to 4, so the newly lost count and the total are both 4.
  host.kernel.status.lost = 4;
  keeper->Check();
  const auto warn = log.WithMsg("kernel dropped audit records").at(0);
  EXPECT_EQ(warn.get("level"), "WARN");
  EXPECT_EQ(warn.get("lost"), "4");
  EXPECT_EQ(warn.get("lost_total"), "4");
  // Two failed reads with the same error give one record, the same rule as for failed restores.
  host.kernel.statusFails = true;
  keeper->Check();
  keeper->Check();
  EXPECT_EQ(log.WithMsg("failed to read audit status").size(), 1U);
}

// The keeper's task, with time moved by hand.
class KeeperRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts the keeper's loop for each test. The promise is set after Run returns, so a test can
    // wait for the end of the loop without joining the thread.
    runner_ = std::jthread([this](std::stop_token stop) {
      keeper_->Run(stop);
      ended_.set_value();
    });
  }
  // The join must come after the stop request, or it would wait for a loop that nobody ends. In
  // tests that have already ended the task the request changes nothing.
  void TearDown() override {
    runner_.request_stop();
    runner_.join();
  }
  // Waits until the task sleeps, and returns how far ahead it will wake.
  std::chrono::nanoseconds Asleep() {
    std::chrono::nanoseconds ahead{-1};
    // Reads the clock only while exactly one sleeper is registered. Once this returns the task is
    // idle, so the test can change the fake's fields without taking the mutex.
    EXPECT_TRUE(WaitFor([&] {
      const auto sleeps = clock_.Sleeps();
      if (sleeps.size() != 1) return false;
      ahead = sleeps[0] - clock_.Now().mono;
      return true;
    })) << "the keeper's task never fell asleep";
    return ahead;
  }
  // A promise gives out its future only once, so this can be called at most once in a test.
  bool Ended() { return ended_.get_future().wait_for(penbox::testing::kHang) == std::future_status::ready; }

  // The order of the members matters: the keeper is built from the host and the clock, and the
  // thread comes last because it uses all the others.
  LogCapture log_;
  Host host_;
  ManualClock clock_;
  std::unique_ptr<RuleKeeper> keeper_ = host_.Keeper(clock_);
  std::promise<void> ended_;
  std::jthread runner_;
};

TEST_F(KeeperRun, ChecksAfterANoticeAndEveryPeriod) {
  EXPECT_EQ(Asleep(), 10s);
  EXPECT_EQ(host_.Calls(), 1) << "only the status is read at once";

  host_.kernel.rule = false;
  keeper_->Notify();
  EXPECT_EQ(Asleep(), 250ms) << "a notice waits for the rest of the burst";
  // Joins the wait already under way. One advance of 250ms ends it for both notices, and the sleep
  // that follows is the full period, not another 250ms.
  keeper_->Notify();
  clock_.Advance(250ms);
  EXPECT_EQ(Asleep(), 10s);
  EXPECT_TRUE(host_.kernel.rule);
  EXPECT_EQ(host_.Reasons(), std::vector<std::string>{"rule-restored"});

  // No notice this time, so it is the period alone that brings the check.
  host_.kernel.folderWatch = false;
  clock_.Advance(10s);
  EXPECT_EQ(Asleep(), 10s);
  EXPECT_TRUE(host_.kernel.folderWatch);
}

TEST_F(KeeperRun, LooksForAMissingFolderBetweenChecks) {
  Asleep();
  std::filesystem::remove(host_.users());
  host_.kernel.folderWatch = false;
  // This check finds the folder gone, so the task shortens its sleep from 10s to 1s.
  clock_.Advance(10s);
  EXPECT_EQ(Asleep(), 1s);
  const int calls = host_.Calls();
  clock_.Advance(1s);
  EXPECT_EQ(Asleep(), 1s);
  EXPECT_EQ(host_.Calls(), calls) << "a look for the folder costs no listing";

  // The next look finds the folder and leads to a restore after 1s, without waiting for the rest
  // of the 10s period.
  std::filesystem::create_directory(host_.users());
  clock_.Advance(1s);
  EXPECT_TRUE(WaitFor([&] { return host_.Reasons() == std::vector<std::string>{"watch-restored"}; }));
  EXPECT_EQ(Asleep(), 10s) << "nothing missing: back to the period";
}

TEST_F(KeeperRun, EndsOnCancellationAndChecksNoMore) {
  Asleep();
  runner_.request_stop();
  ASSERT_TRUE(Ended());
  const int calls = host_.Calls();
  host_.kernel.rule = false;
  keeper_->Notify();
  // An hour is 360 periods, so a loop that was still running would have called the kernel again.
  clock_.Advance(1h);
  EXPECT_EQ(host_.Calls(), calls);
}

TEST_F(KeeperRun, StopEndsTheTaskAndNoCheckRunsAfterIt) {
  Asleep();
  // Ends the loop without the stop token. The keeper remembers it, so the direct Check further
  // down returns before any kernel operation.
  keeper_->Stop();
  ASSERT_TRUE(Ended());
  host_.kernel.rule = false;
  const int calls = host_.Calls();
  keeper_->Check();
  EXPECT_EQ(host_.Calls(), calls);
  EXPECT_FALSE(host_.kernel.rule);
}

TEST(RuleKeeper, StopWaitsForTheCheckUnderWay) {
  Host host;
  std::promise<void> entered, release;
  RuleOps ops = host.kernel.Ops();
  // Replaces the status read with one that reports its start and then blocks until released, which
  // holds a check open. The shared future keeps the closure copyable. The promise can be set only
  // once, so the test may run just one check.
  ops.readStatus = [&, inner = ops.readStatus, released = release.get_future().share()] {
    entered.set_value();
    released.wait();
    return inner();
  };
  RuleKeeper keeper(Rules{host.base(), "k", host.users(), "wk"}, ops);
  std::jthread checking([&] { keeper.Check(); });
  // Makes sure the check is inside the status read before Stop is called. Otherwise Stop could
  // come first and have nothing to wait for.
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { keeper.Stop(); });
  // Does not abort the test on failure: leaving here with the check still blocked would hang in
  // the destructor of the future, which waits for Stop.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "Stop returned during a check";
  release.set_value();
  EXPECT_EQ(stopped.wait_for(penbox::testing::kHang), std::future_status::ready);
}

TEST(RuleKeeper, RemovesTheRuleAndTheWatchOnceAndAddsNothingAfter) {
  LogCapture log;
  Host host;
  auto keeper = host.Keeper();
  keeper->Check();
  keeper->StopAndRemove();
  keeper->StopAndRemove();
  // The rule and the watch are both missing now, which would normally bring a restore, but the
  // keeper has been stopped.
  keeper->Check();
  EXPECT_EQ(host.kernel.ruleRemovals, 1);
  EXPECT_EQ(host.kernel.watchRemovals, 1);
  EXPECT_FALSE(host.kernel.rule || host.kernel.folderWatch);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"removed audit rule", "removed docroots watch rule"}));
  // The record carries the path as it was given to the keeper, with the trailing slash.
  EXPECT_EQ(log.WithMsg("removed docroots watch rule").at(0).get("path"), host.users() + "/");
  // Health follows the removal, although the check after it read nothing from the kernel.
  EXPECT_FALSE(keeper->Health().ruleListed || keeper->Health().watchListed);
}

}  // namespace
}  // namespace penbox::auditd
