// penbox-docroots-monitoring: follows the audit log and has the control tool
// regenerate the site isolation of every hosting user whose document roots,
// or the directories above them, are created, removed or renamed.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "check.hpp"
#include "dispatch.hpp"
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
  // Before the log is opened: the check writes nothing, its answer goes to
  // standard output.
  if (opts.check) return RunCheck(opts, stdout);

  if (auto logged = initLog(opts.log, log::ParseLevel(opts.logLevel)); !logged) {
    std::fprintf(stderr, "%s\n", logged.error().Message().c_str());
    return 2;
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
    cfg.LogFile = std::string(kDefaultAuditLog);
  }
  log::Info("starting penbox docroots monitor",
            {{"basedir", cfg.BaseDir}, {"rule_key", cfg.RuleKey}, {"audit_log", cfg.LogFile}});

  if (auto added = auditd::AddBasedirRule(cfg.BaseDir, cfg.RuleKey); !added) {
    log::Error("failed to add audit rule", {{"error", added.error()}});
    return 1;
  }
  const std::string watchPath = opts.docroots.empty() ? std::string(kDefaultUsersConfigRoot) : opts.docroots;
  if (auto watched = auditd::AddWatch(watchPath, configWatchKey); !watched) {
    log::Error("failed to add docroots watch rule", {{"path", watchPath}, {"error", watched.error()}});
  } else {
    log::Info("added docroots watch rule", {{"path", watchPath}, {"rule_key", configWatchKey}});
  }

  std::unique_ptr<Pipeline> started = StartPipeline(cfg, watchPath);
  if (!started) return 1;
  // Never destroyed: the process ends without waiting for its tasks.
  Pipeline& pipeline = *started.release();

  if (auto routed = RouteSignals(pipeline.signals); !routed) {
    // Without routing, SIGINT and SIGTERM would end the daemon without
    // removing its rule and watch; nothing runs yet that could be lost.
    log::Error("failed to route signals", {{"error", routed.error()}});
    return 1;
  }
  // The rule is listed and the first listing loaded by now.
  NotifyReady();
  auto& reporter = *new StatusReporter([&pipeline] {
    return StatusLine(
        CollectStatus(DaemonHealth(), *pipeline.store, pipeline.ruleState, SystemClock().WallSeconds()));
  }, NotifyStatus);
  if (UnderServiceManager()) {
    if (auto reporting = reporter.Start(); !reporting) {
      log::Warn("failed to start status reports", {{"error", reporting.error()}});
    }
  }
  const int sig =
      RunDispatchLoop(MakeDispatch(pipeline.signals, pipeline.parser->Events(), pipeline.parser->Spent(),
                                   *pipeline.store, pipeline.reloadRequests, configWatchKey, pipeline.trigger));

  reporter.Stop();
  NotifyStopping();
  log::Info("received signal, shutting down", {{"signal", SignalName(sig)}});
  pipeline.keeper->Stop();  // nothing puts the rules back once they are removed
  if (auto removed = auditd::RemoveBasedirRule(cfg.BaseDir, cfg.RuleKey); !removed) {
    log::Error("failed to remove audit rule", {{"error", removed.error()}});
  } else {
    log::Info("removed audit rule", {{"basedir", cfg.BaseDir}, {"rule_key", cfg.RuleKey}});
  }
  if (auto removed = auditd::RemoveWatch(watchPath, configWatchKey); !removed) {
    log::Error("failed to remove docroots watch rule", {{"path", watchPath}, {"error", removed.error()}});
  } else {
    log::Info("removed docroots watch rule", {{"path", watchPath}, {"rule_key", configWatchKey}});
  }
  StopPipeline(pipeline);
  // The other tasks are not waited for; they end with the process.
  ::_exit(0);
}
