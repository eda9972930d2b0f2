/* Interface of the platform's container library libzul.so.0 (version node
 * ZUL_1_5), limited to the four functions this project calls. */
#ifndef ZUL_H
#define ZUL_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every error buffer handed to the library, terminating zero byte
 * included. The library never writes past it. */
#define ZUL_ERROR_SIZE 4096

/* Collapses runs of '/' into one and removes trailing '/' (a lone "/" stays),
 * in place. Returns the new length. */
int strip_slash(char *path);

/* Builds the jail of user `user` in the calling process's current mount
 * namespace. Returns nonzero on success; 0 on failure, with a zero-terminated
 * description in `error`. */
int mount_jail(const char *home, const char *user, const char *jails_dir,
               const char *skeleton, char *error, uid_t uid, gid_t gid);

/* Creates directory `path` with `mode` (subject to the file-creation mask).
 * With `parents` nonzero (the holder passes 1) the missing levels above it are
 * created too.
 * Returns 0 when the directory exists afterwards; -1 on failure, with errno
 * describing it and a description in `error`. */
int make_dir(const char *path, mode_t mode, int parents, char *error);

/* Formats a description into `error` (cut to fit). `errnum` is the error
 * number the description is about. Returns the length written. */
int print_error(char *error, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
