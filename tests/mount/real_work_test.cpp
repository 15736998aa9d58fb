// Ordinary work of ordinary users, through a root daemon mounted with
// allow_other and, with the same steps, directly on a copy of the source:
// the exit statuses, the error numbers, and the trees left behind (types,
// modes, owners, sizes) must be the same. Rows that need tools a busybox
// guest lacks (git, GNU cp's options) or kernel features it lacks
// (ns_last_pid) are the suite HostTools.
#include "mount_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uid_t nobody_id = 65534;
// A group the user is given or not, and another user, both plain numbers.
constexpr gid_t group_g = 4242;
constexpr uid_t other_id = 4243;

struct user {
    uid_t uid = nobody_id;
    gid_t gid = nobody_id;
    std::vector<gid_t> groups;
    mode_t umask = 022;
};

// Long enough for a slow emulated guest; only a hang comes near it.
constexpr unsigned work_timeout_s = 240;

// Runs fn as u in a child, in the directory dir; returns what fn wrote,
// then the child's end ("exit N" or "signal N").
std::string run_as(const user &u, const std::string &dir, const std::function<std::string()> &fn)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        alarm(work_timeout_s);
        if (setgroups(u.groups.size(), u.groups.data()) != 0 || setgid(u.gid) != 0 ||
            setuid(u.uid) != 0 || chdir(dir.c_str()) != 0)
            _exit(120);
        umask(u.umask);
        std::string out = fn();
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(p[1], out.data() + done, out.size() - done);
            if (n <= 0)
                _exit(121);
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        out += "exit " + std::to_string(WEXITSTATUS(status));
    else
        out += "signal " + std::to_string(WTERMSIG(status));
    return out;
}

// One line of a log: a step and its errno's name, or 0.
std::string step(const std::string &what, bool ok)
{
    int err = errno;
    return what + "=" + (ok ? "0" : strerrorname_np(err) ? strerrorname_np(err) : "?") + "\n";
}

// Runs a command line with /bin/sh in the current directory, output
// discarded; its exit status.
int sh(const std::string &cmd)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string status_step(const std::string &what, int status)
{
    return what + "=" + std::to_string(status) + "\n";
}

int write_fully(int fd, const char *text)
{
    std::size_t len = std::strlen(text);
    return write(fd, text, len) == static_cast<ssize_t>(len) ? 0 : -1;
}

// Opens path with flags (and mode), writes text, closes: each call's result.
std::string open_write(const std::string &path, int flags, mode_t mode, const char *text)
{
    int fd = open(path.c_str(), flags, mode);
    std::string out = step("open " + path, fd >= 0);
    if (fd < 0)
        return out;
    out += step("write " + path, write_fully(fd, text) == 0);
    out += step("close " + path, close(fd) == 0);
    return out;
}

// Every entry below dir (dir itself as "."), sorted: type, mode, owner,
// group, and the size unless sizes is false. The report files of the mount
// root are left out.
void list_tree(const std::string &dir, const std::string &rel, bool sizes,
               std::vector<std::string> *out)
{
    struct stat st {
    };
    std::string path = rel.empty() ? dir : dir + "/" + rel;
    if (lstat(path.c_str(), &st) != 0) {
        out->push_back(rel + " gone");
        return;
    }
    std::ostringstream line;
    line << (rel.empty() ? "." : rel) << " " << std::oct << st.st_mode << std::dec << " "
         << st.st_uid << ":" << st.st_gid;
    if (sizes && !S_ISDIR(st.st_mode))
        line << " " << st.st_size;
    out->push_back(line.str());
    if (!S_ISDIR(st.st_mode))
        return;
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        out->push_back(rel + " unreadable");
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (rel.empty() && (name == "used_size" || name == "total_size"))
            continue;
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        list_tree(dir, rel.empty() ? name : rel + "/" + name, sizes, out);
}

