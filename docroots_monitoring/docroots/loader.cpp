#include "docroots/loader.hpp"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "base/child.hpp"
#include "base/ratelimit.hpp"
#include "docroots/links.hpp"
#include "base/clock.hpp"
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

// Fills a new Store one listing line at a time, as the lines arrive.
//
// Each line gets a user entry of its own: a line that is replaced by a later
// line for the same user is only known to be dead once that later line
// comes, so until then it counts like any other. Memberships are gathered
// per line and grouped by watch path at the end. When a user was listed
// again, the store is built once more from the lines that stayed; the
// control tool lists each user once, so that second build is the exception.
class StoreBuilder {
 public:
  StoreBuilder(std::string_view baseDir, WallTime loadedAt) : store_(new Store()) {
    if (!baseDir.empty()) store_->BaseDir = CleanPath(baseDir);
    store_->LoadedAt = loadedAt;
    store_->DocrootToUser.names_ = &store_->users_;
    store_->WatchPathToUsers.names_ = &store_->users_;
    store_->WatchPathToUsers.first_.clear();  // holds the member counts until finish
  }

  // One accepted line: the user and its document roots, in listing order.
  template <class Roots>
  void addLine(std::string_view user, const Roots& roots) {
    Store& s = *store_;
    const auto line = static_cast<UserId>(s.users_.size());
    s.users_.emplace_back(user);
    if (indexName(line)) superseded_ = true;
    DocrootMap& docroots = s.DocrootToUser;
    lineStart_ = lineItems_.size();
    for (const auto& root : roots) {
      // The reader hands over cleaned roots; others are cleaned here.
      std::string cleaned;
      std::string_view d = root;
      if (!IsCleanAbsolute(d)) {
        cleaned = CleanPath(d);
        d = cleaned;
      }
      const auto [dIndex, dNew] = docroots.keys_.insert(d);
      if (dNew) {
        docroots.owner_.push_back(line);
      } else {
        docroots.owner_[dIndex] = line;
      }
      lineItems_.push_back(dIndex | kRootItem);
      addWatchPath(d);
      if (resolveLinks_) addResolution(d);
    }
    if (resolveLinks_) reportUnresolved(user);
    if (!lineSet_.empty()) std::unordered_set<std::uint32_t>().swap(lineSet_);
    lineEnd_.push_back(static_cast<std::uint32_t>(lineItems_.size()));
  }

  // Resolves each document root's links at each line (links.hpp).
  void ResolveLinks() { resolveLinks_ = true; }

  std::shared_ptr<const Store> finish() && {
    if (superseded_) return rebuildFromLiveLines();
    release(nameSlots_);
    groupMembers();
    release(lineItems_);
    release(lineEnd_);
    DocrootMap& docroots = store_->DocrootToUser;
    std::vector<bool> owns(store_->users_.size(), false);
    for (const UserId id : docroots.owner_) {
      if (!owns[id]) {
        owns[id] = true;
        ++docroots.distinctUsers_;
      }
    }
    return std::move(store_);
  }

 private:
  // The index slots of the user names fill up to this fraction.
  static constexpr std::size_t kNameLoadNumerator = 3;
  static constexpr std::size_t kNameLoadDenominator = 4;
  static constexpr std::size_t kMinNameSlots = 16;
  static constexpr std::size_t kLineScanLimit = 64;

