// The parallel count must equal the sequential walk in every case,
// failures included.
#include "tree_fixture.h"
#include "walk.h"

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sched.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// long_path is no fault: a path past 1024 bytes is walked like any other.
enum class fault { none, dangling_link, long_path, ancestor_loop };

// The seed fixes both the tree and the places of its faults, so a failing case can be repeated.
struct tree_case {
    unsigned seed;
    fault kind;
    int depth;  // depth of the directory that receives the fault
    int faults; // how many directories receive one
};

// One generator runs through build() and then plant(), which picks from the dirs that build()
// filled, so build() has to come first.
class ParallelWalk : public TempTree, public ::testing::WithParamInterface<tree_case>
{
  protected:
    std::vector<std::pair<std::string, int>> dirs; // path and depth
    int planted = 0;

    // About 1500 entries: enough that the pool really runs.
    void build(std::mt19937 &rng)
    {
        dirs.push_back({root, 0});
        // Breadth first: a directory made here is itself visited later. The limit of 200 is tested
        // for each parent, not each child, so the list can end a little above it: 199 and three
        // more give 202.
        for (std::size_t i = 0; i < dirs.size() && dirs.size() < 200; i++) {
            // Copies, not references: the push_back below may move the elements of dirs.
            auto [dir, depth] = dirs[i];
            // Many top-level directories, so faults land at varied positions.
            int subdirs = depth == 0 ? 12 : depth < 4 ? 1 + static_cast<int>(rng() % 3) : 0;
            // The root gets 12, directories at depths 1 to 3 get one to three each, and those at
            // depth 4 none.
            for (int d = 0; d < subdirs; d++) {
                std::string p = dir + "/d" + std::to_string(d);
                ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
                dirs.push_back({p, depth + 1});
            }
        }
        for (auto &[dir, depth] : dirs) {
            int files = 5 + static_cast<int>(rng() % 20);
            for (int f = 0; f < files; f++) {
                std::string p = dir + "/f" + std::to_string(f);
                int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
                ASSERT_GE(fd, 0);
                // Sets the size without writing data, so large counts cost little disk space.
                ASSERT_EQ(ftruncate(fd, static_cast<off_t>(rng() % 100000)), 0);
                close(fd);
            }
            if (rng() % 4 == 0)
                symlink("f0", (dir + "/to_f0").c_str());
        }
        // A link to a directory counts its contents twice.
        if (dirs.size() > 2)
            symlink(dirs[1].first.c_str(), (root + "/to_dir").c_str());
    }

    void plant(std::mt19937 &rng, fault kind, int depth)
    {
        std::vector<std::string> at;
        for (auto &[dir, d] : dirs)
            if (d == depth)
                at.push_back(dir);
        ASSERT_FALSE(at.empty()) << "no directory at depth " << depth;
        std::string dir = at[rng() % at.size()];
        // The running number keeps names apart when two faults fall in the same directory.
        std::string n = std::to_string(planted++);
        switch (kind) {
        case fault::none:
            break;
        case fault::dangling_link:
            ASSERT_EQ(symlink("missing", (dir + "/zz_dangling" + n).c_str()), 0);
            break;
        case fault::long_path: {
            std::string p = dir + "/long" + n;
            ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
            // 200 characters stay under the 255 that a Linux file name may have. Each round adds
            // 201: a start of 60 passes 1100 after six rounds, at 1266.
            while (p.size() < 1100) {
                p += "/" + std::string(200, 'l');
                ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
            }
            int fd = open((p + "/at_the_end").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, 1234), 0);
            close(fd);
            break;
        }
        case fault::ancestor_loop:
            // The target resolves from the link's own directory to its parent, so following it
            // leads back above the link. At depth 0 that would leave the tree; the table uses
            // depths 1 and 2.
            ASSERT_EQ(symlink("..", (dir + "/up" + n).c_str()), 0);
            break;
        }
    }
};

TEST_P(ParallelWalk, EqualsTheSequentialWalk)
{
    const tree_case &c = GetParam();
    std::mt19937 rng(c.seed);
    build(rng);
    for (int i = 0; i < c.faults; i++)
        plant(rng, c.kind, c.depth);

    // Both sums start at 7 and not 0, so the two walks must also treat a value already there
    // alike. After a failure the partial sums must match too, not just the return codes.
    uint32_t seq = 7;
    int seq_rc = dir_usage(root.c_str(), &seq);
    EXPECT_EQ(seq_rc, c.kind == fault::none || c.kind == fault::long_path ? 0 : -1);
    for (unsigned threads : {2u, 3u, 8u}) {
        for (int round = 0; round < 3; round++) {
            uint32_t par = 7;
            int par_rc = dir_usage_parallel(root.c_str(), &par, threads);
            EXPECT_EQ(par_rc, seq_rc) << threads << " threads";
            EXPECT_EQ(par, seq) << threads << " threads, round " << round;
        }
    }
}

