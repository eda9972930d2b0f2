#include "pipeline.hpp"

#include <sys/stat.h>

#include "base/clock.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/task.hpp"
#include "dispatch.hpp"
#include "docroots/loader.hpp"
#include "notify.hpp"
#include "reconcile/checkpoint_file.hpp"
#include "reconcile/resume.hpp"

namespace penbox {
namespace {

// The error record of a task that could not start; the daemon cannot run
// without it.
bool started(const Status& status, std::string_view task) {
  if (!status) log::Error("failed to start task", {{"task", task}, {"error", status.error()}});
  return status.has_value();
}

// Sets the tailer to resume from the checkpoint when it can be used, with
// one record either way. The checkpoint's owed users, when it could be
// read, go to `owed` whatever its log file became, and `read` is set.
bool planResume(const std::string& checkpointPath, const std::string& logPath, watcher::Tailer& tailer,
                std::vector<std::string>& owed, bool& read) {
  auto checkpoint = docroots::ReadCheckpointFile(checkpointPath);
  read = checkpoint.has_value();
  if (!checkpoint && checkpoint.error().Is(ENOENT)) {
    log::Info("no audit log checkpoint; reading the log from its end, the start scan covers the rest",
              {{"file", checkpointPath}});
    return false;
  }
  if (!checkpoint) {
    log::Warn("audit log checkpoint unusable; reading the log from its end, the start scan covers the rest",
              {{"file", checkpointPath}, {"error", checkpoint.error()}});
    return false;
  }
  owed = checkpoint->owed;
  auto files = LocateResume(logPath, *checkpoint);
  if (!files) {
    log::Warn("audit log checkpoint unusable; reading the log from its end, the start scan covers the rest",
              {{"file", checkpointPath}, {"error", files.error()}, {"owed", owed}});
    return false;
  }
  log::Info("resuming the audit log from the checkpoint", {{"file", files->front().path},
                                                            {"offset", files->front().offset},
                                                            {"newer_files", files->size() - 1},
                                                            {"owed", owed}});
  tailer.ResumeFrom(std::move(*files));
  return true;
}

// Whether the file at `a` was modified after the one at `b` (or `b` is missing).
bool modifiedAfter(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) return false;
  if (::stat(b.c_str(), &sb) != 0) return true;
  return std::pair(sa.st_mtim.tv_sec, sa.st_mtim.tv_nsec) > std::pair(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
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
  const std::string checkpointPath = docroots::CheckpointPathFor(reconcile.statePath);
  std::vector<std::string> owedAtCheckpoint;
  bool checkpointRead = false;
  const bool resuming = planResume(checkpointPath, cfg.LogFile, *p->tailer, owedAtCheckpoint, checkpointRead);
  // Every state write is followed by a checkpoint write that reads the owed
  // users anew: a checkpoint newer than the state file owes all the state
  // file owes that is still owed. The state file's list is then stale
  // (users regenerated since would run again); else both count.
  const bool checkpointNewer = checkpointRead && modifiedAfter(checkpointPath, reconcile.statePath);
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
  if (checkpointNewer) p->reconciler->IgnoreStoredOwed();
  p->reconciler->Start();
  p->reconciler->Requests().Add(owedAtCheckpoint);
  p->reconcilerReady.store(p->reconciler.get());

  p->parser = watcher::NewLogParser(cfg.BaseDir, {cfg.RuleKey, std::string(auditd::kConfigWatchKey)},
                                    p->tailer->Lines(), *p->timer);
  p->parser->assembler().TrackProgress();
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

  p->checkpoint = std::make_unique<CheckpointKeeper>(
      checkpointPath, *p->tailer, p->parser->assembler(),
      [s = p->scheduler.get(), reconciler] {
        std::vector<std::string> owed = s->Owed();
        const std::vector<std::string> waiting = reconciler->Requests().Waiting();
        owed.insert(owed.end(), waiting.begin(), waiting.end());
        return owed;
      },
      resuming);
  p->reconciler->SetAfterStateWrite([c = p->checkpoint.get()] {
    if (auto written = c->WriteNow(); !written) {
      log::Error("failed to write the audit log checkpoint; the one there stays", {{"error", written.error()}});
    }
  });
  p->debouncer = std::make_unique<ReloadDebouncer>(p->reloadRequests, *p->store,
                                                   [baseDir = cfg.BaseDir] { return docroots::Load(baseDir); });
  if (!started(StartTask(p->debouncerTask, [debouncer = p->debouncer.get(), stop] { debouncer->Run(stop); }),
               "reload debouncer") ||
      !started(StartTask(p->checkpointTask, [c = p->checkpoint.get(), stop] { c->Run(stop); }), "checkpoint") ||
      !started(StartTask(p->keeperTask, [&keeper, stop] { keeper.Run(stop); }), "rule keeper") ||
      !started(StartTask(p->reconcilerTask, [reconciler, stop] { reconciler->Run(stop); }), "reconciler")) {
    return nullptr;
  }
  return std::exchange(p, nullptr);
}

void StartReports(Pipeline& pipeline, const std::string& metricsFile, std::int64_t startedAt) {
  Pipeline* const p = &pipeline;
  pipeline.reporter = std::make_unique<StatusReporter>(
      [p] {
        return StatusLine(CollectStatus(DaemonHealth(), *p->store, p->ruleState, SystemClock().WallSeconds(),
                                        p->scheduler->Figures()));
      },
      NotifyStatus, *pipeline.timer);
  if (UnderServiceManager()) pipeline.reporter->Start();
  const SchedulerFiguresProvider schedulerFigures = [p] {
    const scheduler::Figures f = p->scheduler->Figures();
    return SchedulerFigures{
        .runsRunning = f.running,
        .runsQueued = f.queued + f.trailing,
        .usersOwed = f.owed,
        .oldestRunAgeSeconds =
            f.oldestRunAge ? std::chrono::duration_cast<std::chrono::seconds>(*f.oldestRunAge).count() : 0,
        .regenerationsTimedOut = f.timedOut,
        .runsSpare = f.spare,
        .usersBackingOff = f.backingOff,
    };
  };
  // Also flushes the rate limits' summaries, so it runs with or without a file.
  pipeline.metrics = std::make_unique<MetricsWriter>(
      metricsFile,
      [p, schedulerFigures, startedAt] {
        return CollectMetrics(DaemonHealth(), p->store.get(), p->ruleState, schedulerFigures, startedAt,
                              SystemClock().WallSeconds());
      },
      *pipeline.timer);
  pipeline.metrics->Start();
}

int RunDispatch(Pipeline& pipeline) {
  Dispatch dispatch = MakeDispatch(pipeline.signals, pipeline.parser->Events(), pipeline.parser->Spent(),
                                   *pipeline.store, pipeline.reloadRequests, auditd::kConfigWatchKey,
                                   *pipeline.scheduler, pipeline.reconciler.get());
  // Each event handed on lets the checkpoint pass its lines.
  dispatch.handled = [p = &pipeline](std::uint64_t handOver) { p->parser->assembler().Handled(handOver); };
  return RunDispatchLoop(dispatch);
}

void StopPipeline(Pipeline& pipeline) {
  pipeline.cancel.request_stop();
  pipeline.tailer->Close();
}

void StopDaemon(Pipeline& pipeline, Shutdown& shutdown) {
  shutdown.Finish();
  if (pipeline.reporter) pipeline.reporter->Stop();
  pipeline.scheduler->Stop(kStopRunGrace);
  // After the rules are gone nothing more is seen: what is stored now is
  // what the next start compares with.
  pipeline.reconciler->Stop();
  if (auto written = pipeline.checkpoint->WriteIfMoved(); !written) {
    log::Error("failed to write the audit log checkpoint; the one there stays", {{"error", written.error()}});
  }
  if (pipeline.metrics) pipeline.metrics->Stop();
  StopPipeline(pipeline);
}

}  // namespace penbox
