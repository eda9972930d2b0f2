#pragma once

#include <sys/types.h>

// Records the process ID in /var/penbox.uid/<uid % 100, two digits>/<uid>/penbox-mount.pid
// through a temporary file and an atomic rename. Returns 0 on success; 1 on
// failure, with the description in `error` (text_buffer_size bytes).
int write_pidfile(uid_t uid, char *error);
