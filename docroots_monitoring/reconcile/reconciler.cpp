#include "reconcile/reconciler.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <optional>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/ratelimit.hpp"
#include "base/paths.hpp"
#include "health.hpp"

namespace penbox {
namespace {

using docroots::Identity;
using docroots::IdentityOf;
using docroots::IdentityText;
using docroots::StateRecord;

// Watch paths at or above the base directory: never looked at.
constexpr Identity kOutside{UINT64_MAX, UINT64_MAX - 1};

constexpr std::uint32_t kAmbiguousPath = UINT32_MAX;

// Whether the directory entry of `id` can be looked up by its identity.
bool indexable(const Identity& id) {
  return id.ino != 0 && id != kOutside && id != docroots::kUnknownIdentity;
}

std::uint64_t identityKey(std::uint64_t dev, std::uint64_t ino) {
  return ino ^ (dev * 0x9e3779b97f4a7c15ULL);
}

bool spaced(std::string_view reason) {
  return reason == kScanUnresolvedEvent || reason == kScanEventsDropped || reason == kScanKernelLost ||
         reason == kScanLogRotated || reason == kScanLogTruncated;
}

bool below(std::string_view path, std::string_view base) {
  return path.size() > base.size() && IsAtOrBelow(path, base);
}

// Watch paths below the base directory, and those outside it that a link
// on the way to a document root leads to: the audit rule covers only the
// first, so the scans are all that sees the others.
bool looked(std::string_view path, std::string_view base) {
  return below(path, base) || (!base.empty() && !IsAtOrBelow(base, path));
}

}  // namespace

Reconciler::Reconciler(CurrentStore& store, std::string statePath, std::chrono::nanoseconds period,
                       const Clock& clock, CpuClock cpu)
    : current_(store), statePath_(std::move(statePath)), period_(period), clock_(clock), cpu_(std::move(cpu)) {}

void Reconciler::SetHelpers(Helpers helpers) { helpers_ = std::move(helpers); }

void Reconciler::SetOwedSource(std::function<std::vector<std::string>()> source) {
  std::lock_guard lock(owedMu_);
  owedSource_ = std::move(source);
}

void Reconciler::Start() {
  auto stored = docroots::ReadStateFile(statePath_);
  const docroots::State none;  // a baseline: every path unknown
  if (!stored && stored.error().Is(ENOENT)) {
    log::Info("no docroots state file; taking a baseline, nobody regenerated", {{"file", statePath_}});
  } else if (!stored) {
    log::Warn("docroots state file unusable; taking a baseline, nobody regenerated",
              {{"file", statePath_}, {"error", stored.error()}});
  } else if (stored->version != docroots::kStateVersion) {
    log::Info("docroots state file of an earlier format; read, and rewritten in the current one",
              {{"file", statePath_}, {"version", stored->version}});
  }
  adopt(current_.Get(), stored ? &*stored : &none);
  if (stored && !stored->owed.empty() && !ignoreStoredOwed_) {
    log::Info("users owed a regeneration since the last stop", {{"users", stored->owed}});
    requests_.Add(stored->owed);
  }
  {
    std::lock_guard lock(reqMu_);
    if (period_.count() > 0) nextPeriodic_ = clock_.Now() + period_;
  }
  Request(kScanStart);
}

void Reconciler::Request(std::string_view reason) {
  {
    std::lock_guard lock(reqMu_);
    (spaced(reason) ? spacedReasons_ : reasons_).emplace(reason);
    ++requestGen_;
  }
  wake_.notify_one();
}

void Reconciler::StoreSwapped() {
  {
    std::lock_guard lock(reqMu_);
    swapped_ = true;
    ++requestGen_;
  }
  wake_.notify_one();
}

// Identities carry over by path text: from `stored` when given (the state
// file), else from the store adopted before. Takes idMu_ only to carry the
// identities over and to switch.
void Reconciler::adopt(const StorePtr& store, const docroots::State* stored) {
  const auto& paths = store->WatchPathToUsers;
  std::vector<bool> watched(paths.size(), false);
  for (std::uint32_t i = 0; i < paths.size(); ++i) watched[i] = looked(paths.entry(i).first, store->BaseDir);

  // The tree of the watched paths: every ancestor of a document root is a
  // watch path too, so each one's parent is one unless it is the base.
  std::vector<std::uint32_t> childFirst(paths.size() + 1, 0);
  std::vector<std::uint32_t> parentOf(paths.size(), docroots::detail::PathTable::kNotFound);
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    if (!watched[i]) continue;
    const std::uint32_t parent = paths.indexOf(SplitDirBase(paths.entry(i).first).dir);
    if (parent == docroots::detail::PathTable::kNotFound || !watched[parent]) continue;
    parentOf[i] = parent;
    ++childFirst[parent + 1];
  }
  for (std::size_t i = 1; i < childFirst.size(); ++i) childFirst[i] += childFirst[i - 1];
  std::vector<std::uint32_t> childPaths(childFirst.back());
  std::vector<std::uint32_t> fill(childFirst.begin(), childFirst.end() - 1);
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    if (parentOf[i] != docroots::detail::PathTable::kNotFound) childPaths[fill[parentOf[i]]++] = i;
  }
  parentOf = {};
  fill = {};

  std::vector<Identity> ids(paths.size(), kOutside);
  std::lock_guard lock(idMu_);
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    if (!watched[i]) continue;
    const std::string_view path = paths.entry(i).first;
    if (stored != nullptr) {
      ids[i] = stored->Find(path);
    } else if (store_) {
      const std::uint32_t old = store_->WatchPathToUsers.indexOf(path);
      ids[i] = old == docroots::detail::PathTable::kNotFound ? docroots::kUnknownIdentity : ids_[old];
      if (ids[i] == kOutside) ids[i] = docroots::kUnknownIdentity;
    } else {
      ids[i] = docroots::kUnknownIdentity;
    }
  }
  store_ = store;
  ids_ = std::move(ids);
  childFirst_ = std::move(childFirst);
  childPaths_ = std::move(childPaths);
  if (stored == nullptr) baselineUnknownLocked();
  indexLocked();
}

