#include "base/paths.hpp"

#include <initializer_list>

namespace penbox {

namespace {

// True when `path` is one or more elements joined by single "/", none of
// them "." or "..": no leading, trailing or doubled "/".
bool cleanElements(std::string_view path) noexcept {
  // Every element starts at 0 or behind a "/"; it must not be empty, ".",
  // or "..". One pass, byte by byte: names are short.
  const std::size_t n = path.size();
  for (std::size_t start = 0;;) {
    if (start == n || path[start] == '/') return false;
    if (path[start] == '.') {
      const std::size_t dots = start + 1 < n && path[start + 1] == '.' ? 2 : 1;
      if (start + dots == n || path[start + dots] == '/') return false;
    }
    std::size_t i = start + 1;
    while (i < n && path[i] != '/') ++i;
    if (i == n) return true;
    start = i + 1;
  }
}

// The lexical cleaning of the path made of `pieces` joined by "/", into
// `out`. The first piece tells whether the path is rooted.
void cleanPieces(std::initializer_list<std::string_view> pieces, std::string& out) {
  out.clear();
  // A clean absolute directory and a clean relative name are only joined.
  if (pieces.size() == 2) {
    const std::string_view dir = pieces.begin()[0];
    const std::string_view name = pieces.begin()[1];
    if (cleanElements(name) && IsCleanAbsolute(dir)) {
      out.reserve(dir.size() + 1 + name.size());
      out.append(dir);
      if (dir.size() > 1) out.push_back('/');
      out.append(name);
      return;
    }
  }
  const std::string_view first = *pieces.begin();
  const bool rooted = !first.empty() && first.front() == '/';
  if (rooted) out.push_back('/');
  // Length of `out` below which ".." may not remove elements: the root, or
  // the leading ".." elements of a relative path.
  std::size_t floor = out.size();
  for (const std::string_view path : pieces) {
    std::size_t i = 0;
    while (i < path.size()) {
      if (path[i] == '/') {
        ++i;
        continue;
      }
      std::size_t end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view elem = path.substr(i, end - i);
      i = end;
      if (elem == ".") continue;
      if (elem == "..") {
        if (out.size() > floor) {
          // Remove the last element and the separator in front of it.
          std::size_t cut = out.rfind('/');
          if (cut == std::string::npos || cut < floor) cut = floor;
          out.resize(cut);
        } else if (!rooted) {
          if (!out.empty()) out.push_back('/');
          out.append("..");
          floor = out.size();
        }
        continue;
      }
      if (out.size() > (rooted ? 1U : 0U)) out.push_back('/');
      out.append(elem);
    }
  }
  if (out.empty()) out.push_back('.');
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  cleanPieces({path}, out);
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  cleanPieces({dir, name}, out);
  return out;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

DirBase SplitDirBase(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

bool IsCleanAbsolute(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  return path.size() == 1 || cleanElements(path.substr(1));
}

bool HasDotDotElement(std::string_view path) noexcept {
  for (;;) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool IsAtOrBelow(std::string_view path, std::string_view dir) noexcept {
  if (dir.empty()) return false;
  if (dir == "/") return path.starts_with('/');
  // Any other directory is followed by a separator in the paths below it.
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool ResolveNameInto(std::string_view cwd, std::string_view name, std::string& out) {
  if (name.empty()) return false;
  if (name.front() == '/') {
    cleanPieces({name}, out);
    return true;
  }
  if (cwd.empty()) return false;
  cleanPieces({cwd, name}, out);
  return true;
}

std::optional<std::string> ResolveName(std::string_view cwd, std::string_view name) {
  std::string out;
  if (!ResolveNameInto(cwd, name, out)) return std::nullopt;
  return out;
}

}  // namespace penbox
