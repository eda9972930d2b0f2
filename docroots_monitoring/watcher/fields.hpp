#pragma once
// Where the fields of one audit log line (as the tailer delivers it: without
// its newline) begin.
//
// A line is a sequence of name=value fields separated by spaces or tabs. A
// field name counts only at the start of the line or right behind a
// separator, and never inside a double-quoted value: every quote byte opens
// or closes a quoted stretch, and an unbalanced one hides the rest of the
// line.

#include <cstddef>
#include <span>
#include <string_view>

namespace penbox::watcher {

// Where the value of a field begins.
struct FieldStart {
  std::size_t pos = 0;  // byte index of the value's first byte; 0 when not found
  bool found = false;
};

// Separators in front of a field name.
constexpr bool isAuditSep(char c) noexcept { return c == ' ' || c == '\t'; }

// The field that opens the event stamp: "msg=audit(<stamp>)".
inline constexpr std::string_view kEventStampKey = "msg=audit(";

// One walk over the line's fields from left to right: starts[k] is set to
// where the value of the first field named keys[k] (such as "a0=") begins.
// The walk ends once every key is found. Keys must not be empty nor begin
// with a quote; starts must be as long as keys.
void findFields(std::string_view line, std::span<const std::string_view> keys, std::span<FieldStart> starts);

}  // namespace penbox::watcher
