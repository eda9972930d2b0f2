#include "signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/task.hpp"

namespace penbox {
namespace {

int g_signalPipe = -1;  // write end, set once before the handlers are installed

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  // A full pipe already holds signals that have not been routed yet.
  (void)!::write(g_signalPipe, &byte, 1);
  errno = saved;
}

}  // namespace

Status RouteSignals(BoundedQueue<int>& queue) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("signal pipe", errno));
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return Fail(Error::FromErrno("signal pipe", errno));
  g_signalPipe = fds[1];
  const int readEnd = fds[0];
  // The router lives as long as the process.
  auto routed = StartDetachedTask([&queue, readEnd] {
    for (;;) {
      unsigned char byte = 0;
      const ssize_t n = ::read(readEnd, &byte, 1);
      if (n == 1) {
        (void)queue.TryPush(byte);
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  });
  if (!routed) return routed;

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return Fail(Error::FromErrno("sigaction", errno));
  }
  return {};
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "unknown signal";
  }
}

}  // namespace penbox