  template <class T>
  static void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
  }

  // Makes `path` and every folder above it watch paths of the line being
  // added. The walk stops at the first ancestor that already has this line:
  // an earlier path of the line went through all of its ancestors.
  void addWatchPath(std::string_view path) {
    WatchPathMap& watch = store_->WatchPathToUsers;
    ForEachAncestor(path, [&](std::string_view a) {
      const auto [aIndex, aNew] = watch.keys_.insert(a);
      if (aNew) {
        watch.first_.push_back(0);
      } else if (lineReached(aIndex)) {
        return false;
      }
      ++watch.first_[aIndex];
      lineItems_.push_back(aIndex);
      if (!lineSet_.empty()) lineSet_.insert(aIndex);
      return true;
    });
  }

  // The links on the way to the document root `d` and the folders of the
  // path they lead to are watch paths of the line too: a change of any of
  // them changes what the web server serves. Whatever the user's links
  // point at, they name only this user.
  void addResolution(std::string_view d) {
    if (unresolved_.count != 0 && (budget_.links == 0 || budget_.lookups == 0)) {
      ++unresolved_.count;
      return;
    }
    Resolution res = ResolvePath(d, budget_, walkCache_);
    for (const std::string& link : res.links) addWatchPath(link);
    if (!res.error.empty()) {
      if (unresolved_.count++ == 0) {
        unresolved_.path = d;
        unresolved_.error = std::move(res.error);
      }
      return;
    }
    if (res.resolved != d) addWatchPath(res.resolved);
  }

  // One record per user and load for the document roots whose links could
  // not be resolved; they are watched as named.
  void reportUnresolved(std::string_view user) {
    if (unresolved_.count != 0) {
      static log::RateLimit records(log::Level::Warn, "document root links not resolved; watched as named");
      const std::string one[] = {std::string(user)};
      records.Write({{"user", user},
                     {"path", unresolved_.path},
                     {"error", unresolved_.error},
                     {"document_roots", unresolved_.count}},
                    one);
    }
    unresolved_ = {};
    budget_ = {};
  }

  // True when the line being added is a member of the watch path already. A
  // line holds a few paths as a rule, and looking through them costs less
  // than an index per watch path; only a long line gets a set of its own.
  bool lineReached(std::uint32_t aIndex) {
    const auto first = lineItems_.begin() + static_cast<std::ptrdiff_t>(lineStart_);
    if (lineSet_.empty()) {
      if (lineItems_.size() - lineStart_ <= kLineScanLimit) {
        return std::find(first, lineItems_.end(), aIndex) != lineItems_.end();
      }
      std::for_each(first, lineItems_.end(), [&](std::uint32_t item) {
        if ((item & kRootItem) == 0) lineSet_.insert(item);
      });
    }
    return lineSet_.contains(aIndex);
  }

  static std::size_t hashName(std::string_view name) noexcept { return std::hash<std::string_view>{}(name); }

  // Points the name's index slot at `line`; true when an earlier line had the
  // same user.
  bool indexName(UserId line) {
    if ((namedCount_ + 1) * kNameLoadDenominator > nameSlots_.size() * kNameLoadNumerator) growNames();
    const std::string& name = store_->users_[line];
    const std::size_t mask = nameSlots_.size() - 1;
    for (std::size_t i = hashName(name) & mask;; i = (i + 1) & mask) {
      std::uint32_t& slot = nameSlots_[i];
      if (slot == 0) {
        slot = line + 1;
        ++namedCount_;
        return false;
      }
      if (store_->users_[slot - 1] == name) {
        slot = line + 1;
        return true;
      }
    }
  }

  void growNames() {
    std::vector<std::uint32_t> slots(std::max(kMinNameSlots, nameSlots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (const std::uint32_t slot : nameSlots_) {
      if (slot == 0) continue;
      std::size_t i = hashName(store_->users_[slot - 1]) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = slot;
    }
    nameSlots_ = std::move(slots);
  }

  // Counting sort of the memberships by watch path into first_/members_;
  // first_ turns from counts into starts, and each start moves on as its
  // members are placed, ending at the next path's start.
  void groupMembers() {
    WatchPathMap& watch = store_->WatchPathToUsers;
    std::vector<std::uint32_t>& first = watch.first_;
    std::uint32_t total = 0;
    for (std::uint32_t& count : first) {
      const std::uint32_t n = count;
      count = total;
      total += n;
    }
    watch.members_.resize(total);
    std::size_t begin = 0;
    for (std::size_t line = 0; line < lineEnd_.size(); ++line) {
      for (std::size_t k = begin; k < lineEnd_[line]; ++k) {
        const std::uint32_t item = lineItems_[k];
        if ((item & kRootItem) == 0) watch.members_[first[item]++] = static_cast<UserId>(line);
      }
      begin = lineEnd_[line];
    }
    first.push_back(0);
    std::shift_right(first.begin(), first.end(), 1);
    first.front() = 0;
  }

  std::shared_ptr<const Store> rebuildFromLiveLines() {
    std::vector<bool> live(store_->users_.size(), false);
    for (const std::uint32_t slot : nameSlots_) {
      if (slot != 0) live[slot - 1] = true;
    }
    release(nameSlots_);
    StoreBuilder fresh(store_->BaseDir, store_->LoadedAt);
    if (resolveLinks_) fresh.ResolveLinks();
    const detail::PathTable& keys = store_->DocrootToUser.keys_;
    std::vector<std::string_view> roots;
    std::size_t begin = 0;
    for (std::size_t line = 0; line < lineEnd_.size(); ++line) {
      if (live[line]) {
        roots.clear();
        for (std::size_t k = begin; k < lineEnd_[line]; ++k) {
          const std::uint32_t item = lineItems_[k];
          if ((item & kRootItem) != 0) roots.push_back(keys.key(item & ~kRootItem));
        }
        fresh.addLine(store_->users_[line], roots);
      }
      begin = lineEnd_[line];
    }
    return std::move(fresh).finish();
  }

  std::shared_ptr<Store> store_;
  bool resolveLinks_ = false;
  LinkBudget budget_;  // of the line being added
  WalkCache walkCache_;
  struct {
    std::size_t count = 0;  // document roots of the line left unresolved
    std::string path, error;  // the first of them, and why
  } unresolved_;
  bool superseded_ = false;  // a user was listed on more than one line
  // Open addressing over the user names, linear probing: the last line of
  // each user, plus one; 0 marks a free slot.
  std::vector<std::uint32_t> nameSlots_;
  std::size_t namedCount_ = 0;
  std::size_t lineStart_ = 0;  // of the line being added, in lineItems_
  std::unordered_set<std::uint32_t> lineSet_;  // its watch paths, once it is long
  // What each line entered, in one list: line i has
  // lineItems_[lineEnd_[i-1], lineEnd_[i]), document-root indexes marked
  // with kRootItem and the watch-path indexes it became a member of. The
  // listing limit keeps every index and count far below 2^31.
  static constexpr std::uint32_t kRootItem = 1U << 31U;
  std::vector<std::uint32_t> lineItems_;
  std::vector<std::uint32_t> lineEnd_;
};

namespace {

void warnInvalidEntry() { log::Warn("skipping invalid entry from penboxctl output"); }

// What one listing line gave.
enum class lineVerdict {
  entry,      // a user and its document roots
  nothing,    // blank, or a user without document roots
  malformed,  // skipped with a warning
};

// One listing line without its line feed. For an entry, `user` names the
// user and `roots` holds its document roots.
lineVerdict parseListingLine(std::string_view raw, std::string_view& user, std::vector<std::string>& roots) {
  roots.clear();
  std::string_view line = TrimSpace(raw);
  if (line.empty()) return lineVerdict::nothing;
  if (line.back() == ';') line.remove_suffix(1);
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    log::Warn("unexpected penboxctl output line", {{"line", ListingExcerpt(line)}, {"line_bytes", line.size()}});
    return lineVerdict::malformed;
  }
  user = TrimSpace(line.substr(0, eq));
  const std::string_view rest = TrimSpace(line.substr(eq + 1));
  if (user.empty() || rest.empty()) return lineVerdict::nothing;
  if (!isValidUserName(user)) {
    warnInvalidEntry();
    return lineVerdict::malformed;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = rest.find(',', start);
    const std::string_view element =
        TrimSpace(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!element.empty()) {
      if (docrootHasBadChars(element)) {
        warnInvalidEntry();
        return lineVerdict::malformed;
      }
      roots.push_back(CleanPath(element));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return roots.empty() ? lineVerdict::nothing : lineVerdict::entry;
}

// Cuts the listing into lines as it arrives in pieces and hands each
// entry on. Only an unfinished line is held, and at most
// kMaxListingLineBytes of it; after an over-long line the rest is ignored.
class ListingScanner {
 public:
  ListingScanner(ListingEntry entry, BadListingLine* firstBad) : entry_(std::move(entry)), firstBad_(firstBad) {}

  void feed(std::string_view piece) {
    while (!failed_ && !piece.empty()) {
      const std::size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        if (fits(partial_.size() + piece.size())) partial_.append(piece);
        return;
      }
      if (partial_.empty()) {
        if (fits(nl)) take(piece.substr(0, nl));
      } else if (fits(partial_.size() + nl)) {
        partial_.append(piece.substr(0, nl));
        take(partial_);
        partial_.clear();
      }
      piece.remove_prefix(nl + 1);
    }
  }

  // The last line needs no line feed.
  Status finish() {
    if (!failed_ && !partial_.empty() && fits(partial_.size())) take(partial_);
    if (failed_) {
      return Fail(Error::Wrap("scan penboxctl output",
                              Errorf("line longer than {} bytes", kMaxListingLineBytes - 1)));
    }
    return {};
  }

 private:
  // The line with its line feed must fit the line buffer; the last line is
  // measured the same way whether or not a line feed ends it.
  bool fits(std::size_t lineBytes) {
    if (lineBytes + 1 <= kMaxListingLineBytes) return true;
    failed_ = true;
    std::string().swap(partial_);
    return false;
  }

  void take(std::string_view line) {
    ++number_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view user;
    switch (parseListingLine(line, user, roots_)) {
      case lineVerdict::entry:
        entry_(user, roots_);
        break;
      case lineVerdict::malformed:
        if (firstBad_ != nullptr && firstBad_->number == 0) {
          *firstBad_ = {number_, std::string(ListingExcerpt(line)), line.size()};
        }
        break;
      case lineVerdict::nothing:
        break;
    }
  }

  ListingEntry entry_;
  BadListingLine* firstBad_;
  std::string partial_;
  std::vector<std::string> roots_;
  std::size_t number_ = 0;  // of the last line taken, from 1
  bool failed_ = false;
};

}  // namespace

std::string_view ListingExcerpt(std::string_view line) noexcept {
  if (line.size() <= kQuotedLineBytes) return line;
  std::size_t end = kQuotedLineBytes;
  // Back to the start of the sequence the cut falls in; invalid bytes are
  // at most three continuation bytes in a row here.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80; ++back) --end;
  return line.substr(0, end);
}

StorePtr buildStore(std::string_view baseDir, WallTime loadedAt, const UserDocroots& lists, bool resolveLinks) {
  StoreBuilder builder(baseDir, loadedAt);
  if (resolveLinks) builder.ResolveLinks();
  for (const auto& [user, roots] : lists) builder.addLine(user, roots);
  return std::move(builder).finish();
}

Result<UserDocroots> parseDocrootListing(std::string_view output, BadListingLine* firstBad) {
  UserDocroots out;
  ListingScanner scanner(
      [&](std::string_view user, const std::vector<std::string>& roots) {
        out.insert_or_assign(std::string(user), roots);
      },
      firstBad);
  scanner.feed(output);
  if (auto done = scanner.finish(); !done) return Fail(std::move(done.error()));
  return out;
}

Status ReadListing(const ListingEntry& entry, std::size_t maxListingBytes, BadListingLine* firstBad) {
  ListingScanner scanner(entry, firstBad);
  std::size_t read = 0;
  bool overLimit = false;
  // After an over-long line the scanner ignores the rest, but the pipe is
  // still read to its end (or the limit) so that the tool's exit status
  // decides as it would have.
  auto run = RunChildStreaming({std::string(kPenboxctl), std::string(kListDocrootsOption)},
                               [&](std::string_view piece) {
                                 read += piece.size();
                                 if (read > maxListingBytes) {
                                   overLimit = true;
                                   return false;
                                 }
                                 scanner.feed(piece);
                                 return true;
                               });
  // Checked first: a tool cut off at the limit usually dies of SIGPIPE.
  if (overLimit) return Fail(Errorf("listing exceeds {} bytes", maxListingBytes));
  if (!run.status) return Fail(Error::Wrap("run penboxctl", std::move(run.status.error())));
  return scanner.finish();
}

// Allocations of this size and more are mapped on their own.
constexpr std::size_t kMapArraysFrom = 256U * 1024U;

Result<StorePtr> Load(std::string_view baseDir, std::size_t maxListingBytes) {
  const WallTime loadedAt = SystemClock().Now().wall;
  std::shared_ptr<const Store> store;
  {
    // The build's arrays grow by doubling and are freed at its end. Taken
    // from the heap, each old copy would stay resident as a hole; mapped,
    // it is returned at once. This one setting took the reload peak at a
    // 10 MiB listing from 2.6 to 2.2 times the steady size (bench/docroots).
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapArraysFrom));
    StoreBuilder builder(baseDir, loadedAt);
    builder.ResolveLinks();
    auto read = ReadListing(
        [&](std::string_view user, const std::vector<std::string>& roots) { builder.addLine(user, roots); },
        maxListingBytes);
    if (!read) return Fail(Error::Wrap("load docroots from penboxctl", std::move(read.error())));
    store = std::move(builder).finish();
  }
  // The build's own lists are freed now; hand their memory back to the
  // system so that a reload does not leave the resident size at its peak.
  ::malloc_trim(0);
  return store;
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
