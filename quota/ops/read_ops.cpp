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

int quota_fgetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    if (fi->fh == no_descriptor || is_report_path(path))
        return quota_getattr(path, st);
    // The open file itself, wherever it now stands: no rights are asked.
    return handle_stat(fi, st);
}

int quota_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t,
                  struct fuse_file_info *)
{
    const as_caller caller;
    if (int rc = caller.error())
        return rc;
    // Shown first; a listing that fails after them is dropped whole.
    if (std::strcmp(path, "/") == 0) {
        filler(buf, used_size_name, nullptr, 0);
        filler(buf, total_size_name, nullptr, 0);
    }
    return source_list(caller, path, buf, filler);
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
        fi->fh = no_descriptor;
        fi->direct_io = (fi->flags & O_ACCMODE) == O_RDONLY;
        return 0;
    }
    const as_caller caller;
    return source_open(caller, path, fi);
}

int quota_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    if (is_report_path(path))
        return report_read(path, buf, size, offset);
    return handle_read(fi, buf, size, offset);
}

int quota_release(const char *path, struct fuse_file_info *fi)
{
    // Without a path (a removed file under hard_remove) the handle is an
    // ordinary file's.
    if (is_report_path(path) || fi->fh == no_descriptor)
        return 0;
    return handle_release(fi);
}
