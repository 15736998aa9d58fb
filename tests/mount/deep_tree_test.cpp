// Trees deeper than any path buffer, links back into the tree they lie in,
// and writes to files that no longer have a name in the source, through a
// real mount: the count stays what a fresh walk sums, or fails as the
// counting rules say, and the gate holds.
#include "mount_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{

const std::string unlink_line = "Warning: failed to update cur_size when unlink\n";

class DeepTree : public MountTest
{
  protected:
    // Makes the directories of rel through the mount, one level at a time.
    void make_dirs(const std::string &rel)
    {
        for (std::size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
            ASSERT_EQ(mkdir(in_mnt(rel.substr(0, at)).c_str(), 0755), 0)
                << at << ": " << std::strerror(errno);
        ASSERT_EQ(mkdir(in_mnt(rel).c_str(), 0755), 0)
            << rel.size() << ": " << std::strerror(errno);
    }
    // A removal's recount, then the count it left.
    uint64_t recounted()
    {
        EXPECT_EQ(truncate(in_mnt("poke").c_str(), 0), 0) << std::strerror(errno);
        return used();
    }
};

// Names of 200 bytes, levels deep, under top.
std::string chain(const std::string &top, char c, int levels)
{
    std::string rel = top;
    for (int i = 0; i < levels; i++)
        rel += "/" + std::string(200, c);
    return rel;
}

TEST_F(DeepTree, RenamingTreesIntoEachOtherKeepsTheCountAndTheGate)
{
    constexpr uint64_t quota = 100000;
    ASSERT_TRUE(mount(quota)) << output();
    write_file(in_mnt("poke"), "");
    write_file(in_mnt("small"), std::string(100, 's'));
    // Two trees of 200-byte names, each within 1024 bytes of the source.
    const std::string a = chain(std::string(200, 'A'), 'a', 2);
    const std::string b = chain(std::string(200, 'B'), 'b', 2);
    make_dirs(a);
    make_dirs(b);
    write_file(in_mnt(a + "/data"), std::string(60000, 'd'));
    write_file(in_mnt(b + "/data"), std::string(1000, 'e'));
    // Filled past the quota: writes and new files are refused.
    write_file(in_mnt("fill"), std::string(quota + 1 - 61000, 'f'));
    ASSERT_EQ(used(), quota + 101);
    EXPECT_EQ(error_of(open(in_mnt("more").c_str(), O_WRONLY | O_CREAT, 0644)), ENOBUFS);

    // A moved into the depth of B: its entries lie past 1024 bytes below
    // the source, and the removal's recount must still count them.
    const std::string moved = b + "/" + std::string(200, 'A');
    ASSERT_EQ(rename(in_mnt(std::string(200, 'A')).c_str(), in_mnt(moved).c_str()), 0)
        << std::strerror(errno);
    const std::string deep = moved + a.substr(200) + "/data";
    ASSERT_GT(in_src(deep).size(), 1024u);
    ASSERT_EQ(unlink(in_mnt("small").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(used(), tree_bytes(src));
    EXPECT_EQ(used(), quota + 1);
    EXPECT_EQ(error_of(open(in_mnt("more").c_str(), O_WRONLY | O_CREAT, 0644)), ENOBUFS);
    int fd = open(in_mnt("fill").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(error_of(write(fd, "x", 1)), ENOBUFS);
    close(fd);

    // Removed at its new depth, the data leaves the count, and the gate opens.
    ASSERT_EQ(unlink(in_mnt(deep).c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(used(), tree_bytes(src));
    EXPECT_EQ(used(), quota + 1 - 60000);
    write_file(in_mnt("more"), "x");
    EXPECT_EQ(output(), "");
}

// The sum of the sizes of the files below dir, by find(1): GNU find sizes
// them itself at any depth; busybox's (in the guests, whose trees are
// shallower than PATH_MAX) has no -printf and leaves it to stat(1).
uint64_t find_bytes(const std::string &dir)
{
    const std::string sizes = "if find / -maxdepth 0 -printf '' 2>/dev/null; then find '" + dir +
                              "' -type f -printf '%s\\n'; else find '" + dir +
                              "' -type f -exec stat -c %s {} +; fi";
    std::string cmd = "(" + sizes + ") | awk '{ s += $1 } END { print s + 0 }'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return ~uint64_t{0};
    unsigned long long sum = ~0ULL;
    if (std::fscanf(p, "%llu", &sum) != 1)
        sum = ~0ULL;
    pclose(p);
    return sum;
}

// Chains of one-letter directories renamed through the mount into each
// other's depths: a tree of 6,000 levels, far deeper than a walk holding a
// descriptor and a stack frame per level could count with the descriptors
// the daemon is left. The emulated guests, where each request costs some
// fifty times more, build 529 levels with descriptors to spare: there the
// case shows that the walk past 512 levels counts on the board's kernels.
// (The chains are made in the source directly: through the mount each
// request resolves its path a name at a time, so reaching a depth costs its
// square. Opening the chains' bottoms costs chains x levels^2 / 2 names and
// the renames levels x chains^2 / 2, least for as many chains as levels.)
// The count stays exact.
class RenamedDeeper : public DeepTree, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RenamedDeeper, ChainsRenamedIntoEachOtherAreCountedWhole)
{
    const bool slow = on_slow_guest();
    const int chains = slow ? 23 : 24;
    const int levels = slow ? 23 : 250;
    for (int c = 0; c < chains; c++) {
        std::string top = "c" + std::to_string(c);
        ASSERT_EQ(mkdir(in_src(top).c_str(), 0755), 0);
        int fd = open(in_src(top).c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < levels && fd >= 0; i++) {
            // An empty sibling on each level, made before or after the
            // chain's own, so that the chain is not always the last
            // sub-directory a walk meets (which it may walk with its parent
            // closed already).
            std::string sibling = "x" + std::to_string(i);
            if (i % 2 == 0) {
                ASSERT_EQ(mkdirat(fd, sibling.c_str(), 0755), 0);
            }
            ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << i << ": " << std::strerror(errno);
            if (i % 2 == 1) {
                ASSERT_EQ(mkdirat(fd, sibling.c_str(), 0755), 0);
            }
            int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        int f = openat(fd, "data", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(f, 0) << std::strerror(errno);
        ASSERT_EQ(ftruncate(f, 1000 + c), 0);
        close(f);
        close(fd);
    }
    ASSERT_TRUE(
        mount(10000000, GetParam() ? std::vector<std::string>{"-s"} : std::vector<std::string>{}))
        << output();
    // The daemon keeps 4096 descriptors, fewer than the tree has levels
    // (but in the guests), and one CPU, so its recounts walk on one thread:
    // the pool hands sub-directories of a chain to helpers, each with a
    // descriptor of its own, which would hide a walk holding one per level.
    struct rlimit low {
        4096, 4096
    };
    ASSERT_EQ(prlimit(daemon_pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    DIR *tasks = opendir(("/proc/" + std::to_string(daemon_pid()) + "/task").c_str());
    ASSERT_NE(tasks, nullptr);
    while (struct dirent *t = readdir(tasks))
        if (t->d_name[0] != '.') {
            EXPECT_EQ(sched_setaffinity(std::atoi(t->d_name), sizeof one, &one), 0);
        }
    closedir(tasks);
    write_file(in_mnt("poke"), "");
    // The deepest directory of each chain, open through the mount.
    int root = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    std::vector<int> bottoms;
    for (int c = 0; c < chains; c++) {
        std::string path = "c" + std::to_string(c);
        for (int i = 0; i < levels; i++)
            path += "/d";
        bottoms.push_back(openat(root, path.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(bottoms.back(), 0) << std::strerror(errno);
    }
    // c1 into the depth of c0, c2 into the depth of c1, and so on.
    for (int c = 1; c < chains; c++) {
        std::string name = "c" + std::to_string(c);
        ASSERT_EQ(renameat(root, name.c_str(), bottoms[c - 1], name.c_str()), 0)
            << name << ": " << std::strerror(errno) << output();
    }
    const uint64_t expected = chains * 1000 + chains * (chains - 1) / 2;

    ASSERT_EQ(find_bytes(src), expected);
    EXPECT_EQ(recounted(), expected) << output();
    // Removed at the bottom, through the mount.
    ASSERT_EQ(unlinkat(bottoms[chains - 1], "data", 0), 0) << std::strerror(errno) << output();
    EXPECT_EQ(used(), expected - (1000 + chains - 1));
    EXPECT_EQ(find_bytes(src), expected - (1000 + chains - 1));
    for (int fd : bottoms)
        close(fd);
    close(root);
    EXPECT_EQ(output(), "");
}

INSTANTIATE_TEST_SUITE_P(Threads, RenamedDeeper, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "SingleThreaded" : "MultiThreaded");
                         });

// A file at the end of a path of length bytes below the mount point.
class LongPath : public DeepTree, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(LongPath, CreatedWrittenRenamedAndRemovedThroughTheMount)
{
    const std::size_t length = GetParam();
    ASSERT_TRUE(mount(1000000)) << output();
    write_file(in_mnt("poke"), "");
    std::string dirs = "top";
    while (length - dirs.size() > 250 + 1)
        dirs += "/" + std::string(std::min<std::size_t>(200, length - dirs.size() - 250), 'd');
    const std::string file = dirs + "/" + std::string(length - dirs.size() - 1, 'f');
    const std::string renamed = dirs + "/" + std::string(length - dirs.size() - 1, 'r');
    ASSERT_EQ(file.size(), length);
    ASSERT_LT(in_mnt(file).size(), 4096u) << "scratch directory too deep: " << mnt;
    make_dirs(dirs);

    write_file(in_mnt(file), std::string(3000, 'x'));
    EXPECT_EQ(used(), 3000u);
    EXPECT_EQ(recounted(), 3000u);
    EXPECT_EQ(tree_bytes(src), 3000u);
    struct stat st {
    };
    ASSERT_EQ(stat(in_mnt(file).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 3000);

    ASSERT_EQ(rename(in_mnt(file).c_str(), in_mnt(renamed).c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(access(in_src(renamed).c_str(), F_OK), 0);
    EXPECT_EQ(recounted(), 3000u);
    // Up to the mount root and back down.
    ASSERT_EQ(rename(in_mnt(renamed).c_str(), in_mnt("up").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(rename(in_mnt("up").c_str(), in_mnt(file).c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(recounted(), 3000u);

    ASSERT_EQ(truncate(in_mnt(file).c_str(), 1000), 0) << std::strerror(errno);
    EXPECT_EQ(used(), 1000u);
    ASSERT_EQ(unlink(in_mnt(file).c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(used(), 0u);
    EXPECT_EQ(access(in_src(file).c_str(), F_OK), -1);
    for (std::string d = dirs; d != "top"; d = d.substr(0, d.rfind('/')))
        ASSERT_EQ(rmdir(in_mnt(d).c_str()), 0) << d.size() << ": " << std::strerror(errno);
    EXPECT_EQ(recounted(), 0u);
    EXPECT_EQ(output(), "");
}

INSTANTIATE_TEST_SUITE_P(Bytes, LongPath, ::testing::Values(2000, 4000));

// Links placed in the source while it is mounted (start-up would refuse
// them) that lead back to a directory above them: the next recount fails
// at the top entry holding them, prints its warning and keeps the entries
// before it, and does so at once, however many such links there are.
struct loop_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links; // target (SRC: the source), link
};

void PrintTo(const loop_case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<std::pair<std::string, std::string>> many_links()
{
    std::vector<std::pair<std::string, std::string>> links;
    for (int i = 0; i < 100; i++)
        links.push_back({i % 2 ? ".." : "SRC", "sub/a/b/u" + std::to_string(100 + i)});
    return links;
}

class LinkLoop : public MountTest, public ::testing::WithParamInterface<std::tuple<loop_case, bool>>
{
};

TEST_P(LinkLoop, FailsTheRecountWithTheEntriesBeforeIt)
{
    const auto &[c, single_thread] = GetParam();
    for (int i = 0; i < 6; i++)
        make_file(in_src("f" + std::to_string(i)), 1 << i);
    for (const char *d : {"sub", "sub/a", "sub/a/b", "sub/p", "sub/q"})
        ASSERT_EQ(mkdir(in_src(d).c_str(), 0755), 0);
    make_file(in_src("sub/a/b/x"), 1000);
    make_file(in_src("gone"), 7);
    ASSERT_TRUE(
        mount(1000000, single_thread ? std::vector<std::string>{"-s"} : std::vector<std::string>{}))
        << output();
    for (const auto &[target, name] : c.links) {
        std::string t = target.rfind("SRC", 0) == 0 ? src + target.substr(3) : target;
        ASSERT_EQ(symlink(t.c_str(), in_src(name).c_str()), 0) << name;
    }
    // "gone" goes, so the entries before "sub" are those that stay.
    ASSERT_EQ(unlink(in_mnt("gone").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(used(), bytes_before(src, "sub"));
    EXPECT_EQ(output(), unlink_line);
    EXPECT_TRUE(mounted());
}

INSTANTIATE_TEST_SUITE_P(
    Loops, LinkLoop,
    ::testing::Combine(::testing::Values(loop_case{"ToTheSource", {{"SRC", "sub/a/b/l"}}},
                                         loop_case{"ToAMiddleAncestor", {{"..", "sub/a/b/l"}}},
                                         loop_case{"ManyInOneDirectory", many_links()},
                                         loop_case{
                                             "TwoLinksLong",
                                             {{"../q", "sub/p/to_q"}, {"../p", "sub/q/to_p"}}}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<loop_case, bool>> &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_SingleThreaded" : "_MultiThreaded");
    });

TEST_F(DeepTree, LinkBackToTheSourceStopsStartUp)
{
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(src.c_str(), in_src("d/back").c_str()), 0);
    run_result r = run_quota({"--src", src, "--size", "100", mnt, "-f"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(mounted());
}

using VanishedFile = DeepTree;

TEST_F(VanishedFile, WriteToAFileRemovedInTheSourceIsRefused)
{
    ASSERT_TRUE(mount(100000)) << output();
    write_file(in_mnt("poke"), "");
    int fd = open(in_mnt("v").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, std::string(1000, 'v').data(), 1000), 1000);
    EXPECT_EQ(used(), 1000u);

    // Removed behind the mount's back, the open file holds bytes no walk
    // counts: a write to it would raise the count for nothing, or (from
    // the next recount on) grow a file the quota never sees.
    ASSERT_EQ(unlink(in_src("v").c_str()), 0);
    EXPECT_EQ(error_of(pwrite(fd, std::string(500, 'w').data(), 500, 1000)), EPERM);
    EXPECT_EQ(used(), 1000u);
    EXPECT_EQ(recounted(), 0u);
    EXPECT_EQ(error_of(pwrite(fd, "w", 1, 1000)), EPERM);
    EXPECT_EQ(used(), 0u);
    close(fd);
    EXPECT_EQ(recounted(), 0u);
}

TEST_F(VanishedFile, FileRenamedInTheSourceKeepsCountingItsGrowth)
{
    ASSERT_TRUE(mount(100000)) << output();
    write_file(in_mnt("poke"), "");
    ASSERT_EQ(mkdir(in_mnt("d").c_str(), 0755), 0);
    int fd = open(in_mnt("r").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, std::string(100, 'r').data(), 100), 100);
    ASSERT_EQ(rename(in_src("r").c_str(), in_src("d/elsewhere").c_str()), 0);
    ASSERT_EQ(pwrite(fd, std::string(200, 's').data(), 200, 100), 200) << std::strerror(errno);
    EXPECT_EQ(used(), 300u);
    EXPECT_EQ(recounted(), 300u);
    EXPECT_EQ(tree_bytes(src), 300u);
    close(fd);
}

TEST_F(VanishedFile, WritesAfterRemovalsUnderHardRemove)
{
    // With hard_remove the FUSE library removes an open file at once rather
    // than hiding it. Its handle still reads what the file holds, as on the
    // source, and its writes are refused like those to a file removed in
    // the source directly: their bytes would be counted in no tree.
    ASSERT_TRUE(mount(100000, {"-o", "hard_remove"})) << output();
    int fd = open(in_mnt("h").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, std::string(100, 'h').data(), 100), 100);
    int direct = open(in_mnt("d").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(direct, 0) << std::strerror(errno);
    ASSERT_EQ(write(direct, std::string(10, 'd').data(), 10), 10);
    EXPECT_EQ(used(), 110u);

    ASSERT_EQ(unlink(in_mnt("h").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(access(in_src("h").c_str(), F_OK), -1);
    EXPECT_EQ(used(), 10u);
    EXPECT_EQ(error_of(pwrite(fd, std::string(500, 'w').data(), 500, 100)), EPERM);
    char back[200] = {};
    EXPECT_EQ(pread(fd, back, sizeof back, 0), 100) << std::strerror(errno);
    EXPECT_EQ(std::string(back, 100), std::string(100, 'h'));
    ASSERT_EQ(unlink(in_src("d").c_str()), 0);
    EXPECT_EQ(error_of(pwrite(direct, std::string(500, 'w').data(), 500, 10)), EPERM);
    EXPECT_EQ(used(), 10u);
    close(fd);
    close(direct);
    EXPECT_EQ(tree_bytes(src), 0u);
}

} // namespace
