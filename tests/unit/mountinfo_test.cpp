/*
 * Checks how mounts are read from mountinfo text and how an open descriptor is matched to its
 * mount. The first cases feed fixed lines to the parser and the searches over its result. The
 * later ones ask the running kernel and compare the ID found for a descriptor with the mount table
 * or with fdinfo. The last follows the fdinfo entries a thread keeps open, with two threads taking
 * turns through step.
 */
#include "mountinfo.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace
{

TEST(Mountinfo, LineFieldsWithOptionalFieldsAndEscapes)
{
    // The optional fields before the lone dash vary in number, so the type is found behind the
    // dash, not at a fixed place. The escape 040 is octal for 32, a space.
    mount_entry e;
    ASSERT_TRUE(parse_mountinfo_line(
        "36 35 98:0 /mnt1 /mnt\\040point rw,noatime master:1 shared:2 - ext3 /dev/root rw", &e));
    EXPECT_EQ(e.id, 36);
    EXPECT_EQ(e.parent, 35);
    EXPECT_EQ(e.dev, makedev(98, 0));
    EXPECT_EQ(e.point, "/mnt point");
    EXPECT_FALSE(e.fuse);
}

TEST(Mountinfo, FuseTypes)
{
    struct row {
        const char *type;
        bool fuse;
    };
    // The bare prefix is not enough to count as FUSE, or fusectl would pass.
    for (row r : {row{"fuse", true}, row{"fuse.quota", true}, row{"fuseblk", true},
                  row{"fusectl", false}, row{"tmpfs", false}}) {
        mount_entry e;
        std::string line = std::string("40 1 0:45 / /m rw - ") + r.type + " src rw";
        ASSERT_TRUE(parse_mountinfo_line(line, &e)) << r.type;
        EXPECT_EQ(e.fuse, r.fuse) << r.type;
    }
}

TEST(Mountinfo, MalformedLinesAreLeftOut)
{
    mount_entry e;
    // In order: nothing at all, no dash, optional fields but no dash, an ID that is no number, a
    // device without a minor number, and no type behind the dash.
    for (const char *line :
         {"", "36 35 98:0 / /m rw", "36 35 98:0 / /m rw shared:1 ext3 x rw",
          "x 35 98:0 / /m rw - ext3 x rw", "36 35 98 / /m rw - ext3 x rw", "36 35 98:0 / /m rw -"})
        EXPECT_FALSE(parse_mountinfo_line(line, &e)) << line;
    std::vector<mount_entry> all =
        parse_mountinfo("bad line\n1 0 0:1 / / rw - ext4 a rw\n\n2 1 0:2 / /b rw - tmpfs b rw");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].point, "/b");
}

TEST(Mountinfo, NewestFuseAtAPointIsTheLastListed)
{
    // Entries 50, 52 and 53 share /m. The tmpfs of 53 comes last but is no FUSE mount, so 52 is
    // the answer, being listed after 50.
    std::vector<mount_entry> all = parse_mountinfo("1 0 0:1 / / rw - ext4 a rw\n"
                                                   "50 1 0:50 / /m rw - fuse.quota q rw\n"
                                                   "51 1 0:51 / /other rw - fuse.quota q rw\n"
                                                   "52 50 0:52 / /m rw - fuse.sshfs s rw\n"
                                                   "53 52 0:53 / /m rw - tmpfs t rw\n");
    const mount_entry *e = newest_fuse_at(all, "/m");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, 52);
    EXPECT_EQ(newest_fuse_at(all, "/none"), nullptr);
    ASSERT_NE(entry_of(all, 51), nullptr);
    EXPECT_EQ(entry_of(all, 51)->point, "/other");
    EXPECT_EQ(entry_of(all, 99), nullptr);
}

