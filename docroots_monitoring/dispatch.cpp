#include "dispatch.hpp"

#include <memory>

#include "handler/handler.hpp"
#include "base/logger.hpp"
#include "health.hpp"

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
                      std::string_view configWatchKey, std::shared_ptr<handler::RegenTrigger> trigger) {
  return Dispatch{
      signals,
      events,
      store,
      reloadRequests,
      configWatchKey,
      [](const StorePtr& s, const watcher::AuditEvent& e) { return handler::UsersImpactedByEvent(s, e); },
      // A failed run is logged by the trigger itself.
      [trigger = std::move(trigger)](const std::string& user) { (void)trigger->Trigger(user); },
      &spent,
  };
}

void DispatchEvent(const Dispatch& d, const watcher::AuditEvent& event) {
  Health::bump(DaemonHealth().eventsHandled);
  if (event.Key == d.configWatchKey) {
    offerReload(d, kReasonConfigChange);
    return;
  }
  const StorePtr store = d.store.Get();  // the lock is held only for the copy
  const std::vector<std::string> users = d.usersImpacted(store, event);
  if (users.empty()) {
    log::Debug("event ignored (no users impacted)",
               {{"syscall", event.SysCall}, {"cwd", event.CWD}, {"paths_count", event.PathEvents.size()}});
    return;
  }
  log::Info("docroot-impact event", {{"users", users}, {"syscall", event.SysCall}, {"cwd", event.CWD}});
  for (const auto& user : users) d.triggerRegeneration(user);
  offerReload(d, kReasonPostTrigger);
}

int RunDispatchLoop(const Dispatch& d) {
  auto notifier = std::make_shared<Notifier>();
  d.signals.Attach(notifier);
  d.events.Attach(notifier);
  for (;;) {
    const auto seen = notifier->Generation();
    if (auto sig = d.signals.TryPop()) return *sig;
    if (auto batch = d.events.TryPop()) {
      for (const watcher::AuditEvent& event : *batch) {
        if (auto sig = d.signals.TryPop()) return *sig;
        DispatchEvent(d, event);
      }
      if (d.spent != nullptr) (void)d.spent->TryPush(std::move(*batch));
      continue;
    }
    notifier->Wait(seen, {});
  }
}

}  // namespace penbox
