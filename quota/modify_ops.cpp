// Handlers that change the tree, behind the quota gate where they add data.
#include "ops.h"
#include "path_map.h"
#include "report.h"
#include "accounting.h"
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
    gid_t gid = 0;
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

// Runs a removal or truncation, then recounts whatever its outcome; the
// handler's result is the call's own error, not the recount's.
template <typename Call> int call_then_recount(const char *path, const char *warning, Call call)
{
    if (is_report_path(path))
        return -1;
    char fpath[path_buf_size];
    if (int rc = full_path(fpath, path))
        return rc;
    int rc = result_of(call(fpath));
    if (recount() != 0)
        std::puts(warning);
    return rc;
}

} // namespace

int quota_write(const char *path, const char *buf, size_t size, off_t offset,
                struct fuse_file_info *fi)
{
    if (is_report_path(path))
        return 0;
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
        if (owner.change && fchown(fd, owner.uid, owner.gid) != 0) {
            int err = errno;
            close(fd);
            unlink(fpath);
            return -err;
        }
        return result_of(close(fd));
    }
    int rc = S_ISFIFO(mode) ? mkfifo(fpath, mode) : mknod(fpath, mode, rdev);
    if (rc != 0)
        return -errno;
    if (owner.change && lchown(fpath, owner.uid, owner.gid) != 0) {
        int err = errno;
        unlink(fpath);
        return -err;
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
    if (owner.change && lchown(fpath, owner.uid, owner.gid) != 0) {
        int err = errno;
        rmdir(fpath);
        return -err;
    }
    return 0;
}

int quota_unlink(const char *path)
{
    return call_then_recount(path, "Warning: failed to update cur_size when unlink",
                             [](const char *fpath) { return unlink(fpath); });
}

int quota_rmdir(const char *path)
{
    return call_then_recount(path, "Warning: failed to update cur_size when rmdir",
                             [](const char *fpath) { return rmdir(fpath); });
}

int quota_truncate(const char *path, off_t size)
{
    return call_then_recount(path, "Warning: failed to update cur_size when truncate",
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
