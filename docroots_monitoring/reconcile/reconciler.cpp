#include "reconcile/reconciler.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/task.hpp"
#include "health.hpp"

namespace penbox {
namespace {

using docroots::Identity;
using docroots::IdentityOf;
using docroots::IdentityText;
using docroots::StateRecord;

// Watch paths at or above the base directory: never looked at.
constexpr Identity kOutside{UINT64_MAX, UINT64_MAX - 1};

bool spaced(std::string_view reason) {
  return reason == kScanUnresolvedEvent || reason == kScanEventsDropped || reason == kScanKernelLost;
}

bool below(std::string_view path, std::string_view base) {
  return path.size() > base.size() && IsAtOrBelow(path, base);
}

}  // namespace

void RegenRequests::Add(const std::vector<std::string>& users) {
  if (users.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& user : users) {
    if (members_.insert(user).second) users_.push_back(user);
  }
  for (const auto& n : notifiers_) n->Notify();
}

std::vector<std::string> RegenRequests::TakeAll() {
  std::lock_guard lock(mu_);
  members_.clear();
  return std::exchange(users_, {});
}

void RegenRequests::Attach(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lock(mu_);
  notifiers_.push_back(std::move(notifier));
}

Reconciler::Reconciler(CurrentStore& store, std::string statePath, std::chrono::nanoseconds period,
                       const Clock& clock)
    : current_(store), statePath_(std::move(statePath)), period_(period), clock_(clock) {}

void Reconciler::Start() {
  auto stored = docroots::ReadStateFile(statePath_);
  const std::vector<StateRecord> none;  // a baseline: every path unknown
  if (!stored && stored.error().Is(ENOENT)) {
    log::Info("no docroots state file; taking a baseline, nobody regenerated", {{"file", statePath_}});
  } else if (!stored) {
    log::Warn("docroots state file unusable; taking a baseline, nobody regenerated",
              {{"file", statePath_}, {"error", stored.error()}});
  }
  adopt(current_.Get(), stored ? &*stored : &none);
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
void Reconciler::adopt(const StorePtr& store, const std::vector<StateRecord>* stored) {
  const auto& paths = store->WatchPathToUsers;
  std::vector<std::uint32_t> first(store->UserCount() + 1, 0);
  std::vector<bool> watched(paths.size(), false);
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    const auto [path, users] = paths.entry(i);
    if (!below(path, store->BaseDir)) continue;
    watched[i] = true;
    for (const auto* u = users.idsBegin(); u != users.idsEnd(); ++u) ++first[*u + 1];
  }
  for (std::size_t u = 1; u < first.size(); ++u) first[u] += first[u - 1];
  std::vector<std::uint32_t> userPaths(first.back());
  std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    if (!watched[i]) continue;
    const docroots::UserSet users = paths.entry(i).second;
    for (const auto* u = users.idsBegin(); u != users.idsEnd(); ++u) userPaths[fill[*u]++] = i;
  }
  fill = {};
  std::vector<docroots::UserId> byName(store->UserCount());
  for (docroots::UserId u = 0; u < byName.size(); ++u) byName[u] = u;
  std::sort(byName.begin(), byName.end(),
            [&](docroots::UserId a, docroots::UserId b) { return store->UserName(a) < store->UserName(b); });

