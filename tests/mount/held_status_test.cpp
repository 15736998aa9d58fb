// A root daemon reads each caller's groups through a descriptor that every
// serving thread holds between requests, and on a kernel without openat2
// and name_to_handle_at each thread also keeps the /proc/self/fdinfo
// entries its lookups read. Those descriptors must give way to a full
// table: a user gets as many descriptors of the source as ever, however
// many threads other callers have left holding some.
#include "mount_fixture.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{

constexpr gid_t group_g = 4244;

// Single-threaded; as on an old kernel.
class HeldStatus : public MountTest, public ::testing::WithParamInterface<std::tuple<bool, bool>>
{
  protected:
    bool mount_as_param(const std::vector<std::string> &options)
    {
        const auto &[single, old_kernel] = GetParam();
        std::vector<std::string> all = options;
        if (single)
            all.push_back("-s");
        return old_kernel ? mount_as_on_old_kernel(1000000000, all, true) : mount(1000000000, all);
    }
};

// Opens path as nobody until the daemon's table is full; the count opened,
// or 255 when the open that ended it failed with another error than EMFILE.
int fill_table(const std::string &path)
{
    return as_nobody([&] {
        std::vector<int> held;
        for (;;) {
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0)
                return errno == EMFILE && held.size() < 255 ? static_cast<int>(held.size()) : 255;
            held.push_back(fd);
        }
    });
}

// Waits until the daemon pid has no descriptor of path open: a close
// through the mount returns before the daemon has closed its own. Only a
// hang takes the whole minute.
bool released(pid_t pid, const std::string &path)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int tries = 0; tries < 6000; tries++) {
        int open_on_path = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                char target[4096];
                ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
                if (n > 0 && path.compare(0, std::string::npos, target, n) == 0)
                    open_on_path++;
            }
            closedir(d);
        }
        if (open_on_path == 0)
            return true;
        usleep(10000);
    }
    return false;
}

TEST_P(HeldStatus, UserGetsAsManyDescriptorsAfterOtherCallersOnManyThreads)
{
    // Two directories on the way, so that a lookup checks two descriptors.
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(in_src("d/e").c_str(), 0755), 0);
    make_file(in_src("d/e/f"), 10);
    ASSERT_EQ(chmod(in_src("d/e/f").c_str(), 0666), 0);
    struct rlimit saved {
    };
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit low {
        64, 64
    };
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Every stat reaches the daemon.
    bool up = mount_as_param({"-o", "allow_other,attr_timeout=0,entry_timeout=0"});
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(up) << output();

    const std::string f = in_mnt("d/e/f");
    char *real = realpath(in_src("d/e/f").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string on_source = real;
    free(real);
    const int before = fill_table(f);
    ASSERT_GT(before, 0);
    ASSERT_LT(before, 255) << output();
    ASSERT_TRUE(released(daemon_pid(), on_source));

    // Callers at once, each its own process, so that the daemon serves them
    // on as many threads as it starts, each left holding its last caller's
    // status (and its fdinfo entries).
    // A fixed number of calls each: fewer on the slow emulated guests,
    // where each costs some fifty times more.
    const int calls = on_slow_guest() ? 15 : 50;
    for (int round = 0; round < 2; round++) {
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> callers;
        for (int c = 0; c < 12; c++) {
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                char byte;
                if (read(go[0], &byte, 1) != 0)
                    _exit(2);
                _exit(as_nobody([&] {
                    struct stat st {
                    };
                    // Many requests at once may meet the full table
                    // themselves.
                    for (int i = 0; i < calls; i++)
                        if (stat(f.c_str(), &st) != 0 && errno != EMFILE)
                            return 1;
                    return 0;
                }));
            }
            callers.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        for (pid_t pid : callers) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "caller " << pid;
        }
        EXPECT_EQ(fill_table(f), before) << "round " << round << "; " << output();
        ASSERT_TRUE(released(daemon_pid(), on_source));
    }
    EXPECT_EQ(output(), "");
}

// One process, one thread, its groups changed between its requests: each
// request is served with the groups the caller has at that moment, as the
// source serves the same steps. Root's process with nobody's fs ids, which
// keeps the right to set its groups.
TEST_P(HeldStatus, GroupsChangedBetweenRequestsOfOneThreadAreTheOnesUsed)
{
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    make_file(in_src("d/g"), 3);
    ASSERT_EQ(chown(in_src("d/g").c_str(), 0, group_g), 0);
    ASSERT_EQ(chmod(in_src("d/g").c_str(), 0640), 0);
    ASSERT_TRUE(mount_as_param({"-o", "allow_other,attr_timeout=0,entry_timeout=0"})) << output();

    // Each step's result in a bit: set when the read worked.
    auto steps = [](const std::string &path) {
        pid_t pid = fork();
        if (pid == 0) {
            setfsgid(65534);
            setfsuid(65534);
            int got = 0;
            // The last: more groups than a page of status text holds, group_g
            // last in the kernel's sorted list.
            std::vector<gid_t> many;
            for (gid_t g = 3000; g < 4000; g++)
                many.push_back(g);
            many.push_back(group_g);
            const std::vector<std::vector<gid_t>> sets = {{},    {group_g}, {}, {100, group_g},
                                                          {100}, many};
            for (std::size_t i = 0; i < sets.size(); i++) {
                if (setgroups(sets[i].size(), sets[i].data()) != 0)
                    _exit(255);
                char c;
                int fd = open(path.c_str(), O_RDONLY);
                if (fd >= 0 && read(fd, &c, 1) == 1)
                    got |= 1 << i;
                if (fd >= 0)
                    close(fd);
            }
            _exit(got);
        }
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const int on_source = steps(in_src("d/g"));
    // Read with group_g only: steps 1, 3 and 5.
    ASSERT_EQ(on_source, 0b101010);
    EXPECT_EQ(steps(in_mnt("d/g")), on_source) << output();
    EXPECT_EQ(output(), "");
}

// MultiThreaded or SingleThreaded, each also AsOnOldKernels.
std::string held_status_case(const ::testing::TestParamInfo<std::tuple<bool, bool>> &info)
{
    return std::string(std::get<0>(info.param) ? "SingleThreaded" : "MultiThreaded") +
           (std::get<1>(info.param) ? "AsOnOldKernels" : "");
}

INSTANTIATE_TEST_SUITE_P(Threads, HeldStatus,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         held_status_case);

} // namespace
