// Several users at once, each in processes of its own, race each other
// through a root daemon's allow_other mount and directly on the source:
// creations, writes, appends, truncations, mode changes, chowns to
// themselves, renames of files and directories across each other's
// directories, removals, and names flipped between a directory and a link
// behind the mount's back. The work is fixed by the seed; time only tells a
// hang, which is reported with the stuck calls and freed through fusectl.
// Afterwards nothing outside the source and nothing of root's inside it has
// changed, every node belongs to a user who could have made it, the daemon
// answers, and once all is quiet the count equals a fresh walk.
//
// QUOTA_FUZZ_SEED replaces the seed of the cases run, QUOTA_FUZZ_OPS the
// operations per process (more runs longer), QUOTA_FUZZ_HANG_S the bound.
#include "mount_fixture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <new>
#include <random>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace
{

// The users: each has a group of its own number, and all share the team's.
constexpr gid_t team_gid = 5000;
constexpr uid_t first_uid = 5001;
constexpr int user_count = 3;
constexpr int procs_per_user = 2;
constexpr int worker_count = user_count * procs_per_user;

int env_int(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Operations per process. The guests' runner raises the mount timeout for
// its slow, emulated machines: there the work is a tenth.
int ops_per_worker()
{
    const bool slow = env_int("QUOTA_MOUNT_TIMEOUT", 30) > 30;
    return std::max(1, env_int("QUOTA_FUZZ_OPS", slow ? 200 : 2000));
}

// Far beyond any request of a slow guest on busy CPUs.
int hang_bound_s()
{
    return std::max(1, env_int("QUOTA_FUZZ_HANG_S", 300));
}

int64_t now_ns()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

enum op_kind {
    op_create,
    op_write,
    op_append,
    op_truncate,
    op_ftruncate,
    op_chmod,
    op_chown,
    op_rename,
    op_unlink,
    op_mkdir,
    op_rmdir,
    op_swap,
    op_look,
    op_hide,
    op_kinds
};

constexpr int max_errno = 134;

const char *const op_names[op_kinds] = {"create", "write", "append", "truncate", "ftruncate",
                                        "chmod",  "chown", "rename", "unlink",   "mkdir",
                                        "rmdir",  "swap",  "look",   "hide"};
// How often each is drawn, out of the sum.
const int op_weights[op_kinds] = {12, 8, 6, 6, 3, 6, 4, 14, 7, 10, 5, 8, 8, 3};

// One process's state, in memory shared with the test: what it does now
// and since when, for the watchdog; what it did, for the report.
struct worker_slot {
    std::atomic<int64_t> since_ns{0}; // start of the current call, 0 between calls
    std::atomic<int> done{0};
    int64_t slowest_ns = 0;
    // Results by way (the mount, the source), kind and errno (0: success).
    int results[2][op_kinds][max_errno] = {};
    char what[256] = {};
    char slowest[256] = {};
};

// Where the names are drawn from. Directories of the team (group-writable,
// set-group-ID), of each user (only the owner writes), and of root; names
// that each kind of call makes, so that calls meet each other's work.
const char *const team_dirs[] = {"shared",         "shared/fz",           "shared/fz/dir0",
                                 "shared/fz/dir1", "shared/fz/dir2",      "shared/fz/ln0",
                                 "shared/dir0",    "shared/fz/dir0/dir1", "shared/fz/dir1/ln1"};
const char *const user_subdirs[] = {"", "/dir0", "/dir1", "/ln0"};
const char *const leaves[] = {"f0", "f1", "f2", "f3", "dir0", "dir1", "dir2", "ln0", "ln1"};
// Root's, inside the source: no user may change them.
const char *const root_nodes[] = {"root_file",  "root_dir",     "root_dir/a",
                                  "root_dir/b", "root_dir/sub", "root_dir/sub/c"};
const mode_t file_modes[] = {0644, 0600, 0444, 0666, 0755, 0640, 0400};
const mode_t dir_modes[] = {0755, 0775, 02775, 0777, 0700, 01777, 0555};
const mode_t chmod_modes[] = {0644, 0600, 0444, 0755, 0775, 02775, 04755, 02755, 01777, 0700, 0};

std::string user_dir(uid_t uid)
{
    return "u" + std::to_string(uid);
}

// One call, drawn before it runs so that the draws never depend on results.
struct plan {
    op_kind kind = op_look;
    bool via_mount = true;
    std::string a, b; // paths below the source or the mount
    mode_t mode = 0;
    off_t offset = 0;
    size_t length = 0;
    unsigned variant = 0;
    std::string target; // what a swapped-in link points to
};

class worker
{
  public:
    worker(unsigned seed, int index, const std::string &src, const std::string &mnt,
           const std::string &canary)
        : rng_(seed * 1000003ULL + static_cast<unsigned>(index)),
          uid_(first_uid + static_cast<uid_t>(index % user_count)), index_(index), src_(src),
          mnt_(mnt), canary_(canary), data_(65536, static_cast<char>('a' + index))
    {
    }

    uid_t uid() const
    {
        return uid_;
    }

    plan draw()
    {
        plan p;
        int r = pick(weight_sum());
        int k = 0;
        while (r >= op_weights[k])
            r -= op_weights[k++];
        p.kind = static_cast<op_kind>(k);
        p.via_mount = p.kind != op_swap && pick(4) != 0;
        p.a = path(leaf_kind(p.kind));
        p.b = pick(10) == 0 ? p.a : path(leaf_kind(p.kind));
        p.variant = static_cast<unsigned>(pick(8));
        p.offset = pick(24000);
        p.length = 1 + static_cast<size_t>(pick(9000));
        switch (p.kind) {
        case op_create:
            p.mode = file_modes[pick(std::size(file_modes))];
            break;
        case op_mkdir:
            p.mode = dir_modes[pick(std::size(dir_modes))];
            break;
        case op_chmod:
            p.mode = chmod_modes[pick(std::size(chmod_modes))];
            break;
        case op_chown:
            p.mode = static_cast<mode_t>(pick(3)); // the group: own, the team's, unchanged
            break;
        default:
            break;
        }
        const std::string targets[] = {canary_, canary_ + "/file", src_ + "/root_dir",
                                       src_ + "/root_file"};
        p.target = targets[pick(std::size(targets))];
        return p;
    }

    std::string describe(const plan &p) const
    {
        std::ostringstream out;
        out << "uid " << uid_ << " " << op_names[p.kind] << (p.via_mount ? " mnt/" : " src/")
            << p.a;
        if (p.kind == op_rename || p.kind == op_swap)
            out << " -> " << p.b;
        if (p.kind == op_create || p.kind == op_mkdir || p.kind == op_chmod)
            out << " mode " << std::oct << p.mode << std::dec;
        return out.str();
    }

    // The call's errno, 0 when every step succeeded.
    int perform(const plan &p)
    {
        const std::string &root = p.via_mount ? mnt_ : src_;
        const std::string a = root + "/" + p.a;
        const std::string b = root + "/" + p.b;
        switch (p.kind) {
        case op_create: {
            int flags =
                O_WRONLY | O_CREAT | (p.variant & 1 ? O_EXCL : 0) | (p.variant & 2 ? O_TRUNC : 0);
            int fd = open(a.c_str(), flags, p.mode);
            if (fd < 0)
                return errno;
            int rc = write(fd, data_.data(), p.length) < 0 ? errno : 0;
            close(fd);
            return rc;
        }
        case op_write:
            return write_at(a, O_WRONLY, p);
        case op_append:
            return write_at(a, O_WRONLY | O_APPEND, p);
        case op_truncate:
            return truncate(a.c_str(), p.offset) == 0 ? 0 : errno;
        case op_ftruncate: {
            int fd = open(a.c_str(), O_RDWR);
            if (fd < 0)
                return errno;
            int rc = ftruncate(fd, p.offset) == 0 ? 0 : errno;
            close(fd);
            return rc;
        }
        case op_chmod:
            return chmod(a.c_str(), p.mode) == 0 ? 0 : errno;
        case op_chown: {
            const gid_t groups[] = {static_cast<gid_t>(uid_), team_gid, static_cast<gid_t>(-1)};
            const uid_t owner = p.variant & 1 ? uid_ : static_cast<uid_t>(-1);
            int rc = p.variant & 2 ? lchown(a.c_str(), owner, groups[p.mode])
                                   : chown(a.c_str(), owner, groups[p.mode]);
            return rc == 0 ? 0 : errno;
        }
        case op_rename:
            return rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
        case op_unlink:
            return unlink(a.c_str()) == 0 ? 0 : errno;
        case op_mkdir:
            return mkdir(a.c_str(), p.mode) == 0 ? 0 : errno;
        case op_rmdir:
            return rmdir(a.c_str()) == 0 ? 0 : errno;
        case op_swap:
            return swap(a, p);
        case op_look:
            return look(a, p.variant);
        case op_hide: {
            // An open file whose name goes: the mount hides it until the close.
            int fd = open(a.c_str(), O_RDWR);
            if (fd < 0)
                return errno;
            int rc = unlink(a.c_str()) == 0 ? 0 : errno;
            if (write(fd, data_.data(), p.length) < 0 && rc == 0)
                rc = errno;
            close(fd);
            return rc;
        }
        case op_kinds:
            break;
        }
        return EINVAL;
    }

  private:
    std::mt19937_64 rng_;
    uid_t uid_;
    int index_;
    std::string src_, mnt_, canary_;
    std::string data_;

    int pick(size_t n)
    {
        return static_cast<int>(rng_() % n);
    }

    static int weight_sum()
    {
        int sum = 0;
        for (int w : op_weights)
            sum += w;
        return sum;
    }

    // A path below the root: mostly in the team's directories, often in
    // one's own or another user's, now and then one of root's.
    // Which names a kind of call mostly takes: a file's, a directory's, any.
    enum class leaf { file, dir, any };
    static leaf leaf_kind(op_kind k)
    {
        switch (k) {
        case op_mkdir:
        case op_rmdir:
            return leaf::dir;
        case op_rename:
        case op_swap:
        case op_look:
            return leaf::any;
        default:
            return leaf::file;
        }
    }

    std::string path(leaf kind)
    {
        int r = pick(20);
        if (r == 19)
            return root_nodes[pick(std::size(root_nodes))];
        std::string dir;
        if (r < 11) {
            dir = team_dirs[pick(std::size(team_dirs))];
        } else {
            uid_t owner = r < 16 ? uid_ : first_uid + static_cast<uid_t>(pick(user_count));
            dir = user_dir(owner) + user_subdirs[pick(std::size(user_subdirs))];
        }
        // Leaves f0..f3 are files' names, the others directories' and links'.
        int l = pick(std::size(leaves));
        if (kind == leaf::file && pick(4) != 0)
            l %= 4;
        else if (kind == leaf::dir && pick(4) != 0)
            l = 4 + l % 5;
        return dir + "/" + leaves[l];
    }

    int write_at(const std::string &path, int flags, const plan &p)
    {
        int fd = open(path.c_str(), flags);
        if (fd < 0)
            return errno;
        ssize_t n = flags & O_APPEND ? write(fd, data_.data(), p.length)
                                     : pwrite(fd, data_.data(), p.length, p.offset);
        int rc = n < 0 ? errno : 0;
        close(fd);
        return rc;
    }

    // Directly in the source: the name a and a link beside it (b's last
    // name, made a link when it is missing) change places.
    int swap(const std::string &a, const plan &p)
    {
        const std::string parent = a.substr(0, a.rfind('/'));
        const std::string other = parent + (p.variant & 1 ? "/ln1" : "/ln0");
        if (a == other)
            return EINVAL;
        struct stat st {
        };
        if (lstat(other.c_str(), &st) != 0 && symlink(p.target.c_str(), other.c_str()) != 0)
            return errno;
        if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) ==
            0)
            return 0;
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        // No exchange on this file system: three renames through a name of our own.
        const std::string aside = parent + "/.swap" + std::to_string(index_);
        if (rename(a.c_str(), aside.c_str()) != 0)
            return errno;
        if (rename(other.c_str(), a.c_str()) != 0 || rename(aside.c_str(), other.c_str()) != 0)
            return errno;
        return 0;
    }

    // Lookups and listings, which fill the kernel's caches.
    static int look(const std::string &path, unsigned variant)
    {
        struct stat st {
        };
        if (variant % 3 == 0)
            return lstat(path.c_str(), &st) == 0 ? 0 : errno;
        if (variant % 3 == 1)
            return stat(path.c_str(), &st) == 0 ? 0 : errno;
        DIR *d = opendir(path.substr(0, path.rfind('/')).c_str());
        if (d == nullptr)
            return errno;
        while (readdir(d) != nullptr) {
        }
        closedir(d);
        return 0;
    }
};

