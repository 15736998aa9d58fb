#include "path_map.h"

#include "state.h"

#include <cerrno>
#include <cstdio>

int full_path(char (&buf)[path_buf_size], const char *path)
{
    int n = std::snprintf(buf, sizeof buf, "%s/%s", source_dir, path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        buf[0] = '\0';
        return -ENAMETOOLONG;
    }
    return 0;
}