void Reconciler::indexLocked() {
  byIdentity_.clear();
  for (std::uint32_t i = 0; i < ids_.size(); ++i) {
    if (!indexable(ids_[i])) continue;
    auto [at, added] = byIdentity_.try_emplace(identityKey(ids_[i].dev, ids_[i].ino), i);
    if (!added) at->second = kAmbiguousPath;
  }
}

// With idMu_ held: ids_[i] becomes `id`, and the index follows. A key once
// ambiguous stays so until the next adoption; it only costs a scan.
void Reconciler::setIdLocked(std::uint32_t i, const Identity& id) {
  const Identity was = std::exchange(ids_[i], id);
  if (indexable(was)) {
    const auto at = byIdentity_.find(identityKey(was.dev, was.ino));
    if (at != byIdentity_.end() && at->second == i) byIdentity_.erase(at);
  }
  if (indexable(id)) {
    auto [at, added] = byIdentity_.try_emplace(identityKey(id.dev, id.ino), i);
    if (!added && at->second != i) at->second = kAmbiguousPath;
  }
}

std::optional<std::string> Reconciler::WatchPathOf(std::uint64_t dev, std::uint64_t ino) {
  std::lock_guard lock(idMu_);
  if (!store_) return std::nullopt;
  const auto at = byIdentity_.find(identityKey(dev, ino));
  if (at == byIdentity_.end()) return std::nullopt;
  if (at->second == kAmbiguousPath) return std::string();
  const Identity& id = ids_[at->second];
  if (id.dev != dev || id.ino != ino) return std::nullopt;
  return std::string(store_->WatchPathToUsers.entry(at->second).first);
}

// With idMu_ held: new watch paths of a reload are a change of the listing,
// not on disk; what is there now is their baseline.
void Reconciler::baselineUnknownLocked() {
  const auto& paths = store_->WatchPathToUsers;
  for (std::uint32_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] != docroots::kUnknownIdentity) continue;
    const std::string path(paths.entry(i).first);
    if (auto now = IdentityOf(path.c_str())) ids_[i] = *now;
  }
}

