// The block of descriptors kept back for walks.
#include "fd_reserve.h"

#include "unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <vector>

namespace
{

// Guards reserve and reserve_size; the atomics below are read without it.
std::mutex reserve_lock;
std::vector<unique_fd> reserve;
std::size_t reserve_size = 0;
std::atomic<bool> took_from_reserve{false};
std::atomic<bool> ran_out{false};
std::atomic<int> table_watch{-1};

// Locked: fills the reserve up to its size with what is free.
void fill()
{
    while (reserve.size() < reserve_size) {
        // The descriptor is never read from; it only occupies a slot in the process's table.
        unique_fd fd(open("/", O_PATH | O_CLOEXEC));
        if (!fd)
            break;
        reserve.push_back(std::move(fd));
    }
}

// Gives one reserved descriptor back; false when none is left.
bool give_one_back()
{
    std::lock_guard<std::mutex> hold(reserve_lock);
    if (reserve.empty()) {
        // Set only when a walk hit the limit with nothing left to give back, unlike
        // took_from_reserve, which records a successful rescue.
        ran_out.store(true, std::memory_order_relaxed);
        return false;
    }
    reserve.pop_back();
    took_from_reserve.store(true, std::memory_order_relaxed);
    return true;
}

// Repeats call while it fails for want of a descriptor, freeing one reserved slot before each new
// try. Another thread may grab the freed slot, hence a loop. Other errors, or an empty reserve,
// return the failure at once.
template <class Call> int retried(Call call)
{
    int fd;
    while ((fd = call()) < 0 && errno == EMFILE && give_one_back()) {
    }
    return fd;
}

} // namespace

void raise_descriptor_limit()
{
    struct rlimit lim {
    };
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

void take_descriptor_reserve()
{
    struct rlimit lim {
    };
    // A quarter of the soft limit, so raise_descriptor_limit has to run earlier to count. A limit
    // of 1024 gives 256; 65536 gives 16384, cut to 1024.
    rlim_t n = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur / 4 : 16;
    try {
        std::lock_guard<std::mutex> hold(reserve_lock);
        reserve_size = static_cast<std::size_t>(std::clamp<rlim_t>(n, 16, 1024));
        // Once this succeeds, push_back in fill() needs no further memory, even on later refills.
        reserve.reserve(reserve_size);
        fill();
    } catch (...) {
        // No memory for the list: no reserve.
    }
    if (table_watch.load() < 0)
        table_watch.store(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
}

// Gives -1 until take_descriptor_reserve has opened the mount table.
int mount_table_watch()
{
    return table_watch.load(std::memory_order_relaxed);
}

void refill_descriptor_reserve()
{
    std::lock_guard<std::mutex> hold(reserve_lock);
    fill();
    took_from_reserve.store(false, std::memory_order_relaxed);
    ran_out.store(false, std::memory_order_relaxed);
}

bool descriptors_short()
{
    return took_from_reserve.load(std::memory_order_relaxed);
}

bool descriptors_ran_out()
{
    return ran_out.load(std::memory_order_relaxed);
}

// No mode is passed on, so flags must not ask for a file to be created.
int walk_open(const char *path, int flags)
{
    return retried([&] { return open(path, flags); });
}

int walk_openat(int dir, const char *name, int flags)
{
    return retried([&] { return openat(dir, name, flags); });
}
