#pragma once
// Lexical path handling: no file-system access, symbolic links never followed.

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

}  // namespace penbox
