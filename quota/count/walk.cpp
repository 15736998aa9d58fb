// The walk of a directory tree, and the sequential count of start-up.
#include "walk.h"

#include "fd_reserve.h"
#include "own_mount_places.h"
#include "resolve.h"
#include "walk_dir.h"
#include "walk_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace
{

// A sub-directory met and not yet walked.
struct subdir {
    unique_fd fd;
    struct stat st {
    };
    std::size_t top = 0; // the entry of the start directory it lies below
};

// Each level above deep_from takes some of its thread's stack: a thread
// with too little for them fails the walk instead of overflowing it. The
// lowest address a walk may reach, leaving room for the calls it makes; 1
// when the stack cannot be told.
thread_local uintptr_t stack_floor = 0;

bool stack_runs_short()
{
    if (stack_floor == 0) {
        stack_floor = 1;
        pthread_attr_t attr;
        void *addr = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr)
                stack_floor =
                    reinterpret_cast<uintptr_t>(addr) + std::min<std::size_t>(size / 2, 256 * 1024);
            pthread_attr_destroy(&attr);
        }
    }
    char probe = 0;
    return reinterpret_cast<uintptr_t>(&probe) < stack_floor;
}

dir_id id_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino};
}

// From this depth on a walk goes on in walk_deep. Above it, each level
// holds a descriptor, a buffer and a kilobyte of stack, and costs no extra
// system call.
constexpr std::size_t deep_from = 512;

int walk_deep(const walk_job &job, subdir &d, const walk_ancestry &parent, uint32_t *sum);

// Walks a sub-directory of the directory parent on this thread; its sum
// adds to *total only whole.
int walk_here(const walk_job &job, subdir &d, const walk_ancestry &parent, uint32_t *total)
{
    uint32_t sub = 0;
    int rc = 0;
    if (parent.depth + 1 >= deep_from) {
        rc = walk_deep(job, d, parent, &sub);
    } else {
        const walk_ancestry at{id_of(d.st), &parent, nullptr, 0, parent.depth + 1};
        rc = walk_dir(job, std::move(d.fd), d.st, at, {false, d.top, 0}, &sub);
    }
    if (rc == 0)
        *total += sub;
    return rc;
}

// Entries are read straight into buffers of our own: a small one first,
// since most directories are small and a walk may be hundreds deep, and
// a large one for the rest of a large directory.
constexpr std::size_t small_read = 4096;
constexpr std::size_t large_read = 32768;

