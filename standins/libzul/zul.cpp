// Stand-in for the platform's container library libzul.so.0. It keeps the
// contracts the namespace holder relies on and builds a deliberately small
// jail: a private mount propagation and a tmpfs for the user.
#include "zul.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Exactly "1" switches the messages on; an unset or empty variable, or a value such as "true",
// leaves them off.
bool is_debug_enabled()
{
    const char *value = std::getenv("LIBZUL_DEBUG_ENABLED");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Debug lines go to standard error and never disturb errno.
[[gnu::format(printf, 1, 2)]] void log_debug(const char *format, ...)
{
    if (!is_debug_enabled()) {
        return;
    }
    const int saved_errno = errno;
    char line[ZUL_ERROR_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "libzul debug: %s\n", line);
    std::fflush(stderr);
    errno = saved_errno;
}

[[gnu::format(printf, 2, 0)]] int describe(char *error, const char *format, va_list arguments)
{
    // vsnprintf returns the length the uncut text would have had. A text of 5000 characters is
    // stored as 4095 plus the zero byte, and the result is capped to that same 4095.
    const int written = std::vsnprintf(error, ZUL_ERROR_SIZE, format, arguments);
    if (written < 0) {
        // Callers log the buffer right after this, so it must be a terminated string even when
        // formatting fails.
        error[0] = '\0';
        return 0;
    }
    return std::min(written, ZUL_ERROR_SIZE - 1);
}

// Fills the error buffer and returns the failure result of mount_jail.
[[gnu::format(printf, 2, 3)]] int jail_failure(char *error, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    describe(error, format, arguments);
    va_end(arguments);
    log_debug("mount_jail failed: %s", error);
    return 0;
}

// Creates one level; an existing directory counts as success.
int create_level(const char *path, mode_t mode)
{
    if (mkdir(path, mode) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return -1;
    }
    // EEXIST says only that the name is taken. stat follows symbolic links, so a link to a
    // directory passes, while a regular file is turned into ENOTDIR for the caller's message.
    struct stat status {};
    if (stat(path, &status) != 0) {
        return -1;
    }
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// The name becomes the last component of the jail path. A slash, "." or ".." would make that path
// point somewhere other than a direct child of the jails directory.
bool is_valid_user_name(const char *user)
{
    const std::size_t length = std::strlen(user);
    return length > 0 && length <= NAME_MAX && std::strchr(user, '/') == nullptr &&
           std::strcmp(user, ".") != 0 && std::strcmp(user, "..") != 0;
}

} // namespace

extern "C" {

int strip_slash(char *path)
{
    char *out = path;
    const char *in = path;
    // Copies one slash per run and skips the rest. The write position never overtakes the read
    // position, which is what allows working in place: "//a///b/" becomes "/a/b/" here and "/a/b"
    // after the next loop, with result 4.
    while (*in != '\0') {
        *out++ = *in;
        if (*in == '/') {
            while (*in == '/') {
                ++in;
            }
        } else {
            ++in;
        }
    }
    // The bound of 1 keeps a lone "/"; an empty string skips both loops and returns 0.
    while (out - path > 1 && out[-1] == '/') {
        --out;
    }
    *out = '\0';
    log_debug("strip_slash: %s", path);
    return static_cast<int>(out - path);
}

// The error number goes only to the debug line; a caller that wants its text in the buffer must
// format it in, as make_dir does.
int print_error(char *error, int errnum, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int written = describe(error, format, arguments);
    va_end(arguments);
    log_debug("print_error (error number %d): %s", errnum, error);
    return written;
}

int make_dir(const char *path, mode_t mode, int parents, char *error)
{
    log_debug("make_dir: %s mode %04o parents %d", path, static_cast<unsigned>(mode), parents);
    // The scan stops at the buffer size, so a path of 4096 bytes or more is refused: its zero byte
    // would not fit in the copy.
    const std::size_t length = strnlen(path, ZUL_ERROR_SIZE);
    char buffer[ZUL_ERROR_SIZE];
    if (length == 0 || length >= sizeof buffer) {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
    } else {
        std::memcpy(buffer, path, length + 1);
        int result = 0;
        // Cuts the copy at each slash to create the levels from the top down. It starts at 1 to
        // skip the leading slash: "/a/b" creates "/a" at i = 2, and the call after the loop
        // creates "/a/b". The first failure ends the loop with errno intact.
        for (std::size_t i = 1; parents != 0 && result == 0 && i < length; ++i) {
            if (buffer[i] == '/') {
                buffer[i] = '\0';
                result = create_level(buffer, mode);
                buffer[i] = '/';
            }
        }
        if (result == 0 && create_level(buffer, mode) == 0) {
            return 0;
        }
    }
    // Formatting may change errno, yet the caller is promised the original reason, so it is kept
    // aside and restored.
    const int saved_errno = errno;
    print_error(error, saved_errno, "can't create directory %s: %s", path, std::strerror(saved_errno));
    errno = saved_errno;
    return -1;
}

int mount_jail(const char *home, const char *user, const char *jails_dir,
               const char *skeleton, char *error, uid_t uid, gid_t gid)
{
    log_debug("mount_jail: user %s home %s jails %s skeleton %s uid %u gid %u", user, home,
              jails_dir, skeleton, static_cast<unsigned>(uid), static_cast<unsigned>(gid));
    // The arguments and the skeleton are checked before the first mount call, so a refusal up to
    // there leaves the namespace unchanged.
    if (home[0] != '/') {
        return jail_failure(error, "invalid home directory %s of %s", home, user);
    }
    if (!is_valid_user_name(user)) {
        return jail_failure(error, "invalid user name %s", user);
    }
    struct stat status {};
    if (stat(skeleton, &status) != 0) {
        return jail_failure(error, "can't build the jail of %s (home %s): skeleton %s: %s", user,
                            home, skeleton, std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        return jail_failure(error, "can't build the jail of %s (home %s): skeleton %s is not a directory",
                            user, home, skeleton);
    }
    // Nothing mounted in the jail may reach the namespace it was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return jail_failure(error, "can't make the mount propagation private: %s", std::strerror(errno));
    }
    char root[ZUL_ERROR_SIZE];
    const std::size_t dir_length = std::strlen(jails_dir);
    // Both "/jails" and "/jails/" give "/jails/bob" for user bob.
    const char *separator = dir_length > 0 && jails_dir[dir_length - 1] == '/' ? "" : "/";
    const int root_length = std::snprintf(root, sizeof root, "%s%s%s", jails_dir, separator, user);
    if (root_length < 0 || static_cast<std::size_t>(root_length) >= sizeof root) {
        return jail_failure(error, "jail path of %s is too long", user);
    }
    // make_dir has already put its description in the buffer, so it is only logged here and not
    // formatted again.
    if (make_dir(root, 0755, 1, error) != 0) {
        log_debug("mount_jail failed: %s", error);
        return 0;
    }
    // Two ten-digit IDs make 47 characters, so the options fit without being cut.
    char options[96];
    std::snprintf(options, sizeof options, "size=1m,mode=0750,uid=%u,gid=%u",
                  static_cast<unsigned>(uid), static_cast<unsigned>(gid));
    if (mount("libzul-jail", root, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
        return jail_failure(error, "can't mount the jail of %s on %s: %s", user, root,
                            std::strerror(errno));
    }
    log_debug("mount_jail: jail of %s mounted on %s", user, root);
    return 1;
}

} // extern "C"
