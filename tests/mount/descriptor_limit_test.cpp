// Users' open files count against the daemon's own descriptor limit. With
// the table full, a user's next open must fail, not the walk's: a failed
// walk would leave the count low and open the gate.
#include "mount_fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace
{

// Low enough to fill quickly; the daemon is started with it as its hard
// limit, standing for the 1,024 of a busy board.
constexpr rlim_t daemon_limit = 64;

class DescriptorLimit : public MountTest, public ::testing::WithParamInterface<bool>
{
  protected:
    std::vector<int> held;

    void TearDown() override
    {
        for (int fd : held)
            close(fd);
        MountTest::TearDown();
    }

    // Mounts with the daemon limited to daemon_limit descriptors.
    bool mount_limited(uint64_t quota)
    {
        struct rlimit saved {
        };
        getrlimit(RLIMIT_NOFILE, &saved);
        struct rlimit low {
            daemon_limit, daemon_limit
        };
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            return false;
        std::vector<std::string> options;
        if (GetParam())
            options.push_back("-s");
        bool up = mount(quota, options);
        setrlimit(RLIMIT_NOFILE, &saved);
        return up;
    }
};

TEST_P(DescriptorLimit, UsersHoldingEveryDescriptorLeaveTheWalkItsOwn)
{
    make_file(in_src("big"), 1000002);
    make_file(in_src("small"), 10);
    // Two sub-directories in each, eight deep: a walk keeps a directory
    // open while it walks one of them, so it needs a descriptor a level.
    uint32_t dirs = 0;
    std::vector<std::string> level = {src};
    for (int depth = 0; depth < 8; depth++) {
        std::vector<std::string> next;
        for (const std::string &d : level) {
            for (const char *name : {"/a", "/b"}) {
                next.push_back(d + name);
                ASSERT_EQ(mkdir(next.back().c_str(), 0755), 0);
                make_file(next.back() + "/x", 1);
                dirs++;
            }
        }
        level = next;
    }
    ASSERT_TRUE(mount_limited(1000000)) << output();

    const std::string big = in_mnt("big");
    int err = 0;
    while (held.size() < 2 * daemon_limit) {
        int fd = open(big.c_str(), O_RDONLY);
        if (fd < 0) {
            err = errno;
            break;
        }
        held.push_back(fd);
    }
    ASSERT_EQ(err, EMFILE) << "after " << held.size() << " opens";
    ASSERT_GT(held.size(), 8u);
    // Room for the removal's own lookups, not for the walk.
    for (int i = 0; i < 3; i++) {
        close(held.back());
        held.pop_back();
    }

    EXPECT_EQ(unlink(in_mnt("small").c_str()), 0);
    EXPECT_EQ(used(), 1000002u + dirs);
    int fd = open(in_mnt("new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_EQ(fd < 0 ? errno : 0, ENOBUFS) << "the gate opened";
    if (fd >= 0)
        close(fd);
    // The start-up warning (over the quota already) and nothing more.
    EXPECT_EQ(output().find("Warning: failed"), std::string::npos) << output();
}

INSTANTIATE_TEST_SUITE_P(Loops, DescriptorLimit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "SingleThread" : "MultiThread");
                         });

} // namespace
