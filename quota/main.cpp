// Start-up: command line, first scan of the source tree, then the FUSE loop.
#include "accounting.h"
#include "cmdline.h"
#include "ops.h"
#include "own_mount.h"
#include "state.h"
#include "walk.h"

#include <cstdio>
#include <sys/stat.h>
#include <vector>

int main(int argc, char *argv[])
{
    // Warnings must reach a log pipe as they happen, not at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Lives as long as the FUSE loop; one spare entry ends the vector.
    std::vector<char *> fwd(static_cast<std::size_t>(argc) + 1, nullptr);
    cmdline cl = parse_cmdline(argc, argv, fwd.data());
    source_dir = cl.source_dir;
    quota_size = cl.quota_size;

    if (source_dir == nullptr || quota_size == 0) {
        usage();
        return 1;
    }

    umask(0);

    if (cl.help) {
        usage();
    } else {
        const char *mount_point = find_mount_point(cl.fuse_argc, fwd.data());
        if (mount_point != nullptr && path_within(mount_point, source_dir)) {
            std::puts("Error: the mount point must not be inside the source directory!");
            return 1;
        }
        // Each request would reach the source through the mount itself.
        if (mount_point != nullptr && path_within(source_dir, mount_point)) {
            std::puts("Error: the source directory must not be inside the mount point!");
            return 1;
        }
        // Now, while nothing is mounted there: recounts must know the
        // place without looking at it.
        if (mount_point != nullptr)
            remember_mount_point(mount_point);
        cur_size = 0;
        uint32_t total = 0;
        if (dir_usage(source_dir, &total) != 0)
            return -1;
        cur_size = total;
        if (cur_size >= quota_size)
            std::puts("Warning: Currently the used space is bigger than the quota size!");
    }

    // With other users let in, the kernel must check their rights against
    // the mirrored modes; the daemon itself would allow them everything.
    if (lets_others_in(cl.fuse_argc, fwd.data())) {
        // Right after the program name, so that a "--" later on cannot
        // turn it into a second mount point.
        static char opt_flag[] = "-o";
        static char opt_value[] = "default_permissions";
        auto at = fwd.begin() + (cl.fuse_argc > 0 ? 1 : 0);
        fwd.insert(at, {opt_flag, opt_value});
        cl.fuse_argc += 2;
    }

    std::fflush(stdout);
    int rc = fuse_main_real(cl.fuse_argc, fwd.data(), &quota_ops, sizeof(quota_ops), nullptr);
    // Removals made just before the unmount still get their warnings.
    await_fresh_count();
    return rc;
}