  std::vector<Identity> ids(paths.size(), kOutside);
  std::lock_guard lock(idMu_);
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    if (!watched[i]) continue;
    const std::string_view path = paths.entry(i).first;
    if (stored != nullptr) {
      ids[i] = docroots::FindStored(*stored, docroots::PathHash(path));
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
  userFirst_ = std::move(first);
  userPaths_ = std::move(userPaths);
  usersByName_ = std::move(byName);
  if (stored == nullptr) baselineUnknownLocked();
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

void Reconciler::Refresh(const std::string& user) {
  std::lock_guard lock(idMu_);
  if (!store_) return;
  const auto it = std::lower_bound(usersByName_.begin(), usersByName_.end(), user,
                                   [&](docroots::UserId u, const std::string& name) {
                                     return store_->UserName(u) < name;
                                   });
  if (it == usersByName_.end() || store_->UserName(*it) != user) return;
  const auto& paths = store_->WatchPathToUsers;
  for (std::uint32_t k = userFirst_[*it]; k < userFirst_[*it + 1]; ++k) {
    const std::uint32_t i = userPaths_[k];
    const std::string path(paths.entry(i).first);
    if (auto now = IdentityOf(path.c_str())) ids_[i] = *now;
    if (scanning_) refreshedDuringScan_.push_back(i);
  }
}

void Reconciler::Regenerated(const std::string& user) {
  std::lock_guard lock(idMu_);
  owed_.erase(user);
}

// Looks at the watch paths [begin, end) chunk by chunk, never holding idMu_
// while it looks; the changes found are stored at once and the owners owed.
void Reconciler::scanRange(const docroots::Store& store, std::uint32_t begin, std::uint32_t end, scanPart& part) {
  const auto& paths = store.WatchPathToUsers;
  std::vector<Identity> seen;
  std::string path;
  for (std::uint32_t start = begin; start < end;) {
    const std::uint32_t stop = static_cast<std::uint32_t>(std::min<std::size_t>(end, std::size_t{start} + kScanChunk));
    seen.assign(stop - start, kOutside);
    {
      // Which paths are looked at never changes during the scan; only
      // Refresh writes the identities meanwhile.
      std::lock_guard lock(idMu_);
      for (std::uint32_t i = start; i < stop; ++i) seen[i - start] = ids_[i] == kOutside ? kOutside : Identity{};
    }
    for (std::uint32_t i = start; i < stop; ++i) {
      if (seen[i - start] == kOutside) continue;
      ++part.looked;
      path.assign(paths.entry(i).first);
      auto now = IdentityOf(path.c_str());
      if (!now) {
        log::Debug("docroot not looked at", {{"error", now.error()}});
        seen[i - start] = kOutside;
        continue;
      }
      seen[i - start] = *now;
    }
    std::lock_guard lock(idMu_);
    for (std::uint32_t i = start; i < stop; ++i) {
      const Identity now = seen[i - start];
      if (now == kOutside || now == ids_[i]) continue;
      // A refresh after the look is newer than it.
      if (std::find(refreshedDuringScan_.begin(), refreshedDuringScan_.end(), i) != refreshedDuringScan_.end()) {
        continue;
      }
      const Identity before = std::exchange(ids_[i], now);
      if (before == docroots::kUnknownIdentity) continue;  // a baseline
      for (const std::string& user : paths.entry(i).second) owed_.insert(user);
      part.changes.push_back({i, before, now});
    }
    start = stop;
  }
}

void Reconciler::scan(const std::string& reason) {
  const Moment began = clock_.Now();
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
  const auto threads = static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>({kMaxScanThreads, std::thread::hardware_concurrency(), chunks})));
  const auto bound = [&](unsigned t) { return static_cast<std::uint32_t>(count * t / threads); };
  std::vector<scanPart> parts(threads);
  {
    std::vector<std::jthread> helpers(threads);
    unsigned started = 1;
    for (; started < threads; ++started) {
      auto helping = StartTask(helpers[started], [this, &store, &parts, bound, t = started] {
        scanRange(*store, bound(t), bound(t + 1), parts[t]);
      });
      if (!helping) {
        log::Warn("docroots scan on fewer threads", {{"error", helping.error()}});
        break;
      }
    }
    // The ranges no helper took are looked at here, so that a host out of
    // threads still gets the whole scan.
    scanRange(*store, bound(0), bound(1), parts[0]);
    for (unsigned t = started; t < threads; ++t) scanRange(*store, bound(t), bound(t + 1), parts[t]);
  }
  {
    std::lock_guard lock(idMu_);
    scanning_ = false;
    refreshedDuringScan_.clear();
  }
  // The parts in range order: the same requests and log as one thread's scan.
  std::size_t looked = 0, changedPaths = 0;
  std::vector<std::string> owners;
  for (const scanPart& part : parts) {
    looked += part.looked;
    changedPaths += part.changes.size();
    for (const auto& c : part.changes) {
      const auto [where, users] = paths.entry(c.path);
      for (const std::string& user : users) {
        log::Info("docroot changed while unobserved", {{"user", user},
                                                       {"path", where},
                                                       {"before", IdentityText(c.before)},
                                                       {"after", IdentityText(c.after)}});
        owners.push_back(user);
      }
    }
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
    log::Error("failed to write docroots state", {{"error", written.error()}});
  }
}

std::vector<StateRecord> Reconciler::stateRecordsLocked() const {
  std::vector<StateRecord> records;
  if (!store_) return records;
  const auto& paths = store_->WatchPathToUsers;
  records.reserve(ids_.size());
  for (std::uint32_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == kOutside) continue;
    const auto [path, users] = paths.entry(i);
    Identity id = ids_[i];
    if (!owed_.empty()) {
      for (const std::string& user : users) {
        if (owed_.contains(user)) id = docroots::kOwedIdentity;
      }
    }
    records.push_back({docroots::PathHash(path), id});
  }
  return records;
}

Status Reconciler::WriteState() {
  std::vector<StateRecord> records;
  {
    std::lock_guard lock(idMu_);
    records = stateRecordsLocked();
  }
  return docroots::WriteStateFile(statePath_, std::move(records));
}

SteadyTime Reconciler::NextDue() const {
  std::lock_guard lock(reqMu_);
  SteadyTime due = kNoDeadline;
  if (period_.count() > 0 && nextPeriodic_.set) due = nextPeriodic_.mono;
  if (!spacedReasons_.empty()) {
    due = std::min(due, lastSpacedScan_.set ? (lastSpacedScan_ + kTenantScanSpacing).mono : SteadyTime{});
  }
  return due;
}

void Reconciler::RunDue() {
  std::lock_guard run(runMu_);
  if (stopped_) return;
  bool swapped = false;
  std::set<std::string, std::less<>> reasons;
  {
    std::lock_guard lock(reqMu_);
    const Moment now = clock_.Now();
    swapped = std::exchange(swapped_, false);
    reasons.swap(reasons_);
    if (period_.count() > 0 && nextPeriodic_.set && !now.Before(nextPeriodic_)) reasons.emplace(kScanPeriodic);
    if (!spacedReasons_.empty() && !now.Before(lastSpacedScan_ + kTenantScanSpacing)) {
      reasons.merge(spacedReasons_);
      spacedReasons_.clear();
      lastSpacedScan_ = now;
    }
  }
  if (swapped) adopt(current_.Get(), nullptr);
  if (reasons.empty()) return;
  scan(fmt::format("{}", fmt::join(reasons, ",")));
  std::lock_guard lock(reqMu_);
  if (period_.count() > 0) nextPeriodic_ = clock_.Now() + period_;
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
    log::Error("failed to write docroots state", {{"error", written.error()}});
  }
}

}  // namespace penbox
