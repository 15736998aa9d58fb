// A request's directories are resolved in one openat2 where the kernel has
// it, else one component at a time, each checked by name_to_handle_at or,
// without it, by /proc/self/fdinfo; the three must answer alike. Each row
// changes the source behind the mount's cached entries, so that a caller's
// lookup through the mount reaches the daemon's resolver with a path that
// no longer leads where it did, then compares what the caller gets from a
// daemon with openat2 and from ones whose kernel refuses it, as root and as
// a caller who is not root (the search right is checked as the caller's).
#include "mount_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

enum class change {
    none,
    add_files,     // the files looked up appear in the deepest directory
    remove,        // the directory is renamed away
    regular_file,  // a regular file takes the directory's name
    link,          // a symbolic link to the directory, renamed, takes its name
    no_search,     // mode 0700: only its owner, root, may search it
    foreign_mount, // a tmpfs is mounted on it, holding the rest of the chain
    own_mount,     // a bind of the mount itself is mounted on it
    // The entries looked up, in the deepest directory:
    entry_links,         // symbolic links
    entry_foreign_mount, // directories a tmpfs is mounted on
    entry_own_mount,     // directories a bind of the mount is mounted on
};

// How the daemon resolves: openat2; the component walk, each directory
// checked by name_to_handle_at; the walk checked by /proc/self/fdinfo, as
// on a kernel with neither (the board's 4.4).
enum class way { openat2, walk, fdinfo };

struct row {
    const char *name;
    bool long_path; // a chain of directories longer than PATH_MAX
    change how;
    std::size_t at; // which directory of the chain is changed
    int root_errno; // of the lookup in the deepest directory, by root
    int user_errno; // and by the user nobody
};

void PrintTo(const row &r, std::ostream *os)
{
    *os << r.name;
}

// Three short names, or 20 of 240 bytes: 4820 bytes of path, so the part
// past the first PATH_MAX starts at the 17th.
std::vector<std::string> chain_of(bool long_path)
{
    if (!long_path)
        return {"d1", "d2", "d3"};
    std::vector<std::string> names;
    for (int i = 0; i < 20; i++)
        names.push_back(std::string(240, static_cast<char>('a' + i)));
    return names;
}

