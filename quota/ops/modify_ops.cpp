// Handlers that change the tree, behind the quota gate where they add data.
// Each acts with its caller's rights on what resolve.h resolved, so new
// nodes belong to their caller as the kernel makes them.
#include "accounting.h"
#include "caller_creds.h"
#include "ops.h"
#include "report.h"
#include "resolve.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int result_of(int rc)
{
    return rc == 0 ? 0 : -errno;
}

// The directory and name of path, looked up with the caller's rights.
int resolve_as_caller(const char *path, source_entry *entry)
{
    if (int rc = act_as_caller())
        return rc;
    return resolve_parent(path, entry);
}

// The object path names, looked up with the caller's rights.
int open_as_caller(const char *path, unique_fd *fd, struct stat *st)
{
    if (int rc = act_as_caller())
        return rc;
    return open_target(path, fd, st);
}

// True when mode is st's mode with the set-user-ID bit, the set-group-ID
// bit of a group-executable file, or both, cleared and nothing else
// changed: what the kernel asks before a write or truncation by a caller
// who does not own the file.
bool clears_set_id_only(const struct stat &st, mode_t mode)
{
    const mode_t now = st.st_mode & 07777;
    mode &= 07777;
    const mode_t cleared = now & ~mode;
    mode_t may_clear = S_ISUID;
    if ((now & S_IXGRP) != 0)
        may_clear |= S_ISGID;
    return S_ISREG(st.st_mode) && cleared != 0 && (mode & ~now) == 0 && (cleared & ~may_clear) == 0;
}

} // namespace

int quota_write(const char *path, const char *buf, size_t size, off_t offset,
                struct fuse_file_info *fi)
{
    if (is_report_path(path))
        return 0;
    write_admission gate;
    if (gate.refused())
        return -ENOBUFS;
    // After the walk, which runs with the daemon's rights; the write's
    // checks (clearing set-user-ID bits, for one) are the caller's.
    if (int rc = act_as_caller_of_handle())
        return rc;
    return gate.write(static_cast<int>(fi->fh), buf, size, offset);
}

int quota_mknod(const char *path, mode_t mode, dev_t rdev)
{
    if (int rc = admit_new_node())
        return rc;
    if (is_report_path(path))
        return 0;
    source_entry entry;
    if (int rc = resolve_as_caller(path, &entry))
        return rc;
    if (S_ISREG(mode)) {
        int fd = openat(entry.dir, entry.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0)
            return -errno;
        return result_of(close(fd));
    }
    if (S_ISFIFO(mode))
        return result_of(mkfifoat(entry.dir, entry.name, mode));
    return result_of(mknodat(entry.dir, entry.name, mode, rdev));
}

namespace
{

// Opens what already stands at entry, as quota_open would: the last
// component unfollowed and off the own mount. A truncation marks the count
// stale. Returns the descriptor or a negated errno.
int open_existing(const source_entry &entry, int flags)
{
    unique_fd target;
    struct stat st {
    };
    if (int rc = open_entry(entry, &target, &st))
        return rc;
    if (S_ISLNK(st.st_mode))
        return -ELOOP;
    auto reopen = [&] {
        int fd = open(name_of(target.get()).text, flags | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    };
    if ((flags & O_TRUNC) == 0)
        return reopen();
    return counted_removal("Warning: failed to update cur_size when truncate", 0, reopen);
}

} // namespace

// mknod then open, in one: the descriptor of a file made here needs no
// permission, so a file made read-only can still be written through it.
int quota_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (int rc = admit_new_node())
        return rc;
    // mknod makes nothing there; open gives the report's handle.
    if (is_report_path(path))
        return quota_open(path, fi);
    source_entry entry;
    if (int rc = resolve_as_caller(path, &entry))
        return rc;
    const int flags = fi->flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW);
    // Made afresh, or else (without O_EXCL) opened as it stands; a name
    // removed between the two is made again, a few times at most.
    int fd = -EEXIST;
    for (int tries = 0; tries < 3; tries++) {
        fd = openat(entry.dir, entry.name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0)
            fd = -errno;
        if (fd != -EEXIST || (fi->flags & O_EXCL) != 0)
            break;
        fd = open_existing(entry, flags);
        if (fd != -ENOENT)
            break;
    }
    if (fd < 0)
        return fd;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int quota_mkdir(const char *path, mode_t mode)
{
    if (is_report_path(path))
        return -1;
    source_entry entry;
    if (int rc = resolve_as_caller(path, &entry))
        return rc;
    return result_of(mkdirat(entry.dir, entry.name, mode));
}

