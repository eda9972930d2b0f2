#pragma once
// SIGINT and SIGTERM, and the daemon's stop on the first of them; SIGHUP,
// and a reload of the document roots on each.
//
// The handler does the one async-signal-safe thing it needs: it writes the
// signal number to a pipe. A routing thread reads the pipe and hands each
// signal on, so whichever thread the kernel picks for the signal (sanitizer
// runtimes have threads of their own), it ends up there.

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/queue.hpp"
#include "watcher/auditd/rule_keeper.hpp"

namespace penbox {

inline constexpr std::size_t kSignalQueueCapacity = 1;
// The reload reason of SIGHUP: an operator's, like a configuration change.
inline constexpr std::string_view kReasonSignal = "signal";

// Installs the handlers for SIGINT, SIGTERM and SIGHUP and starts the routing thread,
// which calls `onSignal` with each signal in turn; both stay for the rest of
// the process.
Status RouteSignals(std::function<void(int)> onSignal);

// "interrupt" for SIGINT, "terminated" for SIGTERM, "hangup" for SIGHUP.
const char* SignalName(int sig);

// SIGHUP: asks the reload debouncer for a reload of the document roots
// (reason kReasonSignal); the rules stay as they are. A signal that comes
// before the pipeline runs is kept until it does.
class ReloadSignal {
 public:
  // A routed SIGHUP.
  void OnSignal();
  // The pipeline runs: reload requests go to `requests` from now on.
  void Serve(BoundedQueue<std::string>& requests);

 private:
  // Hands a kept request on once there is somewhere to hand it; whichever
  // of the two callers comes second does it, exactly once.
  void handOn();

  std::atomic<BoundedQueue<std::string>*> requests_{nullptr};
  std::atomic<bool> asked_{false};
};

// The stop, acted on at once whatever the main task is doing: starting up,
// or handling an event. The rule and the watch come out at the first
// signal; the process then ends with status 0, at once during start-up, or
// by the main task's ordered stop (StopDaemon) after the event it is
// handling.
class Shutdown {
 public:
  // `exitNow` ends the process with status 0; tests put in one that returns.
  explicit Shutdown(auditd::RuleKeeper& keeper, std::function<void()> exitNow = {});
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // Runs the start-up step that adds the rule and the watch; a stop waits
  // for it. `install` says whether the rule is in: from then on a stop
  // removes the rule and the watch.
  bool Install(const std::function<bool()>& install);

  // The main task enters its dispatch loop: a stop hands its signal to
  // `loop` instead of ending the process.
  void Serve(BoundedQueue<int>& loop);

  // A routed signal. The first one stops; the others have no effect.
  void OnSignal(int sig);

  // Waits until a stop under way has removed the rule and the watch: the
  // main task calls it when its loop has taken the signal.
  void Finish();

 private:
  auditd::RuleKeeper& keeper_;
  const std::function<void()> exitNow_;
  std::mutex mu_;  // held through Install, and through the stop
  bool installed_ = false;
  bool stopping_ = false;
  BoundedQueue<int>* loop_ = nullptr;
};

}  // namespace penbox
