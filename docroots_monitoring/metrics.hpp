#pragma once
// The daemon's figures for a fleet's monitoring: a file in the Prometheus
// text exposition format, for node_exporter's textfile collector. Written
// whole into a temporary file beside it and renamed over it, so a scrape
// never sees half of it. The file holds counts and states only, never a
// user name or a path: no label value comes from outside the daemon.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/timer.hpp"
#include "current_store.hpp"
#include "health.hpp"

namespace penbox {

// How often the file is written; a window of the rate limits is flushed on
// the same tick.
inline constexpr std::chrono::seconds kMetricsInterval{15};

// What the scheduler of regenerations reports about its runs.
struct SchedulerFigures {
  std::uint64_t runsRunning = 0;
  std::uint64_t runsQueued = 0;
  std::uint64_t usersOwed = 0;
  std::int64_t oldestRunAgeSeconds = 0;  // 0 while none runs
  std::uint64_t regenerationsTimedOut = 0;
  std::uint64_t runsSpare = 0;        // runs beyond the workers, on spare workers
  std::uint64_t usersBackingOff = 0;  // users whose failed run waits for its retry
};
using SchedulerFiguresProvider = std::function<SchedulerFigures()>;

struct MetricsFigures {
  std::string_view version;
  std::int64_t startTime = 0;  // wall clock, seconds since the epoch
  std::uint64_t eventsHandled = 0;
  std::uint64_t ruleEvents = 0;
  std::uint64_t eventsDropped = 0;
  std::uint64_t regenerationsSucceeded = 0;
  std::uint64_t regenerationsFailed = 0;
  SchedulerFigures scheduler;
  // Since the last audit line was read; since the start before the first.
  std::int64_t lastAuditLineAgeSeconds = 0;
  RuleState rules;  // unknown counts as not blind
  std::array<std::uint64_t, Health::kBlindWindowKinds.size()> blindWindows{};
  std::array<std::uint64_t, Health::kScanReasons.size()> scans{};
  std::uint64_t usersChangedUnobserved = 0;
  std::uint64_t kernelLost = 0;
  std::uint64_t linesReplayed = 0;
  std::uint64_t checkpointWrites = 0;
  std::uint64_t recordsLeftOut = 0;
  std::uint64_t users = 0;
  std::uint64_t docroots = 0;
  std::int64_t lastLoadTime = 0;  // of the store in use; 0 before the first
};

// The daemon's version as the metrics show it.
std::string_view DaemonVersion();

// The figures as they stand at `nowSeconds` (wall clock). Empty providers
// leave their figures at 0 and the rule state unknown.
MetricsFigures CollectMetrics(const Health& health, const CurrentStore* store, const RuleStateProvider& rules,
                              const SchedulerFiguresProvider& scheduler, std::int64_t startTime,
                              std::int64_t nowSeconds);

// The exposition text: for each metric a HELP and a TYPE line, then its
// samples; ends with a line feed.
std::string MetricsText(const MetricsFigures& figures);

// Writes `text` to `path` through a temporary file in the same folder, whose
// name nobody can take in advance, renamed over `path`; mode 0644, since
// the collector reads it under an account of its own. A folder that is a
// symbolic link is refused, and so is what CheckMetricsFile refuses.
Status WriteMetricsFile(const std::string& path, std::string_view text);
// Whether WriteMetricsFile may write `path`, without writing: its folder is
// the daemon's alone (of its user, not writable by group or others) and
// what stands at the name is nothing or the daemon's own regular file;
// anything else is left as it is.
Status CheckMetricsFile(const std::string& path);

// The periodic job: every interval it flushes the rate limits' summaries
// and, when a path is set, writes the file.
class MetricsWriter {
 public:
  using Collect = std::function<MetricsFigures()>;
  using Write = std::function<Status(const std::string& path, std::string_view text)>;

  // An empty `path` writes no file; the flushes still happen. The ticks
  // are a blocking job on `timer` (a write may stall with its disk), which
  // must outlive the writer. `write` writes the file.
  MetricsWriter(std::string path, Collect collect, Timer& timer, std::chrono::nanoseconds interval = kMetricsInterval,
                Write write = WriteMetricsFile);
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;
  ~MetricsWriter();

  // Adds the job, which ticks at once and then every interval.
  void Start();
  // Removes the job, then flushes and writes a last time.
  void Stop();
  // One tick: the flush, then the file.
  void Tick(bool stopping = false);

 private:
  const std::string path_;
  const Collect collect_;
  Timer& timer_;
  const std::chrono::nanoseconds interval_;
  const Write write_;
  std::string lastError_;  // of the last failed write, reported once until it changes
  std::mutex jobMu_;
  Timer::Id job_ = 0;  // guarded by jobMu_
};

}  // namespace penbox
