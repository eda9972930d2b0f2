#pragma once
// A bounded first-in first-out queue whose waits also end on a cancellation
// signal (std::stop_token) or a deadline. Capacity 0 hands each item over
// directly: the sender waits until a receiver has taken it.
//
// Waiting on several queues at once: attach one Notifier to each, then loop
// on TryPop of each queue and Notifier::Wait with the generation read before
// the TryPops (see WaitAny in this header's users).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace penbox {

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

// Wakes a receiver that waits on several sources at once.
class Notifier {
 public:
  std::uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Returns once the generation differs from `seen`, on stop, or at the deadline.
  void Wait(std::uint64_t seen, std::stop_token stop, SteadyTime deadline = kNoDeadline) {
    std::unique_lock lock(mu_);
    auto changed = [&] { return generation_ != seen; };
    if (deadline == kNoDeadline) {
      cv_.wait(lock, stop, changed);
    } else {
      cv_.wait_until(lock, stop, deadline, changed);
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t generation_ = 0;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t Capacity() const noexcept { return capacity_; }

  // Waits for room (capacity 0: for a receiver to take the item). False when
  // the queue is closed or `stop` is requested first; the item is then not
  // delivered.
  bool Push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_ || items_.size() >= capacity_) return false;
      items_.emplace_back(next_ticket_++, std::move(item));
      notifyReceivers();
      return true;
    }
    const std::uint64_t ticket = next_ticket_++;
    items_.emplace_back(ticket, std::move(item));
    notifyReceivers();
    cv_.wait(lock, stop, [&] { return closed_ || taken_ > ticket; });
    if (taken_ > ticket) return true;
    retract(ticket);
    return false;
  }

  // Never waits. With capacity 0 it succeeds only while a receiver is waiting.
  bool TryPush(T item) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0 ? items_.size() >= capacity_ : waiting_receivers_ <= items_.size()) return false;
    items_.emplace_back(next_ticket_++, std::move(item));
    notifyReceivers();
    return true;
  }

  // Waits for an item. Empty when the queue is closed and drained, on stop,
  // or at the deadline.
  std::optional<T> Pop(std::stop_token stop = {}, SteadyTime deadline = kNoDeadline) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline == kNoDeadline) {
      cv_.wait(lock, stop, ready);
    } else {
      cv_.wait_until(lock, stop, deadline, ready);
    }
    --waiting_receivers_;
    return takeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Ends every wait; items already queued can still be taken.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (const auto& n : notifiers_) n->Notify();
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // The notifier is told whenever an item arrives or the queue closes.
  void Attach(std::shared_ptr<Notifier> notifier) {
    std::lock_guard lock(mu_);
    notifiers_.push_back(std::move(notifier));
  }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front().second);
    taken_ = items_.front().first + 1;
    items_.pop_front();
    cv_.notify_all();  // a sender waits for room or for its hand-over
    return item;
  }

  void notifyReceivers() {
    cv_.notify_all();
    for (const auto& n : notifiers_) n->Notify();
  }

  void retract(std::uint64_t ticket) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == ticket) {
        items_.erase(it);
        return;
      }
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<std::uint64_t, T>> items_;
  std::vector<std::shared_ptr<Notifier>> notifiers_;
  std::uint64_t next_ticket_ = 0;
  // One past the ticket last received; items leave in ticket order, so every
  // ticket below it has been received or retracted by its own sender.
  std::uint64_t taken_ = 0;
  std::size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace penbox
