#pragma once
// The values of audit log fields whose start findFields found.
//
// A value is either quoted (the text between the quotes, nothing unescaped),
// or bare, ending at a space, tab, carriage return, line feed, or the 0x1d
// byte that the enriched log format puts between the raw fields and the
// interpreted ones. Absent or malformed values give an empty text. The
// readers that return std::string_view return a view into the line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "watcher/fields.hpp"

namespace penbox::watcher {

// The byte that the enriched format writes between raw and interpreted fields.
inline constexpr char kEnrichedSeparator = '\x1d';

// The value as written: quotes removed, nothing decoded. Empty when absent or
// when a quoted value lacks its closing quote.
std::string_view valueAt(std::string_view line, FieldStart start) noexcept;

// A path field (also a key, which is logged the same way): a quoted value as
// written, or a bare value decoded from hexadecimal (two digits a byte). A
// bare value that is empty, of odd length or not hexadecimal (such as
// "(null)") gives an empty text.
std::string pathValueAt(std::string_view line, FieldStart start);

// The event stamp: the text from `start` (behind "msg=audit(") up to the
// next ")"; empty without one.
std::string_view eventIDAt(std::string_view line, FieldStart start) noexcept;

// The three bytes of "mode=", whatever they are ("040" for a directory);
// empty when fewer than three follow.
std::string_view modeAt(std::string_view line, FieldStart start) noexcept;

// An "items=" value: a signed 64-bit decimal number with an optional sign;
// nothing when it is anything else or does not fit.
std::optional<std::int64_t> itemsValue(std::string_view text) noexcept;

// The system call's name in lower case from the values of "SYSCALL=" (the
// enriched name), "syscall=" and "arch=": the enriched name when there is
// one, else the number's name on x86-64 when the table has one, else the
// raw value (lower-cased unless it is a number).
std::string syscallNameOf(std::string_view enriched, std::string_view raw, std::string_view arch);

}  // namespace penbox::watcher