// The first n directories of names below top, opened O_PATH; -1 on failure.
int open_chain(const std::string &top, const std::vector<std::string> &names, std::size_t n)
{
    int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; i < n && fd >= 0; i++) {
        int next = openat(fd, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

bool make_chain(int fd, const std::vector<std::string> &names, std::size_t from)
{
    int cur = dup(fd);
    bool ok = cur >= 0;
    for (std::size_t i = from; i < names.size() && ok; i++) {
        ok = mkdirat(cur, names[i].c_str(), 0755) == 0;
        int next = ok ? openat(cur, names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        close(cur);
        cur = next;
        ok = ok && cur >= 0;
    }
    if (cur >= 0)
        close(cur);
    return ok;
}

// Removes the entry name of dir, at any depth (nftw stops at PATH_MAX).
void remove_at(int dir, const char *name)
{
    if (unlinkat(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> entries;
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries.push_back(e->d_name);
    for (const std::string &e : entries)
        remove_at(dirfd(d), e.c_str());
    closedir(d);
    unlinkat(dir, name, AT_REMOVEDIR);
}

// The daemon's seccomp mode, from /proc/PID/status: 2 under a filter.
int seccomp_mode(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 8, "Seccomp:") == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

class ResolveTable : public MountTest, public ::testing::WithParamInterface<row>
{
  protected:
    void TearDown() override
    {
        undo_mounts();
        int fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            remove_at(fd, "src");
            close(fd);
        }
        MountTest::TearDown();
    }

    // Mounts made on the source, undone before the daemon's own unmount.
    std::vector<std::string> extra_mounts;
    void undo_mounts()
    {
        for (auto it = extra_mounts.rbegin(); it != extra_mounts.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        extra_mounts.clear();
    }

    // Mounts quota on a fresh chain, resolving by the given way.
    void start(way how, const std::vector<std::string> &names)
    {
        int top = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(top, 0);
        remove_at(top, "src");
        close(top);
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        int s = open(src.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_TRUE(make_chain(s, names, 0));
        close(s);
        // Entries and attributes cached for the whole test; no negative ones.
        const std::vector<std::string> options = {
            "-o", "allow_other,entry_timeout=3600,attr_timeout=3600,negative_timeout=0"};
        if (how == way::openat2) {
            ASSERT_TRUE(mount(1u << 30, options)) << output();
            return;
        }
        ASSERT_TRUE(mount_as_on_old_kernel(1u << 30, options, how == way::fdinfo)) << output();
        ASSERT_EQ(seccomp_mode(daemon_pid()), 2) << "openat2 is not refused";
    }

    // The files looked up, in the deepest directory.
    void add_files(const std::vector<std::string> &names)
    {
        int d = open_chain(src, names, names.size());
        ASSERT_GE(d, 0);
        for (const char *f : {"f_root", "f_user"}) {
            int fd = openat(d, f, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            close(fd);
        }
        close(d);
    }

    void change_entries(change how, const std::vector<std::string> &names)
    {
        int d = open_chain(src, names, names.size());
        ASSERT_GE(d, 0);
        for (const char *f : {"f_root", "f_user"}) {
            if (how == change::entry_links) {
                ASSERT_EQ(symlinkat("nowhere", d, f), 0);
                continue;
            }
            ASSERT_EQ(mkdirat(d, f, 0755), 0);
            const std::string where = "/proc/self/fd/" + std::to_string(d) + "/" + f;
            std::string plain = src;
            for (const std::string &n : names)
                plain += "/" + n;
            plain += std::string("/") + f;
            if (how == change::entry_foreign_mount)
                ASSERT_EQ(::mount("resolve-table", where.c_str(), "tmpfs", 0, "mode=0755"), 0);
            else
                ASSERT_EQ(::mount(mnt.c_str(), where.c_str(), nullptr, MS_BIND, nullptr), 0);
            extra_mounts.push_back(plain);
        }
        close(d);
    }

    void apply(const row &r, const std::vector<std::string> &names)
    {
        if (r.how == change::none)
            return;
        if (r.how == change::add_files)
            return add_files(names);
        if (r.how >= change::entry_links)
            return change_entries(r.how, names);
        int parent = open_chain(src, names, r.at);
        ASSERT_GE(parent, 0);
        const char *name = names[r.at].c_str();
        const std::string where = "/proc/self/fd/" + std::to_string(parent) + "/" + names[r.at];
        // Mounts only on the short chain, whose path undoes them later.
        std::string plain = src;
        for (std::size_t i = 0; i <= r.at; i++)
            plain += "/" + names[i];
        switch (r.how) {
        case change::remove:
            ASSERT_EQ(renameat(parent, name, parent, "gone"), 0);
            break;
        case change::regular_file: {
            ASSERT_EQ(renameat(parent, name, parent, "gone"), 0);
            int fd = openat(parent, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
            break;
        }
        case change::link:
            ASSERT_EQ(renameat(parent, name, parent, "real"), 0);
            ASSERT_EQ(symlinkat("real", parent, name), 0);
            break;
        case change::no_search:
            ASSERT_EQ(fchmodat(parent, name, 0700, 0), 0);
            break;
        case change::foreign_mount: {
            ASSERT_EQ(::mount("resolve-table", where.c_str(), "tmpfs", 0, "mode=0755"), 0)
                << std::strerror(errno);
            extra_mounts.push_back(plain);
            int m = open_chain(src, names, r.at + 1);
            ASSERT_GE(m, 0);
            ASSERT_TRUE(make_chain(m, names, r.at + 1));
            close(m);
            add_files(names);
            break;
        }
        case change::own_mount:
            ASSERT_EQ(::mount(mnt.c_str(), where.c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            extra_mounts.push_back(plain);
            break;
        default:
            break;
        }
        close(parent);
    }

    // What root and nobody get for a lookup in the deepest directory, by
    // the given way.
    std::pair<int, int> lookups(const row &r, way how)
    {
        const std::vector<std::string> names = chain_of(r.long_path);
        start(how, names);
        if (HasFatalFailure())
            return {-1, -1};
        // The caller's way in, cached before the source changes.
        int deep = open_chain(mnt, names, names.size());
        EXPECT_GE(deep, 0) << std::strerror(errno);
        apply(r, names);
        struct stat st {
        };
        const int by_root = error_of(fstatat(deep, "f_root", &st, AT_SYMLINK_NOFOLLOW));
        const int by_user = as_nobody([&] {
            struct stat s {
            };
            return error_of(fstatat(deep, "f_user", &s, AT_SYMLINK_NOFOLLOW));
        });
        close(deep);
        undo_mounts();
        unmount();
        return {by_root, by_user};
    }
};

TEST_P(ResolveTable, OneCallAndTheWalkFailAlike)
{
    const row &r = GetParam();
    const std::pair<int, int> fast = lookups(r, way::openat2);
    ASSERT_FALSE(HasFatalFailure());
    const std::pair<int, int> walk = lookups(r, way::walk);
    ASSERT_FALSE(HasFatalFailure());
    const std::pair<int, int> fdinfo = lookups(r, way::fdinfo);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(fast.first, r.root_errno) << "root, openat2: " << std::strerror(fast.first);
    EXPECT_EQ(walk.first, r.root_errno) << "root, walk: " << std::strerror(walk.first);
    EXPECT_EQ(fdinfo.first, r.root_errno) << "root, fdinfo: " << std::strerror(fdinfo.first);
    EXPECT_EQ(fast.second, r.user_errno) << "nobody, openat2: " << std::strerror(fast.second);
    EXPECT_EQ(walk.second, r.user_errno) << "nobody, walk: " << std::strerror(walk.second);
    EXPECT_EQ(fdinfo.second, r.user_errno) << "nobody, fdinfo: " << std::strerror(fdinfo.second);
}

const row rows[] = {
    {"Intact", false, change::none, 0, ENOENT, ENOENT},
    {"FilesAppear", false, change::add_files, 0, 0, 0},
    {"DirectoryGone", false, change::remove, 1, ENOENT, ENOENT},
    {"FileForDirectory", false, change::regular_file, 1, ENOTDIR, ENOTDIR},
    {"LinkMidPath", false, change::link, 1, ELOOP, ELOOP},
    {"LinkLastDirectory", false, change::link, 2, ELOOP, ELOOP},
    {"NoSearchMidPath", false, change::no_search, 1, ENOENT, EACCES},
    {"NoSearchLastDirectory", false, change::no_search, 2, ENOENT, EACCES},
    {"ForeignMountOnTheWay", false, change::foreign_mount, 1, 0, 0},
    {"OwnMountOnTheWay", false, change::own_mount, 1, ELOOP, ELOOP},
    {"EntriesAreLinks", false, change::entry_links, 0, 0, 0},
    {"ForeignMountsAsEntries", false, change::entry_foreign_mount, 0, 0, 0},
    {"OwnMountAsEntries", false, change::entry_own_mount, 0, ELOOP, ELOOP},
    {"LongIntact", true, change::none, 0, ENOENT, ENOENT},
    {"LongFilesAppear", true, change::add_files, 0, 0, 0},
    {"LongLinkInFirstPathMax", true, change::link, 5, ELOOP, ELOOP},
    {"LongLinkPastPathMax", true, change::link, 18, ELOOP, ELOOP},
    {"LongDirectoryGonePastPathMax", true, change::remove, 18, ENOENT, ENOENT},
    {"LongFileForDirectoryPastPathMax", true, change::regular_file, 17, ENOTDIR, ENOTDIR},
    {"LongNoSearchPastPathMax", true, change::no_search, 18, ENOENT, EACCES},
};

INSTANTIATE_TEST_SUITE_P(Rows, ResolveTable, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row> &info) { return info.param.name; });

} // namespace
