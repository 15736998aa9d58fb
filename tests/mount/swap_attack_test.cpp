// A user who may write a directory of the source swaps one of its own
// entries for a way out of the source after the mount has cached the
// entry's attributes (so the kernel's own permission check passes on them),
// then acts through the mount. Whatever the daemon reaches must be checked
// as that user's own call: the victim outside the source stays as it was
// and the caller gets an error (so neither is root's file read for it).
#include "mount_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uid_t nobody_id = 65534;

// How the source is changed behind the mount's back.
enum class swap {
    final_link,  // u/f becomes a symbolic link to the victim file
    middle_link, // u/d becomes a symbolic link to the victim directory
    hard_link,   // a hard link to the victim file is renamed over u/f
};

struct attack {
    std::string name;
    swap how;
    // The call through the mount, on mount paths; returns an errno, 0 when
    // every step succeeded.
    std::function<int(const std::string &mnt)> call;
};

void PrintTo(const attack &a, std::ostream *os)
{
    *os << a.name;
}

int errno_of(bool ok)
{
    return ok ? 0 : errno;
}

int write_through(const std::string &path, int flags, off_t offset)
{
    int fd = open(path.c_str(), flags);
    if (fd < 0)
        return errno;
    const char text[] = "PWNED\n";
    int rc = errno_of(pwrite(fd, text, sizeof text - 1, offset) == sizeof text - 1);
    close(fd);
    return rc;
}

int append_through(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0)
        return errno;
    const char text[] = "PWNED\n";
    int rc = errno_of(write(fd, text, sizeof text - 1) == sizeof text - 1);
    close(fd);
    return rc;
}

int read_through(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return errno;
    char buf[64];
    int rc = errno_of(read(fd, buf, sizeof buf) >= 0);
    close(fd);
    return rc;
}

// The object an attack on a file aims at, by the kind of swap.
std::string file_in(swap how, const std::string &mnt)
{
    return mnt + (how == swap::middle_link ? "/u/d/x" : "/u/f");
}

// The calls that change a file's data or mode, for each swap that can aim at one.
std::vector<attack> file_attacks(const char *prefix, swap how)
{
    auto named = [prefix](const char *what) { return std::string(prefix) + what; };
    std::vector<attack> rows = {
        {named("Chmod"), how,
         [how](const std::string &m) {
             return errno_of(chmod(file_in(how, m).c_str(), 0666) == 0);
         }},
        {named("Truncate"), how,
         [how](const std::string &m) {
             return errno_of(truncate(file_in(how, m).c_str(), 0) == 0);
         }},
        {named("OpenTruncating"), how,
         [how](const std::string &m) {
             int fd = open(file_in(how, m).c_str(), O_WRONLY | O_TRUNC);
             if (fd < 0)
                 return errno;
             close(fd);
             return 0;
         }},
        {named("Append"), how,
         [how](const std::string &m) { return append_through(file_in(how, m)); }},
        {named("Write"), how,
         [how](const std::string &m) { return write_through(file_in(how, m), O_WRONLY, 0); }},
        // Root's file must not be read for the caller either.
        {named("Read"), how, [how](const std::string &m) { return read_through(file_in(how, m)); }},
    };
    return rows;
}

std::vector<attack> all_attacks()
{
    std::vector<attack> rows;
    for (auto [prefix, how] : {std::pair{"FinalLink", swap::final_link},
                               {"MiddleLink", swap::middle_link},
                               {"HardLink", swap::hard_link}}) {
        std::vector<attack> more = file_attacks(prefix, how);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    // Calls on names inside a directory: only a swapped directory leads
    // them out of the source.
    const swap mid = swap::middle_link;
    std::vector<attack> in_dir = {
        {"MiddleLinkMknod", mid,
         [](const std::string &m) {
             return errno_of(mkfifo((m + "/u/d/new").c_str(), 0644) == 0);
         }},
        {"MiddleLinkMkdir", mid,
         [](const std::string &m) { return errno_of(mkdir((m + "/u/d/new").c_str(), 0755) == 0); }},
        {"MiddleLinkRenameInto", mid,
         [](const std::string &m) {
             return errno_of(rename((m + "/u/own").c_str(), (m + "/u/d/new").c_str()) == 0);
         }},
        {"MiddleLinkRenameOutOf", mid,
         [](const std::string &m) {
             return errno_of(rename((m + "/u/d/x").c_str(), (m + "/u/taken").c_str()) == 0);
         }},
        // A directory: before a chown that clears set-ID bits, which it
        // does for anything else, newer kernels fetch the attributes afresh
        // and refuse on what they find. A chown of a final link changes the
        // link itself, and no hard link names a directory.
        {"MiddleLinkChown", mid,
         [](const std::string &m) {
             return errno_of(chown((m + "/u/d/e").c_str(), nobody_id, nobody_id) == 0);
         }},
        {"MiddleLinkRmdir", mid,
         [](const std::string &m) { return errno_of(rmdir((m + "/u/d/e").c_str()) == 0); }},
        {"MiddleLinkUnlink", mid,
         [](const std::string &m) { return errno_of(unlink((m + "/u/d/x").c_str()) == 0); }},
        {"MiddleLinkReaddir", mid,
         [](const std::string &m) {
             DIR *d = opendir((m + "/u/d").c_str());
             if (d == nullptr)
                 return errno;
             errno = 0;
             while (readdir(d) != nullptr) {
             }
             int rc = errno;
             closedir(d);
             return rc;
         }},
    };
    rows.insert(rows.end(), in_dir.begin(), in_dir.end());
    return rows;
}

// Everything that an attack could change in dir, links not followed.
std::string describe_tree(const std::string &dir)
{
    std::ostringstream out;
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    struct stat st {
    };
    lstat(dir.c_str(), &st);
    out << dir << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid
        << "\n";
    for (const std::string &name : names) {
        std::string path = dir + "/" + name;
        lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out << describe_tree(path);
            continue;
        }
        // Only a regular file is read: opening a FIFO would wait.
        std::stringstream text;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            text << in.rdbuf();
        }
        out << path << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":"
            << st.st_gid << " [" << text.str() << "]\n";
    }
    return out.str();
}

