// Entries of the source that lead into the mount itself: links to it, to a
// directory below it, climbing into it, and a bind mount of it made below
// the source after start-up. A recount that stat'ed them would ask this
// same process and hang the request that recounts; they must count nothing,
// and a request through them must fail at once. What only looks like the
// mount must count as any other directory: a filesystem mounted over it, a
// bind of the directory holding it, a link climbing back out of it.
#include "mount_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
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

// Only tells a hang: far beyond a slow emulated guest on busy CPUs.
constexpr int op_timeout_s = 120;

// The FUSE mounts listed at point, in /proc/self/mountinfo's order.
int fuse_mounts_at(const std::string &point)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::size_t dash = line.find(" - ");
        std::string head = line.substr(0, dash);
        std::size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; field++)
            at = head.find(' ', at + 1);
        if (at == std::string::npos || dash == std::string::npos)
            continue;
        std::size_t end = head.find(' ', at + 1);
        if (head.substr(at + 1, end - at - 1) == point && line.compare(dash + 3, 4, "fuse") == 0)
            n++;
    }
    return n;
}

class SelfMountBase : public MountTest
{
  protected:
    std::vector<std::string> bind_points; // unmounted last made, first
    pid_t over_pid = -1;                  // a second quota mounted over mnt

    void TearDown() override
    {
        // Before the tree goes: removing it must not reach through a mount.
        if (over_pid > 0) {
            umount2(mnt.c_str(), MNT_DETACH);
            kill(over_pid, SIGKILL);
            waitpid(over_pid, nullptr, 0);
        }
        for (auto p = bind_points.rbegin(); p != bind_points.rend(); ++p)
            umount2(p->c_str(), MNT_DETACH);
        MountTest::TearDown();
    }

    // Binds what to a new directory at point.
    void bind(const std::string &what, const std::string &point, unsigned long flags = MS_BIND)
    {
        ASSERT_EQ(mkdir(point.c_str(), 0755), 0) << point;
        ASSERT_EQ(::mount(what.c_str(), point.c_str(), nullptr, flags, nullptr), 0)
            << point << ": " << std::strerror(errno);
        bind_points.push_back(point);
    }

    // Runs op in a child; returns its result (an errno, 0 for success), or
    // -1 when it did not end within the timeout. A hung recount waits on a
    // directory lock that the stuck request holds, so not even SIGKILL
    // ends the daemon: a forced unmount aborts the connection first.
    int bounded(const std::function<int()> &op,
                std::chrono::milliseconds limit = std::chrono::seconds(op_timeout_s))
    {
        pid_t child = fork();
        if (child == 0)
            _exit(op());
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(child, &status, WNOHANG) != child) {
            if (std::chrono::steady_clock::now() > deadline) {
                if (over_pid > 0)
                    umount2(mnt.c_str(), MNT_DETACH);
                umount2(mnt.c_str(), MNT_FORCE);
                kill(daemon_pid(), SIGKILL);
                waitpid(child, &status, 0);
                for (auto p = bind_points.rbegin(); p != bind_points.rend(); ++p)
                    umount2(p->c_str(), MNT_DETACH);
                bind_points.clear();
                umount2(mnt.c_str(), MNT_DETACH);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The text of path, read in a child as bounded() runs it: a read of the
    // count waits for the walk, which may be the part that hangs.
    std::string bounded_read(const std::string &path)
    {
        int out[2];
        if (pipe(out) != 0)
            return "no pipe";
        int rc = bounded([&] {
            close(out[0]);
            std::string text = read_file(path);
            return write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                                : 1;
        });
        close(out[1]);
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        close(out[0]);
        if (rc != 0)
            return "hung or failed";
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    std::string count_of(uint32_t n)
    {
        return std::to_string(n) + "\n";
    }
};

class SelfMount : public SelfMountBase, public ::testing::WithParamInterface<self_case>
{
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
        bind(mnt, in_src("deep/bm"));
        break;
    }

    std::string a = in_mnt("a");
    std::string d = in_mnt("d");
    std::string t = in_mnt("t");
    ASSERT_EQ(bounded([&] { return error_of(unlink(a.c_str())); }), 0) << "rm hung or failed";
    ASSERT_EQ(bounded([&] { return error_of(rmdir(d.c_str())); }), 0) << "rmdir hung or failed";
    ASSERT_EQ(bounded([&] { return error_of(truncate(t.c_str(), 7)); }), 0)
        << "truncation hung or failed";
    EXPECT_EQ(bounded_read(in_mnt("used_size")), count_of(expected));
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

// A bind of the mount made below the source between two recounts: the
// second must see it, though the first found no place of the mount there.
class BindAfterARecount : public SelfMountBase, public ::testing::WithParamInterface<bool>
{
};

TEST_P(BindAfterARecount, IsToldAtTheNextRecount)
{
    make_file(in_src("keep"), 1000);
    make_file(in_src("a"), 100);
    make_file(in_src("b"), 50);
    std::vector<std::string> options;
    if (GetParam())
        options.push_back("-s");
    ASSERT_TRUE(mount(100000, options)) << output();
    std::string a = in_mnt("a");
    std::string b = in_mnt("b");
    ASSERT_EQ(bounded([&] { return error_of(unlink(a.c_str())); }), 0) << "rm hung or failed";
    EXPECT_EQ(bounded_read(in_mnt("used_size")), count_of(1050));
    bind(mnt, in_src("bm"));
    ASSERT_EQ(bounded([&] { return error_of(unlink(b.c_str())); }), 0) << "rm hung or failed";
    EXPECT_EQ(bounded_read(in_mnt("used_size")), count_of(1000));
    EXPECT_EQ(output().find("Warning"), std::string::npos) << output();
}

INSTANTIATE_TEST_SUITE_P(Loops, BindAfterARecount, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "SingleThread" : "MultiThread");
                         });

// Requests through a bind mount of the mount made below the source: the
// daemon would act on its own mount, a request to itself that waits for
// the request that made it. Each must fail at once and change nothing.
struct request_row {
    const char *name;
    int (*op)(const std::string &via, const std::string &mnt); // an errno, or 0
};

void PrintTo(const request_row &r, std::ostream *os)
{
    *os << r.name;
}

int write_to(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags);
    if (fd < 0)
        return errno;
    int err = error_of(write(fd, "x", 1));
    close(fd);
    return err;
}