std::string tree(const std::string &dir, bool sizes)
{
    std::vector<std::string> lines;
    list_tree(dir, "", sizes, &lines);
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

struct row {
    std::string name;
    user as;
    // As root, once: what lies outside both trees (archives, sources of copies).
    std::function<void(const std::string &outside)> prepare;
    // As root, in each tree's top directory before the work.
    std::function<void(const std::string &top)> setup;
    // As the user, in the top directory (the mount's root or the direct
    // copy's); returns the log of what each step gave.
    std::function<std::string(const std::string &outside)> work;
    bool sizes = true;
};

void PrintTo(const row &r, std::ostream *os)
{
    *os << r.name;
}

void make(const std::string &path, const char *text, mode_t mode, uid_t uid, gid_t gid)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        write_fully(fd, text);
        close(fd);
    }
    if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << path << ": " << std::strerror(errno);
}

void make_dir(const std::string &path, mode_t mode, uid_t uid, gid_t gid)
{
    if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), uid, gid) != 0 ||
        chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << path << ": " << std::strerror(errno);
}

// Read-only files (and one directory) to copy and to archive.
void make_read_only_files(const std::string &dir)
{
    make_dir(dir, 0755, 0, 0);
    make(dir + "/r", "read only\n", 0444, 0, 0);
    make(dir + "/x", "#!/bin/sh\nexit 0\n", 0555, 0, 0);
    make(dir + "/o", "owner only\n", 0400, nobody_id, nobody_id);
    make_dir(dir + "/d", 0755, 0, 0);
    make(dir + "/d/r", "deeper\n", 0444, 0, 0);
    make_dir(dir + "/rd", 0555, 0, 0);
}

std::string copy_work(const std::string &outside)
{
    const std::string ro = outside + "/ro";
    std::string log;
    log += status_step("cp r", sh("cp " + ro + "/r " + ro + "/x " + ro + "/o ."));
    log += status_step("cp r again", sh("cp " + ro + "/r ."));
    log += status_step("cp -R", sh("cp -R " + ro + " tree"));
    log += status_step("cp of a copy", sh("cp r r2 && cp tree/d/r r3"));
    log += status_step("cmp", sh("cmp r " + ro + "/r && cmp tree/d/r " + ro + "/d/r"));
    return log;
}

std::string tar_work(const std::string &outside)
{
    std::string log;
    // Without m, tar would set time stamps, which the mount has no entry for.
    log += status_step("tar x", sh("tar xmf " + outside + "/a.tar"));
    log += status_step("tar x again", sh("tar xmf " + outside + "/a.tar"));
    log += status_step("cmp", sh("cmp r " + outside + "/ro/r && cmp d/r " + outside + "/ro/d/r"));
    log += status_step("run", sh("./x"));
    return log;
}

// A copy of /bin/true (busybox's, under its applet name, in the guests).
void make_execute_only(const std::string &top)
{
    char *real = realpath("/bin/true", nullptr);
    ASSERT_NE(real, nullptr);
    make_dir(top + "/bin", 0755, 0, 0);
    std::string cmd = std::string("cp ") + real + " " + top + "/bin/true";
    std::free(real);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(chmod((top + "/bin/true").c_str(), 0711), 0);
}

