#include "pipeline.hpp"

#include <thread>

#include "base/paths.hpp"
#include "docroots/loader.hpp"
#include "base/logger.hpp"
#include "reload_debouncer.hpp"

namespace penbox {

Pipeline* StartPipeline(const auditd::Config& cfg, const std::string& watchPath) {
  // Nothing here is freed: the tasks use it until the process ends.
  auto* p = new Pipeline;

  p->tailer = watcher::NewTailer(cfg.LogFile);
  std::thread([tailer = p->tailer.get()] {
    if (auto st = tailer->Run(); !st) log::Error("tailer stopped with error", {{"error", st.error()}});
  }).detach();

  std::this_thread::sleep_for(kTailerHeadStart);

  auto first = docroots::Load(cfg.BaseDir);
  if (!first) {
    log::Error("failed to load docroots", {{"error", first.error()}});
    return nullptr;
  }
  const StorePtr store = *first;
  log::Info("docroots loaded", {{"count", store->DocrootToUser.size()}, {"users", docrootUserCount(*store)}});
  p->store = std::make_unique<CurrentStore>(store);

  p->parser = watcher::NewLogParser(std::string(BaseName(cfg.LogFile)), cfg.BaseDir,
                                          {cfg.RuleKey, std::string(configWatchKey)}, p->tailer->Lines());
  p->keeper = std::make_unique<RuleKeeper>(
      cfg.BaseDir, cfg.RuleKey, watchPath, std::string(configWatchKey),
      AuditctlRuleOps(cfg.BaseDir, cfg.RuleKey, watchPath, std::string(configWatchKey)));
  p->parser->OnRuleRemoved([keeper = p->keeper.get()](std::string_view) { keeper->Notify(); });
  std::thread([parser = p->parser.get(), stop = p->cancel.get_token()] { parser->Run(stop); }).detach();

  p->debouncer = std::make_unique<ReloadDebouncer>(p->reloadRequests, *p->store,
                                                   [baseDir = cfg.BaseDir] { return docroots::Load(baseDir); });
  std::thread([debouncer = p->debouncer.get(), stop = p->cancel.get_token()] { debouncer->Run(stop); }).detach();
  std::thread([keeper = p->keeper.get(), stop = p->cancel.get_token()] { keeper->Run(stop); }).detach();
  return p;
}

void StopPipeline(Pipeline& pipeline) {
  pipeline.cancel.request_stop();
  pipeline.tailer->Close();
}

}  // namespace penbox
