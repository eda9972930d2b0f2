/*
 * Exercises a bounded queue, the ring buffer under it and the notifier that lets one thread wait
 * on several queues. Calls that should block run on a second thread: a short wait that times out
 * shows that the call is held, then a stop, a pop or a push from the test's thread ends it, and
 * its result is checked. The short waits must time out and the long ones must not, so a slow
 * machine cannot make the short ones fail.
 */
#include "base/queue.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = penbox::testing::kHang;  // longest any wait in these tests may take

TEST(BoundedQueue, FifoAndNonBlockingOffer) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3)) << "full queue refuses without waiting";
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

// The ring under the queue keeps order when it wraps around and when it
// grows with its front in the middle of its buffer, and lets go of what a
// removed item held.
TEST(Ring, OrderAcrossWrapsGrowthAndErase) {
  Ring<std::shared_ptr<int>> ring;
  std::vector<int> want;
  int next = 0;
  int taken = 0;
  // Each round pushes 1 to 7 items and takes at most 4, so the front keeps moving while the ring
  // grows. Over the 50 rounds 197 items go in and 100 come out, which leaves 100 to 196.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < round % 7 + 1; ++i) ring.push_back(std::make_shared<int>(next++));
    for (int i = 0; i < round % 5 && !ring.empty(); ++i) {
      ASSERT_EQ(*ring.front(), taken++);
      ring.pop_front();
    }
  }
  // A weak_ptr, as a shared_ptr copy would itself keep the item alive and hide whether erase let
  // go of it. Index 1 counts from the front, so this is item 101, the one left out of the expected
  // list below.
  const std::weak_ptr<int> held = ring.at(1);
  ring.erase(1);
  EXPECT_TRUE(held.expired());
  std::vector<int> got;
  while (!ring.empty()) {
    got.push_back(*ring.front());
    ring.pop_front();
  }
  for (int v = taken; v < next; ++v) {
    if (v != taken + 1) want.push_back(v);
  }
  EXPECT_EQ(got, want);
}

TEST(BoundedQueue, PushWaitsForRoomAndEndsOnStop) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::stop_source stop;
  // The launch policy matters: a deferred task would not start until get(), and wait_for would
  // report deferred instead of timeout.
  auto blocked = std::async(std::launch::async, [&] { return q.Push(2, stop.get_token()); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(q.Size(), 1U) << "a stopped push delivers nothing";

  // Works in either order: if the pop comes first, the push finds room and does not wait at all.
  auto waiting = std::async(std::launch::async, [&] { return q.Push(3); });
  EXPECT_EQ(q.Pop(), 1);
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(q.Pop(), 3);
}

TEST(BoundedQueue, PopEndsOnStopDeadlineAndClose) {
  BoundedQueue<std::string> q(4);
  std::stop_source stop;
  auto popped = std::async(std::launch::async, [&] { return q.Pop(stop.get_token()); });
  EXPECT_EQ(popped.wait_for(30ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(popped.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(popped.get(), std::nullopt);

  const auto start = std::chrono::steady_clock::now();
  // The empty stop token can never be stopped, so only the deadline can end this call.
  EXPECT_EQ(q.Pop({}, start + 20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  ASSERT_TRUE(q.Push("kept"));
  // Closing ends the waiting as well: the second Pop below has neither token nor deadline and
  // would otherwise block for good.
  q.Close();
  EXPECT_EQ(q.Pop(), "kept") << "items queued before the close can still be taken";
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_FALSE(q.Push("late"));
}

TEST(BoundedQueue, CapacityZeroHandsOverDirectly) {
  BoundedQueue<int> q(0);
  EXPECT_FALSE(q.TryPush(1)) << "nobody is receiving";
  std::atomic<bool> delivered{false};
  auto sender = std::async(std::launch::async, [&] {
    const bool ok = q.Push(7);
    delivered = true;
    return ok;
  });
  EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout) << "sender waits for a receiver";
  EXPECT_FALSE(delivered);
  // With no slots the item passes straight from the waiting sender, and that is what lets its Push
  // return.
  EXPECT_EQ(q.Pop(), 7);
  ASSERT_EQ(sender.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(sender.get());

  // A sender that gives up takes its item back.
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] { return q.Push(8, stop.get_token()); });
  EXPECT_EQ(cancelled.wait_for(30ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(cancelled.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  // Had the cancelled push left its item behind, 8 would turn up here.
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, NotifierWakesAWaitOnSeveralQueues) {
  BoundedQueue<int> signals(1);
  BoundedQueue<int> events(0);
  auto notifier = std::make_shared<Notifier>();
  signals.Attach(notifier);
  events.Attach(notifier);

  auto sender = std::async(std::launch::async, [&] { return events.Push(42); });
  std::optional<int> got;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    // The generation has to be read before the queue is tried. A push that lands between the
    // failed TryPop and the Wait then changes the generation, and Wait returns at once; read
    // afterwards, that push would be missed and the loop would sleep until the deadline.
    const auto seen = notifier->Generation();
    if ((got = events.TryPop())) break;
    notifier->Wait(seen, {}, deadline);
  }
  EXPECT_EQ(got, 42);
  EXPECT_TRUE(sender.get());

  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    return signals.TryPush(15);
  });
  std::optional<int> sig;
  while (!sig && std::chrono::steady_clock::now() < deadline) {
    const auto seen = notifier->Generation();
    if ((sig = signals.TryPop())) break;
    notifier->Wait(seen, {}, deadline);
  }
  EXPECT_EQ(sig, 15);
  EXPECT_TRUE(later.get());
}

}  // namespace
}  // namespace penbox

namespace penbox {
namespace {

TEST(BoundedQueue, BatchesKeepOrderAndRespectCapacity) {
  BoundedQueue<int> q(4);
  std::vector<int> in(1000);
  for (int i = 0; i < 1000; ++i) in[static_cast<std::size_t>(i)] = i;
  auto sender = std::async(std::launch::async, [&] { return q.PushAll(in); });
  std::vector<int> out;
  while (out.size() < 1000) {
    ASSERT_LE(q.Size(), 4U);
    // PopAll appends to the output, at most 3 items a call. A return of 0 means that the deadline
    // passed with nothing taken, and leaving the loop then turns a stall into a failed check
    // instead of an endless loop.
    if (q.PopAll(out, 3, {}, std::chrono::steady_clock::now() + kBound) == 0) break;
  }
  ASSERT_EQ(sender.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(sender.get(), 1000U);
  EXPECT_EQ(out, in);

  std::vector<int> more{1, 2, 3, 4, 5, 6};
  std::stop_source stop;
  // Six items meet four free places: 1 to 4 go in and the call waits with 5 and 6 until it is
  // stopped. Unlike a single Push, it then reports a partial success, and the delivered items stay
  // queued.
  auto stopped = std::async(std::launch::async, [&] { return q.PushAll(more, stop.get_token()); });
  EXPECT_EQ(stopped.wait_for(30ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 4U) << "what fitted was delivered, the rest was not";
  q.Close();
  out.clear();
  // Asking for 10 does not wait for 10: what is there is returned at once.
  EXPECT_EQ(q.PopAll(out, 10), 4U);
  EXPECT_EQ(q.PopAll(out, 10), 0U) << "closed and drained";
}

}  // namespace
}  // namespace penbox