const request_row request_rows[] = {
    {"Write",
     [](const std::string &via, const std::string &) { return write_to(via + "/f", O_WRONLY); }},
    {"Append", [](const std::string &via,
                  const std::string &) { return write_to(via + "/f", O_WRONLY | O_APPEND); }},
    {"Create",
     [](const std::string &via, const std::string &) {
         return write_to(via + "/new", O_WRONLY | O_CREAT | O_EXCL);
     }},
    {"Mknod",
     [](const std::string &via, const std::string &) {
         return error_of(mknod((via + "/new").c_str(), S_IFIFO | 0644, 0));
     }},
    {"Mkdir", [](const std::string &via,
                 const std::string &) { return error_of(mkdir((via + "/new").c_str(), 0755)); }},
    {"RenameWithin",
     [](const std::string &via, const std::string &) {
         return error_of(rename((via + "/f").c_str(), (via + "/new").c_str()));
     }},
    {"RenameInto",
     [](const std::string &via, const std::string &mnt) {
         return error_of(rename((mnt + "/f").c_str(), (via + "/new").c_str()));
     }},
    {"RenameOutOf",
     [](const std::string &via, const std::string &mnt) {
         return error_of(rename((via + "/f").c_str(), (mnt + "/new").c_str()));
     }},
    {"Chmod", [](const std::string &via,
                 const std::string &) { return error_of(chmod((via + "/f").c_str(), 0600)); }},
    {"Chown",
     [](const std::string &via, const std::string &) {
         return error_of(chown((via + "/f").c_str(), 65534, 65534));
     }},
    {"Truncate", [](const std::string &via,
                    const std::string &) { return error_of(truncate((via + "/f").c_str(), 1)); }},
    {"Unlink", [](const std::string &via,
                  const std::string &) { return error_of(unlink((via + "/u").c_str())); }},
    {"Rmdir", [](const std::string &via,
                 const std::string &) { return error_of(rmdir((via + "/d").c_str())); }},
};

class SelfMountRequest : public SelfMountBase,
                         public ::testing::WithParamInterface<std::tuple<request_row, bool>>
{
};

