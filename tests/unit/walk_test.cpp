#include "tree_fixture.h"
#include "walk.h"

#include <sys/wait.h>

namespace
{

class Walk : public TempTree
{
  protected:
    // Returns dir_usage's result; the sum goes to *sum.
    int usage(uint32_t *sum, const std::string &rel = "") const
    {
        *sum = 0;
        return dir_usage(rel.empty() ? root.c_str() : at(rel).c_str(), sum);
    }
};

TEST_F(Walk, EmptyTreeCountsZero)
{
    uint32_t sum = 99;
    EXPECT_EQ(usage(&sum), 0);
    EXPECT_EQ(sum, 0u);
}

TEST_F(Walk, DoesNotClearTheTotal)
{
    file("a", 5);
    uint32_t sum = 100;
    EXPECT_EQ(dir_usage(root.c_str(), &sum), 0);
    EXPECT_EQ(sum, 105u);
}

TEST_F(Walk, CountsApparentSizesAtAnyDepthAndDotNames)
{
    file(".profile", 3);
    file("..x", 4);
    dir("d");
    dir("d/e");
    file("d/e/f", 1000);
    file("d/sparse", 1 << 20);
    uint32_t sum;
    EXPECT_EQ(usage(&sum), 0);
    EXPECT_EQ(sum, 3u + 4u + 1000u + (1u << 20));
}

TEST_F(Walk, LargeSparseFileCountsModulo2To32)
{
    file("big", 5LL << 30);
    uint32_t sum;
    EXPECT_EQ(usage(&sum), 0);
    EXPECT_EQ(sum, 1073741824u);
}

TEST_F(Walk, HundredEmptyDirectoriesCountZero)
{
    for (int i = 0; i < 100; i++)
        dir("d" + std::to_string(i));
    uint32_t sum;
    EXPECT_EQ(usage(&sum), 0);
    EXPECT_EQ(sum, 0u);
}

TEST_F(Walk, LinksAreFollowed)
{
    file("target", 10);
    link("target", "to_file");
    dir("d");
    file("d/x", 7);
    link("d", "to_dir");
    mkfifo(at("fifo").c_str(), 0644);
    uint32_t sum;
    EXPECT_EQ(usage(&sum), 0);
    // The file twice, the directory's contents twice, the FIFO as 0.
    EXPECT_EQ(sum, 10u + 10u + 7u + 7u);
}

TEST_F(Walk, DanglingLinkFailsAndKeepsEntriesFinishedBefore)
{
    // Top-level sizes are powers of two, so the partial sum names exactly
    // which entries were finished before the failing one.
    for (int i = 0; i < 6; i++)
        file("f" + std::to_string(i), 1 << i);
    dir("sub");
    file("sub/inner", 1 << 10);
    link("missing", "sub/dangling");

    uint32_t expected = powers_before("sub");

    int fds = open_fd_count();
    uint32_t sum;
    EXPECT_EQ(usage(&sum), -1);
    EXPECT_EQ(sum, expected);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(Walk, LinkToAncestorFailsWithoutLeakingDescriptors)
{
    dir("a");
    file("a/f", 1);
    link("..", "a/up");
    int fds = open_fd_count();
    uint32_t sum;
    EXPECT_EQ(usage(&sum), -1);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(Walk, ChildPathsPast1024BytesAreCounted)
{
    // Nested directories whose full path passes 1024 bytes, and one whose
    // path stays below: both counted whole.
    std::string name(200, 'n');
    std::string rel;
    for (int i = 0; i < 6; i++) {
        rel += (rel.empty() ? "" : "/") + name;
        dir(rel);
    }
    ASSERT_GT(at(rel).size(), 1024u);
    file(rel + "/deep", 11);
    dir("short");
    dir("short/" + name);
    file("short/" + name + "/ok", 9);
    uint32_t sum;
    EXPECT_EQ(usage(&sum), 0);
    EXPECT_EQ(sum, 20u);
    EXPECT_EQ(usage(&sum, "short"), 0);
    EXPECT_EQ(sum, 9u);
}

TEST_F(Walk, UnreadableDirectoryFails)
{
    dir("locked");
    file("locked/f", 1);
    ASSERT_EQ(chmod(at("locked").c_str(), 0), 0);
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    // Root reads every directory: walk as an ordinary user in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        uint32_t sum = 0;
        _exit(dir_usage(root.c_str(), &sum) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    chmod(at("locked").c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
