// Handlers that look at the tree without changing it.
#include "caller_creds.h"
#include "ops.h"
#include "report.h"
#include "resolve.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{

// __FMODE_EXEC: the kernel's open of a program for execve carries it in the
// open flags (FUSE passes them as the file has them).
constexpr int exec_open = 0x20;

#ifndef SYS_faccessat2
#define SYS_faccessat2 439
#endif

// Whether the caller, whose rights the thread holds, may execute what fd
// (O_PATH) is open on, as execve would decide now; 0 or a negated errno.
int may_execute(int fd, const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return -EACCES;
    // With AT_EACCESS the kernel checks the fs ids and groups this thread
    // holds (access() would check root's real ids).
    if (syscall(SYS_faccessat2, fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOSYS)
        return -errno;
    // Before Linux 5.8: the mode bits, as the kernel reads them without an
    // access list, and the mount's noexec.
    struct statvfs vfs {
    };
    if (fstatvfs(fd, &vfs) != 0)
        return -errno;
    if (vfs.f_flag & ST_NOEXEC)
        return -EACCES;
    const struct fuse_context *ctx = fuse_get_context();
    mode_t bits = st.st_mode & S_IXOTH;
    if (ctx->uid == st.st_uid) {
        bits = st.st_mode & S_IXUSR;
    } else {
        int n = getgroups(0, nullptr);
        std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
        n = getgroups(static_cast<int>(groups.size()), groups.data());
        bool member = ctx->gid == st.st_gid;
        for (int i = 0; i < n && !member; i++)
            member = groups[static_cast<std::size_t>(i)] == st.st_gid;
        if (member)
            bits = st.st_mode & S_IXGRP;
    }
    return bits != 0 ? 0 : -EACCES;
}

// The program target for the kernel's exec, which its caller may run but
// not read: opened for reading with the daemon's rights. Only the kernel
// reads through the handle; the caller gets no descriptor of it.
int open_for_exec(int target, const struct stat &st)
{
    if (int rc = may_execute(target, st))
        return rc;
    daemon_rights rights;
    int fd = open(name_of(target).text, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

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

int quota_fgetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    if (fi->fh == no_descriptor || is_report_path(path))
        return quota_getattr(path, st);
    // The open file itself, wherever it now stands: no rights are asked.
    if (fstat(static_cast<int>(fi->fh), st) != 0)
        return -errno;
    return 0;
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
    if (fd < 0 && errno == EACCES && (fi->flags & exec_open) != 0 &&
        (fi->flags & O_ACCMODE) == O_RDONLY)
        fd = open_for_exec(target.get(), st);
    else if (fd < 0)
        fd = -errno;
    if (fd < 0)
        return fd;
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
