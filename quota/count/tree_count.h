// The parts the byte count is made of: the tree lock, the stale marks, the
// walk and the write adjustment. Handlers use accounting.h, which puts
// them together; tests and benches reach the parts here.
//
// The locks. One taken inside another is listed below it, and none is
// ever taken inside one listed below it.
// - daemon_rights (caller_creds.h) is no lock but a switch of the thread's
//   rights: a walk switches to the daemon's before tree_lock, so the pool's
//   helpers, started inside, hold the daemon's rights for good. A request
//   switches to its caller's outside any lock or inside its tree_change.
// - tree_lock (accounting.cpp): cur_size against the tree. Shared by each
//   tree_change, exclusive for a walk (walk_tree), which the pool's helpers
//   then walk under too; that also keeps walks from overlapping.
// - schedule.lock (accounting.cpp): the marks, the warnings and who walks.
//   Taken inside a shared tree_lock (mark_stale) or outside any lock; never
//   held across a walk, which waits for every tree_change to end.
// - the 64 write stripes (file_write_lock): one file's measure-write-count,
//   inside a write's tree_change; one at a time, nothing inside.
// - the pool's lock (parallel_walk.cpp): its queue and counts, taken by the
//   walking thread and the helpers; nothing inside, and no entry is walked
//   under it.
// - reserve_lock (fd_reserve.cpp): the reserved descriptors, taken by a walk
//   thread's open that met EMFILE and by a walk's refills; nothing inside.
// - source_open_lock (resolve.cpp): the first open of the source's
//   descriptor, by a lookup, outside any other lock; inside it the daemon's
//   rights, then ids_lock.
// - ids_lock (own_mount.cpp): the known mount IDs, taken by a request's
//   lookup (fd_on_own_mount), never inside tree_lock; inside it, the
//   thread's kept fdinfo lock.
// - a thread's kept fdinfo lock (mountinfo.cpp): the /proc/self/fdinfo
//   entries it keeps open, taken by descriptor_mount_id outside any lock,
//   inside ids_lock or inside a walk's tree_lock; inside it the daemon's
//   rights, then kept_list's lock.
// - kept_list's lock (mountinfo.cpp): the list of every thread's kept fdinfo
//   entries, taken when a thread starts or ends and by a call that met a
//   full table (release_kept_fdinfo); inside it the other threads' kept
//   fdinfo locks, by trylock only, so it waits for none of them.
// - a thread's held status lock (caller_creds.cpp): the descriptor of its
//   last caller's status, taken by as_caller outside any lock or inside a
//   write's tree_change; inside it, held_list's lock.
// - held_list's lock (caller_creds.cpp): the list of every thread's held
//   status, taken when a thread starts or ends and by a call that met a
//   full table (release_held_descriptors); inside it the other threads'
//   status locks, by trylock only, so it waits for none of them.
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

// Serialises the measure-write-count sequence of writes to one file, so two
// concurrent writes to it do not both count the same growth; file_key is
// the file's, as its handles carry it (open_file.h).
std::mutex &file_write_lock(uint32_t file_key);
