/*
 * Asks statx for the masked fields and copies them into st, turning to fstat when that fails or is
 * incomplete.
 */
#include "fd_stat.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/sysmacros.h>

int fstat_fields(int fd, unsigned int mask, struct stat *st)
{
    // Learnt at the first call, so a kernel without statx costs no failed
    // call per write.
    static std::atomic<bool> no_statx{false};
    if (!no_statx.load(std::memory_order_relaxed)) {
        struct statx sx {
        };
        if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &sx) == 0) {
            if ((sx.stx_mask & mask) == mask) {
                st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
                st->st_ino = static_cast<ino_t>(sx.stx_ino);
                st->st_mode = sx.stx_mode;
                st->st_nlink = static_cast<nlink_t>(sx.stx_nlink);
                st->st_size = static_cast<off_t>(sx.stx_size);
                return 0;
            }
        } else if (errno == ENOSYS) {
            // Relaxed order suffices: the flag guards no other data, and a late reader merely
            // repeats a failed call.
            no_statx.store(true, std::memory_order_relaxed);
        }
    }
    // Other statx errors, EBADF say, also end here, so the caller sees fstat's errno.
    return fstat(fd, st);
}
