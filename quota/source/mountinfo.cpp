// Parsing /proc/self/mountinfo and the mount IDs of descriptors.
#include "mountinfo.h"

#include "caller_creds.h"
#include "unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// The "mnt_id:" line of fd's entry in /proc/self/fdinfo, read with the
// daemon's rights: a request's caller may not read the daemon's fdinfo.
bool fdinfo_mount_id(int fd, int *id, proc_opener opener)
{
    daemon_rights rights;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    std::string text;
    if (!read_file(path, &text, opener))
        return false;
    std::size_t at = text.find("\nmnt_id:");
    if (at == std::string::npos)
        return false;
    return std::sscanf(text.c_str() + at + 8, "%d", id) == 1;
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
