#pragma once
// The monitoring pipeline: the tailer, the first docroot load, the event
// assembler and the reload debouncer, each on a task of its own, and the
// objects they share. Everything here lives until the process ends.

#include <memory>
#include <stop_token>
#include <string>

#include "base/queue.hpp"
#include "current_store.hpp"
#include "reload_debouncer.hpp"
#include "rule_keeper.hpp"
#include "watcher/auditd/config.hpp"
#include "watcher/parser.hpp"
#include "watcher/tailer.hpp"

namespace penbox {

// The audit key of the watch on the users configuration root.
inline constexpr std::string_view configWatchKey = "penbox_docroots_config_monitoring";
// Lets the tailer open the log before the first load runs the control tool.
inline constexpr std::chrono::milliseconds kTailerHeadStart{100};

struct Pipeline {
  std::unique_ptr<watcher::Tailer> tailer;
  std::unique_ptr<CurrentStore> store;
  std::stop_source cancel;
  std::unique_ptr<watcher::LogParser> parser;
  BoundedQueue<std::string> reloadRequests{kReloadQueueCapacity};
  std::unique_ptr<ReloadDebouncer> debouncer;
  std::unique_ptr<RuleKeeper> keeper;
};

// Starts every task in the documented order, then the keeper of the rule
// and of the watch on `watchPath`. Returns null after logging "failed to
// load docroots" when the first load fails.
Pipeline* StartPipeline(const auditd::Config& cfg, const std::string& watchPath);

// Sets the cancellation signal and closes the tailer; waits for nothing.
// The keeper is stopped before that, when the rules are removed.
void StopPipeline(Pipeline& pipeline);

}  // namespace penbox