// Dangling links sit at depths 0 to 3, alone or several at once. With several, a helper may meet a
// later one first, and the sum must still be the sequential walk's.
INSTANTIATE_TEST_SUITE_P(
    Trees, ParallelWalk,
    ::testing::Values(
        tree_case{1, fault::none, 0, 0}, tree_case{2, fault::none, 0, 0},
        tree_case{3, fault::dangling_link, 0, 1}, tree_case{4, fault::dangling_link, 1, 1},
        tree_case{5, fault::dangling_link, 2, 1}, tree_case{6, fault::dangling_link, 3, 1},
        tree_case{7, fault::dangling_link, 1, 3}, tree_case{8, fault::dangling_link, 2, 4},
        tree_case{9, fault::long_path, 1, 1}, tree_case{10, fault::long_path, 2, 2},
        tree_case{11, fault::ancestor_loop, 1, 1}, tree_case{12, fault::ancestor_loop, 2, 2}));

using ParallelWalkEdges = TempTree;

TEST_F(ParallelWalkEdges, MissingRootAndSmallTrees)
{
    uint32_t sum = 5;
    // A root that does not exist leaves the caller's sum untouched.
    EXPECT_EQ(dir_usage_parallel("/nonexistent/quota-root", &sum, 4), -1);
    EXPECT_EQ(sum, 5u);

    dir("d");
    file("d/f", 42);
    sum = 0;
    EXPECT_EQ(dir_usage_parallel(root.c_str(), &sum, 8), 0);
    EXPECT_EQ(sum, 42u);
    sum = 0;
    EXPECT_EQ(dir_usage_parallel(root.c_str(), &sum, 1), 0);
    EXPECT_EQ(sum, 42u);
}

// Directories wide enough that batches of their entries go to helpers,
// the start directory's own included, with a failure at varied places.
TEST_F(ParallelWalkEdges, WideDirectoriesEqualTheSequentialWalk)
{
    std::mt19937 rng(42);
    // Below root; "." is the start directory.
    std::vector<std::string> dirs{"."};
    for (int d = 0; d < 40; d++) {
        dirs.push_back("dir_with_a_longish_name_" + std::to_string(d));
        dir(dirs.back());
    }
    for (int f = 0; f < 3000; f++)
        file("file_with_a_longish_name_" + std::to_string(f), rng() % 5000);
    std::string wide = dirs[7];
    for (int f = 0; f < 2000; f++)
        file(wide + "/file_with_a_longish_name_" + std::to_string(f), rng() % 5000);

    // A link is added after each round and none is removed, so round 0 walks the tree without a
    // fault and round 5 walks it with five.
    for (int round = 0; round < 6; round++) {
        uint32_t seq = 0;
        int seq_rc = dir_usage(root.c_str(), &seq);
        for (int i = 0; i < 3; i++) {
            uint32_t par = 0;
            EXPECT_EQ(dir_usage_parallel(root.c_str(), &par, 8), seq_rc) << round;
            EXPECT_EQ(par, seq) << "round " << round;
        }
        // Then a dangling link somewhere new: in the start directory, in
        // the wide one, or in another.
        std::string where = round % 3 == 0   ? "."
                            : round % 3 == 1 ? wide
                                             : dirs[rng() % dirs.size()];
        // The round number keeps the names apart, as directories come up again: the start
        // directory after rounds 0 and 3, the wide one after 1 and 4.
        link("missing", where + "/dangling" + std::to_string(round));
    }
}

// The recount resolves links itself, one component at a time; it must
// agree with the kernel's resolution that start-up's walk leaves them to.
struct link_case {
    const char *name;
    const char *target; // of the link "l" in the directory "in/deeper"
    bool fails;         // the walk fails at it
};

// GoogleTest finds this through the namespace of its argument, so it has to stay in the one that
// holds link_case.
void PrintTo(const link_case &c, std::ostream *os)
{
    *os << c.name;
}

class LinkResolution : public TempTree, public ::testing::WithParamInterface<link_case>
{
};

