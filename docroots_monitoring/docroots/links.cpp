#include "docroots/links.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/paths.hpp"

namespace penbox::docroots {
namespace {

// Puts the elements of `text` on `rest` so that the first comes off first.
void pushElements(std::string_view text, std::vector<std::string>& rest) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t slash = text.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) rest.emplace_back(text.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

Resolution failed(Resolution r, std::string why) {
  r.resolved.clear();
  r.error = std::move(why);
  return r;
}

}  // namespace

Resolution ResolvePath(std::string_view path, LinkBudget& budget, WalkCache& cache) {
  Resolution r;
  std::vector<std::string> rest;  // the elements still to walk, the next one last
  pushElements(path, rest);
  std::string at = "/";
  bool missing = false;  // from here on the rest is taken as named
  std::size_t followed = 0;
  std::string& target = cache.linkText;
  // The cached folders are this walk's too while it goes down through them
  // (`cached` of them so far); its own plain start replaces them.
  std::size_t cached = 0;
  bool plain = true;  // no link or ".." met yet
  std::vector<std::string> folders;
  while (!rest.empty()) {
    const std::string element = std::move(rest.back());
    rest.pop_back();
    if (element == ".") continue;
    if (element == "..") {
      at = std::string(SplitDirBase(at).dir);
      plain = false;
      continue;
    }
    std::string next = JoinPath(at, element);
    if (missing) {
      at = std::move(next);
      continue;
    }
    if (plain && cached < cache.folders.size() && cache.folders[cached] == next) {
      ++cached;
      folders.push_back(next);
      at = std::move(next);
      continue;
    }
    cached = SIZE_MAX;  // left the cached folders
    if (budget.lookups == 0) return failed(std::move(r), "lookup budget spent");
    --budget.lookups;
    // One readlink tells the walk all it needs: a link and its text, an
    // entry that is no link (EINVAL: a folder, or a file that nothing is
    // below), or nothing there (the rest taken as named). An lstat first
    // costs a second call for each link: the load of 100,000 users whose
    // document roots are links took 1.9 s against 1.0 s without links that
    // way, 1.37 s against 1.0 s this way (BM_LoadResolvingLinks, medians of
    // 3, load 3-6 on a shared 8-core VM).
    target.resize(PATH_MAX);
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) {
      if (errno == EINVAL) {
        if (plain) folders.push_back(next);
      } else {
        missing = true;
      }
      at = std::move(next);
      continue;
    }
    plain = false;
    if (++followed > kMaxLinksPerPath) return failed(std::move(r), "too many levels of symbolic links");
    if (budget.links == 0) return failed(std::move(r), "link budget spent");
    --budget.links;
    r.links.push_back(std::move(next));
    if (static_cast<std::size_t>(n) >= target.size()) return failed(std::move(r), "link text too long");
    const std::string_view text(target.data(), static_cast<std::size_t>(n));
    pushElements(text, rest);
    if (text.front() == '/') at.assign(1, '/');
  }
  r.resolved = std::move(at);
  if (!folders.empty()) cache.folders = std::move(folders);
  return r;
}

}  // namespace penbox::docroots
