#pragma once
// What the dispatch loop does with an audit event that passed the filter:
// find the hosting users whose document roots it touched, and have the
// control tool regenerate their site isolation, at most one run per user at a
// time, with requests in between coalesced into one trailing run.

#include <chrono>
#include <cstddef>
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

// What one event means for the document roots: the users (sorted, without
// repetition) who own a document root that one of the event's directory
// records names, or an ancestor directory of one; whether a record may have
// changed a document root that could not be named, so that only a
// reconciliation scan can tell; and the watch paths (cleaned, as the store
// keys them) that named those users, in the order found, without repetition.
struct Impact {
  std::vector<std::string> users;
  bool scanWanted = false;
  std::vector<std::string> paths{};
};

// An absent store gives no users and no scan. Never fails; reads the store
// without a lock, so the caller must hold its own reference to it.
//
// Names are cleaned lexically, except a name with a ".." element from a
// caller other than root (real and effective user ID both "0"): the kernel
// walks its directory part when the event is handled, within the bounds
// below and without following a symbolic link, and the name counts only
// while it leads to the object that the kernel logged. Any other name of
// such a caller that matches a watch path counts only when the host's lstat
// of its directory gives the inode and device of the PARENT record that
// belongs to it, and of the object itself, while one is there and the record
// is not a removal, the record's own: the caller may live in a mount
// namespace of its own, where names lead elsewhere than on the host. A name
// relative to a directory descriptor stands for the owners of the working
// directory, but only for root or the working directory's owner. Where a
// name cannot be placed in these ways, a scan is wanted instead of a guess.
Impact ImpactOfEvent(const docroots::Store* store, const watcher::AuditEvent& event);

// ImpactOfEvent's users.
std::vector<std::string> UsersImpactedByEvent(const docroots::Store* store, const watcher::AuditEvent& event);
inline std::vector<std::string> UsersImpactedByEvent(const std::shared_ptr<const docroots::Store>& store,
                                                     const watcher::AuditEvent& event) {
  return UsersImpactedByEvent(store.get(), event);
}

// What the daemon's walk for one name of a caller other than root may cost:
// the working directory and the name together. The tenant chooses every
// byte, and may change the tree between its call and the walk, so the walk
// must stay small whatever the tenant's own call cost it. Hosting paths use
// a fraction of each bound; a name beyond one is left to a scan.
inline constexpr std::size_t kMaxWalkBytes = 1024;     // hashing in the walk costs per byte
inline constexpr std::size_t kMaxWalkElements = 64;    // one lookup each
inline constexpr std::size_t kMaxWalkDotDots = 16;     // each goes back up, so the walk outruns the result's depth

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
