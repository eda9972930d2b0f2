#pragma once
// Reconciliation of the document roots after the daemon could not see.
//
// Every watch path below the base directory (and outside it, where a link
// leads there) has a stored identity (see
// reconcile/identity.hpp). A scan looks at each path again, and the owners of
// every path whose identity changed are handed to the dispatch loop as
// regeneration requests; the new identities are stored and written to the
// state file. Scans run on a task of their own: at start, for each blind
// window that something reports, and on a period for the windows nobody can
// report. An event the dispatch loop handles refreshes its users' identities
// first, so that the next scan does not regenerate them again.
//
// When every stored path of one device now shows another device number with
// the same inodes (and birth times), the device was renumbered (file systems
// that number their devices at mount time do so across a reboot): the
// identities are updated and nobody is regenerated.
//
// The users still owed a regeneration are kept by name in the state file:
// those waiting in Requests() and those the owed source names. At the next
// start they are handed on like a scan's finds.

#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/cputime.hpp"
#include "base/queue.hpp"
#include "current_store.hpp"
#include "reconcile/identity.hpp"
#include "reconcile/regen_requests.hpp"

namespace penbox {

// Scans for reasons a tenant can bring about (an event naming what cannot be
// resolved, a flood that drops events or rotates the audit log) are spaced
// at least this far apart, and at least kTenantWorkSpacingFactor times the
// CPU time of the last such scan, so that no tenant keeps the daemon
// scanning; a later one waits, it is not dropped.
inline constexpr std::chrono::seconds kTenantScanSpacing{30};
// Paths looked at between two takings of the identities lock, so that an
// event's refresh never waits for a whole scan.
inline constexpr std::size_t kScanChunk = 4096;
// A scan's looks are spread over at most this many ranges of the watch
// paths (and never more than the host's hardware threads or the scan's
// chunks). The reconciler's task takes ranges one by one, and so do the
// scheduler's idle workers it lends them to (SetHelpers); no thread is
// started for a scan. A look is one system call whose cost is the kernel's
// (a bare lstat loop over 300,000 watch paths takes 1.0-1.3 s on an 8-core
// VM), so only more threads bring a scan of 100,000 users into its half
// second: bench/docroots/scan_bench.cpp, 1.35 s on one thread and 0.45 s on
// four (medians of 10 and 12 runs on a shared host, load 2-15).
inline constexpr unsigned kMaxScanRanges = 4;

inline constexpr std::string_view kScanStart = "start";
inline constexpr std::string_view kScanPeriodic = "periodic";
inline constexpr std::string_view kScanUnresolvedEvent = "unresolved-event";
inline constexpr std::string_view kScanEventsDropped = "events-dropped";
inline constexpr std::string_view kScanKernelLost = "kernel-lost";
inline constexpr std::string_view kScanAuditdRestarted = "auditd-restarted";
inline constexpr std::string_view kScanLogRotated = "log-rotated";
inline constexpr std::string_view kScanLogTruncated = "log-truncated";

class Reconciler {
 public:
  // `period` 0: no periodic scan. `cpu` reads the calling thread's CPU
  // time, which a scan's threads add up for its cost.
  Reconciler(CurrentStore& store, std::string statePath, std::chrono::nanoseconds period,
             const Clock& clock = SystemClock(), CpuClock cpu = ThreadCpuTime);
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Reads the state file once and takes the current store with the stored
  // identities; a missing or bad file means a baseline (with its record).
  // Then asks for the start scan.
  void Start();

  // A blind window ended, or something may have changed unseen: a scan is
  // wanted. Never waits; any thread.
  void Request(std::string_view reason);
  // The current store was replaced: its new watch paths are baselined.
  void StoreSwapped();

  // The dispatch loop: the users of an event are about to be regenerated;
  // the identities of the watch paths the event named (cleaned store keys): each
  // one's identity is taken now, and where it changed (an entry made,
  // removed or renamed), those of the watch paths below it, which moved with
  // it. The cost follows the paths named and what moved under them, not the
  // owners' other document roots. Pass the entries an event made, removed or
  // renamed; a folder something was made in is unchanged and costs one look.
  void Refresh(const std::vector<std::string>& watchPaths);
  // The watch path below the base directory whose identity, as last looked
  // at, is the directory of device `dev` and inode `ino`; none when no watch
  // path's is, and empty when more than one may be. The caller checks it
  // against the disk.
  std::optional<std::string> WatchPathOf(std::uint64_t dev, std::uint64_t ino);
  RegenRequests& Requests() noexcept { return requests_; }
  // The users owed a regeneration besides those waiting in Requests(), asked
  // each time the state is written (from the reconciler's task, or from the
  // thread that calls Stop). Set before Start.
  void SetOwedSource(std::function<std::vector<std::string>()> source);