std::string exec_work(const std::string &)
{
    std::string log;
    pid_t pid = fork();
    if (pid == 0) {
        execl("bin/true", "true", static_cast<char *>(nullptr));
        _exit(errno == EACCES ? 126 : 127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    log += status_step("run", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    int fd = open("bin/true", O_RDONLY);
    log += step("read open", fd >= 0);
    if (fd >= 0)
        close(fd);
    log += step("write open", (fd = open("bin/true", O_WRONLY)) >= 0);
    if (fd >= 0)
        close(fd);
    return log;
}

// Files of another user and of group_g, each with set-ID bits.
void make_set_id_files(const std::string &top)
{
    make_dir(top + "/s", 0755, 0, 0);
    for (const char *name : {"u", "t", "ft"})
        make(top + "/s/" + name, "abcdef", 04770, other_id, group_g);
    make(top + "/s/g", "abcdef", 02770, other_id, group_g);
    make(top + "/s/ug", "abcdef", 06770, other_id, group_g);
    // Set-group-ID without group execute: a mandatory-locking mark, kept.
    make(top + "/s/gn", "abcdef", 02760, other_id, group_g);
    make(top + "/s/a", "abcdef", 02775, other_id, group_g);
    // Not writable by the group: nothing may change.
    make(top + "/s/no", "abcdef", 06755, other_id, group_g);
}

std::string set_id_work(const std::string &)
{
    std::string log;
    for (const char *name : {"s/u", "s/g", "s/ug", "s/gn", "s/no"})
        log += open_write(name, O_WRONLY, 0, "x");
    log += step("truncate s/t", truncate("s/t", 2) == 0);
    int fd = open("s/ft", O_WRONLY);
    log += step("open s/ft", fd >= 0);
    log += step("ftruncate s/ft", ftruncate(fd, 3) == 0);
    close(fd);
    log += open_write("s/a", O_WRONLY | O_APPEND, 0, "appended\n");
    log += step("truncate s/no", truncate("s/no", 0) == 0);
    return log;
}

std::string create_work(const std::string &)
{
    std::string log;
    // Made read-only, written through the descriptor that made it.
    log += open_write("w/ro", O_WRONLY | O_CREAT | O_EXCL, 0444, "through the create\n");
    log += open_write("w/ro2", O_RDWR | O_CREAT, 0400, "no O_EXCL\n");
    // Existing now: the mode decides.
    log += open_write("w/ro", O_WRONLY | O_CREAT, 0444, "again");
    log += open_write("w/ro", O_WRONLY | O_CREAT | O_EXCL, 0444, "again");
    int fd = open("w/f", O_RDWR | O_CREAT | O_EXCL, 0644);
    log += step("open w/f", fd >= 0);
    log += step("write w/f", write_fully(fd, "0123456789") == 0);
    log += step("fchmod w/f", fchmod(fd, 0444) == 0);
    log += step("ftruncate w/f", ftruncate(fd, 3) == 0);
    struct stat st {
    };
    log += step("fstat w/f", fstat(fd, &st) == 0);
    log += "size " + std::to_string(st.st_size) + " mode " + std::to_string(st.st_mode) + "\n";
    log += step("write w/f", write_fully(fd, "more") == 0);
    log += step("close w/f", close(fd) == 0);
    log += step("truncate w/f", truncate("w/f", 0) == 0);
    fd = open("w/new", O_WRONLY | O_CREAT | O_EXCL, 0444);
    log += step("ftruncate w/new", ftruncate(fd, 100) == 0);
    close(fd);
    return log;
}

void make_shared_dirs(const std::string &top)
{
    make_dir(top + "/sticky", 01777, 0, 0);
    make(top + "/sticky/other", "theirs", 0666, other_id, other_id);
    make_dir(top + "/sgid", 02775, 0, group_g);
    make_dir(top + "/open_sgid", 02777, 0, group_g);
}

std::string shared_dir_work(const std::string &)
{
    std::string log;
    log += step("unlink sticky/other", unlink("sticky/other") == 0);
    log += step("rename sticky/other", rename("sticky/other", "sticky/mine") == 0);
    log += open_write("sticky/mine", O_WRONLY | O_CREAT | O_EXCL, 0644, "mine");
    log += step("rename sticky/mine", rename("sticky/mine", "sticky/mine2") == 0);
    log += step("rename over sticky/other", rename("sticky/mine2", "sticky/other") == 0);
    log += step("unlink sticky/mine2", unlink("sticky/mine2") == 0);
    log += step("mkdir sgid/d", mkdir("sgid/d", 0755) == 0);
    log += open_write("sgid/f", O_WRONLY | O_CREAT | O_EXCL, 02755, "kept");
    log += open_write("sgid/d/f", O_WRONLY | O_CREAT | O_EXCL, 0644, "inherits");
    log += step("mkfifo sgid/p", mkfifo("sgid/p", 0644) == 0);
    log += open_write("open_sgid/f", O_WRONLY | O_CREAT | O_EXCL, 02755, "member?");
    log += step("mkdir open_sgid/d", mkdir("open_sgid/d", 0700) == 0);
    return log;
}

std::string umask_work(const std::string &)
{
    std::string log;
    for (mode_t mask : {077, 002, 0}) {
        umask(mask);
        std::string m = std::to_string(mask);
        log += step("mkdir " + m, mkdir(("w/d" + m).c_str(), 0777) == 0);
        log += open_write("w/f" + m, O_WRONLY | O_CREAT | O_EXCL, 0666, "x");
        log += step("mkfifo " + m, mkfifo(("w/p" + m).c_str(), 0666) == 0);
        log += step("mknod " + m, mknod(("w/n" + m).c_str(), S_IFREG | 0777, 0) == 0);
    }
    return log;
}

std::string git_work(const std::string &)
{
    std::string log;
    const std::string env = "export HOME=$PWD GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=a "
                            "GIT_AUTHOR_EMAIL=a@b GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@b "
                            "GIT_AUTHOR_DATE=2020-01-01T00:00:00Z "
                            "GIT_COMMITTER_DATE=2020-01-01T00:00:00Z; cd w && ";
    log += status_step("init", sh(env + "git init -q origin"));
    log += status_step("commit", sh(env + "cd origin && mkdir -p src && "
                                          "for i in 1 2 3 4 5 6 7 8; do echo line $i >src/f$i; "
                                          "done && git add . && git commit -qm one && "
                                          "echo more >>src/f1 && git commit -qam two"));
    log += status_step("clone", sh(env + "git clone -q --no-local origin copy"));
    log += status_step("fsck", sh(env + "git -C copy fsck --full"));
    log += status_step("gc", sh(env + "git -C origin gc -q"));
    log += status_step("clone packed", sh(env + "git clone -q --no-local origin copy2"));
    log += status_step("fsck packed", sh(env + "git -C copy2 fsck --full"));
    log += status_step("log", sh(env + "test \"$(git -C copy2 log --format=%s | tr '\\n' ' ')\" "
                                       "= 'two one '"));
    return log;
}

std::string copy_all_work(const std::string &outside)
{
    std::string log;
    // Time stamps cannot be set through the mount (it has no utimens entry).
    log += status_step("cp -a", sh("cp -a --no-preserve=timestamps " + outside +
                                   "/ro all && cmp all/r " + outside + "/ro/r"));
    log += status_step("cp -a of read-only copies", sh("cp -a --no-preserve=timestamps all all2"));
    return log;
}

user member()
{
    user u;
    u.groups = {group_g};
    return u;
}

std::vector<row> rows()
{
    auto workspace = [](const std::string &top) {
        make_dir(top + "/w", 0755, nobody_id, nobody_id);
    };
    auto nothing = [](const std::string &) {};
    return {
        {"TarOfReadOnlyFiles", user(),
         [](const std::string &outside) {
             make_read_only_files(outside + "/ro");
             ASSERT_EQ(
                 std::system(("tar cf " + outside + "/a.tar -C " + outside + "/ro .").c_str()), 0);
         },
         [](const std::string &top) { ASSERT_EQ(chown(top.c_str(), nobody_id, nobody_id), 0); },
         tar_work},
        {"CopyOfReadOnlyFiles", user(),
         [](const std::string &outside) { make_read_only_files(outside + "/ro"); },
         [](const std::string &top) { ASSERT_EQ(chown(top.c_str(), nobody_id, nobody_id), 0); },
         copy_work},
        {"ExecuteOnlyProgram", user(), nothing, make_execute_only, exec_work},
        {"SetIdFilesWrittenByAGroupMember", member(), nothing, make_set_id_files, set_id_work},
        {"ReadOnlyFilesWrittenThroughTheirCreate", user(), nothing, workspace, create_work},
        {"StickyAndSetGroupIdDirectories", member(), nothing, make_shared_dirs, shared_dir_work},
        {"StickyAndSetGroupIdDirectoriesOfANonMember", user(), nothing, make_shared_dirs,
         shared_dir_work},
        {"Umask", user(), nothing, workspace, umask_work},
    };
}

std::vector<row> host_tool_rows()
{
    auto workspace = [](const std::string &top) {
        make_dir(top + "/w", 0755, nobody_id, nobody_id);
    };
    return {
        {"GitCloneThenFsck", user(), [](const std::string &) {}, workspace, git_work, false},
        {"CopyPreservingAll", user(),
         [](const std::string &outside) { make_read_only_files(outside + "/ro"); },
         [](const std::string &top) { ASSERT_EQ(chown(top.c_str(), nobody_id, nobody_id), 0); },
         copy_all_work},
    };
}

class RealWorkBase : public MountTest
{
  protected:
    std::string direct;  // the copy worked on directly
    std::string outside; // what lies outside both

    void SetUp() override
    {
        MountTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        direct = base + "/direct";
        outside = base + "/outside";
        ASSERT_EQ(mkdir(direct.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    }

    void run_row(const row &r, const std::vector<std::string> &extra = {})
    {
        r.prepare(outside);
        r.setup(direct);
        r.setup(src);
        ASSERT_FALSE(HasFailure());
        std::vector<std::string> options = {"-o", "allow_other"};
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_TRUE(mount(1000000000, options)) << output();
        const std::string on_source = run_as(r.as, direct, [&] { return r.work(outside); });
        const std::string through = run_as(r.as, mnt, [&] { return r.work(outside); });
        EXPECT_EQ(through, on_source) << "through the mount (right) and on the source (left)";
        EXPECT_EQ(tree(src, r.sizes), tree(direct, r.sizes)) << "the source after the work";
        EXPECT_EQ(tree(mnt, r.sizes), tree(src, r.sizes)) << "the mount's view of it";
    }
};

class RealWork : public RealWorkBase, public ::testing::WithParamInterface<std::tuple<row, bool>>
{
};

TEST_P(RealWork, SameAsOnTheSource)
{
    const auto &[r, single] = GetParam();
    run_row(r, single ? std::vector<std::string>{"-s"} : std::vector<std::string>{});
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<row, bool>> &info)
{
    return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_SingleThread" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, RealWork,
                         ::testing::Combine(::testing::ValuesIn(rows()), ::testing::Bool()),
                         row_name);

class HostTools : public RealWorkBase, public ::testing::WithParamInterface<std::tuple<row, bool>>
{
};

TEST_P(HostTools, SameAsOnTheSource)
{
    const auto &[r, single] = GetParam();
    run_row(r, single ? std::vector<std::string>{"-s"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, HostTools,
                         ::testing::Combine(::testing::ValuesIn(host_tool_rows()),
                                            ::testing::Bool()),
                         row_name);

// Runs fn in a process of u whose pid is pid: a root child sets the last
// pid given out and forks it, again while another process takes the pid
// first or holds it (a busy machine forks all the time; the bound only
// tells a pid that never comes free). Returns fn's log, or why it could not.
std::string with_pid(pid_t pid, const user &u, const std::string &dir,
                     const std::function<std::string()> &fn)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < give_up) {
        if (kill(pid, 0) == 0 || errno != ESRCH) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::string out = run_as(user{0, 0, {}, 022}, "/", [&] {
            int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
            if (fd < 0)
                return std::string("no ns_last_pid: ") + std::strerror(errno) + "\n";
            std::string last = std::to_string(pid - 1);
            if (write(fd, last.data(), last.size()) < 0)
                return std::string("ns_last_pid: ") + std::strerror(errno) + "\n";
            close(fd);
            std::string got =
                run_as(u, dir, [&] { return getpid() == pid ? fn() : std::string("pid taken\n"); });
            return got;
        });
        if (out.find("pid taken") == std::string::npos)
            return out;
    }
    return "pid never free\n";
}

// A process of a user without group_g gets the pid of an earlier process
// of the same user that had it, and the other way round: each is served
// with its own groups. Single-threaded, so one thread serves both.
TEST_F(HostTools, GroupsAreThoseOfTheCallerNotOfAnEarlierProcessWithItsPid)
{
    for (const std::string &top : {direct, src}) {
        make(top + "/g", "group only\n", 0660, 0, group_g);
        make(top + "/g2", "group only\n", 0660, 0, group_g);
    }
    ASSERT_TRUE(mount(1000000000, {"-o", "allow_other,attr_timeout=0,entry_timeout=0", "-s"}))
        << output();
    auto write_to = [](const std::string &path) {
        return [path] {
            // A request that reaches the daemon whatever the groups.
            struct stat st {
            };
            std::string log = step("stat", stat(path.c_str(), &st) == 0);
            return log + open_write(path, O_WRONLY, 0, "x");
        };
    };
    // The first process's log, its pid noted.
    auto first = [&](const user &u, const std::string &dir, const std::string &path, pid_t *pid) {
        std::string out =
            run_as(u, dir, [&] { return std::to_string(getpid()) + "\n" + write_to(path)(); });
        *pid = static_cast<pid_t>(std::atoi(out.c_str()));
        return out.substr(out.find('\n') + 1);
    };
    const user without = user();
    const user with = member();
    std::string logs[2];
    int i = 0;
    for (const std::string &top : {direct, mnt}) {
        pid_t pid = 0;
        std::string &log = logs[i++];
        log += first(with, top, "g", &pid);
        log += with_pid(pid, without, top, write_to("g"));
        log += first(without, top, "g2", &pid);
        log += with_pid(pid, with, top, write_to("g2"));
    }
    EXPECT_EQ(logs[1], logs[0]) << "through the mount (right) and on the source (left)";
    EXPECT_EQ(tree(src, true), tree(direct, true));
}

// The daemon started from a thread whose children cannot use
// name_to_handle_at, as on a kernel without it (CONFIG_FHANDLE): own-mount
// checks then read /proc/self/fdinfo, which needs a descriptor too.
bool without_file_handles(const std::function<bool()> &start)
{
    struct file_handle h {
    };
    int id = 0;
    if (name_to_handle_at(AT_FDCWD, "/", &h, &id, 0) != 0 && errno == ENOSYS)
        return start();
    bool ok = false;
    std::thread t([&] {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_name_to_handle_at, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            ADD_FAILURE() << "seccomp: " << std::strerror(errno);
            return;
        }
        ok = start();
    });
    t.join();
    return ok;
}

class FullTable : public MountTest, public ::testing::WithParamInterface<std::tuple<bool, bool>>
{
  protected:
    void TearDown() override
    {
        unmount();
        if (!src.empty())
            umount2(in_src("d").c_str(), MNT_DETACH);
        MountTest::TearDown();
    }
};

// A user who fills the daemon's descriptor table gets EMFILE from opens,
// creates and truncates, as a full table gives on the source, with one
// slot left or none, by either way of telling the mount of a descriptor.
TEST_P(FullTable, GivesEmfile)
{
    const auto &[fdinfo, single] = GetParam();
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0777), 0);
    // Another filesystem inside the source: its mount is looked up in the
    // mount table, which needs a descriptor of its own.
    ASSERT_EQ(::mount("tmpfs", in_src("d").c_str(), "tmpfs", 0, "mode=0777,size=1m"), 0)
        << std::strerror(errno);
    make_file(in_src("d/f"), 10);
    ASSERT_EQ(chmod(in_src("d/f").c_str(), 0666), 0);
    std::vector<std::string> options = {"-o", "allow_other"};
    if (single)
        options.push_back("-s");
    struct rlimit saved {
    };
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit low {
        64, 64
    };
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto start = [&] { return mount(1000000000, options); };
    bool up = fdinfo ? without_file_handles(start) : start();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(up) << output();

    const std::string f = in_mnt("d/f");
    std::string log = run_as(user(), "/", [&] {
        std::vector<int> held;
        std::string out;
        while (held.size() < 256) {
            int fd = open(f.c_str(), O_RDONLY);
            if (fd < 0) {
                out += step("filling", false);
                break;
            }
            held.push_back(fd);
        }
        // With no slot left in the daemon, then one, then two.
        for (int round = 0; round < 3; round++) {
            std::string r = std::to_string(round) + " ";
            int fd = open(f.c_str(), O_RDONLY);
            out += step(r + "open", fd >= 0);
            if (fd >= 0)
                held.push_back(fd);
            if (fd >= 0 || round > 0) {
                close(held.back());
                held.pop_back();
            }
            bool ok = truncate(f.c_str(), 10) == 0;
            out += step(r + "truncate", ok);
            fd = open(in_mnt("d/new").c_str(), O_WRONLY | O_CREAT, 0644);
            out += step(r + "create", fd >= 0);
            if (fd >= 0)
                close(fd);
            unlink(in_mnt("d/new").c_str());
            if (round > 0) {
                close(held.back());
                held.pop_back();
            }
        }
        // Callers at once, with a slot or two left: each lookup's check
        // must tell the mount or meet the full table itself.
        for (int i = 0; i < 2 && !held.empty(); i++) {
            close(held.back());
            held.pop_back();
        }
        // A fixed number of calls each: a quarter on the slow emulated
        // guests, where each costs some fifty times more.
        const int calls = on_slow_guest() ? 25 : 100;
        std::vector<pid_t> callers;
        for (int c = 0; c < 4; c++) {
            pid_t pid = fork();
            if (pid == 0) {
                // The first error other than a full table, as its errno.
                int seen = 0;
                for (int i = 0; i < calls && seen == 0; i++) {
                    int fd = open(f.c_str(), O_RDONLY);
                    if (fd >= 0)
                        close(fd);
                    else if (errno != EMFILE)
                        seen = errno;
                    if (seen == 0 && truncate(f.c_str(), 10) != 0 && errno != EMFILE)
                        seen = errno;
                }
                _exit(seen);
            }
            callers.push_back(pid);
        }
        for (pid_t pid : callers) {
            int status = 0;
            waitpid(pid, &status, 0);
            errno = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
            out += step("concurrent", errno == 0);
        }
        for (int fd : held)
            close(fd);
        return out;
    });
    EXPECT_EQ(log.find("ELOOP"), std::string::npos) << log;
    EXPECT_NE(log.find("filling=EMFILE"), std::string::npos) << log;
    EXPECT_NE(log.find("0 open=EMFILE"), std::string::npos) << log;
    // Each call either worked or met the full table.
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (line.find('=') != std::string::npos) {
            EXPECT_TRUE(line.size() > 2 && (line.substr(line.size() - 2) == "=0" ||
                                            line.substr(line.size() - 7) == "=EMFILE"))
                << line;
        }
}

INSTANTIATE_TEST_SUITE_P(Lookups, FullTable,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>> &info) {
                             return std::string(std::get<0>(info.param) ? "Fdinfo"
                                                                        : "FileHandles") +
                                    (std::get<1>(info.param) ? "SingleThread" : "MultiThread");
                         });

} // namespace
