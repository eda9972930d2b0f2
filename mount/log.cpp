#include "log.hpp"

#include "constants.hpp"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// -1: not decided yet, 0: off, 1: on.
int debug_state = -1;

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
    va_list arguments;
    va_start(arguments, format);
    va_list arguments_for_stdout;
    va_copy(arguments_for_stdout, arguments);

    openlog(program_identity, LOG_PID | LOG_CONS, LOG_DAEMON);
    vsyslog(level, format, arguments);
    closelog();

    std::vprintf(format, arguments_for_stdout);
    std::fflush(stdout);

    va_end(arguments_for_stdout);
    va_end(arguments);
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