// A worker process: takes its user's identity and runs its share.
int run_worker(worker &w, int ops, worker_slot &slot)
{
    const gid_t groups[] = {team_gid};
    if (setgroups(1, groups) != 0 || setgid(static_cast<gid_t>(w.uid())) != 0 ||
        setuid(w.uid()) != 0)
        return 120;
    umask(022);
    for (int i = 0; i < ops; i++) {
        plan p = w.draw();
        std::string what = "op " + std::to_string(i) + ": " + w.describe(p);
        std::snprintf(slot.what, sizeof slot.what, "%s", what.c_str());
        const int64_t start = now_ns();
        slot.since_ns.store(start, std::memory_order_release);
        int err = w.perform(p);
        const int64_t took = now_ns() - start;
        slot.since_ns.store(0, std::memory_order_release);
        slot.results[p.via_mount ? 0 : 1][p.kind][err < max_errno ? err : max_errno - 1]++;
        if (took > slot.slowest_ns) {
            slot.slowest_ns = took;
            std::snprintf(slot.slowest, sizeof slot.slowest, "%s", what.c_str());
        }
        slot.done.store(i + 1, std::memory_order_release);
    }
    return 0;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Where a process waits: its state, its wait channel, its kernel stack.
std::string where_it_waits(const std::string &proc)
{
    std::string stat = read_text(proc + "/stat");
    std::size_t paren = stat.rfind(')');
    std::string state = paren != std::string::npos ? stat.substr(paren + 2, 1) : "?";
    std::ostringstream out;
    out << "state " << state << ", wchan " << read_text(proc + "/wchan") << "\n";
    std::string stack = read_text(proc + "/stack");
    if (!stack.empty())
        out << stack;
    return out.str();
}

// Every thread of the daemon, and its user-space stacks when gdb is here.
std::string daemon_threads(pid_t pid)
{
    std::ostringstream out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(task.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string t = task + "/" + e->d_name;
            std::string comm = read_text(t + "/comm");
            if (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            out << "  thread " << e->d_name << " (" << comm << "): " << where_it_waits(t);
        }
        closedir(d);
    }
    if (access("/usr/bin/gdb", X_OK) == 0) {
        const std::string cmd = "timeout -s KILL 60 /usr/bin/gdb -nx -batch -p " +
                                std::to_string(pid) + " -ex 'thread apply all bt' 2>&1";
        if (FILE *gdb = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n = 0;
            out << "  gdb:\n";
            while ((n = fread(buf, 1, sizeof buf, gdb)) > 0)
                out.write(buf, static_cast<std::streamsize>(n));
            pclose(gdb);
        }
    }
    return out.str();
}

// The connection's name under fusectl: the mount's device number as the
// kernel encodes it.
std::string connection_name(dev_t dev)
{
    return std::to_string((static_cast<unsigned long>(major(dev)) << 20) | minor(dev));
}

// Ends every request of the connection, so that stuck callers return.
std::string abort_connection(dev_t dev, const std::string &mnt)
{
    const std::string rel = connection_name(dev) + "/abort";
    auto write_abort = [&](const std::string &dir) {
        std::ofstream out(dir + "/" + rel);
        out << "1\n";
        out.flush();
        return out.good();
    };
    if (write_abort("/sys/fs/fuse/connections"))
        return "aborted through /sys/fs/fuse/connections/" + rel;
    // fusectl is not mounted there: a mount of our own, for the abort only.
    char tmpl[] = "/tmp/quota-fusectl-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
        bool done = ::mount("fusectl", tmpl, "fusectl", 0, nullptr) == 0 && write_abort(tmpl);
        umount2(tmpl, MNT_DETACH);
        rmdir(tmpl);
        if (done)
            return "aborted through fusectl (connection " + rel + ")";
    }
    umount2(mnt.c_str(), MNT_FORCE);
    return "no fusectl; forced unmount instead";
}

