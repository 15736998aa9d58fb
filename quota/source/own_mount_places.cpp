// Finding the places the own mount shows at, and telling an entry that is
// one of them.
#include "own_mount_places.h"

#include "fd_reserve.h"
#include "mountinfo.h"
#include "own_mount.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace
{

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
    if (parent != nullptr && is_own_mount(*parent))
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
        if (is_own_mount(e))
            points.push_back(e.point);
    for (const mount_entry &e : entries)
        if (is_own_mount(e))
            add_place(entries, points, e, out);
    return true;
}

} // namespace

int find_own_mount_places(own_mount_places *out)
{
    out->places.clear();
    const own_mount_status known = own_mount_known();
    if (known == own_mount_status::no_mount_point)
        return 0;
    bool found = false;
    try {
        found = known == own_mount_status::recorded && find_places(out);
    } catch (...) {
        // Out of memory for the list.
    }
    if (found)
        return 0;
    // Without the list, any stat might enter the mount: no walk at all.
    out->places.clear();
    return -1;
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
