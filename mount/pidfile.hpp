#pragma once

#include <sys/types.h>

// lock_holder's answer when another live holder has the user's lock.
inline constexpr int holder_lock_busy = 2;

// Makes sure there is one holder per user: creates the PID directory and
// takes an exclusive lock on the user's lock file beside it, in the
// root-owned two-digit directory (the PID directory itself may be the
// user's to write in, who could otherwise remove the lock file). The lock is
// held until the process ends, so a holder that is gone never blocks a
// start. Returns 0 when taken; holder_lock_busy when another process holds
// it; 1 on failure, with the description in `error` (text_buffer_size bytes).
int lock_holder(uid_t uid, char *error);

// Records the process ID in /var/penbox.uid/<uid % 100, two digits>/<uid>/penbox-mount.pid
// through a temporary file, flushed to disk, and an atomic rename. Returns 0
// on success; 1 on failure, with the description in `error` (text_buffer_size bytes).
int write_pidfile(uid_t uid, char *error);
