#pragma once
// The docroot store: which hosting user owns which document root, and on
// whose behalf each directory is watched (every document root and every
// directory above it, up to "/"; with a link on the way to a document root,
// also each link met and every folder of the path it leads to, links.hpp).
//
// A Store is built whole by Load from the listing that
// `penboxctl --site-isolation-list-docroots` prints, and never changes
// afterwards. Holders share it as std::shared_ptr<const Store> and replace
// the pointer whole on reload; a reader that copied the pointer keeps a valid
// store for as long as it holds the copy.
//
// The ancestor expansion is done here, once per load, so that resolving an
// event costs one exact lookup per path. The maps are kept compact (all key
// bytes in one buffer, users interned, open-addressing index) because a
// server can list hundreds of thousands of document roots.
//
// Load reads the listing as it arrives and enters each line into the new
// store at once, so that neither the listing's text nor a parsed copy of it
// is held beside the store: a reload holds the old store and the one being
// built, and little else.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"

namespace penbox::docroots {

// The control tool and the option that makes it print the listing.
inline constexpr std::string_view kPenboxctl = "penboxctl";
inline constexpr std::string_view kListDocrootsOption = "--site-isolation-list-docroots";

// Longest accepted listing line: the line and its line feed must fit into
// this many bytes.
inline constexpr std::size_t kMaxListingLineBytes = 16U * 1024U * 1024U;

// Largest listing read from the control tool, about 25 times that of the
// largest real host. A larger one is refused as a failed load, and the tool's
// pipe is closed so that an endless writer ends.
inline constexpr std::size_t kMaxListingBytes = 256U * 1024U * 1024U;

// Hosting user names: 1 to 32 characters, the first a lower-case ASCII letter
// or "_", the others lower-case ASCII letters, digits, "_" or "-". The
// matcher isValidUserName is exactly this pattern.
inline constexpr std::string_view kUserNamePattern = "^[a-z_][a-z0-9_-]{0,31}$";
inline constexpr std::size_t kMaxUserNameLength = 32;

using UserId = std::uint32_t;

namespace detail {

// Distinct path texts with dense indexes 0..size()-1, found by exact match.
// Filled once, then only read.
//
// Kept instead of std::unordered_map<std::string, ...> with a transparent
// hash (users interned and the member array the same in both) because the
// store it makes holds half the resident memory. Measured with bench/docroots
// (2 roots and 3 watch paths per user; medians of 3 runs of 5 repetitions;
// this table first):
//                   resident after load   load (parse + build)   build alone    watch-path lookup
//   10,000 users    106 vs 210 B/path      41 vs 37 ms (noise)     3 vs 17 ms   23 vs 45 ns
//   100,000 users   104 vs 206 B/path     529 vs 748 ms          235 vs 532 ms  34 vs 88 ns
class PathTable {
 public:
  static constexpr std::uint32_t kNotFound = UINT32_MAX;

  // The index of `key`, and whether it was added now.
  std::pair<std::uint32_t, bool> insert(std::string_view key);
  std::uint32_t find(std::string_view key) const noexcept;
  std::string_view key(std::uint32_t index) const noexcept {
    return std::string_view(bytes_).substr(ends_[index], ends_[index + 1] - ends_[index]);
  }
  std::size_t size() const noexcept { return ends_.size() - 1; }
 private:
  void grow();
  void rehash(std::size_t slotCount);

  std::string bytes_;                  // every key, back to back
  std::vector<std::uint64_t> ends_{0};  // key i is bytes_[ends_[i], ends_[i+1])
  // Open addressing with linear probing: (upper 32 bits of the hash << 32) |
  // (index + 1); 0 marks a free slot.
  std::vector<std::uint64_t> slots_;
};

// Random-access iterator over the entries of a map, by index.
template <class Map>
class IndexIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = typename Map::value_type;
  using difference_type = std::ptrdiff_t;
  using reference = value_type;
  using pointer = void;

