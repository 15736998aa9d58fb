// Removals mark the count stale; readers wait for a walk that covers them.
#include "accounting.h"
#include "state.h"
#include "tree_fixture.h"
#include "walk.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{

const char unlink_warning[] = "Warning: failed to update cur_size when unlink";
const char rmdir_warning[] = "Warning: failed to update cur_size when rmdir";
const char truncate_warning[] = "Warning: failed to update cur_size when truncate";

using StaleCount = TempTree;

// What fn printed on standard output.
template <typename Fn> std::string stdout_of(Fn fn)
{
    std::fflush(stdout);
    char tmpl[] = "/tmp/quota-stdout-XXXXXX";
    int fd = mkstemp(tmpl);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::ifstream in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(tmpl);
    return ss.str();
}

TEST_F(StaleCount, AReaderAfterAMarkSeesTheRemoval)
{
    file("a", 300);
    file("b", 200);
    source_dir = root.c_str();
    ASSERT_EQ(recount_now(), 0);
    ASSERT_EQ(cur_size.load(), 500u);
    {
        tree_change change;
        ASSERT_EQ(unlink(at("a").c_str()), 0);
        mark_stale(unlink_warning);
    }
    EXPECT_EQ(fresh_count(), 200u);
    {
        tree_change change;
        ASSERT_EQ(truncate(at("b").c_str(), 7), 0);
        mark_stale(truncate_warning);
    }
    // The gate's way: made fresh before its tree change.
    quota_size = 6;
    await_fresh_count();
    {
        tree_change change;
        EXPECT_TRUE(over_quota());
    }
    EXPECT_EQ(cur_size.load(), 7u);
}

TEST_F(StaleCount, MarksNobodyReadsAreWalkedInTheBackground)
{
    file("a", 1000);
    source_dir = root.c_str();
    ASSERT_EQ(recount_now(), 0);
    {
        tree_change change;
        ASSERT_EQ(truncate(at("a").c_str(), 10), 0);
        mark_stale(truncate_warning);
    }
    uint32_t seen = cur_size.load();
    // The bound only tells a walk that never comes.
    for (int i = 0; i < 12000 && seen != 10u; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = cur_size.load();
    }
    EXPECT_EQ(seen, 10u);
    // Settled before the tree goes, so no later test walks it.
    await_fresh_count();
}

TEST_F(StaleCount, AFailedWalkPrintsEveryMarksWarningInOrder)
{
    file("a", 5);
    link("missing", "dangling");
    source_dir = root.c_str();
    const char *marks[] = {unlink_warning,   unlink_warning, truncate_warning,
                           rmdir_warning,    unlink_warning, unlink_warning,
                           truncate_warning, rmdir_warning,  rmdir_warning};
    std::string expected;
    for (const char *w : marks)
        expected += std::string(w) + "\n";
    std::string printed = stdout_of([&] {
        for (const char *w : marks) {
            tree_change change;
            mark_stale(w);
        }
        await_fresh_count();
    });
    EXPECT_EQ(printed, expected);
    // Covered marks are not printed again by later walks.
    printed = stdout_of([&] {
        {
            tree_change change;
            mark_stale(rmdir_warning);
        }
        await_fresh_count();
    });
    EXPECT_EQ(printed, std::string(rmdir_warning) + "\n");
}

