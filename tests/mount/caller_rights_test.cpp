// A root daemon takes each caller's rights on the thread serving it, and
// root's for what it does for itself: the recount must see the whole tree,
// directories no caller may read included, whichever request's thread (and
// whatever thread that one started) runs it.
#include "mount_fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr uid_t nobody_id = 65534;

class CallerRights : public MountTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(CallerRights, RecountsStartedByAnotherUsersRequestsSeeTheWholeTree)
{
    bool single_thread = GetParam();
    // Root's alone: a walk with nobody's rights could not read it.
    ASSERT_EQ(mkdir(in_src("root_only").c_str(), 0700), 0);
    make_file(in_src("root_only/data"), 1000);
    ASSERT_EQ(mkdir(in_src("u").c_str(), 0755), 0);
    ASSERT_EQ(chown(in_src("u").c_str(), nobody_id, nobody_id), 0);
    std::vector<std::string> options = {"-o", "allow_other"};
    if (single_thread)
        options.push_back("-s");
    ASSERT_TRUE(mount(1000000, options)) << output();
    ASSERT_EQ(used(), 1000u);

    std::string u = in_mnt("u");
    // Each removal marks the count stale from nobody's request (the first
    // starts the background walker from it); the write's quota test and
    // the read of the count after a failed removal walk on nobody's thread,
    // unless the background walker got there first.
    for (int round = 0; round < 20; round++) {
        int rc = as_nobody([&] {
            std::string gone = u + "/gone" + std::to_string(round);
            int fd = open(gone.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || close(fd) != 0 || unlink(gone.c_str()) != 0)
                return 1;
            // A write after the removal, which needs the fresh count.
            fd = open((u + "/kept" + std::to_string(round)).c_str(), O_WRONLY | O_CREAT | O_EXCL,
                      0644);
            if (fd < 0 || write(fd, "1", 1) != 1 || close(fd) != 0)
                return 2;
            if (unlink((gone + "x").c_str()) == 0 || errno != ENOENT)
                return 3;
            return std::stoull(used_size()) == 1000u + round + 1 ? 0 : 4;
        });
        ASSERT_EQ(rc, 0) << "round " << round << "; " << output();
    }
    EXPECT_EQ(used(), 1000u + 20);
    EXPECT_EQ(output(), "");
    // The caller's rights did not outlive its requests: root's are whole.
    make_file(in_src("root_only/more"), 10);
    ASSERT_EQ(unlink(in_mnt("root_only/more").c_str()), 0);
    EXPECT_EQ(used(), 1000u + 20);
    EXPECT_EQ(output(), "");
}

INSTANTIATE_TEST_SUITE_P(Loops, CallerRights, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "SingleThreaded" : "MultiThreaded");
                         });

} // namespace
