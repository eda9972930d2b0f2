/*
 * Turns the daemon's counters and state into metric lines and puts them in a file for a collector
 * to read. CollectMetrics copies the live values into one MetricsFigures, and MetricsText works
 * from that copy alone, so formatting touches no shared counter. WriteMetricsFile checks the
 * folder, fills a temporary beside the target and renames it over the old file, so a reader meets
 * the old text or the new one, whole. MetricsWriter drives this through callables given to its
 * constructor: Start puts Tick on a timer, and Stop removes that job before one last Tick.
 */
#include "metrics.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/owned.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/ratelimit.hpp"
#include "floods.hpp"

#ifndef PENBOX_VERSION
// Used when the build defines no version; it then shows up as the label of build_info.
#define PENBOX_VERSION "unknown"
#endif

namespace penbox {
namespace {

// Put in front of each name by header, sample and labelled, so callers pass the bare name, such as
// "users".
constexpr std::string_view kPrefix = "penbox_docroots_";
constexpr mode_t kMetricsFileMode = 0644;

// Appends the HELP and TYPE lines of one metric.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  // To be called once per metric, before its samples, however many labels it has. The help text
  // goes out as it is, without escaping, so it must hold no line feed or backslash.
  fmt::format_to(std::back_inserter(out), "# HELP {}{} {}\n# TYPE {}{} {}\n", kPrefix, name, help, kPrefix, name,
                 type);
}

// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string labelValue(std::string_view value) {
  // The three characters a"b come out as four, with a backslash before the quote. Without this a
  // quote in the value would end the label early and spoil the line.
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class N>
void sample(std::string& out, std::string_view name, N value) {
  fmt::format_to(std::back_inserter(out), "{}{} {}\n", kPrefix, name, value);
}

template <class N>
void labelled(std::string& out, std::string_view name, std::string_view label, std::string_view value, N n) {
  // Doubled braces in the format string stand for literal ones, so a count of 3 reads
  // penbox_docroots_scans_total{reason="start"} 3.
  fmt::format_to(std::back_inserter(out), "{}{}{{{}=\"{}\"}} {}\n", kPrefix, name, label, labelValue(value), n);
}

template <class N>
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help, N value) {
  header(out, name, type, help);
  sample(out, name, value);
}

// A counter with one sample per fixed label text, zeros included, so that
// a rate over a kind that never happened is 0 and not missing.
template <std::size_t K>
void byLabel(std::string& out, std::string_view name, std::string_view help, std::string_view label,
             const std::array<std::string_view, K>& texts, const std::array<std::uint64_t, K>& counts) {
  // Texts and counts are paired by index, so both must be in the order of the Health arrays. The
  // shared K makes arrays of different length fail to compile.
  header(out, name, "counter", help);
  for (std::size_t i = 0; i < K; ++i) labelled(out, name, label, texts[i], counts[i]);
}

