// This filesystem's own mount: which mount it is, and whether a descriptor
// lies on it. A request must never look inside its own mount: a lookup
// there is a request to this very process, which may be busy with it or
// blocked behind the directory lock of the request that asked. So the
// mount is told by its identity in /proc/self/mountinfo, recorded once it
// is mounted, never by asking the mount itself.
#pragma once

struct mount_entry;

// Remembers the mount point's real path; called before mounting, since
// nothing may stat it once this filesystem answers there.
void remember_mount_point(const char *mount_point);

// Records the newest FUSE mount at the remembered mount point as this
// filesystem: its device and mount ID. Called once mounted, before any
// request (from the init callback), so a filesystem mounted over ours
// later is never taken for it. Returns 0, or -1 when mountinfo cannot be
// read or the mount is not listed; the mount then counts as unknown.
int record_own_mount();

// What is known of the own mount: nothing to know before a mount point is
// remembered (the count of start-up), unknown until record_own_mount
// succeeds.
enum class own_mount_status { no_mount_point, unknown, recorded };
own_mount_status own_mount_known();

// True when e, an entry of mountinfo, is this filesystem: the recorded
// mount or any bind of it (same device). False while it is not recorded.
bool is_own_mount(const mount_entry &e);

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

// True once pin_foreign_mount has pinned a mount: what lies on that mount
// is not ours.
bool foreign_mount_pinned();