void Reconciler::Refresh(const std::vector<std::string>& watchPaths) {
  std::lock_guard lock(idMu_);
  if (!store_) return;
  const auto& paths = store_->WatchPathToUsers;
  std::vector<std::uint32_t> todo;
  for (const std::string& named : watchPaths) {
    const std::uint32_t i = paths.indexOf(named);
    if (i != docroots::detail::PathTable::kNotFound && ids_[i] != kOutside) todo.push_back(i);
  }
  std::string path;
  while (!todo.empty()) {
    const std::uint32_t i = todo.back();
    todo.pop_back();
    path.assign(paths.entry(i).first);
    auto now = IdentityOf(path.c_str());
    if (!now) continue;
    if (scanning_) refreshedDuringScan_.insert(i);
    if (ids_[i] == *now) continue;
    setIdLocked(i, *now);
    todo.insert(todo.end(), childPaths_.begin() + childFirst_[i], childPaths_.begin() + childFirst_[i + 1]);
  }
}

// Looks at the watch paths [begin, end) chunk by chunk, never holding idMu_
// while it looks. Only notes what it finds: the changes are applied once the
// whole scan is in, when renumbered devices can be told from changes.
void Reconciler::scanRange(const docroots::Store& store, std::uint32_t begin, std::uint32_t end, scanPart& part) {
  const auto& paths = store.WatchPathToUsers;
  std::vector<Identity> before;
  std::string path;
  for (std::uint32_t start = begin; start < end;) {
    const std::uint32_t stop = static_cast<std::uint32_t>(std::min<std::size_t>(end, std::size_t{start} + kScanChunk));
    {
      // Which paths are looked at never changes during the scan; only
      // Refresh writes the identities meanwhile.
      std::lock_guard lock(idMu_);
      before.assign(ids_.begin() + start, ids_.begin() + stop);
    }
    for (std::uint32_t i = start; i < stop; ++i) {
      const Identity was = before[i - start];
      if (was == kOutside) continue;
      ++part.looked;
      path.assign(paths.entry(i).first);
      auto now = IdentityOf(path.c_str());
      if (!now) {
        log::Debug("docroot not looked at", {{"error", now.error()}});
        continue;
      }
      // An entry still where it was, its birth time perhaps only now known:
      // its device was not renumbered.
      if (was.ino != 0 && docroots::SameEntry(was, *now) &&
          (part.devicesStill.empty() || part.devicesStill.back() != was.dev)) {
        part.devicesStill.push_back(was.dev);
      }
      if (*now == was) continue;
      part.changes.push_back({i, was, *now});
    }
    start = stop;
  }
}

std::vector<std::string> Reconciler::applyChanges(const docroots::Store& store, std::vector<scanPart>& parts) {
  const auto present = [](const Identity& id) { return id.ino != 0 && id != docroots::kUnknownIdentity; };
  // Each stored device whose paths all moved: its new number, or none when
  // some path of it shows anything but the same entry on one other device.
  std::set<std::uint64_t> still;
  for (const scanPart& part : parts) still.insert(part.devicesStill.begin(), part.devicesStill.end());
  std::map<std::uint64_t, std::optional<std::uint64_t>> moved;
  for (const scanPart& part : parts) {
    for (const auto& c : part.changes) {
      if (!present(c.before) || !present(c.after) || still.contains(c.before.dev)) continue;
      const bool sameEntry = c.after.dev != c.before.dev && c.after.ino == c.before.ino &&
                             docroots::SameEntry(c.before, Identity{c.before.dev, c.after.ino, c.after.born});
      auto& to = moved.try_emplace(c.before.dev, c.after.dev).first->second;
      if (!sameEntry || (to && *to != c.after.dev)) to.reset();
    }
  }
  std::map<std::uint64_t, std::size_t> renumbered;  // old device -> paths
  for (const auto& [dev, to] : moved) {
    if (to) renumbered[dev] = 0;
  }

  const auto& paths = store.WatchPathToUsers;
  std::vector<std::string> owners;
  static log::RateLimit changedRecords(log::Level::Info, "docroot changed while unobserved");
  std::lock_guard lock(idMu_);
  for (scanPart& part : parts) {
    std::size_t kept = 0;
    for (const auto& c : part.changes) {
      // A refresh after the look is newer than it.
      if (refreshedDuringScan_.contains(c.path)) continue;
      setIdLocked(c.path, c.after);
      if (c.before == docroots::kUnknownIdentity) continue;  // a baseline
      // The same entry, with a birth time now known: no change.
      if (docroots::SameEntry(c.before, c.after)) continue;
      if (present(c.before) && present(c.after)) {
        if (const auto it = renumbered.find(c.before.dev); it != renumbered.end()) {
          ++it->second;
          continue;
        }
      }
      part.changes[kept++] = c;
    }
    part.changes.resize(kept);
  }
  for (const auto& [dev, count] : renumbered) {
    if (count == 0) continue;
    log::Warn("docroots device renumbered; identities updated, nobody regenerated",
              {{"before", docroots::DeviceText(dev)}, {"after", docroots::DeviceText(*moved[dev])}, {"paths", count}});
  }
  // The parts in range order: the same requests and log as one thread's scan.
  for (const scanPart& part : parts) {
    for (const auto& c : part.changes) {
      const auto [where, users] = paths.entry(c.path);
      for (const std::string& user : users) {
        const std::string one[] = {user};
        changedRecords.Write({{"user", user},
                              {"path", where},
                              {"before", IdentityText(c.before)},
                              {"after", IdentityText(c.after)}},
                             one);
        owners.push_back(user);
      }
    }
  }
  return owners;
}