// Each counter is read on its own, so the copy is not a snapshot of one moment: a bump during the
// loop may show in a later element and not in an earlier one.
template <std::size_t K>
std::array<std::uint64_t, K> loaded(const std::array<std::atomic<std::uint64_t>, K>& counters) {
  std::array<std::uint64_t, K> out{};
  for (std::size_t i = 0; i < K; ++i) out[i] = counters[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace

std::string_view DaemonVersion() { return PENBOX_VERSION; }

// A null store or an empty provider is allowed: the figures it would have given then keep the
// values MetricsFigures starts with.
MetricsFigures CollectMetrics(const Health& health, const CurrentStore* store, const RuleStateProvider& rules,
                              const SchedulerFiguresProvider& scheduler, std::int64_t startTime,
                              std::int64_t nowSeconds) {
  const auto get = [](const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  MetricsFigures f;
  f.version = DaemonVersion();
  f.startTime = startTime;
  f.eventsHandled = get(health.eventsHandled);
  f.ruleEvents = get(health.ruleEvents);
  f.eventsDropped = get(health.eventsDropped);
  f.regenerationsSucceeded = get(health.regenerationsSucceeded);
  // Has to come before the failed figure below, which subtracts the timed-out count filled in
  // here. With 5 failed runs of which 2 timed out, failed becomes 3.
  if (scheduler) f.scheduler = scheduler();
  // A timed-out run is a failed run too; the outcomes do not overlap.
  f.regenerationsFailed = get(health.regenerationsFailed) - std::min(get(health.regenerationsFailed),
                                                                     f.scheduler.regenerationsTimedOut);
  // 0 means that no audit line was read yet, and the age then counts from the start. At 1030, a
  // last line at 1000 gives 30; none since a start at 900 gives 130.
  const std::int64_t last = health.lastAuditLineAt.load(std::memory_order_relaxed);
  // A wall clock set back must not show a negative age.
  f.lastAuditLineAgeSeconds = std::max<std::int64_t>(0, nowSeconds - (last != 0 ? last : startTime));
  if (rules) f.rules = rules();
  f.blindWindows = loaded(health.blindWindows);
  f.scans = loaded(health.scans);
  f.usersChangedUnobserved = get(health.usersChangedUnobserved);
  f.kernelLost = get(health.kernelLost);
  f.linesReplayed = get(health.linesReplayed);
  f.checkpointWrites = get(health.checkpointWrites);
  f.recordsLeftOut = log::RecordsLeftOut();
  // Taken once, so that the three figures below describe the same store even if another is put in
  // use meanwhile.
  if (const StorePtr current = store != nullptr ? store->Get() : nullptr) {
    f.docroots = current->DocrootToUser.size();
    f.users = current->DocrootToUser.distinctUserCount();
    f.lastLoadTime =
        std::chrono::duration_cast<std::chrono::seconds>(current->LoadedAt.time_since_epoch()).count();
  }
  return f;
}

std::string MetricsText(const MetricsFigures& f) {
  std::string out;
  // Only a starting size to save regrowth; a longer text still fits, as the string grows.
  out.reserve(6 * 1024);
  header(out, "build_info", "gauge", "The daemon's version, in the label; always 1.");
  labelled(out, "build_info", "version", f.version, 1);
  single(out, "start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.", f.startTime);

  single(out, "events_handled_total", "counter", "Audit events handed to the dispatch loop.", f.eventsHandled);
  single(out, "rule_events_total", "counter",
         "Audit events of the base directory's rule handed to the dispatch loop (each about 1 KB of audit log).",
         f.ruleEvents);
  single(out, "events_dropped_total", "counter",
         "Audit events dropped because the assembler's pool was full; a scan follows.", f.eventsDropped);
  header(out, "regenerations_total", "counter", "Regeneration runs of the control tool, by outcome.");
  labelled(out, "regenerations_total", "outcome", "succeeded", f.regenerationsSucceeded);
  labelled(out, "regenerations_total", "outcome", "failed", f.regenerationsFailed);
  labelled(out, "regenerations_total", "outcome", "timed_out", f.scheduler.regenerationsTimedOut);
  single(out, "runs_running", "gauge", "Regeneration runs under way.", f.scheduler.runsRunning);
  single(out, "runs_queued", "gauge", "Regeneration runs waiting for a free worker or for the user's cooldown.", f.scheduler.runsQueued);
  single(out, "users_owed", "gauge", "Users owed a regeneration that has not succeeded yet.", f.scheduler.usersOwed);
  single(out, "oldest_run_age_seconds", "gauge", "Age of the oldest regeneration run under way; 0 when none runs.",
         f.scheduler.oldestRunAgeSeconds);
  single(out, "runs_spare", "gauge", "Regeneration runs under way beyond the workers, on spare workers.",
         f.scheduler.runsSpare);
  single(out, "users_backing_off", "gauge", "Users whose failed regeneration waits for its retry.",
         f.scheduler.usersBackingOff);

  single(out, "last_audit_line_age_seconds", "gauge",
         "Seconds since the last audit line was read (since the start, before the first).",
         f.lastAuditLineAgeSeconds);
  header(out, "blind", "gauge",
         "1 while the daemon cannot see changes for this cause: audit daemon down, rule or watch missing.");
  // An unset optional does not equal false, so an unknown state reads 0 here, the same as a good
  // one. Only a state known to be false gives 1.
  labelled(out, "blind", "cause", "audit_daemon_down", f.rules.auditdRunning == false ? 1 : 0);
  labelled(out, "blind", "cause", "rule_missing", f.rules.ruleListed == false ? 1 : 0);
  labelled(out, "blind", "cause", "watch_missing", f.rules.watchListed == false ? 1 : 0);
  byLabel(out, "blind_windows_total", "Blind windows that ended, by kind; each asks for a scan.", "kind",
          Health::kBlindWindowKinds, f.blindWindows);
  // A scan asked for by "start,kernel-lost" counts under both reasons, so the sum over the labels
  // can exceed the number of scans.
  byLabel(out, "scans_total", "Docroot scans, by each reason that asked for them.", "reason", Health::kScanReasons,
          f.scans);
  single(out, "users_changed_unobserved_total", "counter",
         "Users whose document roots a scan found changed while no event showed it.", f.usersChangedUnobserved);
  single(out, "kernel_audit_lost_total", "counter", "Audit records the kernel lost since boot, as last read.",
         f.kernelLost);
  single(out, "audit_lines_replayed_total", "counter",
         "Audit log lines read again at start, from the checkpoint of the last run on.", f.linesReplayed);
  single(out, "checkpoint_writes_total", "counter", "Audit log checkpoints written.", f.checkpointWrites);
  single(out, "log_records_left_out_total", "counter", "Log records left out by the rate limits.",
         f.recordsLeftOut);

  single(out, "users", "gauge", "Hosting users with document roots in the store in use.", f.users);
  single(out, "document_roots", "gauge", "Document roots in the store in use.", f.docroots);
  single(out, "last_reload_timestamp_seconds", "gauge",
         "When the store in use was loaded, in seconds since the epoch.", f.lastLoadTime);
  return out;
}

namespace {

// The metrics file's folder, opened, when the daemon may write there: the
// folder is the daemon's alone and what stands at the file's name is nothing
// or the daemon's own regular file.
Result<Fd> metricsFolder(const std::string& path) {
  const auto [dirPart, base] = SplitDirBase(path);
  // A path without a folder part means the working directory.
  const std::string dir(dirPart.empty() ? "." : dirPart);
  // The collector's folder often sits in one its own account owns: a link
  // swapped in for the folder is not followed, and everything after is
  // relative to the folder opened here.
  Fd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_PATH gives a descriptor that serves fstat and the *at calls but cannot be read or synced.
  if (!folder) return Fail(Error::FromErrno("open folder " + dir, errno));
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the folder that is checked is the one
  // written to later.
  if (::fstat(folder.get(), &st) != 0) return Fail(Error::FromErrno("stat folder " + dir, errno));
  if (auto alone = OwnedAlone(st, "folder " + dir); !alone) return Fail(alone.error());
  if (auto ours = AbsentOrOurs(folder.get(), std::string(base), path); !ours) return Fail(ours.error());
  return folder;
}

}  // namespace

// Runs the same checks as a write but creates nothing; the folder's descriptor is closed on
// return. WriteMetricsFile checks again each time, since the folder can change in between.
Status CheckMetricsFile(const std::string& path) {
  if (auto folder = metricsFolder(path); !folder) return Fail(folder.error());
  return {};
}

Status WriteMetricsFile(const std::string& path, std::string_view text) {
  const auto [dirPart, base] = SplitDirBase(path);
  // Serves the error texts only; the file work goes through the folder's descriptor.
  const std::string dir(dirPart.empty() ? "." : dirPart);
  Result<Fd> opened = metricsFolder(path);
  if (!opened) return Fail(opened.error());
  const Fd folder = std::move(*opened);
  std::string temp;
  Fd fd;
  // A random name, made with O_EXCL: nothing planted in the folder is opened.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) return Fail(Error::FromErrno("getrandom", errno));
    // For the base name m.prom and the number 255 this gives .m.prom.00000000000000ff. It lies in
    // the target's own folder because a rename cannot cross file systems.
    temp = fmt::format(".{}.{:016x}", base, random);
    fd.reset(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kMetricsFileMode));
    // Only a name already taken is worth another try; any other error would most likely come back.
    if (!fd && errno != EEXIST) return Fail(Error::FromErrno(fmt::format("create {}/{}", dir, temp), errno));
  }
  // Reached only after eight names in a row were taken, hence the fixed EEXIST.
  if (!fd) return Fail(Error::FromErrno(fmt::format("create a temporary in {}", dir), EEXIST));
  // For failures after the temporary was made, so that none is left behind. The caller builds the
  // error first, so unlinkat cannot change the errno it reports.
  const auto cleanup = [&](Error err) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return Fail(std::move(err));
  };
  // Whatever the umask: the collector reads it under an account of its own.
  if (::fchmod(fd.get(), kMetricsFileMode) != 0) return cleanup(Error::FromErrno("chmod " + temp, errno));
  if (auto written = WriteAll(fd.get(), text); !written) return cleanup(Error::Wrap("write " + temp, written.error()));
  // No fsync: after a crash a lost or empty file is only a gap in a graph,
  // and the next write replaces it.
  if (::renameat(folder.get(), temp.c_str(), folder.get(), std::string(base).c_str()) != 0) {
    return cleanup(Error::FromErrno("rename to " + path, errno));
  }
  return {};
}