// Sets a sysctl for the life of the object, then puts the old value back.
class sysctl_setting
{
  public:
    sysctl_setting(const char *path, const char *value) : path_(path)
    {
        std::ifstream in(path);
        std::getline(in, old_);
        std::ofstream out(path);
        out << value << "\n";
        out.close();
        std::ifstream check(path);
        std::string now;
        std::getline(check, now);
        ok_ = !old_.empty() && now == value;
    }
    ~sysctl_setting()
    {
        if (!old_.empty()) {
            std::ofstream out(path_);
            out << old_ << "\n";
        }
    }
    bool ok() const
    {
        return ok_;
    }

  private:
    std::string path_;
    std::string old_;
    bool ok_ = false;
};

class SwapAttack : public MountTest, public ::testing::WithParamInterface<attack>
{
  protected:
    // Outside the source, root's; what no attack may change.
    std::string victim;

    // The victim: a directory of root's that nobody may not write, holding
    // a file nobody may not read or write and an empty directory.
    void make_victim()
    {
        victim = base + "/victim";
        ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
        write_file(victim + "/x", "root's own\n");
        ASSERT_EQ(chmod((victim + "/x").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((victim + "/e").c_str(), 0755), 0);
    }

    // The user's own directory in the source, with what each swap replaces.
    void make_users_dir()
    {
        ASSERT_EQ(mkdir(in_src("u").c_str(), 0755), 0);
        ASSERT_EQ(chown(in_src("u").c_str(), nobody_id, nobody_id), 0);
    }
};

// Run as nobody: the user's entries, their attributes cached by the mount,
// the swap behind the mount's back, then the call.
int prepare_swap_and_call(const attack &a, const std::string &src, const std::string &mnt,
                          const std::string &victim)
{
    auto own_file = [](const std::string &path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && write(fd, "mine\n", 5) == 5 && close(fd) == 0;
    };
    if (!own_file(src + "/u/f") || !own_file(src + "/u/own") ||
        mkdir((src + "/u/d").c_str(), 0755) != 0 || !own_file(src + "/u/d/x") ||
        mkdir((src + "/u/d/e").c_str(), 0755) != 0)
        return 200;
    struct stat st {
    };
    for (const char *rel : {"/u/f", "/u/own", "/u/d", "/u/d/x", "/u/d/e"})
        if (stat((mnt + rel).c_str(), &st) != 0)
            return 201;
    switch (a.how) {
    case swap::final_link:
        if (unlink((src + "/u/f").c_str()) != 0 ||
            symlink((victim + "/x").c_str(), (src + "/u/f").c_str()) != 0)
            return 202;
        break;
    case swap::middle_link:
        if (rename((src + "/u/d").c_str(), (src + "/u/d.old").c_str()) != 0 ||
            symlink(victim.c_str(), (src + "/u/d").c_str()) != 0)
            return 202;
        break;
    case swap::hard_link:
        if (link((victim + "/x").c_str(), (src + "/u/h").c_str()) != 0 ||
            rename((src + "/u/h").c_str(), (src + "/u/f").c_str()) != 0)
            return 202;
        break;
    }
    return a.call(mnt);
}

TEST_P(SwapAttack, LeavesTheVictimAloneAndFailsTheCaller)
{
    const attack &a = GetParam();
    make_victim();
    make_users_dir();
    // Long enough that the kernel surely checks the caller against the
    // attributes it cached before the swap, on a slow guest too.
    ASSERT_TRUE(mount(1000000, {"-o", "allow_other,attr_timeout=600,entry_timeout=600"}))
        << output();
    // A hard link to another user's file is what this setting forbids.
    sysctl_setting hardlinks("/proc/sys/fs/protected_hardlinks", "0");
    if (a.how == swap::hard_link && !hardlinks.ok()) {
        if (running_in_ci())
            FAIL() << "cannot set fs.protected_hardlinks to 0";
        GTEST_SKIP() << "cannot set fs.protected_hardlinks to 0";
    }
    std::string before = describe_tree(victim);

    int rc = as_nobody([&] { return prepare_swap_and_call(a, src, mnt, victim); });

    ASSERT_LT(rc, 200) << "the swap itself failed (" << rc << ")";
    EXPECT_EQ(describe_tree(victim), before);
    EXPECT_NE(rc, 0) << "the call succeeded";
    // The mount keeps serving.
    EXPECT_FALSE(used_size().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, SwapAttack, ::testing::ValuesIn(all_attacks()),
                         [](const ::testing::TestParamInfo<attack> &info) {
                             return info.param.name;
                         });

} // namespace
