// Paths resolved without entering this filesystem's own mount, one
// component at a time, for requests and for the walks of a recount alike.
//
// A request's path is resolved inside the source directory without
// following any symbolic link: every lookup starts from a descriptor of
// the source directory, opened once at the first request, and every
// directory entered is checked by its descriptor, so a link swapped in
// along a path, or a path leading back into the mount, fails the request
// instead of sending it elsewhere. A walk resolves the links it finds the
// way the kernel would, but never looks inside a place the mount shows at.
#pragma once

#include "unique_fd.h"

#include <sys/stat.h>

struct own_mount_places;

// The last component of a request path and the directory holding it.
struct source_entry {
    unique_fd held; // the directory, unless it is the source directory itself
    int dir = -1;
    // The last component; "." for the mount root.
    const char *name = ".";
};

// Resolves every component of path but the last, at any length. Fails with
// -ENAMETOOLONG on a name longer than the kernel allows, -ELOOP on a
// symbolic link, on "..", or on a directory of this filesystem's own mount,
// or the error of the failing lookup.
int resolve_parent(const char *path, source_entry *out);

// The last component itself, a link as a link, opened with O_PATH (nothing
// is opened for reading or writing) and described in *st. -ELOOP when it
// lies on this filesystem's own mount; -EMFILE when the table is too full
// to tell (fd_on_own_mount), as for any lookup of resolve_parent.
int open_entry(const source_entry &entry, unique_fd *out, struct stat *st);

// The last component of path itself, as resolve_parent then open_entry
// find it (in one openat2 where they would use it for both).
int open_last(const char *path, unique_fd *out, struct stat *st);

// The object a request acts on: open_last, and -ELOOP when it is a
// symbolic link, which a request never follows.
int open_target(const char *path, unique_fd *out, struct stat *st);

// A name for fd under /proc/self/fd, through which path-based calls reach
// exactly what fd is open on (for calls that have no descriptor form that
// takes an O_PATH descriptor).
struct fd_name {
    char text[32];
};
fd_name name_of(int fd);

// What a walk's lookup found.
enum class lookup_result { found, in_own_mount, failed };

// Resolves path relative to the directory start (whose stat is start_st;
// AT_FDCWD works too) the way the kernel would, following links, without
// ever looking inside one of the places: each component is checked, then
// stat'ed without following, and link texts are read and resolved in
// turn, at most 40 of them, as the kernel allows. A ".." right after a
// place leaves the mount's root again, back to the directory holding it.
// On found, *st is the target's stat and, when dir_fd is given and the
// target is a directory, *dir_fd a descriptor open on it. Its opens take
// from the walk's reserve of descriptors.
lookup_result lookup_outside(const own_mount_places &own, int start, const struct stat &start_st,
                             const char *path, struct stat *st, unique_fd *dir_fd);

// True for the entries "." and "..".
bool is_dot_or_dotdot(const char *name);
