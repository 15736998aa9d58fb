// Trees deeper than any path buffer, and links back to a directory a walk
// is in: the start-up walk (links left to the kernel), the recount's walk
// on one thread and on the pool must all count the one and fail at the
// other, as the counting rules say.
#include "tree_fixture.h"
#include "walk.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{

// Ends the test binary when a walk has not come back long after a linear
// walk of these trees would have, on the slowest emulated guest too: an
// endless or exponential walk then fails instead of hanging.
class hang_guard
{
  public:
    explicit hang_guard(std::string what) : what_(std::move(what))
    {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> hold(lock_);
            if (!ended_.wait_for(hold, std::chrono::minutes(3), [this] { return done_; })) {
                std::fprintf(stderr, "%s: the walk has not ended after 3 minutes\n", what_.c_str());
                std::_Exit(1);
            }
        });
    }
    ~hang_guard()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }

  private:
    std::string what_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

struct walker {
    const char *name;
    unsigned threads; // 0: start-up's dir_usage
};

const walker walkers[] = {{"start-up walk", 0}, {"one-thread recount", 1}, {"pooled recount", 8}};

int walk(const walker &w, const std::string &root, uint32_t *sum)
{
    hang_guard guard(w.name);
    return w.threads == 0 ? dir_usage(root.c_str(), sum)
                          : dir_usage_parallel(root.c_str(), sum, w.threads);
}

// A chain of directories below dir, made through descriptors since its path
// passes what a system call takes; a file of size bytes in the deepest, and
// at level at (counted from 1) a link with the text link, when given.
// Returns the chain's path length below dir.
std::size_t make_chain(const std::string &dir, const std::string &name, int levels, off_t size,
                       int at = 0, const std::string &link = "")
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    for (int i = 0; i < levels; i++) {
        EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << i;
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_GE(next, 0) << i;
        close(fd);
        fd = next;
        // A file on the way down too, so every level is looked at.
        if (i % 10 == 9) {
            int f = openat(fd, "side", O_WRONLY | O_CREAT, 0644);
            EXPECT_EQ(ftruncate(f, 1), 0);
            close(f);
        }
        if (i + 1 == at) {
            EXPECT_EQ(symlinkat(link.c_str(), fd, "link"), 0);
        }
    }
    int f = openat(fd, "end", O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(ftruncate(f, size), 0);
    close(f);
    close(fd);
    return static_cast<std::size_t>(levels) * (name.size() + 1);
}

using DeepWalk = TempTree;

TEST_F(DeepWalk, PathsPastAnyBufferAreCounted)
{
    file("f0", 5);
    dir("wide");
    dir("narrow");
    // 30 names of 250 bytes: 7530 bytes below the source, past PATH_MAX.
    ASSERT_GT(make_chain(at("wide"), std::string(250, 'w'), 30, 1000), 4096u);
    // 600 levels of one-byte names, past the old 1024 bytes too, with
    // stack to spare in a sanitized build.
    ASSERT_GT(make_chain(at("narrow"), "n", 600, 2000), 1024u);
    const uint32_t expected = 5 + 1000 + 3 + 2000 + 60;
    for (const walker &w : walkers) {
        int fds = open_fd_count();
        uint32_t sum = 0;
        EXPECT_EQ(walk(w, root, &sum), 0) << w.name;
        EXPECT_EQ(sum, expected) << w.name;
        EXPECT_EQ(open_fd_count(), fds) << w.name;
    }
}

// Deeper than a walking thread's stack would hold a kilobyte a level, and
// than the descriptors this process may open (the limit is lowered for the
// test), so the walk must go back up without either.
TEST_F(DeepWalk, ChainsPastTheStackAndTheDescriptorsAreCounted)
{
    struct rlimit saved {
    };
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    dir("other");
    file("other/o", 300);
    // Links far down, to a directory elsewhere and to a file: counted with
    // what they lead to, and the walk finds its way back up past them.
    dir("by_dir");
    make_chain(at("by_dir"), "n", 12000, 2000, 11000, at("other"));
    dir("by_file");
    make_chain(at("by_file"), "m", 9000, 1000, 8500, at("other/o"));
    const uint32_t expected = 300 + (2000 + 1200 + 300) + (1000 + 900 + 300);
    struct rlimit low = saved;
    low.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (const walker &w : walkers) {
        int fds = open_fd_count();
        uint32_t sum = 0;
        EXPECT_EQ(walk(w, root, &sum), 0) << w.name;
        EXPECT_EQ(sum, expected) << w.name;
        EXPECT_EQ(open_fd_count(), fds) << w.name;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Loops far down: to a directory on the way, in the deep part and above it.
TEST_F(DeepWalk, LoopsFarDownFail)
{
    for (const char *text : {"../../..", "ROOT/top/n/n", "ROOT"}) {
        SCOPED_TRACE(text);
        file("f0", 1);
        dir("top");
        std::string link = text;
        if (link.rfind("ROOT", 0) == 0)
            link = root + link.substr(4);
        make_chain(at("top"), "n", 2000, 10, 1500, link);
        file("z", 2);
        uint32_t before = 0;
        DIR *d = opendir(root.c_str());
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "top")
                break;
            before += name == "f0" ? 1 : name == "z" ? 2 : 0;
        }
        closedir(d);
        for (const walker &w : walkers) {
            uint32_t sum = 0;
            EXPECT_EQ(walk(w, root, &sum), -1) << w.name;
            EXPECT_EQ(sum, before) << w.name;
        }
        ASSERT_EQ(std::system(("rm -rf '" + root + "'/*").c_str()), 0);
    }
}

