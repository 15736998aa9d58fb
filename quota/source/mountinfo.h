// The mount table as /proc/self/mountinfo lists it, and the mount a
// descriptor lies on. Neither sends a request to any filesystem: both are
// answered by the kernel's own records.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct mount_entry {
    int id = -1;     // mount ID, reused by the kernel once the mount is gone
    int parent = -1; // the mount ID of the mount it sits on
    dev_t dev = 0;
    std::string point; // where it is mounted, octal escapes undone
    bool fuse = false; // a FUSE filesystem (fuse, fuse.NAME, fuseblk)
};

// One line: "id parent major:minor root point options [optional...] - type
// source super". False when the line does not have that shape.
bool parse_mountinfo_line(const std::string &line, mount_entry *e);

// Every entry of text (the file's whole contents), in the file's order.
std::vector<mount_entry> parse_mountinfo(const std::string &text);

// How the files of /proc are opened: open itself, or a walk's walk_open,
// which may take from the walk's reserve of descriptors.
using proc_opener = int (*)(const char *path, int flags);
int plain_open(const char *path, int flags);

// Reads /proc/self/mountinfo into *out. False when it cannot be read.
bool read_mountinfo(std::vector<mount_entry> *out, proc_opener opener = plain_open);

// The mount listed last among the FUSE ones at point (the newest mount
// there, since mounts are listed in the order they were made), or null.
const mount_entry *newest_fuse_at(const std::vector<mount_entry> &entries,
                                  const std::string &point);

// The entry with mount ID id, or null.
const mount_entry *entry_of(const std::vector<mount_entry> &entries, int id);

// How the mount of a descriptor was told.
enum class mount_id_result { found, not_exportable, failed };

// Stores the mount ID of what fd is open on (O_PATH descriptors too) in
// *id. name_to_handle_at gives it without the filesystem's help; for a
// filesystem without file handles, which FUSE always has, not_exportable,
// unless fdinfo_fallback, in which case /proc/self/fdinfo is asked, as it
// is on a kernel without name_to_handle_at.
mount_id_result descriptor_mount_id(int fd, int *id, bool fdinfo_fallback,
                                    proc_opener opener = plain_open);

// While one lives on this thread, the fdinfo entries that descriptor_mount_id
// reads are kept open by descriptor number (two at most per thread, from
// one request to the next), to be read again for the next descriptor of
// that number. A walk's checks, made outside one, keep nothing.
class fdinfo_keeping
{
  public:
    fdinfo_keeping();
    ~fdinfo_keeping();
    fdinfo_keeping(const fdinfo_keeping &) = delete;
    fdinfo_keeping &operator=(const fdinfo_keeping &) = delete;
};

// Closes every thread's kept fdinfo entries that it is not reading through
// now, for an open that a full table refused to be tried again; true when
// any was closed. Thread-safe; keeps errno.
bool release_kept_fdinfo();
