// Handlers that look at the tree without changing it.
#include "caller_creds.h"
#include "ops.h"
#include "report.h"
#include "source_path.h"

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
    if (int rc = act_as_caller())
        return rc;
    source_entry entry;
    if (int rc = resolve_parent(path, &entry))
        return rc;
    unique_fd fd;
    return open_entry(entry, &fd, st);
}

int quota_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t,
                  struct fuse_file_info *)
{
    if (int rc = act_as_caller())
        return rc;
    unique_fd target;
    struct stat st {
    };
    if (int rc = open_target(path, &target, &st))
        return rc;
    if (std::strcmp(path, "/") == 0) {
        filler(buf, used_size_file + 1, nullptr, 0);
        filler(buf, total_size_file + 1, nullptr, 0);
    }
    int fd = open(name_of(target.get()).text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        return -err;
    }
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
    if (int rc = act_as_caller())
        return rc;
    unique_fd target;
    struct stat st {
    };
    if (int rc = open_target(path, &target, &st))
        return rc;
    // access() checks the real ids, which stay root's. Only root and the
    // daemon's own user get here, though: for anyone else default_permissions
    // has the kernel answer from the mirrored modes.
    if (access(name_of(target.get()).text, mask) != 0)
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
    if (int rc = act_as_caller())
        return rc;
    unique_fd target;
    struct stat st {
    };
    if (int rc = open_target(path, &target, &st))
        return rc;
    // Opened again through what was resolved; the name under /proc is a
    // link itself, which O_NOFOLLOW would refuse.
    int fd = open(name_of(target.get()).text, fi->flags & ~O_NOFOLLOW);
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
