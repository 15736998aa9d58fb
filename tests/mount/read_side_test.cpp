// Looking at the mirror: report files, listings, reads, links, long paths.
#include "mount_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace
{

std::vector<std::string> list(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d))
        names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

using ReadSide = MountTest;

TEST_F(ReadSide, ReportFilesShowTheCountAndTheQuota)
{
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    make_file(in_src("a"), 1000);
    make_file(in_src("d/b"), 234);
    ASSERT_TRUE(mount(5000)) << output();

    // Before any read: the fixed attributes of a read-only report file.
    for (const char *name : {"used_size", "total_size"}) {
        struct stat st {
        };
        ASSERT_EQ(stat(in_mnt(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(0100444)) << name;
        EXPECT_EQ(st.st_size, 128) << name;
        EXPECT_EQ(st.st_nlink, 1u) << name;
    }
    EXPECT_EQ(used_size(), "1234\n");
    EXPECT_EQ(read_file(in_mnt("total_size")), "5000\n");
}

TEST_F(ReadSide, OpenReportFilesAnswerForTheirOwnReport)
{
    // Requests on an open file act on its handle: each handle must answer
    // with its own report, whatever else is open. Read-only handles read
    // past the page cache, which takes the fixed size for the text's.
    make_file(in_src("a"), 1234);
    ASSERT_TRUE(mount(5000)) << output();
    int used = open(in_mnt("used_size").c_str(), O_RDONLY);
    int total = open(in_mnt("total_size").c_str(), O_RDONLY);
    ASSERT_GE(used, 0) << std::strerror(errno);
    ASSERT_GE(total, 0) << std::strerror(errno);
    for (int fd : {used, total}) {
        struct stat st {
        };
        ASSERT_EQ(fstat(fd, &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(0100444));
        EXPECT_EQ(st.st_size, 128);
    }
    char buf[64];
    EXPECT_EQ(std::string(buf, std::max<ssize_t>(pread(total, buf, sizeof buf, 0), 0)), "5000\n");
    EXPECT_EQ(std::string(buf, std::max<ssize_t>(pread(used, buf, sizeof buf, 0), 0)), "1234\n");
    close(used);
    close(total);
    for (const char *name : {"used_size", "total_size"}) {
        int fd = open(in_mnt(name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
        EXPECT_EQ(ftruncate(fd, 0), -1) << name;
        close(fd);
    }
    EXPECT_EQ(read_file(in_mnt("total_size")), "5000\n");
    EXPECT_EQ(used_size(), "1234\n");
}

TEST_F(ReadSide, ReportFilesOpenForWritingAndAllowEveryAccess)
{
    ASSERT_TRUE(mount(100)) << output();
    for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_APPEND}) {
        int fd = open(in_mnt("used_size").c_str(), flags);
        EXPECT_GE(fd, 0) << flags << ": " << std::strerror(errno);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_EQ(access(in_mnt("total_size").c_str(), R_OK | W_OK | X_OK), 0);
    // Nothing was created in the source by any of it.
    EXPECT_EQ(access(in_src("used_size").c_str(), F_OK), -1);
}

TEST_F(ReadSide, ReportReadsAlwaysGiveTheWholeCurrentText)
{
    make_file(in_src("a"), 1234);
    ASSERT_TRUE(mount(99999999)) << output();
    int fd = open(in_mnt("used_size").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[64];
    EXPECT_EQ(pread(fd, buf, sizeof buf, 3), 5);
    EXPECT_EQ(std::string(buf, 5), "1234\n");
    EXPECT_EQ(pread(fd, buf, sizeof buf, 5), 0) << "readers see the end after the text";
    EXPECT_EQ(pread(fd, buf, 2, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "12");
    close(fd);

    // A longer text right after a shorter one is not cut to the old length.
    EXPECT_EQ(used_size(), "1234\n");
    make_file(in_mnt("b"), 0);
    EXPECT_EQ(truncate(in_mnt("b").c_str(), 1000000), 0);
    EXPECT_EQ(used_size(), "1001234\n");
}

TEST_F(ReadSide, RootListsReportNamesFirstThenEveryRealEntry)
{
    ASSERT_EQ(mkdir(in_src("sub").c_str(), 0755), 0);
    make_file(in_src("file"), 1);
    make_file(in_src("used_size"), 7); // a real one, shadowed by the report
    make_file(in_src("sub/used_size"), 3);
    make_file(in_src("sub/inner"), 2);
    ASSERT_TRUE(mount(100)) << output();

    std::vector<std::string> root = list(mnt);
    ASSERT_GE(root.size(), 2u);
    EXPECT_EQ(root[0], "used_size");
    EXPECT_EQ(root[1], "total_size");
    std::vector<std::string> rest(root.begin() + 2, root.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{".", "..", "file", "sub", "used_size"}));

    std::vector<std::string> sub = list(in_mnt("sub"));
    std::sort(sub.begin(), sub.end());
    EXPECT_EQ(sub, (std::vector<std::string>{".", "..", "inner", "used_size"}));

    // The real root file still counts; the sub-directory's is an ordinary file.
    EXPECT_EQ(used_size(), "13\n");
    EXPECT_EQ(read_file(in_mnt("sub/used_size")), std::string(3, '\0'));
}

TEST_F(ReadSide, AnOpenDirectoryListsItselfAfterItsNameIsTaken)
{
    // As on the source: a directory stream lists the directory it was
    // opened on, even once another directory has its name.
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    make_file(in_src("d/first"), 1);
    ASSERT_TRUE(mount(100)) << output();
    DIR *dir = opendir(in_mnt("d").c_str());
    ASSERT_NE(dir, nullptr) << std::strerror(errno);
    ASSERT_EQ(rename(in_src("d").c_str(), in_src("moved").c_str()), 0);
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    make_file(in_src("d/second"), 1);
    make_file(in_src("moved/added"), 1);

    rewinddir(dir);
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir))
        names.emplace_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "added", "first"}));
}

