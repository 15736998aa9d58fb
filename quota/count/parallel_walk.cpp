// The recount's count: a pool of helper threads, started once and kept
// between recounts, that take sub-directories and batches of a large
// directory's entries off the walking threads whenever they are idle.
// A walk that fails notes the first entry of the start directory whose
// walk failed; the entries before it are then walked again on their own,
// which gives the sequential walk's partial count.
//
// The pool assumes one walk at a time (a recount holds the tree lock
// exclusively; see tree_count.h), and that its threads start after the
// daemon has forked into the background: the first pooled walk is a
// recount, never the start-up count. Helpers block every signal, so
// signals meant for the FUSE loop reach its thread.
#include "walk.h"

#include "fd_reserve.h"
#include "own_mount_places.h"
#include "walk_dir.h"
#include "walk_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

struct walk_pool {
    using task = walk_task;
    static constexpr unsigned max_helpers = 7;
    // Each queued task holds a descriptor, and a batch its records.
    static constexpr unsigned queue_cap = 64;

    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER; // a task was queued
    pthread_cond_t done = PTHREAD_COND_INITIALIZER; // the last task ended
    task queue[queue_cap];
    unsigned head = 0;
    std::atomic<unsigned> queued{0};
    unsigned started = 0;                 // helpers running, never fewer
    unsigned allowed = 0;                 // helpers that may take tasks in this walk
    std::atomic<unsigned> allowed_now{0}; // the same, for the walking threads
    std::atomic<unsigned> idle{0};        // helpers waiting for a task
    unsigned sleeping = 0;                // of those, asleep on work
    unsigned running = 0;                 // tasks being walked
    const walk_job *job = nullptr;        // the walk in progress

    // At the start of a walk its calling thread walks alone: what it
    // offers is queued, and no helper is woken for it, until it has seen
    // enough entries or spent long enough on them. A small tree is walked
    // before a helper could have woken; the calling thread takes what it
    // queued itself at the end.
    std::atomic<bool> alone{false};
    std::atomic<std::size_t> alone_seen{0};
    std::size_t alone_limit = 0; // entries after which alone ends, whatever the time
    std::chrono::steady_clock::time_point began; // this walk
    std::chrono::steady_clock::time_point alone_until;

    // The entries this walk has looked at, added up as its tasks end; and
    // from the last walk, which the next one expects to resemble, their
    // number and the time one took while the walk went alone.
    std::atomic<std::size_t> entries{0};
    std::size_t last_entries = 0;
    std::chrono::nanoseconds entry_time{0};

    std::atomic<uint32_t> sum{0};
    // The first entry of the start directory, in directory order, whose
    // walk failed; none_failed while none has.
    std::atomic<std::size_t> first_failed{none_failed};
    static constexpr std::size_t none_failed = ~std::size_t{0};
};

