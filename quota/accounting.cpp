// The byte count of the source tree: recount, write adjustment, the gate,
// and the locking that keeps cur_size consistent between them.
#include "accounting.h"

#include "state.h"
#include "walk.h"

#include <functional>
#include <pthread.h>
#include <string_view>

namespace
{

// Writer preference, so a recount is not starved by a stream of writes.
pthread_rwlock_t tree_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

constexpr std::size_t file_lock_count = 64;
std::mutex file_locks[file_lock_count];

} // namespace

int recount()
{
    pthread_rwlock_wrlock(&tree_lock);
    uint32_t sum = 0;
    int rc = dir_usage_parallel(source_dir, &sum, walk_threads());
    cur_size.store(sum);
    pthread_rwlock_unlock(&tree_lock);
    return rc;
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

write_section::write_section()
{
    pthread_rwlock_rdlock(&tree_lock);
}

write_section::~write_section()
{
    pthread_rwlock_unlock(&tree_lock);
}

std::mutex &file_write_lock(const char *path)
{
    return file_locks[std::hash<std::string_view>{}(path) % file_lock_count];
}
