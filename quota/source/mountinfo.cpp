// Parsing /proc/self/mountinfo and the mount IDs of descriptors.
#include "mountinfo.h"

#include "caller_creds.h"
#include "thread_records.h"
#include "unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{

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

bool read_file(const char *path, std::string *text, proc_opener opener)
{
    unique_fd fd(opener(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0)
        text->append(buf, static_cast<std::size_t>(n));
    return n == 0;
}

// The entries of /proc/self/fdinfo that this thread's lookups have read,
// kept open by descriptor number from one request to the next: the kernel
// looks the number up again at each read, and a lookup's directories take
// turns on two numbers, the same from request to request, so a directory
// costs one pread instead of an open with the daemon's rights, reads and a
// close. Listed, so that a full table can take every thread's back.
struct kept_fdinfo {
    int fd = -1;
    int info = -1;
};

struct kept_set : thread_record {
    kept_fdinfo kept[2];
    unsigned next_slot = 0;

    kept_set();
    ~kept_set();
    kept_set(const kept_set &) = delete;
    kept_set &operator=(const kept_set &) = delete;

    // Under lock; true when any was open.
    bool drop()
    {
        bool any = false;
        for (kept_fdinfo &k : kept) {
            if (k.info >= 0) {
                close(k.info);
                any = true;
            }
            k = kept_fdinfo{};
        }
        return any;
    }
};

thread_record_list kept_list;

kept_set::kept_set()
{
    kept_list.add(this);
}

kept_set::~kept_set()
{
    kept_list.remove(this);
    const std::lock_guard<std::mutex> held(lock);
    drop();
}

thread_local kept_set kept_here;
thread_local int keeping = 0;
// Set while this thread holds kept_here.lock.
thread_local bool own_locked = false;

// The "mnt_id:" line, the third of an entry's text.
bool read_mount_id(int info, int *id)
{
    char text[1024];
    const ssize_t n = pread(info, text, sizeof text - 1, 0);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char *at = std::strstr(text, "\nmnt_id:");
    return at != nullptr && std::sscanf(at + 8, "%d", id) == 1;
}

// The mount ID in fd's entry in /proc/self/fdinfo, opened with the
// daemon's rights: a request's caller may not open the daemon's fdinfo.
// Its reads need none. With kept_here.lock held.
bool fdinfo_mount_id_held(int fd, int *id, proc_opener opener)
{
    for (kept_fdinfo &k : kept_here.kept) {
        if (k.fd != fd || k.info < 0)
            continue;
        if (read_mount_id(k.info, id))
            return true;
        close(k.info);
        k = kept_fdinfo{};
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    unique_fd info;
    {
        daemon_rights rights;
        info.reset(opener(path, O_RDONLY | O_CLOEXEC));
        if (!info && (errno == EMFILE || errno == ENFILE) && release_kept_fdinfo())
            info.reset(opener(path, O_RDONLY | O_CLOEXEC));
    }
    if (!info || !read_mount_id(info.get(), id))
        return false;
    if (keeping > 0) {
        // Kept above the walk's numbers, which it would otherwise take
        // from the walk's next directory.
        const int high = fcntl(info.get(), F_DUPFD_CLOEXEC, fd + 16);
        if (high >= 0)
            info.reset(high);
        kept_fdinfo &k = kept_here.kept[kept_here.next_slot++ % 2];
        if (k.info >= 0)
            close(k.info);
        k.fd = fd;
        k.info = info.release();
    }
    return true;
}

bool fdinfo_mount_id(int fd, int *id, proc_opener opener)
{
    const std::lock_guard<std::mutex> held(kept_here.lock);
    own_locked = true;
    const bool found = fdinfo_mount_id_held(fd, id, opener);
    own_locked = false;
    return found;
}

} // namespace

bool parse_mountinfo_line(const std::string &line, mount_entry *e)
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
    int id = -1;
    int parent = -1;
    unsigned maj = 0;
    unsigned min = 0;
    std::string head = line.substr(0, fields[2].first + fields[2].second);
    if (std::sscanf(head.c_str(), "%d %d %u:%u", &id, &parent, &maj, &min) != 4)
        return false;
    std::size_t dash = 6;
    while (dash < fields.size() && line.compare(fields[dash].first, fields[dash].second, "-") != 0)
        dash++;
    if (dash + 1 >= fields.size())
        return false;
    e->id = id;
    e->parent = parent;
    e->dev = makedev(maj, min);
    e->point = unescape(line.data() + fields[4].first, fields[4].second);
    const std::string type = line.substr(fields[dash + 1].first, fields[dash + 1].second);
    e->fuse = type == "fuse" || type == "fuseblk" || type.compare(0, 5, "fuse.") == 0;
    return true;
}

std::vector<mount_entry> parse_mountinfo(const std::string &text)
{
    std::vector<mount_entry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        mount_entry e;
        if (parse_mountinfo_line(text.substr(pos, end - pos), &e))
            entries.push_back(std::move(e));
        pos = end + 1;
    }
    return entries;
}

int plain_open(const char *path, int flags)
{
    return open(path, flags);
}

bool read_mountinfo(std::vector<mount_entry> *out, proc_opener opener)
{
    std::string text;
    if (!read_file("/proc/self/mountinfo", &text, opener))
        return false;
    *out = parse_mountinfo(text);
    return true;
}

const mount_entry *newest_fuse_at(const std::vector<mount_entry> &entries, const std::string &point)
{
    const mount_entry *found = nullptr;
    for (const mount_entry &e : entries)
        if (e.fuse && e.point == point)
            found = &e;
    return found;
}

const mount_entry *entry_of(const std::vector<mount_entry> &entries, int id)
{
    for (const mount_entry &e : entries)
        if (e.id == id)
            return &e;
    return nullptr;
}

bool release_kept_fdinfo()
{
    const int err = errno;
    bool any = false;
    const kept_set *own = nullptr;
    // From inside this thread's own lookup: its entries too, held locked.
    if (own_locked) {
        any = kept_here.drop();
        own = &kept_here;
    }
    any = kept_list.drop_each(own, [](thread_record *r) {
        return static_cast<kept_set *>(r)->drop();
    }) || any;
    errno = err;
    return any;
}

fdinfo_keeping::fdinfo_keeping()
{
    keeping++;
}

fdinfo_keeping::~fdinfo_keeping()
{
    keeping--;
}

mount_id_result descriptor_mount_id(int fd, int *id, bool fdinfo_fallback, proc_opener opener)
{
    // Kernels built without CONFIG_FHANDLE have fdinfo alone.
    static std::atomic<bool> no_handles{false};
    if (!no_handles.load(std::memory_order_relaxed)) {
        // No room for the handle itself: EOVERFLOW, with the mount ID filled in.
        struct file_handle h {
        };
        h.handle_bytes = 0;
        int mnt = -1;
        if (name_to_handle_at(fd, "", &h, &mnt, AT_EMPTY_PATH) == 0 || errno == EOVERFLOW) {
            *id = mnt;
            return mount_id_result::found;
        }
        if (errno == ENOSYS)
            no_handles.store(true, std::memory_order_relaxed);
        else if (errno == EOPNOTSUPP && !fdinfo_fallback)
            return mount_id_result::not_exportable;
    }
    return fdinfo_mount_id(fd, id, opener) ? mount_id_result::found : mount_id_result::failed;
}
