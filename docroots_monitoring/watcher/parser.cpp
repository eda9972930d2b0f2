#include "watcher/parser.hpp"

#include "base/logger.hpp"
#include "base/task.hpp"

namespace penbox::watcher {
namespace {

// Most lines taken from the lines queue at once: all it holds. Under load
// the events of a whole queue then cross in one hand-over, and the tailer
// is woken once per half queue.
constexpr std::size_t kLineBatch = kLinesQueueCapacity;

}  // namespace

LogParser::LogParser(std::string_view basedir, const std::vector<std::string>& keys, LineQueue& lines,
                     const Clock& clock)
    : lines_(lines), clock_(clock), assembler_(basedir, keys, clock) {}

LogParser::~LogParser() {
  janitorLink_.reset();
  if (janitor_.joinable()) {
    janitor_.request_stop();
    janitor_.join();
  }
}

std::unique_ptr<LogParser> NewLogParser(std::string_view basedir, const std::vector<std::string>& keys,
                                        LineQueue& lines, const Clock& clock) {
  return std::make_unique<LogParser>(basedir, keys, lines, clock);
}

void LogParser::OnRuleRemoved(std::function<void(std::string_view key)> hook) {
  assembler_.OnRuleRemoved(std::move(hook));
}

void LogParser::OnDaemonStart(std::function<void()> hook) { assembler_.OnDaemonStart(std::move(hook)); }

void LogParser::OnEventsDropped(std::function<void(std::size_t dropped)> hook) {
  assembler_.OnEventsDropped(std::move(hook));
}

void LogParser::Run(std::stop_token stop) {
  std::call_once(janitorStarted_, [&] { startJanitor(stop); });
  // Lines are taken in batches: one lock and at most one wake-up per batch
  // instead of per line.
  std::vector<Line> batch;
  batch.reserve(kLineBatch);
  while (true) {
    batch.clear();
    if (lines_.PopAll(batch, kLineBatch) == 0) return;  // closed and drained
    EventBatch completed;
    if (auto spent = spent_.TryPop()) {
      completed = std::move(*spent);
      completed.clear();
    }
    assembler_.parseLines(batch, completed);
    if (!completed.empty() && !events_.Push(std::move(completed), stop)) return;
  }
}

// The janitor lives until the caller's cancellation signal (or until this
// parser is destroyed), not until Run returns.
void LogParser::startJanitor(std::stop_token stop) {
  if (auto started = StartTask(janitor_, [this](std::stop_token own) { janitor(std::move(own)); }); !started) {
    // Without it, stale entries stay until the pool is full.
    log::Error("failed to start task", {{"task", "janitor"}, {"error", started.error()}});
    return;
  }
  janitorLink_.emplace(std::move(stop), std::function<void()>([this] { janitor_.request_stop(); }));
}

void LogParser::janitor(std::stop_token stop) {
  SteadyTime next = clock_.Now().mono + kJanitorInterval;
  while (clock_.SleepUntil(next, stop)) {
    // Ticks keep their phase; ticks missed while a sweep ran are dropped.
    const SteadyTime now = clock_.Now().mono;
    while (next <= now) next += kJanitorInterval;
    assembler_.sweepStale(assembler_.nowSeconds());
  }
}

}  // namespace penbox::watcher
