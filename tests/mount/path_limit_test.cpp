// The length of a path through the mount: requests resolve from the
// source's descriptor one name at a time, so a path may be as long as the
// kernel passes it (PATH_MAX), whatever the length of the source directory;
// only the kernel's own limit on a name (255 bytes) applies.
#include "mount_fixture.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using PathLimit = MountTest;

TEST_F(PathLimit, PathsPastTheOld1021BytesWorkUpToWhatTheKernelPasses)
{
    ASSERT_TRUE(mount(1000000)) << output();
    const std::string component = std::string(200, 'd') + "/";
    std::string dirs;
    // The old limit on the source and the path together, one past it, and
    // the longest path a system call takes.
    for (std::size_t total : {std::size_t{1021}, std::size_t{1022},
                              std::size_t{PATH_MAX - 1 - mnt.size() - 1 + src.size()}}) {
        // Directories of 200-byte names, then a last name of at most 255.
        const std::size_t length = total - src.size();
        std::size_t levels = length > 255 ? (length - 255 + 200) / component.size() : 0;
        while (dirs.size() < levels * component.size()) {
            dirs += component;
            ASSERT_EQ(mkdir(in_mnt(dirs).c_str(), 0755), 0)
                << dirs.size() << ": " << std::strerror(errno);
        }
        std::string under = dirs.substr(0, levels * component.size());
        std::string rel = under + std::string(length - under.size(), 'f');
        ASSERT_LE(rel.size() - under.size(), 255u);
        ASSERT_EQ(src.size() + rel.size(), total);
        SCOPED_TRACE(total);

        EXPECT_EQ(error_of(mkdir(in_mnt(rel).c_str(), 0755)), 0);
        EXPECT_EQ(access(in_src(rel).c_str(), F_OK), 0);
        struct stat st {
        };
        EXPECT_EQ(error_of(stat(in_mnt(rel).c_str(), &st)), 0);
        EXPECT_EQ(error_of(rmdir(in_mnt(rel).c_str())), 0);
        int fd = open(in_mnt(rel).c_str(), O_WRONLY | O_CREAT, 0644);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(write(fd, "abc", 3), 3);
        close(fd);
        EXPECT_EQ(used(), 3u);
        EXPECT_EQ(error_of(unlink(in_mnt(rel).c_str())), 0);
        EXPECT_EQ(used(), 0u);
        // Made behind the mount's back, the same entry is reached through it.
        ASSERT_EQ(mkdir(in_src(rel).c_str(), 0755), 0);
        EXPECT_EQ(error_of(stat(in_mnt(rel).c_str(), &st)), 0);
        EXPECT_EQ(error_of(rmdir(in_mnt(rel).c_str())), 0);
    }
}

TEST_F(PathLimit, NamesPastTheKernelsLimitFailAsTheKernelFailsThem)
{
    ASSERT_TRUE(mount(1000000)) << output();
    const std::string longest(NAME_MAX, 'n');
    const std::string over(NAME_MAX + 1, 'o');
    EXPECT_EQ(error_of(mkdir(in_mnt(longest).c_str(), 0755)), 0);
    EXPECT_EQ(access(in_src(longest).c_str(), F_OK), 0);
    // As the last name and as a directory on the way.
    EXPECT_EQ(error_of(mkdir(in_mnt(over).c_str(), 0755)), ENAMETOOLONG);
    EXPECT_EQ(error_of(open(in_mnt(over).c_str(), O_WRONLY | O_CREAT, 0644)), ENAMETOOLONG);
    struct stat st {
    };
    EXPECT_EQ(error_of(stat(in_mnt(over + "/x").c_str(), &st)), ENAMETOOLONG);
    EXPECT_EQ(error_of(mkdir(in_mnt(longest + "/" + over).c_str(), 0755)), ENAMETOOLONG);
    EXPECT_EQ(error_of(stat(in_mnt(longest + "/" + over + "/x").c_str(), &st)), ENAMETOOLONG);
}

} // namespace
