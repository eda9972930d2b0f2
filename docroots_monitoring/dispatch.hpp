#pragma once
// The main task's loop between start-up and shutdown: takes audit events one
// at a time and routes them, until the first signal arrives.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.hpp"
#include "current_store.hpp"
#include "handler/handler.hpp"
#include "reconcile/reconciler.hpp"
#include "scheduler/scheduler.hpp"
#include "watcher/types.hpp"

namespace penbox {

inline constexpr std::string_view kReasonPostTrigger = "post-trigger";
inline constexpr std::string_view kReasonPostScan = "post-scan";

struct Dispatch {
  BoundedQueue<int>& signals;
  BoundedQueue<watcher::EventBatch>& events;
  CurrentStore& store;
  BoundedQueue<std::string>& reloadRequests;
  std::string_view configWatchKey;
  // Impact resolution, and the hand-over of users to the scheduler (which
  // never waits for a run); the daemon's own unless a test puts fakes in.
  std::function<handler::Impact(const StorePtr&, const watcher::AuditEvent&)> impactOf;
  std::function<void(const std::vector<std::string>&)> requestRegeneration;
  // Where handled batches go back for reuse; none: they are freed.
  BoundedQueue<watcher::EventBatch>* spent = nullptr;
  // Told of the users an event is about to regenerate, asked for scans,
  // and the source of the users that scans found changed; none: no
  // reconciliation.
  Reconciler* reconciler = nullptr;
  // Told the hand-over number of each batch whose events were all handled
  // (their users are owed by now), for the checkpoint; none: nobody.
  std::function<void(std::uint64_t handOver)> handled = nullptr;
};

// Dispatch with the daemon's impact resolution and `scheduler`; handled
// batches go back to `spent`.
Dispatch MakeDispatch(BoundedQueue<int>& signals, BoundedQueue<watcher::EventBatch>& events,
                      BoundedQueue<watcher::EventBatch>& spent,
                      CurrentStore& store, BoundedQueue<std::string>& reloadRequests,
                      std::string_view configWatchKey, scheduler::Scheduler& scheduler,
                      Reconciler* reconciler);

// Runs until a signal is taken and returns it. Events come in batches and
// are handled one at a time, in order; a signal is taken before the next
// event, the rest of its batch then goes unhandled. A configuration event
// asks for a reload; any other event hands the users it impacts to the
// scheduler, then asks for a reload. Users a scan found changed go to the
// scheduler between batches, then a reload is asked for. Nothing here
// waits for a run.
int RunDispatchLoop(const Dispatch& d);

// Handles one event as the loop does (exposed for tests).
void DispatchEvent(const Dispatch& d, const watcher::AuditEvent& event);

}  // namespace penbox
