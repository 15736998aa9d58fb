// Entries of the source that lead into the mount itself: links to it, to a
// directory below it, climbing into it, and a bind mount of it made below
// the source after start-up. A recount that stat'ed them would ask this
// same process and hang the request that recounts; they must count nothing.
#include "mount_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

enum class way_in { link_to_mount_point, link_below_it, relative_link_climbing, bind_mount };

struct self_case {
    const char *name;
    way_in way;
    bool single_thread;
};

// Short test names in CTest's list.
void PrintTo(const self_case &c, std::ostream *os)
{
    *os << c.name;
}

// Long enough for a loaded machine, short enough to bound a hang.
constexpr int op_timeout_s = 15;

class SelfMount : public MountTest, public ::testing::WithParamInterface<self_case>
{
  protected:
    std::string bind_point;

    void TearDown() override
    {
        // Before the tree goes: removing it must not reach through a mount.
        if (!bind_point.empty())
            umount2(bind_point.c_str(), MNT_DETACH);
        MountTest::TearDown();
    }

    // Runs op in a child; returns its result (an errno, 0 for success), or
    // -1 when it did not end within the timeout. A hung recount waits on a
    // directory lock that the stuck request holds, so not even SIGKILL
    // ends the daemon: a forced unmount aborts the connection first.
    int bounded(const std::function<int()> &op)
    {
        pid_t child = fork();
        if (child == 0)
            _exit(op());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(op_timeout_s);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) != child) {
            if (std::chrono::steady_clock::now() > deadline) {
                umount2(mnt.c_str(), MNT_FORCE);
                kill(daemon_pid(), SIGKILL);
                waitpid(child, &status, 0);
                if (!bind_point.empty())
                    umount2(bind_point.c_str(), MNT_DETACH);
                umount2(mnt.c_str(), MNT_DETACH);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_P(SelfMount, RemovalsAndTruncationFinishAndTheWayInCountsNothing)
{
    const self_case &c = GetParam();
    make_file(in_src("keep"), 1000);
    make_file(in_src("a"), 100);
    make_file(in_src("t"), 500);
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(in_src("sub").c_str(), 0755), 0);
    make_file(in_src("sub/x"), 30);
    ASSERT_EQ(mkdir(in_src("deep").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(in_src("deep/er").c_str(), 0755), 0);
    const uint32_t expected = 1000 + 7 + 30;

    std::vector<std::string> options;
    if (c.single_thread)
        options.push_back("-s");
    ASSERT_TRUE(mount(100000, options)) << output();
    // Made in the source once mounted; a link into the empty mount point
    // would already fail the first scan.
    switch (c.way) {
    case way_in::link_to_mount_point:
        ASSERT_EQ(symlink(mnt.c_str(), in_src("deep/l").c_str()), 0);
        break;
    case way_in::link_below_it:
        ASSERT_EQ(symlink(in_mnt("sub").c_str(), in_src("l").c_str()), 0);
        break;
    case way_in::relative_link_climbing:
        // src/deep/er -> base -> mnt/sub
        ASSERT_EQ(symlink("../../../mnt/sub", in_src("deep/er/l").c_str()), 0);
        break;
    case way_in::bind_mount:
        bind_point = in_src("deep/bm");
        ASSERT_EQ(mkdir(bind_point.c_str(), 0755), 0);
        ASSERT_EQ(::mount(mnt.c_str(), bind_point.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        break;
    }

    std::string a = in_mnt("a");
    std::string d = in_mnt("d");
    std::string t = in_mnt("t");
    ASSERT_EQ(bounded([&] { return error_of(unlink(a.c_str())); }), 0) << "rm hung or failed";
    ASSERT_EQ(bounded([&] { return error_of(rmdir(d.c_str())); }), 0) << "rmdir hung or failed";
    ASSERT_EQ(bounded([&] { return error_of(truncate(t.c_str(), 7)); }), 0)
        << "truncation hung or failed";
    EXPECT_EQ(used(), expected);
    EXPECT_EQ(output().find("Warning"), std::string::npos) << output();
}

INSTANTIATE_TEST_SUITE_P(
    WaysIn, SelfMount,
    ::testing::Values(self_case{"LinkToTheMountPoint", way_in::link_to_mount_point, false},
                      self_case{"LinkToTheMountPointS", way_in::link_to_mount_point, true},
                      self_case{"LinkBelowIt", way_in::link_below_it, false},
                      self_case{"LinkBelowItS", way_in::link_below_it, true},
                      self_case{"RelativeLinkClimbing", way_in::relative_link_climbing, false},
                      self_case{"RelativeLinkClimbingS", way_in::relative_link_climbing, true},
                      self_case{"BindMount", way_in::bind_mount, false},
                      self_case{"BindMountS", way_in::bind_mount, true}),
    [](const ::testing::TestParamInfo<self_case> &info) { return std::string(info.param.name); });

} // namespace
