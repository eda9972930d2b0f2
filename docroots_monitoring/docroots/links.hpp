#pragma once
// Symbolic links on the way to a document root. The web server reaches a
// document root through whatever links its path holds (`public_html ->
// app/current/public`, `current -> releases/42`), so each load resolves
// every document root's path as the kernel would: element by element from
// "/", each link's text read (readlink, never opened or followed) and put in
// front of the rest, ".." taken physically, at most kMaxLinksPerPath links.
// What a regeneration depends on is then the links met (swapping one
// changes where the path leads) and every folder of the path it leads to.
//
// A tenant chooses its links freely: a link may lead into another tenant's
// tree, outside the base directory, to "/", round in a loop, or change while
// it is read. Nothing here writes or opens through one, and the work a
// tenant's links cost each load is bounded by its LinkBudget.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace penbox::docroots {

// Links followed on one path before it counts as a loop, as the kernel's
// own limit (ELOOP after 40).
inline constexpr std::size_t kMaxLinksPerPath = 40;
// What one user's document roots may cost in one load: links read and path
// elements looked at. A deploy uses one or two links per site, so a
// reseller with hundreds of sites stays well inside; beyond, the user's
// remaining document roots are taken as named, with one record. About 30 ms
// of system calls at most per user and load.
inline constexpr std::size_t kMaxLinksPerUser = 1024;
inline constexpr std::size_t kMaxLookupsPerUser = 16384;

struct LinkBudget {
  std::size_t links = kMaxLinksPerUser;
  std::size_t lookups = kMaxLookupsPerUser;
};

struct Resolution {
  // The links met, as absolute clean paths, in the order met.
  std::vector<std::string> links;
  // Where the path leads: its folders as they are, then from the first
  // element that is missing (or no folder) on, the rest as named, cleaned.
  // Empty when the resolution failed.
  std::string resolved;
  // Why it failed ("too many levels of symbolic links", "link budget
  // spent", ...); empty when it did not.
  std::string error;
};

// The folders at the start of the last path walked, from "/" down, up to
// its first link or missing element: the paths of one load share their
// first folders (the base directory and above), which are then looked at
// once per load instead of once per document root. Without it, the load of
// 100,000 linked document roots took 3.7 s instead of 1.9 s (then with an
// lstat and a readlink per link; bench/docroots, BM_LoadResolvingLinks).
struct WalkCache {
  std::vector<std::string> folders;
  std::string linkText;  // the buffer links are read into
};

// Resolves the absolute clean `path`, charging `budget`: one readlink per
// element not in `cache`.
Resolution ResolvePath(std::string_view path, LinkBudget& budget, WalkCache& cache);
inline Resolution ResolvePath(std::string_view path, LinkBudget& budget) {
  WalkCache none;
  return ResolvePath(path, budget, none);
}

}  // namespace penbox::docroots
