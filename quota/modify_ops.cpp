// Handlers that change the tree, behind the quota gate where they add data.
#include "accounting.h"
#include "ops.h"
#include "path_map.h"
#include "report.h"
#include "walk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int result_of(int rc)
{
    return rc == 0 ? 0 : -errno;
}

// Owner for a node made on behalf of a caller. A root daemon serving
// another user must not leave root-owned (possibly setuid) nodes behind.
struct new_owner {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0; // -1 keeps the group that a set-group-ID parent gave
    gid_t caller_gid = 0;
};

new_owner owner_for(const char *fpath)
{
    new_owner owner;
    struct fuse_context *ctx = fuse_get_context();
    if (geteuid() != 0 || ctx == nullptr || ctx->uid == 0)
        return owner;
    owner.change = true;
    owner.uid = ctx->uid;
    owner.gid = ctx->gid;
    owner.caller_gid = ctx->gid;
    // A set-group-ID parent has already given the node its group.
    std::string parent(fpath);
    std::size_t slash = parent.find_last_of('/');
    parent.erase(slash == std::string::npos ? 0 : slash);
    struct stat st {
    };
    if (stat(parent.empty() ? "." : parent.c_str(), &st) == 0 && (st.st_mode & S_ISGID))
        owner.gid = static_cast<gid_t>(-1);
    return owner;
}

// Whether the caller belongs to group gid.
bool caller_in_group(gid_t gid, const new_owner &owner)
{
    if (gid == owner.caller_gid)
        return true;
    gid_t groups[64];
    int n = fuse_getgroups(64, groups);
    for (int i = 0; i < n && i < 64; i++) {
        if (groups[i] == gid)
            return true;
    }
    return false;
}

// Hands a node just made to its caller through a descriptor, so that a link
// swapped in by path cannot send either call elsewhere. The chown clears
// S_ISUID and S_ISGID of anything but a directory; the mode is put back,
// except that, as the kernel rules for its own files, a non-directory keeps
// an executable S_ISGID only for a group that the caller belongs to (older
// kernels pass it on from a set-group-ID parent's group unchecked).
int give_to_caller(int fd, const new_owner &owner)
{
    struct stat made {
    };
    if (fstat(fd, &made) != 0)
        return -errno;
    if (fchownat(fd, "", owner.uid, owner.gid, AT_EMPTY_PATH) != 0)
        return -errno;
    struct stat given {
    };
    if (fstat(fd, &given) != 0)
        return -errno;
    mode_t mode = made.st_mode & 07777;
    if (!S_ISDIR(made.st_mode) && (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) &&
        !caller_in_group(given.st_gid, owner))
        mode &= ~S_ISGID;
    if ((given.st_mode & 07777) == mode || fchmod(fd, mode) == 0)
        return 0;
    if (errno != EBADF)
        return -errno;
    // fchmod refuses an O_PATH descriptor; its name under /proc does not.
    char proc_name[40];
    std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd);
    return result_of(chmod(proc_name, mode));
}

// The same by path, through a descriptor that opens nothing (O_PATH), so a
// new FIFO's waiting writers are not woken and no device is opened.
int give_path_to_caller(const char *fpath, const new_owner &owner)
{
    int fd = open(fpath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int rc = give_to_caller(fd, owner);
    close(fd);
    return rc;
}

// Runs a removal or truncation and marks the count stale whatever its
// outcome, a path too long to map included; the walk comes later, when the
// count is needed. The handler's result is the call's own error.
template <typename Call> int call_then_mark(const char *path, const char *warning, Call call)
{
    if (is_report_path(path))
        return -1;
    char fpath[path_buf_size];
    int rc = full_path(fpath, path);
    // Shared with writes, so a walk never sees an entry vanish under it, and
    // the walk that covers this mark starts only after the call. Marked
    // before the call, so that whoever sees its effect also sees the mark.
    write_section section;
    mark_stale(warning);
    if (rc == 0)
        rc = result_of(call(fpath));
    return rc;
}

} // namespace

