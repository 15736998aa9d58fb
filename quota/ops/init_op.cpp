// The first call of a mounted filesystem, before any request.
#include "fd_reserve.h"
#include "ops.h"
#include "own_mount.h"

#include <cstdio>

void *quota_init(struct fuse_conn_info *)
{
    // Now, while it is surely ours: the newest FUSE mount at the mount point.
    if (record_own_mount() != 0)
        std::puts("Warning: the mount is not listed in /proc/self/mountinfo");
    // In the serving process, before users can open anything.
    take_descriptor_reserve();
    return nullptr;
}
