/*
 * Adds string lengths only; with a 10-byte source_dir, 1012 path bytes fit, 1013 don't.
 */
#include "path_map.h"

#include "state.h"

#include <cerrno>
#include <cstring>

int check_path_length(const char *path)
{
    if (std::strlen(source_dir) + 1 + std::strlen(path) >= path_buf_size)
        return -ENAMETOOLONG;
    return 0;
}
