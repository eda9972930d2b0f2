#pragma once

#include <zul.h>

#include <cstddef>

// Every text the program builds (messages, paths, the library's error
// buffer) lives in a buffer of this size; longer texts are cut to 4095
// characters.
inline constexpr std::size_t text_buffer_size = 4096;
static_assert(text_buffer_size == ZUL_ERROR_SIZE, "the library fills our error buffer");

inline constexpr const char *program_identity = "penbox-mount";
inline constexpr const char *debug_marker_path = "/etc/penbox/penbox-mount.debug";
inline constexpr const char *library_debug_variable = "LIBZUL_DEBUG_ENABLED";
inline constexpr const char *skeleton_path = "/usr/share/penbox-skeleton";
inline constexpr const char *jails_dir = "/var/penbox/";
