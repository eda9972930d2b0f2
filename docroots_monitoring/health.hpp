#pragma once
// What the daemon has done since it started, as counters that its parts bump
// and the status report reads. Relaxed atomics: the figures are shown to an
// operator, never used to order anything.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace penbox {

struct Health {
  // Fixed label texts: whatever text a part reports, a metric's label is one
  // of these, so nothing from outside reaches them. The last is "other".
  static constexpr std::array<std::string_view, 10> kBlindWindowKinds{
      "auditd-restarted", "rule-restored", "watch-restored", "kernel-lost",  "events-dropped",
      "log-truncated",    "log-rotated",   "log-read-error", "log-long-line", "other"};
  static constexpr std::array<std::string_view, 13> kScanReasons{
      "start",            "periodic",      "unresolved-event", "events-dropped", "kernel-lost",
      "auditd-restarted", "rule-restored", "watch-restored",   "log-truncated",  "log-rotated",
      "log-read-error",   "log-long-line", "other"};

  std::atomic<std::uint64_t> eventsHandled{0};
  std::atomic<std::uint64_t> ruleEvents{0};  // those of the base directory's rule (not the watch's)
  std::atomic<std::uint64_t> regenerationsSucceeded{0};
  std::atomic<std::uint64_t> regenerationsFailed{0};  // the timed-out ones included
  std::atomic<std::uint64_t> regenerationsTimedOut{0};
  // Wall-clock seconds since the epoch of the last read that delivered audit
  // lines; 0 before the first.
  std::atomic<std::int64_t> lastAuditLineAt{0};
  // Complete events the assembler dropped because its pool was full.
  std::atomic<std::uint64_t> eventsDropped{0};
  // Blind windows that ended, by kind (kBlindWindowKinds).
  std::array<std::atomic<std::uint64_t>, kBlindWindowKinds.size()> blindWindows{};
  // Docroot scans, by each reason that asked for one (kScanReasons).
  std::array<std::atomic<std::uint64_t>, kScanReasons.size()> scans{};
  // Owners that scans found owed a regeneration for a change no event showed.
  std::atomic<std::uint64_t> usersChangedUnobserved{0};
  // Audit log checkpoints written.
  std::atomic<std::uint64_t> checkpointWrites{0};
  // Audit log lines read again at start, from the checkpoint on.
  std::atomic<std::uint64_t> linesReplayed{0};
  // The kernel's count of audit records lost since boot, as last read.
  std::atomic<std::uint64_t> kernelLost{0};

  static void bump(std::atomic<std::uint64_t>& counter) noexcept {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  // A blind window of `kind` ended; kinds not listed count as "other".
  void countBlindWindow(std::string_view kind) noexcept { bump(blindWindows[indexIn(kBlindWindowKinds, kind)]); }
  // A scan ran for `reasons` (one, or several joined by ","): each counts.
  void countScan(std::string_view reasons) noexcept {
    while (!reasons.empty()) {
      const std::size_t comma = reasons.find(',');
      bump(scans[indexIn(kScanReasons, reasons.substr(0, comma))]);
      reasons = comma == std::string_view::npos ? std::string_view() : reasons.substr(comma + 1);
    }
  }

 private:
  template <std::size_t N>
  static std::size_t indexIn(const std::array<std::string_view, N>& labels, std::string_view text) noexcept {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (labels[i] == text) return i;
    }
    return N - 1;
  }
};

// Whether the daemon can see what it watches: each unset while unknown.
struct RuleState {
  std::optional<bool> auditdRunning;
  std::optional<bool> ruleListed;
  std::optional<bool> watchListed;
};
using RuleStateProvider = std::function<RuleState()>;

// The daemon's one instance; parts in other folders bump it without being
// handed a reference through every constructor.
inline Health& DaemonHealth() noexcept {
  static Health health;
  return health;
}

}  // namespace penbox
