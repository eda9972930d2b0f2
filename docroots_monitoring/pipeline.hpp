#pragma once
// The monitoring pipeline: the tailer, the first docroot load, the event
// assembler, the reload debouncer and the keeper of the audit rules, each on
// a task of its own, and the objects they share. The pipeline owns all of
// it; the daemon ends its process without destroying the pipeline, so the
// tasks are never waited for.

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/queue.hpp"
#include "current_store.hpp"
#include "handler/handler.hpp"
#include "health.hpp"
#include "reload_debouncer.hpp"
#include "rule_keeper.hpp"
#include "signals.hpp"
#include "watcher/auditd/config.hpp"
#include "watcher/parser.hpp"
#include "watcher/tailer.hpp"

namespace penbox {

// The audit key of the watch on the users configuration root.
inline constexpr std::string_view configWatchKey = "penbox_docroots_config_monitoring";
// Lets the tailer open the log before the first load runs the control tool.
inline constexpr std::chrono::milliseconds kTailerHeadStart{100};

struct Pipeline {
  // The one cancellation signal of the assembler, the debouncer and the keeper.
  std::stop_source cancel;
  std::unique_ptr<watcher::Tailer> tailer;
  std::unique_ptr<CurrentStore> store;
  std::unique_ptr<watcher::LogParser> parser;
  BoundedQueue<std::string> reloadRequests{kReloadQueueCapacity};
  std::unique_ptr<ReloadDebouncer> debouncer;
  std::unique_ptr<RuleKeeper> keeper;
  std::shared_ptr<handler::RegenTrigger> trigger = handler::RegenTrigger::Create(handler::kRegenCooldown);
  BoundedQueue<int> signals{kSignalQueueCapacity};
  // Whether the audit daemon runs and the rule and watch are listed, for
  // the status line; empty: unknown.
  RuleStateProvider ruleState;
  // Declared last: destroyed first, before what they use.
  std::jthread tailerTask, parserTask, debouncerTask, keeperTask;
};

// Starts every task in the documented order, then the keeper of the rule
// and of the watch on `watchPath`. Nothing, after an error record, when the
// first load fails ("failed to load docroots") or a task cannot start.
std::unique_ptr<Pipeline> StartPipeline(const auditd::Config& cfg, const std::string& watchPath);

// Sets the cancellation signal and closes the tailer; waits for nothing.
// The keeper is stopped before that, when the rules are removed.
void StopPipeline(Pipeline& pipeline);

}  // namespace penbox
