// The places this filesystem's own mount shows at, for the walks of a
// recount. A recount must never stat anything inside its own mount (a
// request to this very process), and the places, found in
// /proc/self/mountinfo, tell which entries of the tree lead there without
// a system call for most directories.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

// Every place this filesystem shows at, as the directory holding it (its
// mount, device and inode) and the name in that directory. The mount tells
// apart the copies of one directory that binds of it show elsewhere.
struct own_mount_places {
    struct place {
        int dir_mount;
        dev_t dir_dev;
        ino_t dir_ino;
        std::string name;
    };
    std::vector<place> places;
};

// Fills *out from /proc/self/mountinfo (empty when no mount point was
// remembered). Returns 0, or -1 when mountinfo cannot be read or the mount
// was never recorded, so nothing can be walked without risk. Never throws.
int find_own_mount_places(own_mount_places *out);

// A directory's mount ID, as far as a place check needs it: none when no
// place lies in a directory with its device and inode (the usual case,
// told without a system call), any when its mount cannot be told.
constexpr int no_place_here = -1;
constexpr int any_mount = -2;
int place_holder_mount(const own_mount_places &own, int dir_fd, const struct stat &dir);

// True when the entry name of the directory dir, whose place_holder_mount
// is holder, is one of the places.
bool is_own_mount_place(const own_mount_places &own, int holder, const struct stat &dir,
                        const char *name);
