#include "base/timer.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;
using penbox::testing::WaitFor;

// The timer asleep until exactly `at`, on a clock moved by hand.
bool asleepUntil(const ManualClock& clock, SteadyTime at) {
  return WaitFor([&] {
    const auto sleeps = clock.Sleeps();
    return sleeps.size() == 1 && sleeps.front() == at;
  });
}

// Each job runs at once, then when it asked; a wake runs it again at once,
// and a job that asks for nothing sleeps until woken.
TEST(Timer, JobsRunWhenTheyAskOrAreWoken) {
  ManualClock clock;
  const SteadyTime t0 = clock.Now().mono;
  Timer timer(clock);
  std::mutex mu;
  std::vector<std::pair<char, SteadyTime>> calls;
  const auto record = [&](char job, SteadyTime now) {
    std::lock_guard lock(mu);
    calls.emplace_back(job, now);
  };
  const auto callsOf = [&](char job) {
    std::lock_guard lock(mu);
    std::vector<SteadyTime> out;
    for (const auto& [j, at] : calls) {
      if (j == job) out.push_back(at - t0 + SteadyTime{});
    }
    return out;
  };
  const Timer::Id every5 = timer.Add([&](SteadyTime now) {
    record('a', now);
    return now + 5s;
  });
  const Timer::Id onWake = timer.Add([&](SteadyTime now) {
    record('b', now);
    return kNoDeadline;
  });
  ASSERT_TRUE(timer.Start());
  ASSERT_TRUE(asleepUntil(clock, t0 + 5s));
  clock.Advance(5s);
  ASSERT_TRUE(asleepUntil(clock, t0 + 10s));
  timer.Wake(onWake);
  ASSERT_TRUE(WaitFor([&] { return callsOf('b').size() == 2; }));
  clock.Advance(2s);
  timer.Wake(onWake);
  ASSERT_TRUE(WaitFor([&] { return callsOf('b').size() == 3; }));
  ASSERT_TRUE(asleepUntil(clock, t0 + 10s));
  const SteadyTime z{};
  EXPECT_EQ(callsOf('a'), (std::vector<SteadyTime>{z, z + 5s}));
  EXPECT_EQ(callsOf('b').front(), z);
  EXPECT_EQ(callsOf('b').back(), z + 7s);
  timer.Remove(every5);
  clock.Advance(10s);
  ASSERT_TRUE(asleepUntil(clock, kNoDeadline)) << "nothing left to wake for";
  EXPECT_EQ(callsOf('a').size(), 2U);
}

// Remove waits for the call under way; the job never runs again after.
TEST(Timer, RemoveWaitsForTheCallUnderWay) {
  Timer timer;
  ASSERT_TRUE(timer.Start());
  std::promise<void> entered;
  std::promise<void> leave;
  std::shared_future<void> left = leave.get_future().share();
  std::atomic<int> calls{0};
  const Timer::Id id = timer.Add([&](SteadyTime now) {
    if (calls++ == 0) {
      entered.set_value();
      left.wait();
    }
    return now;  // as soon as it can
  });
  entered.get_future().wait();
  auto removing = std::async(std::launch::async, [&] { timer.Remove(id); });
  EXPECT_EQ(removing.wait_for(50ms), std::future_status::timeout) << "returned during the call";
  leave.set_value();
  ASSERT_EQ(removing.wait_for(penbox::testing::kHang), std::future_status::ready);
  const int after = calls;
  timer.Wake(id);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, after);
}

// A blocking job's call runs on its own lane: while one is held, the other
// jobs run when due, woken ones included, and the held job is not called
// again until its call is over; Remove waits for that call.
TEST(Timer, ABlockingJobHoldsUpNoOtherJob) {
  Timer timer;
  ASSERT_TRUE(timer.Start());
  std::mutex mu;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slowCalls{0};
  const Timer::Id slow = timer.AddBlocking([&](SteadyTime now) {
    if (slowCalls++ == 0) {
      note("slow begun");
      entered.set_value();
      // A write to a stalled disk: up to 10 s, or until the test lets go.
      released.wait_for(10s);
      note("slow ended");
    }
    return now + 1h;
  });
  entered.get_future().wait();
  std::promise<void> ranOnce;
  std::atomic<int> otherCalls{0};
  const Timer::Id other = timer.Add([&](SteadyTime now) {
    if (otherCalls++ == 0) {
      note("other");
      ranOnce.set_value();
    }
    return now + 1h;
  });
  ASSERT_EQ(ranOnce.get_future().wait_for(penbox::testing::kHang), std::future_status::ready);
  timer.Wake(slow);  // runs once more after the call under way, not beside it
  timer.Wake(other);
  ASSERT_TRUE(WaitFor([&] { return otherCalls == 2; }));
  EXPECT_EQ(slowCalls, 1);
  auto removing = std::async(std::launch::async, [&] { timer.Remove(slow); });
  EXPECT_EQ(removing.wait_for(50ms), std::future_status::timeout) << "returned during the call";
  release.set_value();
  ASSERT_EQ(removing.wait_for(penbox::testing::kHang), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"slow begun", "other", "slow ended"}));
  }
  EXPECT_LE(slowCalls, 2);
  timer.Remove(other);
}

}  // namespace
}  // namespace penbox
