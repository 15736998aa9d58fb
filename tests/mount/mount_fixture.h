// Runs the real quota binary on a scratch source directory and mounts it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The quota binary under test: $QUOTA_BIN, else the one of this build.
std::string quota_binary();

// Skips (or, in CI, fails) the test when FUSE mounts cannot be made here.
#define REQUIRE_FUSE()                                                                             \
    do {                                                                                           \
        std::string why_not = fuse_unavailable_reason();                                           \
        if (!why_not.empty()) {                                                                    \
            if (running_in_ci())                                                                   \
                FAIL() << "cannot mount in CI: " << why_not;                                       \
            GTEST_SKIP() << why_not;                                                               \
        }                                                                                          \
    } while (0)

std::string fuse_unavailable_reason();
bool running_in_ci();

// True in the emulated guests, which raise the mount timeout: tests that do
// much work do less there.
bool on_slow_guest();

struct run_result {
    int status = -1; // exit status, or -1 when killed or timed out
    std::string output;
};

// Runs quota with args to completion, stdout and stderr captured; past
// timeout_s it is killed (status -1), which only a hang comes near.
run_result run_quota(const std::vector<std::string> &args, int timeout_s = 120);

// The errno of a call that returned rc, or 0 when it succeeded.
inline int error_of(long rc)
{
    return rc < 0 ? errno : 0;
}

// Runs fn in a child process as user and group nobody, with groups as its
// supplementary groups; returns the child's exit status (fn's result), or -1
// when the child did not exit normally.
int as_nobody(const std::function<int()> &fn, const std::vector<gid_t> &groups = {});

class MountTest : public ::testing::Test
{
  protected:
    std::string base; // scratch directory holding src, mnt and the log
    std::string src;
    std::string mnt;

    void SetUp() override;
    void TearDown() override;

    // Starts quota in the foreground on src/mnt; true once mounted.
    bool mount(const std::string &quota, const std::vector<std::string> &options = {});
    bool mount(uint64_t quota, const std::vector<std::string> &options = {})
    {
        return mount(std::to_string(quota), options);
    }
    // The same with the daemon run as on a kernel before openat2 (Linux
    // 5.6), so that every path is resolved by the component walk, and with
    // its own-mount checks read from /proc/self/fdinfo, as without
    // name_to_handle_at (CONFIG_FHANDLE), when without_file_handles.
    bool mount_as_on_old_kernel(uint64_t quota, const std::vector<std::string> &options,
                                bool without_file_handles);
    void unmount();
    bool mounted() const;
    // What the quota process printed so far.
    std::string output() const;
    // The quota process, while it runs.
    pid_t daemon_pid() const
    {
        return pid_;
    }

    std::string in_src(const std::string &rel) const
    {
        return src + "/" + rel;
    }
    std::string in_mnt(const std::string &rel) const
    {
        return mnt + "/" + rel;
    }
    std::string used_size() const
    {
        return read_file(in_mnt("used_size"));
    }
    uint64_t used() const
    {
        return std::stoull(used_size());
    }

    static std::string read_file(const std::string &path);
    static void write_file(const std::string &path, const std::string &data);
    static void make_file(const std::string &path, off_t size);

  private:
    pid_t pid_ = -1;
    std::string log_;
};

// Removes a tree without following links.
void remove_tree(const std::string &path);
// Apparent size of path, or for a directory the sum of sizes below it modulo 2^32, links followed,
// as a fresh walk would count it.
uint32_t tree_bytes(const std::string &path);
// Sum of tree_bytes of the entries of dir that a walk finishes before it
// reaches the entry stop, in directory order.
uint32_t bytes_before(const std::string &dir, const std::string &stop);
