#include "resolve.h"

#include "caller_creds.h"
#include "own_mount.h"
#include "state.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>

namespace
{

// Open for the process's life from the first request on; only lookups use
// it.
std::atomic<int> source_fd{-1};
pthread_mutex_t source_open_lock = PTHREAD_MUTEX_INITIALIZER;

// The source directory's descriptor, opened at the first request: by then
// FUSE has put the process where it serves from (/ in the background), so
// a relative source_dir names the directory that recounts walk. Opened with
// the daemon's rights, since its ancestors owe the caller nothing.
int source_descriptor(int *out)
{
    int fd = source_fd.load(std::memory_order_acquire);
    if (fd < 0) {
        int err = 0;
        pthread_mutex_lock(&source_open_lock);
        fd = source_fd.load(std::memory_order_relaxed);
        if (fd < 0) {
            daemon_rights rights;
            fd = open(source_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
            err = errno;
            if (fd >= 0) {
                pin_foreign_mount(fd);
                source_fd.store(fd, std::memory_order_release);
            }
        }
        pthread_mutex_unlock(&source_open_lock);
        if (fd < 0)
            return -err;
    }
    *out = fd;
    return 0;
}

// Opens the component name of dir as a directory to look up in.
int enter(int dir, const char *name, unique_fd *out)
{
    if (std::strcmp(name, "..") == 0)
        return -ELOOP;
    int fd = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // O_PATH opens a link itself; told apart from any other
        // non-directory, it fails as the kernel fails a link met with
        // O_NOFOLLOW.
        struct stat st {
        };
        if (err == ENOTDIR && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return -ELOOP;
        return -err;
    }
    out->reset(fd);
    // A lookup inside would be a request to this very process.
    return fd_on_own_mount(fd);
}

} // namespace

int resolve_parent(const char *path, source_entry *out)
{
    out->held.reset();
    if (int rc = source_descriptor(&out->dir))
        return rc;
    out->name = ".";
    char component[NAME_MAX + 1];
    const char *p = path;
    for (;;) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            return 0;
        const char *end = std::strchr(p, '/');
        if (end == nullptr) {
            if (std::strcmp(p, "..") == 0)
                return -ELOOP;
            out->name = p;
            return 0;
        }
        std::size_t len = static_cast<std::size_t>(end - p);
        // The kernel's own limit on a name, and its error.
        if (len > NAME_MAX)
            return -ENAMETOOLONG;
        std::memcpy(component, p, len);
        component[len] = '\0';
        unique_fd next;
        if (int rc = enter(out->dir, component, &next))
            return rc;
        out->held = std::move(next);
        out->dir = out->held.get();
        p = end;
    }
}

int open_entry(const source_entry &entry, unique_fd *out, struct stat *st)
{
    int fd = openat(entry.dir, entry.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    out->reset(fd);
    // Checked before the fstat, which on the mount would ask this process.
    if (int rc = fd_on_own_mount(fd))
        return rc;
    if (fstat(fd, st) != 0)
        return -errno;
    return 0;
}

int open_target(const char *path, unique_fd *out, struct stat *st)
{
    source_entry entry;
    if (int rc = resolve_parent(path, &entry))
        return rc;
    if (int rc = open_entry(entry, out, st))
        return rc;
    return S_ISLNK(st->st_mode) ? -ELOOP : 0;
}

fd_name name_of(int fd)
{
    fd_name name;
    std::snprintf(name.text, sizeof name.text, "/proc/self/fd/%d", fd);
    return name;
}
