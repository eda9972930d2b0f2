#pragma once
// A bounded first-in first-out queue whose waits also end on a cancellation
// signal (std::stop_token) or a deadline. Capacity 0 hands each item over
// directly: the sender waits until a receiver has taken it.
//
// Waiting on several queues at once: attach one Notifier to each, then loop
// on TryPop of each queue and Notifier::Wait with the generation read before
// the TryPops, as the daemon's dispatch loop does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace penbox {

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

// First in, first out over one buffer that grows to the most items held at
// once and then stays: unlike std::deque it neither allocates nor frees as
// items pass through.
template <class Item>
class Ring {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // The i-th item from the front.
  Item& at(std::size_t i) noexcept { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  Item& front() noexcept { return slots_[head_]; }

  void push_back(Item item) {
    if (size_ == slots_.size()) grow();
    ++size_;
    at(size_ - 1) = std::move(item);
  }
  void pop_front() {
    slots_[head_] = Item();  // what the item holds is let go now
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }
  void erase(std::size_t i) {
    for (; i + 1 < size_; ++i) at(i) = std::move(at(i + 1));
    at(size_ - 1) = Item();
    --size_;
  }

 private:
  void grow() {
    std::vector<Item> bigger(slots_.empty() ? 8 : slots_.size() * 2);  // a power of two
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(at(i));
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<Item> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room (capacity 0: for a receiver to take the item). False when
  // the queue is closed or `stop` is requested first; the item is then not
  // delivered.
  bool Push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      if (items_.size() >= capacity_ && !closed_) {
        ++waiting_senders_;
        send_cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
        --waiting_senders_;
      }
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back({next_ticket_++, std::move(item)});
      notifyReceivers();
      return true;
    }
    const std::uint64_t ticket = next_ticket_++;
    items_.push_back({ticket, std::move(item)});
    notifyReceivers();
    ++waiting_senders_;
    send_cv_.wait(lock, stop, [&] { return closed_ || taken_ > ticket; });
    --waiting_senders_;
    if (taken_ > ticket) return true;
    retract(ticket);
    return false;
  }

  // Pushes the items in order, as many at a time as there is room for, so
  // that a batch costs one lock and one wake-up rather than one per item.
  // Returns how many were delivered: all of them, or fewer when the queue
  // was closed or `stop` was requested first. Capacity must not be 0.
  std::size_t PushAll(std::vector<T>& items, std::stop_token stop = {}) {
    std::size_t done = 0;
    std::unique_lock lock(mu_);
    while (done < items.size()) {
      if (items_.size() >= capacity_ && !closed_) {
        ++waiting_senders_;
        send_cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
        --waiting_senders_;
      }
      if (closed_ || items_.size() >= capacity_) break;
      while (done < items.size() && items_.size() < capacity_) {
        items_.push_back({next_ticket_++, std::move(items[done++])});
      }
      notifyReceivers();
    }
    return done;
  }

  // Waits for at least one item, then moves up to `max` items into `out`
  // under one lock. Returns how many were taken; 0 as Pop's empty result.
  std::size_t PopAll(std::vector<T>& out, std::size_t max, std::stop_token stop = {},
                     SteadyTime deadline = kNoDeadline) {
    std::unique_lock lock(mu_);
    waitForItemsLocked(lock, stop, deadline);
    std::size_t n = 0;
    while (n < max && !items_.empty()) {
      out.push_back(popFrontLocked());
      ++n;
    }
    if (n > 0) wakeSendersLocked();
    return n;
  }

  // Never waits. With capacity 0 it succeeds only while a receiver is waiting.
  bool TryPush(T item) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0 ? items_.size() >= capacity_ : waiting_receivers_ <= items_.size()) return false;
    items_.push_back({next_ticket_++, std::move(item)});
    notifyReceivers();
    return true;
  }

  // Waits for an item. Empty when the queue is closed and drained, on stop,
  // or at the deadline.
  std::optional<T> Pop(std::stop_token stop = {}, SteadyTime deadline = kNoDeadline) {
    std::unique_lock lock(mu_);
    waitForItemsLocked(lock, stop, deadline);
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
    send_cv_.notify_all();
    recv_cv_.notify_all();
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
  void waitForItemsLocked(std::unique_lock<std::mutex>& lock, std::stop_token& stop, SteadyTime deadline) {
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (ready()) return;
    ++waiting_receivers_;
    if (deadline == kNoDeadline) {
      recv_cv_.wait(lock, stop, ready);
    } else {
      recv_cv_.wait_until(lock, stop, deadline, ready);
    }
    --waiting_receivers_;
  }

  T popFrontLocked() {
    T item = std::move(items_.front().second);
    taken_ = items_.front().first + 1;
    items_.pop_front();
    return item;
  }

  // A sender may wait for its hand-over, or for room: that one is woken once
  // the queue has drained to half, so that a fast sender and a slow receiver
  // do not wake each other for every item.
  void wakeSendersLocked() {
    if (waiting_senders_ > 0 && (capacity_ == 0 || items_.size() <= capacity_ / 2)) send_cv_.notify_all();
  }

  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = popFrontLocked();
    wakeSendersLocked();
    return item;
  }

  void notifyReceivers() {
    if (waiting_receivers_ > 0) recv_cv_.notify_one();
    for (const auto& n : notifiers_) n->Notify();
  }

  void retract(std::uint64_t ticket) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_.at(i).first == ticket) {
        items_.erase(i);
        return;
      }
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Waits are counted so that the hot path signals only when someone waits.
  std::condition_variable_any send_cv_;
  std::condition_variable_any recv_cv_;
  std::size_t waiting_senders_ = 0;
  Ring<std::pair<std::uint64_t, T>> items_;
  std::vector<std::shared_ptr<Notifier>> notifiers_;
  std::uint64_t next_ticket_ = 0;
  // One past the ticket last received; items leave in ticket order, so every
  // ticket below it has been received or retracted by its own sender.
  std::uint64_t taken_ = 0;
  std::size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace penbox
