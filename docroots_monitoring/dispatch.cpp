#include "dispatch.hpp"

#include <memory>

#include "handler/handler.hpp"
#include "base/logger.hpp"
#include "base/ratelimit.hpp"
#include "floods.hpp"
#include "health.hpp"
#include "reload_debouncer.hpp"

namespace penbox {
namespace {

void offerReload(const Dispatch& d, std::string_view reason) {
  if (!d.reloadRequests.TryPush(std::string(reason))) {
    log::Debug("reload request dropped (queue full)", {{"reason", reason}});
  }
}

}  // namespace

Dispatch MakeDispatch(BoundedQueue<int>& signals, BoundedQueue<watcher::EventBatch>& events,
                      BoundedQueue<watcher::EventBatch>& spent, CurrentStore& store,
                      BoundedQueue<std::string>& reloadRequests,
                      std::string_view configWatchKey, scheduler::Scheduler& scheduler,
                      Reconciler* reconciler) {
  return Dispatch{
      signals,
      events,
      store,
      reloadRequests,
      configWatchKey,
      [reconciler](const StorePtr& s, const watcher::AuditEvent& e) {
        if (reconciler == nullptr) return handler::ImpactOfEvent(s.get(), e);
        return handler::ImpactOfEvent(s.get(), e, [reconciler](std::uint64_t dev, std::uint64_t ino) {
          return reconciler->WatchPathOf(dev, ino);
        });
      },
      [&scheduler](const std::vector<std::string>& users) { scheduler.Request(users); },
      &spent,
      reconciler,
  };
}

void DispatchEvent(const Dispatch& d, const watcher::AuditEvent& event) {
  Health::bump(DaemonHealth().eventsHandled);
  if (event.Key == d.configWatchKey) {
    offerReload(d, kReasonConfigChange);
    return;
  }
  Health::bump(DaemonHealth().ruleEvents);
  RuleFloods().Count(event.UID);
  const StorePtr store = d.store.Get();  // the lock is held only for the copy
  const handler::Impact impact = d.impactOf(store, event);
  if (impact.scanWanted && d.reconciler != nullptr) d.reconciler->Request(kScanUnresolvedEvent);
  const std::vector<std::string>& users = impact.users;
  if (users.empty()) {
    log::Debug("event ignored (no users impacted)",
               {{"syscall", event.SysCall}, {"cwd", event.CWD}, {"paths_count", event.PathEvents.size()}});
    return;
  }
  // One tenant's own activity can repeat this record without bound.
  static log::RateLimit impactRecords(log::Level::Info, "docroot-impact event");
  impactRecords.Write({{"users", users}, {"syscall", event.SysCall}, {"cwd", event.CWD}}, users);
  // The users are owed before the identities move on: a state written in
  // between holds the old identities or the owed users, never neither.
  d.requestRegeneration(users);
  // What the regeneration is about to see is no news to the next scan.
  if (d.reconciler != nullptr) d.reconciler->Refresh(impact.paths);
  offerReload(d, kReasonPostTrigger);
}

namespace {

void handOverScanned(const Dispatch& d) {
  const std::vector<std::string> users = d.reconciler->Requests().TakeAll();
  if (users.empty()) return;
  d.requestRegeneration(users);
  offerReload(d, kReasonPostScan);
}

}  // namespace

int RunDispatchLoop(const Dispatch& d) {
  auto notifier = std::make_shared<Notifier>();
  d.signals.Attach(notifier);
  d.events.Attach(notifier);
  if (d.reconciler != nullptr) d.reconciler->Requests().Attach(notifier);
  for (;;) {
    const auto seen = notifier->Generation();
    if (auto sig = d.signals.TryPop()) return *sig;
    if (d.reconciler != nullptr) handOverScanned(d);
    if (auto batch = d.events.TryPop()) {
      for (const watcher::AuditEvent& event : *batch) {
        if (auto sig = d.signals.TryPop()) return *sig;
        DispatchEvent(d, event);
      }
      // Only a batch handled to its end may be passed by the checkpoint.
      if (d.handled && !batch->empty()) d.handled(batch->front().handOver);
      if (d.spent != nullptr) (void)d.spent->TryPush(std::move(*batch));
      continue;
    }
    notifier->Wait(seen, {});
  }
}

}  // namespace penbox
