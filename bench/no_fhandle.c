// LD_PRELOAD shim for bench/paths: name_to_handle_at fails with ENOSYS, as
// on a kernel built without CONFIG_FHANDLE, so the daemon takes mount IDs
// from /proc/self/fdinfo instead.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>

int name_to_handle_at(int dirfd, const char *path, struct file_handle *h, int *mnt, int flags)
{
    (void)dirfd, (void)path, (void)h, (void)mnt, (void)flags;
    errno = ENOSYS;
    return -1;
}
