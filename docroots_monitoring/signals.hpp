#pragma once
// SIGINT and SIGTERM delivered into a queue instead of ending the process.
//
// The handler does the one async-signal-safe thing it needs: it writes the
// signal number to a pipe. A routing thread reads the pipe and offers each
// signal to the queue without waiting, so a signal that finds the queue full
// is discarded. Whichever thread the kernel picks for the signal (sanitizer
// runtimes have threads of their own), it ends up in the queue.

#include <csignal>

#include "base/errors.hpp"
#include "base/queue.hpp"

namespace penbox {

inline constexpr std::size_t kSignalQueueCapacity = 1;

// Installs the handlers for SIGINT and SIGTERM and starts the routing thread;
// both stay for the rest of the process.
Status RouteSignals(BoundedQueue<int>& queue);

// "interrupt" for SIGINT, "terminated" for SIGTERM.
const char* SignalName(int sig);

}  // namespace penbox
