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

// Adds the sizes below the directory open on dfd (taken over and closed
// here) to *total. dir is its stat and len the length of its logical path.
// Returns 0 or -1. With a pool, sub-directories may be walked by other
// threads and add to the pool's sum instead, in no particular order.
int walk_dir(const walk_job &job, int dfd, const struct stat &dir, std::size_t len,
             uint32_t *total);

// Hands the sub-directory open on fd to an idle helper of the pool; false
// (fd still the caller's) when no helper is idle.
bool walk_pool_offer(walk_pool *pool, int fd, const struct stat &dir, std::size_t len);

// True once some part of the pooled walk has failed, so the rest can stop.
bool walk_pool_failed(const walk_pool *pool);
