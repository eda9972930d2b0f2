#pragma once
// SIGINT and SIGTERM delivered into a queue instead of ending the process.
//
// The signals are taken synchronously: every thread keeps them blocked and
// one thread waits for them with sigwaitinfo and offers each to the queue
// without waiting, so no work is done in a signal handler.

#include <csignal>
#include <thread>

#include "base/queue.hpp"

namespace penbox {

inline constexpr std::size_t kSignalQueueCapacity = 1;

// Blocks SIGINT and SIGTERM in the calling thread for the scope's lifetime;
// threads started meanwhile inherit the blocked mask.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_{};
};

// Blocks SIGINT and SIGTERM in the calling thread for good and starts the
// thread that routes them into `queue`; a signal that finds the queue full is
// discarded.
void RouteSignals(BoundedQueue<int>& queue);

// "interrupt" for SIGINT, "terminated" for SIGTERM.
const char* SignalName(int sig);

}  // namespace penbox