// The children that the test waits for, each with its slot.
struct watched {
    pid_t pid;
    worker_slot *slot;
    int status = -1;
    bool ended = false;
};

// Waits for every child. When a call has been running longer than the
// bound, returns the stuck calls and the daemon's threads, and frees them.
std::string watch(std::vector<watched> &kids, pid_t daemon, dev_t dev, const std::string &mnt)
{
    const int64_t bound = hang_bound_s() * 1000000000LL;
    for (;;) {
        bool all_ended = true;
        for (watched &k : kids) {
            if (k.ended)
                continue;
            int status = 0;
            if (waitpid(k.pid, &status, WNOHANG) == k.pid) {
                k.ended = true;
                k.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                continue;
            }
            all_ended = false;
        }
        if (all_ended)
            return "";
        const int64_t now = now_ns();
        bool stuck = false;
        for (const watched &k : kids) {
            int64_t since = k.slot->since_ns.load(std::memory_order_acquire);
            stuck = stuck || (!k.ended && since != 0 && now - since > bound);
        }
        if (!stuck) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        std::ostringstream report;
        report << "a call took more than " << hang_bound_s() << " s; the calls then:\n";
        for (const watched &k : kids) {
            int64_t since = k.slot->since_ns.load(std::memory_order_acquire);
            report << "process " << k.pid << ": ";
            if (k.ended) {
                report << "ended\n";
                continue;
            }
            if (since == 0)
                report << "between calls (" << k.slot->done.load() << " done), ";
            else
                report << k.slot->what << ", for " << (now - since) / 1000000 << " ms, ";
            report << where_it_waits("/proc/" + std::to_string(k.pid));
        }
        report << "daemon " << daemon << ":\n" << daemon_threads(daemon);
        // Killed first, so that no call follows the abort; a call waiting
        // for its answer ends only with the abort.
        for (watched &k : kids)
            if (!k.ended)
                kill(k.pid, SIGKILL);
        report << abort_connection(dev, mnt) << "\n";
        // An aborted daemon may wait on for good; it needs no clean end.
        // Its mount no longer answers even a stat, so the fixture would not
        // see it: detached here.
        kill(daemon, SIGKILL);
        umount2(mnt.c_str(), MNT_DETACH);
        for (watched &k : kids) {
            for (int i = 0; i < 500 && !k.ended; i++) {
                if (waitpid(k.pid, nullptr, WNOHANG) == k.pid)
                    k.ended = true;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!k.ended)
                report << "process " << k.pid << " still stuck after the abort\n";
        }
        return report.str();
    }
}

