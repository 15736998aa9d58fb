/*
 * Starts the quota binary as a child process, gives each test its own source tree and mount point
 * under a fresh temporary directory, and offers helpers to build and measure trees. SetUp() makes
 * the directories, a test then fills the source and calls mount(), and TearDown() unmounts before
 * deleting. pid_ ties mount() to unmount(): it holds the child still to be reaped, and -1 once
 * there is none. The child's stdout and stderr go to a log that output() reads back.
 */
#include "mount_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <grp.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr uid_t nobody_id = 65534;

// The guests' runner sets QUOTA_MOUNT_TIMEOUT for its slow emulated
// machines; a mount takes well under a second on a host, and the default
// bound, two minutes, only tells one that never comes.
int mount_timeout_env()
{
    const char *t = std::getenv("QUOTA_MOUNT_TIMEOUT");
    // atoi gives 0 for text that is not a number, so such a value counts as unset.
    return t != nullptr && *t != '\0' ? std::atoi(t) : 0;
}

int mount_timeout_s()
{
    const int t = mount_timeout_env();
    return t > 0 ? t : 120;
}

// The caller must reap the returned pid; a failed fork comes back as -1.
pid_t spawn(const std::vector<std::string> &args, const std::string &log)
{
    std::vector<char *> argv;
    std::string bin = quota_binary();
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    // argv points into the strings of copy and bin, so neither may change or go away before execv.
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // must not run or be flushed twice.
        _exit(127);
    }
    return pid;
}

// Waits for pid up to timeout_s; returns its exit status or -1.
int wait_for(pid_t pid, int timeout_s)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        // A child ended by a signal gives -1, the same as a timeout.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    // Zero keeps nftw walking even when an entry could not be removed.
    return 0;
}

} // namespace

bool on_slow_guest()
{
    return mount_timeout_env() > 30;
}

std::string quota_binary()
{
    const char *env = std::getenv("QUOTA_BIN");
    return env != nullptr && *env != '\0' ? env : QUOTA_BINARY;
}

bool running_in_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::string fuse_unavailable_reason()
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("/dev/fuse is not usable: ") + std::strerror(errno);
    if (geteuid() != 0)
        return "mount tests need root (they unmount with umount2 and switch users)";
    if (access(quota_binary().c_str(), X_OK) != 0)
        return "quota binary not found at " + quota_binary();
    return "";
}

run_result run_quota(const std::vector<std::string> &args, int timeout_s)
{
    char tmpl[] = "/tmp/quota-run-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    run_result r;
    // The child reopens the file mkstemp made, so its output is complete once wait_for has
    // returned.
    r.status = wait_for(spawn(args, tmpl), timeout_s);
    r.output = slurp(tmpl);
    unlink(tmpl);
    return r;
}

// Runs fn in a forked child: changes it makes to variables are lost to the caller, and just the
// low 8 bits of its result come back. 120 means the switch of user failed, -1 that the child did
// not exit normally.
int as_nobody(const std::function<int()> &fn, const std::vector<gid_t> &groups)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Groups and gid go first, because after setuid the process no longer has the right to
        // change them.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(nobody_id) != 0 ||
            setuid(nobody_id) != 0)
            _exit(120);
        _exit(fn());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void MountTest::SetUp()
{
    REQUIRE_FUSE();
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/quota-mnt-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp needs a terminated, writable buffer, as it puts the final name in place of the X's.
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << std::strerror(errno);
    base = buf.data();
    // Reachable by the user nobody in the permission tests.
    chmod(base.c_str(), 0755);
    src = base + "/src";
    mnt = base + "/mnt";
    log_ = base + "/log";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
}

void MountTest::TearDown()
{
    // Must come before remove_tree, which would otherwise walk into the live mount.
    unmount();
    if (!base.empty())
        remove_tree(base);
}

// An unmounted mnt shares its device number with base; a mounted filesystem brings its own.
bool MountTest::mounted() const
{
    struct stat m {
    };
    struct stat b {
    };
    return stat(mnt.c_str(), &m) == 0 && stat(base.c_str(), &b) == 0 && m.st_dev != b.st_dev;
}

bool MountTest::mount(const std::string &quota, const std::vector<std::string> &options)
{
    std::vector<std::string> args = {"--src", src, "--size", quota, mnt, "-f"};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = spawn(args, log_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(mount_timeout_s());
    while (std::chrono::steady_clock::now() < deadline) {
        if (mounted())
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Already reaped here, so unmount() must not wait for this pid again.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout pid_ stays set, and unmount() still ends the child.
    return false;
}

void MountTest::unmount()
{
    if (pid_ < 0)
        return;
    // A busy mount is retried for about 5 seconds (100 times 50 ms), then detached lazily.
    for (int i = 0; i < 100 && mounted(); i++) {
        if (umount2(mnt.c_str(), 0) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (mounted())
        umount2(mnt.c_str(), MNT_DETACH);
    wait_for(pid_, 20);
    pid_ = -1;
}

std::string MountTest::output() const
{
    return slurp(log_);
}

std::string MountTest::read_file(const std::string &path)
{
    return slurp(path);
}

void MountTest::write_file(const std::string &path, const std::string &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
    close(fd);
}

// Sets the length without writing data, so the file is one hole with the given apparent size.
void MountTest::make_file(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(ftruncate(fd, size), 0) << path;
    close(fd);
}

void remove_tree(const std::string &path)
{
    // FTW_DEPTH visits a directory after its contents, when it can be removed; FTW_PHYS removes
    // links without following them.
    nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
}

// Sums apparent sizes, leaving out the directories' own. stat follows links, so a 1000-byte file
// and a link to it add 2000, while a broken link adds nothing. The sum wraps at 4 GiB.
uint32_t tree_bytes(const std::string &path)
{
    struct stat top {
    };
    if (stat(path.c_str(), &top) != 0)
        return 0;
    if (!S_ISDIR(top.st_mode))
        return static_cast<uint32_t>(top.st_size);
    uint32_t sum = 0;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::string child = path + "/" + e->d_name;
        struct stat st {
        };
        if (stat(child.c_str(), &st) != 0)
            continue;
        sum += S_ISDIR(st.st_mode) ? tree_bytes(child) : static_cast<uint32_t>(st.st_size);
    }
    closedir(d);
    return sum;
}

// Depends on readdir order: with a 64-byte file and stop in dir, the result is 64 or 0 depending
// on which is listed first. If stop is absent, the whole directory is summed.
uint32_t bytes_before(const std::string &dir, const std::string &stop)
{
    uint32_t sum = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == stop)
            break;
        if (name != "." && name != "..")
            sum += tree_bytes(dir + "/" + name);
    }
    closedir(d);
    return sum;
}
