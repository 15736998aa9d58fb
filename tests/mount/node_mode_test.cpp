// Nodes that a root daemon makes for another user, with that user's rights,
// get exactly the mode, owner and group that the same call gives on the
// source filesystem itself, set-user-ID and set-group-ID bits and the group
// of a set-group-ID directory included.
#include "mount_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{

enum class kind { file, directory, fifo };

struct node_case {
    kind what;
    mode_t mode;
    // "pub": plain 0777; "shared" and "member": set-group-ID, of a group
    // that the caller is not in and of one that it is in as a supplementary
    // group.
    const char *parent;
};

constexpr gid_t other_group = 4242;
constexpr gid_t member_group = 4243;

const node_case cases[] = {
    {kind::file, 04755, "pub"},         {kind::file, 02755, "pub"},
    {kind::file, 06755, "pub"},         {kind::file, 06755, "shared"},
    {kind::directory, 01777, "pub"},    {kind::directory, 02775, "pub"},
    {kind::directory, 02775, "shared"}, {kind::fifo, 0640, "pub"},
    {kind::fifo, 06754, "pub"},         {kind::file, 02755, "member"},
    {kind::fifo, 02770, "member"},      {kind::directory, 02775, "member"},
};

std::string describe(const node_case &c)
{
    const char *names[] = {"file", "directory", "fifo"};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    return std::string(names[static_cast<int>(c.what)]) + " " + mode + " in " + c.parent;
}

// Makes the node as the caller would, with the caller's umask cleared.
int make_node(const node_case &c, const std::string &path)
{
    umask(0);
    switch (c.what) {
    case kind::file: {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, c.mode);
        return fd >= 0 && close(fd) == 0 ? 0 : errno;
    }
    case kind::directory:
        return mkdir(path.c_str(), c.mode) == 0 ? 0 : errno;
    case kind::fifo:
        return mkfifo(path.c_str(), c.mode) == 0 ? 0 : errno;
    }
    return EINVAL;
}

void make_parents(const std::string &dir)
{
    ASSERT_EQ(mkdir((dir + "/pub").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir + "/pub").c_str(), 0777), 0);
    for (auto [name, group] : {std::pair{"/shared", other_group}, {"/member", member_group}}) {
        ASSERT_EQ(mkdir((dir + name).c_str(), 0777), 0);
        ASSERT_EQ(chown((dir + name).c_str(), 0, group), 0);
        ASSERT_EQ(chmod((dir + name).c_str(), 02777), 0);
    }
}

using NodeMode = MountTest;

TEST_F(NodeMode, NodesMadeForAnotherUserKeepTheirModeBits)
{
    // The same calls on the source filesystem directly give the reference.
    std::string ref = base + "/ref";
    ASSERT_EQ(mkdir(ref.c_str(), 0755), 0);
    make_parents(ref);
    make_parents(src);
    ASSERT_TRUE(mount(1000000, {"-o", "allow_other"})) << output();

    int i = 0;
    for (const node_case &c : cases) {
        std::string rel = std::string(c.parent) + "/n" + std::to_string(i++);
        // The caller: nobody, in member_group as a supplementary group.
        ASSERT_EQ(as_nobody([&] { return make_node(c, ref + "/" + rel); }, {member_group}), 0)
            << describe(c);
        EXPECT_EQ(as_nobody([&] { return make_node(c, in_mnt(rel)); }, {member_group}), 0)
            << describe(c);
        struct stat want {
        };
        struct stat got {
        };
        ASSERT_EQ(lstat((ref + "/" + rel).c_str(), &want), 0) << describe(c);
        ASSERT_EQ(lstat(in_src(rel).c_str(), &got), 0) << describe(c);
        EXPECT_EQ(got.st_mode, want.st_mode)
            << describe(c) << ": " << std::oct << got.st_mode << " instead of " << want.st_mode;
        EXPECT_EQ(got.st_uid, want.st_uid) << describe(c);
        EXPECT_EQ(got.st_gid, want.st_gid) << describe(c);
        // What the caller sees through the mount is the same.
        struct stat seen {
        };
        ASSERT_EQ(lstat(in_mnt(rel).c_str(), &seen), 0) << describe(c);
        EXPECT_EQ(seen.st_mode, want.st_mode) << describe(c);
    }
    // The reference keeps the bits the test is about, so it proves something.
    struct stat st {
    };
    ASSERT_EQ(lstat((ref + "/pub/n2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
    ASSERT_EQ(lstat((ref + "/member/n9").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02755u);
    EXPECT_EQ(st.st_gid, member_group);
}

} // namespace
