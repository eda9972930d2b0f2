#pragma once

// Every message goes to the system log and to standard output. Debug
// messages appear only while the debug marker file exists.

// Sends one message, at the given syslog level, to the system log and then to
// standard output. Control bytes in it are written escaped, apart from the
// newline that ends it; the escaped text is cut to 4095 characters.
[[gnu::format(printf, 2, 3)]] void log_message(int level, const char *format, ...);

// A debug message, with the "[DEBUG] [pid] [time]" prefix; nothing at all
// when debugging is off.
[[gnu::format(printf, 1, 2)]] void log_debug(const char *format, ...);

[[gnu::format(printf, 1, 2)]] void log_notice(const char *format, ...);

// Decided once, on first use; switches the container library's debug output
// on as well.
bool is_debug_enabled();
void initialize_debug_environment();
