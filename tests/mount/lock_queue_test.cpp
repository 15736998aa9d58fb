// Requests that libfuse's path-lock queue could keep waiting for ever: a
// rename queued behind a reader while a writer waits on a common ancestor,
// and a rename whose two names are one node of libfuse's tree. Each call
// must end, with what the same call gives on a plain directory. A call
// still waiting after a generous bound is a hang: the connection is
// aborted through fusectl so that the test ends and names the stuck calls.
#include "mount_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using clock_type = std::chrono::steady_clock;

// Seconds after which the calls of a case that have not ended are taken as
// hung; each call here takes milliseconds once nothing holds it, and a
// whole case a few seconds on the slowest emulated guest.
int hang_bound_s()
{
    const char *t = std::getenv("QUOTA_MOUNT_TIMEOUT");
    return std::max(300, t != nullptr ? std::atoi(t) : 0);
}

// One system call in a child process of its own, which a hang cannot stop.
struct call {
    std::string what;
    pid_t pid = -1;
    int result = -1; // 0 or the errno, once ended
};

call start_call(const std::string &what, const std::function<int()> &fn)
{
    call c{what};
    c.pid = fork();
    if (c.pid == 0)
        _exit(fn());
    return c;
}

// Whether every call ended before the deadline; records their results.
bool wait_calls(std::vector<call *> calls, clock_type::time_point deadline)
{
    for (;;) {
        bool all = true;
        for (call *c : calls) {
            if (c->pid < 0)
                continue;
            int status = 0;
            if (waitpid(c->pid, &status, WNOHANG) == c->pid) {
                c->result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                c->pid = -1;
            } else {
                all = false;
            }
        }
        if (all)
            return true;
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Stops pid and waits until every one of its threads is stopped. kill
// returns before that: the thread the signal wakes sets the stop for the
// others only once it runs, and on busy CPUs another thread meanwhile
// reads and answers the next request.
bool stop_all_threads(pid_t pid, clock_type::time_point deadline)
{
    if (kill(pid, SIGSTOP) != 0)
        return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
        bool all = true;
        DIR *dir = opendir(tasks.c_str());
        if (dir == nullptr)
            return false;
        while (struct dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream stat_file(tasks + "/" + e->d_name + "/stat");
            std::string line;
            std::getline(stat_file, line);
            // The state follows the command's closing parenthesis.
            const std::size_t end = line.rfind(')');
            if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T')
                all = false;
        }
        closedir(dir);
        if (all)
            return true;
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string stuck(const std::vector<call *> &calls)
{
    std::string s;
    for (call *c : calls)
        if (c->pid >= 0)
            s += " [" + c->what + "]";
    return s;
}

int errno_of(int rc)
{
    return rc < 0 ? errno : 0;
}

int stat_errno(const std::string &path)
{
    struct stat st;
    return errno_of(lstat(path.c_str(), &st));
}

int rename_errno(const std::string &from, const std::string &to)
{
    return errno_of(rename(from.c_str(), to.c_str()));
}

int rmdir_errno(const std::string &path)
{
    return errno_of(rmdir(path.c_str()));
}

std::string errname(int e)
{
    return e == 0 ? "success" : std::strerror(e);
}

class LockQueueBase : public MountTest
{
  protected:
    unsigned connection = 0; // the mount's fusectl directory
    std::vector<pid_t> children;

    bool mount_here(const std::vector<std::string> &options)
    {
        if (!mount(1000000000, options))
            return false;
        struct stat st;
        if (stat(mnt.c_str(), &st) != 0)
            return false;
        connection = minor(st.st_dev);
        return true;
    }

    // Frees every request of the mount and ends the daemon.
    void abort_mount()
    {
        std::string dir = "/sys/fs/fuse/connections";
        std::string abort_file = dir + "/" + std::to_string(connection) + "/abort";
        if (access(abort_file.c_str(), W_OK) != 0)
            ::mount("fusectl", dir.c_str(), "fusectl", 0, nullptr);
        std::ofstream(abort_file) << "1\n";
        if (daemon_pid() > 0)
            kill(daemon_pid(), SIGKILL);
    }

    // Waits for the calls; on a hang, aborts the mount, reaps them and
    // fails naming them.
    void expect_all_end(const std::vector<call *> &calls, clock_type::time_point deadline)
    {
        if (wait_calls(calls, deadline))
            return;
        std::string names = stuck(calls);
        abort_mount();
        wait_calls(calls, clock_type::now() + std::chrono::seconds(30));
        ADD_FAILURE() << "still waiting after " << hang_bound_s() << " s:" << names;
    }

    // Waits until the daemon's debug output holds text.
    bool output_shows(const std::string &text, clock_type::time_point deadline)
    {
        while (output().find(text) == std::string::npos) {
            if (clock_type::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

// A reader held inside the daemon (a lookup below a FUSE mount in the source
// whose daemon is stopped) keeps read locks on G, a and x. A rename of x
// then queues for its first path; a request ending meanwhile wakes the
// queue; an rmdir of G queues as a writer on G. Once the reader ends, the
// rename and the rmdir must both run. Only the multi-threaded loop has
// several requests in the daemon at once.
class LockQueue : public LockQueueBase
{
  protected:
    pid_t inner_pid = -1;
    std::string inner_src;

    void TearDown() override
    {
        if (inner_pid > 0) {
            kill(inner_pid, SIGCONT);
            for (const char *at : {"G/a/x/in", "G/b/x/in"})
                umount2(in_src(at).c_str(), MNT_DETACH);
            kill(inner_pid, SIGTERM);
            int status = 0;
            waitpid(inner_pid, &status, 0);
        }
        MountTest::TearDown();
    }

    // quota itself as the FUSE mount inside the source.
    bool start_inner(const std::string &point)
    {
        inner_src = base + "/inner_src";
        if (mkdir(inner_src.c_str(), 0755) != 0)
            return false;
        std::string bin = quota_binary();
        inner_pid = fork();
        if (inner_pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(bin.c_str(), bin.c_str(), "--src", inner_src.c_str(), "--size", "1000000",
                  point.c_str(), "-f", static_cast<char *>(nullptr));
            _exit(127);
        }
        struct stat outer, inner;
        auto deadline = clock_type::now() + std::chrono::seconds(hang_bound_s());
        while (clock_type::now() < deadline) {
            if (stat(base.c_str(), &outer) == 0 && stat(point.c_str(), &inner) == 0 &&
                inner.st_dev != outer.st_dev)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(LockQueue, RenameQueuedBehindAReaderAndRmdirOfTheirAncestorBothEnd)
{
    REQUIRE_FUSE();
    for (const char *d : {"G", "G/a", "G/a/x", "G/a/x/in", "G/b"})
        ASSERT_EQ(mkdir(in_src(d).c_str(), 0755), 0) << d;

    // The same calls on a plain directory.
    std::string ref = base + "/ref";
    for (const char *d : {"", "/G", "/G/a", "/G/a/x", "/G/a/x/in", "/G/b"})
        ASSERT_EQ(mkdir((ref + d).c_str(), 0755), 0) << d;
    int want_stat = stat_errno(ref + "/G/a/x/in/nothing");
    int want_rename = rename_errno(ref + "/G/a/x", ref + "/G/b/x");
    int want_rmdir = rmdir_errno(ref + "/G");

    ASSERT_TRUE(start_inner(in_src("G/a/x/in")));
    // The kernel keeps its entries however slowly the steps follow: one
    // revalidated would be the request held in the stopped mount instead.
    ASSERT_TRUE(mount_here({"-d", "-o", "entry_timeout=600,attr_timeout=600"})) << output();
    ASSERT_EQ(stat_errno(in_mnt("G/a/x/in")), 0);
    auto deadline = clock_type::now() + std::chrono::seconds(hang_bound_s());
    ASSERT_TRUE(stop_all_threads(inner_pid, deadline));
    call reader =
        start_call("stat G/a/x/in/nothing", [&] { return stat_errno(in_mnt("G/a/x/in/nothing")); });
    bool held = output_shows("LOOKUP /G/a/x/in/nothing", deadline);
    call mv = start_call("mv G/a/x G/b/x",
                         [&] { return rename_errno(in_mnt("G/a/x"), in_mnt("G/b/x")); });
    bool queued = held && output_shows("QUEUE PATH1", deadline);
    // Any request that ends wakes the queue.
    call wake = start_call("stat wake", [&] { return stat_errno(in_mnt("wake")); });
    wait_calls({&wake}, deadline);
    call rm = start_call("rmdir G", [&] { return rmdir_errno(in_mnt("G")); });
    bool writer_queued = queued && output_shows("\nQUEUE PATH ", deadline);
    kill(inner_pid, SIGCONT);

    expect_all_end({&reader, &mv, &wake, &rm}, deadline);
    EXPECT_TRUE(held && queued && writer_queued)
        << "the reader held the lookup: " << held << ", the rename queued: " << queued
        << ", the rmdir queued: " << writer_queued;
    EXPECT_EQ(errname(reader.result), errname(want_stat));
    EXPECT_EQ(errname(mv.result), errname(want_rename));
    EXPECT_EQ(errname(rm.result), errname(want_rmdir));
    EXPECT_EQ(wake.result, ENOENT);
    EXPECT_EQ(stat_errno(in_src("G/b/x/in")), 0);
    EXPECT_EQ(stat_errno(in_src("G/a/x")), ENOENT);
}

// Requests held inside the daemon hold up no other: a dozen lookups below
// the stopped inner mount, each in a directory of its own (the kernel lets
// one lookup at a time into a directory of this mount), are each read while
// the ones before them are held, and calls elsewhere in the mount end
// meanwhile, with the answers a free mount gives.
class HeldRequests : public LockQueue
{
  protected:
    std::vector<std::string> binds;

    void TearDown() override
    {
        if (inner_pid > 0)
            kill(inner_pid, SIGCONT);
        for (const std::string &at : binds)
            umount2(at.c_str(), MNT_DETACH);
        LockQueue::TearDown();
    }
};

TEST_F(HeldRequests, EachHeldLookupIsReadAndTheRestEnd)
{
    REQUIRE_FUSE();
    const int held_count = 12;
    ASSERT_EQ(mkdir(in_src("in").c_str(), 0755), 0);
    ASSERT_TRUE(start_inner(in_src("in")));
    for (int i = 0; i < held_count; i++) {
        const std::string at = in_src("in" + std::to_string(i));
        ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
        ASSERT_EQ(::mount(in_src("in").c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0)
            << at << ": " << std::strerror(errno);
        binds.push_back(at);
    }
    write_file(in_src("f"), "kept");
    // As above: the kernel keeps its entries of the inner mounts.
    ASSERT_TRUE(mount_here({"-d", "-o", "entry_timeout=600,attr_timeout=600"})) << output();
    for (int i = 0; i < held_count; i++)
        ASSERT_EQ(stat_errno(in_mnt("in" + std::to_string(i))), 0);
    auto deadline = clock_type::now() + std::chrono::seconds(hang_bound_s());
    ASSERT_TRUE(stop_all_threads(inner_pid, deadline));

    std::vector<call> held;
    bool all_read = true;
    for (int i = 0; i < held_count && all_read; i++) {
        const std::string name = "in" + std::to_string(i) + "/h";
        held.push_back(start_call("stat " + name, [&] { return stat_errno(in_mnt(name)); }));
        all_read = output_shows("LOOKUP /" + name + "\n", deadline);
    }
    call look = start_call("stat f", [&] { return stat_errno(in_mnt("f")); });
    call list = start_call("ls", [&] {
        DIR *dir = opendir(mnt.c_str());
        int known = 0;
        while (struct dirent *e = dir != nullptr ? readdir(dir) : nullptr)
            for (const char *name : {"f", "in0", "used_size", "total_size"})
                known += std::strcmp(e->d_name, name) == 0;
        if (dir != nullptr)
            closedir(dir);
        return known == 4 ? 0 : EINVAL;
    });
    call write = start_call("write g", [&] {
        write_file(in_mnt("g"), "0123456789");
        return read_file(in_mnt("g")) == "0123456789" ? 0 : EIO;
    });
    call report = start_call("cat used_size", [&] { return used_size().empty() ? EIO : 0; });
    std::vector<call *> others{&look, &list, &write, &report};
    bool others_ended = all_read && wait_calls(others, deadline);
    int still_held = 0;
    for (call &c : held) {
        siginfo_t info{};
        waitid(P_PID, c.pid, &info, WEXITED | WNOHANG | WNOWAIT);
        still_held += info.si_pid == 0;
    }
    kill(inner_pid, SIGCONT);

    std::vector<call *> all = others;
    for (call &c : held)
        all.push_back(&c);
    expect_all_end(all, deadline);
    EXPECT_TRUE(all_read) << "read while the others were held: " << held.size() - 1 << " of "
                          << held_count;
    EXPECT_TRUE(others_ended);
    if (all_read) {
        EXPECT_EQ(still_held, held_count) << "the inner mount did not hold the lookups";
    }
    for (call *c : others)
        EXPECT_EQ(errname(c->result), errname(0)) << c->what;
    for (call &c : held)
        EXPECT_EQ(errname(c.result), errname(ENOENT)) << c.what;
    EXPECT_EQ(read_file(in_src("g")), "0123456789");
}

// The kernel's rename target is looked up afresh; when the source changed
// the name's type behind the mount, the kernel holds the old node under
// the first name and a new one under the second, both one node of
// libfuse's tree. A rename of such a name onto itself does nothing on the
// source, and must do nothing here too, on both loops.
enum class kind { file, link, fifo };

struct swap_case {
    const char *name;
    kind before;
    kind after;
    bool single_thread;
};

void PrintTo(const swap_case &c, std::ostream *os)
{
    *os << c.name;
}

void make(kind k, const std::string &path)
{
    switch (k) {
    case kind::file:
        close(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
        break;
    case kind::link:
        ASSERT_EQ(symlink("t", path.c_str()), 0) << path;
        break;
    case kind::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
        break;
    }
}

mode_t type_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

class SelfRename : public LockQueueBase, public ::testing::WithParamInterface<swap_case>
{
};

TEST_P(SelfRename, OntoItselfAfterTheNameChangedTypeInTheSourceEnds)
{
    REQUIRE_FUSE();
    const swap_case &c = GetParam();
    // A link points to the file t beside it.
    ASSERT_EQ(mkdir(in_src("fz").c_str(), 0755), 0);
    make(kind::file, in_src("fz/t"));
    make(c.before, in_src("fz/n"));

    std::string ref = base + "/ref";
    ASSERT_EQ(mkdir(ref.c_str(), 0755), 0);
    make(kind::file, ref + "/t");
    make(c.after, ref + "/n");
    int want = rename_errno(ref + "/n", ref + "/n");

    // Entries stay cached long enough for the first lookup to find the old node.
    std::vector<std::string> options = {"-o", "entry_timeout=600,attr_timeout=600"};
    if (c.single_thread)
        options.push_back("-s");
    ASSERT_TRUE(mount_here(options)) << output();
    ASSERT_EQ(stat_errno(in_mnt("fz/n")), 0);
    ASSERT_EQ(unlink(in_src("fz/n").c_str()), 0);
    make(c.after, in_src("fz/n"));
    mode_t type = type_of(in_src("fz/n"));

    auto deadline = clock_type::now() + std::chrono::seconds(hang_bound_s());
    call mv =
        start_call("mv fz/n fz/n", [&] { return rename_errno(in_mnt("fz/n"), in_mnt("fz/n")); });
    expect_all_end({&mv}, deadline);
    EXPECT_EQ(errname(mv.result), errname(want));
    EXPECT_EQ(type_of(in_src("fz/n")), type);
    // The daemon still answers.
    if (mv.pid < 0 && mv.result == want) {
        EXPECT_EQ(stat_errno(in_mnt("fz/n")), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SelfRename,
    ::testing::Values(swap_case{"FileToLink", kind::file, kind::link, false},
                      swap_case{"FileToLinkSingleThreaded", kind::file, kind::link, true},
                      swap_case{"LinkToFile", kind::link, kind::file, false},
                      swap_case{"LinkToFileSingleThreaded", kind::link, kind::file, true},
                      swap_case{"FileToFifo", kind::file, kind::fifo, false},
                      swap_case{"FileToFifoSingleThreaded", kind::file, kind::fifo, true}),
    [](const ::testing::TestParamInfo<swap_case> &info) { return std::string(info.param.name); });

} // namespace