// Schedules nothing; the first write waits for Start or Stop.
MetricsWriter::MetricsWriter(std::string path, Collect collect, Timer& timer, std::chrono::nanoseconds interval,
                             Write write)
    : path_(std::move(path)), collect_(std::move(collect)), timer_(timer), interval_(interval),
      write_(std::move(write)) {}

// Unlike Stop, writes nothing more. The job holds this object's address, so it must be off the
// timer before the members go. Remove is handed 0 when Start never ran or Stop came first.
MetricsWriter::~MetricsWriter() {
  std::lock_guard lock(jobMu_);
  timer_.Remove(std::exchange(job_, 0));
}

void MetricsWriter::Start() {
  std::lock_guard lock(jobMu_);
  // 0 stands for no job. A second Start would otherwise add another job and lose the first one's
  // number, which is needed to remove it.
  if (job_ != 0) return;
  // A stalled disk holds up only the next write: its own lane.
  job_ = timer_.AddBlocking([this](SteadyTime now) {
    Tick();
    // Counted from the time the job was given, not from the end of Tick: with an interval of 15
    // seconds and a Tick of 2, the next falls due 13 seconds after this one ends.
    return now + interval_;
  });
}

void MetricsWriter::Stop() {
  {
    std::lock_guard lock(jobMu_);
    timer_.Remove(std::exchange(job_, 0));
  }
  // Leaves the final figures in the file and tells the rate limits that the daemon is stopping. It
  // runs outside jobMu_, which guards only job_, so a slow write does not hold that lock.
  Tick(true);
}

// Uses lastError_ without a lock, so it relies on no two calls overlapping.
void MetricsWriter::Tick(bool stopping) {
  log::FlushRateLimits(stopping);
  RuleFloods().Flush(stopping);
  // Comes after the flushes, so these keep running on schedule when no metrics file is configured.
  if (path_.empty()) return;
  if (auto written = write_(path_, MetricsText(collect_())); !written) {
    // Once per cause: a folder that stays unwritable does not fill the log.
    if (written.error().Message() != lastError_) {
      // Failures with the texts A, A, B warn twice. A success clears the text, so a later A warns
      // again.
      lastError_ = written.error().Message();
      log::Warn("failed to write metrics file", {{"path", path_}, {"error", written.error()}});
    }
  } else if (!lastError_.empty()) {
    lastError_.clear();
    log::Info("metrics file written again", {{"path", path_}});
  }
}

}  // namespace penbox
