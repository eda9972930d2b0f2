#pragma once
// The current docroot store: one shared reference, guarded by the store lock.
// Readers copy the reference under the read side and then work without the
// lock; the store itself never changes, so a copy stays valid after a swap.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "docroots/loader.hpp"

namespace penbox {

using docroots::StorePtr;

class CurrentStore {
 public:
  explicit CurrentStore(StorePtr initial) : store_(std::move(initial)) {}

  StorePtr Get() const {
    std::shared_lock lock(mu_);
    return store_;
  }
  void Swap(StorePtr next) {
    {
      std::unique_lock lock(mu_);
      store_.swap(next);
    }
    if (onSwap_) onSwap_();
    // The old store is released here, after the lock, if this was the last reference.
  }
  // Runs after each Swap, without the lock; set before the first Swap.
  void OnSwap(std::function<void()> hook) { onSwap_ = std::move(hook); }

 private:
  mutable std::shared_mutex mu_;
  StorePtr store_;
  std::function<void()> onSwap_;
};

}  // namespace penbox