// The mount ID a descriptor gives is the one mountinfo and fdinfo list.
TEST(Mountinfo, DescriptorMountIdMatchesFdinfo)
{
    std::vector<mount_entry> all;
    ASSERT_TRUE(read_mountinfo(&all));
    for (int flags : {O_RDONLY | O_DIRECTORY, O_PATH}) {
        unique_fd fd(open("/", flags | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // Starts at -1 and listed at -2, so two lookups that find nothing cannot compare equal.
        int id = -1;
        ASSERT_EQ(descriptor_mount_id(fd.get(), &id, false), mount_id_result::found);
        EXPECT_NE(entry_of(all, id), nullptr) << id;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd.get());
        std::ifstream in(path);
        std::string key;
        int listed = -2;
        while (in >> key)
            if (key == "mnt_id:")
                in >> listed;
        EXPECT_EQ(id, listed);
    }
}

// proc has no file handles: not FUSE, unless fdinfo is to be asked. A
// kernel without name_to_handle_at (no CONFIG_FHANDLE) always asks it.
TEST(Mountinfo, NoFileHandlesIsToldApartOrAskedOfFdinfo)
{
    unique_fd fd(open("/proc/self", O_PATH | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct file_handle h {
    };
    int id = -1;
    // h has no room for a handle, so the call need not succeed; any error but ENOSYS shows that
    // the kernel has it.
    const bool handles =
        name_to_handle_at(fd.get(), "", &h, &id, AT_EMPTY_PATH) == 0 || errno != ENOSYS;
    EXPECT_EQ(descriptor_mount_id(fd.get(), &id, false),
              handles ? mount_id_result::not_exportable : mount_id_result::found);
    EXPECT_EQ(descriptor_mount_id(fd.get(), &id, true), mount_id_result::found);
    std::vector<mount_entry> all;
    ASSERT_TRUE(read_mountinfo(&all));
    ASSERT_NE(entry_of(all, id), nullptr);
    EXPECT_EQ(entry_of(all, id)->point, "/proc");
}

// This process's descriptors open on an fdinfo entry.
int open_fdinfo_entries()
{
    // The link targets carry the process ID even for files opened through /proc/self, so the
    // prefix needs it too.
    const std::string prefix = "/proc/" + std::to_string(getpid()) + "/fdinfo/";
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        char target[256];
        // readlinkat writes no terminating null, so the string is built from len. It fails on .
        // and .., which are then passed over.
        ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (len > 0 && std::string(target, len).compare(0, prefix.size(), prefix) == 0)
            n++;
    }
    closedir(d);
    return n;
}

// A thread keeps the fdinfo entries its lookups read after they end, until
// a full table asks another thread to give them back.
TEST(Mountinfo, AnIdleThreadsKeptFdinfoEntriesGoBackOnRequest)
{
    // proc has no file handles: its mount is read from fdinfo.
    unique_fd proc_fd(open("/proc/self", O_PATH | O_CLOEXEC));
    ASSERT_TRUE(proc_fd);
    // What earlier cases' lookups on this thread kept.
    release_kept_fdinfo();
    // An entry left over here would be added to the holder's in the count below, which expects
    // exactly 1.
    ASSERT_EQ(open_fdinfo_entries(), 0);
    std::mutex lock;
    std::condition_variable changed;
    int step = 0; // 1: looked up; 2: released
    int first = -1;
    int again = -1;
    std::thread holder([&] {
        {
            // Ends before step becomes 1, so what the main thread counts was kept past the end of
            // this scope.
            const fdinfo_keeping keep;
            if (descriptor_mount_id(proc_fd.get(), &first, true) != mount_id_result::found)
                first = -2;
        }
        std::unique_lock<std::mutex> hold(lock);
        step = 1;
        changed.notify_all();
        changed.wait(hold, [&] { return step == 2; });
        // Opened afresh.
        if (descriptor_mount_id(proc_fd.get(), &again, true) != mount_id_result::found)
            again = -2;
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return step == 1; });
    }
    EXPECT_GE(first, 0);
    // From the thread's start to join() the checks must not return early, as ASSERT does:
    // destroying a thread that is not joined ends the whole process.
    EXPECT_EQ(open_fdinfo_entries(), 1);
    EXPECT_TRUE(release_kept_fdinfo());
    EXPECT_EQ(open_fdinfo_entries(), 0);
    EXPECT_FALSE(release_kept_fdinfo());
    {
        // step changes under the lock; otherwise the holder could test it, miss the notification
        // and then wait forever.
        const std::lock_guard<std::mutex> hold(lock);
        step = 2;
    }
    changed.notify_all();
    holder.join();
    EXPECT_EQ(again, first);
}

} // namespace
