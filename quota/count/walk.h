// The two counts of the source tree: the sequential one of start-up and
// the pooled one of every recount.
#pragma once

#include <cstdint>

// Start-up's count, on the calling thread, links left to the kernel: adds
// the sizes of everything below path, at any depth, to *total (which the
// caller zeroes). Returns 0, or -1 at the first entry that cannot be opened
// or stat'ed, or that leads back to a directory the walk is in (a link to
// an ancestor); what was added before the failure stays added.
int dir_usage(const char *path, uint32_t *total);

// A recount's count: the same sum and the same failure rule as dir_usage,
// walked by up to threads threads (the calling one included), except that
// it never enters this filesystem's own mount. Entries that lead into it
// (the places it is mounted at, links resolving into them) count nothing
// and fail nothing, as a mount point inside the source would. Calls must
// not overlap: the pool serves one walk at a time, and the recount calls
// it only with the tree lock held exclusively. Never throws, on the
// calling thread or on a helper.
int dir_usage_parallel(const char *path, uint32_t *total, unsigned threads);

// The name the pool's helper threads go by, as ps and top show them.
constexpr const char *walk_helper_name = "quota-walk";

// Threads for a recount: the CPUs this process may use, at most eight.
unsigned walk_threads();
