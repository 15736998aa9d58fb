// The length limit of request paths mapped onto the source directory.
#pragma once

#include <cstddef>

constexpr std::size_t path_buf_size = 1024;

// 0 when source_dir + "/" + path fits path_buf_size bytes with its NUL,
// else -ENAMETOOLONG.
int check_path_length(const char *path);