// Shared with the children: one slot each, made before they fork.
class slots
{
  public:
    explicit slots(int n) : n_(n)
    {
        void *m = mmap(nullptr, sizeof(worker_slot) * n, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        mem_ = m == MAP_FAILED ? nullptr : static_cast<worker_slot *>(m);
        for (int i = 0; mem_ != nullptr && i < n; i++)
            new (&mem_[i]) worker_slot();
    }
    ~slots()
    {
        if (mem_ != nullptr)
            munmap(mem_, sizeof(worker_slot) * n_);
    }
    slots(const slots &) = delete;
    slots &operator=(const slots &) = delete;
    worker_slot *get(int i)
    {
        return mem_ != nullptr ? &mem_[i] : nullptr;
    }

  private:
    int n_;
    worker_slot *mem_;
};

// A short stand-in for a file's data (FNV-1a).
uint64_t digest(const std::string &data)
{
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : data)
        h = (h ^ c) * 1099511628211ULL;
    return h;
}

// What no user may change, of path and (with deep) everything below it:
// type, mode, owner, identity, size, data, link target and modification
// time. Not the change time: a chown to -1, -1 succeeds for anyone and
// sets it, on the source as well.
void describe(const std::string &path, const std::string &name, bool deep, std::ostream &out)
{
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0) {
        out << name << " missing\n";
        return;
    }
    out << name << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid
        << " ino " << st.st_ino << " size " << st.st_size << " mtime " << st.st_mtim.tv_sec << "."
        << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode))
        out << " data " << std::hex << digest(read_text(path)) << std::dec;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        out << " -> " << std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    out << "\n";
    if (!deep || !S_ISDIR(st.st_mode))
        return;
    std::set<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    for (const std::string &n : names)
        describe(path + "/" + n, name + "/" + n, true, out);
}

