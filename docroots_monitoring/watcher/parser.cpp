#include "watcher/parser.hpp"

#include "base/logger.hpp"

namespace penbox::watcher {
namespace {

// Most lines taken from the lines queue at once: all it holds. Under load
// the events of a whole queue then cross in one hand-over, and the tailer
// is woken once per half queue.
constexpr std::size_t kLineBatch = kLinesQueueCapacity;

}  // namespace

LogParser::LogParser(std::string_view basedir, const std::vector<std::string>& keys, LineQueue& lines,
                     Timer& timer)
    : lines_(lines), timer_(timer), assembler_(basedir, keys, timer.clock()) {}

LogParser::~LogParser() {
  janitorLink_.reset();
  timer_.Remove(janitorJob_);
}

std::unique_ptr<LogParser> NewLogParser(std::string_view basedir, const std::vector<std::string>& keys,
                                        LineQueue& lines, Timer& timer) {
  return std::make_unique<LogParser>(basedir, keys, lines, timer);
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
  nextSweep_ = timer_.clock().Now().mono + kJanitorInterval;
  janitorJob_ = timer_.Add([this](SteadyTime now) { return janitor(now); });
  janitorLink_.emplace(std::move(stop), std::function<void()>([this] { timer_.Remove(janitorJob_); }));
}

SteadyTime LogParser::janitor(SteadyTime now) {
  if (now < nextSweep_) return nextSweep_;
  // Ticks keep their phase; ticks missed while a sweep ran are dropped.
  while (nextSweep_ <= now) nextSweep_ += kJanitorInterval;
  assembler_.sweepStale(assembler_.nowSeconds());
  return nextSweep_;
}

}  // namespace penbox::watcher
