// Handlers that look at the tree without changing it.
#include "ops.h"
#include "report.h"
#include "source_ops.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

int quota_getattr(const char *path, struct stat *st)
{
    if (is_report_path(path)) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = 128;
        return 0;
    }
    const as_caller caller;
    return source_stat(caller, path, st);
}

int quota_fgetattr(const char *, struct stat *st, struct fuse_file_info *fi)
{
    if (const char *report = report_of_handle(fi->fh))
        return quota_getattr(report, st);
    // The open file itself, wherever it now stands: no rights are asked.
    return handle_stat(fi, st);
}

namespace
{

// Above the descriptor in a directory handle: the mount root, whose
// listing starts with the report files.
constexpr uint64_t lists_reports_bit = uint64_t{1} << 32;

} // namespace

int quota_opendir(const char *path, struct fuse_file_info *fi)
{
    const as_caller caller;
    if (int rc = source_open_dir(caller, path, fi))
        return rc;
    if (std::strcmp(path, "/") == 0)
        fi->fh |= lists_reports_bit;
    return 0;
}

int quota_readdir(const char *, void *buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info *fi)
{
    // Shown first; a listing that fails after them is dropped whole.
    if ((fi->fh & lists_reports_bit) != 0) {
        filler(buf, used_size_name, nullptr, 0);
        filler(buf, total_size_name, nullptr, 0);
    }
    // The open directory itself: no rights are asked, as of getdents(2).
    return handle_list(fi, buf, filler);
}

int quota_releasedir(const char *, struct fuse_file_info *fi)
{
    return handle_release(fi);
}

int quota_access(const char *path, int mask)
{
    if (is_report_path(path))
        return 0;
    const as_caller caller;
    return source_access(caller, path, mask);
}

int quota_open(const char *path, struct fuse_file_info *fi)
{
    if (is_report_path(path)) {
        // The text is shorter than the 128 bytes that getattr reports; a
        // cached read would shrink the kernel's idea of the size, and a
        // longer text read soon after would come back cut short. A writable
        // handle goes through the page cache all the same: write takes none
        // of the bytes, and only there does the kernel turn that 0 into an
        // error (EIO) instead of a 0-byte write that callers retry for ever.
        fi->fh = report_handle(path);
        fi->direct_io = (fi->flags & O_ACCMODE) == O_RDONLY;
        return 0;
    }
    const as_caller caller;
    return source_open(caller, path, fi);
}

int quota_read(const char *, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    if (const char *report = report_of_handle(fi->fh))
        return report_read(report, buf, size, offset);
    return handle_read(fi, buf, size, offset);
}

int quota_release(const char *, struct fuse_file_info *fi)
{
    if (report_of_handle(fi->fh) != nullptr)
        return 0;
    return handle_release(fi);
}
