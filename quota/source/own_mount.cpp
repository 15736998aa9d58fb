// This filesystem's own mount: its identity, and the check of descriptors
// against it, which must answer even when the descriptor table is full.
#include "own_mount.h"

#include "mountinfo.h"
#include "unique_fd.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace
{

char mount_point_path[PATH_MAX];

// Recorded once mounted; a filesystem mounted over ours later has another
// device. Written before the first request, read-only afterwards; the
// kernel orders the two, so own_known only tells other threads so.
std::atomic<bool> own_known{false};
dev_t own_dev = 0;
int own_id = -1;
// The mount of the source's own descriptor, which is never ours.
std::atomic<int> pinned_id{-1};

// Which mount IDs are ours (binds of the mount), as last read from
// mountinfo. Mount IDs are reused once a mount is gone, so the answers
// hold only until the mount table changes, which a poll of mountinfo
// tells without reading it.
std::mutex ids_lock;
std::unordered_map<int, bool> known_ids;
unique_fd table_watch;
// Given up for a moment when the table is full, so a user who holds every
// other descriptor gets EMFILE from the request's own open, not a refusal
// from this check.
unique_fd spare;
constexpr std::size_t max_known_ids = 4096;

// Locked: forgets every answer once the mount table has changed. Without
// the watch, every answer is forgotten.
void forget_on_change()
{
    if (!table_watch) {
        known_ids.clear();
        return;
    }
    struct pollfd p {
        table_watch.get(), POLLPRI, 0
    };
    if (poll(&p, 1, 0) != 0 || known_ids.size() > max_known_ids)
        known_ids.clear();
}

// Locked: whether mount id is ours, from mountinfo when not known since
// the table last changed. False in *told when mountinfo cannot be read or
// does not list it (gone meanwhile): nothing to tell by.
bool mount_is_ours(int id, bool *told)
{
    forget_on_change();
    *told = true;
    auto known = known_ids.find(id);
    if (known != known_ids.end())
        return known->second;
    std::vector<mount_entry> entries;
    const mount_entry *e = nullptr;
    if (read_mountinfo(&entries))
        e = entry_of(entries, id);
    if (e == nullptr) {
        *told = false;
        return true;
    }
    const bool mine = is_own_mount(*e);
    known_ids[id] = mine;
    return mine;
}

// Errors that tell a full table (or no memory), not the mount.
bool out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

// Locked: whether what fd is open on lies on the own mount, by its mount ID
// when found; 0, -ELOOP, or the negated errno of a lookup that could not be
// made for want of descriptors.
int tell_by_table(int fd, mount_id_result found, int id, int err)
{
    bool told = false;
    bool is_ours = true;
    if (found == mount_id_result::found) {
        errno = 0;
        is_ours = mount_is_ours(id, &told);
        err = told ? 0 : errno;
    }
    if (!told && out_of_resources(err) && spare) {
        // Only with the spare's slot: an open of /proc met a full table.
        spare.reset();
        errno = 0;
        found = descriptor_mount_id(fd, &id, false);
        err = errno;
        if (found == mount_id_result::found) {
            told = id == own_id;
            errno = 0;
            is_ours = told || mount_is_ours(id, &told);
            err = told ? 0 : errno;
        }
        spare.reset(open("/", O_PATH | O_CLOEXEC));
    }
    if (told)
        return is_ours ? -ELOOP : 0;
    // Another request took the slot meanwhile: the table is full for this
    // one as for any call of the source.
    return out_of_resources(err) ? -err : -ELOOP;
}

} // namespace

void remember_mount_point(const char *mount_point)
{
    mount_point_path[0] = '\0';
    char *real = realpath(mount_point, nullptr);
    if (real != nullptr && std::strlen(real) < sizeof mount_point_path)
        std::strcpy(mount_point_path, real);
    std::free(real);
}

int record_own_mount()
{
    try {
        std::vector<mount_entry> entries;
        if (mount_point_path[0] == '\0' || !read_mountinfo(&entries))
            return -1;
        const mount_entry *e = newest_fuse_at(entries, mount_point_path);
        if (e == nullptr)
            return -1;
        std::lock_guard<std::mutex> hold(ids_lock);
        own_dev = e->dev;
        own_id = e->id;
        own_known.store(true, std::memory_order_release);
        // Opened after the read, so a change from now on shows in a poll.
        table_watch.reset(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        spare.reset(open("/", O_PATH | O_CLOEXEC));
        return 0;
    } catch (...) {
        return -1; // out of memory for the table
    }
}

own_mount_status own_mount_known()
{
    if (mount_point_path[0] == '\0')
        return own_mount_status::no_mount_point;
    return own_known.load(std::memory_order_acquire) ? own_mount_status::recorded
                                                     : own_mount_status::unknown;
}

bool is_own_mount(const mount_entry &e)
{
    return own_known.load(std::memory_order_acquire) && e.dev == own_dev;
}

int fd_on_own_mount(int fd)
{
    if (!own_known.load(std::memory_order_acquire))
        return -ELOOP;
    int id = -1;
    errno = 0;
    mount_id_result found = descriptor_mount_id(fd, &id, false);
    const int err = errno;
    if (found == mount_id_result::not_exportable)
        return 0; // FUSE always has file handles
    if (found == mount_id_result::found && id == own_id)
        return -ELOOP;
    if (found == mount_id_result::found && id == pinned_id.load(std::memory_order_acquire))
        return 0;
    try {
        std::lock_guard<std::mutex> hold(ids_lock);
        // Taken again once a slot is free, if another request took it.
        if (!spare)
            spare.reset(open("/", O_PATH | O_CLOEXEC));
        return tell_by_table(fd, found, id, err);
    } catch (...) {
        return -ENOMEM;
    }
}

void pin_foreign_mount(int fd)
{
    int id = -1;
    if (fd_on_own_mount(fd) == 0 && descriptor_mount_id(fd, &id, false) == mount_id_result::found)
        pinned_id.store(id, std::memory_order_release);
}

bool foreign_mount_pinned()
{
    return pinned_id.load(std::memory_order_acquire) >= 0;
}