TEST_F(ReadSide, ReadsMirrorTheSourceIncludingPast4GiB)
{
    std::string data;
    for (int i = 0; i < 100000; i++)
        data += static_cast<char>('a' + i % 23);
    write_file(in_src("text"), data);
    // A sparse file with data beyond 4 GiB: 32-bit offsets would wrap.
    const off_t far = (4LL << 30) + 12345;
    {
        int fd = open(in_src("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "beyond", 6, far), 6);
        ASSERT_EQ(pwrite(fd, "start", 5, 0), 5);
        close(fd);
    }
    ASSERT_TRUE(mount(1)) << output();

    EXPECT_EQ(read_file(in_mnt("text")), data);
    int fd = open(in_mnt("sparse").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(pread(fd, buf, 6, far), 6);
    EXPECT_EQ(std::string(buf, 6), "beyond");
    EXPECT_EQ(pread(fd, buf, 5, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "start");
    EXPECT_EQ(pread(fd, buf, 4, far - 4), 4);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    close(fd);

    struct stat st {
    };
    ASSERT_EQ(stat(in_mnt("sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, far + 6);
    // The count keeps the low 32 bits of each size.
    uint64_t expected = (data.size() + static_cast<uint64_t>(far) + 6) % (1ULL << 32);
    EXPECT_EQ(used(), expected);
}

TEST_F(ReadSide, SymbolicLinkShowsAsALinkButCannotBeReadThrough)
{
    write_file(in_src("target"), "data");
    ASSERT_EQ(symlink("target", in_src("link").c_str()), 0);
    ASSERT_TRUE(mount(100)) << output();

    struct stat st {
    };
    ASSERT_EQ(lstat(in_mnt("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char buf[64];
    EXPECT_EQ(error_of(readlink(in_mnt("link").c_str(), buf, sizeof buf)), ENOSYS);
    EXPECT_EQ(error_of(open(in_mnt("link").c_str(), O_RDONLY)), ENOSYS);
    // The link counts its target's size: 4 + 4.
    EXPECT_EQ(used_size(), "8\n");
}

// A hard link through the mount: the daemon has no link handler, and the
// kernel passes its ENOSYS on up to 6.0; Debian's 6.1 and later kernels
// turn it into EPERM. Symbolic links and time stamps give ENOSYS on all.
int hard_link_errno()
{
    struct utsname u {
    };
    int major = 0, minor = 0;
    if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2)
        return -1;
    return major > 6 || (major == 6 && minor >= 1) ? EPERM : ENOSYS;
}

TEST_F(ReadSide, LinksAndTimeStampsAreNotProvided)
{
    write_file(in_src("target"), "data");
    ASSERT_TRUE(mount(100)) << output();

    EXPECT_EQ(error_of(link(in_mnt("target").c_str(), in_mnt("hard").c_str())), hard_link_errno());
    EXPECT_EQ(error_of(symlink("target", in_mnt("soft").c_str())), ENOSYS);
    EXPECT_EQ(error_of(utimes(in_mnt("target").c_str(), nullptr)), ENOSYS);
    EXPECT_EQ(access(in_src("hard").c_str(), F_OK), -1);
    EXPECT_EQ(access(in_src("soft").c_str(), F_OK), -1);
}

TEST_F(ReadSide, MissingEntriesGiveTheirErrorsAtAnyPathLength)
{
    ASSERT_TRUE(mount(100000)) << output();
    // Nested directories, made behind the mount's back, whose mirrored
    // path passes 1024 bytes: reached like any other.
    std::string name(200, 'x');
    std::string rel;
    for (int i = 0; i < 5; i++) {
        rel += (rel.empty() ? "" : "/") + name;
        ASSERT_EQ(mkdir(in_src(rel).c_str(), 0755), 0);
    }
    struct stat st {
    };
    EXPECT_EQ(error_of(stat(in_mnt("absent").c_str(), &st)), ENOENT);
    ASSERT_GT(in_src(rel).size(), 1024u);
    EXPECT_EQ(error_of(stat(in_mnt(rel).c_str(), &st)), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(error_of(open(in_mnt(rel + "/f").c_str(), O_RDONLY)), ENOENT);
    EXPECT_EQ(error_of(stat(in_mnt(rel + "/absent/f").c_str(), &st)), ENOENT);
    std::string fits = name + "/" + name;
    EXPECT_EQ(stat(in_mnt(fits).c_str(), &st), 0);
}

TEST_F(ReadSide, OtherUsersAreCheckedAgainstTheMirroredModes)
{
    write_file(in_src("secret"), "root only");
    chmod(in_src("secret").c_str(), 0600);
    write_file(in_src("public"), "anyone");
    chmod(in_src("public").c_str(), 0644);
    ASSERT_TRUE(mount(1000000, {"-o", "allow_other"})) << output();

    std::string secret = in_mnt("secret");
    std::string pub = in_mnt("public");
    EXPECT_EQ(as_nobody([&] { return error_of(open(secret.c_str(), O_RDONLY)); }), EACCES);
    EXPECT_EQ(as_nobody([&] { return error_of(open(secret.c_str(), O_WRONLY | O_APPEND)); }),
              EACCES);
    EXPECT_EQ(as_nobody([&] { return error_of(open(pub.c_str(), O_WRONLY | O_APPEND)); }), EACCES);
    EXPECT_EQ(as_nobody([&] {
                  int fd = open(pub.c_str(), O_RDONLY);
                  char c;
                  return fd >= 0 && read(fd, &c, 1) == 1 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(read_file(in_src("secret")), "root only");
    EXPECT_EQ(read_file(in_src("public")), "anyone");
}

} // namespace
