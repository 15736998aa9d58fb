// The count of a large tree on several threads, with the result and the
// failure rule of the sequential walk: entries of the source directory
// count in directory order up to the first one whose walk fails.
#include "walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

struct walk_pool {
    struct task {
        int fd;
        std::size_t len;
        std::size_t top;
    };

    unsigned helpers_wanted = 0;
    // Until this many entries were met alone, the tree is small and is
    // walked by the calling thread only.
    std::size_t spawn_after = 512;
    std::size_t met = 0;
    bool spawned = false;
    std::vector<std::thread> helpers;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<task> queue; // bounded: each task holds a descriptor
    std::size_t queue_cap = 64;
    unsigned busy = 0;
    bool listing_done = false;
    std::unordered_map<std::size_t, uint32_t> task_sums;

    // Written by the thread walking the source directory only.
    std::vector<uint32_t> top_sums;
    std::atomic<std::size_t> first_failed{~std::size_t{0}};
};

namespace
{

void work(walk_pool *pool)
{
    std::unique_lock<std::mutex> lk(pool->lock);
    for (;;) {
        pool->wake.wait(
            lk, [pool] { return !pool->queue.empty() || (pool->listing_done && pool->busy == 0); });
        if (pool->queue.empty())
            return;
        walk_pool::task t = pool->queue.front();
        pool->queue.pop_front();
        pool->busy++;
        lk.unlock();
        uint32_t sub = 0;
        int rc = 0;
        if (walk_pool_next(pool, t.top))
            rc = walk_dir(t.fd, t.len, &sub, pool, t.top);
        else
            close(t.fd);
        lk.lock();
        pool->busy--;
        if (rc == 0)
            pool->task_sums[t.top] += sub;
        else
            walk_pool_fail(pool, t.top);
        if (pool->listing_done && pool->busy == 0 && pool->queue.empty())
            pool->wake.notify_all();
    }
}

} // namespace

bool walk_pool_next(walk_pool *pool, std::size_t top)
{
    if (!pool->spawned && ++pool->met >= pool->spawn_after) {
        pool->spawned = true;
        for (unsigned i = 0; i < pool->helpers_wanted; i++)
            pool->helpers.emplace_back(work, pool);
    }
    return top < pool->first_failed.load(std::memory_order_relaxed);
}

bool walk_pool_offer(walk_pool *pool, int fd, std::size_t len, std::size_t top)
{
    if (!pool->spawned)
        return false;
    std::lock_guard<std::mutex> lk(pool->lock);
    if (pool->queue.size() >= pool->queue_cap)
        return false;
    pool->queue.push_back({fd, len, top});
    pool->wake.notify_one();
    return true;
}

std::size_t walk_pool_new_top(walk_pool *pool)
{
    pool->top_sums.push_back(0);
    return pool->top_sums.size() - 1;
}

void walk_pool_record(walk_pool *pool, std::size_t top, uint32_t sub)
{
    pool->top_sums[top] = sub;
}

void walk_pool_fail(walk_pool *pool, std::size_t top)
{
    std::size_t cur = pool->first_failed.load();
    while (top < cur && !pool->first_failed.compare_exchange_weak(cur, top)) {
    }
}

int dir_usage_parallel(const char *path, uint32_t *total, unsigned threads)
{
    if (threads <= 1)
        return dir_usage(path, total);
    std::size_t len = 0;
    int fd = walk_open(path, &len);
    if (fd < 0)
        return -1;

    walk_pool pool;
    pool.helpers_wanted = threads - 1;
    uint32_t unused = 0;
    walk_dir(fd, len, &unused, &pool, walk_root);
    {
        std::lock_guard<std::mutex> lk(pool.lock);
        pool.listing_done = true;
        pool.wake.notify_all();
    }
    if (pool.spawned)
        work(&pool);
    for (auto &t : pool.helpers)
        t.join();

    std::size_t failed = pool.first_failed.load();
    std::size_t counted = std::min(failed, pool.top_sums.size());
    for (std::size_t i = 0; i < counted; i++) {
        *total += pool.top_sums[i];
        auto it = pool.task_sums.find(i);
        if (it != pool.task_sums.end())
            *total += it->second;
    }
    return failed == ~std::size_t{0} ? 0 : -1;
}

unsigned walk_threads()
{
    // The CPUs this process may run on, so taskset and cpusets are obeyed.
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(static_cast<unsigned>(n), 1u, 8u);
}
