#include "docroots/links.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "base/fd.hpp"
#include "base/paths.hpp"

namespace penbox::docroots {
namespace {

// Whether the kernel reaches `path` without meeting a link: one walk that
// refuses every link, magic ones included, and opens nothing but a path
// handle on the folder it ends at.
bool linkFree(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  Fd closer(static_cast<int>(fd));
  struct stat st {};
  // O_NOFOLLOW with O_PATH opens a final link itself rather than failing.
  return ::fstat(closer.get(), &st) == 0 && !S_ISLNK(st.st_mode);
}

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

Resolution ResolvePath(std::string_view path, LinkBudget& budget) {
  Resolution r;
  const std::string whole(path);
  if (budget.lookups == 0) return failed(std::move(r), "lookup budget spent");
  --budget.lookups;
  if (linkFree(whole)) {
    r.resolved = whole;
    return r;
  }
  std::vector<std::string> rest;  // the elements still to walk, the next one last
  pushElements(path, rest);
  std::string at = "/";
  bool missing = false;  // from here on the rest is taken as named
  std::size_t followed = 0;
  std::string target(PATH_MAX, '\0');
  while (!rest.empty()) {
    const std::string element = std::move(rest.back());
    rest.pop_back();
    if (element == ".") continue;
    if (element == "..") {
      at = std::string(SplitDirBase(at).dir);
      continue;
    }
    std::string next = JoinPath(at, element);
    if (missing) {
      at = std::move(next);
      continue;
    }
    if (budget.lookups == 0) return failed(std::move(r), "lookup budget spent");
    --budget.lookups;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))) {
      missing = true;
      at = std::move(next);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      at = std::move(next);
      continue;
    }
    if (++followed > kMaxLinksPerPath) return failed(std::move(r), "too many levels of symbolic links");
    if (budget.links == 0) return failed(std::move(r), "link budget spent");
    --budget.links;
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    r.links.push_back(std::move(next));
    if (n < 0) {
      // Replaced by something else since the lstat: taken as missing; the
      // event of that change reloads.
      missing = true;
      at = r.links.back();
      continue;
    }
    if (static_cast<std::size_t>(n) >= target.size() || n == 0) {
      return failed(std::move(r), n == 0 ? "empty link" : "link text too long");
    }
    const std::string_view text(target.data(), static_cast<std::size_t>(n));
    pushElements(text, rest);
    if (text.front() == '/') at.assign(1, '/');
  }
  r.resolved = std::move(at);
  return r;
}

}  // namespace penbox::docroots
