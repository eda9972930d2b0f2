// penbox-docroots-monitoring: follows the audit log and has the control tool
// regenerate the site isolation of every hosting user whose document roots,
// or the directories above them, are created, removed or renamed.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "check.hpp"
#include "instance_lock.hpp"
#include "base/logger.hpp"
#include "notify.hpp"
#include "options.hpp"
#include "pipeline.hpp"
#include "signals.hpp"
#include "watcher/auditd/config.hpp"
#include "watcher/auditd/rule.hpp"

int main(int argc, char** argv) {
  using namespace penbox;
  const std::string program = argc > 0 ? std::string(BaseName(argv[0])) : "penbox-docroots-monitoring";
  const ParsedOptions parsed = ParseOptions(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitStatus;
  }
  const Options& opts = *parsed.options;
  const std::int64_t startedAt = SystemClock().WallSeconds();
  // Before the log is opened: the check writes nothing, its answer goes to
  // standard output.
  if (opts.check) return RunCheck(opts, stdout);

  if (auto logged = initLog(opts.log, log::ParseLevel(opts.logLevel)); !logged) {
    std::fprintf(stderr, "%s\n", logged.error().Message().c_str());
    return 2;
  }

  // Held until the process ends: -check tells a running daemon by it.
  if (auto locked = LockState(opts.state); !locked) {
    log::Warn("failed to lock the state file; -check will not see this daemon", {{"error", locked.error()}});
  } else if (!*locked) {
    log::Error("another daemon runs with this state file", {{"lock", StateLockPath(opts.state)}});
    return 1;
  } else {
    (void)new Fd(std::move(**locked));
  }

  auto loaded = auditd::LoadConfig(opts.basedir, opts.ruleKey);
  if (!loaded) {
    log::Error("failed to load auditd config", {{"error", loaded.error()}});
    return 1;
  }
  auditd::Config cfg = *loaded;
  if (!opts.auditlog.empty()) {
    cfg.LogFile = opts.auditlog;
  } else if (cfg.LogFile.empty()) {
    cfg.LogFile = std::string(auditd::kDefaultAuditLog);
  }
  log::Info("starting penbox docroots monitor",
            {{"basedir", cfg.BaseDir}, {"rule_key", cfg.RuleKey}, {"audit_log", cfg.LogFile}});

  const std::string watchPath = opts.docroots.empty() ? std::string(kDefaultUsersConfigRoot) : opts.docroots;
  // Both live as long as the process: the routing thread may use them to the end.
  static auditd::RuleKeeper* const keeper =
      new auditd::RuleKeeper(auditd::Rules{cfg.BaseDir, cfg.RuleKey, watchPath, std::string(auditd::kConfigWatchKey)});
  static Shutdown* const shutdown = new Shutdown(*keeper);
  static ReloadSignal* const reload = new ReloadSignal;
  // Routed before anything is installed, so that every stop after the rule
  // was added removes it.
  if (auto routed = RouteSignals([](int sig) {
        if (sig == SIGHUP) return reload->OnSignal();
        shutdown->OnSignal(sig);
      });
      !routed) {
    log::Error("failed to route signals", {{"error", routed.error()}});
    return 1;
  }

  const bool installed = shutdown->Install([&] {
    if (auto added = keeper->AddRule(); !added) {
      log::Error("failed to add audit rule", {{"error", added.error()}});
      return false;
    }
    if (auto watched = keeper->AddWatch(); !watched) {
      log::Error("failed to add docroots watch rule", {{"path", watchPath}, {"error", watched.error()}});
    } else {
      log::Info("added docroots watch rule", {{"path", watchPath}, {"rule_key", auditd::kConfigWatchKey}});
    }
    return true;
  });
  if (!installed) return 1;

  std::unique_ptr<Pipeline> started = StartPipeline(cfg, *keeper, {opts.state, opts.rescanPeriod},
                                                    {.workers = opts.regenWorkers, .runTimeout = opts.regenTimeout});
  if (!started) return 1;
  // Never destroyed: the process ends without waiting for its tasks.
  Pipeline& pipeline = *started.release();
  reload->Serve(pipeline.reloadRequests);

  shutdown->Serve(pipeline.signals);
  // The rule is listed and the first listing loaded by now; ready once a
  // replay from the checkpoint is handled too.
  pipeline.checkpoint->WhenReplayed(NotifyReady);
  StartReports(pipeline, opts.metricsFile, startedAt);
  // Returns after the event under way once a signal came; the stop removes
  // the rule and the watch meanwhile.
  (void)RunDispatch(pipeline);
  StopDaemon(pipeline, *shutdown);
  // The other tasks are not waited for; they end with the process.
  ::_exit(0);
}