TEST_P(LinkResolution, AgreesWithTheKernel)
{
    const link_case &c = GetParam();
    for (const char *d : {"in", "in/deeper", "other", "other/sub"})
        dir(d);
    // Sizes in separate digits tell what was counted: in/a gives 3, the files beside the link 1000
    // + 2000 + 4000, and the link's target adds its own. Absolute reaches other/sub and gives
    // 7703, ToALinkToAFile 7053.
    file("in/a", 3);
    file("other/b", 50);
    file("other/sub/c", 700);
    link("b", "other/to_b");
    link("sub", "other/to_sub");
    // These two name each other, so resolving either never arrives at a file.
    link("loop2", "other/loop1");
    link("loop1", "other/loop2");
    std::string target = c.target;
    // The tree's path is known only at run time; the four letters ROOT stand for it in the table.
    if (target.rfind("ROOT", 0) == 0)
        target = root + target.substr(4);
    link(target, "in/deeper/l");
    for (int i = 0; i < 3; i++)
        file("in/deeper/f" + std::to_string(i), 1000 << i);

    // Only "in" is walked, and what its link leads to; the loops in
    // "other" are met only through the link.
    std::string walked = at("in");
    uint32_t seq = 0;
    int seq_rc = dir_usage(walked.c_str(), &seq);
    EXPECT_EQ(seq_rc, c.fails ? -1 : 0);
    for (unsigned threads : {1u, 4u}) {
        uint32_t par = 0;
        EXPECT_EQ(dir_usage_parallel(walked.c_str(), &par, threads), seq_rc) << threads;
        EXPECT_EQ(par, seq) << threads;
    }
}

// Relative targets start at in/deeper, where the link lies, so two steps up reach the root of the
// tree. Of the failing ones, a slash behind a file or a path through it needs a directory, missing
// does not exist, the loop has no end, and one step up from in/deeper is in, which holds the link
// itself.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkResolution,
    ::testing::Values(link_case{"Absolute", "ROOT/other/sub", false},
                      link_case{"RelativeClimbing", "../../other/sub/c", false},
                      link_case{"ThroughALinkedDirectory", "../../other/to_sub/c", false},
                      link_case{"ToALinkToAFile", "../../other/to_b", false},
                      link_case{"DotsAndSlashes", ".//..//../other/./sub/", false},
                      link_case{"TrailingSlashOnAFile", "../../other/b/", true},
                      link_case{"Dangling", "../../other/missing", true},
                      link_case{"ThroughAFile", "../../other/b/x", true},
                      link_case{"Loop", "../../other/loop1", true},
                      link_case{"Ancestor", "..", true}),
    [](const ::testing::TestParamInfo<link_case> &info) { return std::string(info.param.name); });

// The thread ids of this process.
std::set<std::string> threads_now()
{
    // The entries of task are named by thread ID. If the directory cannot be opened the set stays
    // empty, and the checks for helpers in the tests then fail.
    std::set<std::string> ids;
    DIR *d = opendir("/proc/self/task");
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            ids.insert(e->d_name);
    if (d != nullptr)
        closedir(d);
    return ids;
}

