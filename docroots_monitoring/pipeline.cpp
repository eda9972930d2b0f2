#include "pipeline.hpp"

#include "base/clock.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/task.hpp"
#include "docroots/loader.hpp"
#include "notify.hpp"

namespace penbox {
namespace {

// The error record of a task that could not start; the daemon cannot run
// without it.
bool started(const Status& status, std::string_view task) {
  if (!status) log::Error("failed to start task", {{"task", task}, {"error", status.error()}});
  return status.has_value();
}

}  // namespace

std::unique_ptr<Pipeline> StartPipeline(const auditd::Config& cfg, auditd::RuleKeeper& keeper,
                                         const ReconcileSettings& reconcile, scheduler::Settings regen) {
  auto p = std::make_unique<Pipeline>();
  // On a failure below, the tasks already started end before the pipeline
  // is destroyed.
  struct StopOnFailure {
    std::unique_ptr<Pipeline>& p;
    ~StopOnFailure() {
      if (p) StopPipeline(*p);
    }
  } stopOnFailure{p};

  p->timer = std::make_unique<Timer>();
  if (!started(p->timer->Start(), "timer")) return nullptr;
  p->tailer = watcher::NewTailer(cfg.LogFile);
  // Set before the tailer runs; the reconciler it asks exists once the
  // first load is in, and a recovery before that is covered by the start scan.
  p->tailer->OnRecovery([p = p.get()](std::string_view what) {
    DaemonHealth().countBlindWindow(fmt::format("log-{}", what));
    if (Reconciler* r = p->reconcilerReady.load()) r->Request(fmt::format("log-{}", what));
  });
  if (!started(StartTask(p->tailerTask,
                         [tailer = p->tailer.get()] {
                           const auto ended = tailer->Run();
                           if (!ended) {
                             log::Error("tailer stopped with error", {{"error", ended.error()}});
                           } else if (*ended == watcher::TailEnd::ClosedBeforeOpening) {
                             log::Error("tailer stopped with error", {{"error", watcher::kEOFText}});
                           }
                         }),
               "tailer")) {
    return nullptr;
  }

  SystemClock().SleepFor(kTailerHeadStart, p->cancel.get_token());

  auto first = docroots::Load(cfg.BaseDir);
  if (!first) {
    log::Error("failed to load docroots", {{"error", first.error()}});
    return nullptr;
  }
  const StorePtr store = *first;
  log::Info("docroots loaded", {{"count", store->DocrootToUser.size()}, {"users", store->DocrootUserCount()}});
  p->store = std::make_unique<CurrentStore>(store);
  p->reconciler = std::make_unique<Reconciler>(*p->store, reconcile.statePath, reconcile.rescanPeriod);
  regen.retryPeriod = reconcile.rescanPeriod;
  p->scheduler = std::make_unique<scheduler::Scheduler>(regen, *p->timer);
  // Departed users stop being owed at the reload that drops them.
  p->store->OnSwap([r = p->reconciler.get(), s = p->scheduler.get(), current = p->store.get()] {
    r->StoreSwapped();
    s->Relist(*current->Get());
  });
  // The scheduler decides who is still owed; the state file keeps them by
  // name. It outlives the reconciler's last write (at the stop).
  p->reconciler->SetOwedSource([s = p->scheduler.get()] { return s->Owed(); });
  // A scan's ranges go to idle workers; a scan never starts threads.
  p->reconciler->SetHelpers([s = p->scheduler.get()](std::function<void()> piece) { s->Help(std::move(piece)); });
  if (!started(p->scheduler->Start(), "regeneration scheduler")) return nullptr;
  p->reconciler->Start();
  p->reconcilerReady.store(p->reconciler.get());

  p->parser =
      watcher::NewLogParser(cfg.BaseDir, {cfg.RuleKey, std::string(configWatchKey)}, p->tailer->Lines(), *p->timer);
  p->parser->OnRuleRemoved([&keeper](std::string_view) { keeper.Notify(); });
  Reconciler* reconciler = p->reconciler.get();
  p->parser->OnDaemonStart([reconciler] { reconciler->Request(kScanAuditdRestarted); });
  p->parser->OnEventsDropped([reconciler](std::size_t dropped) {
    DaemonHealth().eventsDropped.fetch_add(dropped, std::memory_order_relaxed);
    DaemonHealth().countBlindWindow(kScanEventsDropped);
    reconciler->Request(kScanEventsDropped);
  });
  keeper.OnBlindWindowEnd([reconciler](std::string_view reason) {
    DaemonHealth().countBlindWindow(reason);
    reconciler->Request(reason);
  });
  p->ruleState = [&keeper] { return RuleStateOf(keeper.Health()); };
  const std::stop_token stop = p->cancel.get_token();
  if (!started(StartTask(p->parserTask, [parser = p->parser.get(), stop] { parser->Run(stop); }), "assembler")) {
    return nullptr;
  }

  p->debouncer = std::make_unique<ReloadDebouncer>(p->reloadRequests, *p->store,
                                                   [baseDir = cfg.BaseDir] { return docroots::Load(baseDir); });
  if (!started(StartTask(p->debouncerTask, [debouncer = p->debouncer.get(), stop] { debouncer->Run(stop); }),
               "reload debouncer") ||
      !started(StartTask(p->keeperTask, [&keeper, stop] { keeper.Run(stop); }), "rule keeper") ||
      !started(StartTask(p->reconcilerTask, [reconciler, stop] { reconciler->Run(stop); }), "reconciler")) {
    return nullptr;
  }
  return std::exchange(p, nullptr);
}

void StopPipeline(Pipeline& pipeline) {
  pipeline.cancel.request_stop();
  pipeline.tailer->Close();
}

void StopDaemon(Pipeline& pipeline, Shutdown& shutdown, StatusReporter* reporter, MetricsWriter* metrics) {
  shutdown.Finish();
  if (reporter != nullptr) reporter->Stop();
  pipeline.scheduler->Stop(kStopRunGrace);
  // After the rules are gone nothing more is seen: what is stored now is
  // what the next start compares with.
  pipeline.reconciler->Stop();
  if (metrics != nullptr) metrics->Stop();
  StopPipeline(pipeline);
}

}  // namespace penbox
