// Changing the tree through the mount: the quota gate, the count after
// writes, removals and truncations, report paths, and other users' nodes.
#include "mount_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace
{

// Appends data through the mount; returns write's result.
ssize_t append(const std::string &path, const std::string &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, data.data(), data.size());
    int err = errno;
    close(fd);
    errno = err;
    return n;
}

int create(const std::string &path, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

using Modify = MountTest;

TEST_F(Modify, QuotaScenarioRefusesPastTheLimitAndRecoversAfterARemoval)
{
    make_file(in_src("keep"), 300);
    make_file(in_src("big"), 600);
    ASSERT_TRUE(mount(1000)) << output();
    EXPECT_EQ(used(), 900u);

    // At or below the quota the whole request is taken, even past it.
    int fd = open(in_mnt("new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, std::string(500, 'n').data(), 500), 500);
    EXPECT_EQ(used(), 1400u);

    EXPECT_EQ(error_of(write(fd, "x", 1)), ENOBUFS);
    close(fd);
    EXPECT_EQ(error_of(append(in_mnt("keep"), "x")), ENOBUFS);
    EXPECT_EQ(error_of(create(in_mnt("another"))), ENOBUFS);
    EXPECT_EQ(error_of(mkfifo(in_mnt("fifo").c_str(), 0644)), ENOBUFS);
    EXPECT_EQ(access(in_src("another").c_str(), F_OK), -1);
    EXPECT_EQ(mkdir(in_mnt("dir").c_str(), 0755), 0) << "mkdir is not gated";
    EXPECT_EQ(used(), 1400u);

    EXPECT_EQ(unlink(in_mnt("big").c_str()), 0);
    EXPECT_EQ(used(), 800u);
    EXPECT_EQ(append(in_mnt("keep"), "abc"), 3);
    EXPECT_EQ(create(in_mnt("another")), 0);
    EXPECT_EQ(used(), 803u);
}

TEST_F(Modify, AProcessWriteCrossingTheLimitComesBackShort)
{
    ASSERT_TRUE(mount(10000)) << output();
    // Without big_writes the kernel passes 4 KiB requests, each gated alone:
    // three are taken (the third crosses), the rest refused.
    std::string block(65536, 'w');
    int fd = open(in_mnt("f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, block.data(), block.size()), 12288);
    close(fd);
    EXPECT_EQ(used(), 12288u);
    struct stat st {
    };
    ASSERT_EQ(stat(in_src("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12288);
}

TEST_F(Modify, BigWritesLetOneLargeRequestCrossWhole)
{
    ASSERT_TRUE(mount(10000, {"-o", "big_writes"})) << output();
    std::string block(65536, 'w');
    int fd = open(in_mnt("f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, block.data(), block.size()), 65536);
    EXPECT_EQ(error_of(write(fd, "x", 1)), ENOBUFS);
    close(fd);
    EXPECT_EQ(used(), 65536u);
}

TEST_F(Modify, WritesCountOnlyTheGrowthOfTheApparentSize)
{
    write_file(in_src("f"), std::string(1000, 'a'));
    ASSERT_TRUE(mount(1000000)) << output();
    int fd = open(in_mnt("f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "overwrite", 9, 200), 9);
    EXPECT_EQ(used(), 1000u);
    EXPECT_EQ(pwrite(fd, "tail", 4, 991), 4);
    EXPECT_EQ(used(), 1000u);
    EXPECT_EQ(pwrite(fd, "end", 3, 999), 3);
    EXPECT_EQ(used(), 1002u);
    // A hole counts as part of the apparent size.
    EXPECT_EQ(pwrite(fd, "far", 3, 50000), 3);
    EXPECT_EQ(used(), 50003u);
    close(fd);
    std::string data = read_file(in_src("f"));
    EXPECT_EQ(data.substr(200, 9), "overwrite");
    EXPECT_EQ(data.substr(50000), "far");
}

// The kernel keeps its own size of a file and puts an appending write at
// that offset; the source file, open to append, takes the bytes at its
// real end. The count follows the source.
TEST_F(Modify, AnAppendCountsTheSourcesGrowthThoughTheKernelsSizeIsOld)
{
    write_file(in_src("f"), "0123456789");
    ASSERT_TRUE(mount(1000000, {"-o", "entry_timeout=600,attr_timeout=600"})) << output();
    struct stat st {
    };
    ASSERT_EQ(stat(in_mnt("f").c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 10);
    int out = open(in_src("f").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write(out, std::string(100, 'o').data(), 100), 100);
    close(out);
    EXPECT_EQ(append(in_mnt("f"), "added"), 5);
    EXPECT_EQ(read_file(in_src("f")).substr(110), "added");
    EXPECT_EQ(used(), 115u);
}

// A name the kernel still takes for a regular file can be a device node in
// the source by the time it is opened; what is written to the device adds
// nothing to the tree.
TEST_F(Modify, AWriteToANameThatBecameADeviceCountsNothing)
{
    write_file(in_src("f"), "0123456789");
    ASSERT_TRUE(mount(1000000, {"-o", "dev,entry_timeout=600,attr_timeout=600"})) << output();
    struct stat st {
    };
    ASSERT_EQ(stat(in_mnt("f").c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(unlink(in_src("f").c_str()), 0);
    ASSERT_EQ(mknod(in_src("f").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    // The removal outside the mount waits for the next recount.
    const uint64_t before = used();
    int fd = open(in_mnt("f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(pwrite(fd, std::string(4096, 'd').data(), 4096, 0), 4096);
    close(fd);
    EXPECT_EQ(used(), before);
}

TEST_F(Modify, TruncationIsNeverRefusedAndRecounts)
{
    make_file(in_src("f"), 200);
    make_file(in_src("g"), 300);
    ASSERT_TRUE(mount(100)) << output();
    EXPECT_EQ(used(), 500u);
    EXPECT_EQ(truncate(in_mnt("f").c_str(), 10000), 0);
    EXPECT_EQ(used(), 10300u);
    EXPECT_EQ(truncate(in_mnt("f").c_str(), 0), 0);
    EXPECT_EQ(used(), 300u);

    // The shell's ">" opens with truncation: allowed over the quota, and the
    // following write passes once the recount brought the tree under it.
    int fd = open(in_mnt("g").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(used(), 0u);
    EXPECT_EQ(write(fd, "fits", 4), 4);
    close(fd);
    EXPECT_EQ(used(), 4u);
}

TEST_F(Modify, ChangesOutsideTheMountAreCaughtUpByTheNextRecount)
{
    make_file(in_src("a"), 100);
    make_file(in_src("b"), 200);
    // Long caches keep the removed entry visible to the kernel, so the
    // unlink reaches the program.
    ASSERT_TRUE(mount(100000, {"-o", "entry_timeout=600,attr_timeout=600"})) << output();
    struct stat st {
    };
    ASSERT_EQ(stat(in_mnt("a").c_str(), &st), 0);
    EXPECT_EQ(used(), 300u);
    ASSERT_EQ(unlink(in_src("a").c_str()), 0);
    make_file(in_src("c"), 5000);
    EXPECT_EQ(error_of(unlink(in_mnt("a").c_str())), ENOENT);
    EXPECT_EQ(used(), 5200u);
}

TEST_F(Modify, RemovingAnOpenFileLowersTheCountAtTheLastClose)
{
    make_file(in_src("held"), 600);
    make_file(in_src("other"), 50);
    ASSERT_TRUE(mount(100000)) << output();
    int fd = open(in_mnt("held").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(in_mnt("held").c_str()), 0);
    EXPECT_EQ(used(), 650u);
    close(fd);
    // The release reaches the program asynchronously; the bound only
    // tells a release that never comes.
    uint64_t now = used();
    for (int i = 0; i < 4800 && now != 50u; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        now = used();
    }
    EXPECT_EQ(now, 50u);
}

TEST_F(Modify, ReportPathsRefuseChangesAndSwallowWrites)
{
    make_file(in_src("f"), 10);
    ASSERT_TRUE(mount(1000)) << output();
    std::string used_path = in_mnt("used_size");
    std::string total_path = in_mnt("total_size");
    EXPECT_EQ(error_of(unlink(used_path.c_str())), EPERM);
    EXPECT_EQ(error_of(rename(used_path.c_str(), in_mnt("x").c_str())), EPERM);
    EXPECT_EQ(error_of(rename(in_mnt("f").c_str(), total_path.c_str())), EPERM);
    EXPECT_EQ(error_of(chmod(total_path.c_str(), 0666)), EPERM);
    EXPECT_EQ(error_of(chown(total_path.c_str(), 1, 1)), EPERM);
    EXPECT_EQ(error_of(truncate(used_path.c_str(), 0)), EPERM);

    int fd = open(used_path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The report takes none of the bytes, and the caller hears of it.
    EXPECT_EQ(error_of(write(fd, "999\n", 4)), EIO);
    close(fd);
    EXPECT_EQ(used_size(), "10\n");
    EXPECT_EQ(read_file(total_path), "1000\n");
    EXPECT_EQ(access(in_src("used_size").c_str(), F_OK), -1);
    EXPECT_EQ(access(in_src("f").c_str(), F_OK), 0);
}

TEST_F(Modify, NodesDirectoriesModesAndOwnersFollowThroughToTheSource)
{
    ASSERT_TRUE(mount(1000000)) << output();
    // With the caller's umask cleared, the daemon's own must not narrow modes.
    mode_t old_mask = umask(0);
    EXPECT_EQ(mkdir(in_mnt("open").c_str(), 0777), 0);
    EXPECT_EQ(create(in_mnt("open/f"), 0666), 0);
    umask(old_mask);
    struct stat open_st {
    };
    ASSERT_EQ(stat(in_src("open").c_str(), &open_st), 0);
    EXPECT_EQ(open_st.st_mode & 07777, 0777u);
    ASSERT_EQ(stat(in_src("open/f").c_str(), &open_st), 0);
    EXPECT_EQ(open_st.st_mode & 07777, 0666u);

    EXPECT_EQ(mkdir(in_mnt("d").c_str(), 0750), 0);
    EXPECT_EQ(create(in_mnt("d/f"), 0640), 0);
    EXPECT_EQ(mkfifo(in_mnt("d/fifo").c_str(), 0600), 0);
    EXPECT_EQ(mknod(in_mnt("d/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    struct stat st {
    };
    ASSERT_EQ(stat(in_src("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0750));
    ASSERT_EQ(stat(in_src("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0640));
    ASSERT_EQ(lstat(in_src("d/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(in_src("d/null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(error_of(create(in_mnt("d/f"))), EEXIST);

    EXPECT_EQ(chmod(in_mnt("d/f").c_str(), 0604), 0);
    EXPECT_EQ(chown(in_mnt("d/f").c_str(), 1234, 5678), 0);
    ASSERT_EQ(stat(in_src("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    // Set-ID and sticky bits, which root may set on anyone's file.
    EXPECT_EQ(chmod(in_mnt("d/f").c_str(), 07755), 0);
    ASSERT_EQ(stat(in_src("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 07755u);

    EXPECT_EQ(rename(in_mnt("d/f").c_str(), in_mnt("moved").c_str()), 0);
    EXPECT_EQ(access(in_src("moved").c_str(), F_OK), 0);
    EXPECT_EQ(error_of(rmdir(in_mnt("d").c_str())), ENOTEMPTY);
    for (const char *name : {"d/fifo", "d/null"})
        EXPECT_EQ(unlink(in_mnt(name).c_str()), 0) << name;
    EXPECT_EQ(rmdir(in_mnt("d").c_str()), 0);
    EXPECT_EQ(access(in_src("d").c_str(), F_OK), -1);
    EXPECT_EQ(output(), "");
}

// A change's reply carries the attributes found right after it, within
// that request; a later stat asks the source again. The kernel keeps no
// attributes here, so every stat reaches the daemon.
TEST_F(Modify, AStatAfterAChangeSeesTheSourceAsItIsThen)
{
    ASSERT_TRUE(mount(1000000, {"-o", "attr_timeout=0,entry_timeout=0"})) << output();
    write_file(in_src("f"), "f");
    struct change {
        const char *what;
        const char *name;
        int (*through_mount)(const char *path);
    };
    const change changes[] = {
        {"chmod", "f", [](const char *path) { return chmod(path, 0604); }},
        {"chown", "f", [](const char *path) { return chown(path, 1234, 5678); }},
        {"mkdir", "d", [](const char *path) { return mkdir(path, 0750); }},
        {"mkfifo", "fifo", [](const char *path) { return mkfifo(path, 0600); }},
    };
    for (const change &c : changes) {
        ASSERT_EQ(c.through_mount(in_mnt(c.name).c_str()), 0) << c.what;
        struct stat through {
        };
        struct stat direct {
        };
        ASSERT_EQ(lstat(in_mnt(c.name).c_str(), &through), 0) << c.what;
        ASSERT_EQ(lstat(in_src(c.name).c_str(), &direct), 0) << c.what;
        EXPECT_EQ(through.st_mode, direct.st_mode) << c.what;
        EXPECT_EQ(through.st_uid, direct.st_uid) << c.what;

        // Changed behind the mount, then looked at through it again.
        ASSERT_EQ(lchown(in_src(c.name).c_str(), 4321, 8765), 0) << c.what;
        ASSERT_EQ(chmod(in_src(c.name).c_str(), 0611), 0) << c.what;
        ASSERT_EQ(lstat(in_mnt(c.name).c_str(), &through), 0) << c.what;
        EXPECT_EQ(through.st_mode & 07777, 0611u) << c.what;
        EXPECT_EQ(through.st_uid, 4321u) << c.what;
        EXPECT_EQ(through.st_gid, 8765u) << c.what;
    }
    EXPECT_EQ(output(), "");
}

TEST_F(Modify, ChownActsOnTheLinkItself)
{
    write_file(in_src("target"), "t");
    ASSERT_EQ(symlink("target", in_src("link").c_str()), 0);
    ASSERT_TRUE(mount(1000)) << output();
    EXPECT_EQ(lchown(in_mnt("link").c_str(), 4321, 4321), 0);
    struct stat st {
    };
    ASSERT_EQ(lstat(in_src("link").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    ASSERT_EQ(stat(in_src("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Modify, ABrokenLinkMakesEveryLaterRecountWarnAndCountLow)
{
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    make_file(in_src("d/target"), 1000);
    ASSERT_EQ(symlink("d/target", in_src("link").c_str()), 0);
    make_file(in_src("trunc_me"), 64);
    ASSERT_EQ(mkdir(in_src("empty").c_str(), 0755), 0);
    ASSERT_TRUE(mount(1000000)) << output();
    EXPECT_EQ(used(), 2064u);

    // The root entries that a walk finishes before it reaches the link.
    auto before_link = [&] { return bytes_before(src, "link"); };

    EXPECT_EQ(unlink(in_mnt("d/target").c_str()), 0);
    EXPECT_EQ(used(), before_link());
    EXPECT_EQ(truncate(in_mnt("trunc_me").c_str(), 32), 0);
    EXPECT_EQ(used(), before_link());
    EXPECT_EQ(rmdir(in_mnt("empty").c_str()), 0);
    // The warning comes with the walk, which a read of the count brings about.
    EXPECT_EQ(used(), before_link());
    EXPECT_EQ(output(), "Warning: failed to update cur_size when unlink\n"
                        "Warning: failed to update cur_size when truncate\n"
                        "Warning: failed to update cur_size when rmdir\n");

    EXPECT_EQ(unlink(in_mnt("link").c_str()), 0);
    EXPECT_EQ(used(), 32u);
}

TEST_F(Modify, NodesMadeForAnotherUserBelongToThatUser)
{
    ASSERT_EQ(mkdir(in_src("pub").c_str(), 0777), 0);
    chmod(in_src("pub").c_str(), 0777);
    ASSERT_EQ(mkdir(in_src("shared").c_str(), 0777), 0);
    ASSERT_EQ(chown(in_src("shared").c_str(), 0, 4242), 0);
    chmod(in_src("shared").c_str(), 02777);
    ASSERT_TRUE(mount(1000000, {"-o", "allow_other"})) << output();

    std::string pub = in_mnt("pub");
    std::string shared = in_mnt("shared");
    EXPECT_EQ(as_nobody([&] {
                  int fd = open((pub + "/setuid").c_str(), O_WRONLY | O_CREAT | O_EXCL, 04755);
                  if (fd < 0)
                      return 1;
                  bool ok = write(fd, "#!/bin/sh\n", 10) == 10;
                  close(fd);
                  return ok && mkdir((pub + "/dir").c_str(), 0755) == 0 &&
                                 mkfifo((pub + "/fifo").c_str(), 0644) == 0 &&
                                 close(open((shared + "/f").c_str(), O_WRONLY | O_CREAT, 0644)) == 0
                             ? 0
                             : 2;
              }),
              0);
    for (const char *name : {"pub/setuid", "pub/dir", "pub/fifo", "shared/f"}) {
        struct stat st {
        };
        ASSERT_EQ(lstat(in_src(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 65534u) << name;
        EXPECT_FALSE(st.st_uid == 0 && (st.st_mode & S_ISUID)) << name;
    }
    struct stat st {
    };
    ASSERT_EQ(stat(in_src("pub/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 65534u);
    ASSERT_EQ(stat(in_src("shared/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4242u) << "the set-group-ID parent's group is kept";

    // Root's own requests keep root as the owner.
    ASSERT_EQ(create(in_mnt("pub/by_root")), 0);
    ASSERT_EQ(stat(in_src("pub/by_root").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

} // namespace
