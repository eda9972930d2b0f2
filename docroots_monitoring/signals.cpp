#include "signals.hpp"

#include <pthread.h>

#include <cerrno>

namespace penbox {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalsBlocked::SignalsBlocked() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void RouteSignals(BoundedQueue<int>& queue) {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The router lives as long as the process.
  std::thread([&queue, set] {
    for (;;) {
      const int sig = ::sigwaitinfo(&set, nullptr);
      if (sig < 0) continue;  // EINTR
      (void)queue.TryPush(sig);
    }
  }).detach();
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "unknown signal";
  }
}

}  // namespace penbox
