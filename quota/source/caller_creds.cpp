#include "caller_creds.h"

#include "request_scope.h"
#include "thread_records.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fuse.h>
#include <mutex>
#include <pthread.h>
#include <string>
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
    // The request whose caller's groups these are, as read; 0 for none.
    uint64_t request = 0;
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

// The status of the last caller's thread that this thread read, held open:
// its text is made afresh at each read from offset 0, and the descriptor
// stays tied to the task it was opened on (a task that has gone reads as
// ESRCH, even once its pid is another's). Listed, so that a full table can
// take every thread's back.
struct held_status : thread_record {
    pid_t tid = 0;
    int fd = -1;

    held_status();
    ~held_status();
    held_status(const held_status &) = delete;
    held_status &operator=(const held_status &) = delete;

    // Under lock.
    void drop()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

thread_record_list held_list;
// This thread's, once it has one.
thread_local held_status *own_held = nullptr;

held_status::held_status()
{
    held_list.add(this);
    own_held = this;
}

held_status::~held_status()
{
    own_held = nullptr;
    held_list.remove(this);
    drop();
}

thread_local held_status status;

// Closes the held descriptors that no thread is reading through now, but
// for this thread's when skip_own (its caller holds it locked); true when
// any was closed.
bool release_held(bool skip_own)
{
    // One in use now is its thread's to close.
    return held_list.drop_each(skip_own ? own_held : nullptr, [](thread_record *r) {
        auto *held = static_cast<held_status *>(r);
        const bool was_open = held->fd >= 0;
        held->drop();
        return was_open;
    });
}

// The status text of fd from its start up to the end of the "Groups:" line
// (all of it when that line is missing); 0 or a negated errno. The first
// read, at offset 0, makes the text afresh, and the rest continue in that
// same text.
int read_status(int fd, std::string *text)
{
    text->clear();
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0)
            return -errno;
        if (n == 0)
            return 0;
        text->append(buf, static_cast<std::size_t>(n));
        at += n;
        std::size_t groups = text->find("\nGroups:");
        if (groups != std::string::npos && text->find('\n', groups + 1) != std::string::npos)
            return 0;
    }
}

// The status text of the thread pid, through the held descriptor when it is
// that thread's; else opened afresh (as whoever the thread is now) and held
// in its place. 0 or a negated errno.
int status_text(pid_t pid, std::string *text)
{
    const std::lock_guard<std::mutex> held(status.lock);
    int rc = -ESRCH;
    if (status.fd >= 0 && status.tid == pid)
        rc = read_status(status.fd, text);
    if (rc != 0) {
        // Closed first, so that it makes room for the open.
        status.drop();
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/status", static_cast<int>(pid),
                      static_cast<int>(pid));
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && release_held(true))
            fd = open(path, O_RDONLY | O_CLOEXEC);
        rc = fd < 0 ? -errno : 0;
        if (fd >= 0) {
            status.fd = fd;
            status.tid = pid;
            rc = read_status(fd, text);
            if (rc != 0)
                status.drop();
        }
    }
    return rc;
}

// The supplementary groups of the thread pid as the kernel lists them now,
// from the "Groups:" line of its status; 0 or a negated errno.
int read_groups(pid_t pid, std::vector<gid_t> *groups)
{
    // A status without groups takes well under a page; each group adds at
    // most 11 bytes.
    thread_local std::string text;
    if (int rc = status_text(pid, &text))
        return rc;
    std::size_t at = text.find("\nGroups:");
    if (at == std::string::npos)
        return -EIO;
    groups->clear();
    const char *p = text.c_str() + at + 8;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p < '0' || *p > '9')
            return 0;
        char *end = nullptr;
        unsigned long g = std::strtoul(p, &end, 10);
        groups->push_back(static_cast<gid_t>(g));
        p = end;
    }
}