  IndexIterator() = default;
  IndexIterator(const Map* map, std::uint32_t index) : map_(map), index_(index) {}
  value_type operator*() const { return map_->entry(index_); }
  IndexIterator& operator++() {
    ++index_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator old = *this;
    ++index_;
    return old;
  }
  bool operator==(const IndexIterator& other) const noexcept { return index_ == other.index_; }

 private:
  const Map* map_ = nullptr;
  std::uint32_t index_ = 0;
};

}  // namespace detail

// The users of one watch path: a read-only view into its store.
class UserSet {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using reference = const std::string&;
    using pointer = const std::string*;

    Iterator() = default;
    Iterator(const std::vector<std::string>* names, const UserId* at) : names_(names), at_(at) {}
    const std::string& operator*() const { return (*names_)[*at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const Iterator& other) const noexcept { return at_ == other.at_; }

   private:
    const std::vector<std::string>* names_ = nullptr;
    const UserId* at_ = nullptr;
  };

  UserSet() = default;
  UserSet(const std::vector<std::string>* names, const UserId* first, const UserId* last)
      : names_(names), first_(first), last_(last) {}

  std::size_t size() const noexcept { return static_cast<std::size_t>(last_ - first_); }
  bool empty() const noexcept { return first_ == last_; }
  bool contains(std::string_view user) const noexcept;
  Iterator begin() const noexcept { return Iterator(names_, first_); }
  Iterator end() const noexcept { return Iterator(names_, last_); }
  const UserId* idsBegin() const noexcept { return first_; }
  const UserId* idsEnd() const noexcept { return last_; }
  // The members as texts, in unspecified order.
  std::vector<std::string> toVector() const { return std::vector<std::string>(begin(), end()); }

 private:
  const std::vector<std::string>* names_ = nullptr;
  const UserId* first_ = nullptr;
  const UserId* last_ = nullptr;
};

// DocrootToUser: cleaned document-root path -> the user who owns it.
class DocrootMap {
 public:
  using value_type = std::pair<std::string_view, const std::string&>;
  using const_iterator = detail::IndexIterator<DocrootMap>;

  DocrootMap() = default;
  DocrootMap(const DocrootMap&) = delete;
  DocrootMap& operator=(const DocrootMap&) = delete;

  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return size() == 0; }
  bool contains(std::string_view docroot) const noexcept {
    return keys_.find(docroot) != detail::PathTable::kNotFound;
  }
  // The owner, or nullptr when the path is not a document root.
  const std::string* find(std::string_view docroot) const noexcept;
  // The number of distinct users among the owners.
  std::size_t distinctUserCount() const noexcept { return distinctUsers_; }

  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, static_cast<std::uint32_t>(size())); }
  value_type entry(std::uint32_t index) const { return {keys_.key(index), (*names_)[owner_[index]]}; }

 private:
  friend class StoreBuilder;
  const std::vector<std::string>* names_ = nullptr;
  detail::PathTable keys_;
  std::vector<UserId> owner_;
  std::size_t distinctUsers_ = 0;
};

// WatchPathToUsers: every document root and every ancestor directory of one
// -> the users who own a document root at or below it.
class WatchPathMap {
 public:
  using value_type = std::pair<std::string_view, UserSet>;
  using const_iterator = detail::IndexIterator<WatchPathMap>;

  WatchPathMap() = default;
  WatchPathMap(const WatchPathMap&) = delete;
  WatchPathMap& operator=(const WatchPathMap&) = delete;

  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return size() == 0; }
  bool contains(std::string_view path) const noexcept { return keys_.find(path) != detail::PathTable::kNotFound; }
  // The index of the path's entry, detail::PathTable::kNotFound when none.
  std::uint32_t indexOf(std::string_view path) const noexcept { return keys_.find(path); }
  // The users of the path; empty when it is not a watch path (a watch path
  // always has at least one user).
  UserSet find(std::string_view path) const noexcept;

  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, static_cast<std::uint32_t>(size())); }
  value_type entry(std::uint32_t index) const {
    return {keys_.key(index), UserSet(names_, members_.data() + first_[index], members_.data() + first_[index + 1])};
  }

 private:
  friend class StoreBuilder;
  const std::vector<std::string>* names_ = nullptr;
  detail::PathTable keys_;
  std::vector<std::uint32_t> first_{0};  // users of entry i: members_[first_[i], first_[i+1])
  std::vector<UserId> members_;
};

