// The length limit of a path through the mount: the source directory, a
// slash and the FUSE path (which begins with its own slash) must fit 1024
// bytes with the terminating NUL, so the source directory and the path below
// the mount point may take 1021 bytes together and not one more.
#include "mount_fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr std::size_t longest_source_and_path = 1021;

using PathLimit = MountTest;

TEST_F(PathLimit, SourceAndPathMayTake1021BytesTogether)
{
    ASSERT_TRUE(mount(1000000)) << output();
    ASSERT_LT(src.size() + 300, longest_source_and_path) << "scratch directory too deep: " << src;
    // Directories below the mount point, then a last name that reaches the
    // limit exactly; names stay within the 255 bytes of a component.
    std::string dirs;
    while (longest_source_and_path - src.size() - dirs.size() > 256) {
        dirs += std::string(200, 'd') + "/";
        ASSERT_EQ(mkdir(in_mnt(dirs).c_str(), 0755), 0)
            << dirs.size() << ": " << std::strerror(errno);
    }
    std::size_t room = longest_source_and_path - src.size() - dirs.size();
    std::string fits = dirs + std::string(room, 'f');
    std::string over = dirs + std::string(room + 1, 'o');
    ASSERT_EQ(src.size() + fits.size(), longest_source_and_path);

    EXPECT_EQ(error_of(mkdir(in_mnt(fits).c_str(), 0755)), 0);
    EXPECT_EQ(access(in_src(fits).c_str(), F_OK), 0);
    struct stat st {
    };
    EXPECT_EQ(error_of(stat(in_mnt(fits).c_str(), &st)), 0);
    EXPECT_EQ(error_of(rmdir(in_mnt(fits).c_str())), 0);

    EXPECT_EQ(error_of(mkdir(in_mnt(over).c_str(), 0755)), ENAMETOOLONG);
    EXPECT_EQ(error_of(open(in_mnt(over).c_str(), O_WRONLY | O_CREAT, 0644)), ENAMETOOLONG);
    EXPECT_EQ(access(in_src(over).c_str(), F_OK), -1);
    // Made behind the mount's back, the same entry cannot be reached through it.
    ASSERT_EQ(mkdir(in_src(over).c_str(), 0755), 0);
    EXPECT_EQ(error_of(stat(in_mnt(over).c_str(), &st)), ENAMETOOLONG);
    EXPECT_EQ(error_of(rmdir(in_mnt(over).c_str())), ENAMETOOLONG);
}

} // namespace
