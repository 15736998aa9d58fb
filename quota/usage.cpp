/*
 * Adds up file sizes below a directory and keeps cur_size in step with them. recount holds
 * tree_lock exclusively while it walks the source and stores the sum; a write_section holds it
 * shared, so the two never overlap. Between recounts, write_adjust moves the counter by one file's
 * change in size, and over_quota compares it with quota_size.
 */
#include "usage.h"

#include "path_map.h"
#include "state.h"
#include "walk.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Writer preference, so a recount is not starved by a stream of writes.
pthread_rwlock_t tree_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

constexpr std::size_t file_lock_count = 64;
std::mutex file_locks[file_lock_count];

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

// Owns dfd from the call on and closes it on every path. A directory adds only its contents, not
// its own size, and the first failing entry ends the walk with -1. At the pool's root each entry
// gets its own top, and its sum goes to the pool instead of *total.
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
        // Flags 0 follow links, so a dangling one fails the walk.
        bool ok = child_len < path_buf_size && fstatat(dirfd(dir), name, &st, 0) == 0;
        if (ok && (st.st_mode & S_IFMT) == S_IFDIR) {
            int cfd = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // An accepted offer hands cfd over, so it is not closed here.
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

int recount()
{
    pthread_rwlock_wrlock(&tree_lock);
    uint32_t sum = 0;
    int rc = dir_usage_parallel(source_dir, &sum, walk_threads());
    cur_size.store(sum);
    pthread_rwlock_unlock(&tree_lock);
    return rc;
}

// Unsigned wrap makes shrinking work: with cur 100, before 50 and after 30 give 80; with cur 10
// they give 30. A failed exchange reloads cur, so next is computed afresh.
void write_adjust(uint32_t before, uint32_t after)
{
    uint32_t cur = cur_size.load();
    uint32_t next;
    do {
        // A counter below the file's own old size is stale; trust the file.
        next = cur >= before ? cur + after - before : after;
    } while (!cur_size.compare_exchange_weak(cur, next));
}

bool over_quota()
{
    return cur_size.load() > quota_size;
}

write_section::write_section()
{
    // Must not nest in one thread: with a recount waiting, the second read lock could deadlock.
    pthread_rwlock_rdlock(&tree_lock);
}

write_section::~write_section()
{
    pthread_rwlock_unlock(&tree_lock);
}

// Different paths can share a mutex, so a thread holding one must not lock a second path's.
std::mutex &file_write_lock(const char *path)
{
    return file_locks[std::hash<std::string_view>{}(path) % file_lock_count];
}
