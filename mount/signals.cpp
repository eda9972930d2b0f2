/*
 * Keeps SIGTERM blocked and collects it synchronously with sigtimedwait, so block_sigterm must run
 * before either of the functions that wait for it.
 */
#include "signals.hpp"

#include "log.hpp"

#include <csignal>
#include <cstdlib>
#include <ctime>

namespace {

sigset_t sigterm_only()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

// The reaction to SIGTERM, run in normal program context.
[[noreturn]] void exit_on_sigterm()
{
    log_debug("Received SIGTERM signal\n");
    std::exit(0);
}

} // namespace

int block_sigterm()
{
    const sigset_t set = sigterm_only();
    return sigprocmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : 1;
}

void take_pending_sigterm()
{
    const sigset_t set = sigterm_only();
    const timespec no_wait{};
    // The zero timeout makes this a poll: with nothing pending the call fails at once.
    if (sigtimedwait(&set, nullptr, &no_wait) == SIGTERM) {
        exit_on_sigterm();
    }
}

void sleep_forever()
{
    const sigset_t set = sigterm_only();
    const timespec period{.tv_sec = 2147483647, .tv_nsec = 0};
    for (;;) {
        // Expiry or an interrupting handler gives -1, so the loop sleeps again.
        if (sigtimedwait(&set, nullptr, &period) == SIGTERM) {
            exit_on_sigterm();
        }
    }
}
