// The source directory as requests act on it: each operation resolves its
// path inside the source (resolve.h), acts on what it found with the rights
// of the as_caller it is given, and returns 0, a count or a negated errno.
// An operation given an as_caller that failed returns that failure and does
// nothing. Handlers reach the source only through here.
#pragma once

#include "caller_creds.h"
#include "open_file.h"
#include "resolve.h"
#include "unique_fd.h"

#include <cstddef>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/types.h>

// What a request path names, the object itself (never a link) held open
// with O_PATH, and its stat as the lookup found it.
struct source_target {
    unique_fd fd;
    struct stat st {
    };
};

// Lookups, for requests that act on what they found later (inside a tree
// change, say): the directory and last component of path, or the object
// path names (-ELOOP for a link, which a request never follows).
int look_up_entry(const as_caller &caller, const char *path, source_entry *out);
int look_up_target(const as_caller &caller, const char *path, source_target *out);

// Read side.

// The entry path names itself, a link as a link. Right after a chmod, chown,
// mknod or mkdir of path within the same request, what that change acted on
// or made, as it found it (request_scope.h).
int source_stat(const as_caller &caller, const char *path, struct stat *st);
// Opens the directory path names for listing, as opendir(3) would for the
// caller, and keeps the descriptor in the low 32 bits of fi->fh.
int source_open_dir(const as_caller &caller, const char *path, struct fuse_file_info *fi);
// access(2) of what path names, with the daemon's real ids: only root and
// the daemon's own user ask (for anyone else default_permissions has the
// kernel answer from the mirrored modes).
int source_access(const as_caller &caller, const char *path, int mask);
// Opens what path names with fi->flags and keeps the descriptor in fi->fh.
// A program that its caller may execute but not read opens all the same
// for the kernel's exec, which alone reads through the handle.
int source_open(const as_caller &caller, const char *path, struct fuse_file_info *fi);

// Modifying side, each with the caller's rights, so new nodes belong to
// their caller as the kernel makes them.

// Makes a node of mode at path: a regular file (closed at once), a FIFO or
// a device node.
int source_mknod(const as_caller &caller, const char *path, mode_t mode, dev_t rdev);
int source_mkdir(const as_caller &caller, const char *path, mode_t mode);
// Makes a regular file at entry, O_EXCL whatever fi->flags says, and opens
// it with fi->flags; the descriptor is kept in fi->fh. -EEXIST when
// anything stands there.
int source_create(const as_caller &caller, const source_entry &entry, mode_t mode,
                  struct fuse_file_info *fi);
// What already stands at entry, as source_open would find it: the last
// component unfollowed and off the own mount, -ELOOP for a link.
int look_up_existing(const as_caller &caller, const source_entry &entry, source_target *out);
// Opens target with fi->flags but O_CREAT, O_EXCL and O_NOFOLLOW, and keeps
// the descriptor in fi->fh.
int source_reopen(const as_caller &caller, const source_target &target, struct fuse_file_info *fi);
int source_unlink(const as_caller &caller, const source_entry &entry);
int source_rmdir(const as_caller &caller, const source_entry &entry);
int source_rename(const as_caller &caller, const source_entry &from, const source_entry &to);
// truncate(2) itself, so the kernel makes its own checks (EISDIR, EINVAL
// for a FIFO, write permission) without opening anything.
int source_truncate(const as_caller &caller, const source_target &target, off_t size);
// Asked before a write or truncation by a caller who may not chmod the file
// too: clearing only set-ID bits then succeeds without a change, since the
// write or truncation itself, made with the caller's rights, clears them on
// the source as the source decides then (and only when it lets that caller
// write).
int source_chmod(const as_caller &caller, const char *path, mode_t mode);
// The entry itself, a link as lchown would take it: nothing is followed.
int source_chown(const as_caller &caller, const char *path, uid_t uid, gid_t gid);

// Through the descriptor that source_open or source_create kept in fi->fh,
// which is the open file itself wherever it now stands.

// For the write gate, which writes through it.
open_file handle_file(const struct fuse_file_info *fi);
int handle_descriptor(const struct fuse_file_info *fi);
// Ask no rights, so take no caller.
int handle_stat(const struct fuse_file_info *fi, struct stat *st);
int handle_read(const struct fuse_file_info *fi, char *buf, std::size_t size, off_t offset);
int handle_release(const struct fuse_file_info *fi);
// For a directory that source_open_dir kept in fi->fh: passes every entry
// to filler from the first, "." and ".." among them; a read error is taken
// for the end of the listing.
int handle_list(const struct fuse_file_info *fi, void *buf, fuse_fill_dir_t filler);
// With the caller's rights, so that the kernel clears set-ID bits as it
// would for the caller; the descriptor itself was opened for writing.
int handle_truncate(const as_caller &caller, const struct fuse_file_info *fi, off_t size);
