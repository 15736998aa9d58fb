// The rights a request acts with. A root daemon serving another user takes
// that user's filesystem credentials on the serving thread (fsuid, fsgid and
// supplementary groups are per thread in the kernel), so the source checks
// each call as the caller's own; it takes root's back for what it does for
// itself. A daemon not running as root always acts with its own rights.
#pragma once

// Takes the rights of the current FUSE request's caller on this thread,
// with the supplementary groups its process has at this request, whatever
// the thread held before. Returns 0; -EMFILE, -ENFILE or -ENOMEM when the
// groups could not be read for want of descriptors or memory; or -EPERM when
// the rights could not be taken (the request must then fail: the thread's
// rights are unknown).
int act_as_caller();

// For requests through an open descriptor, which check no rights (a write
// only clears set-ID bits as its caller would): keeps what the thread holds
// when it is the same process's, its groups as last read, so that writes
// read nothing; otherwise as act_as_caller.
int act_as_caller_of_handle();

// Holds the daemon's own rights on this thread for its lifetime, then gives
// back the caller's rights if the thread held them before (failing that, it
// holds no caller's rights and the next act_as_caller takes them afresh).
// Threads started meanwhile inherit the daemon's. Never throws.
class daemon_rights
{
  public:
    daemon_rights();
    ~daemon_rights();
    daemon_rights(const daemon_rights &) = delete;
    daemon_rights &operator=(const daemon_rights &) = delete;

  private:
    bool give_back_;
};
