#pragma once
// What the daemon tells the service manager that started it: that it is
// ready, that it is stopping, and one status line kept current. Outside a
// service manager (no NOTIFY_SOCKET) every call does nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/timer.hpp"
#include "current_store.hpp"
#include "health.hpp"
#include "scheduler/scheduler.hpp"
#include "watcher/auditd/rule_keeper.hpp"

namespace penbox {

// How often the status line is looked at; it is sent only when it changed.
inline constexpr std::chrono::seconds kStatusInterval{5};

bool UnderServiceManager();
void NotifyReady();
void NotifyStopping();
void NotifyStatus(std::string_view line);

struct StatusFacts {
  std::size_t users = 0;
  std::size_t docroots = 0;
  std::uint64_t events = 0;
  std::uint64_t regenerations = 0;  // run, the failed ones included
  std::uint64_t regenerationsFailed = 0;
  std::optional<std::int64_t> lastLineAgeSeconds;  // none before the first line
  RuleState rules;
  std::optional<scheduler::Figures> runs;  // none: not shown
};

// The keeper's view as the status line shows it.
RuleState RuleStateOf(const auditd::KeeperHealth& keeper);

// The figures as they stand at `nowSeconds` (wall clock, seconds since the
// epoch). An empty provider leaves the rule state unknown.
StatusFacts CollectStatus(const Health& health, const CurrentStore& store, const RuleStateProvider& rules,
                          std::int64_t nowSeconds, std::optional<scheduler::Figures> runs = std::nullopt);

// One line for `systemctl status`; a blind window, when one is open, comes
// first so that it is not cut off in a narrow terminal.
std::string StatusLine(const StatusFacts& facts);

// A job on the daemon's timer that sends the status line at start and
// then, every interval, when it changed.
class StatusReporter {
 public:
  using Compose = std::function<std::string()>;
  using Send = std::function<void(std::string_view)>;

  // `timer` must outlive the reporter.
  StatusReporter(Compose compose, Send send, Timer& timer, std::chrono::nanoseconds interval = kStatusInterval);
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;
  ~StatusReporter();

  void Start();
  // Removes the job: no status follows once it returns.
  void Stop();

 private:
  const Compose compose_;
  const Send send_;
  Timer& timer_;
  const std::chrono::nanoseconds interval_;
  std::string sent_;  // the job's alone
  std::mutex jobMu_;
  Timer::Id job_ = 0;  // guarded by jobMu_
};

}  // namespace penbox