int quota_write(const char *path, const char *buf, size_t size, off_t offset,
                struct fuse_file_info *fi)
{
    if (is_report_path(path))
        return 0;
    await_fresh_count();
    write_section section;
    if (over_quota())
        return -ENOBUFS;
    return quota_do_write(path, buf, size, offset, fi);
}

// Called inside a write_section. Sizes are taken by path, before and after.
int quota_do_write(const char *path, const char *buf, size_t size, off_t offset,
                   struct fuse_file_info *fi)
{
    char fpath[path_buf_size];
    if (int rc = full_path(fpath, path))
        return rc;
    std::lock_guard<std::mutex> lock(file_write_lock(fpath));
    uint32_t before = 0;
    if (file_size(fpath, &before) != 0)
        return -1;
    ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, offset);
    int res = n < 0 ? -errno : static_cast<int>(n);
    uint32_t after = 0;
    if (file_size(fpath, &after) != 0)
        return -1;
    write_adjust(before, after);
    return res;
}

int quota_mknod(const char *path, mode_t mode, dev_t rdev)
{
    await_fresh_count();
    {
        write_section section;
        if (over_quota())
            return -ENOBUFS;
    }
    if (is_report_path(path))
        return 0;
    char fpath[path_buf_size];
    if (int rc = full_path(fpath, path))
        return rc;
    new_owner owner = owner_for(fpath);

    if (S_ISREG(mode)) {
        int fd = open(fpath, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd < 0)
            return -errno;
        if (owner.change) {
            if (int rc = give_to_caller(fd, owner)) {
                close(fd);
                unlink(fpath);
                return rc;
            }
        }
        return result_of(close(fd));
    }
    int rc = S_ISFIFO(mode) ? mkfifo(fpath, mode) : mknod(fpath, mode, rdev);
    if (rc != 0)
        return -errno;
    if (owner.change) {
        if (int given = give_path_to_caller(fpath, owner)) {
            unlink(fpath);
            return given;
        }
    }
    return 0;
}

int quota_mkdir(const char *path, mode_t mode)
{
    if (is_report_path(path))
        return -1;
    char fpath[path_buf_size];
    if (int rc = full_path(fpath, path))
        return rc;
    new_owner owner = owner_for(fpath);
    if (mkdir(fpath, mode) != 0)
        return -errno;
    if (owner.change) {
        if (int rc = give_path_to_caller(fpath, owner)) {
            rmdir(fpath);
            return rc;
        }
    }
    return 0;
}

int quota_unlink(const char *path)
{
    return call_then_mark(path, "Warning: failed to update cur_size when unlink",
                          [](const char *fpath) { return unlink(fpath); });
}

int quota_rmdir(const char *path)
{
    return call_then_mark(path, "Warning: failed to update cur_size when rmdir",
                          [](const char *fpath) { return rmdir(fpath); });
}

int quota_truncate(const char *path, off_t size)
{
    return call_then_mark(path, "Warning: failed to update cur_size when truncate",
                          [size](const char *fpath) { return truncate(fpath, size); });
}

int quota_rename(const char *from, const char *to)
{
    if (is_report_path(from) || is_report_path(to))
        return -1;
    char ffrom[path_buf_size];
    char fto[path_buf_size];
    if (int rc = full_path(ffrom, from))
        return rc;
    if (int rc = full_path(fto, to))
        return rc;
    // The removal of an open file is a rename to a hidden name: a walk must
    // not see it vanish either.
    write_section section;
    return result_of(rename(ffrom, fto));
}

int quota_chmod(const char *path, mode_t mode)
{
    if (is_report_path(path))
        return -1;
    char fpath[path_buf_size];
    if (int rc = full_path(fpath, path))
        return rc;
    return result_of(chmod(fpath, mode));
}

int quota_chown(const char *path, uid_t uid, gid_t gid)
{
    if (is_report_path(path))
        return -1;
    char fpath[path_buf_size];
    if (int rc = full_path(fpath, path))
        return rc;
    return result_of(lchown(fpath, uid, gid));
}
