// Fuzz target: the docroot listing reader and the store built from what it
// accepts. Any accepted listing must give a store that keeps the store's
// invariants; anything else must be rejected without a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.hpp"
#include "docroots/loader.hpp"
#include "replay_main.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool cleanAbsolute(std::string_view p) { return !p.empty() && p.front() == '/' && penbox::CleanPath(p) == p; }

// The cleaned path and each of its ancestor directories, nearest first.
std::vector<std::string> ancestors(std::string_view path) {
  const std::string clean = penbox::CleanPath(path);
  std::vector<std::string> chain;
  penbox::ForEachAncestor(clean, [&](std::string_view a) {
    chain.emplace_back(a);
    return true;
  });
  return chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto chain = ancestors(input);
  check(!chain.empty() && (chain.back() == "/" || chain.back() == "."));
  if (!penbox::docroots::docrootHasBadChars(input)) check(cleanAbsolute(chain.front()) && chain.back() == "/");

  auto lists = penbox::docroots::parseDocrootListing(input);
  if (!lists) return 0;
  std::set<std::string> roots;
  for (const auto& [user, list] : *lists) {
    check(penbox::docroots::isValidUserName(user));
    check(!list.empty());
    for (const auto& root : list) {
      check(cleanAbsolute(root));
      roots.insert(root);
    }
  }
  const auto store = penbox::docroots::buildStore("/home", {}, *lists);
  check(store->DocrootToUser.size() == roots.size());
  for (const auto& [user, list] : *lists) {
    for (const auto& root : list) {
      check(store->DocrootToUser.contains(root));
      for (const auto& a : ancestors(root)) check(store->WatchPathToUsers.find(a).contains(user));
    }
  }
  for (const auto& [path, users] : store->WatchPathToUsers) {
    check(cleanAbsolute(path) && !users.empty());
    std::set<std::string> unique(users.begin(), users.end());
    check(unique.size() == users.size());
  }
  for (const auto& [root, user] : store->DocrootToUser) check(roots.contains(std::string(root)) && lists->contains(user));
  return 0;
}
