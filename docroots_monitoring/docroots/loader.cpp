#include "docroots/loader.hpp"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "base/child.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace penbox::docroots {

namespace detail {
namespace {

// The index is at most this full before it doubles.
constexpr std::size_t kMaxLoadNumerator = 3;
constexpr std::size_t kMaxLoadDenominator = 4;
constexpr std::size_t kMinSlots = 16;

std::uint64_t hashPath(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

std::uint64_t slotTag(std::uint64_t hash) noexcept { return hash >> 32U << 32U; }

}  // namespace

std::uint32_t PathTable::find(std::string_view key) const noexcept {
  if (slots_.empty()) return kNotFound;
  const std::uint64_t hash = hashPath(key);
  const std::uint64_t tag = slotTag(hash);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return kNotFound;
    if (slotTag(slot) == tag) {
      const auto index = static_cast<std::uint32_t>(slot) - 1;
      if (this->key(index) == key) return index;
    }
  }
}

std::pair<std::uint32_t, bool> PathTable::insert(std::string_view key) {
  if ((size() + 1) * kMaxLoadDenominator > slots_.size() * kMaxLoadNumerator) grow();
  const std::uint64_t hash = hashPath(key);
  const std::uint64_t tag = slotTag(hash);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) break;
    if (slotTag(slot) == tag) {
      const auto index = static_cast<std::uint32_t>(slot) - 1;
      if (this->key(index) == key) return {index, false};
    }
  }
  const auto index = static_cast<std::uint32_t>(size());
  bytes_.append(key);
  ends_.push_back(bytes_.size());
  slots_[i] = tag | (static_cast<std::uint64_t>(index) + 1);
  return {index, true};
}

void PathTable::reserve(std::size_t keys, std::size_t bytes) {
  bytes_.reserve(bytes);
  std::size_t count = std::max(kMinSlots, slots_.size());
  while (keys * kMaxLoadDenominator > count * kMaxLoadNumerator) count *= 2;
  if (count != slots_.size()) rehash(count);
  ends_.reserve(keys + 1);
}

void PathTable::grow() { rehash(std::max(kMinSlots, slots_.size() * 2)); }

void PathTable::rehash(std::size_t count) {
  std::vector<std::uint64_t> slots(count, 0);
  const std::size_t mask = count - 1;
  for (std::uint32_t index = 0; index < size(); ++index) {
    const std::uint64_t hash = hashPath(key(index));
    std::size_t i = hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slotTag(hash) | (static_cast<std::uint64_t>(index) + 1);
  }
  slots_ = std::move(slots);
}

void PathTable::shrinkToFit() {
  bytes_.shrink_to_fit();
  ends_.shrink_to_fit();
}

}  // namespace detail

bool UserSet::contains(std::string_view user) const noexcept {
  return std::any_of(first_, last_, [&](UserId id) { return (*names_)[id] == user; });
}

const std::string* DocrootMap::find(std::string_view docroot) const noexcept {
  const std::uint32_t index = keys_.find(docroot);
  if (index == detail::PathTable::kNotFound) return nullptr;
  return &(*names_)[owner_[index]];
}

UserSet WatchPathMap::find(std::string_view path) const noexcept {
  const std::uint32_t index = keys_.find(path);
  if (index == detail::PathTable::kNotFound) return UserSet();
  return UserSet(names_, members_.data() + first_[index], members_.data() + first_[index + 1]);
}

// Fills a new Store. The users are interned in the order they are entered,
// and each user's paths are entered together, so a user already added to a
// watch path is always that path's most recent user.
class StoreBuilder {
 public:
  static std::shared_ptr<const Store> build(std::string_view baseDir, std::chrono::system_clock::time_point loadedAt,
                                            const UserDocroots& lists) {
    std::shared_ptr<Store> store(new Store());
    if (!baseDir.empty()) store->BaseDir = CleanPath(baseDir);
    store->LoadedAt = loadedAt;
    store->DocrootToUser.names_ = &store->users_;
    store->WatchPathToUsers.names_ = &store->users_;
    store->users_.reserve(lists.size());

    DocrootMap& docroots = store->DocrootToUser;
    WatchPathMap& watch = store->WatchPathToUsers;
    // Membership pairs (watch-path index, user), gathered per user, then
    // grouped by path.
    std::vector<std::pair<std::uint32_t, UserId>> pairs;
    std::vector<UserId> lastUser;  // per watch path: the last user added to it
    std::size_t rootCount = 0;
    std::size_t rootBytes = 0;
    for (const auto& [user, roots] : lists) {
      rootCount += roots.size();
      for (const auto& root : roots) rootBytes += root.size();
    }
    docroots.keys_.reserve(rootCount, rootBytes);
    docroots.owner_.reserve(rootCount);
    // A typical root adds itself and shares its parent with a sibling root.
    watch.keys_.reserve(rootCount + rootCount / 2, rootBytes + rootBytes / 4);
    lastUser.reserve(rootCount + rootCount / 2);
    pairs.reserve(rootCount * 3);
    for (const auto& [user, roots] : lists) {
      const auto id = static_cast<UserId>(store->users_.size());
      store->users_.push_back(user);
      for (const std::string& root : roots) {
        // The reader hands over cleaned roots; others are cleaned here.
        std::string cleaned;
        std::string_view d = root;
        if (!IsCleanAbsolute(root)) {
          cleaned = CleanPath(root);
          d = cleaned;
        }
        const auto [dIndex, dNew] = docroots.keys_.insert(d);
        if (dNew) {
          docroots.owner_.push_back(id);
        } else {
          docroots.owner_[dIndex] = id;
        }
        // The walk stops at the first ancestor that already has this user:
        // the user was added to all of its ancestors in an earlier walk.
        ForEachAncestor(d, [&](std::string_view a) {
          const auto [aIndex, aNew] = watch.keys_.insert(a);
          if (aNew) {
            lastUser.push_back(id);
          } else if (lastUser[aIndex] == id) {
            return false;
          } else {
            lastUser[aIndex] = id;
          }
          pairs.emplace_back(aIndex, id);
          return true;
        });
      }
    }
    groupMembers(watch, pairs);
    docroots.keys_.shrinkToFit();
    watch.keys_.shrinkToFit();
    docroots.owner_.shrink_to_fit();
    std::vector<bool> owns(store->users_.size(), false);
    for (const UserId id : docroots.owner_) {
      if (!owns[id]) {
        owns[id] = true;
        ++docroots.distinctUsers_;
      }
    }
    return store;
  }