TEST_F(DeepWalk, DirectoriesMetTwiceOffTheWayDownAreNoLoop)
{
    // The same directory through two links in different branches, and a
    // link to a sibling of an ancestor: counted each time, never a loop.
    for (const char *d : {"a", "a/b", "a/b/c", "s", "s/t"})
        dir(d);
    file("s/t/x", 100);
    link("../../s/t", "a/b/to_t");
    link(at("s/t"), "a/to_t");
    link("../../../s", "a/b/c/to_s");
    for (const walker &w : walkers) {
        uint32_t sum = 0;
        EXPECT_EQ(walk(w, root, &sum), 0) << w.name;
        EXPECT_EQ(sum, 100u * 4) << w.name;
    }
}

// Links placed below the source that lead back to a directory on the way
// down to them. The source is src, below the scratch directory; its files
// fN of 2^N bytes tell which entries were finished before the failing one:
// those before top, in directory order.
struct loop_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links; // target, link; ROOT is the source
    const char *top;                                        // the entry the loop lies below
};

void PrintTo(const loop_case &c, std::ostream *os)
{
    *os << c.name;
}

// Links enough to ancestors in each of a few directories that a walk
// descending through each of them again would never end.
std::vector<std::pair<std::string, std::string>> many_links()
{
    const char *targets[] = {".", "..", "../..", "ROOT", "ROOT/sub"};
    std::vector<std::pair<std::string, std::string>> links;
    for (const char *d : {"sub/a", "sub/a/b/c"})
        for (int i = 0; i < 60; i++)
            links.push_back({targets[i % 5], std::string(d) + "/u" + std::to_string(10 + i)});
    return links;
}

class LoopWalk : public TempTree, public ::testing::WithParamInterface<loop_case>
{
};

TEST_P(LoopWalk, FailsAtTheLoopWithTheEntriesBeforeIt)
{
    const loop_case &c = GetParam();
    dir("src");
    const std::string src = at("src");
    for (int i = 0; i < 6; i++)
        file("src/f" + std::to_string(i), 1 << i);
    for (const char *d : {"sub", "sub/a", "sub/a/b", "sub/a/b/c", "sub/p", "sub/q"})
        dir(std::string("src/") + d);
    file("src/sub/a/b/c/x", 1000);
    file("src/sub/q/y", 2000);
    for (const auto &[target, name] : c.links)
        link(target.rfind("ROOT", 0) == 0 ? src + target.substr(4) : target, "src/" + name);
    uint32_t expected = 0;
    DIR *d = opendir(src.c_str());
    while (struct dirent *e = readdir(d)) {
        if (std::string(e->d_name) == c.top)
            break;
        if (e->d_name[0] == 'f')
            expected += 1u << (e->d_name[1] - '0');
    }
    closedir(d);

    for (const walker &w : walkers) {
        for (int round = 0; round < 2; round++) {
            int fds = open_fd_count();
            uint32_t sum = 0;
            EXPECT_EQ(walk(w, src, &sum), -1) << w.name;
            EXPECT_EQ(sum, expected) << w.name << ", round " << round;
            EXPECT_EQ(open_fd_count(), fds) << w.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, LoopWalk,
    ::testing::Values(loop_case{"ToTheSource", {{"ROOT", "sub/a/b/l"}}, "sub"},
                      loop_case{"ToTheSourceRelative", {{"../../..", "sub/a/b/l"}}, "sub"},
                      loop_case{"ToTheSourceInIt", {{".", "l"}}, "l"},
                      loop_case{"ToTheSourcesParent", {{"../../../..", "sub/a/b/c/l"}}, "sub"},
                      loop_case{"ToAMiddleAncestor", {{"../..", "sub/a/b/c/l"}}, "sub"},
                      loop_case{"ToItself", {{".", "sub/a/b/l"}}, "sub"},
                      loop_case{"ManyInOneDirectory", many_links(), "sub"},
                      loop_case{
                          "TwoLinksLong", {{"../q", "sub/p/to_q"}, {"../p", "sub/q/to_p"}}, "sub"}),
    [](const ::testing::TestParamInfo<loop_case> &info) { return std::string(info.param.name); });

} // namespace
