#pragma once
// Waiting in a test for something that another thread or process makes
// true, instead of sleeping a fixed time.

#include <chrono>
#include <thread>

namespace penbox::testing {

// Longer than any step of a test takes on a loaded two-core machine under a
// sanitizer: only a hang reaches it.
inline constexpr std::chrono::seconds kHang{120};

// Polls `cond` until it holds; false when it still does not after `limit`.
template <class Cond>
bool WaitFor(Cond&& cond, std::chrono::milliseconds limit = kHang) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace penbox::testing
