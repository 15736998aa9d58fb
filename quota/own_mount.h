// Where this filesystem is mounted, and lookups that stay out of it. A
// recount must never stat anything inside its own mount: that stat is a
// request to this very process, which may be busy with the walk (-s) or
// blocked behind the directory lock of the request that asked for the
// recount. So the places are read from /proc/self/mountinfo, and links
// are resolved here one component at a time, stopping before any of them.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

// Remembers the mount point's real path; called before mounting, since
// nothing may stat it once this filesystem answers there.
void remember_mount_point(const char *mount_point);

// Every place this filesystem shows at, as the directory holding it and
// the name in that directory, so a walk can tell it by the directory's
// stat and the entry name alone.
struct own_mount_places {
    struct place {
        dev_t dir_dev;
        ino_t dir_ino;
        std::string name;
    };
    std::vector<place> places;
};

// Fills *out from /proc/self/mountinfo (empty when no mount point was
// remembered or it is not mounted). Returns 0, or -1 when mountinfo cannot
// be read. Never throws.
int find_own_mount_places(own_mount_places *out);

// True when the directory dir holds one of the places, so its entries need
// the test below.
bool holds_own_mount_place(const own_mount_places &own, const struct stat &dir);

// True when the entry name of the directory dir is one of the places.
bool is_own_mount_place(const own_mount_places &own, const struct stat &dir, const char *name);

// True when what fd is open on (any kind of descriptor, O_PATH included)
// lies on this filesystem's own mount, where it is mounted or any bind of
// it, however it was reached. Told without sending this filesystem a
// request, so a request's lookup can stop before it acts on its own mount.
// Never throws.
bool fd_on_own_mount(int fd);

// What a lookup outside the mount found.
enum class lookup_result { found, in_own_mount, failed };

// Resolves path relative to the directory start (whose stat is start_st;
// AT_FDCWD works too) the way the kernel would, following links, without
// ever looking inside one of the places: each component is checked, then
// stat'ed without following, and link texts are read and resolved in
// turn, at most 40 of them, as the kernel allows.
// On found, *st is the target's stat and, when dir_fd is given and the
// target is a directory, *dir_fd a descriptor open on it.
lookup_result lookup_outside(const own_mount_places &own, int start, const struct stat &start_st,
                             const char *path, struct stat *st, int *dir_fd);