// Reads the next records; an error counts as the end of the directory.
void read_dents(int fd, dent_records *d)
{
    long n = syscall(SYS_getdents64, fd, d->buf.get(), d->cap);
    d->bytes = n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool alloc_dents(dent_records *d, std::size_t cap)
{
    d->buf.reset(static_cast<char *>(std::malloc(cap)));
    d->cap = d->buf ? cap : 0;
    d->bytes = 0;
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

// The own mount's checks read /proc into strings where a mount cannot be
// told otherwise. Out of memory there, a directory's mount counts as
// unknown and a lookup fails, so that no exception leaves a walk: none may
// end a helper thread.
int holder_of(const walk_job &job, int dfd, const struct stat &dir_st)
{
    if (job.own == nullptr)
        return no_place_here;
    try {
        return place_holder_mount(*job.own, dfd, dir_st);
    } catch (...) {
        return any_mount;
    }
}

lookup_result lookup(const own_mount_places &own, int start, const struct stat &start_st,
                     const char *path, struct stat *st, unique_fd *fd)
{
    try {
        return lookup_outside(own, start, start_st, path, st, fd);
    } catch (...) {
        return lookup_result::failed;
    }
}

enum class entry_kind { counted, left_out, failed };

// Looks at one entry: its stat, and for a directory a descriptor on it.
entry_kind look_at(const walk_job &job, int dfd, const struct stat &dir_st, const char *name,
                   struct stat *st, unique_fd *fd)
{
    if (job.own == nullptr) {
        if (fstatat(dfd, name, st, 0) != 0)
            return entry_kind::failed;
        if (S_ISDIR(st->st_mode))
            fd->reset(walk_openat(dfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
        if (fstatat(dfd, name, st, AT_SYMLINK_NOFOLLOW) != 0)
            return entry_kind::failed;
        if (S_ISLNK(st->st_mode)) {
            switch (lookup(*job.own, dfd, dir_st, name, st, fd)) {
            case lookup_result::found:
                break;
            case lookup_result::in_own_mount:
                return entry_kind::left_out;
            case lookup_result::failed:
                return entry_kind::failed;
            }
        } else if (S_ISDIR(st->st_mode)) {
            // No link can slip in between the stat and the open.
            fd->reset(walk_openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
    }
    return S_ISDIR(st->st_mode) && !*fd ? entry_kind::failed : entry_kind::counted;
}

struct dir_id_hash {
    std::size_t operator()(const dir_id &id) const
    {
        return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 31 +
                                     static_cast<uint64_t>(id.dev));
    }
};
struct dir_id_equal {
    bool operator()(const dir_id &a, const dir_id &b) const
    {
        return a.ino == b.ino && a.dev == b.dev;
    }
};

// A directory walk_deep has left for one of its sub-directories.
struct deep_level {
    dir_id id;
    int64_t resume; // the offset of its records after the sub-directory's
    unique_fd held; // its descriptor, when ".." of the sub-directory may lead elsewhere
};

int walk_deep_levels(const walk_job &job, subdir &d, const walk_ancestry &parent, uint32_t *sum)
{
    // Only a directory reached by its own name has this one as its "..";
    // below links (and where the type is not told) descriptors are held.
    std::vector<deep_level> above;
    std::unordered_set<dir_id, dir_id_hash, dir_id_equal> in_walk;
    unique_fd cur = std::move(d.fd);
    struct stat cur_st = d.st;
    in_walk.insert(id_of(cur_st));
    alignas(8) char buf[small_read];
    for (;;) {
        if (job.pool != nullptr && walk_pool_past_failure(job.pool, d.top))
            return -1;
        long n = syscall(SYS_getdents64, cur.get(), buf, sizeof buf);
        if (n <= 0) {
            // The end of this directory: back up to the one it lies in.
            if (above.empty())
                return 0;
            deep_level &up = above.back();
            unique_fd back =
                up.held
                    ? std::move(up.held)
                    : unique_fd(walk_openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st {
            };
            // Moved meanwhile: this walk cannot find its way back.
            if (!back || fstat(back.get(), &st) != 0 || st.st_ino != up.id.ino ||
                st.st_dev != up.id.dev || lseek(back.get(), up.resume, SEEK_SET) < 0)
                return -1;
            in_walk.erase(id_of(cur_st));
            cur = std::move(back);
            cur_st = st;
            above.pop_back();
            continue;
        }
        const int holder = holder_of(job, cur.get(), cur_st);
        for (long at = 0; at < n;) {
            auto *entry = reinterpret_cast<const dirent_record *>(buf + at);
            at += entry->reclen;
            const char *name = entry->name;
            if (is_dot_or_dotdot(name))
                continue;
            if (job.own != nullptr && is_own_mount_place(*job.own, holder, cur_st, name))
                continue;
            struct stat st {
            };
            unique_fd fd;
            entry_kind kind = look_at(job, cur.get(), cur_st, name, &st, &fd);
            if (kind == entry_kind::left_out)
                continue;
            if (kind == entry_kind::failed)
                return -1;
            if (!S_ISDIR(st.st_mode)) {
                *sum += static_cast<uint32_t>(st.st_size);
                continue;
            }
            if (in_walk.count(id_of(st)) != 0 || walk_meets_ancestor(parent, st))
                return -1;
            // Down into it; the rest of this directory is read again later.
            const bool by_name = entry->type == DT_DIR;
            above.push_back({id_of(cur_st), entry->off, by_name ? unique_fd() : std::move(cur)});
            cur = std::move(fd);
            cur_st = st;
            in_walk.insert(id_of(st));
            break;
        }
    }
}

// The walk of a sub-directory at deep_from, on this thread, and of
// everything below it: it keeps a few dozen bytes for each level above the
// directory it is in, and neither stack nor (but for levels entered through
// a link) a descriptor, going back up by "..", so no depth a user can give
// a tree runs it out of either. Fails, adding nothing, as the walk of a
// sub-directory does.
int walk_deep(const walk_job &job, subdir &d, const walk_ancestry &parent, uint32_t *sum)
{
    try {
        return walk_deep_levels(job, d, parent, sum);
    } catch (...) {
        return -1; // no memory for the levels
    }
}

// Walks the records of one read from the directory open on dfd.
int walk_entries(const walk_job &job, int dfd, const struct stat &dir_st, const walk_ancestry &here,
                 const dent_records &d, const walk_origin &origin, uint32_t *total, subdir &kept)
{
    const int holder = holder_of(job, dfd, dir_st);
    std::size_t number = origin.top;
    for (std::size_t at = 0; at < d.bytes; number++) {
        auto *entry = reinterpret_cast<const dirent_record *>(d.buf.get() + at);
        at += entry->reclen;
        const char *name = entry->name;
        const std::size_t top = origin.in_start ? number : origin.top;
        if (origin.in_start && top >= origin.end)
            break;
        if (is_dot_or_dotdot(name))
            continue;
        if (job.pool != nullptr) {
            if (walk_pool_past_failure(job.pool, top))
                return -1;
            walk_pool_saw_entry(job.pool);
        }
        subdir sub;
        sub.top = top;
        if (job.own != nullptr && is_own_mount_place(*job.own, holder, dir_st, name))
            continue;
        entry_kind kind = look_at(job, dfd, dir_st, name, &sub.st, &sub.fd);
        if (kind == entry_kind::left_out)
            continue;
        if (kind == entry_kind::counted && S_ISDIR(sub.st.st_mode) &&
            walk_meets_ancestor(here, sub.st))
            kind = entry_kind::failed;
        int rc = 0;
        if (kind == entry_kind::failed) {
            rc = -1;
        } else if (!S_ISDIR(sub.st.st_mode)) {
            *total += static_cast<uint32_t>(sub.st.st_size);
        } else if (job.pool == nullptr) {
            rc = walk_here(job, sub, here, total);
        } else {
            // The last sub-directory met is kept back for this thread, so a
            // chain of single sub-directories never changes threads.
            const walk_origin below{false, kept.top, 0};
            if (kept.fd) {
                walk_task task{std::move(kept.fd), kept.st, nullptr, 0, {}, below};
                if (!walk_copy_ancestry(here, true, &task.above, &task.above_count) ||
                    !walk_pool_offer(job.pool, &task)) {
                    kept.fd = std::move(task.fd);
                    if (walk_here(job, kept, here, total) != 0) {
                        walk_pool_fail(job.pool, below.top);
                        kept = std::move(sub);
                        return -1;
                    }
                }
            }
            kept = std::move(sub);
        }
        if (rc != 0) {
            if (job.pool != nullptr)
                walk_pool_fail(job.pool, top);
            return -1;
        }
    }
    return 0;
}

// Hands a batch of records to an idle helper, with a descriptor of its
// own; the records are the helper's once taken, else still *d's.
bool offer_entries(walk_pool *pool, int dfd, const struct stat &st, const walk_ancestry &here,
                   dent_records *d, const walk_origin &origin)
{
    if (!walk_pool_wants_work(pool))
        return false;
    walk_task task{unique_fd(fcntl(dfd, F_DUPFD_CLOEXEC, 0)), st, nullptr, 0, {}, origin};
    if (!task.fd || !walk_copy_ancestry(here, false, &task.above, &task.above_count))
        return false;
    task.entries = std::move(*d);
    if (walk_pool_offer(pool, &task))
        return true;
    *d = std::move(task.entries);
    return false;
}

// Moves the numbering of the start directory's records past one read.
void count_records(walk_origin *origin, const dent_records &d)
{
    if (!origin->in_start)
        return;
    for (std::size_t at = 0; at < d.bytes; origin->top++)
        at += reinterpret_cast<const dirent_record *>(d.buf.get() + at)->reclen;
}

// Ends a walk of entries: the kept sub-directory, then the descriptor.
int finish(const walk_job &job, int rc, unique_fd dfd, subdir &kept, const walk_ancestry &here,
           uint32_t *total)
{
    dfd.reset();
    if (kept.fd) {
        if (rc != 0) {
            kept.fd.reset();
        } else if (walk_here(job, kept, here, total) != 0) {
            if (job.pool != nullptr)
                walk_pool_fail(job.pool, kept.top);
            rc = -1;
        }
    }
    return rc;
}

} // namespace

bool walk_meets_ancestor(const walk_ancestry &a, const struct stat &st)
{
    for (const walk_ancestry *p = &a; p != nullptr; p = p->up) {
        if (p->id.ino == st.st_ino && p->id.dev == st.st_dev)
            return true;
        if (p->up == nullptr)
            for (std::size_t i = 0; i < p->above_count; i++)
                if (p->above[i].ino == st.st_ino && p->above[i].dev == st.st_dev)
                    return true;
    }
    return false;
}

bool walk_copy_ancestry(const walk_ancestry &a, bool self,
                        std::unique_ptr<dir_id[], free_delete> *out, std::size_t *count)
{
    std::size_t n = self ? 1 : 0;
    const walk_ancestry *top = &a;
    for (; top->up != nullptr; top = top->up)
        n++;
    n += top->above_count;
    *count = n;
    if (n == 0)
        return true;
    out->reset(static_cast<dir_id *>(std::malloc(n * sizeof(dir_id))));
    if (!*out)
        return false;
    dir_id *to = out->get();
    if (self)
        *to++ = a.id;
    for (const walk_ancestry *p = a.up; p != nullptr; p = p->up)
        *to++ = p->id;
    if (top->above_count > 0)
        std::memcpy(to, top->above, top->above_count * sizeof(dir_id));
    return true;
}

int walk_dir(const walk_job &job, unique_fd dfd, const struct stat &dir_st,
             const walk_ancestry &here, const walk_origin &origin, uint32_t *total)
{
    dent_records cur;
    if (stack_runs_short() || !alloc_dents(&cur, small_read)) {
        if (job.pool != nullptr)
            walk_pool_fail(job.pool, origin.top);
        return -1;
    }
    subdir kept;
    walk_origin at = origin; // in the start directory, numbers cur's first record
    int rc = 0;
    read_dents(dfd.get(), &cur);
    while (rc == 0 && cur.bytes > 0 && !(at.in_start && at.top >= at.end)) {
        // A read that filled most of its buffer leaves more to read: read
        // ahead, so this batch can go to an idle helper while more remain.
        dent_records next;
        if (cur.bytes > cur.cap / 2 && alloc_dents(&next, large_read)) {
            read_dents(dfd.get(), &next);
            // Numbered first: once offered, the batch is the helper's.
            walk_origin after = at;
            count_records(&after, cur);
            if (job.pool != nullptr && next.bytes > 0 &&
                offer_entries(job.pool, dfd.get(), dir_st, here, &cur, at)) {
                at = after;
                cur = std::move(next);
                continue;
            }
        }
        rc = walk_entries(job, dfd.get(), dir_st, here, cur, at, total, kept);
        count_records(&at, cur);
        if (next.buf)
            cur = std::move(next);
        else
            read_dents(dfd.get(), &cur);
    }
    // Before the kept sub-directory is walked: down a chain, one buffer is
    // in use at a time and malloc hands the same one out again.
    cur.buf.reset();
    return finish(job, rc, std::move(dfd), kept, here, total);
}

int walk_task_run(const walk_job &job, walk_task task, uint32_t *total)
{
    const walk_ancestry here{id_of(task.st), nullptr, task.above.get(), task.above_count,
                             task.above_count};
    if (!task.entries.buf)
        return walk_dir(job, std::move(task.fd), task.st, here, task.origin, total);
    subdir kept;
    int rc =
        walk_entries(job, task.fd.get(), task.st, here, task.entries, task.origin, total, kept);
    task.entries.buf.reset();
    return finish(job, rc, std::move(task.fd), kept, here, total);
}

unique_fd open_start(const own_mount_places *own, const char *path, struct stat *st)
{
    if (own == nullptr) {
        unique_fd fd(walk_open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd && fstat(fd.get(), st) != 0)
            fd.reset();
        return fd;
    }
    struct stat cwd {
    };
    if (path[0] != '/' && stat(".", &cwd) != 0)
        return unique_fd();
    unique_fd fd;
    if (lookup(*own, AT_FDCWD, cwd, path, st, &fd) != lookup_result::found)
        return unique_fd();
    return fd; // none when not a directory
}

int dir_usage(const char *path, uint32_t *total)
{
    struct stat st {
    };
    unique_fd fd = open_start(nullptr, path, &st);
    if (!fd)
        return -1;
    const walk_ancestry start{id_of(st), nullptr, nullptr, 0, 0};
    return walk_dir({nullptr, nullptr}, std::move(fd), st, start, whole_start, total);
}
