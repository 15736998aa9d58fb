// Handlers that change the tree, behind the quota gate where they add data.
// Each acts on the source with its caller's rights (source_ops.h); what the
// change does to the byte count is told here (accounting.h).
#include "accounting.h"
#include "ops.h"
#include "report.h"
#include "source_ops.h"

#include <cerrno>
#include <fcntl.h>

namespace
{

constexpr char truncate_warning[] = "Warning: failed to update cur_size when truncate";

// Opens what already stands at entry, as quota_open would. A truncation
// marks the count stale; finding nothing there does not.
int open_existing(const as_caller &caller, const source_entry &entry, struct fuse_file_info *fi)
{
    source_target existing;
    if (int rc = look_up_existing(caller, entry, &existing))
        return rc;
    if ((fi->flags & O_TRUNC) == 0)
        return source_reopen(caller, existing, fi);
    return counted_removal(truncate_warning, 0,
                           [&] { return source_reopen(caller, existing, fi); });
}

} // namespace

int quota_write(const char *, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    if (report_of_handle(fi->fh) != nullptr)
        return 0;
    write_admission gate;
    if (gate.refused())
        return -ENOBUFS;
    // After the walk, which runs with the daemon's rights; the write's
    // checks (clearing set-user-ID bits, for one) are the caller's.
    const as_caller caller(as_caller::through_handle);
    if (int rc = caller.error())
        return rc;
    return gate.write(handle_file(fi), buf, size, offset);
}

int quota_mknod(const char *path, mode_t mode, dev_t rdev)
{
    if (int rc = admit_new_node())
        return rc;
    if (is_report_path(path))
        return 0;
    const as_caller caller;
    return source_mknod(caller, path, mode, rdev);
}

// mknod then open, in one: the descriptor of a file made here needs no
// permission, so a file made read-only can still be written through it.
int quota_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (int rc = admit_new_node())
        return rc;
    // mknod makes nothing there; open gives the report's handle.
    if (is_report_path(path))
        return quota_open(path, fi);
    const as_caller caller;
    source_entry entry;
    if (int rc = look_up_entry(caller, path, &entry))
        return rc;
    // Made afresh, or else (without O_EXCL) opened as it stands; a name
    // removed between the two is made again, a few times at most.
    int rc = -EEXIST;
    for (int tries = 0; tries < 3; tries++) {
        rc = source_create(caller, entry, mode, fi);
        if (rc != -EEXIST || (fi->flags & O_EXCL) != 0)
            break;
        rc = open_existing(caller, entry, fi);
        if (rc != -ENOENT)
            break;
    }
    return rc;
}

int quota_mkdir(const char *path, mode_t mode)
{
    if (is_report_path(path))
        return -1;
    const as_caller caller;
    return source_mkdir(caller, path, mode);
}

int quota_unlink(const char *path)
{
    if (is_report_path(path))
        return -1;
    const as_caller caller;
    source_entry entry;
    return counted_removal("Warning: failed to update cur_size when unlink",
                           look_up_entry(caller, path, &entry),
                           [&] { return source_unlink(caller, entry); });
}

int quota_rmdir(const char *path)
{
    if (is_report_path(path))
        return -1;
    const as_caller caller;
    source_entry entry;
    return counted_removal("Warning: failed to update cur_size when rmdir",
                           look_up_entry(caller, path, &entry),
                           [&] { return source_rmdir(caller, entry); });
}

int quota_truncate(const char *path, off_t size)
{
    if (is_report_path(path))
        return -1;
    const as_caller caller;
    source_target target;
    return counted_removal(truncate_warning, look_up_target(caller, path, &target),
                           [&] { return source_truncate(caller, target, size); });
}

int quota_ftruncate(const char *, off_t size, struct fuse_file_info *fi)
{
    if (report_of_handle(fi->fh) != nullptr)
        return -1;
    const as_caller caller;
    return counted_removal(truncate_warning, caller.error(),
                           [&] { return handle_truncate(caller, fi, size); });
}

int quota_rename(const char *from, const char *to)
{
    if (is_report_path(from) || is_report_path(to))
        return -1;
    const as_caller caller;
    source_entry old_entry;
    source_entry new_entry;
    if (int rc = look_up_entry(caller, from, &old_entry))
        return rc;
    if (int rc = look_up_entry(caller, to, &new_entry))
        return rc;
    return uncounted_change([&] { return source_rename(caller, old_entry, new_entry); });
}

int quota_chmod(const char *path, mode_t mode)
{
    if (is_report_path(path))
        return -1;
    const as_caller caller;
    return source_chmod(caller, path, mode);
}

int quota_chown(const char *path, uid_t uid, gid_t gid)
{
    if (is_report_path(path))
        return -1;
    const as_caller caller;
    return source_chown(caller, path, uid, gid);
}
