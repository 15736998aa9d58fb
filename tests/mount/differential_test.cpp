// Random sequences of removals, truncations, writes and creations, through
// the mount and directly in the source. After every step used_size must be
// what the rules give, checked against the test's own walk of the source,
// and every gated request must be decided as that count implies.
#include "mount_fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

class Differential : public MountTest, public ::testing::WithParamInterface<unsigned>
{
};

const char *const files[] = {"f0", "f1", "f2", "f3", "d0/f4", "d0/f5", "d0/s/f6", "d1/f7"};
const char *const dirs[] = {"d0", "d1", "d0/s", "d2"};

// Size of a regular file at path, or -1 when there is none.
off_t regular_size(const std::string &path)
{
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

bool is_dir(const std::string &path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The write adjustment: growth added, or the file trusted over a low count.
uint32_t adjusted(uint32_t count, uint32_t before, uint32_t after)
{
    return count >= before ? count + after - before : after;
}

TEST_P(Differential, CountAndGateFollowAFreshWalkAfterEveryStep)
{
    std::mt19937 rng(GetParam());
    auto pick = [&](unsigned n) { return rng() % n; };
    ASSERT_EQ(mkdir(in_src("d0").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(in_src("d0/s").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(in_src("d1").c_str(), 0755), 0);
    for (const char *f : files)
        make_file(in_src(f), pick(5000));
    const uint32_t quota = 20000;
    // No caching in the kernel: each request is looked up afresh, so a
    // removal reaches the program exactly when the source has the entry.
    ASSERT_TRUE(mount(quota, {"-o", "entry_timeout=0,attr_timeout=0,negative_timeout=0"}))
        << output();
    // Only the start-up warning, if any: no walk of the sequence fails.
    const std::string startup_output = output();

    // What the count must be: the last walk, plus the mount's writes since.
    uint32_t expected = tree_bytes(src);
    // Changes made directly in the source since that walk.
    bool outside_changes = false;
    int refused = 0;
    int admitted = 0;
    for (int step = 0; step < 120; step++) {
        std::string f = files[pick(std::size(files))];
        std::string d = dirs[pick(std::size(dirs))];
        std::string what;
        bool walked = false;
        // Some gated requests come right after a truncation, before anyone
        // has read the count: the gate itself must wait for the walk.
        auto truncate_first = [&] {
            std::string g = files[pick(std::size(files))];
            if (pick(2) == 0 || regular_size(in_src(g)) < 0)
                return;
            truncate(in_mnt(g).c_str(), pick(3000));
            expected = tree_bytes(src);
            outside_changes = false;
            what = "truncate " + g + ", then ";
        };
        switch (pick(11)) {
        case 0:
        case 1: {
            // A write through the mount, inside one page: one gated request.
            if (regular_size(in_src(f)) < 0)
                break;
            truncate_first();
            off_t size = regular_size(in_src(f));
            int fd = open(in_mnt(f).c_str(), O_WRONLY);
            ASSERT_GE(fd, 0) << f << ": " << std::strerror(errno);
            size_t len = 1 + pick(2000);
            off_t at = pick(static_cast<unsigned>(size) + 3000);
            if (at % 4096 + static_cast<off_t>(len) > 4096)
                at -= at % 4096;
            std::string data(len, 'w');
            bool over = expected > quota;
            ssize_t n = pwrite(fd, data.data(), len, at);
            int err = errno;
            close(fd);
            what += "write " + f;
            if (over) {
                EXPECT_EQ(n, -1) << what << " at step " << step;
                EXPECT_EQ(err, ENOBUFS) << what << " at step " << step;
                refused++;
            } else {
                ASSERT_EQ(n, static_cast<ssize_t>(len)) << what << ": " << std::strerror(err);
                expected = adjusted(expected, static_cast<uint32_t>(size),
                                    static_cast<uint32_t>(regular_size(in_src(f))));
                admitted++;
            }
            break;
        }
        case 2: {
            // A creation through the mount: the gate of mknod.
            std::string name = f + "n";
            if (!is_dir(in_src(name.substr(0, name.rfind('/') + 1))) ||
                access(in_src(name).c_str(), F_OK) == 0)
                break;
            truncate_first();
            bool over = expected > quota;
            int fd = open(in_mnt(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            int err = errno;
            if (fd >= 0)
                close(fd);
            what += "create " + name;
            EXPECT_EQ(fd < 0, over) << what << " at step " << step;
            if (over) {
                EXPECT_EQ(err, ENOBUFS) << what;
            }
            break;
        }
        case 3:
            // A removal through the mount; it reaches the program only
            // when the source has the file.
            walked = regular_size(in_src(f)) >= 0;
            unlink(in_mnt(f).c_str());
            what = "unlink " + f;
            break;
        case 4:
            walked = regular_size(in_src(f)) >= 0;
            truncate(in_mnt(f).c_str(), pick(9000));
            what = "truncate " + f;
            break;
        case 5:
            // Fails while the directory holds anything: still recounts.
            walked = is_dir(in_src(d));
            rmdir(in_mnt(d).c_str());
            what = "rmdir " + d;
            break;
        case 6:
            mkdir(in_mnt(d).c_str(), 0755);
            what = "mkdir " + d;
            break;
        case 7: {
            int fd = open(in_src(f).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) {
                std::string data(1 + pick(3000), 's');
                pwrite(fd, data.data(), data.size(), pick(8000));
                close(fd);
            }
            outside_changes = true;
            what = "write in the source " + f;
            break;
        }
        case 8:
            unlink(in_src(f).c_str());
            outside_changes = true;
            what = "unlink in the source " + f;
            break;
        case 9:
            truncate(in_src(f).c_str(), pick(9000));
            outside_changes = true;
            what = "truncate in the source " + f;
            break;
        case 10:
            if (mkdir(in_src(d).c_str(), 0755) != 0)
                rmdir(in_src(d).c_str());
            outside_changes = true;
            what = "mkdir or rmdir in the source " + d;
            break;
        }
        if (walked) {
            expected = tree_bytes(src);
            outside_changes = false;
        }
        ASSERT_EQ(used(), expected) << "after " << what << " at step " << step;
        if (!outside_changes) {
            ASSERT_EQ(expected, tree_bytes(src)) << "after " << what << " at step " << step;
        }
    }
    EXPECT_EQ(output(), startup_output);
    RecordProperty("refused", refused);
    RecordProperty("admitted", admitted);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Differential, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

} // namespace
