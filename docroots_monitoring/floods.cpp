/*
 * Counts events per caller in windows that open with an event rather than on a fixed grid.
 * Counting or flushing closes an expired window under the mutex, which moves its counts out and
 * resets the shared state. The caller then drops the lock before ranking callers, looking up their
 * names and logging.
 */
#include "floods.hpp"

#include <pwd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/text.hpp"

namespace penbox {
namespace {

// The user name of the numeric `uid`, or the number where the user database
// has none (or the uid was not logged: "unknown").
std::string callerName(const std::string& uid) {
  if (uid.empty()) return "unknown";
  const auto id = ParseWhole<uid_t>(uid);
  if (!id) return uid;
  std::vector<char> buf(4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(*id, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return uid;
  // The name points into buf, so it must be copied into the returned string before buf is
  // destroyed.
  return found->pw_name;
}

}  // namespace

FloodWatch::FloodWatch(std::uint64_t threshold, const Clock& clock) : threshold_(threshold), clock_(clock) {}

void FloodWatch::Count(std::string_view uid) {
  std::optional<Flooded> flooded;
  std::unique_lock lock(mu_);
  const SteadyTime now = clock_.Now().mono;
  // Close before counting: with events at 0 s and 75 s, the second opens a new window at 75 s and
  // is not added to the old total.
  if (started_ && now - windowStart_ >= kFloodWindow) flooded = closeLocked();
  if (!started_) {
    started_ = true;
    windowStart_ = now;
  }
  ++total_;
  // Callers already in the table keep counting when it is full; only new ones are left out.
  if (const auto at = byCaller_.find(std::string(uid)); at != byCaller_.end()) {
    ++at->second;
  } else if (byCaller_.size() < kMaxFloodCallers) {
    byCaller_.emplace(uid, 1);
  }
  lock.unlock();
  if (flooded) report(*flooded);
}

void FloodWatch::Flush(bool stopping) {
  std::optional<Flooded> flooded;
  {
    std::lock_guard lock(mu_);
    if (started_ && (stopping || clock_.Now().mono - windowStart_ >= kFloodWindow)) flooded = closeLocked();
  }
  if (flooded) report(*flooded);
}

std::optional<FloodWatch::Flooded> FloodWatch::closeLocked() {
  std::optional<Flooded> flooded;
  // A total equal to the threshold is enough. The clear below is still needed, as a moved-from map
  // has unspecified contents.
  if (total_ >= threshold_) flooded = Flooded{total_, std::move(byCaller_)};
  started_ = false;
  total_ = 0;
  byCaller_.clear();
  return flooded;
}

void FloodWatch::report(const Flooded& flooded) const {
  std::vector<std::pair<std::string, std::uint64_t>> top(flooded.byCaller.begin(), flooded.byCaller.end());
  const std::size_t named = std::min(top.size(), kFloodCallersNamed);
  std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(named), top.end(),
                    [](const auto& a, const auto& b) {
                      // Equal counts are ordered by uid as text, so "10" precedes "9".
                      return a.second > b.second || (a.second == b.second && a.first < b.first);
                    });
  std::vector<std::string> callers;
  for (std::size_t i = 0; i < named; ++i) {
    callers.push_back(fmt::format("{}:{}", callerName(top[i].first), top[i].second));
  }
  log::Info(kFloodRecord, {{"events", flooded.total},
                           {"threshold", threshold_},
                           {"window_s", static_cast<std::int64_t>(kFloodWindow.count())},
                           {"callers", callers}});
}

FloodWatch& RuleFloods() {
  static FloodWatch floods;
  return floods;
}

}  // namespace penbox
