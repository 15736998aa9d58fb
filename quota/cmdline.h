// The program's own command line: --src, --size and the arguments that go
// on to the FUSE library.
#pragma once

#include <cstdint>

struct cmdline {
    const char *source_dir = nullptr;
    uint32_t quota_size = 0;
    bool help = false;
    int fuse_argc = 0; // entries used in the forwarded vector
};

// Takes --src and --size out of argv[0..argc) and appends every other
// argument, in order, to fwd (room for argc entries).
cmdline parse_cmdline(int argc, char **argv, char **fwd);

// strtol in base 10, saturated to a 32-bit signed long, stored unsigned.
uint32_t parse_quota(const char *text);

// True when the FUSE options carry allow_other or allow_root.
bool lets_others_in(int argc, char *const *argv);

// The mount point among FUSE's arguments (its first non-option), or null.
const char *find_mount_point(int argc, char *const *argv);

// True when path is dir or lies below it; both must exist.
bool path_within(const char *path, const char *dir);

void usage();
