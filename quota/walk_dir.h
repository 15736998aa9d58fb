// The walk of one directory, which both counts run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

struct own_mount_places;
struct walk_pool;

struct walk_job {
    // Null: links are left to the kernel (start-up, before the mount
    // exists). Otherwise links are resolved without entering these places.
    const own_mount_places *own;
    // Null: the calling thread walks every sub-directory itself.
    walk_pool *pool;
};

// A part of a walk that another thread can take: a whole directory, or a
// batch of the entries read from one.
struct walk_task {
    int fd;          // the directory; the task's own descriptor
    struct stat st;  // its stat
    std::size_t len; // the length of its logical path
    char *entries;   // null for the whole directory, else getdents64 records (malloc'ed)
    std::size_t bytes;
};

// Adds the sizes below the directory open on dfd (taken over and closed
// here) to *total. dir is its stat and len the length of its logical path.
// Returns 0 or -1. With a pool, parts may be walked by other threads and
// add to the pool's sum instead, in no particular order.
int walk_dir(const walk_job &job, int dfd, const struct stat &dir, std::size_t len,
             uint32_t *total);

// Walks a task taken from the pool, adding to *total; frees what it holds.
int walk_task_run(const walk_job &job, const walk_task &task, uint32_t *total);

// True when a helper of the pool is idle, so offering a task may pay.
bool walk_pool_wants_work(const walk_pool *pool);

// Hands the task to an idle helper; false (the task still the caller's)
// when none is idle.
bool walk_pool_offer(walk_pool *pool, const walk_task &task);

// True once some part of the pooled walk has failed, so the rest can stop.
bool walk_pool_failed(const walk_pool *pool);