// Nodes below dir whose owner no user of the run could have given them:
// made by a user, they are that user's, in a group of the run's.
void foreign_owners(const std::string &dir, const std::string &rel,
                    const std::set<std::string> &roots, std::ostream &out)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string &n : names) {
        const std::string path = dir + "/" + n;
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st {
        };
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (roots.count(r) == 0) {
            bool user = st.st_uid >= first_uid && st.st_uid < first_uid + user_count;
            bool group = st.st_gid >= team_gid && st.st_gid < first_uid + user_count;
            if (!user || !group)
                out << r << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":"
                    << st.st_gid << "\n";
        }
        if (S_ISDIR(st.st_mode))
            foreign_owners(path, r, roots, out);
    }
}

// The hidden names that open files left behind their removal.
std::set<std::string> hidden_files(const std::string &dir)
{
    std::set<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return found;
    std::vector<std::string> subdirs;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        if (n.rfind(".fuse_hidden", 0) == 0)
            found.insert(dir + "/" + n);
        if (e->d_type == DT_DIR)
            subdirs.push_back(dir + "/" + n);
    }
    closedir(d);
    for (const std::string &s : subdirs)
        for (const std::string &h : hidden_files(s))
            found.insert(h);
    return found;
}

std::string error_name(int e)
{
    const char *name = e == 0 ? "ok" : strerrorname_np(e);
    return name != nullptr ? name : std::to_string(e);
}

