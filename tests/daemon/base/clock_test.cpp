/*
 * Exercises a clock that really sleeps and a manual one whose time moves only through Advance.
 * Sleeps run on std::async threads while the test thread advances time or requests a stop; true
 * means the deadline came, false that the stop ended the sleep. With the manual clock, Sleeps()
 * must list a sleeper before the test acts on it.
 */
#include "base/clock.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;
using penbox::testing::WaitFor;

constexpr auto kBound = penbox::testing::kHang;  // longest any wait in these tests may take

TEST(SystemClock, SleepsTheTimeOrUntilStopped) {
  const Clock& clock = SystemClock();
  const Moment before = clock.Now();
  EXPECT_TRUE(clock.SleepFor(20ms, {}));
  EXPECT_GE(clock.Now().mono - before.mono, 20ms);

  std::stop_source stop;
  auto sleeping = std::async(std::launch::async, [&] { return clock.SleepFor(1h, stop.get_token()); });
  // Still pending after 20 ms, so the stop below meets a sleep under way, not one refused at its
  // start.
  EXPECT_EQ(sleeping.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(sleeping.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(sleeping.get()) << "ended by the stop signal";
  EXPECT_FALSE(clock.SleepFor(1h, stop.get_token())) << "an early stop ends the sleep at once";
}

TEST(ManualClock, TimeMovesOnlyWhenAdvanced) {
  ManualClock clock;
  const Moment t0 = clock.Now();
  EXPECT_TRUE(t0.set);
  EXPECT_EQ(t0.wall, std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h);
  EXPECT_EQ(clock.Now().mono, t0.mono);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now().mono - t0.mono, 1500ms);
  EXPECT_EQ(clock.Now().wall - t0.wall, 1500ms);
}

TEST(ManualClock, SleepersWakeWhenTimeReachesTheirDeadline) {
  ManualClock clock;
  const SteadyTime t0 = clock.Now().mono;
  auto shortSleep = std::async(std::launch::async, [&] { return clock.SleepFor(1s, {}); });
  auto longSleep = std::async(std::launch::async, [&] { return clock.SleepUntil(t0 + 3s, {}); });
  // Both deadlines must be registered before time moves: had Advance(999ms) run first,
  // SleepFor(1s) would count from there and fall due at t0 + 1.999s.
  ASSERT_TRUE(WaitFor([&] { return clock.Sleeps().size() == 2; }));
  EXPECT_EQ(clock.Sleeps(), (std::vector<SteadyTime>{t0 + 1s, t0 + 3s}));

  clock.Advance(999ms);
  EXPECT_EQ(clock.Sleeps(), (std::vector<SteadyTime>{t0 + 1s, t0 + 3s})) << "not yet due";
  clock.Advance(1ms);
  // Read without waiting for the woken thread: a due sleep has to be off the list once Advance
  // returns.
  EXPECT_EQ(clock.Sleeps(), (std::vector<SteadyTime>{t0 + 3s})) << "due at its deadline exactly";
  ASSERT_EQ(shortSleep.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(shortSleep.get());
  EXPECT_EQ(longSleep.wait_for(0s), std::future_status::timeout);

  clock.Advance(10s);
  ASSERT_EQ(longSleep.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(longSleep.get());
  EXPECT_TRUE(clock.SleepUntil(t0, {})) << "a deadline in the past returns at once";
}

TEST(ManualClock, StopEndsASleepWithoutMovingTime) {
  ManualClock clock;
  const Moment t0 = clock.Now();
  std::stop_source stop;
  auto sleeping = std::async(std::launch::async, [&] { return clock.SleepFor(1s, stop.get_token()); });
  ASSERT_TRUE(WaitFor([&] { return clock.Sleeps().size() == 1; }));
  stop.request_stop();
  // Likewise the entry has to be gone as soon as request_stop returns.
  EXPECT_TRUE(clock.Sleeps().empty()) << "a stopped sleep is no longer counted";
  ASSERT_EQ(sleeping.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(sleeping.get());
  EXPECT_EQ(clock.Now().mono, t0.mono);
}

}  // namespace
}  // namespace penbox
