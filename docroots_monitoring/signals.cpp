#include "signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "base/fd.hpp"
#include "base/logger.hpp"
#include "base/task.hpp"
#include "notify.hpp"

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

Status RouteSignals(std::function<void(int)> onSignal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("signal pipe", errno));
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return Fail(Error::FromErrno("signal pipe", errno));
  g_signalPipe = fds[1];
  const int readEnd = fds[0];
  // The router lives as long as the process.
  auto routed = StartDetachedTask([onSignal = std::move(onSignal), readEnd] {
    char byte = 0;
    while (ReadSome(readEnd, std::span<char>(&byte, 1)).value_or(0) == 1) {
      onSignal(static_cast<unsigned char>(byte));
    }
  });
  if (!routed) return routed;

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return Fail(Error::FromErrno("sigaction", errno));
  }
  return {};
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "unknown signal";
  }
}

void ReloadSignal::OnSignal() {
  log::Info("received signal, reloading docroots", {{"signal", SignalName(SIGHUP)}});
  asked_.store(true);
  handOn();
}

void ReloadSignal::Serve(BoundedQueue<std::string>& requests) {
  requests_.store(&requests);
  handOn();
}

void ReloadSignal::handOn() {
  BoundedQueue<std::string>* requests = requests_.load();
  if (requests == nullptr || !asked_.exchange(false)) return;
  if (!requests->TryPush(std::string(kReasonSignal))) {
    // A full queue holds reasons enough: a reload is coming anyway.
    log::Debug("reload request dropped (queue full)", {{"reason", kReasonSignal}});
  }
}

Shutdown::Shutdown(auditd::RuleKeeper& keeper, std::function<void()> exitNow)
    : keeper_(keeper), exitNow_(exitNow ? std::move(exitNow) : [] { ::_exit(0); }) {}

bool Shutdown::Install(const std::function<bool()>& install) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  installed_ = install();
  return installed_;
}

void Shutdown::Serve(BoundedQueue<int>& loop) {
  std::lock_guard lock(mu_);
  loop_ = &loop;
}

void Shutdown::OnSignal(int sig) {
  std::unique_lock lock(mu_);
  if (std::exchange(stopping_, true)) return;
  // Told before the removal: the service manager hears of the stop even
  // when a regeneration under way makes it long.
  NotifyStopping();
  log::Info("received signal, shutting down", {{"signal", SignalName(sig)}});
  // The loop takes no further event; the main task waits in Finish until
  // the rules are out.
  if (loop_ != nullptr) (void)loop_->TryPush(sig);
  // Nothing puts the rules back once they are removed. Before they were
  // added, removing would take another instance's from under it.
  if (installed_) {
    keeper_.StopAndRemove();
  } else {
    keeper_.Stop();
  }
  if (loop_ != nullptr) return;
  // Still starting: nothing runs yet that the stop could cut short. The
  // lock stays held, so no start-up step adds anything meanwhile.
  exitNow_();
}

void Shutdown::Finish() { std::lock_guard lock(mu_); }

}  // namespace penbox
