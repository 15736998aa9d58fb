#include "source_ops.h"

#include "fd_stat.h"
#include "mountinfo.h"
#include "request_scope.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{

int result_of(int rc)
{
    return rc == 0 ? 0 : -errno;
}

// A change to what fd is open on has succeeded: its attributes now, for the
// getattr of path within this request (none when fstat fails).
void remember_after_change(const char *path, int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0)
        remember_attributes(path, st);
}

// The same for the entry made at entry's name.
void remember_after_making(const char *path, const source_entry &entry)
{
    struct stat st;
    if (fstatat(entry.dir, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        remember_attributes(path, st);
}

// A call that opens descriptors, tried once more when it found the table
// full and the descriptors held between requests made room: those must not
// stand in the way of what a caller could open on the source.
template <typename Call> int with_room(Call call)
{
    int rc = call();
    if (rc == -EMFILE || rc == -ENFILE) {
        // Both kinds given back, whichever makes the room.
        const bool status_released = release_held_descriptors();
        const bool fdinfo_released = release_kept_fdinfo();
        if (status_released || fdinfo_released)
            rc = call();
    }
    return rc;
}

// open(2) and openat(2) as the descriptor or a negated errno, with room.
int open_fd(const char *path, int flags)
{
    return with_room([&] {
        int fd = open(path, flags);
        return fd < 0 ? -errno : fd;
    });
}

int openat_fd(int dir, const char *name, int flags, mode_t mode)
{
    return with_room([&] {
        int fd = openat(dir, name, flags, mode);
        return fd < 0 ? -errno : fd;
    });
}

// fi->fh: the descriptor in the low 32 bits, above it a key of the file's
// identity (31 bits) and, in the top bit, whether it was opened to append.
// The write gate needs both at every write; the open knows them already.
constexpr unsigned key_shift = 32;
constexpr uint64_t key_mask = 0x7fffffff;
constexpr uint64_t appends_bit = uint64_t{1} << 63;

uint64_t file_key_of(dev_t dev, ino_t ino)
{
    return (static_cast<uint64_t>(ino) ^ (uint64_t{dev} << 32)) & key_mask;
}

// A descriptor just opened on st's file with flags, or the open's error, as
// a handle of fi.
int keep_handle(int fd, const struct stat &st, int flags, struct fuse_file_info *fi)
{
    if (fd < 0)
        return fd;
    fi->fh = static_cast<uint32_t>(fd) | file_key_of(st.st_dev, st.st_ino) << key_shift |
             ((flags & O_APPEND) != 0 ? appends_bit : 0);
    return 0;
}

// __FMODE_EXEC: the kernel's open of a program for execve carries it in the
// open flags (FUSE passes them as the file has them).
constexpr int exec_open = 0x20;

#ifndef SYS_faccessat2
#define SYS_faccessat2 439
#endif

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// chmod of what fd (O_PATH) is open on; 0, or -1 with errno. fchmod refuses
// such a descriptor. fchmodat2 (Linux 6.6) takes it with AT_EMPTY_PATH; its
// name under /proc works on any kernel, at the price of a walk through
// /proc. EPERM may come from a filter that refuses a new call as well as
// from the file, so the name decides then.
int chmod_fd(int fd, mode_t mode)
{
    static std::atomic<bool> no_fchmodat2{false};
    if (!no_fchmodat2.load(std::memory_order_relaxed)) {
        if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno == ENOSYS || errno == EINVAL)
            no_fchmodat2.store(true, std::memory_order_relaxed);
        else if (errno != EPERM)
            return -1;
    }
    return chmod(name_of(fd).text, mode);
}

// Whether the caller may execute what fd (O_PATH) is open on, as execve
// would decide now; 0 or a negated errno.
int may_execute(const as_caller &, int fd, const struct stat &st)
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
int open_for_exec(const as_caller &caller, const source_target &target)
{
    if (int rc = may_execute(caller, target.fd.get(), target.st))
        return rc;
    daemon_rights rights;
    return open_fd(name_of(target.fd.get()).text, O_RDONLY | O_CLOEXEC);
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

int look_up_entry(const as_caller &caller, const char *path, source_entry *out)
{
    forget_attributes();
    if (int rc = caller.error())
        return rc;
    return with_room([&] { return resolve_parent(path, out); });
}

int look_up_target(const as_caller &caller, const char *path, source_target *out)
{
    forget_attributes();
    if (int rc = caller.error())
        return rc;
    return with_room([&] { return open_target(path, &out->fd, &out->st); });
}

int source_stat(const as_caller &caller, const char *path, struct stat *st)
{
    if (int rc = caller.error())
        return rc;
    if (recall_attributes(path, st))
        return 0;
    unique_fd fd;
    return with_room([&] { return open_last(path, &fd, st); });
}

int source_access(const as_caller &caller, const char *path, int mask)
{
    source_target target;
    if (int rc = look_up_target(caller, path, &target))
        return rc;
    return result_of(access(name_of(target.fd.get()).text, mask));
}

int source_open(const as_caller &caller, const char *path, struct fuse_file_info *fi)
{
    source_target target;
    if (int rc = look_up_target(caller, path, &target))
        return rc;
    // Opened again through what was resolved; the name under /proc is a
    // link itself, which O_NOFOLLOW would refuse.
    int fd = open_fd(name_of(target.fd.get()).text, fi->flags & ~O_NOFOLLOW);
    if (fd == -EACCES && (fi->flags & exec_open) != 0 && (fi->flags & O_ACCMODE) == O_RDONLY)
        fd = open_for_exec(caller, target);
    return keep_handle(fd, target.st, fi->flags, fi);
}

int source_open_dir(const as_caller &caller, const char *path, struct fuse_file_info *fi)
{
    source_target target;
    if (int rc = look_up_target(caller, path, &target))
        return rc;
    // Through the name under /proc, as source_open: opening "." below the
    // resolved descriptor would ask for search rights, which a listing
    // does not need.
    int fd = open_fd(name_of(target.fd.get()).text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fd;
    fi->fh = static_cast<uint32_t>(fd);
    return 0;
}

int source_mknod(const as_caller &caller, const char *path, mode_t mode, dev_t rdev)
{
    source_entry entry;
    if (int rc = look_up_entry(caller, path, &entry))
        return rc;
    if (S_ISREG(mode)) {
        int fd = openat_fd(entry.dir, entry.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0)
            return fd;
        remember_after_change(path, fd);
        return result_of(close(fd));
    }
    int rc = S_ISFIFO(mode) ? mkfifoat(entry.dir, entry.name, mode)
                            : mknodat(entry.dir, entry.name, mode, rdev);
    if (rc != 0)
        return -errno;
    remember_after_making(path, entry);
    return 0;
}

int source_mkdir(const as_caller &caller, const char *path, mode_t mode)
{
    source_entry entry;
    if (int rc = look_up_entry(caller, path, &entry))
        return rc;
    if (mkdirat(entry.dir, entry.name, mode) != 0)
        return -errno;
    remember_after_making(path, entry);
    return 0;
}

int source_create(const as_caller &caller, const source_entry &entry, mode_t mode,
                  struct fuse_file_info *fi)
{
    if (int rc = caller.error())
        return rc;
    const int flags = fi->flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW);
    int fd =
        openat_fd(entry.dir, entry.name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return fd;
    struct stat st {
    };
    if (fstat_fields(fd, STATX_INO, &st) != 0) {
        int rc = -errno;
        close(fd);
        return rc;
    }
    return keep_handle(fd, st, flags, fi);
}

int look_up_existing(const as_caller &caller, const source_entry &entry, source_target *out)
{
    if (int rc = caller.error())
        return rc;
    if (int rc = with_room([&] { return open_entry(entry, &out->fd, &out->st); }))
        return rc;
    return S_ISLNK(out->st.st_mode) ? -ELOOP : 0;
}

int source_reopen(const as_caller &caller, const source_target &target, struct fuse_file_info *fi)
{
    if (int rc = caller.error())
        return rc;
    const int flags = fi->flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW);
    return keep_handle(open_fd(name_of(target.fd.get()).text, flags | O_CLOEXEC), target.st, flags,
                       fi);
}

int source_unlink(const as_caller &caller, const source_entry &entry)
{
    if (int rc = caller.error())
        return rc;
    return result_of(unlinkat(entry.dir, entry.name, 0));
}

int source_rmdir(const as_caller &caller, const source_entry &entry)
{
    if (int rc = caller.error())
        return rc;
    return result_of(unlinkat(entry.dir, entry.name, AT_REMOVEDIR));
}

int source_rename(const as_caller &caller, const source_entry &from, const source_entry &to)
{
    if (int rc = caller.error())
        return rc;
    return result_of(renameat(from.dir, from.name, to.dir, to.name));
}

int source_truncate(const as_caller &caller, const source_target &target, off_t size)
{
    if (int rc = caller.error())
        return rc;
    return result_of(truncate(name_of(target.fd.get()).text, size));
}

int source_chmod(const as_caller &caller, const char *path, mode_t mode)
{
    source_target target;
    if (int rc = look_up_target(caller, path, &target))
        return rc;
    if (chmod_fd(target.fd.get(), mode) != 0 &&
        !(errno == EPERM && clears_set_id_only(target.st, mode)))
        return -errno;
    remember_after_change(path, target.fd.get());
    return 0;
}

int source_chown(const as_caller &caller, const char *path, uid_t uid, gid_t gid)
{
    source_entry entry;
    if (int rc = look_up_entry(caller, path, &entry))
        return rc;
    source_target target;
    if (int rc = with_room([&] { return open_entry(entry, &target.fd, &target.st); }))
        return rc;
    if (fchownat(target.fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0)
        return -errno;
    remember_after_change(path, target.fd.get());
    return 0;
}

int handle_descriptor(const struct fuse_file_info *fi)
{
    return static_cast<int>(static_cast<uint32_t>(fi->fh));
}

open_file handle_file(const struct fuse_file_info *fi)
{
    return {handle_descriptor(fi), static_cast<uint32_t>(fi->fh >> key_shift & key_mask),
            (fi->fh & appends_bit) != 0};
}

int handle_stat(const struct fuse_file_info *fi, struct stat *st)
{
    return result_of(fstat(handle_descriptor(fi), st));
}

int handle_read(const struct fuse_file_info *fi, char *buf, std::size_t size, off_t offset)
{
    ssize_t n = pread(handle_descriptor(fi), buf, size, offset);
    if (n < 0)
        return -errno;
    return static_cast<int>(n);
}

int handle_release(const struct fuse_file_info *fi)
{
    close(handle_descriptor(fi));
    return 0;
}

int handle_list(const struct fuse_file_info *fi, void *buf, fuse_fill_dir_t filler)
{
    // The library asks again from the start at each rewinddir.
    int fd = handle_descriptor(fi);
    if (lseek(fd, 0, SEEK_SET) < 0)
        return 0;
    alignas(struct dirent64) char records[8192];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, records, sizeof records);
        if (n <= 0)
            return 0;
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(records + at);
            struct stat st {
            };
            st.st_ino = entry->d_ino;
            st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
            if (filler(buf, entry->d_name, &st, 0) != 0)
                return 0;
            at += entry->d_reclen;
        }
    }
}

int handle_truncate(const as_caller &caller, const struct fuse_file_info *fi, off_t size)
{
    forget_attributes();
    if (int rc = caller.error())
        return rc;
    return result_of(ftruncate(handle_descriptor(fi), size));
}