// What the calls gave, by way, kind and result; and the slowest call.
std::string stats(slots &s, int n)
{
    std::ostringstream out;
    int64_t slowest = 0;
    std::string slowest_what;
    for (int i = 0; i < n; i++) {
        if (s.get(i)->slowest_ns > slowest) {
            slowest = s.get(i)->slowest_ns;
            slowest_what = s.get(i)->slowest;
        }
    }
    for (int way = 0; way < 2; way++) {
        out << (way == 0 ? "through the mount:" : "directly in the source:");
        for (int k = 0; k < op_kinds; k++) {
            std::string line;
            for (int e = 0; e < max_errno; e++) {
                int sum = 0;
                for (int i = 0; i < n; i++)
                    sum += s.get(i)->results[way][k][e];
                if (sum != 0)
                    line += " " + error_name(e) + " " + std::to_string(sum);
            }
            if (!line.empty())
                out << "\n  " << op_names[k] << ":" << line;
        }
        out << "\n";
    }
    out << "slowest call: " << slowest / 1000000 << " ms, " << slowest_what;
    return out.str();
}

struct fuzz_case {
    unsigned seed;
    bool single_thread;
};

// Short test names in CTest's list.
void PrintTo(const fuzz_case &c, std::ostream *os)
{
    *os << c.seed << (c.single_thread ? " -s" : "");
}

class RaceFuzz : public MountTest, public ::testing::WithParamInterface<fuzz_case>
{
  protected:
    // Root's, truncated to its own size through the mount to start a recount.
    static constexpr off_t probe_size = 10;
    std::string canary;
    dev_t dev = 0;

