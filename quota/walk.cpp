// The walk of a directory tree, and the sequential count of start-up.
#include "walk.h"

#include "own_mount.h"
#include "path_map.h"
#include "walk_dir.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool holds_own_mount_place(const own_mount_places *own, const struct stat &dir)
{
    if (own == nullptr)
        return false;
    for (const own_mount_places::place &p : own->places)
        if (p.dir_ino == dir.st_ino && p.dir_dev == dir.st_dev)
            return true;
    return false;
}

// A sub-directory met and not yet walked.
struct subdir {
    int fd = -1;
    struct stat st {
    };
    std::size_t len = 0;
};

// Walks a sub-directory on this thread; its sum adds to *total only whole.
int walk_here(const walk_job &job, subdir &d, uint32_t *total)
{
    uint32_t sub = 0;
    int rc = walk_dir(job, d.fd, d.st, d.len, &sub);
    d.fd = -1;
    if (rc == 0)
        *total += sub;
    return rc;
}

enum class entry_kind { counted, left_out, failed };

// Looks at one entry: its stat, and for a directory a descriptor on it.
entry_kind look_at(const walk_job &job, DIR *dir, const struct stat &dir_st, const char *name,
                   struct stat *st, int *fd)
{
    int dfd = dirfd(dir);
    if (job.own == nullptr) {
        if (fstatat(dfd, name, st, 0) != 0)
            return entry_kind::failed;
        if (S_ISDIR(st->st_mode))
            *fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        if (fstatat(dfd, name, st, AT_SYMLINK_NOFOLLOW) != 0)
            return entry_kind::failed;
        if (S_ISLNK(st->st_mode)) {
            switch (lookup_outside(*job.own, dfd, dir_st, name, 0, st, fd)) {
            case lookup_result::found:
                break;
            case lookup_result::in_own_mount:
                return entry_kind::left_out;
            case lookup_result::failed:
                return entry_kind::failed;
            }
        } else if (S_ISDIR(st->st_mode)) {
            // No link can slip in between the stat and the open.
            *fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
    }
    return S_ISDIR(st->st_mode) && *fd < 0 ? entry_kind::failed : entry_kind::counted;
}

int open_start(const char *path, std::size_t *len)
{
    *len = std::strlen(path);
    if (*len >= path_buf_size)
        return -1;
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

int walk_dir(const walk_job &job, int dfd, const struct stat &dir_st, std::size_t len,
             uint32_t *total)
{
    DIR *dir = fdopendir(dfd);
    if (dir == nullptr) {
        close(dfd);
        return -1;
    }
    const bool holds_place = holds_own_mount_place(job.own, dir_st);
    // With a pool, the last sub-directory met is kept back for this thread,
    // so a chain of single sub-directories never changes threads.
    subdir kept;
    int rc = 0;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (is_dot_or_dotdot(name))
            continue;
        if (job.pool != nullptr && walk_pool_failed(job.pool)) {
            rc = -1;
            break;
        }
        // The child path is parent + "/" + name and must fit with its NUL;
        // this also ends a descent through a link to an ancestor.
        std::size_t child_len = len + 1 + std::strlen(name);
        if (child_len >= path_buf_size) {
            rc = -1;
            break;
        }
        if (holds_place && is_own_mount_place(*job.own, dir_st, name))
            continue;
        subdir d;
        d.len = child_len;
        entry_kind kind = look_at(job, dir, dir_st, name, &d.st, &d.fd);
        if (kind == entry_kind::left_out)
            continue;
        if (kind == entry_kind::failed) {
            rc = -1;
            break;
        }
        if (!S_ISDIR(d.st.st_mode)) {
            *total += static_cast<uint32_t>(d.st.st_size);
        } else if (job.pool == nullptr) {
            rc = walk_here(job, d, total);
        } else {
            if (kept.fd >= 0 && !walk_pool_offer(job.pool, kept.fd, kept.st, kept.len))
                rc = walk_here(job, kept, total);
            kept = d;
        }
        if (rc != 0)
            break;
    }
    closedir(dir);
    if (kept.fd >= 0) {
        if (rc == 0)
            rc = walk_here(job, kept, total);
        else
            close(kept.fd);
    }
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

int dir_usage(const char *path, uint32_t *total)
{
    std::size_t len = 0;
    int fd = open_start(path, &len);
    if (fd < 0)
        return -1;
    struct stat st {
    };
    return walk_dir({nullptr, nullptr}, fd, st, len, total);
}