 private:
  // Counting sort of the pairs by watch-path index into first_/members_.
  static void groupMembers(WatchPathMap& watch, const std::vector<std::pair<std::uint32_t, UserId>>& pairs) {
    const std::size_t n = watch.keys_.size();
    watch.first_.assign(n + 1, 0);
    for (const auto& [path, user] : pairs) ++watch.first_[path + 1];
    for (std::size_t i = 0; i < n; ++i) watch.first_[i + 1] += watch.first_[i];
    watch.members_.assign(pairs.size(), 0);
    std::vector<std::uint32_t> next(watch.first_.begin(), watch.first_.end() - 1);
    for (const auto& [path, user] : pairs) watch.members_[next[path]++] = user;
  }
};

std::shared_ptr<const Store> buildStore(std::string_view baseDir, std::chrono::system_clock::time_point loadedAt,
                                        const UserDocroots& lists) {
  return StoreBuilder::build(baseDir, loadedAt, lists);
}

Result<std::shared_ptr<const Store>> Load(std::string_view baseDir) {
  const auto loadedAt = std::chrono::system_clock::now();
  std::shared_ptr<const Store> store;
  {
    auto lists = loadFromPenboxctl();
    if (!lists) return Fail(Error::Wrap("load docroots from penboxctl", std::move(lists.error())));
    store = buildStore(baseDir, loadedAt, *lists);
  }
  // The listing and the per-user lists are many small blocks, now freed; hand
  // them back to the system so a reload does not leave the daemon's resident
  // size at its peak.
  ::malloc_trim(0);
  return store;
}

Result<UserDocroots> loadFromPenboxctl(std::size_t maxListingBytes, BadListingLine* firstBad) {
  auto run = RunChild({std::string(kPenboxctl), std::string(kListDocrootsOption)}, Capture::Stdout,
                              {.bytes = maxListingBytes, .stopAtLimit = true});
  // Checked first: a tool cut off at the limit usually dies of SIGPIPE.
  if (run.droppedBytes > 0) return Fail(Errorf("listing exceeds {} bytes", maxListingBytes));
  if (!run.status) return Fail(Error::Wrap("run penboxctl", std::move(run.status.error())));
  return parseDocrootListing(run.output, firstBad);
}

namespace {

void warnInvalidEntry() { log::Warn("skipping invalid entry from penboxctl output"); }

// One listing line, already cut from the output without its line feed.
// False when it was skipped as malformed.
bool parseListingLine(std::string_view raw, UserDocroots& out) {
  std::string_view line = TrimSpace(raw);
  if (line.empty()) return true;
  if (line.back() == ';') line.remove_suffix(1);
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    log::Warn("unexpected penboxctl output line", {{"line", line}});
    return false;
  }
  const std::string_view user = TrimSpace(line.substr(0, eq));
  const std::string_view rest = TrimSpace(line.substr(eq + 1));
  if (user.empty() || rest.empty()) return true;
  if (!isValidUserName(user)) {
    warnInvalidEntry();
    return false;
  }
  std::vector<std::string> roots;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = rest.find(',', start);
    const std::string_view element =
        TrimSpace(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!element.empty()) {
      if (docrootHasBadChars(element)) {
        warnInvalidEntry();
        return false;
      }
      roots.push_back(CleanPath(element));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!roots.empty()) out.insert_or_assign(std::string(user), std::move(roots));
  return true;
}

}  // namespace

Result<UserDocroots> parseDocrootListing(std::string_view output, BadListingLine* firstBad) {
  UserDocroots out;
  // One user per line as a rule: sizing the map up front spares the rehashes
  // that dominate large listings.
  out.reserve(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) + 1);
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < output.size()) {
    ++number;
    std::size_t end = output.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = output.size();
    // The line with its line feed must fit the line buffer; the last line is
    // measured the same way whether or not a line feed ends it.
    if (end - start + 1 > kMaxListingLineBytes) {
      return Fail(Error::Wrap(
          "scan penboxctl output", Errorf("line longer than {} bytes", kMaxListingLineBytes - 1)));
    }
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!parseListingLine(line, out) && firstBad != nullptr && firstBad->number == 0) {
      *firstBad = {number, std::string(line)};
    }
    start = end + 1;
  }
  return out;
}

bool docrootHasBadChars(std::string_view path) {
  if (path.empty() || path.front() != '/') return true;
  // Bytes of 0x80 and above belong to multi-byte characters or are invalid
  // (read as U+FFFD); neither is a control character here, so the control
  // characters U+0000..U+001F and U+007F are exactly these single bytes.
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return HasDotDotElement(path);
}

bool isValidUserName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxUserNameLength) return false;
  const auto lowerOrUnderscore = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (!lowerOrUnderscore(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lowerOrUnderscore(c) || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace penbox::docroots
