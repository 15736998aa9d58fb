// This filesystem's own mount: its identity, the places it shows at, and
// link resolution that stops before them.
#include "own_mount.h"

#include "fd_reserve.h"
#include "mountinfo.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <unordered_map>

namespace
{

char mount_point_path[PATH_MAX];

// Fixed once mounted; a filesystem mounted over ours later has another
// device. Written before the first request, read-only afterwards; the
// kernel orders the two, so own_known only tells other threads so.
std::atomic<bool> own_known{false};
dev_t own_dev = 0;
int own_id = -1;
// The mount of the source's own descriptor, which is never ours.
std::atomic<int> pinned_id{-1};

// Which mount IDs are ours (binds of the mount), as last read from
// mountinfo. Mount IDs are reused once a mount is gone, so the answers
// hold only until the mount table changes, which a poll of mountinfo
// tells without reading it.
std::mutex ids_lock;
std::unordered_map<int, bool> known_ids;
unique_fd table_watch;
// Given up for a moment when the table is full, so a user who holds every
// other descriptor gets EMFILE from the request's own open, not a refusal
// from this check.
unique_fd spare;
constexpr std::size_t max_known_ids = 4096;

// The kernel's limit on links followed in one lookup.
constexpr int max_links = 40;

bool ours(const mount_entry &e)
{
    return own_known.load(std::memory_order_acquire) && e.dev == own_dev;
}

// Locked: forgets every answer once the mount table has changed. Without
// the watch, every answer is forgotten.
void forget_on_change()
{
    if (!table_watch) {
        known_ids.clear();
        return;
    }
    struct pollfd p {
        table_watch.get(), POLLPRI, 0
    };
    if (poll(&p, 1, 0) != 0 || known_ids.size() > max_known_ids)
        known_ids.clear();
}

// True when path lies strictly below dir.
bool below(const std::string &path, const std::string &dir)
{
    if (dir == "/")
        return path.size() > 1;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// Adds the place of the own mount e to *out, unless it can only be
// reached through another place (nested), or the directory holding it is
// hidden (then no walk can reach it by a path either).
void add_place(const std::vector<mount_entry> &entries, const std::vector<std::string> &points,
               const mount_entry &e, own_mount_places *out)
{
    if (e.point == "/")
        return;
    for (const std::string &q : points)
        if (below(e.point, q))
            return;
    const mount_entry *parent = entry_of(entries, e.parent);
    if (parent != nullptr && ours(*parent))
        return;
    std::size_t slash = e.point.find_last_of('/');
    std::string dir = slash == 0 ? "/" : e.point.substr(0, slash);
    unique_fd fd(walk_open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return;
    int id = -1;
    if (descriptor_mount_id(fd.get(), &id, true, walk_open) != mount_id_result::found ||
        id != e.parent)
        return;
    struct stat st {
    };
    if (fstat(fd.get(), &st) != 0)
        return;
    out->places.push_back({e.parent, st.st_dev, st.st_ino, e.point.substr(slash + 1)});
}

bool find_places(own_mount_places *out)
{
    std::vector<mount_entry> entries;
    if (!read_mountinfo(&entries, walk_open))
        return false;
    std::vector<std::string> points;
    for (const mount_entry &e : entries)
        if (ours(e))
            points.push_back(e.point);
    for (const mount_entry &e : entries)
        if (ours(e))
            add_place(entries, points, e, out);
    return true;
}

} // namespace

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void remember_mount_point(const char *mount_point)
{
    mount_point_path[0] = '\0';
    char *real = realpath(mount_point, nullptr);
    if (real != nullptr && std::strlen(real) < sizeof mount_point_path)
        std::strcpy(mount_point_path, real);
    std::free(real);
}

int fix_own_mount()
{
    try {
        std::vector<mount_entry> entries;
        if (mount_point_path[0] == '\0' || !read_mountinfo(&entries))
            return -1;
        const mount_entry *e = newest_fuse_at(entries, mount_point_path);
        if (e == nullptr)
            return -1;
        std::lock_guard<std::mutex> hold(ids_lock);
        own_dev = e->dev;
        own_id = e->id;
        own_known.store(true, std::memory_order_release);
        // Opened after the read, so a change from now on shows in a poll.
        table_watch.reset(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        spare.reset(open("/", O_PATH | O_CLOEXEC));
        return 0;
    } catch (...) {
        return -1; // out of memory for the table
    }
}

int find_own_mount_places(own_mount_places *out)
{
    out->places.clear();
    if (mount_point_path[0] == '\0')
        return 0;
    bool found = false;
    try {
        found = own_known.load(std::memory_order_acquire) && find_places(out);
    } catch (...) {
        // Out of memory for the list.
    }
    if (found)
        return 0;
    // Without the list, any stat might enter the mount: no walk at all.
    out->places.clear();
    return -1;
}

namespace
{

// Locked: whether mount id is ours, from mountinfo when not known since
// the table last changed. False in *told when mountinfo cannot be read or
// does not list it (gone meanwhile): nothing to tell by.
bool mount_is_ours(int id, bool *told)
{
    forget_on_change();
    *told = true;
    auto known = known_ids.find(id);
    if (known != known_ids.end())
        return known->second;
    std::vector<mount_entry> entries;
    const mount_entry *e = nullptr;
    if (read_mountinfo(&entries))
        e = entry_of(entries, id);
    if (e == nullptr) {
        *told = false;
        return true;
    }
    known_ids[id] = ours(*e);
    return ours(*e);
}

} // namespace

namespace
{

// Errors that tell a full table (or no memory), not the mount.
bool out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

// Locked: whether what fd is open on lies on the own mount, by its mount ID
// when found; 0, -ELOOP, or the negated errno of a lookup that could not be
// made for want of descriptors.
int tell_by_table(int fd, mount_id_result found, int id, int err)
{
    bool told = false;
    bool is_ours = true;
    if (found == mount_id_result::found) {
        errno = 0;
        is_ours = mount_is_ours(id, &told);
        err = told ? 0 : errno;
    }
    if (!told && out_of_resources(err) && spare) {
        // Only with the spare's slot: an open of /proc met a full table.
        spare.reset();
        errno = 0;
        found = descriptor_mount_id(fd, &id, false);
        err = errno;
        if (found == mount_id_result::found) {
            told = id == own_id;
            errno = 0;
            is_ours = told || mount_is_ours(id, &told);
            err = told ? 0 : errno;
        }
        spare.reset(open("/", O_PATH | O_CLOEXEC));
    }
    if (told)
        return is_ours ? -ELOOP : 0;
    // Another request took the slot meanwhile: the table is full for this
    // one as for any call of the source.
    return out_of_resources(err) ? -err : -ELOOP;
}

} // namespace

int fd_on_own_mount(int fd)
{
    if (!own_known.load(std::memory_order_acquire))
        return -ELOOP;
    int id = -1;
    errno = 0;
    mount_id_result found = descriptor_mount_id(fd, &id, false);
    const int err = errno;
    if (found == mount_id_result::not_exportable)
        return 0; // FUSE always has file handles
    if (found == mount_id_result::found && id == own_id)
        return -ELOOP;
    if (found == mount_id_result::found && id == pinned_id.load(std::memory_order_acquire))
        return 0;
    try {
        std::lock_guard<std::mutex> hold(ids_lock);
        // Taken again once a slot is free, if another request took it.
        if (!spare)
            spare.reset(open("/", O_PATH | O_CLOEXEC));
        return tell_by_table(fd, found, id, err);
    } catch (...) {
        return -ENOMEM;
    }
}

void pin_foreign_mount(int fd)
{
    int id = -1;
    if (fd_on_own_mount(fd) == 0 && descriptor_mount_id(fd, &id, false) == mount_id_result::found)
        pinned_id.store(id, std::memory_order_release);
}

int place_holder_mount(const own_mount_places &own, int dir_fd, const struct stat &dir)
{
    for (const own_mount_places::place &p : own.places) {
        if (p.dir_ino == dir.st_ino && p.dir_dev == dir.st_dev) {
            int id = -1;
            if (descriptor_mount_id(dir_fd, &id, true, walk_open) != mount_id_result::found)
                return any_mount;
            return id;
        }
    }
    return no_place_here;
}

bool is_own_mount_place(const own_mount_places &own, int holder, const struct stat &dir,
                        const char *name)
{
    if (holder == no_place_here)
        return false;
    for (const own_mount_places::place &p : own.places)
        if (p.dir_ino == dir.st_ino && p.dir_dev == dir.st_dev && p.name == name &&
            (holder == any_mount || holder == p.dir_mount))
            return true;
    return false;
}

namespace
{

// The directory a lookup stands in: borrowed at first, then its own.
struct lookup_dir {
    int fd;
    struct stat st;
    unique_fd owned;

    bool move(unique_fd to)
    {
        struct stat s {
        };
        if (!to || fstat(to.get(), &s) != 0)
            return false;
        owned = std::move(to);
        fd = owned.get();
        st = s;
        return true;
    }
    bool move_to(const char *name)
    {
        return move(
            unique_fd(walk_openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    }
    bool move_to_root()
    {
        return move(unique_fd(walk_open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
    }
};

// The next component of the path at *pos, into name; false when too long.
bool next_component(char **pos, char (&name)[NAME_MAX + 1])
{
    while (**pos == '/')
        (*pos)++;
    std::size_t n = std::strcspn(*pos, "/");
    if (n > NAME_MAX)
        return false;
    std::memcpy(name, *pos, n);
    name[n] = '\0';
    *pos += n;
    return true;
}

// After a place: true, with *pos past it, when the path leaves the
// mount's root again by "..", as the kernel's walk does ("." stays there).
bool climbs_out_of_place(char **pos)
{
    char *at = *pos;
    char name[NAME_MAX + 1];
    while (next_component(&at, name) && name[0] != '\0') {
        if (std::strcmp(name, "..") == 0) {
            *pos = at;
            return true;
        }
        if (std::strcmp(name, ".") != 0)
            return false;
    }
    return false;
}

} // namespace

lookup_result lookup_outside(const own_mount_places &own, int start, const struct stat &start_st,
                             const char *path, struct stat *st, unique_fd *dir_fd)
{
    int links = 0;
    // The path still to resolve; a link's text replaces its component.
    char buf[2 * PATH_MAX];
    std::size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof buf)
        return lookup_result::failed;
    std::memcpy(buf, path, len + 1);
    char *pos = buf;
    lookup_dir cur{start, start_st, unique_fd()};
    if (*pos == '/' && !cur.move_to_root())
        return lookup_result::failed;

    for (;;) {
        char name[NAME_MAX + 1];
        if (!next_component(&pos, name))
            return lookup_result::failed;
        if (name[0] == '\0') {
            // The path ends in a directory already entered ("." or "..").
            *st = cur.st;
            if (dir_fd != nullptr) {
                dir_fd->reset(walk_openat(cur.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!*dir_fd)
                    return lookup_result::failed;
            }
            return lookup_result::found;
        }
        const char *rest = pos;
        while (*rest == '/')
            rest++;
        const bool last = *rest == '\0';
        const bool wants_dir = *pos == '/';

        if (is_dot_or_dotdot(name)) {
            if (name[1] == '.' &&
                !cur.move(unique_fd(walk_openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC))))
                return lookup_result::failed;
            continue;
        }
        if (is_own_mount_place(own, place_holder_mount(own, cur.fd, cur.st), cur.st, name)) {
            if (climbs_out_of_place(&pos))
                continue;
            return lookup_result::in_own_mount;
        }
        struct stat s {
        };
        if (fstatat(cur.fd, name, &s, AT_SYMLINK_NOFOLLOW) != 0)
            return lookup_result::failed;
        if (S_ISLNK(s.st_mode)) {
            char target[PATH_MAX];
            ssize_t tl = readlinkat(cur.fd, name, target, sizeof target);
            if (++links > max_links || tl <= 0 || static_cast<std::size_t>(tl) >= sizeof target)
                return lookup_result::failed;
            std::size_t rl = std::strlen(pos);
            std::size_t t = static_cast<std::size_t>(tl);
            if (t + rl >= sizeof buf)
                return lookup_result::failed;
            std::memmove(buf + t, pos, rl + 1);
            std::memcpy(buf, target, t);
            pos = buf;
            if (*pos == '/' && !cur.move_to_root())
                return lookup_result::failed;
            continue;
        }
        if (last && !(wants_dir && !S_ISDIR(s.st_mode))) {
            *st = s;
            if (dir_fd != nullptr && S_ISDIR(s.st_mode)) {
                dir_fd->reset(
                    walk_openat(cur.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!*dir_fd)
                    return lookup_result::failed;
            }
            return lookup_result::found;
        }
        if (!S_ISDIR(s.st_mode))
            return lookup_result::failed;
        if (!cur.move_to(name))
            return lookup_result::failed;
    }
}
