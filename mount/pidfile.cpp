#include "pidfile.hpp"

#include "constants.hpp"
#include "log.hpp"

#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr mode_t pid_dir_mode = 0751;
constexpr mode_t pid_file_mode = 0600;

// Formats a path into one of our buffers; a longer path is cut to 4095
// characters.
[[gnu::format(printf, 2, 3)]] void format_path(char (&buffer)[text_buffer_size], const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
}

// The two-digit directory that holds the user's PID directory.
void format_uid_dir(char (&buffer)[text_buffer_size], uid_t uid)
{
    format_path(buffer, "/var/penbox.uid/%02u", static_cast<unsigned>(uid % 100));
}

void format_pid_dir(char (&buffer)[text_buffer_size], uid_t uid)
{
    char uid_dir[text_buffer_size];
    format_uid_dir(uid_dir, uid);
    format_path(buffer, "%s/%u", uid_dir, static_cast<unsigned>(uid));
}

// Writes the whole PID text and flushes it to disk, so that the rename
// never puts an empty or partial file in place. Leaves errno describing a
// failure.
bool write_and_sync(int fd, const char *text)
{
    const auto written = penbox::WriteAll(fd, std::string_view(text));
    if (!written) {
        errno = written.error().SysErrno();
        return false;
    }
    return fsync(fd) == 0;
}

} // namespace

int lock_holder(uid_t uid, char *error)
{
    char pid_dir[text_buffer_size];
    format_pid_dir(pid_dir, uid);
    if (make_dir(pid_dir, pid_dir_mode, 1, error) != 0) {
        const int error_number = errno;
        print_error(error, error_number, "Can't create %s: %s", pid_dir, std::strerror(error_number));
        return 1;
    }
    char uid_dir[text_buffer_size];
    format_uid_dir(uid_dir, uid);
    char lock_path[text_buffer_size];
    format_path(lock_path, "%s/penbox-mount-%u.lock", uid_dir, static_cast<unsigned>(uid));

    log_debug("Locking %s against a second holder\n", lock_path);
    // Never closed: the lock lasts as long as this process, and no child
    // inherits it. O_NONBLOCK: a FIFO or device planted at the name must not
    // hold the start up in open(); it is refused below.
    const int fd = open(lock_path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, pid_file_mode);
    if (fd < 0) {
        const int error_number = errno;
        print_error(error, error_number, "Unable to lock %s: %s", lock_path, std::strerror(error_number));
        return 1;
    }
    struct stat lock_status {};
    if (fstat(fd, &lock_status) != 0) {
        const int error_number = errno;
        close(fd);
        print_error(error, error_number, "Unable to lock %s: %s", lock_path, std::strerror(error_number));
        return 1;
    }
    if (!S_ISREG(lock_status.st_mode)) {
        close(fd);
        print_error(error, 0, "Unable to lock %s: not a regular file", lock_path);
        return 1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error_number = errno;
        close(fd);
        if (error_number == EWOULDBLOCK) {
            return holder_lock_busy;
        }
        print_error(error, error_number, "Unable to lock %s: %s", lock_path, std::strerror(error_number));
        return 1;
    }
    return 0;
}

int write_pidfile(uid_t uid, char *error)
{
    const pid_t pid = getpid();
    char pid_dir[text_buffer_size];
    format_pid_dir(pid_dir, uid);

    log_debug("Creating directory %s for storing the PID file\n", pid_dir);
    if (make_dir(pid_dir, pid_dir_mode, 1, error) != 0) {
        const int error_number = errno;
        print_error(error, error_number, "Can't create %s: %s", pid_dir, std::strerror(error_number));
        return 1;
    }

    char pid_text[20];
    std::snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(pid));
    char temp_path[text_buffer_size];
    format_path(temp_path, "%s/pid-%s", pid_dir, pid_text);

    log_debug("Writing current process ID to the temporary PID file %s\n", temp_path);
    // Whatever has the temporary name already (left by an earlier process
    // with our ID, or planted as a link by whoever can write in the
    // directory) is removed, never written through: the file is our own new
    // one or the step fails.
    if (unlink(temp_path) != 0 && errno != ENOENT) {
        const int error_number = errno;
        print_error(error, error_number, "Unable to create PID temp file %s: %s", temp_path,
                    std::strerror(error_number));
        return 1;
    }
    const mode_t old_mask = umask(0);
    const int fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, pid_file_mode);
    const int open_errno = errno;
    umask(old_mask);
    if (fd < 0) {
        print_error(error, open_errno, "Unable to create PID temp file %s: %s", temp_path,
                    std::strerror(open_errno));
        return 1;
    }
    // A default ACL of the directory can narrow the mode the file was
    // created with; the PID file is always 0600.
    if (fchmod(fd, pid_file_mode) != 0) {
        const int error_number = errno;
        close(fd);
        unlink(temp_path);
        print_error(error, error_number, "Unable to create PID temp file %s: %s", temp_path,
                    std::strerror(error_number));
        return 1;
    }
    const bool written = write_and_sync(fd, pid_text);
    const int write_errno = errno;
    if (close(fd) != 0 || !written) {
        const int error_number = written ? errno : write_errno;
        unlink(temp_path);
        print_error(error, error_number, "Unable to write PID temp file %s: %s", temp_path,
                    std::strerror(error_number));
        return 1;
    }

    char final_path[text_buffer_size];
    format_path(final_path, "%s/%s", pid_dir, "penbox-mount.pid");
    log_debug("Renaming the temporary PID file to %s\n", final_path);
    // The rename replaces a link at the final name; it never follows one.
    if (rename(temp_path, final_path) != 0) {
        const int error_number = errno;
        print_error(error, error_number, "Unable to rename PID temp file to %s: %s", final_path,
                    std::strerror(error_number));
        return 1;
    }
    return 0;
}