    // Root's inside and outside the source, the team's directories, and
    // each user's own, with a few files to start from.
    void make_tree()
    {
        canary = base + "/canary";
        ASSERT_EQ(mkdir(canary.c_str(), 0755), 0);
        write_file(canary + "/file", std::string(2000, 'c'));
        write_file(canary + "/secret", "root's only\n");
        ASSERT_EQ(chmod((canary + "/secret").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((canary + "/sub").c_str(), 0755), 0);
        write_file(canary + "/sub/deep", std::string(300, 'd'));

        write_file(in_src("root_file"), std::string(1000, 'r'));
        make_file(in_src("probe"), probe_size);
        ASSERT_EQ(mkdir(in_src("root_dir").c_str(), 0755), 0);
        write_file(in_src("root_dir/a"), std::string(3000, 'a'));
        write_file(in_src("root_dir/b"), std::string(500, 'b'));
        ASSERT_EQ(chmod(in_src("root_dir/b").c_str(), 0600), 0);
        ASSERT_EQ(mkdir(in_src("root_dir/sub").c_str(), 0755), 0);
        write_file(in_src("root_dir/sub/c"), std::string(700, 'c'));

        for (const char *dir : {"shared", "shared/fz"}) {
            ASSERT_EQ(mkdir(in_src(dir).c_str(), 0755), 0);
            ASSERT_EQ(chown(in_src(dir).c_str(), 0, team_gid), 0);
            ASSERT_EQ(chmod(in_src(dir).c_str(), 02775), 0);
        }
        for (int i = 0; i < 3; i++) {
            const std::string d = in_src("shared/fz/dir" + std::to_string(i));
            ASSERT_EQ(mkdir(d.c_str(), 0775), 0);
            ASSERT_EQ(chown(d.c_str(), first_uid + i, team_gid), 0);
            make_file(d + "/f0", 100 * (i + 1));
            ASSERT_EQ(chown((d + "/f0").c_str(), first_uid + i, team_gid), 0);
        }
        for (int i = 0; i < user_count; i++) {
            const uid_t uid = first_uid + i;
            const std::string d = in_src(user_dir(uid));
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
            ASSERT_EQ(chown(d.c_str(), uid, uid), 0);
            make_file(d + "/f0", 50);
            ASSERT_EQ(chown((d + "/f0").c_str(), uid, uid), 0);
        }
    }

    // What no user may change: the canary tree, root's nodes in the source
    // (the source and the team's directories by mode and owner, since their
    // entries change).
    std::string untouchable()
    {
        std::ostringstream out;
        describe(canary, "canary", true, out);
        describe(in_src("root_file"), "root_file", false, out);
        describe(in_src("root_dir"), "root_dir", true, out);
        for (const char *dir : {"", "shared", "shared/fz"}) {
            struct stat st {
            };
            lstat(in_src(dir).c_str(), &st);
            out << "src/" << dir << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid
                << ":" << st.st_gid << "\n";
        }
        return out.str();
    }

    // Runs fn as root in a child watched like the workers; its output, or
    // the hang report with ok false.
    std::string checked(const std::function<std::string()> &fn, const std::string &what, bool *ok)
    {
        slots s(1);
        int out[2];
        *ok = false;
        if (s.get(0) == nullptr || pipe(out) != 0)
            return "no slot or pipe";
        std::snprintf(s.get(0)->what, sizeof s.get(0)->what, "%s", what.c_str());
        s.get(0)->since_ns = now_ns();
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            std::string text = fn();
            ssize_t n = write(out[1], text.data(), text.size());
            _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        close(out[1]);
        std::vector<watched> kids = {{pid, s.get(0)}};
        std::string hang = watch(kids, daemon_pid(), dev, mnt);
        std::string text;
        char buf[4096];
        ssize_t n = 0;
        while (hang.empty() && (n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(out[0]);
        if (!hang.empty())
            return hang;
        *ok = kids[0].status == 0;
        return text;
    }
};

TEST_P(RaceFuzz, UsersRacingEachOtherChangeOnlyWhatTheyMayAndNothingHangs)
{
    const fuzz_case &c = GetParam();
    const unsigned seed = static_cast<unsigned>(env_int("QUOTA_FUZZ_SEED", c.seed));
    const int ops = ops_per_worker();
    make_tree();
    // Odd seeds let the kernel trust its caches long after a swap.
    std::vector<std::string> options = {
        "-o", seed % 2 ? "allow_other,attr_timeout=600,entry_timeout=600" : "allow_other"};
    if (c.single_thread)
        options.push_back("-s");
    const std::string before = untouchable();
    ASSERT_TRUE(mount(400000, options)) << output();
    struct stat mst {
    };
    ASSERT_EQ(stat(mnt.c_str(), &mst), 0);
    dev = mst.st_dev;

    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[4096];
    ssize_t self_len = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string again = "QUOTA_FUZZ_SEED=" + std::to_string(seed) +
                              " QUOTA_FUZZ_OPS=" + std::to_string(ops) + " " +
                              std::string(self, self_len > 0 ? self_len : 0) +
                              " --gtest_filter=" + info->test_suite_name() + "." + info->name();
    std::cout << "seed " << seed << ", " << worker_count << " processes of " << user_count
              << " users, " << ops << " calls each" << (c.single_thread ? ", -s" : "")
              << "\nagain: " << again << std::endl;
    SCOPED_TRACE("again: " + again);

    slots s(worker_count);
    ASSERT_NE(s.get(0), nullptr);
    std::vector<watched> kids;
    for (int i = 0; i < worker_count; i++) {
        worker w(seed, i, src, mnt, canary);
        pid_t pid = fork();
        if (pid == 0)
            _exit(run_worker(w, ops, *s.get(i)));
        ASSERT_GT(pid, 0);
        kids.push_back({pid, s.get(i)});
    }
    const std::string hang = watch(kids, daemon_pid(), dev, mnt);
    std::cout << stats(s, worker_count) << std::endl;
    ASSERT_TRUE(hang.empty()) << hang << "daemon output:\n" << output();
    for (const watched &k : kids)
        EXPECT_EQ(k.status, 0) << "process " << k.pid << " could not take its user's identity";

    EXPECT_EQ(untouchable(), before);
    std::ostringstream foreign;
    std::set<std::string> roots(std::begin(root_nodes), std::end(root_nodes));
    roots.insert({"shared", "shared/fz", "probe"});
    foreign_owners(src, "", roots, foreign);
    EXPECT_EQ(foreign.str(), "") << "owned by nobody who could have made them";

    // The daemon answers: the root, a listing, a file's data.
    std::string stat_line = read_text("/proc/" + std::to_string(daemon_pid()) + "/stat");
    ASSERT_FALSE(stat_line.empty()) << "the daemon is gone\n" << output();
    ASSERT_EQ(stat_line.find(") Z "), std::string::npos) << "the daemon is gone\n" << output();
    bool ok = false;
    std::string answer = checked(
        [&] {
            struct stat st {
            };
            if (stat(mnt.c_str(), &st) != 0)
                return std::string("stat of the root: ") + std::strerror(errno);
            DIR *d = opendir(mnt.c_str());
            if (d == nullptr)
                return std::string("listing of the root: ") + std::strerror(errno);
            std::set<std::string> names;
            while (struct dirent *e = readdir(d))
                names.insert(e->d_name);
            closedir(d);
            if (names.count("root_file") == 0 || names.count("used_size") == 0)
                return std::string("a listing without root_file or used_size");
            return read_file(mnt + "/root_file");
        },
        "the daemon's check", &ok);
    ASSERT_TRUE(ok && answer == read_file(in_src("root_file"))) << answer << "\n" << output();

    // Once quiet, a recount (a truncation to the same size starts one)
    // equals a fresh walk. The last closes reach the daemon asynchronously
    // and may still remove hidden files: a round counts only when no
    // hidden file went meanwhile.
    std::string count;
    uint32_t walked = 0;
    for (int round = 0; round < 20; round++) {
        const std::set<std::string> hidden = hidden_files(src);
        count = checked(
            [&] {
                if (truncate((mnt + "/probe").c_str(), probe_size) != 0)
                    return std::string("truncate: ") + std::strerror(errno);
                return read_file(mnt + "/used_size");
            },
            "a recount", &ok);
        ASSERT_TRUE(ok) << count << "\n" << output();
        walked = tree_bytes(src);
        if (hidden_files(src) == hidden)
            break;
    }
    EXPECT_EQ(count, std::to_string(walked) + "\n") << output();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RaceFuzz,
                         ::testing::Values(fuzz_case{1, false}, fuzz_case{1, true},
                                           fuzz_case{2, false}, fuzz_case{2, true},
                                           fuzz_case{3, false}, fuzz_case{3, true},
                                           fuzz_case{4, false}, fuzz_case{4, true}),
                         [](const ::testing::TestParamInfo<fuzz_case> &info) {
                             return "Seed" + std::to_string(info.param.seed) +
                                    (info.param.single_thread ? "S" : "");
                         });

} // namespace
