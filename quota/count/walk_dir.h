// The walk of one directory, which both counts run, and the parts of a
// walk it hands to the pool's helpers (walk_pool.h). Implemented by
// walk.cpp.
#pragma once

#include "unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

// A directory by its identity, as a loop is told.
struct dir_id {
    dev_t dev;
    ino_t ino;
};

// The directories a walk is in, from the one it stands in up to where it
// started: a directory met again among them is a loop (a link, or a bind
// mount, to one of them), which fails the walk as any other entry that
// cannot be walked would, instead of descending for ever. Each thread links
// the part it walks on its stack; a part handed to another thread takes a
// copy of the ids above it.
struct walk_ancestry {
    dir_id id;
    const walk_ancestry *up; // the parent, or null at the top of this thread's part
    const dir_id *above;     // at that top: the ids above it, nearest first
    std::size_t above_count;
    std::size_t depth; // directories above this one, up to where the walk started
};

// True when the directory st is one of those of a.
bool walk_meets_ancestor(const walk_ancestry &a, const struct stat &st);

struct free_delete {
    void operator()(void *p) const
    {
        std::free(p);
    }
};

// getdents64 records read from a directory, in a buffer that owns them.
struct dent_records {
    std::unique_ptr<char[], free_delete> buf;
    std::size_t cap = 0;   // the buffer's size
    std::size_t bytes = 0; // of it, the records read
};

// A part of a walk that another thread can take: a whole directory, or a
// batch of the entries read from one.
struct walk_task {
    unique_fd fd;                                 // the directory
    struct stat st;                               // its stat
    std::unique_ptr<dir_id[], free_delete> above; // the ids above it, nearest first
    std::size_t above_count;
    dent_records entries; // none for the whole directory, else records read from it
    walk_origin origin;
};

// Copies the ids of a, the directory first, into *out for a task of one of
// its sub-directories (or, with self false, of a itself); false when there
// is no memory for them.
bool walk_copy_ancestry(const walk_ancestry &a, bool self,
                        std::unique_ptr<dir_id[], free_delete> *out, std::size_t *count);

// Adds the sizes below the directory open on dfd to *total. at holds its
// stat's identity and those above it, origin where it lies. Returns 0 or
// -1. With a pool, parts may be walked by other threads and add to the
// pool's sum instead, in no order.
int walk_dir(const walk_job &job, unique_fd dfd, const struct stat &dir, const walk_ancestry &at,
             const walk_origin &origin, uint32_t *total);

// Walks a task taken from the pool, adding to *total.
int walk_task_run(const walk_job &job, walk_task task, uint32_t *total);

// Opens the directory path, where a walk starts, with its stat in *st;
// with own, without entering those places.
unique_fd open_start(const own_mount_places *own, const char *path, struct stat *st);
