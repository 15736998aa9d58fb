// The byte count of the source tree: recount, write adjustment, the gate,
// and the locking that keeps cur_size consistent between them. Removals only
// mark the count stale; the walk runs when a reader needs the count, or
// after a quiet moment, and one walk serves every removal marked before it.
#include "accounting.h"

#include "caller_creds.h"
#include "fd_stat.h"
#include "state.h"
#include "walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Writer preference, so a recount is not starved by a stream of writes.
pthread_rwlock_t tree_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

constexpr std::size_t file_lock_count = 64;
std::mutex file_locks[file_lock_count];

// How long removals must pause before the background walk runs.
constexpr auto quiet_time = std::chrono::milliseconds(20);
// A background thread that could not start is tried again after this.
constexpr auto start_retry = std::chrono::seconds(1);

// Marks made so far, and the last mark that a finished walk covered.
std::atomic<uint64_t> mark_seq{0};
std::atomic<uint64_t> covered_seq{0};

// Consecutive marks with the same warning.
struct warning_run {
    const char *warning;
    uint64_t marks;
};

struct walk_schedule {
    std::mutex lock;
    std::condition_variable walked; // a walk has finished
    std::condition_variable wake;   // the background thread has marks to look at
    bool walking = false;
    std::vector<warning_run> pending; // marks no walk has covered, in order
    std::chrono::steady_clock::time_point last_mark;
    bool background_running = false;
    bool background_idle = false; // waiting without a deadline
    std::chrono::steady_clock::time_point last_start_attempt;

    walk_schedule()
    {
        pending.reserve(1024);
    }
};

// Never destroyed: the background thread may still wait on it at exit.
walk_schedule &schedule = *new walk_schedule;

// The walk itself, exclusive with every tree change. *covered is the last
// mark made before it began: those removals' calls had all finished.
int walk_tree(uint64_t *covered)
{
    // On a request's thread too; the pool's helpers, started from here,
    // inherit these rights.
    daemon_rights rights;
    pthread_rwlock_wrlock(&tree_lock);
    *covered = mark_seq.load();
    uint32_t sum = 0;
    int rc = dir_usage_parallel(source_dir, &sum, walk_threads());
    cur_size.store(sum);
    pthread_rwlock_unlock(&tree_lock);
    return rc;
}

// Drops the first n pending marks, printing their warnings when failed.
void settle_marks(uint64_t n, bool failed)
{
    std::size_t runs = 0;
    for (; n > 0 && runs < schedule.pending.size(); runs++) {
        warning_run &run = schedule.pending[runs];
        uint64_t take = run.marks < n ? run.marks : n;
        if (failed)
            for (uint64_t i = 0; i < take; i++)
                std::puts(run.warning);
        n -= take;
        run.marks -= take;
        if (run.marks > 0)
            break;
    }
    schedule.pending.erase(schedule.pending.begin(),
                           schedule.pending.begin() + static_cast<std::ptrdiff_t>(runs));
}

// Runs one walk on behalf of everyone waiting; lk holds schedule.lock on
// entry and on return, and no walk is under way.
void walk_for_all(std::unique_lock<std::mutex> &lk)
{
    schedule.walking = true;
    lk.unlock();
    uint64_t covered = 0;
    int rc = walk_tree(&covered);
    lk.lock();
    // Printed before the walk counts as done, so that warnings of later
    // walks come after these.
    settle_marks(covered - covered_seq.load(), rc != 0);
    covered_seq.store(covered);
    schedule.walking = false;
    schedule.walked.notify_all();
    if (schedule.background_idle && mark_seq.load() != covered)
        schedule.wake.notify_one();
}

void background_loop()
{
    std::unique_lock<std::mutex> lk(schedule.lock);
    for (;;) {
        if (schedule.walking || covered_seq.load() == mark_seq.load()) {
            schedule.background_idle = true;
            schedule.wake.wait(lk);
            schedule.background_idle = false;
            continue;
        }
        auto due = schedule.last_mark + quiet_time;
        if (std::chrono::steady_clock::now() < due) {
            schedule.wake.wait_until(lk, due);
            continue;
        }
        walk_for_all(lk);
    }
}

