// Byte count of the source tree: the recount, the write adjustment, the
// gate, and the locking that keeps cur_size consistent between them.
#pragma once

#include <cstdint>
#include <mutex>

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