std::chrono::nanoseconds Reconciler::scan(const std::string& reason) {
  const Moment began = clock_.Now();
  const std::chrono::nanoseconds cpuBefore = cpu_();
  StorePtr store;
  {
    std::lock_guard lock(idMu_);
    store = store_;
    scanning_ = true;
    refreshedDuringScan_.clear();
  }
  const auto& paths = store->WatchPathToUsers;
  const std::size_t count = paths.size();
  const std::size_t chunks = (count + kScanChunk - 1) / kScanChunk;
  const auto rangeCount = static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>({kMaxScanRanges, std::thread::hardware_concurrency(), chunks})));
  const auto bound = [&](unsigned t) { return static_cast<std::uint32_t>(count * t / rangeCount); };
  // The ranges are taken in turn by whoever comes first. A helper that
  // comes after the last range was taken finds nothing to do, so the
  // shared part outlives the scan.
  struct shared {
    StorePtr store;
    std::vector<scanPart> parts;
    std::atomic<unsigned> next{0};
    std::mutex mu;
    std::condition_variable done;
    unsigned finished = 0;  // guarded by mu
  };
  const auto ranges = std::make_shared<shared>();
  ranges->store = store;
  ranges->parts.resize(rangeCount);
  // A helper counts its own CPU time; the task's is counted around the scan.
  const auto takeRanges = [this, bound, rangeCount](shared& s, bool helper) {
    for (unsigned t; (t = s.next.fetch_add(1)) < rangeCount;) {
      const std::chrono::nanoseconds before = helper ? cpu_() : std::chrono::nanoseconds{};
      scanRange(*s.store, bound(t), bound(t + 1), s.parts[t]);
      if (helper) s.parts[t].cpu = cpu_() - before;
      std::lock_guard lock(s.mu);
      if (++s.finished == rangeCount) s.done.notify_all();
    }
  };
  if (helpers_) {
    for (unsigned t = 1; t < rangeCount; ++t) {
      // The reconciler waits for every range a helper took, so `this`
      // outlives the helper's work.
      helpers_([ranges, takeRanges] { takeRanges(*ranges, true); });
    }
  }
  takeRanges(*ranges, false);
  {
    std::unique_lock lock(ranges->mu);
    ranges->done.wait(lock, [&] { return ranges->finished == rangeCount; });
  }
  std::vector<scanPart>& parts = ranges->parts;
  std::size_t looked = 0, changedPaths = 0;
  for (const scanPart& part : parts) looked += part.looked;
  const std::vector<std::string> owners = applyChanges(*store, parts);
  for (const scanPart& part : parts) changedPaths += part.changes.size();
  {
    std::lock_guard lock(idMu_);
    scanning_ = false;
    refreshedDuringScan_.clear();
  }
  requests_.Add(owners);
  std::vector<std::string_view> distinct(owners.begin(), owners.end());
  std::sort(distinct.begin(), distinct.end());
  DaemonHealth().usersChangedUnobserved.fetch_add(
      static_cast<std::uint64_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin()),
      std::memory_order_relaxed);
  DaemonHealth().countScan(reason);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().mono - began.mono);
  log::Info("docroots scan", {{"reason", reason},
                              {"paths", looked},
                              {"changed", changedPaths},
                              {"duration_ms", static_cast<std::int64_t>(took.count())}});
  if (auto written = WriteState(); !written) {
    log::Error("failed to write docroots state; the file there is left as it was", {{"error", written.error()}});
  }
  std::chrono::nanoseconds cost = cpu_() - cpuBefore;
  for (const scanPart& part : parts) cost += part.cpu;
  return cost;
}

