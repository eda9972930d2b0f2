#pragma once
// Waiting in a test for something that another thread or process makes
// true, instead of sleeping a fixed time.

#include <chrono>
#include <thread>

namespace penbox::testing {

// Polls `cond` until it holds; false when it still does not after `limit`.
template <class Cond>
bool WaitFor(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace penbox::testing