// The groups of this request's caller, read as whoever the thread is now,
// then as the daemon when that fails (a /proc mounted with hidepid hides
// other users' processes).
int read_caller_groups(pid_t pid, std::vector<gid_t> *groups)
{
    try {
        int rc = read_groups(pid, groups);
        if (rc == 0 || rc == -EMFILE || rc == -ENFILE || rc == -ENOMEM ||
            rights.holds == thread_rights::daemon)
            return rc;
        if (!take_daemon())
            return -EPERM;
        return read_groups(pid, groups);
    } catch (...) {
        return -ENOMEM;
    }
}

// Takes the caller's rights with groups just read; the system calls are
// saved when the thread holds exactly these already.
int take_caller(const struct fuse_context *ctx, const std::vector<gid_t> &groups)
{
    if (rights.holds == thread_rights::caller && rights.uid == ctx->uid && rights.gid == ctx->gid &&
        rights.groups == groups) {
        rights.pid = ctx->pid;
        return 0;
    }
    try {
        rights.groups = groups;
    } catch (...) {
        take_daemon();
        return -ENOMEM;
    }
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

// The caller of this request, or null when the daemon's own rights serve
// it (root's requests, and requests without a caller).
const struct fuse_context *caller_context()
{
    struct fuse_context *ctx = fuse_get_context();
    return ctx == nullptr || ctx->uid == 0 ? nullptr : ctx;
}

int act_as_daemon()
{
    if (rights.holds == thread_rights::daemon)
        return 0;
    return take_daemon() ? 0 : -EPERM;
}

// Takes the caller's rights, groups read afresh; 0 or as as_caller::error.
int act_as_caller()
{
    const struct fuse_context *ctx = caller_context();
    if (ctx == nullptr)
        return act_as_daemon();
    // Read once per request: a process's groups change with setgroups, and
    // a new process may get the pid of one with other groups. Within one
    // request they hold still, as its caller waits in the system call that
    // made it; the library calls several handlers for some (a mkdir, then
    // the getattr of what it made).
    const uint64_t request = this_request();
    if (request != 0 && rights.holds == thread_rights::caller && rights.request == request)
        return 0;
    thread_local std::vector<gid_t> groups;
    if (int rc = read_caller_groups(ctx->pid, &groups))
        return rc == -EMFILE || rc == -ENFILE || rc == -ENOMEM ? rc : -EPERM;
    int rc = take_caller(ctx, groups);
    rights.request = rc == 0 ? request : 0;
    return rc;
}

int act_as_caller_of_handle()
{
    const struct fuse_context *ctx = caller_context();
    if (ctx != nullptr && rights.holds == thread_rights::caller && rights.pid == ctx->pid &&
        rights.uid == ctx->uid && rights.gid == ctx->gid)
        return 0;
    return act_as_caller();
}

} // namespace

bool release_held_descriptors()
{
    return release_held(false);
}

as_caller::as_caller() : rc_(daemon_is_root ? act_as_caller() : 0) {}

as_caller::as_caller(through_handle_t) : rc_(daemon_is_root ? act_as_caller_of_handle() : 0) {}

int as_caller::error() const
{
    if (rc_ != 0 || !daemon_is_root)
        return rc_;
    // A daemon_rights meanwhile that could not give the rights back.
    const auto held = caller_context() == nullptr ? thread_rights::daemon : thread_rights::caller;
    return rights.holds == held ? 0 : -EPERM;
}

daemon_rights::daemon_rights() : give_back_(daemon_is_root && rights.holds == thread_rights::caller)
{
    if (daemon_is_root && rights.holds != thread_rights::daemon)
        take_daemon();
}

daemon_rights::~daemon_rights()
{
    // Failing that, the thread keeps the daemon's rights as unknown, so the
    // request's as_caller fails it and the next one switches afresh.
    if (give_back_ && take(rights.uid, rights.gid, rights.groups))
        rights.holds = thread_rights::caller;
    else if (give_back_)
        rights.holds = thread_rights::unknown;
}
