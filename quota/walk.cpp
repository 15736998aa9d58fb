// The sequential walk of a directory tree, shared with the pooled count.
#include "walk.h"

#include "path_map.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

int walk_dir(int dfd, std::size_t len, uint32_t *total, walk_pool *pool, std::size_t top)
{
    DIR *dir = fdopendir(dfd);
    if (dir == nullptr) {
        close(dfd);
        return -1;
    }
    const bool root = pool != nullptr && top == walk_root;
    int rc = 0;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (is_dot_or_dotdot(name))
            continue;
        std::size_t entry_top = root ? walk_pool_new_top(pool) : top;
        if (pool != nullptr && !walk_pool_next(pool, entry_top))
            break;
        // The child path is parent + "/" + name and must fit with its NUL;
        // this also ends a descent through a link to an ancestor.
        std::size_t child_len = len + 1 + std::strlen(name);
        struct stat st {
        };
        uint32_t sub = 0;
        bool ok = child_len < path_buf_size && fstatat(dirfd(dir), name, &st, 0) == 0;
        if (ok && (st.st_mode & S_IFMT) == S_IFDIR) {
            int cfd = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (cfd >= 0 && pool != nullptr && walk_pool_offer(pool, cfd, child_len, entry_top))
                continue;
            ok = cfd >= 0 && walk_dir(cfd, child_len, &sub, pool, entry_top) == 0;
        } else if (ok) {
            sub = static_cast<uint32_t>(st.st_size);
        }
        if (!ok) {
            if (root)
                walk_pool_fail(pool, entry_top);
            rc = -1;
            break;
        }
        if (root)
            walk_pool_record(pool, entry_top, sub);
        else
            *total += sub;
    }
    closedir(dir);
    return rc;
}

int file_size(const char *path, uint32_t *out)
{
    struct stat st {
    };
    if (stat(path, &st) != 0)
        return -1;
    *out = static_cast<uint32_t>(st.st_size);
    return 0;
}

int walk_open(const char *path, std::size_t *len)
{
    *len = std::strlen(path);
    if (*len >= path_buf_size)
        return -1;
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int dir_usage(const char *path, uint32_t *total)
{
    std::size_t len = 0;
    int fd = walk_open(path, &len);
    if (fd < 0)
        return -1;
    return walk_dir(fd, len, total, nullptr, 0);
}
