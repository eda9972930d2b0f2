// penbox-mount <user>: builds the user's jail in a mount namespace of its own
// and keeps that namespace alive by sleeping for ever.
#include "constants.hpp"
#include "log.hpp"
#include "pidfile.hpp"
#include "signals.hpp"

#include "base/paths.hpp"

#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A home is usable when it is absolute, fits our buffer and is not the root
// however it is spelt ("/", "//", "/home/..").
bool is_valid_home_path(const char *home)
{
    const std::size_t length = strnlen(home, text_buffer_size);
    return length < text_buffer_size && home[0] == '/' &&
           penbox::CleanPath(std::string_view(home, length)) != "/";
}

} // namespace

int main(int argc, char *argv[])
{
    // Done before anything else, so that a SIGTERM arriving during the first
    // steps already waits for us instead of ending the program.
    const int sigterm_status = block_sigterm();
    const int sigterm_errno = errno;
    // Our standard output is often a pipe from a starter that has gone away;
    // a message must then be lost, not end the program with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    if (argc != 2) {
        log_notice("ERROR: username should be provided.\n");
        return 1;
    }
    const char *user = argv[1];

    log_debug("The 'penbox-mount' program has started for the user %s\n", user);
    if (sigterm_status != 0) {
        log_debug("WARNING: Can't set signal handler for SIGTERM. Error is: %s\n",
                  std::strerror(sigterm_errno));
    }

    take_pending_sigterm();
    log_debug("Checking the initial conditions\n");
    const passwd *entry = getpwnam(user);
    if (entry == nullptr) {
        log_notice("ERROR: Can't get user info %s\n", user);
        return 1;
    }
    if (entry->pw_dir == nullptr) {
        log_notice("ERROR: Can't get home directory for user %s\n", user);
        return 1;
    }
    if (!is_valid_home_path(entry->pw_dir)) {
        log_notice("ERROR: Path to home directory is invalid for user %s\n", user);
        return 1;
    }
    struct stat skeleton_status {};
    if (stat(skeleton_path, &skeleton_status) != 0) {
        log_notice("ERROR: PenBox skeleton not found\n");
        return 1;
    }

    // Our own copies: the library may consult the user database itself.
    char home[text_buffer_size] = {};
    std::memcpy(home, entry->pw_dir, std::strlen(entry->pw_dir) + 1);
    strip_slash(home);
    const std::string user_name = entry->pw_name;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;

    take_pending_sigterm();
    log_debug("Performing attempt to unshare the mount namespace\n");
    if (unshare(CLONE_NEWNS) != 0) {
        const int error_number = errno;
        log_notice("ERROR: Can't unshare for user %s. Error: %s\n", user, std::strerror(error_number));
        return 2;
    }

    // Before the jail is built: a second holder would leave the first one's
    // jail behind with nothing pointing at it. The namespace made so far
    // goes away with us.
    char error[text_buffer_size] = {};
    const int lock_status = lock_holder(uid, error);
    if (lock_status == holder_lock_busy) {
        log_notice("ERROR: penbox-mount is already running for user %s\n", user);
        return 1;
    }
    if (lock_status != 0) {
        log_notice("ERROR: Can't write PID file for user %s. Error is: %s\n", user, error);
        return 3;
    }

    take_pending_sigterm();
    log_debug("Performing actions required for configuring the mount namespace\n");
    if (mount_jail(home, user_name.c_str(), jails_dir, skeleton_path, error, uid, gid) == 0) {
        log_notice("ERROR: Can't mount jail for user %s. Error is: %s\n", user, error);
        return 2;
    }

    take_pending_sigterm();
    log_debug("Creating the PID file\n");
    if (write_pidfile(uid, error) != 0) {
        log_notice("ERROR: Can't write PID file for user %s. Error is: %s\n", user, error);
        return 3;
    }

    take_pending_sigterm();
    log_debug("All actions for the user %s are finished. Sleeping...\n", user);
    sleep_forever();
}
