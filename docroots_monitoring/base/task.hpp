#pragma once
// Starting a task on a thread of its own. Thread creation can fail (out of
// threads or memory); that failure comes back as an error value like every
// other, instead of an exception that would end the daemon.

#include <stop_token>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errors.hpp"

namespace penbox {

// Starts `body` on a new thread kept in `slot`; the body may take a
// std::stop_token, which `slot` requests when it is destroyed or asked.
template <class F>
Status StartTask(std::jthread& slot, F&& body) {
  try {
    slot = std::jthread(std::forward<F>(body));
    return {};
  } catch (const std::system_error& e) {
    return Fail(Error::FromErrno("start thread", e.code().value()));
  } catch (const std::exception& e) {  // the body's copy ran out of memory
    return Fail(Error(fmt::format("start thread: {}", e.what())));
  }
}

// Starts `body` on a thread that nothing waits for: it ends with its work or
// with the process.
template <class F>
Status StartDetachedTask(F&& body) {
  std::jthread thread;
  if (auto started = StartTask(thread, std::forward<F>(body)); !started) return started;
  thread.detach();
  return {};
}

}  // namespace penbox