namespace
{

walk_pool pool;

// The places of the own mount, kept between walks while the mount table
// stays as it was when they were read: reading and parsing mountinfo costs
// more than the walk of a small tree. Walks never overlap, and neither do
// their uses of it.
own_mount_places places;
bool places_kept = false;

// True when the mount table may have changed since the last call: a poll
// of the watch reports each change once. Always true without a watch.
bool mount_table_changed()
{
    int fd = mount_table_watch();
    if (fd < 0)
        return true;
    pollfd p{fd, POLLPRI, 0};
    int n = poll(&p, 1, 0);
    return n < 0 || (n > 0 && (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0);
}

// The places for this walk: read again after any change, polled before
// the read so that a change during it shows at the next walk.
const own_mount_places *current_places()
{
    if (mount_table_changed() || !places_kept) {
        places_kept = false;
        if (find_own_mount_places(&places) != 0)
            return nullptr;
        places_kept = mount_table_watch() >= 0;
    }
    return &places;
}

// How long a walk goes on alone: at least alone_least entries (a tree
// smaller than that never wakes a helper), then until alone_most entries or
// alone_time, whichever comes first. Waking a helper costs a few tens of
// microseconds; a deep chain of directories costs far more per entry than
// a wide one, hence the time.
constexpr std::size_t alone_least = 256;
constexpr std::size_t alone_most = 1024;
constexpr auto alone_time = std::chrono::milliseconds(1);

// A helper costs some 100 us of CPU to wake, take its share and sleep
// again: seven of them made the walk of a thousand cached entries cost a
// quarter more. So a walk that the last one says would take less than
// this per helper, over at most small_tree_most entries, goes alone until
// twice that time has gone by (the tree has grown, or its entries wait on
// the disk). A larger tree gets its helpers however fast the machine is.
constexpr auto alone_budget_per_helper = std::chrono::microseconds(700);
constexpr std::size_t small_tree_most = 2 * alone_most;

thread_local std::size_t entries_here = 0;

void add_entries_here(walk_pool *p)
{
    p->entries.fetch_add(entries_here, std::memory_order_relaxed);
    entries_here = 0;
}

// Locked: how long this walk, starting now, goes on alone.
void plan_alone(walk_pool *p)
{
    p->began = std::chrono::steady_clock::now();
    const auto budget = alone_budget_per_helper * p->allowed;
    if (p->last_entries > 0 && p->last_entries <= small_tree_most &&
        p->entry_time * p->last_entries < budget) {
        p->alone_limit = ~std::size_t{0};
        p->alone_until = p->began + 2 * budget;
    } else {
        p->alone_limit = alone_most;
        p->alone_until = p->began + alone_time;
    }
    p->entries.store(0, std::memory_order_relaxed);
    p->alone_seen.store(0, std::memory_order_relaxed);
    p->alone.store(true, std::memory_order_relaxed);
}

// Locked: what the walk just ended tells the next one.
void note_walk(walk_pool *p, bool whole)
{
    const std::size_t seen = p->entries.load(std::memory_order_relaxed);
    if (!whole || seen == 0)
        return;
    p->last_entries = seen;
    // Still alone: no helper came, and the whole walk gives the time.
    if (p->alone.load(std::memory_order_relaxed))
        p->entry_time = (std::chrono::steady_clock::now() - p->began) / seen;
}

// Failures are noted where they happen, with the entry they lie below.
void run_task(walk_pool *p, const walk_job &job, walk_pool::task t)
{
    uint32_t sub = 0;
    if (walk_pool_past_failure(p, t.origin.top))
        return;
    if (walk_task_run(job, std::move(t), &sub) == 0)
        p->sum.fetch_add(sub, std::memory_order_relaxed);
    add_entries_here(p);
}

bool pop(walk_pool *p, walk_pool::task *t)
{
    if (p->queued.load(std::memory_order_relaxed) == 0)
        return false;
    *t = std::move(p->queue[p->head]);
    p->head = (p->head + 1) % walk_pool::queue_cap;
    p->queued.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

// Locked: ends one task and tells the caller when it was the last.
void task_done(walk_pool *p)
{
    p->running--;
    if (p->running == 0 && p->queued.load(std::memory_order_relaxed) == 0)
        pthread_cond_broadcast(&p->done);
}

// Locked: waits for a task this helper may take.
void wait_for_task(walk_pool *p, unsigned index, walk_pool::task *t)
{
    bool idle = false;
    for (;;) {
        const bool allowed = index < p->allowed;
        if (allowed && pop(p, t))
            break;
        if (allowed != idle) {
            idle = allowed;
            p->idle.fetch_add(idle ? 1 : -1, std::memory_order_relaxed);
        }
        // Asleep at once: spinning for work burns a CPU the walk could use.
        p->sleeping++;
        pthread_cond_wait(&p->work, &p->lock);
        p->sleeping--;
    }
    if (idle)
        p->idle.fetch_sub(1, std::memory_order_relaxed);
}

void *helper_main(void *arg)
{
    unsigned index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    walk_pool *p = &pool;
    pthread_mutex_lock(&p->lock);
    for (;;) {
        walk_pool::task t;
        wait_for_task(p, index, &t);
        p->running++;
        const walk_job *job = p->job;
        pthread_mutex_unlock(&p->lock);
        run_task(p, *job, std::move(t));
        pthread_mutex_lock(&p->lock);
        task_done(p);
    }
}

// Locked: starts helpers up to wanted. A thread that cannot start (the
// process limit, no memory for its stack) leaves fewer helpers; the walk
// goes on with those it has, or on the calling thread alone.
void start_helpers(walk_pool *p, unsigned wanted)
{
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    while (p->started < wanted) {
        pthread_t thread;
        void *arg = reinterpret_cast<void *>(static_cast<uintptr_t>(p->started));
        if (pthread_create(&thread, nullptr, helper_main, arg) != 0)
            break;
        pthread_setname_np(thread, walk_helper_name);
        pthread_detach(thread);
        p->started++;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The pooled walk of the start directory's entries before origin.end:
// their sum, or the first of them that failed.
bool walk_pooled(walk_pool *p, const walk_job &job, unique_fd fd, const struct stat &st,
                 const walk_origin &origin, uint32_t *sum, std::size_t *first_failed)
{
    pthread_mutex_lock(&p->lock);
    p->job = &job;
    p->sum.store(0);
    p->first_failed.store(walk_pool::none_failed);
    plan_alone(p);
    pthread_mutex_unlock(&p->lock);

    uint32_t own_sum = 0;
    const walk_ancestry start{{st.st_dev, st.st_ino}, nullptr, nullptr, 0, 0};
    walk_dir(job, std::move(fd), st, start, origin, &own_sum);
    add_entries_here(p);
    // Help with what is queued, then wait for the helpers' last tasks.
    pthread_mutex_lock(&p->lock);
    for (;;) {
        walk_pool::task t;
        if (pop(p, &t)) {
            p->running++;
            pthread_mutex_unlock(&p->lock);
            run_task(p, job, std::move(t));
            pthread_mutex_lock(&p->lock);
            task_done(p);
        } else if (p->running > 0) {
            pthread_cond_wait(&p->done, &p->lock);
        } else {
            break;
        }
    }
    p->job = nullptr;
    *first_failed = p->first_failed.load();
    const bool walked = *first_failed == walk_pool::none_failed;
    note_walk(p, walked && origin.end == whole_start.end);
    pthread_mutex_unlock(&p->lock);
    *sum = own_sum + p->sum.load();
    return walked;
}

// Work is taken while helpers are idle, and a little beyond, so a helper
// that finishes finds the next task waiting instead of a walker busy with
// a sub-directory of its own.
bool wants(const walk_pool *p, unsigned queued)
{
    unsigned slack = p->allowed_now.load(std::memory_order_relaxed);
    return queued < walk_pool::queue_cap &&
           queued < p->idle.load(std::memory_order_relaxed) + slack;
}

} // namespace

bool walk_pool_wants_work(const walk_pool *p)
{
    return !descriptors_short() && wants(p, p->queued.load(std::memory_order_relaxed));
}

void walk_pool_saw_entry(walk_pool *p)
{
    entries_here++;
    if (!p->alone.load(std::memory_order_relaxed))
        return;
    std::size_t seen = p->alone_seen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (seen < alone_least ||
        (seen < p->alone_limit &&
         (seen % 16 != 0 || std::chrono::steady_clock::now() < p->alone_until)))
        return;
    // Enough: helpers are woken for what was queued meanwhile.
    pthread_mutex_lock(&p->lock);
    if (p->alone.load(std::memory_order_relaxed)) {
        p->alone.store(false, std::memory_order_relaxed);
        p->entry_time = (std::chrono::steady_clock::now() - p->began) / seen;
        unsigned n = std::min(p->queued.load(std::memory_order_relaxed), p->sleeping);
        for (unsigned i = 0; i < n; i++)
            pthread_cond_signal(&p->work);
    }
    pthread_mutex_unlock(&p->lock);
}

bool walk_pool_offer(walk_pool *p, walk_task *task)
{
    // Cheap test first: most sub-directories find every helper busy.
    if (!walk_pool_wants_work(p))
        return false;
    pthread_mutex_lock(&p->lock);
    unsigned n = p->queued.load(std::memory_order_relaxed);
    bool taken = wants(p, n);
    if (taken) {
        p->queue[(p->head + n) % walk_pool::queue_cap] = std::move(*task);
        p->queued.store(n + 1, std::memory_order_relaxed);
        if (p->sleeping > 0 && !p->alone.load(std::memory_order_relaxed))
            pthread_cond_signal(&p->work);
    }
    pthread_mutex_unlock(&p->lock);
    return taken;
}

void walk_pool_fail(walk_pool *p, std::size_t top)
{
    std::size_t cur = p->first_failed.load(std::memory_order_relaxed);
    while (top < cur && !p->first_failed.compare_exchange_weak(cur, top)) {
    }
}

bool walk_pool_past_failure(const walk_pool *p, std::size_t top)
{
    return top >= p->first_failed.load(std::memory_order_relaxed);
}

int dir_usage_parallel(const char *path, uint32_t *total, unsigned threads)
{
    refill_descriptor_reserve();
    int rc = -1;
    if (const own_mount_places *places_now = current_places()) {
        const own_mount_places &own = *places_now;
        struct stat st {
        };
        unique_fd fd = open_start(&own, path, &st);
        if (fd) {
            unsigned helpers = std::min(threads, walk_pool::max_helpers + 1) - 1;
            pthread_mutex_lock(&pool.lock);
            if (threads > 1)
                start_helpers(&pool, helpers);
            unsigned allowed = std::min(helpers, pool.started);
            if (allowed != pool.allowed) {
                // Helpers left out of this walk go to sleep, the others wake.
                pool.allowed = allowed;
                pool.allowed_now.store(allowed);
                pthread_cond_broadcast(&pool.work);
            }
            bool pooled = allowed > 0;
            pthread_mutex_unlock(&pool.lock);

            const walk_job job{&own, &pool};
            uint32_t sum = 0;
            std::size_t failed = 0;
            const walk_ancestry start{{st.st_dev, st.st_ino}, nullptr, nullptr, 0, 0};
            if (!pooled) {
                rc = walk_dir({&own, nullptr}, std::move(fd), st, start, whole_start, total);
            } else if (walk_pooled(&pool, job, std::move(fd), st, whole_start, &sum, &failed)) {
                *total += sum;
                rc = 0;
            } else if (!descriptors_ran_out() && (fd = open_start(&own, path, &st)) &&
                       walk_pooled(&pool, job, std::move(fd), st, {true, 0, failed}, &sum,
                                   &failed)) {
                // The entries before the first that failed, walked again on
                // their own: what the sequential walk would have summed.
                *total += sum;
            } else {
                // The tree changed under the walk, or users hold the rest of
                // the descriptors and one thread needs fewer: one thread
                // gives the rule.
                refill_descriptor_reserve();
                if ((fd = open_start(&own, path, &st))) {
                    const walk_ancestry again{{st.st_dev, st.st_ino}, nullptr, nullptr, 0, 0};
                    rc = walk_dir({&own, nullptr}, std::move(fd), st, again, whole_start, total);
                }
            }
        }
    }
    // The walk's descriptors are closed: what it took from the reserve goes back.
    refill_descriptor_reserve();
    return rc;
}

unsigned walk_threads()
{
    // The CPUs this process may run on, so taskset and cpusets are obeyed.
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(static_cast<unsigned>(n), 1u, 8u);
}
