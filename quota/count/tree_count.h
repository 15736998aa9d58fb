// The parts the byte count is made of: the tree lock, the stale marks, the
// walk and the write adjustment. Handlers use accounting.h, which puts
// them together; tests and benches reach the parts here.
#pragma once

#include <cstdint>
#include <mutex>
#include <sys/types.h>

// A walk of source_dir now, outside the schedule of marks, publishing its
// sum in cur_size, so readers never see a partial sum. Runs exclusively
// with tree changes. Returns the walk's result; after a failed walk
// cur_size holds what was summed. For tests and benches: the daemon walks
// only through await_fresh_count and the background walk.
int recount_now();

// Notes, inside the tree_change of a removal or truncation (the walk
// starts only once that change ends), that cur_size no longer holds. One
// later walk covers every mark made before it; when that walk fails it
// prints warning, once per mark, in the order of the marks. Never walks
// itself; a background walk follows once marks have stopped coming for a
// moment.
void mark_stale(const char *warning);

// Returns once cur_size holds a walk that started after every mark this
// thread could see, walking here when no walk is under way. Never call it
// inside a tree_change.
void await_fresh_count();

// cur_size follows a write that changed the file from before to after bytes.
void write_adjust(uint32_t before, uint32_t after);

// The gate: true when cur_size is strictly above quota_size. Callers make
// the count fresh first, before their tree_change.
bool over_quota();

// A change to the tree through the mount, held across it by writers,
// creators and removals (gate, write and adjustment; or the removal and its
// mark): shared with other changes, never held during a walk, so a walk
// meets no entry vanishing under it through the mount.
class tree_change
{
  public:
    tree_change();
    ~tree_change();
    tree_change(const tree_change &) = delete;
    tree_change &operator=(const tree_change &) = delete;
};

// Serialises the size-write-size sequence of writes to one file, so two
// concurrent writes to it do not both count the same growth.
std::mutex &file_write_lock(dev_t dev, ino_t ino);
