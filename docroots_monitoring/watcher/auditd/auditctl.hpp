#pragma once
// The single auditctl commands and listing checks behind rule.hpp and the
// rule keeper; private to this folder.
//
// A watch comes in two kinds that the listing prints alike ("-w PATH -p wa
// -k KEY"): on a folder it covers the folder and everything below it, and
// the kernel drops it with the folder; made while nothing is at the path, it
// covers only the one inode that later appears there, so writes to the
// files inside that folder go unseen. The kinds differ in the field that
// names the path ("dir=" and "path="), which deleting has to name.

#include <string_view>

#include "base/errors.hpp"

namespace penbox::auditd {

// Whether a listing of `auditctl -l -k key` holds the base-directory rule
// exactly: `key` itself, `baseDir` as given, the rule's system calls and
// fields, and nothing more.
bool listsRule(std::string_view listing, std::string_view baseDir, std::string_view key);
// Whether it holds a watch on exactly `path` with exactly `key`.
bool listsWatch(std::string_view listing, std::string_view path, std::string_view key);

// Errors: "listRuleFlagsByKey <key>: <output>", "list watch by key <key>:
// <output>" when the listing fails.
Result<bool> ruleExists(std::string_view baseDir, std::string_view key);
Result<bool> watchExists(std::string_view path, std::string_view key);

// Adds the kernel rules of the base-directory rule that are not listed, and
// deletes those that are: one listing, then one run of the tool each.
Status addBasedirRule(std::string_view baseDir, std::string_view key);
Status deleteBasedirRule(std::string_view baseDir, std::string_view key);
// The watch on the folder at `path`; fails when no folder is there, so it
// never becomes a watch on the path.
Status addFolderWatch(std::string_view path, std::string_view key);
Status deleteFolderWatch(std::string_view path, std::string_view key);
Status deletePathWatch(std::string_view path, std::string_view key);

}  // namespace penbox::auditd