  // Hands a piece of a scan to another thread; the scan does each piece that
  // no other thread has begun itself, so a helper that never comes costs
  // nothing but time. Set before Start; none: every piece on the task.
  using Helpers = std::function<void(std::function<void()> piece)>;
  void SetHelpers(Helpers helpers);

  // The task: waits for requests and due scans until `stop` or Stop.
  void Run(std::stop_token stop);
  // Waits for a scan under way; none runs afterwards. Then writes the state.
  void Stop();

  // One turn of the task, public so tests can drive it with a hand-moved
  // clock: adopts a swapped store, then scans for the pending reasons and
  // for those that came due.
  void RunDue();
  // When the task next wakes without a request.
  SteadyTime NextDue() const;

  Status WriteState();
  // Called after each state write that succeeded (the checkpoint is then
  // written anew). Set before Run.
  void SetAfterStateWrite(std::function<void()> after);
  // The owed users of the state file are left out at Start: a newer
  // record of them (the checkpoint) is read instead. Before Start.
  void IgnoreStoredOwed() noexcept { ignoreStoredOwed_ = true; }

 private:
  void adopt(const StorePtr& store, const docroots::State* stored);
  // What a scan found in one range.
  struct scanPart {
    std::size_t looked = 0;
    std::chrono::nanoseconds cpu{};
    struct change {
      std::uint32_t path;
      docroots::Identity before, after;
    };
    std::vector<change> changes;  // by path index
    // Devices with at least one stored path that still shows them: these
    // were not renumbered.
    std::vector<std::uint64_t> devicesStill;
  };
  // Returns the CPU time the scan took on all its threads.
  std::chrono::nanoseconds scan(const std::string& reason);
  void scanRange(const docroots::Store& store, std::uint32_t begin, std::uint32_t end, scanPart& part);
  // What a scan found, applied: renumbered devices taken over, the other
  // changes stored; the owners of the changed paths in path order.
  std::vector<std::string> applyChanges(const docroots::Store& store, std::vector<scanPart>& parts);
  std::vector<docroots::StateRecord> stateRecordsLocked(const docroots::SipKey& key) const;
  void baselineUnknownLocked();

  CurrentStore& current_;
  const std::string statePath_;
  const std::chrono::nanoseconds period_;
  const Clock& clock_;
  const CpuClock cpu_;
  RegenRequests requests_;

  // The requests and timers; guarded by reqMu_.
  mutable std::mutex reqMu_;
  std::condition_variable_any wake_;
  std::set<std::string, std::less<>> reasons_;
  std::set<std::string, std::less<>> spacedReasons_;  // waiting for kTenantScanSpacing
  bool swapped_ = false;
  std::uint64_t requestGen_ = 0;  // counts requests, so that the task sees each
  Moment nextPeriodic_;
  Moment nextSpacedScan_;  // unset: at once

  std::mutex runMu_;  // held for a whole turn
  bool stopped_ = false;

  // The identities; guarded by idMu_. ids_ runs parallel to the adopted
  // store's watch-path indexes; paths at or above the base directory hold
  // kOutside and are never looked at.
  std::mutex idMu_;
  StorePtr store_;
  std::vector<docroots::Identity> ids_;
  // Each path's watch paths one level below it:
  // childPaths_[childFirst_[i], childFirst_[i+1]).
  std::vector<std::uint32_t> childFirst_, childPaths_;
  // The watch paths by identity (device and inode mixed into one key; a
  // match is checked against ids_), for names placed by their folder.
  // kAmbiguousPath where several paths share a key.
  std::unordered_map<std::uint64_t, std::uint32_t> byIdentity_;
  void setIdLocked(std::uint32_t i, const docroots::Identity& id);
  void indexLocked();
  bool scanning_ = false;
  std::unordered_set<std::uint32_t> refreshedDuringScan_;

  std::mutex owedMu_;
  std::function<std::vector<std::string>()> owedSource_;
  Helpers helpers_;
  std::function<void()> afterStateWrite_;
  bool ignoreStoredOwed_ = false;
};

}  // namespace penbox
