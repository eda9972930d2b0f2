#include "base/paths.hpp"

#include <initializer_list>

namespace penbox {

namespace {

// The lexical cleaning of the path made of `pieces` joined by "/", into
// `out`. The first piece tells whether the path is rooted.
void cleanPieces(std::initializer_list<std::string_view> pieces, std::string& out) {
  out.clear();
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
  // Every element after the leading "/" is non-empty and neither "." nor "..".
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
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
