// The places this filesystem is mounted at, from /proc/self/mountinfo, and
// link resolution that stops before them.
#include "own_mount.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{

char mount_point_path[PATH_MAX];

// The device of this filesystem, once it was seen mounted at the mount
// point. Kept, so a filesystem mounted over ours later is not taken for it.
bool own_dev_known = false;
dev_t own_dev = 0;

// The kernel's limit on links followed in one lookup.
constexpr int max_links = 40;

struct mount_entry {
    dev_t dev;
    std::string point;
    bool fuse;
};

// Undoes mountinfo's octal escapes (\040 for a space and the like).
std::string unescape(const char *s, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; i++) {
        if (s[i] == '\\' && i + 3 < n && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One line: "id parent major:minor root point options [optional...] - type source super".
bool parse_line(const std::string &line, mount_entry *e)
{
    std::vector<std::pair<std::size_t, std::size_t>> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            i++;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            i++;
        if (i > start)
            fields.push_back({start, i - start});
    }
    if (fields.size() < 7)
        return false;
    unsigned maj = 0;
    unsigned min = 0;
    std::string dev = line.substr(fields[2].first, fields[2].second);
    if (std::sscanf(dev.c_str(), "%u:%u", &maj, &min) != 2)
        return false;
    std::size_t dash = 6;
    while (dash < fields.size() && line.compare(fields[dash].first, fields[dash].second, "-") != 0)
        dash++;
    if (dash + 1 >= fields.size())
        return false;
    e->dev = makedev(maj, min);
    e->point = unescape(line.data() + fields[4].first, fields[4].second);
    e->fuse = line.compare(fields[dash + 1].first, 4, "fuse") == 0;
    return true;
}

bool read_mountinfo(std::string *text)
{
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text->append(buf, static_cast<std::size_t>(n));
    close(fd);
    return n == 0;
}

// True when path lies strictly below dir.
bool below(const std::string &path, const std::string &dir)
{
    if (dir == "/")
        return path.size() > 1;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// False when mountinfo cannot be read.
bool find_places(own_mount_places *out)
{
    std::string text;
    if (!read_mountinfo(&text))
        return false;
    std::vector<mount_entry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        mount_entry e;
        if (parse_line(text.substr(pos, end - pos), &e))
            entries.push_back(std::move(e));
        pos = end + 1;
    }
    if (!own_dev_known) {
        // The latest mount at our mount point, as mountinfo lists mounts in order.
        for (const mount_entry &e : entries) {
            if (e.fuse && e.point == mount_point_path) {
                own_dev = e.dev;
                own_dev_known = true;
            }
        }
        if (!own_dev_known)
            return true;
    }
    std::vector<std::string> points;
    for (const mount_entry &e : entries)
        if (e.dev == own_dev)
            points.push_back(e.point);
    for (const std::string &p : points) {
        // A place inside another one can only be reached through it; its
        // parent must not be stat'ed, as that would ask this filesystem.
        bool nested = false;
        for (const std::string &q : points)
            nested = nested || below(p, q);
        if (nested || p == "/")
            continue;
        std::size_t slash = p.find_last_of('/');
        std::string dir = slash == 0 ? "/" : p.substr(0, slash);
        struct stat st {
        };
        if (stat(dir.c_str(), &st) != 0)
            continue;
        out->places.push_back({st.st_dev, st.st_ino, p.substr(slash + 1)});
    }
    return true;
}

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

void remember_mount_point(const char *mount_point)
{
    mount_point_path[0] = '\0';
    char *real = realpath(mount_point, nullptr);
    if (real != nullptr && std::strlen(real) < sizeof mount_point_path)
        std::strcpy(mount_point_path, real);
    std::free(real);
}

int find_own_mount_places(own_mount_places *out)
{
    out->places.clear();
    if (mount_point_path[0] == '\0')
        return 0;
    bool found = false;
    try {
        found = find_places(out);
    } catch (...) {
        // Out of memory for the list.
    }
    if (found)
        return 0;
    // Without the list, any stat might enter the mount: no walk at all.
    out->places.clear();
    return -1;
}

// Not told yet: the mount's identity by mount ID comes next.
bool fd_on_own_mount(int)
{
    return false;
}

bool holds_own_mount_place(const own_mount_places &own, const struct stat &dir)
{
    for (const own_mount_places::place &p : own.places)
        if (p.dir_ino == dir.st_ino && p.dir_dev == dir.st_dev)
            return true;
    return false;
}

bool is_own_mount_place(const own_mount_places &own, const struct stat &dir, const char *name)
{
    for (const own_mount_places::place &p : own.places)
        if (p.dir_ino == dir.st_ino && p.dir_dev == dir.st_dev && p.name == name)
            return true;
    return false;
}

namespace
{

// The directory a lookup stands in: borrowed at first, then its own.
struct lookup_dir {
    int fd;
    bool owned = false;
    struct stat st;

    ~lookup_dir()
    {
        if (owned)
            close(fd);
    }
    bool move(int to)
    {
        struct stat s {
        };
        if (to < 0 || fstat(to, &s) != 0) {
            if (to >= 0)
                close(to);
            return false;
        }
        if (owned)
            close(fd);
        fd = to;
        owned = true;
        st = s;
        return true;
    }
};

} // namespace

lookup_result lookup_outside(const own_mount_places &own, int start, const struct stat &start_st,
                             const char *path, struct stat *st, int *dir_fd)
{
    int links = 0;
    // The path still to resolve; a link's text replaces its component.
    char buf[2 * PATH_MAX];
    std::size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof buf)
        return lookup_result::failed;
    std::memcpy(buf, path, len + 1);
    char *pos = buf;
    lookup_dir cur{start, false, start_st};
    if (*pos == '/' && !cur.move(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)))
        return lookup_result::failed;

    for (;;) {
        while (*pos == '/')
            pos++;
        if (*pos == '\0') {
            // The path ends in a directory already entered ("." or "..").
            *st = cur.st;
            if (dir_fd != nullptr) {
                *dir_fd = openat(cur.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (*dir_fd < 0)
                    return lookup_result::failed;
            }
            return lookup_result::found;
        }
        char *end = std::strchr(pos, '/');
        std::size_t n = end != nullptr ? static_cast<std::size_t>(end - pos) : std::strlen(pos);
        char name[NAME_MAX + 1];
        if (n > NAME_MAX)
            return lookup_result::failed;
        std::memcpy(name, pos, n);
        name[n] = '\0';
        pos += n;
        const char *rest = pos;
        while (*rest == '/')
            rest++;
        const bool last = *rest == '\0';
        const bool wants_dir = *pos == '/';

        if (is_dot_or_dotdot(name)) {
            if (name[1] == '.' && !cur.move(openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)))
                return lookup_result::failed;
            continue;
        }
        if (is_own_mount_place(own, cur.st, name))
            return lookup_result::in_own_mount;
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
            if (*pos == '/' && !cur.move(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)))
                return lookup_result::failed;
            continue;
        }
        if (last && !(wants_dir && !S_ISDIR(s.st_mode))) {
            *st = s;
            if (dir_fd != nullptr && S_ISDIR(s.st_mode)) {
                *dir_fd = openat(cur.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (*dir_fd < 0)
                    return lookup_result::failed;
            }
            return lookup_result::found;
        }
        if (!S_ISDIR(s.st_mode))
            return lookup_result::failed;
        if (!cur.move(openat(cur.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))
            return lookup_result::failed;
    }
}
