#pragma once
// What the dispatch loop does with an audit event that passed the filter:
// find the hosting users whose document roots it touched, and have the
// control tool regenerate their site isolation, at most one run per user at a
// time, with requests in between coalesced into one trailing run.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "docroots/loader.hpp"
#include "watcher/types.hpp"

namespace penbox::handler {

// The users (sorted, without repetition) who own a document root that one of
// the event's directory records names, or an ancestor directory of one. An
// absent store gives an empty list. Never fails; reads the store without a
// lock, so the caller must hold its own reference to it.
//
// Names are cleaned lexically, except a name with a ".." element from a
// caller other than root (real and effective user ID both "0"): its
// directory part is resolved through the file system at call time, links
// followed, and where that fails the name counts as relative to an unknown
// directory descriptor (the owners of the working directory).
std::vector<std::string> UsersImpactedByEvent(const docroots::Store* store, const watcher::AuditEvent& event);
inline std::vector<std::string> UsersImpactedByEvent(const std::shared_ptr<const docroots::Store>& store,
                                                     const watcher::AuditEvent& event) {
  return UsersImpactedByEvent(store.get(), event);
}

// What an event means for reconciliation: the users to regenerate, and
// whether it may have changed a document root that could not be named, so
// that only a scan can tell.
struct Impact {
  std::vector<std::string> users;
  bool scanWanted = false;
};
Impact ImpactOfEvent(const docroots::Store* store, const watcher::AuditEvent& event);

// True when the (cleaned) working directory lies strictly below the base
// directory, so that it belongs to one tenant's area.
bool cwdIdentifiesTenant(std::string_view cwd, std::string_view baseDir);

// Minimum gap between the end of a user's successful run and the start of
// the next one, and the delay of the trailing run after a run that saw
// requests.
inline constexpr std::chrono::seconds kRegenCooldown{5};
inline constexpr std::string_view kRegenerateOption = "--site-isolation-regenerate";

// The coalescing state of regenerations. Trailing tasks hold a shared
// reference to it, so it outlives every task that may still wake up.
class RegenTrigger : public std::enable_shared_from_this<RegenTrigger> {
 public:
  // `clock` (the system clock when null) times the cooldown and the trailing
  // runs' delay; the trigger keeps it alive for its trailing tasks.
  static std::shared_ptr<RegenTrigger> Create(std::chrono::nanoseconds cooldown = kRegenCooldown,
                                              std::shared_ptr<const Clock> clock = nullptr);

  RegenTrigger(const RegenTrigger&) = delete;
  RegenTrigger& operator=(const RegenTrigger&) = delete;

  // Runs `penboxctl --site-isolation-regenerate <user>` in the caller's task
  // and waits for it, or coalesces the request into a trailing run when a run
  // for the user is in progress or the user is cooling down. Errors: "empty
  // username", "penboxctl failed: <cause>". A coalesced request succeeds.
  Status Trigger(std::string_view user);

  std::chrono::nanoseconds cooldown() const noexcept { return regenCooldown; }

 private:
  RegenTrigger(std::chrono::nanoseconds cooldown, std::shared_ptr<const Clock> clock)
      : regenCooldown(cooldown), regenClock(std::move(clock)) {}
  // Starts a task that nobody waits for: it sleeps for `delay`, then requests
  // a run for the user. False, after an error record, when no task could be
  // started; the caller then forgets the trailing run.
  bool startTrailing(const std::string& user, std::chrono::nanoseconds delay) noexcept;

  const std::chrono::nanoseconds regenCooldown;
  const std::shared_ptr<const Clock> regenClock;
  std::mutex regenMu;  // guards the four members below
  std::unordered_map<std::string, SteadyTime> lastRegenAt;  // end of the last successful run
  std::unordered_set<std::string> regenRunning;
  std::unordered_set<std::string> regenPending;
  std::unordered_set<std::string> trailingScheduled;
};

}  // namespace penbox::handler