std::vector<StateRecord> Reconciler::stateRecordsLocked(const docroots::SipKey& key) const {
  std::vector<StateRecord> records;
  if (!store_) return records;
  const auto& paths = store_->WatchPathToUsers;
  records.reserve(ids_.size());
  for (std::uint32_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == kOutside) continue;
    records.push_back({docroots::PathHash(key, paths.entry(i).first), ids_[i]});
  }
  return records;
}

Status Reconciler::WriteState() {
  docroots::State state;
  // A new key for each write: what one file gave away says nothing of the next.
  if (auto drawn = docroots::SystemRandom(state.key); !drawn) {
    return Fail(Error::Wrap(fmt::format("write state {}", statePath_), drawn.error()));
  }
  // The identities first, the owed users after them: an event's users are
  // owed before its identities are refreshed, so a user whose new identity
  // is written here is among the owed read below.
  {
    std::lock_guard lock(idMu_);
    state.records = stateRecordsLocked(state.key);
  }
  std::set<std::string> owed;
  for (auto& user : requests_.Waiting()) owed.insert(std::move(user));
  {
    std::lock_guard lock(owedMu_);
    if (owedSource_) {
      for (auto& user : owedSource_()) owed.insert(std::move(user));
    }
  }
  state.owed.assign(owed.begin(), owed.end());
  auto written = docroots::WriteStateFile(statePath_, std::move(state));
  if (written && afterStateWrite_) afterStateWrite_();
  return written;
}

void Reconciler::SetAfterStateWrite(std::function<void()> after) { afterStateWrite_ = std::move(after); }

SteadyTime Reconciler::NextDue() const {
  std::lock_guard lock(reqMu_);
  SteadyTime due = kNoDeadline;
  if (period_.count() > 0 && nextPeriodic_.set) due = nextPeriodic_.mono;
  if (!spacedReasons_.empty()) due = std::min(due, nextSpacedScan_.set ? nextSpacedScan_.mono : SteadyTime{});
  return due;
}

void Reconciler::RunDue() {
  std::lock_guard run(runMu_);
  if (stopped_) return;
  bool swapped = false;
  bool tenants = false;  // whether tenants' requests are among the reasons
  std::set<std::string, std::less<>> reasons;
  {
    std::lock_guard lock(reqMu_);
    const Moment now = clock_.Now();
    swapped = std::exchange(swapped_, false);
    reasons.swap(reasons_);
    if (period_.count() > 0 && nextPeriodic_.set && !now.Before(nextPeriodic_)) reasons.emplace(kScanPeriodic);
    // A scan that runs anyway answers the waiting ones too.
    if (!spacedReasons_.empty() && (!reasons.empty() || !now.Before(nextSpacedScan_))) {
      reasons.merge(spacedReasons_);
      spacedReasons_.clear();
      tenants = true;
    }
  }
  if (swapped) adopt(current_.Get(), nullptr);
  if (reasons.empty()) return;
  const std::chrono::nanoseconds cost = scan(fmt::format("{}", fmt::join(reasons, ",")));
  std::lock_guard lock(reqMu_);
  const Moment end = clock_.Now();
  if (period_.count() > 0) nextPeriodic_ = end + period_;
  if (tenants) nextSpacedScan_ = end + TenantWorkSpacing(cost, kTenantScanSpacing);
}

void Reconciler::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(reqMu_);
      seen = requestGen_;
    }
    // Whatever arrives from here on wakes the wait below.
    RunDue();
    const SteadyTime due = NextDue();
    std::unique_lock lock(reqMu_);
    const auto arrived = [this, seen] { return requestGen_ != seen; };
    if (due == kNoDeadline) {
      wake_.wait(lock, stop, arrived);
    } else {
      wake_.wait_until(lock, stop, due, arrived);
    }
  }
}

void Reconciler::Stop() {
  std::lock_guard run(runMu_);
  stopped_ = true;
  if (auto written = WriteState(); !written) {
    log::Error("failed to write docroots state; the file there is left as it was", {{"error", written.error()}});
  }
}

}  // namespace penbox
