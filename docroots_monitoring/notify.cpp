/*
 * Turns the daemon's counters, its current store and the rule state into one line of text and
 * passes it, with the ready and stopping notices, to systemd through sd_notify. CollectStatus
 * gathers the figures, StatusLine formats them and reads nothing else, and StatusReporter runs a
 * compose callback on a timer job. The job remembers the last text it sent; Start and Stop share
 * the job's id under a mutex.
 */
#include "notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace penbox {
namespace {

// The 0 leaves NOTIFY_SOCKET in the environment; otherwise the first notice would unset it and
// later ones would find no socket.
void notify(const std::string& message) {
  // A manager that went away cannot be told; the daemon works on regardless.
  (void)sd_notify(0, message.c_str());
}

}  // namespace

bool UnderServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void NotifyReady() { notify("READY=1"); }
void NotifyStopping() { notify("STOPPING=1"); }
void NotifyStatus(std::string_view line) { notify(fmt::format("STATUS={}", line)); }

RuleState RuleStateOf(const auditd::KeeperHealth& keeper) {
  RuleState state{std::nullopt, keeper.ruleListed, keeper.watchListed};
  // Left empty while the audit status is unknown, so that StatusLine does not report the audit
  // daemon as down without evidence.
  if (keeper.auditStatusKnown) state.auditdRunning = keeper.auditDaemonRunning;
  return state;
}

StatusFacts CollectStatus(const Health& health, const CurrentStore& store, const RuleStateProvider& rules,
                          std::int64_t nowSeconds, std::optional<scheduler::Figures> runs) {
  StatusFacts facts;
  facts.runs = runs;
  // One pointer serves both counts, so they describe the same store; with no store yet both stay
  // 0.
  if (const StorePtr current = store.Get()) {
    facts.docroots = current->DocrootToUser.size();
    facts.users = current->DocrootToUser.distinctUserCount();
  }
  facts.events = health.eventsHandled.load(std::memory_order_relaxed);
  facts.regenerationsFailed = health.regenerationsFailed.load(std::memory_order_relaxed);
  // The failed count is loaded once and reused, so the total is never below it: 40 succeeded and 2
  // failed show as "42 regenerations (2 failed)".
  facts.regenerations = health.regenerationsSucceeded.load(std::memory_order_relaxed) + facts.regenerationsFailed;
  if (const std::int64_t last = health.lastAuditLineAt.load(std::memory_order_relaxed); last != 0) {
    // A wall clock set back must not show a negative age.
    facts.lastLineAgeSeconds = nowSeconds > last ? nowSeconds - last : 0;
  }
  if (rules) facts.rules = rules();
  return facts;
}

std::string StatusLine(const StatusFacts& facts) {
  std::vector<std::string_view> blind;
  // Comparing with false matches only a known false; a plain negation would also count an unknown
  // state as blind.
  if (facts.rules.auditdRunning == false) blind.push_back("audit daemon down");
  if (facts.rules.ruleListed == false) blind.push_back("rule missing");
  if (facts.rules.watchListed == false) blind.push_back("watch missing");
  std::string line;
  if (!blind.empty()) line = fmt::format("BLIND: {}; ", fmt::join(blind, ", "));
  line += fmt::format("{} users, {} document roots; {} events, {} regenerations ({} failed); ", facts.users,
                      facts.docroots, facts.events, facts.regenerations, facts.regenerationsFailed);
  if (facts.lastLineAgeSeconds) {
    line += fmt::format("last audit line {}s ago", *facts.lastLineAgeSeconds);
  } else {
    line += "no audit line read yet";
  }
  if (const auto& runs = facts.runs) {
    line += fmt::format("; runs: {} under way", runs->running);
    if (runs->spare > 0) line += fmt::format(" ({} on spare workers)", runs->spare);
    // Trailing runs are shown as queued: 2 queued and 1 trailing give "3 queued".
    line += fmt::format(", {} queued, {} owed", runs->queued + runs->trailing, runs->owed);
    if (runs->backingOff > 0) line += fmt::format(" ({} backing off)", runs->backingOff);
    if (runs->oldestRunAge) {
      line += fmt::format(", oldest {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(*runs->oldestRunAge).count());
    }
  }
  return line;
}

StatusReporter::StatusReporter(Compose compose, Send send, Timer& timer, std::chrono::nanoseconds interval)
    : compose_(std::move(compose)), send_(std::move(send)), timer_(timer), interval_(interval) {}

StatusReporter::~StatusReporter() { Stop(); }

void StatusReporter::Start() {
  std::lock_guard lock(jobMu_);
  // A second Start must not add another job, whose id would overwrite the first and leave that one
  // beyond Stop's reach.
  if (job_ != 0) return;
  // The service manager may be slow to take the datagram: its own lane.
  job_ = timer_.AddBlocking([this](SteadyTime now) {
    if (std::string line = compose_(); line != sent_) {
      send_(line);
      sent_ = std::move(line);
    }
    return now + interval_;
  });
}

void StatusReporter::Stop() {
  std::lock_guard lock(jobMu_);
  // The id is reset as it is handed over, so Start can add a job again and the destructor's Stop
  // after an explicit one does not reuse a stale id.
  timer_.Remove(std::exchange(job_, 0));
}

}  // namespace penbox
