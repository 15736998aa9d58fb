// Handlers that look at the tree without changing it.
#include "ops.h"
#include "path_map.h"
#include "report.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Handle of a report file: it has no descriptor behind it.
constexpr uint64_t no_descriptor = ~uint64_t{0};

} // namespace

int quota_getattr(const char *path, struct stat *st)
{
    if (is_report_path(path)) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = 128;
        return 0;
    }
    char fpath[path_buf_size];
    if (int rc = full_path(fpath, path))
        return rc;
    if (lstat(fpath, st) != 0)
        return -errno;
    return 0;
}

int quota_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t,
                  struct fuse_file_info *)
{
    char fpath[path_buf_size];
    if (int rc = full_path(fpath, path))
        return rc;
    if (std::strcmp(path, "/") == 0) {
        filler(buf, used_size_file + 1, nullptr, 0);
        filler(buf, total_size_file + 1, nullptr, 0);
    }
    DIR *dir = opendir(fpath);
    if (dir == nullptr)
        return -errno;
    // A read error is taken for the end of the listing.
    while (struct dirent *entry = readdir(dir)) {
        struct stat st {
        };
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
        if (filler(buf, entry->d_name, &st, 0) != 0)
            break;
    }
    closedir(dir);
    return 0;
}

int quota_access(const char *path, int mask)
{
    if (is_report_path(path))
        return 0;
    char fpath[path_buf_size];
    if (int rc = full_path(fpath, path))
        return rc;
    if (access(fpath, mask) != 0)
        return -errno;
    return 0;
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
    char fpath[path_buf_size];
    if (int rc = full_path(fpath, path))
        return rc;
    int fd = open(fpath, fi->flags);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int quota_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    if (is_report_path(path))
        return report_read(path, buf, size, offset);
    ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
    if (n < 0)
        return -errno;
    return static_cast<int>(n);
}

int quota_release(const char *path, struct fuse_file_info *fi)
{
    // Without a path (a removed file under hard_remove) the handle is an
    // ordinary file's.
    if (is_report_path(path) || fi->fh == no_descriptor)
        return 0;
    close(static_cast<int>(fi->fh));
    return 0;
}