TEST_P(SelfMountRequest, FailsAtOnceChangesNothingAndTheMountServesOn)
{
    const request_row &row = std::get<0>(GetParam());
    make_file(in_src("keep"), 1000);
    make_file(in_src("f"), 100);
    make_file(in_src("u"), 50);
    make_file(in_src("w"), 10);
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    std::vector<std::string> options;
    if (std::get<1>(GetParam()))
        options.push_back("-s");
    ASSERT_TRUE(mount(100000, options)) << output();
    bind(mnt, in_src("bm"));
    struct stat before {
    };
    ASSERT_EQ(stat(in_src("f").c_str(), &before), 0);

    // A removal first, so a walk is pending when the request comes.
    ASSERT_EQ(unlink(in_mnt("w").c_str()), 0);
    const std::string via = in_mnt("bm");
    const std::string m = mnt;
    auto op = row.op;
    int err = bounded([&] { return op(via, m); });
    ASSERT_NE(err, -1) << row.name << " hung";
    EXPECT_NE(err, 0) << row.name << " went through the mount into itself";

    struct stat after {
    };
    ASSERT_EQ(stat(in_src("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(access(in_src("u").c_str(), F_OK), 0);
    EXPECT_EQ(access(in_src("d").c_str(), F_OK), 0);
    EXPECT_NE(access(in_src("new").c_str(), F_OK), 0);
    int served = bounded([&] { return error_of(access((m + "/keep").c_str(), F_OK)); });
    ASSERT_EQ(served, 0) << "the mount stopped serving";
    EXPECT_EQ(bounded_read(in_mnt("used_size")), count_of(1000 + 100 + 50));
    EXPECT_EQ(output().find("Warning"), std::string::npos) << output();
}

INSTANTIATE_TEST_SUITE_P(ThroughABind, SelfMountRequest,
                         ::testing::Combine(::testing::ValuesIn(request_rows), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<request_row, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "S" : "");
                         });

// The kernel hands a mount ID on once its mount is gone. A directory seen
// on another mount first, then a bind of the mount made at the same place,
// mostly under the same ID, must be told for what it is now.
using SelfMountIds = SelfMountBase;

int mount_id_of(const std::string &path)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    int id = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int mid = -1;
        int parent = -1;
        std::string dev;
        std::string root;
        std::string point;
        if (fields >> mid >> parent >> dev >> root >> point && point == path)
            id = mid;
    }
    return id;
}

