// The operation table handed to the FUSE library. Entries left empty are
// answered by the library itself (ENOSYS for links, readlink, utimens...).
// create, ftruncate and fgetattr act on the descriptor that the create or
// open made: a file its caller has just made, or has open for writing, is
// written and truncated through it whatever its mode, as on the source.
#include "ops.h"

struct fuse_operations quota_ops = [] {
    struct fuse_operations ops {
    };
    // Requests on an open file or directory act on its handle alone, so
    // the library need not build, nor lock, the path of each read, write
    // and listing. A release then takes no path lock either, which only our
    // libfuse keeps apart from the hiding of the same open file by an
    // unlink: the system's gets the paths.
#ifdef QUOTA_FUSE_NOPATH_SAFE
    ops.flag_nopath = 1;
#endif
    ops.init = quota_init;
    ops.getattr = quota_getattr;
    ops.fgetattr = quota_fgetattr;
    ops.mknod = quota_mknod;
    ops.create = quota_create;
    ops.mkdir = quota_mkdir;
    ops.unlink = quota_unlink;
    ops.rmdir = quota_rmdir;
    ops.rename = quota_rename;
    ops.chmod = quota_chmod;
    ops.chown = quota_chown;
    ops.truncate = quota_truncate;
    ops.ftruncate = quota_ftruncate;
    ops.open = quota_open;
    ops.read = quota_read;
    ops.write = quota_write;
    ops.release = quota_release;
    ops.opendir = quota_opendir;
    ops.readdir = quota_readdir;
    ops.releasedir = quota_releasedir;
    ops.access = quota_access;
    return ops;
}();