TEST_F(ParallelWalkEdges, HelpersAreStartedOnceAndKeptBetweenWalks)
{
    for (int d = 0; d < 50; d++) {
        std::string sub = "d" + std::to_string(d);
        dir(sub);
        for (int f = 0; f < 10; f++)
            close(open(at(sub + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644));
    }
    uint32_t sum = 0;
    ASSERT_EQ(dir_usage_parallel(root.c_str(), &sum, 8), 0);
    // The set holds the main thread too, so a single helper makes it 2. Comparing IDs, not just
    // their number, also shows a helper that ended and was replaced.
    std::set<std::string> helpers = threads_now();
    EXPECT_GT(helpers.size(), 1u) << "no helper thread stayed after the walk";
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(dir_usage_parallel(root.c_str(), &sum, 8), 0);
    EXPECT_EQ(threads_now(), helpers) << "helpers were started anew";
}

// The context switches of each helper of the pool, by thread id.
std::map<std::string, long> helper_switches()
{
    std::map<std::string, long> out;
    for (const std::string &id : threads_now()) {
        std::string task = "/proc/self/task/" + id;
        std::ifstream comm(task + "/comm");
        std::string name;
        // A thread may end after it was listed; its comm then cannot be read and it is left out.
        // Linux keeps 15 characters of a thread's name, so walk_helper_name has to fit in that to
        // match.
        if (!std::getline(comm, name) || name != walk_helper_name)
            continue;
        std::ifstream status(task + "/status");
        long sum = 0;
        // Two lines match, voluntary_ctxt_switches and nonvoluntary_ctxt_switches: 12 and 3 give
        // 15.
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                sum += std::stol(line.substr(line.find(':') + 1));
        out[id] = sum;
    }
    return out;
}

// True once every helper sleeps, waiting for work.
bool helpers_asleep()
{
    // With no helper at all the result is true as well, so the caller first makes sure that there
    // is one.
    for (const auto &[id, switches] : helper_switches()) {
        std::ifstream stat("/proc/self/task/" + id + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter stands two places behind the parenthesis that closes the name, as in
        // 123 (name) S. The last one is searched for because the name may hold parentheses itself.
        std::size_t paren = text.rfind(')');
        if (paren == std::string::npos || text.compare(paren + 2, 1, "S") != 0)
            return false;
    }
    return true;
}

struct wake_case {
    const char *name;
    int dirs, files; // files in each directory
    bool helpers_work;
};

void PrintTo(const wake_case &c, std::ostream *os)
{
    *os << c.name;
}

class HelperWakeUps : public TempTree, public ::testing::WithParamInterface<wake_case>
{
};

// A small tree costs less to walk than waking a helper would: the walking
// thread walks it alone. A large one still goes to the helpers.
TEST_P(HelperWakeUps, OnlyForTreesWorthIt)
{
    const wake_case &c = GetParam();
    for (int d = 0; d < c.dirs; d++) {
        std::string sub = "d" + std::to_string(d);
        dir(sub);
        for (int f = 0; f < c.files; f++)
            file(sub + "/f" + std::to_string(f), 10);
    }
    const uint32_t expected = 10u * static_cast<uint32_t>(c.dirs * c.files);
    uint32_t sum = 0;
    // This walk comes before the measured ones so that the pool has its helpers, even for the
    // empty tree.
    ASSERT_EQ(dir_usage_parallel(root.c_str(), &sum, 8), 0);
    ASSERT_FALSE(helper_switches().empty()) << "no helper started";
    // Time only to tell a helper that never goes to sleep.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!helpers_asleep() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Measuring before they sleep would count the switch of going to sleep as a wake-up.
    ASSERT_TRUE(helpers_asleep()) << "the helpers are still awake after a minute";

    // A thread that stays asleep has no context switches, so a changed count means that the helper
    // ran.
    std::map<std::string, long> before = helper_switches();
    for (int i = 0; i < 20; i++) {
        sum = 0;
        ASSERT_EQ(dir_usage_parallel(root.c_str(), &sum, 8), 0);
        ASSERT_EQ(sum, expected);
    }
    std::map<std::string, long> after = helper_switches();
    int woken = 0;
    // The ID is looked for first: after[id] would add a missing one with 0 and could count a
    // helper that ended as woken.
    for (const auto &[id, switches] : before)
        woken += after.count(id) != 0 && after[id] != switches ? 1 : 0;
    if (c.helpers_work)
        EXPECT_GT(woken, 0) << "no helper took part in 20 walks";
    else
        EXPECT_EQ(woken, 0) << "helpers woke for 20 walks of " << c.dirs * (c.files + 1)
                            << " entries";
}

// Counted with their directories, the trees have 0, 65, 168 and 4040 entries below the root: 8
// directories of 20 files give 8 * 21 = 168.
INSTANTIATE_TEST_SUITE_P(
    Trees, HelperWakeUps,
    ::testing::Values(wake_case{"Empty", 0, 0, false}, wake_case{"Flat64", 1, 64, false},
                      wake_case{"FewDirectories", 8, 20, false}, wake_case{"Large", 40, 100, true}),
    [](const ::testing::TestParamInfo<wake_case> &info) { return std::string(info.param.name); });

TEST_F(ParallelWalkEdges, ThreadsFollowTheCpusThisProcessMayUse)
{
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first CPU of the saved mask, not simply CPU 0, which this process may not be
    // allowed to use.
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // A failed EXPECT still goes on to restore the mask, which would otherwise stay in force for
    // later tests in this process.
    EXPECT_EQ(walk_threads(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    // The number of threads is capped at 8: 4 CPUs give 4, 16 give 8.
    unsigned all = static_cast<unsigned>(CPU_COUNT(&saved));
    EXPECT_EQ(walk_threads(), all < 8 ? all : 8u);
}

} // namespace
