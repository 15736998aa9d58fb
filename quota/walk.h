// The directory walk shared by the sequential and the parallel count.
#pragma once

#include <cstddef>
#include <cstdint>

// Stores the low 32 bits of the apparent size of path (links followed) in
// *out. Returns 0, or -1 with *out untouched.
int file_size(const char *path, uint32_t *out);

// Adds the sizes of everything below path to *total (which the caller
// zeroes). Returns 0, or -1 at the first entry that cannot be opened or
// stat'ed, or whose logical path does not fit 1024 bytes; what was added
// before the failure stays added.
int dir_usage(const char *path, uint32_t *total);

// The same count as dir_usage, failures included, walked by up to threads
// threads; small trees and threads <= 1 use the calling thread alone.
int dir_usage_parallel(const char *path, uint32_t *total, unsigned threads);

// Threads for a recount: the CPUs this process may use, at most eight.
unsigned walk_threads();

// The pieces the sequential walk and the pool share.
struct walk_pool;

// Marks the walk of the source directory itself in a pool: each of its
// entries becomes a top-level entry of its own.
constexpr std::size_t walk_root = ~std::size_t{0};

// Walks the directory open on dfd (taken over and closed here) whose
// logical path is len bytes long, adding sizes to *total. With a pool,
// sub-directories may be handed to other threads and count towards the
// top-level entry top there; at top == walk_root each entry's subtotal
// and failure go to the pool instead of *total. Returns 0 or -1.
int walk_dir(int dfd, std::size_t len, uint32_t *total, walk_pool *pool, std::size_t top);

// Opens the directory a walk starts from and gives its logical length;
// -1 when it cannot be opened or its path leaves no room for a child.
int walk_open(const char *path, std::size_t *len);

// Called for each entry met: false when the result of top-level entry top
// can no longer matter, because an earlier entry has failed.
bool walk_pool_next(walk_pool *pool, std::size_t top);

// Hands the sub-directory open on fd to another thread; false (fd still
// the caller's) when none should take it.
bool walk_pool_offer(walk_pool *pool, int fd, std::size_t len, std::size_t top);

// Top-level entries in directory order: a new index, its subtotal, its failure.
std::size_t walk_pool_new_top(walk_pool *pool);
void walk_pool_record(walk_pool *pool, std::size_t top, uint32_t sub);
void walk_pool_fail(walk_pool *pool, std::size_t top);