TEST_F(StaleCount, ConcurrentRemovalsWritesAndReadersEndOnTheFreshSum)
{
    for (int t = 0; t < 4; t++)
        dir("d" + std::to_string(t));
    for (int i = 0; i < 200; i++)
        file("d" + std::to_string(i % 4) + "/f" + std::to_string(i), i);
    source_dir = root.c_str();
    ASSERT_EQ(recount_now(), 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // Removers: the removal and its mark inside a tree change, as the handlers do.
        threads.emplace_back([&, t] {
            for (int i = t; i < 200; i += 4) {
                tree_change change;
                unlink(at("d" + std::to_string(t) + "/f" + std::to_string(i)).c_str());
                mark_stale(unlink_warning);
            }
        });
    }
    for (int t = 0; t < 2; t++) {
        // Writers: a growing file each, adjusted as the write path does.
        threads.emplace_back([&, t] {
            std::string path = at("grow" + std::to_string(t));
            for (off_t size = 1; !stop; size++) {
                await_fresh_count();
                tree_change change;
                uint32_t before = 0;
                struct stat st {
                };
                if (stat(path.c_str(), &st) == 0)
                    before = static_cast<uint32_t>(st.st_size);
                int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
                ASSERT_EQ(ftruncate(fd, size), 0);
                close(fd);
                write_adjust(before, static_cast<uint32_t>(size));
            }
        });
    }
    std::atomic<long> reads{0};
    threads.emplace_back([&] {
        while (!stop) {
            fresh_count();
            reads++;
        }
    });
    for (int t = 0; t < 4; t++)
        threads[static_cast<std::size_t>(t)].join();
    stop = true;
    for (std::size_t t = 4; t < threads.size(); t++)
        threads[t].join();

    uint32_t counted = fresh_count();
    uint32_t walked = 0;
    ASSERT_EQ(dir_usage(root.c_str(), &walked), 0);
    EXPECT_EQ(counted, walked) << reads.load() << " reads";
}

// The sanitizers' runtimes need threads of their own.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)

// The child's check, in a process that cannot start threads: 0 when the
// reader walked for itself and got the right count.
int count_without_threads(const std::string &root)
{
    pthread_t t;
    if (pthread_create(
            &t, nullptr, [](void *) -> void * { return nullptr; }, nullptr) != EAGAIN)
        return 2;
    source_dir = root.c_str();
    if (recount_now() != 0)
        return 3;
    uint32_t before = cur_size.load();
    if (unlink((root + "/gone").c_str()) != 0)
        return 4;
    {
        tree_change change;
        mark_stale(unlink_warning);
    }
    return fresh_count() == before - 100 ? 0 : 5;
}

// What the child reported, or why there was none.
struct no_threads_outcome {
    std::string skipped;
    int status = -1;
};
no_threads_outcome no_threads;

// Forks the child before any test runs, while this process has no thread
// (and so no lock held) that the child could inherit.
class NoThreadsCheck : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        if (geteuid() != 0) {
            no_threads.skipped = "needs root to run a process as nobody";
            return;
        }
        char tmpl[] = "/tmp/quota-nothreads-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            no_threads.skipped = "no scratch directory";
            return;
        }
        std::string root = tmpl;
        chmod(tmpl, 0777);
        for (auto [name, size] : {std::pair{"a", 300}, std::pair{"gone", 100}}) {
            int fd = open((root + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) {
                if (ftruncate(fd, size) != 0)
                    no_threads.skipped = "cannot size the files";
                close(fd);
            }
        }
        pid_t pid = fork();
        if (pid == 0) {
            // One process of its own user and a limit of one: no thread starts.
            struct rlimit one = {1, 1};
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
                setrlimit(RLIMIT_NPROC, &one) != 0)
                _exit(120);
            int rc = 6;
            try {
                rc = count_without_threads(root);
            } catch (...) {
            }
            _exit(rc);
        }
        waitpid(pid, &no_threads.status, 0);
        std::system(("rm -rf '" + root + "'").c_str());
    }
};

::testing::Environment *const no_threads_check =
    ::testing::AddGlobalTestEnvironment(new NoThreadsCheck);

TEST(StaleCountWithoutThreads, TheReaderWalksItself)
{
    if (!no_threads.skipped.empty()) {
        const char *ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true")
            FAIL() << no_threads.skipped;
        GTEST_SKIP() << no_threads.skipped;
    }
    ASSERT_TRUE(WIFEXITED(no_threads.status)) << "the child was killed";
    // 2: a thread could still start; 3: the walk failed; 4: the removal
    // failed; 5: the count was wrong; 6: an exception left the accounting;
    // 120: the child could not be set up.
    EXPECT_EQ(WEXITSTATUS(no_threads.status), 0);
}

#endif

} // namespace
