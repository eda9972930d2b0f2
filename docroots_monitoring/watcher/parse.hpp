#pragma once
// Stateless readers of single fields of one audit log line (as delivered by
// the tailer: without its newline).
//
// A field name counts only at the start of the line or right behind a space
// or tab, and never inside a double-quoted value. A value is either quoted
// (the text between the quotes, nothing unescaped), or bare, ending at a
// space, tab, carriage return, line feed, or the 0x1d byte that the enriched
// log format puts between the raw fields and the interpreted ones. Absent or
// malformed fields give an empty text; only the item count reports an error.
//
// The readers that return std::string_view return a view into the line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "watcher/syscalls.hpp"

namespace penbox::watcher {

// Where the value of a field begins.
struct FieldStart {
  std::size_t pos = 0;  // byte index of the value's first byte; 0 when not found
  bool found = false;
};

// Separators in front of a field name.
constexpr bool isAuditSep(char c) noexcept { return c == ' ' || c == '\t'; }

// The byte that the enriched format writes between raw and interpreted fields.
inline constexpr char kEnrichedSeparator = '\x1d';

// Bytes that end a bare value.
constexpr bool isValueEnd(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == kEnrichedSeparator;
}

// The first occurrence of `key` (for example "a0=") outside double quotes
// that stands at the start of the line or behind a separator. An empty key
// is found at 0.
FieldStart findFieldStart(std::string_view line, std::string_view key) noexcept;

// The value as written: quotes removed, nothing decoded. Empty when absent or
// when a quoted value lacks its closing quote.
std::string_view extractValue(std::string_view line, std::string_view key) noexcept;

// A path field: a quoted value as written, or a bare value decoded from
// hexadecimal (two digits a byte). A bare value that is empty, of odd length
// or not hexadecimal (such as "(null)") gives an empty text.
std::string parseAuditPathField(std::string_view line, std::string_view key);

// True when every byte is a hexadecimal digit (also for an empty text).
bool isHexString(std::string_view s) noexcept;
// True when every byte is a decimal digit (also for an empty text).
bool isAllDigits(std::string_view s) noexcept;

// The event identity: the text between "msg=audit(" and the next ")".
std::string_view parseEventID(std::string_view line) noexcept;

// The system call's name in lower case: the enriched SYSCALL= field when
// present, else the number resolved through resolveSyscallNumber, else the
// raw value (lower-cased unless it is a number).
std::string parseSyscallName(std::string_view line);
std::string_view parseSyscall(std::string_view line) noexcept;  // raw "syscall="
std::string parseArch(std::string_view line);                   // "arch=", lower-cased

// "items=" as a signed 64-bit decimal integer (optional sign).
Result<std::int64_t> parseItems(std::string_view line);

// The three bytes after "mode=", whatever they are ("040" for a directory);
// empty when fewer than three follow.
std::string_view parseMode(std::string_view line) noexcept;

std::string_view parseKey(std::string_view line) noexcept;       // "key=", raw
std::string_view parseA0(std::string_view line) noexcept;        // "a0="
std::string_view parseA2(std::string_view line) noexcept;        // "a2="
std::string_view parseNameType(std::string_view line) noexcept;  // "nametype="
std::string parseCWD(std::string_view line);                     // "cwd=", decoded
std::string parseName(std::string_view line);                    // "name=", decoded

// Of a PATH record: the object's inode number (decimal) and device
// (hexadecimal "major:minor"), as logged. Whole field names only: "rdev="
// is another field.
std::string_view parseInode(std::string_view line) noexcept;  // "inode="
std::string_view parseDev(std::string_view line) noexcept;    // "dev="

// The caller's real and effective user IDs as logged (decimal). Whole field
// names only: "auid=", "suid=", "fsuid=" and "ouid=" are other fields.
std::string_view parseUID(std::string_view line) noexcept;   // "uid="
std::string_view parseEUID(std::string_view line) noexcept;  // "euid="

// Of a CONFIG_CHANGE record: the operation ("add_rule", "remove_rule", ...),
// and the rule key decoded like a path field (quotes removed, a key logged
// in hexadecimal decoded; empty for "(null)").
std::string_view parseOp(std::string_view line) noexcept;  // "op="
std::string parseDecodedKey(std::string_view line);        // "key=", decoded

// Record types, told by the literal beginning of the line only.
constexpr bool isSyscallRecord(std::string_view line) noexcept { return line.starts_with("type=SYSCALL"); }
constexpr bool isCWDRecord(std::string_view line) noexcept { return line.starts_with("type=CWD"); }
constexpr bool isPathRecord(std::string_view line) noexcept { return line.starts_with("type=PATH"); }
constexpr bool isConfigChangeRecord(std::string_view line) noexcept {
  return line.starts_with("type=CONFIG_CHANGE ");
}

}  // namespace penbox::watcher
