// A recount whose helper threads cannot start: the daemon's address space
// is capped (RLIMIT_AS) once it is mounted, so no thread stack fits. The
// walk must go on without them and give the exact count; the mount lives.
#include "mount_fixture.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A number from /proc/PID/status ("VmSize:" in kB, "Threads:"), or 0.
unsigned long long status_field(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(field.size()));
    return 0;
}

struct limit_case {
    const char *name;
    bool single_thread;
};

// Short test names in CTest's list.
void PrintTo(const limit_case &c, std::ostream *os)
{
    *os << c.name;
}

class ThreadLimit : public MountTest, public ::testing::WithParamInterface<limit_case>
{
};

TEST_P(ThreadLimit, RecountWithoutHelperThreadsKeepsTheMountAndTheExactCount)
{
    // Enough entries that a recount wants its helpers.
    for (int d = 0; d < 40; d++) {
        std::string dir = in_src("d" + std::to_string(d));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < 20; f++)
            make_file(dir + "/f" + std::to_string(f), d * 100 + f);
    }
    make_file(in_src("gone"), 12345);
    std::vector<std::string> options;
    if (GetParam().single_thread)
        options.push_back("-s");
    ASSERT_TRUE(mount(1u << 30, options)) << output();

    // Room for small allocations, none for a thread stack.
    unsigned long long size = status_field(daemon_pid(), "VmSize:") * 1024;
    unsigned long long threads = status_field(daemon_pid(), "Threads:");
    ASSERT_GT(size, 0u);
    struct rlimit cap {
        size + (1u << 20), size + (1u << 20)
    };
    ASSERT_EQ(prlimit(daemon_pid(), RLIMIT_AS, &cap, nullptr), 0) << std::strerror(errno);

    ASSERT_EQ(unlink(in_mnt("gone").c_str()), 0) << std::strerror(errno) << "\n" << output();
    ASSERT_TRUE(mounted()) << output();
    EXPECT_EQ(used(), tree_bytes(src));
    // The cap held: no helper could start.
    EXPECT_LE(status_field(daemon_pid(), "Threads:"), threads);
    ASSERT_EQ(unlink(in_mnt("d3/f4").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(used(), tree_bytes(src));
    EXPECT_EQ(output().find("Warning"), std::string::npos) << output();
}

INSTANTIATE_TEST_SUITE_P(Loops, ThreadLimit,
                         ::testing::Values(limit_case{"MultiThreaded", false},
                                           limit_case{"SingleThreaded", true}),
                         [](const ::testing::TestParamInfo<limit_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
