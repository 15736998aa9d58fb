// The walk of one directory, which both counts run.
#pragma once

#include "unique_fd.h"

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

// Where a part of a walk lies, by the entries of the directory the walk
// starts from: a failed walk counts the entries of that directory before
// the first that fails, in directory order, so each part knows which of
// them it belongs to. Entries are numbered by their position among the
// directory's records.
struct walk_origin {
    bool in_start;   // the part is the start directory itself, or records of it
    std::size_t top; // in_start: the number of its first record; else the entry it lies below
    std::size_t end; // in_start: records from this number on are left out
};

// The whole start directory.
constexpr walk_origin whole_start{true, 0, ~std::size_t{0}};

// A part of a walk that another thread can take: a whole directory, or a
// batch of the entries read from one.
struct walk_task {
    unique_fd fd;    // the directory
    struct stat st;  // its stat
    std::size_t len; // the length of its logical path
    char *entries;   // null for the whole directory, else getdents64 records (malloc'ed)
    std::size_t bytes;
    walk_origin origin;
};

// Adds the sizes below the directory open on dfd to *total. dir is its stat, len the length of its
// logical path and origin where it lies. Returns 0 or -1. With a pool, parts may be walked by other
// threads and add to the pool's sum instead, in no order.
int walk_dir(const walk_job &job, unique_fd dfd, const struct stat &dir, std::size_t len,
             const walk_origin &origin, uint32_t *total);

// Walks a task taken from the pool, adding to *total; frees what it holds.
int walk_task_run(const walk_job &job, walk_task task, uint32_t *total);

// Opens the directory path, where a walk starts, and stores the length of
// its path in *len; with own, without entering those places, and with its
// stat in *st. Fails (no descriptor) when the path does not fit 1024 bytes.
unique_fd open_start(const own_mount_places *own, const char *path, std::size_t *len,
                     struct stat *st);

// True when a helper of the pool is idle, so offering a task may pay.
bool walk_pool_wants_work(const walk_pool *pool);

// Hands the task to an idle helper, moving it out of *task; false (the
// task still the caller's) when none is idle.
bool walk_pool_offer(walk_pool *pool, walk_task *task);

// Notes that the walk below entry top of the start directory failed.
void walk_pool_fail(walk_pool *pool, std::size_t top);

// True once entry top, or one before it, has failed: its walk no longer
// counts and can stop.
bool walk_pool_past_failure(const walk_pool *pool, std::size_t top);
