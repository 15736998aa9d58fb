// A name of the source changes its file type behind the mount (a directory
// removed and a file made in its place, say) while the kernel still has the
// old inode. The name must then show as what it now is, the old object must
// stay usable through a descriptor held on it, and the new one through the
// mount: the kernel takes an inode whose type changes under it for a broken
// one (EIO from then on, and on Linux 4.4 a crash when other calls were
// using it).
#include "mount_fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

enum class kind { file, dir, link };

struct change {
    std::string name;
    kind from;
    kind to;
    // The kernel keeps the entry and asks for the attributes again, or
    // looks the name up again.
    bool keep_entry;
};

void PrintTo(const change &c, std::ostream *os)
{
    *os << c.name;
}

mode_t type_of(kind k)
{
    return k == kind::file ? S_IFREG : k == kind::dir ? S_IFDIR : S_IFLNK;
}

class TypeChange : public MountTest, public ::testing::WithParamInterface<change>
{
  protected:
    // Makes name in the source as an object of kind k.
    void make(const std::string &name, kind k, const std::string &text)
    {
        const std::string path = in_src(name);
        switch (k) {
        case kind::file:
            write_file(path, text);
            break;
        case kind::dir:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
            write_file(path + "/inside", text);
            break;
        case kind::link:
            ASSERT_EQ(symlink("inside-the-source", path.c_str()), 0) << std::strerror(errno);
            break;
        }
    }

    void remove(const std::string &name, kind k)
    {
        const std::string path = in_src(name);
        if (k == kind::dir) {
            ASSERT_EQ(unlink((path + "/inside").c_str()), 0);
        }
        ASSERT_EQ(k == kind::dir ? rmdir(path.c_str()) : unlink(path.c_str()), 0)
            << std::strerror(errno);
    }
};

TEST_P(TypeChange, TheNameShowsItsNewTypeAndTheOldObjectStaysUsable)
{
    const change c = GetParam();
    const std::string timeouts =
        c.keep_entry ? "entry_timeout=600,attr_timeout=0" : "entry_timeout=0,attr_timeout=0";
    ASSERT_TRUE(mount(1000000, {"-o", timeouts})) << output();
    make("x", c.from, "old text");

    struct stat st {
    };
    ASSERT_EQ(lstat(in_mnt("x").c_str(), &st), 0) << std::strerror(errno);
    ASSERT_EQ(st.st_mode & S_IFMT, type_of(c.from));
    // A descriptor on the old object, where it can have one.
    int old_fd = -1;
    if (c.from != kind::link) {
        old_fd = open(in_mnt("x").c_str(), O_RDONLY | (c.from == kind::dir ? O_DIRECTORY : 0));
        ASSERT_GE(old_fd, 0) << std::strerror(errno);
    }

    // Moved aside rather than removed when a descriptor holds it, so that
    // the descriptor still has its object in the source.
    if (old_fd >= 0 && c.from == kind::file)
        ASSERT_EQ(rename(in_src("x").c_str(), in_src("aside").c_str()), 0);
    else
        remove("x", c.from);
    make("x", c.to, "new text, longer");

    // Twice: the first call meets the old inode, the second whatever the
    // first left the kernel with.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(lstat(in_mnt("x").c_str(), &st), 0) << round << ": " << std::strerror(errno);
        EXPECT_EQ(st.st_mode & S_IFMT, type_of(c.to)) << round;
    }
    switch (c.to) {
    case kind::file:
        EXPECT_EQ(st.st_size, 16);
        EXPECT_EQ(read_file(in_mnt("x")), "new text, longer");
        EXPECT_EQ(chmod(in_mnt("x").c_str(), 0600), 0) << std::strerror(errno);
        ASSERT_EQ(lstat(in_src("x").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        break;
    case kind::dir:
        EXPECT_EQ(read_file(in_mnt("x/inside")), "new text, longer");
        // A file made in it through the mount, as the crash on 4.4 needed.
        {
            int fd = open(in_mnt("x/made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            EXPECT_GE(fd, 0) << std::strerror(errno);
            if (fd >= 0)
                close(fd);
            EXPECT_EQ(access(in_src("x/made").c_str(), F_OK), 0);
        }
        break;
    case kind::link:
        EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen("inside-the-source")));
        break;
    }

    if (old_fd >= 0) {
        // The kernel asks for a descriptor's attributes by the node, whose
        // name is now another object: the old type, or ESTALE, never EIO.
        const int rc = fstat(old_fd, &st);
        const int err = errno;
        if (rc != 0)
            EXPECT_EQ(err, ESTALE) << std::strerror(err);
        else
            EXPECT_EQ(st.st_mode & S_IFMT, type_of(c.from));
        // Reads go by the descriptor, to the old file.
        if (c.from == kind::file) {
            char buf[32] = {};
            EXPECT_EQ(pread(old_fd, buf, sizeof buf, 0), 8) << std::strerror(errno);
            EXPECT_STREQ(buf, "old text");
        }
        close(old_fd);
    }
    EXPECT_EQ(output(), "");
}

std::vector<change> changes()
{
    std::vector<change> out;
    const struct {
        const char *name;
        kind from, to;
    } pairs[] = {
        {"DirToFile", kind::dir, kind::file},
        {"FileToDir", kind::file, kind::dir},
        {"FileToLink", kind::file, kind::link},
        {"LinkToDir", kind::link, kind::dir},
    };
    for (const auto &p : pairs)
        for (bool keep : {true, false})
            out.push_back({std::string(p.name) + (keep ? "_EntryKept" : "_LookedUpAgain"), p.from,
                           p.to, keep});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, TypeChange, ::testing::ValuesIn(changes()),
                         [](const ::testing::TestParamInfo<change> &info) {
                             return info.param.name;
                         });

} // namespace
