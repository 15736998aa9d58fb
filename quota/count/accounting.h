// The byte count as requests meet it: admission of what adds data, the
// removals that make the count stale, and the fresh count for readers.
#pragma once

#include "open_file.h"
#include "tree_count.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// 0 when a new node may be made, -ENOBUFS when the fresh count is above the
// quota. Nothing is held afterwards: the node itself adds no bytes.
int admit_new_node();

// A write through an open descriptor, admitted by the gate. Made fresh,
// the count is held against walks for the admission's life, so the write
// and its adjustment count as one change.
class write_admission
{
  public:
    write_admission();
    write_admission(const write_admission &) = delete;
    write_admission &operator=(const write_admission &) = delete;

    // The gate's answer: the count is above the quota.
    bool refused() const;

    // pwrite through file's descriptor, the count following the file's
    // size before and after it. A file with no name left in the tree (removed
    // in the source directly while open) holds bytes no walk counts, so its
    // writes are refused (-1) as a vanished path's were.
    int write(const open_file &file, const char *buf, std::size_t size, off_t offset);

  private:
    // Members are made in order: the count made fresh (a walk excludes
    // every change), then held.
    struct awaited_fresh_count {
        awaited_fresh_count();
    } fresh_;
    tree_change change_;
};

// A removal or truncation: marks the count stale and runs call inside a
// tree change, whatever resolved says; the walk comes later, when the count
// is needed. resolved is the result of resolving what call acts on, done
// beforehand so that nothing is held while a lookup runs; a failure is
// returned, and marks all the same. Marked before the call, so that
// whoever sees its effect also sees the mark.
template <typename Call> int counted_removal(const char *warning, int resolved, Call call)
{
    tree_change change;
    mark_stale(warning);
    return resolved == 0 ? call() : resolved;
}

// A change that neither adds nor removes counted bytes but must not meet a
// walk half done: a rename (the removal of an open file is a rename to a
// hidden name).
template <typename Call> int uncounted_change(Call call)
{
    tree_change change;
    return call();
}

// cur_size once it is fresh, for readers outside any tree_change.
uint32_t fresh_count();