int quota_unlink(const char *path)
{
    if (is_report_path(path))
        return -1;
    source_entry entry;
    return counted_removal("Warning: failed to update cur_size when unlink",
                           resolve_as_caller(path, &entry),
                           [&] { return result_of(unlinkat(entry.dir, entry.name, 0)); });
}

int quota_rmdir(const char *path)
{
    if (is_report_path(path))
        return -1;
    source_entry entry;
    return counted_removal(
        "Warning: failed to update cur_size when rmdir", resolve_as_caller(path, &entry),
        [&] { return result_of(unlinkat(entry.dir, entry.name, AT_REMOVEDIR)); });
}

int quota_truncate(const char *path, off_t size)
{
    if (is_report_path(path))
        return -1;
    unique_fd target;
    struct stat st {
    };
    // By the name under /proc, so the kernel makes truncate(2)'s own checks
    // (EISDIR, EINVAL for a FIFO, write permission) without opening anything.
    return counted_removal("Warning: failed to update cur_size when truncate",
                           open_as_caller(path, &target, &st),
                           [&] { return result_of(truncate(name_of(target.get()).text, size)); });
}

int quota_ftruncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    if (fi->fh == no_descriptor || is_report_path(path))
        return -1;
    // The caller's rights, so that the kernel clears set-ID bits as it would
    // for the caller; the descriptor itself was opened for writing.
    int fd = static_cast<int>(fi->fh);
    return counted_removal("Warning: failed to update cur_size when truncate", act_as_caller(),
                           [&] { return result_of(ftruncate(fd, size)); });
}

int quota_rename(const char *from, const char *to)
{
    if (is_report_path(from) || is_report_path(to))
        return -1;
    source_entry old_entry;
    source_entry new_entry;
    if (int rc = resolve_as_caller(from, &old_entry))
        return rc;
    if (int rc = resolve_parent(to, &new_entry))
        return rc;
    return uncounted_change([&] {
        return result_of(renameat(old_entry.dir, old_entry.name, new_entry.dir, new_entry.name));
    });
}

int quota_chmod(const char *path, mode_t mode)
{
    if (is_report_path(path))
        return -1;
    unique_fd target;
    struct stat st {
    };
    if (int rc = open_as_caller(path, &target, &st))
        return rc;
    // fchmod refuses an O_PATH descriptor; its name under /proc does not.
    if (chmod(name_of(target.get()).text, mode) == 0)
        return 0;
    // Asked before a write or truncation by a caller who may not chmod the
    // file: the write or truncation itself, made with the caller's rights,
    // clears the bits on the source as the source decides then (and only
    // when it lets that caller write), so nothing is done here.
    if (errno == EPERM && clears_set_id_only(st, mode))
        return 0;
    return -errno;
}

int quota_chown(const char *path, uid_t uid, gid_t gid)
{
    if (is_report_path(path))
        return -1;
    // A link itself, as lchown would: nothing is followed.
    source_entry entry;
    if (int rc = resolve_as_caller(path, &entry))
        return rc;
    unique_fd target;
    struct stat st {
    };
    if (int rc = open_entry(entry, &target, &st))
        return rc;
    return result_of(fchownat(target.get(), "", uid, gid, AT_EMPTY_PATH));
}
