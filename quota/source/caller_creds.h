// The rights a request acts with. A root daemon serving another user takes
// that user's filesystem credentials on the serving thread (fsuid, fsgid and
// supplementary groups are per thread in the kernel), so the source checks
// each call as the caller's own; it takes root's back for what it does for
// itself. A daemon not running as root always acts with its own rights.
#pragma once

// The rights of the current FUSE request's caller, taken on this thread for
// the request: every operation on the source takes one, so each call shows
// whose rights it runs with. Made at the top of a handler, before anything
// that could start a walk (a walk takes the daemon's rights and gives these
// back).
//
// Nothing is switched back when it goes. The rights stay on the thread as
// sticky state, so that the next request of the same caller makes no system
// call to take them again; that is sound because every request takes its
// own caller's rights before it acts, and everything the daemon does for
// itself takes daemon_rights first. Never throws.
class as_caller
{
  public:
    // For requests through an open descriptor, which check no rights (a
    // write only clears set-ID bits as its caller would): keeps what the
    // thread holds when it is the same process's, its groups as last read,
    // so that writes read nothing.
    struct through_handle_t {
    };
    static constexpr through_handle_t through_handle{};

    // With the supplementary groups the caller's process has now, whatever
    // the thread held before.
    as_caller();
    explicit as_caller(through_handle_t);
    as_caller(const as_caller &) = delete;
    as_caller &operator=(const as_caller &) = delete;

    // 0 while the thread holds the rights taken; -EMFILE, -ENFILE or
    // -ENOMEM when the groups could not be read for want of descriptors or
    // memory; -EPERM when the rights could not be taken or were lost since
    // (the request must then fail: the thread's rights are unknown).
    int error() const;

  private:
    int rc_;
};

// Closes the descriptors that taking callers' rights holds open between
// requests (one per serving thread, on its last caller's status), for a
// call that found the descriptor table full; true when any was closed, so
// that the call may try again. Thread-safe; never throws.
bool release_held_descriptors();

// Holds the daemon's own rights on this thread for its lifetime, then gives
// back the caller's rights if the thread held them before (failing that, it
// holds no caller's rights: the request's as_caller reports -EPERM and the
// next one takes them afresh).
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
