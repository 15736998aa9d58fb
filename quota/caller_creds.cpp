#include "caller_creds.h"

#include <cerrno>
#include <fuse.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{

// Read on the main thread before any other starts.
const bool daemon_is_root = geteuid() == 0;
const std::vector<gid_t> daemon_groups = [] {
    std::vector<gid_t> groups;
    int n = getgroups(0, nullptr);
    if (n > 0) {
        groups.resize(static_cast<std::size_t>(n));
        n = getgroups(n, groups.data());
        groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return groups;
}();

// What this thread holds. A new thread inherits the rights of the one that
// started it, whatever they are, so it starts as unknown.
struct thread_rights {
    enum { unknown, daemon, caller } holds = unknown;
    // The last caller taken, kept while the daemon's rights are borrowed.
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

thread_local thread_rights rights;

// glibc's setgroups() changes every thread of the process; the system call
// itself changes only this one. 32-bit ARM keeps the 16-bit call under the
// plain name.
int set_thread_groups(const std::vector<gid_t> &groups)
{
#ifdef SYS_setgroups32
    long nr = SYS_setgroups32;
#else
    long nr = SYS_setgroups;
#endif
    return static_cast<int>(syscall(nr, groups.size(), groups.data()));
}

// setfsuid() and setfsgid() return the previous value, never an error: a
// second call tells whether the first took.
bool set_fs_ids(uid_t uid, gid_t gid)
{
    setfsgid(gid);
    setfsuid(uid);
    return static_cast<uid_t>(setfsuid(uid)) == uid && static_cast<gid_t>(setfsgid(gid)) == gid;
}

bool take(uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
{
    // Each call needs CAP_SETUID or CAP_SETGID, which no fs id takes away.
    if (set_thread_groups(groups) != 0)
        return false;
    return set_fs_ids(uid, gid);
}

bool take_daemon()
{
    rights.holds = thread_rights::unknown;
    if (!set_fs_ids(0, getegid()) || set_thread_groups(daemon_groups) != 0)
        return false;
    rights.holds = thread_rights::daemon;
    return true;
}

int read_caller_groups(std::vector<gid_t> *groups)
{
    try {
        int n = fuse_getgroups(0, nullptr);
        while (n >= 0) {
            groups->resize(static_cast<std::size_t>(n));
            int got = fuse_getgroups(n, groups->data());
            if (got <= n) {
                groups->resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                return got < 0 ? got : 0;
            }
            n = got;
        }
        return n;
    } catch (...) {
        return -ENOMEM;
    }
}

} // namespace

int act_as_caller()
{
    if (!daemon_is_root)
        return 0;
    struct fuse_context *ctx = fuse_get_context();
    if (ctx == nullptr || ctx->uid == 0) {
        if (rights.holds == thread_rights::daemon)
            return 0;
        return take_daemon() ? 0 : -EPERM;
    }
    // One process of one user and group keeps its groups from request to
    // request; reading them costs more than most requests do.
    if (rights.holds == thread_rights::caller && rights.pid == ctx->pid && rights.uid == ctx->uid &&
        rights.gid == ctx->gid)
        return 0;
    // The groups are read from /proc as the daemon: the last caller may not
    // see this one's process there.
    if (rights.holds != thread_rights::daemon && !take_daemon())
        return -EPERM;
    if (read_caller_groups(&rights.groups) != 0)
        return -EPERM;
    if (!take(ctx->uid, ctx->gid, rights.groups)) {
        // Never left half switched.
        take_daemon();
        return -EPERM;
    }
    rights.holds = thread_rights::caller;
    rights.pid = ctx->pid;
    rights.uid = ctx->uid;
    rights.gid = ctx->gid;
    return 0;
}

daemon_rights::daemon_rights() : give_back_(daemon_is_root && rights.holds == thread_rights::caller)
{
    if (daemon_is_root && rights.holds != thread_rights::daemon)
        take_daemon();
}

daemon_rights::~daemon_rights()
{
    // Failing that, the thread keeps the daemon's rights as unknown, so the
    // next act_as_caller switches afresh or fails its request.
    if (give_back_ && take(rights.uid, rights.gid, rights.groups))
        rights.holds = thread_rights::caller;
    else if (give_back_)
        rights.holds = thread_rights::unknown;
}
