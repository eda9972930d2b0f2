#pragma once
// What the dispatch loop does with an audit event that passed the filter:
// find the hosting users whose document roots it touched. Their runs are the
// scheduler's (scheduler/scheduler.hpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The watch path below the base directory (cleaned, as the store keys it)
// that is, as far as the daemon last looked, the directory of device `dev`
// (the host's dev_t) and inode `ino`; none when no watch path is, and an
// empty path when it cannot tell (more than one may be).
using DirectoryPlacer = std::function<std::optional<std::string>(std::uint64_t dev, std::uint64_t ino)>;

// An absent store gives no users and no scan. Never fails; reads the store
// without a lock, so the caller must hold its own reference to it.
//
// A relative name, to the working directory or to a directory descriptor,
// is placed by the directory the kernel looked it up in (the identity in
// its PARENT record): the watch path that `place` gives for it and the disk
// still shows there, or the base directory or one above it, joined with the
// name's final element. A relative name in any other folder impacts nobody.
// A name relative to a descriptor that cannot be placed so (no PARENT
// identity, no placer) wants a scan; one relative to the working directory
// is then joined with it as below.
//
// Other names are cleaned lexically, except a name with a ".." element from
// a caller other than root (real and effective user ID both "0"): the
// kernel walks its directory part when the event is handled, within the
// bounds below and without following a symbolic link, and the name counts
// only while it leads to the object that the kernel logged. Any other name
// of such a caller that matches a watch path counts only when the host's
// lstat of its directory gives the inode and device of the PARENT record
// that belongs to it, and of the object itself, while one is there and the
// record is not a removal, the record's own: the caller may live in a mount
// namespace of its own, where names lead elsewhere than on the host. Where a
// name cannot be placed in these ways, a scan is wanted instead of a guess.
Impact ImpactOfEvent(const docroots::Store* store, const watcher::AuditEvent& event,
                     const DirectoryPlacer& place = {});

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

}  // namespace penbox::handler
