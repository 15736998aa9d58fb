#include "resolve.h"

#include "caller_creds.h"
#include "fd_reserve.h"
#include "mountinfo.h"
#include "own_mount.h"
#include "own_mount_places.h"
#include "state.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace
{

// Open for the process's life from the first request on; only lookups use
// it.
std::atomic<int> source_fd{-1};
pthread_mutex_t source_open_lock = PTHREAD_MUTEX_INITIALIZER;

// The kernel's limit on links followed in one lookup.
constexpr int max_links = 40;

// The source directory's descriptor, opened at the first request: by then
// FUSE has put the process where it serves from (/ in the background), so
// a relative source_dir names the directory that recounts walk. Opened with
// the daemon's rights, since its ancestors owe the caller nothing.
int source_descriptor(int *out)
{
    int fd = source_fd.load(std::memory_order_acquire);
    if (fd < 0) {
        int err = 0;
        pthread_mutex_lock(&source_open_lock);
        fd = source_fd.load(std::memory_order_relaxed);
        if (fd < 0) {
            daemon_rights rights;
            fd = open(source_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
            err = errno;
            if (fd >= 0) {
                pin_foreign_mount(fd);
                source_fd.store(fd, std::memory_order_release);
            }
        }
        pthread_mutex_unlock(&source_open_lock);
        if (fd < 0)
            return -err;
    }
    *out = fd;
    return 0;
}

// How a resolution treats what it meets: all a request's lookup and a
// walk's differ in.
struct resolve_policy {
    // The kernel's way: links are followed, ".." climbs, a leading "/" (of
    // the path or of a link's text) starts at the root, and the last
    // component is resolved too. Otherwise the lookup stays beneath its
    // start: a link or ".." fails with -ELOOP, and the last component is
    // left to the caller.
    bool follow_links;
    // Null: every directory entered is checked by its descriptor
    // (fd_on_own_mount). Else no place is ever looked into; only walks
    // know the places, so the opens take from the walk's reserve.
    const own_mount_places *places;
};

// A request's: beneath the source, each directory checked as entered.
constexpr resolve_policy request_lookup{false, nullptr};

// Where a resolution stands, and what it found.
struct resolution {
    // The directory it stands in: borrowed at first, then its own.
    int dir = -1;
    unique_fd held;
    struct stat dir_st; // for a check by places only
    // The path still to resolve. Following links, it lies in text, where
    // a link's text replaces its component.
    const char *rest = nullptr;
    char *text = nullptr;
    std::size_t text_size = 0;
    int links = 0;
    // The last component ("." when the path ends in a directory entered),
    // left to the caller or, following links, resolved: its name in last,
    // empty when the path ends in a directory, and its stat in st.
    const char *name = ".";
    char last[NAME_MAX + 1];
    struct stat st;
    // Stopped before one of the places.
    bool at_place = false;
};

int open_in(const resolve_policy &policy, int dir, const char *name, int flags)
{
    if (policy.places != nullptr)
        return walk_openat(dir, name, flags);
    const int fd = openat(dir, name, flags);
    // A full table: the kept fdinfo entries give their slots back first.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && release_kept_fdinfo())
        return openat(dir, name, flags);
    return fd;
}

// Makes fd, just opened (or the failed open's -1), the directory r stands
// in, checked as the policy says.
int enter(const resolve_policy &policy, resolution &r, int fd)
{
    if (fd < 0)
        return -errno;
    r.held.reset(fd);
    r.dir = fd;
    if (policy.places == nullptr)
        return fd_on_own_mount(fd); // a lookup inside would ask this very process
    return fstat(fd, &r.dir_st) == 0 ? 0 : -errno;
}

// Enters the directory name.
int step_into(const resolve_policy &policy, resolution &r, const char *name)
{
    int fd = open_in(policy, r.dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // O_PATH opens a link itself; told apart from any other
        // non-directory, it fails as the kernel fails a link met with
        // O_NOFOLLOW.
        struct stat st {
        };
        if (err == ENOTDIR && fstatat(r.dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return -ELOOP;
        return -err;
    }
    return enter(policy, r, fd);
}

int enter_root(const resolve_policy &policy, resolution &r)
{
    return enter(policy, r, open_in(policy, AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Puts the text of the link name in place of its component.
int follow_link(const resolve_policy &policy, resolution &r, const char *name)
{
    char target[PATH_MAX];
    ssize_t tl = readlinkat(r.dir, name, target, sizeof target);
    if (tl < 0)
        return -errno;
    if (++r.links > max_links)
        return -ELOOP;
    if (tl == 0)
        return -ENOENT;
    const std::size_t t = static_cast<std::size_t>(tl);
    const std::size_t rl = std::strlen(r.rest);
    if (t >= sizeof target || t + rl >= r.text_size)
        return -ENAMETOOLONG;
    std::memmove(r.text + t, r.rest, rl + 1);
    std::memcpy(r.text, target, t);
    r.rest = r.text;
    return *r.rest == '/' ? enter_root(policy, r) : 0;
}

// After a place: true, with *rest past it, when the path leaves the
// mount's root again by "..", as the kernel's walk does ("." stays there).
bool climbs_out_of_place(const char **rest)
{
    const char *p = *rest;
    for (;;) {
        while (*p == '/')
            p++;
        const std::size_t n = std::strcspn(p, "/");
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            *rest = p + n;
            return true;
        }
        if (n != 1 || p[0] != '.')
            return false;
        p += n;
    }
}

bool at_own_mount_place(const own_mount_places &own, const resolution &r, const char *name)
{
    return is_own_mount_place(own, place_holder_mount(own, r.dir, r.dir_st), r.dir_st, name);
}

// The one component loop: from r.dir along r.rest, as policy says.
// Returns 0 or the negated errno of the lookup that failed; -ELOOP with
// r.at_place when it stopped before a place.
int resolve(const resolve_policy &policy, resolution &r)
{
    const fdinfo_keeping keep;
    if (policy.follow_links && *r.rest == '/')
        if (int rc = enter_root(policy, r))
            return rc;
    char name[NAME_MAX + 1];
    for (;;) {
        const char *p = r.rest;
        while (*p == '/')
            p++;
        if (*p == '\0') {
            r.name = ".";
            return 0;
        }
        const std::size_t len = std::strcspn(p, "/");
        r.rest = p + len;
        const bool last = *r.rest == '\0';
        // Beneath, "." is entered like any name: it asks for the search
        // right, as the kernel's own lookup of it does.
        if (len == 1 && p[0] == '.' && policy.follow_links)
            continue;
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            if (!policy.follow_links)
                return -ELOOP;
            if (int rc = enter(policy, r,
                               open_in(policy, r.dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)))
                return rc;
            continue;
        }
        if (last && !policy.follow_links) {
            r.name = p;
            return 0;
        }
        // The kernel's own limit on a name, and its error.
        if (len > NAME_MAX)
            return -ENAMETOOLONG;
        std::memcpy(name, p, len);
        name[len] = '\0';
        if (policy.places != nullptr && at_own_mount_place(*policy.places, r, name)) {
            if (climbs_out_of_place(&r.rest))
                continue;
            r.at_place = true;
            return -ELOOP;
        }
        if (policy.follow_links) {
            struct stat s {
            };
            if (fstatat(r.dir, name, &s, AT_SYMLINK_NOFOLLOW) != 0)
                return -errno;
            if (S_ISLNK(s.st_mode)) {
                if (int rc = follow_link(policy, r, name))
                    return rc;
                continue;
            }
            if (last) {
                std::memcpy(r.last, name, len + 1);
                r.name = r.last;
                r.st = s;
                return 0;
            }
            if (!S_ISDIR(s.st_mode))
                return -ENOTDIR;
        }
        if (int rc = step_into(policy, r, name))
            return rc;
    }
}

#if defined(SYS_openat2) && defined(RESOLVE_NO_XDEV)

// Set once openat2 is found not to serve (a kernel before it, a filter
// refusing it): the component loop from then on.
std::atomic<bool> no_openat2{false};

// What open_beneath returns when the checked way must tell.
constexpr int check_instead = INT_MIN;

// Opens path (shorter than PATH_MAX) of dir with flags in one call that
// crosses no link and no mount. Returns the descriptor, check_instead (a
// mount on the way, maybe ours; no openat2), or the negated errno. With
// O_NOFOLLOW a link at the end is opened as a link.
int open_beneath(int dir, const char *path, int flags)
{
    if (no_openat2.load(std::memory_order_relaxed))
        return check_instead;
    struct open_how how {
    };
    how.flags = static_cast<unsigned>(flags | O_PATH | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const int fd = static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
    if (fd >= 0)
        return fd;
    const int err = errno;
    if (err == ENOSYS || err == E2BIG || err == EPERM || err == EINVAL) {
        no_openat2.store(true, std::memory_order_relaxed);
        return check_instead;
    }
    // EAGAIN: a rename or mount raced with the call.
    return err == EXDEV || err == EAGAIN ? check_instead : -err;
}

// Whether the components of [c, end) are all names that the component
// loop and openat2 fail alike: none longer than the kernel allows, no "..".
bool plain_names(const char *c, const char *end)
{
    while (c < end) {
        const std::size_t n = std::strcspn(c, "/");
        if (n > NAME_MAX || (n == 2 && c[0] == '.' && c[1] == '.'))
            return false;
        c += n;
        while (*c == '/')
            c++;
    }
    return true;
}

// What the component loop does for the directories of path, in one openat2
// per PATH_MAX of them. Nothing it opens can lie on another mount than the
// source's, which is pinned as not ours, so nothing needs a check: one
// call instead of an open and a check for every component. 1 when the
// loop must tell, where its error could come first or differ: "..", a
// name longer than the kernel allows, a trailing "/", no openat2. Else 0
// or the loop's negated errno, which for a missing entry, a non-directory,
// a link or a directory the caller may not search is the kernel's.
int resolve_beneath(const char *path, source_entry *out)
{
    if (no_openat2.load(std::memory_order_relaxed) || !foreign_mount_pinned())
        return 1;
    const char *p = path;
    while (*p == '/')
        p++;
    const char *last = std::strrchr(p, '/');
    if (last == nullptr || last[1] == '\0' || std::strcmp(last + 1, "..") == 0)
        return 1;
    if (!plain_names(p, last))
        return 1;
    char chunk[PATH_MAX];
    while (p < last) {
        // Whole components, as many as one call takes.
        const char *end = p;
        for (const char *c = p; c < last;) {
            const char *next = c + std::strcspn(c, "/");
            if (static_cast<std::size_t>(next - p) >= sizeof chunk)
                break;
            end = next;
            c = next;
            while (c < last && *c == '/')
                c++;
        }
        const std::size_t len = static_cast<std::size_t>(end - p);
        std::memcpy(chunk, p, len);
        chunk[len] = '\0';
        const int fd = open_beneath(out->dir, chunk, O_DIRECTORY);
        if (fd < 0)
            return fd == check_instead ? 1 : fd;
        out->held.reset(fd);
        out->dir = fd;
        p = end;
        while (p < last && *p == '/')
            p++;
    }
    out->name = last + 1;
    return 0;
}

// What resolve_beneath and open_entry do for a path below a directory of
// the source, in one call: the same openat2, its components and its last
// one alike, so the same errors come first. check_instead wherever either
// would leave it to the checked way.
int open_target_beneath(const char *path)
{
    if (no_openat2.load(std::memory_order_relaxed) || !foreign_mount_pinned())
        return check_instead;
    while (*path == '/')
        path++;
    const char *last = std::strrchr(path, '/');
    const std::size_t len = std::strlen(path);
    if (last == nullptr || last[1] == '\0' || len >= PATH_MAX || !plain_names(path, path + len))
        return check_instead;
    int source = -1;
    if (int rc = source_descriptor(&source))
        return rc;
    return open_beneath(source, path, O_NOFOLLOW);
}

#else

constexpr int check_instead = INT_MIN;

int open_beneath(int, const char *, int)
{
    return check_instead;
}

int resolve_beneath(const char *, source_entry *)
{
    return 1;
}

int open_target_beneath(const char *)
{
    return check_instead;
}

#endif

} // namespace

int resolve_parent(const char *path, source_entry *out)
{
    out->held.reset();
    out->name = ".";
    resolution r;
    if (int rc = source_descriptor(&r.dir))
        return rc;
    out->dir = r.dir;
    const int fast = resolve_beneath(path, out);
    if (fast <= 0)
        return fast;
    // From the source again: what the call opened so far proves nothing.
    // Every directory is checked as it is entered: a mount made while the
    // walk goes on would be entered before a look at the mount table after
    // it could tell.
    out->held.reset();
    r.rest = path;
    const int rc = resolve(request_lookup, r);
    out->held = std::move(r.held);
    out->dir = r.dir;
    out->name = r.name;
    return rc;
}

int open_entry(const source_entry &entry, unique_fd *out, struct stat *st)
{
    int fd = -1;
    // Every directory resolve_parent gives lies on a mount that is not
    // ours (the source's, pinned, or one checked when entered), and so
    // does what a call crossing no mount reaches from it.
    if (foreign_mount_pinned()) {
        fd = open_beneath(entry.dir, entry.name, O_NOFOLLOW);
        if (fd < 0 && fd != check_instead)
            return fd;
    }
    if (fd >= 0) {
        out->reset(fd);
    } else {
        fd = open_in(request_lookup, entry.dir, entry.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -errno;
        out->reset(fd);
        // Checked before the fstat, which on the mount would ask this
        // process.
        if (int rc = fd_on_own_mount(fd))
            return rc;
    }
    if (fstat(fd, st) != 0)
        return -errno;
    return 0;
}

int open_last(const char *path, unique_fd *out, struct stat *st)
{
    const int fd = open_target_beneath(path);
    if (fd >= 0) {
        out->reset(fd);
        if (fstat(fd, st) != 0)
            return -errno;
    } else if (fd != check_instead) {
        return fd;
    } else {
        const fdinfo_keeping keep;
        source_entry entry;
        if (int rc = resolve_parent(path, &entry))
            return rc;
        return open_entry(entry, out, st);
    }
    return 0;
}

int open_target(const char *path, unique_fd *out, struct stat *st)
{
    if (int rc = open_last(path, out, st))
        return rc;
    return S_ISLNK(st->st_mode) ? -ELOOP : 0;
}

fd_name name_of(int fd)
{
    // By hand: snprintf cost more than the call the name is made for.
    static constexpr char prefix[] = "/proc/self/fd/";
    fd_name name;
    std::memcpy(name.text, prefix, sizeof prefix - 1);
    char digits[10];
    int n = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char *at = name.text + sizeof prefix - 1;
    while (n > 0)
        *at++ = digits[--n];
    *at = '\0';
    return name;
}

lookup_result lookup_outside(const own_mount_places &own, int start, const struct stat &start_st,
                             const char *path, struct stat *st, unique_fd *dir_fd)
{
    char text[2 * PATH_MAX];
    const std::size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof text)
        return lookup_result::failed;
    std::memcpy(text, path, len + 1);
    const resolve_policy walk_lookup{true, &own};
    resolution r;
    r.dir = start;
    r.dir_st = start_st;
    r.rest = text;
    r.text = text;
    r.text_size = sizeof text;
    r.last[0] = '\0';
    if (resolve(walk_lookup, r) != 0)
        return r.at_place ? lookup_result::in_own_mount : lookup_result::failed;
    if (r.last[0] == '\0') {
        // The path ends in a directory entered.
        *st = r.dir_st;
        if (dir_fd != nullptr) {
            dir_fd->reset(walk_openat(r.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!*dir_fd)
                return lookup_result::failed;
        }
        return lookup_result::found;
    }
    *st = r.st;
    if (dir_fd != nullptr && S_ISDIR(r.st.st_mode)) {
        dir_fd->reset(walk_openat(r.dir, r.last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!*dir_fd)
            return lookup_result::failed;
    }
    return lookup_result::found;
}

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}
