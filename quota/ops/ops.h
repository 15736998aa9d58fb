// The FUSE request handlers and their operation table.
#pragma once

#include <fuse.h>

extern struct fuse_operations quota_ops;

// Start.
void *quota_init(struct fuse_conn_info *conn);

// Read side.
int quota_getattr(const char *path, struct stat *st);
// For the root it sets bit 32 of fi->fh, above the descriptor. quota_readdir ignores the path and
// needs that mark to list the two reports.
int quota_opendir(const char *path, struct fuse_file_info *fi);
int quota_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset,
                  struct fuse_file_info *fi);
int quota_releasedir(const char *path, struct fuse_file_info *fi);
int quota_access(const char *path, int mask);
// A report's handle is turned back into its path and passed to quota_getattr, so both answer
// alike.
int quota_fgetattr(const char *path, struct stat *st, struct fuse_file_info *fi);
int quota_open(const char *path, struct fuse_file_info *fi);
int quota_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi);
int quota_release(const char *path, struct fuse_file_info *fi);

// Modifying side.
int quota_write(const char *path, const char *buf, size_t size, off_t offset,
                struct fuse_file_info *fi);
int quota_mknod(const char *path, mode_t mode, dev_t rdev);
// Without O_EXCL, a name that keeps vanishing between the create and the open gives -ENOENT after
// the third try.
int quota_create(const char *path, mode_t mode, struct fuse_file_info *fi);
int quota_mkdir(const char *path, mode_t mode);
int quota_unlink(const char *path);
int quota_rmdir(const char *path);
// A report name on either side returns -1, which is -EPERM to FUSE, before either path is looked
// up.
int quota_rename(const char *from, const char *to);
int quota_chmod(const char *path, mode_t mode);
int quota_chown(const char *path, uid_t uid, gid_t gid);
int quota_truncate(const char *path, off_t size);
int quota_ftruncate(const char *path, off_t size, struct fuse_file_info *fi);
