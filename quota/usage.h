// Byte count of the source tree: the walk, the recount and the write
// adjustment, and the locking that keeps cur_size consistent between them.
#pragma once

#include <cstdint>
#include <mutex>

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

// Walks source_dir afresh and publishes the sum in cur_size, so readers
// never see a partial sum. Runs exclusively with write sections. Returns
// the walk's result; after a failed walk cur_size holds what was summed.
int recount();

// cur_size follows a write that changed the file from before to after bytes.
void write_adjust(uint32_t before, uint32_t after);

// The gate: true when cur_size is strictly above quota_size.
bool over_quota();

// Held by writers and creators across gate test, write and adjustment;
// many at once, but never together with a recount.
class write_section
{
  public:
    write_section();
    ~write_section();
    write_section(const write_section &) = delete;
    write_section &operator=(const write_section &) = delete;
};

// Serialises the size-write-size sequence of writes to one path, so two
// concurrent writes to one file do not both count the same growth.
std::mutex &file_write_lock(const char *path);
