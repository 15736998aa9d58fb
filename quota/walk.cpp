// The walk of a directory tree, and the sequential count of start-up.
#include "walk.h"

#include "own_mount.h"
#include "path_map.h"
#include "walk_dir.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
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

// Entries are read straight into buffers of our own: a small one first,
// since most directories are small and a walk may be hundreds deep, and
// a large one for the rest of a large directory.
constexpr std::size_t small_read = 4096;
constexpr std::size_t large_read = 32768;

struct dents {
    char *buf = nullptr;
    std::size_t cap = 0;
    std::size_t bytes = 0;
};

// Reads the next records; an error counts as the end of the directory.
void read_dents(int fd, dents *d)
{
    long n = syscall(SYS_getdents64, fd, d->buf, d->cap);
    d->bytes = n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool alloc_dents(dents *d, std::size_t cap)
{
    d->buf = static_cast<char *>(std::malloc(cap));
    d->cap = d->buf != nullptr ? cap : 0;
    return d->buf != nullptr;
}

// The getdents64 record layout.
struct dirent_record {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

enum class entry_kind { counted, left_out, failed };

// Looks at one entry: its stat, and for a directory a descriptor on it.
entry_kind look_at(const walk_job &job, int dfd, const struct stat &dir_st, const char *name,
                   struct stat *st, int *fd)
{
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

namespace
{

// Walks the records of one read from the directory open on dfd.
int walk_entries(const walk_job &job, int dfd, const struct stat &dir_st, std::size_t len,
                 const char *buf, std::size_t bytes, uint32_t *total, subdir &kept)
{
    const bool holds_place = holds_own_mount_place(job.own, dir_st);
    for (std::size_t at = 0; at < bytes;) {
        auto *entry = reinterpret_cast<const dirent_record *>(buf + at);
        at += entry->reclen;
        const char *name = entry->name;
        if (is_dot_or_dotdot(name))
            continue;
        if (job.pool != nullptr && walk_pool_failed(job.pool))
            return -1;
        // The child path is parent + "/" + name and must fit with its NUL;
        // this also ends a descent through a link to an ancestor.
        std::size_t child_len = len + 1 + std::strlen(name);
        if (child_len >= path_buf_size)
            return -1;
        if (holds_place && is_own_mount_place(*job.own, dir_st, name))
            continue;
        subdir d;
        d.len = child_len;
        entry_kind kind = look_at(job, dfd, dir_st, name, &d.st, &d.fd);
        if (kind == entry_kind::left_out)
            continue;
        if (kind == entry_kind::failed)
            return -1;
        if (!S_ISDIR(d.st.st_mode)) {
            *total += static_cast<uint32_t>(d.st.st_size);
        } else if (job.pool == nullptr) {
            if (walk_here(job, d, total) != 0)
                return -1;
        } else {
            // The last sub-directory met is kept back for this thread, so a
            // chain of single sub-directories never changes threads.
            if (kept.fd >= 0 &&
                !walk_pool_offer(job.pool, {kept.fd, kept.st, kept.len, nullptr, 0}) &&
                walk_here(job, kept, total) != 0) {
                kept = d;
                return -1;
            }
            kept = d;
        }
    }
    return 0;
}

// Hands a batch of records to an idle helper, with a descriptor of its own.
bool offer_entries(walk_pool *pool, int dfd, const struct stat &st, std::size_t len, const dents &d)
{
    if (!walk_pool_wants_work(pool))
        return false;
    int fd = fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (walk_pool_offer(pool, {fd, st, len, d.buf, d.bytes}))
        return true;
    close(fd);
    return false;
}

// Ends a walk of entries: the kept sub-directory, then the descriptor.
int finish(const walk_job &job, int rc, int dfd, subdir &kept, uint32_t *total)
{
    close(dfd);
    if (kept.fd >= 0) {
        if (rc == 0)
            rc = walk_here(job, kept, total);
        else
            close(kept.fd);
    }
    return rc;
}

} // namespace

int walk_dir(const walk_job &job, int dfd, const struct stat &dir_st, std::size_t len,
             uint32_t *total)
{
    dents cur;
    if (!alloc_dents(&cur, small_read)) {
        close(dfd);
        return -1;
    }
    subdir kept;
    int rc = 0;
    read_dents(dfd, &cur);
    while (rc == 0 && cur.bytes > 0) {
        // A read that filled most of its buffer leaves more to read: read
        // ahead, so this batch can go to an idle helper while more remain.
        dents next;
        if (cur.bytes > cur.cap / 2 && alloc_dents(&next, large_read)) {
            read_dents(dfd, &next);
            if (job.pool != nullptr && next.bytes > 0 &&
                offer_entries(job.pool, dfd, dir_st, len, cur)) {
                cur = next;
                continue;
            }
        }
        rc = walk_entries(job, dfd, dir_st, len, cur.buf, cur.bytes, total, kept);
        if (next.buf != nullptr) {
            std::free(cur.buf);
            cur = next;
        } else {
            read_dents(dfd, &cur);
        }
    }
    std::free(cur.buf);
    return finish(job, rc, dfd, kept, total);
}

int walk_task_run(const walk_job &job, const walk_task &task, uint32_t *total)
{
    if (task.entries == nullptr)
        return walk_dir(job, task.fd, task.st, task.len, total);
    subdir kept;
    int rc = walk_entries(job, task.fd, task.st, task.len, task.entries, task.bytes, total, kept);
    std::free(task.entries);
    return finish(job, rc, task.fd, kept, total);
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