// The docroot store. Made only by Load (and buildStore); immutable afterwards.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  DocrootMap DocrootToUser;
  WatchPathMap WatchPathToUsers;
  // The hosting base directory handed to Load, cleaned; empty when none.
  std::string BaseDir;
  // When the load began (before the control tool was started).
  WallTime LoadedAt;

  // The number of distinct users among the document roots.
  std::size_t DocrootUserCount() const noexcept { return DocrootToUser.distinctUserCount(); }
  // The interned users: ids 0..UserCount()-1, as UserSet members carry them.
  std::size_t UserCount() const noexcept { return users_.size(); }
  const std::string& UserName(UserId id) const noexcept { return users_[id]; }

 private:
  friend class StoreBuilder;
  Store() = default;
  std::vector<std::string> users_;  // interned user names, indexed by UserId
};

using StorePtr = std::shared_ptr<const Store>;

// The listing read into user -> cleaned document roots, in listing order.
using UserDocroots = std::unordered_map<std::string, std::vector<std::string>>;

// Runs `penboxctl --site-isolation-list-docroots` and builds a new store from
// its listing. Errors: "load docroots from penboxctl: <cause>", the cause
// being one of ReadListing's.
Result<StorePtr> Load(std::string_view baseDir, std::size_t maxListingBytes = kMaxListingBytes);

// A listing line that was skipped as malformed: its number, counted from 1
// (0: none was), its first bytes (ListingExcerpt) and its length.
struct BadListingLine {
  std::size_t number = 0;
  std::string text;
  std::size_t length = 0;
};

// How much of a line that does not parse is quoted: enough to recognise
// it, while a line of megabytes costs no more than this at each reload.
inline constexpr std::size_t kQuotedLineBytes = 256;
// The first kQuotedLineBytes of `line`, cut before a UTF-8 sequence that
// would not fit whole.
std::string_view ListingExcerpt(std::string_view line) noexcept;

// A listing line that gives `user` document roots (cleaned, in listing
// order); a later line of the same user supersedes it.
using ListingEntry = std::function<void(std::string_view user, const std::vector<std::string>& roots)>;

// Runs `penboxctl --site-isolation-list-docroots` and hands each entry of its
// listing to `entry` as it arrives, holding no more than one line; the first
// malformed line goes to `firstBad` when given. Errors: "run penboxctl:
// <cause>", "scan penboxctl output: <cause>", "listing exceeds N bytes".
Status ReadListing(const ListingEntry& entry, std::size_t maxListingBytes = kMaxListingBytes,
                   BadListingLine* firstBad = nullptr);

// A listing text read into the map that the store is built from, with the
// warnings of Load. Fails only on an over-long line.
Result<UserDocroots> parseDocrootListing(std::string_view output, BadListingLine* firstBad = nullptr);

// A store built from such a map, as Load builds it from the listing; Load
// also resolves the links on the way to each document root (links.hpp),
// which this does with `resolveLinks` only.
StorePtr buildStore(std::string_view baseDir, WallTime loadedAt, const UserDocroots& lists,
                    bool resolveLinks = false);

// True when a listed document root must be rejected: empty, relative, holding
// a control character, or holding a ".." element.
bool docrootHasBadChars(std::string_view path);

// True when `name` matches kUserNamePattern.
bool isValidUserName(std::string_view name) noexcept;

}  // namespace penbox::docroots
