#pragma once
// The monitoring pipeline: the tailer, the first docroot load, the event
// assembler, the reload debouncer, the keeper of the audit rules and the
// reconciler, each on a task of its own; the regeneration scheduler's
// workers; the timer that runs the timed work of all of them; the status
// line and the metrics job; and the objects they share. The pipeline owns
// all of it; the daemon ends its process without destroying the pipeline,
// so the tasks are never waited for.

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/queue.hpp"
#include "base/timer.hpp"
#include "checkpoint.hpp"
#include "current_store.hpp"
#include "health.hpp"
#include "reconcile/reconciler.hpp"
#include "reload_debouncer.hpp"
#include "scheduler/scheduler.hpp"
#include "metrics.hpp"
#include "notify.hpp"
#include "signals.hpp"
#include "watcher/auditd/config.hpp"
#include "watcher/auditd/rule_keeper.hpp"
#include "watcher/parser.hpp"
#include "watcher/tailer.hpp"

namespace penbox {

// Lets the tailer open the log before the first load runs the control tool.
inline constexpr std::chrono::milliseconds kTailerHeadStart{100};
// How long a stop lets the regenerations under way finish: well inside the
// unit's TimeoutStopSec (30 s), so that the state is written before the
// service manager kills the daemon.
inline constexpr std::chrono::seconds kStopRunGrace{20};

struct Pipeline {
  // The one cancellation signal of the assembler, the debouncer and the keeper.
  std::stop_source cancel;
  // Before everything that adds a job to it: it goes last.
  std::unique_ptr<Timer> timer;
  std::unique_ptr<watcher::Tailer> tailer;
  std::unique_ptr<CurrentStore> store;
  std::unique_ptr<watcher::LogParser> parser;
  BoundedQueue<std::string> reloadRequests{kReloadQueueCapacity};
  std::unique_ptr<ReloadDebouncer> debouncer;
  std::unique_ptr<Reconciler> reconciler;
  // The reconciler, for the tailer that starts before it exists.
  std::atomic<Reconciler*> reconcilerReady{nullptr};
  std::unique_ptr<scheduler::Scheduler> scheduler;
  BoundedQueue<int> signals{kSignalQueueCapacity};
  // Whether the audit daemon runs and the rule and watch are listed, for
  // the status line: the keeper's view.
  RuleStateProvider ruleState;
  // Keeps the audit log checkpoint beside the state file.
  std::unique_ptr<CheckpointKeeper> checkpoint;
  // The status line and the metrics file, once StartReports ran; jobs on
  // the timer.
  std::unique_ptr<StatusReporter> reporter;
  std::unique_ptr<MetricsWriter> metrics;
  // Declared last: destroyed first, before what they use.
  std::jthread tailerTask, parserTask, debouncerTask, keeperTask, reconcilerTask, checkpointTask;
};

// Where the docroot identities are kept and how often they are scanned.
struct ReconcileSettings {
  std::string statePath;
  std::chrono::nanoseconds rescanPeriod{};
};

// Starts every task in the documented order (the tailer resumes from the
// audit log checkpoint beside the state file when it can be used), then `keeper`, which the
// assembler tells of removed rules. Nothing, after an error record, when the
// first load fails ("failed to load docroots") or a task cannot start.
// The reconciler reads its state once the first load is in and scans at
// once; every blind window the tailer, the assembler and the keeper report
// asks it for a scan. The scheduler's failed runs are tried again after the
// rescan period, doubling; every reload tells it who is still listed.
std::unique_ptr<Pipeline> StartPipeline(const auditd::Config& cfg, auditd::RuleKeeper& keeper,
                                         const ReconcileSettings& reconcile, scheduler::Settings regen);

// Starts the status line (under the service manager only) and the metrics
// job, which writes `metricsFile` unless it is empty and flushes the rate
// limits' summaries either way. `startedAt`: the daemon's start, wall-clock
// seconds.
void StartReports(Pipeline& pipeline, const std::string& metricsFile, std::int64_t startedAt);

// The dispatch loop on the pipeline's queues, store, scheduler and
// reconciler: returns after the event under way once a signal came.
int RunDispatch(Pipeline& pipeline);

// Sets the cancellation signal and closes the tailer; waits for nothing.
// The keeper is stopped before that, when the rules are removed.
void StopPipeline(Pipeline& pipeline);

// The daemon's stop, once the dispatch loop has taken the signal, in this
// order: the rule and the watch are out (the signal's Shutdown removed them
// at once; this waits for that); the status reports end; no regeneration
// starts any more, and those under way get kStopRunGrace to finish; the
// state is written, with everything queued, trailing or owed kept as owed,
// and so is the audit log checkpoint;
// the last figures and the rate limits' summaries are written; the tasks are
// told to end. The caller then exits with status 0.
void StopDaemon(Pipeline& pipeline, Shutdown& shutdown);

}  // namespace penbox
