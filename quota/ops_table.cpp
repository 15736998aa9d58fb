// The operation table handed to the FUSE library. Entries left empty are
// answered by the library itself (ENOSYS for links, readlink, utimens...).
#include "ops.h"

struct fuse_operations quota_ops = [] {
    struct fuse_operations ops {
    };
    ops.init = quota_init;
    ops.getattr = quota_getattr;
    ops.mknod = quota_mknod;
    ops.mkdir = quota_mkdir;
    ops.unlink = quota_unlink;
    ops.rmdir = quota_rmdir;
    ops.rename = quota_rename;
    ops.chmod = quota_chmod;
    ops.chown = quota_chown;
    ops.truncate = quota_truncate;
    ops.open = quota_open;
    ops.read = quota_read;
    ops.write = quota_write;
    ops.release = quota_release;
    ops.readdir = quota_readdir;
    ops.access = quota_access;
    return ops;
}();
