// Mapping of FUSE request paths onto the source directory.
#pragma once

#include <cstddef>

constexpr std::size_t path_buf_size = 1024;

// Writes source_dir + "/" + path into buf. Returns 0, or -ENAMETOOLONG when
// the result does not fit; buf is never overrun and never holds a
// truncated path that could name another file.
int full_path(char (&buf)[path_buf_size], const char *path);