TEST_F(SelfMountIds, AMountIdHandedOnToABindOfTheMountIsToldAgain)
{
    make_file(in_src("f"), 100);
    const std::string other = base + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    make_file(other + "/f", 5);
    ASSERT_TRUE(mount(100000)) << output();
    char *real = realpath(src.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string point = std::string(real) + "/x";
    std::free(real);

    bind(other, in_src("x"));
    const int first = mount_id_of(point);
    // Seen through the mount: its mount is known now, as not this one.
    EXPECT_EQ(chmod(in_mnt("x/f").c_str(), 0600), 0);
    ASSERT_EQ(umount2(in_src("x").c_str(), 0), 0);
    bind_points.pop_back();
    ASSERT_EQ(::mount(mnt.c_str(), in_src("x").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    bind_points.push_back(in_src("x"));
    if (mount_id_of(point) != first)
        std::cout << "mount ID " << first << " not handed on (now " << mount_id_of(point)
                  << "); the case runs all the same\n";

    const std::string via = in_mnt("x/f");
    int err = bounded([&] { return error_of(chmod(via.c_str(), 0600)); });
    ASSERT_NE(err, -1) << "chmod hung";
    EXPECT_NE(err, 0) << "went through the mount into itself";
    struct stat st {
    };
    ASSERT_EQ(stat(in_src("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Places that only look like the mount, on a multi-threaded and a
// single-threaded loop.
class LooksLikeTheMount : public SelfMountBase, public ::testing::WithParamInterface<bool>
{
  protected:
    std::vector<std::string> options() const
    {
        return GetParam() ? std::vector<std::string>{"-s"} : std::vector<std::string>{};
    }
};

// The mount's identity is taken when it is mounted: a FUSE filesystem
// mounted over the mount point before the first recount is not it, and a
// bind of the real mount below the source still counts nothing.
TEST_P(LooksLikeTheMount, AFilesystemMountedOverItBeforeTheFirstRecountIsNotIt)
{
    make_file(in_src("keep"), 1000);
    make_file(in_src("a"), 100);
    ASSERT_EQ(mkdir(in_src("deep").c_str(), 0755), 0);
    const std::string other = base + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    make_file(other + "/o", 77);
    ASSERT_TRUE(mount(100000, options())) << output();
    // Ours, reached from outside the source once the mount point is covered.
    const std::string alt = base + "/alt";
    bind(mnt, alt);
    bind(mnt, in_src("deep/bm"));
    char *real = realpath(mnt.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string point = real;
    std::free(real);

    over_pid = fork();
    if (over_pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string bin = quota_binary();
        execl(bin.c_str(), bin.c_str(), "--src", other.c_str(), "--size", "1000", mnt.c_str(), "-f",
              "-o", "nonempty", static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 12000 && fuse_mounts_at(point) < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fuse_mounts_at(point), 2) << "the second filesystem did not mount";

    const std::string a = alt + "/a";
    ASSERT_EQ(bounded([&] { return error_of(unlink(a.c_str())); }), 0) << "rm hung or failed";
    EXPECT_EQ(bounded_read(alt + "/used_size"), count_of(1000));
    EXPECT_EQ(output().find("Warning"), std::string::npos) << output();
}

// A non-recursive bind of the directory holding the mount point shows the
// plain directory under it, which counts like any other; the directory
// here holds the source too, which the bind shows again below itself: a
// loop, by device and inode, as du tells it, so the count fails at once,
// with the entries before the bind.
TEST_P(LooksLikeTheMount, ABindOfTheMountPointsParentBelowTheSourceIsALoop)
{
    make_file(in_src("keep"), 1000);
    make_file(in_src("small"), 10);
    ASSERT_TRUE(mount(88500, options())) << output();
    bind(base, in_src("pb"));
    const std::string hidden = in_mnt("pb/mnt");
    for (int i = 0; i < 3; i++)
        write_file(hidden + "/f" + std::to_string(i), std::string(29000, 'x'));
    EXPECT_EQ(access((base + "/mnt/f0").c_str(), F_OK), -1) << "written into the mount itself";
    const std::string small = in_mnt("small");
    ASSERT_EQ(bounded([&] { return error_of(unlink(small.c_str())); }), 0) << "rm hung or failed";
    EXPECT_EQ(bounded_read(in_mnt("used_size")), count_of(bytes_before(src, "pb")));
    EXPECT_EQ(output(), "Warning: failed to update cur_size when unlink\n");
}

// The plain directory under the mount point, bound below the source from a
// non-recursive bind of its parent made elsewhere, counts like any other.
TEST_P(LooksLikeTheMount, ThePlainDirectoryUnderTheMountPointBoundBelowTheSourceCounts)
{
    make_file(in_src("keep"), 1000);
    make_file(in_src("small"), 10);
    ASSERT_TRUE(mount(88500, options())) << output();
    bind(base, base + "/view");
    // A file made there directly: only a walk of the bind counts it.
    make_file(base + "/view/mnt/direct", 1000);
    bind(base + "/view/mnt", in_src("hidden"));
    // Just under the quota, so every write goes in whole.
    for (int i = 0; i < 3; i++)
        write_file(in_mnt("hidden/f" + std::to_string(i)), std::string(29000, 'x'));
    const std::string small = in_mnt("small");
    ASSERT_EQ(bounded([&] { return error_of(unlink(small.c_str())); }), 0) << "rm hung or failed";
    uint32_t expected = tree_bytes(src);
    EXPECT_EQ(expected, 2 * 1000u + 3 * 29000);
    EXPECT_EQ(bounded_read(in_mnt("used_size")), count_of(expected));
    int fd = open(in_mnt("new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_EQ(fd < 0 ? errno : 0, ENOBUFS) << "the gate stayed open";
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(output().find("Warning"), std::string::npos) << output();
}

// ".." on the mount's root leaves it again, as the kernel resolves it: a
// link through the mount point and back out counts what it leads to.
TEST_P(LooksLikeTheMount, LinksClimbingBackOutOfTheMountCountWhatTheyLeadTo)
{
    make_file(in_src("keep"), 1000);
    make_file(in_src("a"), 100);
    const std::string outside = base + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    make_file(outside + "/o", 300);
    ASSERT_TRUE(mount(100000, options())) << output();
    ASSERT_EQ(symlink((mnt + "/../outside").c_str(), in_src("absolute").c_str()), 0);
    ASSERT_EQ(symlink("../mnt/../outside", in_src("relative").c_str()), 0);
    ASSERT_EQ(symlink((mnt + "/./../outside/o").c_str(), in_src("file").c_str()), 0);
    // Stays on the mount's root: counts nothing.
    ASSERT_EQ(symlink((mnt + "/.").c_str(), in_src("inside").c_str()), 0);
    const std::string a = in_mnt("a");
    ASSERT_EQ(bounded([&] { return error_of(unlink(a.c_str())); }), 0) << "rm hung or failed";
    EXPECT_EQ(bounded_read(in_mnt("used_size")), count_of(1000 + 3 * 300));
    EXPECT_EQ(output().find("Warning"), std::string::npos) << output();
}

INSTANTIATE_TEST_SUITE_P(Loops, LooksLikeTheMount, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "SingleThread" : "MultiThread");
                         });

} // namespace
