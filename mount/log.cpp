#include "log.hpp"

#include "constants.hpp"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// -1: not decided yet, 0: off, 1: on.
int debug_state = -1;

// Copies `text` into `out`, cut to fit, with a newline written as the two
// characters \n and every other control byte and DEL as \xHH: a user name
// or a library's description must not start a forged record of its own or
// reach a terminal as an escape sequence. The newline that ends a message
// stays as it is.
void escape_control_bytes(const char *text, char (&out)[text_buffer_size])
{
    const std::size_t length = std::strlen(text);
    const std::size_t body = length > 0 && text[length - 1] == '\n' ? length - 1 : length;
    std::size_t used = 0;
    const auto append = [&](const char *piece, std::size_t size) {
        const bool fits = used + size < sizeof out;
        if (fits) {
            std::memcpy(out + used, piece, size);
            used += size;
        }
        return fits;
    };
    bool whole = true;
    for (std::size_t i = 0; i < body && whole; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            whole = append("\\n", 2);
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            whole = append(escaped, 4);
        } else {
            whole = append(text + i, 1);
        }
    }
    if (whole && body < length) {
        append("\n", 1);
    }
    out[used] = '\0';
}

} // namespace

void initialize_debug_environment()
{
    if (access(debug_marker_path, F_OK) == 0) {
        setenv(library_debug_variable, "1", 1);
        debug_state = 1;
    } else {
        debug_state = 0;
    }
}

bool is_debug_enabled()
{
    if (debug_state == -1) {
        initialize_debug_environment();
    }
    return debug_state == 1;
}

void log_message(int level, const char *format, ...)
{
    char raw[text_buffer_size];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(raw, sizeof raw, format, arguments);
    va_end(arguments);
    char message[text_buffer_size];
    escape_control_bytes(raw, message);

    openlog(program_identity, LOG_PID | LOG_CONS, LOG_DAEMON);
    syslog(level, "%s", message);
    closelog();

    // SIGPIPE is ignored: without a reader, the copy on standard output is
    // lost and the program goes on.
    std::fputs(message, stdout);
    std::fflush(stdout);
}

void log_debug(const char *format, ...)
{
    if (!is_debug_enabled()) {
        return;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    char time_of_day[64] = "";
    tm local{};
    if (localtime_r(&now.tv_sec, &local) != nullptr) {
        std::strftime(time_of_day, sizeof time_of_day, "%Y-%m-%d %H:%M:%S", &local);
    }

    char message[text_buffer_size];
    const int prefix_length = std::snprintf(message, sizeof message, "[DEBUG] [%d] [%s.%06ld] ",
                                            static_cast<int>(getpid()), time_of_day,
                                            static_cast<long>(now.tv_usec));
    const std::size_t used = std::min(static_cast<std::size_t>(std::max(prefix_length, 0)),
                                      sizeof message - 1);
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message + used, sizeof message - used, format, arguments);
    va_end(arguments);

    log_message(LOG_DEBUG, "%s", message);
}

void log_notice(const char *format, ...)
{
    char message[text_buffer_size];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);

    log_message(LOG_NOTICE, "%s", message);
}
