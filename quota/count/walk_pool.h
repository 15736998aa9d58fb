// The pool as the walk of a directory calls it: handing parts of the walk
// to idle helpers, and the note of the first failure that lets every
// thread stop early. Implemented by parallel_walk.cpp.
#pragma once

#include <cstddef>

struct walk_pool;
struct walk_task;

// True when a helper of the pool is idle, so offering a task may pay.
bool walk_pool_wants_work(const walk_pool *pool);

// Notes that the walk looked at one more entry. A walk's calling thread
// walks its first entries alone: what it offers meanwhile is queued, and
// no helper woken for it, until enough entries or time have gone by.
void walk_pool_saw_entry(walk_pool *pool);

// Hands the task to an idle helper, moving it out of *task; false (the
// task still the caller's) when none is idle.
bool walk_pool_offer(walk_pool *pool, walk_task *task);

// Notes that the walk below entry top of the start directory failed.
void walk_pool_fail(walk_pool *pool, std::size_t top);

// True once entry top, or one before it, has failed: its walk no longer
// counts and can stop.
bool walk_pool_past_failure(const walk_pool *pool, std::size_t top);
