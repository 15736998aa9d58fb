// Where this filesystem is mounted, and lookups that stay out of it. A
// recount must never stat anything inside its own mount: that stat is a
// request to this very process, which may be busy with the walk (-s) or
// blocked behind the directory lock of the request that asked for the
// recount. So the mount is told by its identity in /proc/self/mountinfo,
// fixed once it is mounted, and links are resolved here one component at
// a time, stopping before any place it shows at.
#pragma once

#include "unique_fd.h"

#include <string>
#include <sys/stat.h>
#include <vector>

// Remembers the mount point's real path; called before mounting, since
// nothing may stat it once this filesystem answers there.
void remember_mount_point(const char *mount_point);

// Takes the newest FUSE mount at the remembered mount point for this
// filesystem: its device and mount ID. Called once mounted, before any
// request (from the init callback), so a filesystem mounted over ours
// later is never taken for it. Returns 0, or -1 when mountinfo cannot be
// read or the mount is not listed; the mount then counts as unknown.
int fix_own_mount();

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
// was never fixed, so nothing can be walked without risk. Never throws.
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

// -ELOOP when what fd is open on (any kind of descriptor, O_PATH included)
// lies on this filesystem's own mount, where it is mounted or any bind of
// it, however it was reached; 0 when it does not. Told without sending this
// filesystem a request, so a request's lookup can stop before it acts on
// its own mount. When it cannot be told: the negated errno (EMFILE, ENFILE,
// ENOMEM) when that was for want of descriptors or memory, as the source
// would fail the call, else -ELOOP. Thread-safe; never throws.
int fd_on_own_mount(int fd);

// Notes the mount that fd, a descriptor held open for the process's life,
// lies on, when it is not ours: an open descriptor keeps its mount, so
// that mount ID cannot pass to another mount, and fd_on_own_mount answers
// for it without the mount table. Thread-safe; never throws.
void pin_foreign_mount(int fd);

// What a lookup outside the mount found.
enum class lookup_result { found, in_own_mount, failed };

// Resolves path relative to the directory start (whose stat is start_st;
// AT_FDCWD works too) the way the kernel would, following links, without
// ever looking inside one of the places: each component is checked, then
// stat'ed without following, and link texts are read and resolved in
// turn, at most 40 of them, as the kernel allows. A ".." right after a
// place leaves the mount's root again, back to the directory holding it.
// On found, *st is the target's stat and, when dir_fd is given and the
// target is a directory, *dir_fd a descriptor open on it.
lookup_result lookup_outside(const own_mount_places &own, int start, const struct stat &start_st,
                             const char *path, struct stat *st, unique_fd *dir_fd);

// True for the entries "." and "..".
bool is_dot_or_dotdot(const char *name);
