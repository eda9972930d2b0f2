#pragma once
// Lexical path handling: no file-system access, symbolic links never followed.

#include <optional>
#include <string>
#include <string_view>

namespace penbox {

// Collapses repeated "/", drops "." elements, lets ".." remove the element
// before it (".." at the root stays at the root, leading ".." of a relative
// path are kept), drops a trailing "/"; an empty result becomes ".".
std::string CleanPath(std::string_view path);

// The directory and the relative name with one "/" between them, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// The final element of a path ("audit.log" for "/var/log/audit/audit.log").
std::string_view BaseName(std::string_view path);

// A path cut at its last "/": the directory part ("/" for an element right
// below the root, "." for a bare name) and what follows the "/" (empty when
// the path ends in "/"). Both are views into the path, or literals.
struct DirBase {
  std::string_view dir;
  std::string_view base;
};
DirBase SplitDirBase(std::string_view path) noexcept;

// True when the path is absolute and already clean (CleanPath would return
// it unchanged); such a path can be used without a cleaned copy.
bool IsCleanAbsolute(std::string_view path) noexcept;

// True when one of the path's elements is "..".
bool HasDotDotElement(std::string_view path) noexcept;

// True when the clean path is the clean directory `dir` or lies below it. The
// root holds every absolute path; an empty `dir` holds nothing.
bool IsAtOrBelow(std::string_view path, std::string_view dir) noexcept;

// The absolute path that a name read with the working directory `cwd` stands
// for: an absolute name cleaned, a relative one joined with cwd and cleaned.
// Nothing for an empty name, or a relative one without a working directory.
std::optional<std::string> ResolveName(std::string_view cwd, std::string_view name);
// The same into `out`, whose storage is reused; false (and `out` left as it
// may be) when there is nothing.
bool ResolveNameInto(std::string_view cwd, std::string_view name, std::string& out);

// Calls fn(std::string_view) with the clean path and then each of its
// ancestor directories, nearest first, until fn returns false:
// "/home/u/www" -> /home/u/www, /home/u, /home, /; "a/b" -> a/b, a, .
// Nothing is allocated; the views point into the path, or are literals.
template <class Fn>
void ForEachAncestor(std::string_view path, Fn&& fn) {
  if (path.empty()) path = ".";
  for (;;) {
    if (!fn(path)) return;
    if (path == "/" || path == ".") return;
    path = SplitDirBase(path).dir;
  }
}

}  // namespace penbox