void *background_main(void *)
{
    try {
        background_loop();
    } catch (...) {
        // Readers walk for themselves; a later mark starts a new thread.
        std::lock_guard<std::mutex> lk(schedule.lock);
        schedule.background_running = false;
        schedule.background_idle = false;
    }
    return nullptr;
}

// Started at the first mark, so never before FUSE has daemonised. With all
// signals blocked, so that they keep reaching the request loop. Without a
// thread the walk still runs for the next reader.
void start_background()
{
    auto now = std::chrono::steady_clock::now();
    if (schedule.background_running || now - schedule.last_start_attempt < start_retry)
        return;
    schedule.last_start_attempt = now;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    schedule.background_running = pthread_create(&thread, &attr, background_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
}

} // namespace

int recount_now()
{
    uint64_t covered = 0;
    return walk_tree(&covered);
}

void mark_stale(const char *warning)
{
    std::lock_guard<std::mutex> lk(schedule.lock);
    mark_seq.fetch_add(1);
    std::vector<warning_run> &pending = schedule.pending;
    if (!pending.empty() && pending.back().warning == warning) {
        pending.back().marks++;
    } else {
        try {
            pending.push_back({warning, 1});
        } catch (...) {
            // Out of memory: the count stays exact, the line may carry the
            // previous removal's text.
            if (!pending.empty())
                pending.back().marks++;
        }
    }
    schedule.last_mark = std::chrono::steady_clock::now();
    start_background();
    if (schedule.background_idle)
        schedule.wake.notify_one();
}

void await_fresh_count()
{
    uint64_t target = mark_seq.load();
    if (covered_seq.load() >= target)
        return;
    std::unique_lock<std::mutex> lk(schedule.lock);
    while (covered_seq.load() < target) {
        if (schedule.walking)
            schedule.walked.wait(lk);
        else
            walk_for_all(lk);
    }
}

uint32_t fresh_count()
{
    await_fresh_count();
    return cur_size.load();
}

void write_adjust(uint32_t before, uint32_t after)
{
    uint32_t cur = cur_size.load();
    uint32_t next;
    do {
        // A counter below the file's own old size is stale; trust the file.
        next = cur >= before ? cur + after - before : after;
    } while (!cur_size.compare_exchange_weak(cur, next));
}

bool over_quota()
{
    return cur_size.load() > quota_size;
}

tree_change::tree_change()
{
    pthread_rwlock_rdlock(&tree_lock);
}

tree_change::~tree_change()
{
    pthread_rwlock_unlock(&tree_lock);
}

int admit_new_node()
{
    await_fresh_count();
    tree_change change;
    return over_quota() ? -ENOBUFS : 0;
}

write_admission::awaited_fresh_count::awaited_fresh_count()
{
    await_fresh_count();
}

write_admission::write_admission() = default;

bool write_admission::refused() const
{
    return over_quota();
}

int write_admission::write(const open_file &file, const char *buf, std::size_t size, off_t offset)
{
    std::lock_guard<std::mutex> lock(file_write_lock(file.file_key));
    struct stat before {
    };
    if (fstat_fields(file.fd, STATX_TYPE | STATX_NLINK | STATX_SIZE, &before) != 0 ||
        before.st_nlink == 0)
        return -1;
    ssize_t n = pwrite(file.fd, buf, size, offset);
    int res = n < 0 ? -errno : static_cast<int>(n);
    off_t after = before.st_size;
    if (!S_ISREG(before.st_mode)) {
        // A device or the like: its size is whatever it says.
        struct stat now {
        };
        if (fstat_fields(file.fd, STATX_SIZE, &now) != 0)
            return -1;
        after = now.st_size;
    } else if (n > 0) {
        // No other write through the mount changes the file meanwhile, so
        // its size follows from where these bytes went.
        after = file.appends ? before.st_size + n : std::max<off_t>(before.st_size, offset + n);
    }
    write_adjust(static_cast<uint32_t>(before.st_size), static_cast<uint32_t>(after));
    return res;
}

std::mutex &file_write_lock(uint32_t file_key)
{
    return file_locks[file_key % file_lock_count];
}
