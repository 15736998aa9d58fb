// Writing to a report file: however a caller writes, it gets an error at
// once, never a 0-byte write that it would retry for ever, and the text
// stays the same. Every case runs in a child with a deadline, so a caller
// that spins fails the test instead of hanging it.
#include "mount_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int timed_out = -1;
constexpr int killed = -2;
constexpr int deadline_s = 120;

// Runs fn in a child; its result as the exit status, timed_out when the
// child is still running after the deadline (it is killed then), or killed
// when a signal ended it.
int run_bounded(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        _exit(fn());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_s);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return timed_out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : killed;
}

int run_shell(const std::string &shell, const std::string &command)
{
    return run_bounded([&] {
        execl(shell.c_str(), shell.c_str(), "-c", command.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
}

// write(2) results told apart in an exit status.
constexpr int wrote_nothing = 200;
constexpr int wrote_bytes = 201;
constexpr int open_failed = 202;

int write_once(const std::string &path, int flags, std::size_t length)
{
    return run_bounded([&] {
        int fd = open(path.c_str(), flags);
        if (fd < 0)
            return open_failed;
        std::string data(length, '7');
        ssize_t n = write(fd, data.data(), data.size());
        if (n == 0)
            return wrote_nothing;
        if (n > 0)
            return wrote_bytes;
        return errno;
    });
}

class ReportWrite : public MountTest
{
  protected:
    void SetUp() override
    {
        MountTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        make_file(in_src("a"), 1234);
        ASSERT_TRUE(mount(99999)) << output();
    }

    void expect_texts_unchanged()
    {
        // The report texts still tell the count and the quota; no bytes went
        // anywhere else.
        EXPECT_EQ(used_size(), std::to_string(tree_bytes(src)) + "\n");
        EXPECT_EQ(read_file(in_mnt("total_size")), "99999\n");
        EXPECT_EQ(access(in_src("used_size").c_str(), F_OK), -1);
        EXPECT_EQ(access(in_src("total_size").c_str(), F_OK), -1);
    }
};

TEST_F(ReportWrite, ShellRedirectionsAndDdFailAtOnce)
{
    // NAME stands for the file written. Each command must work on an
    // ordinary file through the mount, so that its failure on a report file
    // says something.
    const char *commands[] = {
        "echo x >> NAME",
        "echo x > NAME",
        "printf '%05000d' 1 >> NAME",
        "dd if=/dev/zero of=NAME bs=4 count=1 conv=notrunc 2>/dev/null",
        "dd if=/dev/zero of=NAME bs=4096 count=2 conv=notrunc 2>/dev/null",
        "dd if=/dev/zero of=NAME bs=3 seek=1 count=1 conv=notrunc 2>/dev/null",
    };
    std::vector<std::string> shells = {"/bin/sh"};
    if (access("/bin/bash", X_OK) == 0)
        shells.push_back("/bin/bash");
    write_file(in_mnt("plain"), "");
    for (const std::string &shell : shells) {
        for (const char *text : commands) {
            for (const char *name : {"plain", "used_size", "total_size"}) {
                std::string command = text;
                command.replace(command.find("NAME"), 4, in_mnt(name));
                std::string what = shell + " -c '" + command + "'";
                int status = run_shell(shell, command);
                EXPECT_NE(status, timed_out) << what << " did not return";
                EXPECT_NE(status, killed) << what << " was killed by a signal";
                if (std::string(name) == "plain")
                    EXPECT_EQ(status, 0) << what << " fails on an ordinary file";
                else
                    EXPECT_NE(status, 0) << what << " succeeded";
            }
        }
    }
    expect_texts_unchanged();
}

TEST_F(ReportWrite, PlainWriteReturnsAnError)
{
    const int flag_sets[] = {O_WRONLY, O_RDWR, O_WRONLY | O_APPEND, O_RDWR | O_APPEND};
    for (const char *name : {"used_size", "total_size"}) {
        for (int flags : flag_sets) {
            for (std::size_t length : {std::size_t{1}, std::size_t{4096}, std::size_t{10000}}) {
                int rc = write_once(in_mnt(name), flags, length);
                EXPECT_NE(rc, timed_out) << name << " flags " << flags << " length " << length;
                EXPECT_NE(rc, killed) << name << " flags " << flags << " length " << length;
                EXPECT_NE(rc, open_failed) << name << " flags " << flags;
                EXPECT_NE(rc, wrote_nothing) << name << " flags " << flags << " length " << length;
                EXPECT_NE(rc, wrote_bytes) << name << " flags " << flags << " length " << length;
                EXPECT_NE(rc, 0) << name << " flags " << flags << " length " << length;
            }
        }
    }
    expect_texts_unchanged();
}

TEST_F(ReportWrite, ALongerTextAfterAWritableHandleIsNotCutShort)
{
    // A writable handle reads through the page cache, which takes the short
    // text for the file's size; read-only readers must not be held to it.
    int fd = open(in_mnt("used_size").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[64];
    EXPECT_EQ(read(fd, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "1234\n");
    EXPECT_EQ(write(fd, "1", 1), -1);
    close(fd);
    make_file(in_mnt("b"), 0);
    ASSERT_EQ(truncate(in_mnt("b").c_str(), 1000000), 0);
    EXPECT_EQ(used_size(), "1001234\n");
}

} // namespace
