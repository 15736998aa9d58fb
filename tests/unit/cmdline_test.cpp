/*
 * Checks how a command line is split between the program's own options and the arguments meant for
 * FUSE. parse() turns a list of strings into an argv, runs parse_cmdline on it and returns the
 * result with the forwarded arguments, which the Cmdline cases compare. The FuseArgs cases hand an
 * argv straight to lets_others_in and find_mount_point.
 */
#include "cmdline.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace
{

struct parsed {
    cmdline cl;
    std::vector<std::string> forwarded;
};

parsed parse(std::vector<std::string> args)
{
    // source_dir points into the arguments, so they outlive the call.
    static std::deque<std::vector<std::string>> keep;
    // keep owns the strings for the rest of the run, and push_back on a deque leaves earlier
    // elements where they are, so a source_dir from one call survives the next, as in a case that
    // parses twice.
    keep.push_back(std::move(args));
    std::vector<char *> argv;
    for (auto &a : keep.back())
        argv.push_back(a.data());
    std::vector<char *> fwd(argv.size() + 1, nullptr);
    parsed p;
    p.cl = parse_cmdline(static_cast<int>(argv.size()), argv.data(), fwd.data());
    for (int i = 0; i < p.cl.fuse_argc; i++)
        p.forwarded.emplace_back(fwd[i]);
    return p;
}

struct quota_case {
    const char *text;
    uint32_t expected;
};

class QuotaValue : public ::testing::TestWithParam<quota_case>
{
};

TEST_P(QuotaValue, ReadsLikeStrtolOnA32BitLong)
{
    EXPECT_EQ(parse_quota(GetParam().text), GetParam().expected) << GetParam().text;
}

// Digits are read in base 10 up to the first other character, so 10M gives 10 and 0x100 gives 0.
// Values are held to the signed 32-bit range and then turned unsigned: 2147483648 becomes
// 2147483647, -1 becomes 4294967295, and -2147483649 is first held at -2147483648, then becomes
// 2147483648.
INSTANTIATE_TEST_SUITE_P(
    Table, QuotaValue,
    ::testing::Values(quota_case{"1000", 1000}, quota_case{"0", 0}, quota_case{"abc", 0},
                      quota_case{"10M", 10}, quota_case{"0x100", 0}, quota_case{"  42", 42},
                      quota_case{"+7", 7}, quota_case{"-1", 4294967295u},
                      quota_case{"2147483647", 2147483647u}, quota_case{"2147483648", 2147483647u},
                      quota_case{"99999999999999999999", 2147483647u},
                      quota_case{"4294967296", 2147483647u}, quota_case{"-2147483649", 2147483648u},
                      quota_case{"", 0}));

TEST(Cmdline, TakesOwnOptionsAnywhereAndForwardsTheRestInOrder)
{
    auto p = parse({"quota", "-f", "--size", "100", "/mnt", "--src", "/data", "-o", "ro"});
    EXPECT_STREQ(p.cl.source_dir, "/data");
    EXPECT_EQ(p.cl.quota_size, 100u);
    EXPECT_FALSE(p.cl.help);
    EXPECT_EQ(p.forwarded, (std::vector<std::string>{"quota", "-f", "/mnt", "-o", "ro"}));
}

TEST(Cmdline, LaterOccurrenceOverridesEarlier)
{
    auto p = parse({"quota", "--src", "/a", "--size", "5", "--src", "/b", "--size", "9", "m"});
    EXPECT_STREQ(p.cl.source_dir, "/b");
    EXPECT_EQ(p.cl.quota_size, 9u);
    EXPECT_EQ(p.forwarded, (std::vector<std::string>{"quota", "m"}));
}

// With no value behind it the option still counts: --size falls back to 0 and --src to null,
// whatever was given before, and the option is not forwarded.
TEST(Cmdline, OptionInLastPositionUnsetsEarlierValue)
{
    auto size_last = parse({"quota", "--src", "/a", "--size", "5", "m", "--size"});
    EXPECT_EQ(size_last.cl.quota_size, 0u);
    EXPECT_STREQ(size_last.cl.source_dir, "/a");

    auto src_last = parse({"quota", "--src", "/a", "--size", "5", "m", "--src"});
    EXPECT_EQ(src_last.cl.source_dir, nullptr);
    EXPECT_EQ(src_last.forwarded, (std::vector<std::string>{"quota", "m"}));
}

// --src takes the next argument unseen, so --size is used up as its value and 100, left without an
// option, is forwarded.
TEST(Cmdline, SrcFollowedBySizeTakesItAsTheDirectory)
{
    auto p = parse({"quota", "--src", "--size", "100", "m"});
    EXPECT_STREQ(p.cl.source_dir, "--size");
    EXPECT_EQ(p.cl.quota_size, 0u);
    EXPECT_EQ(p.forwarded, (std::vector<std::string>{"quota", "100", "m"}));
}

TEST(Cmdline, HelpFlagOnlyForExactDashH)
{
    EXPECT_TRUE(parse({"quota", "-h"}).cl.help);
    for (const char *arg : {"-hx", "--help", "-H", "h"}) {
        auto p = parse({"quota", arg});
        EXPECT_FALSE(p.cl.help) << arg;
        EXPECT_EQ(p.forwarded.back(), arg);
    }
    // -h is noted and still forwarded, unlike --src and --size.
    auto p = parse({"quota", "--src", "/d", "--size", "1", "-h", "m"});
    EXPECT_TRUE(p.cl.help);
    EXPECT_EQ(p.forwarded, (std::vector<std::string>{"quota", "-h", "m"}));
}

TEST(Cmdline, JoinedFormsAreNotRecognised)
{
    auto p = parse({"quota", "--src=/data", "--size=10", "m"});
    EXPECT_EQ(p.cl.source_dir, nullptr);
    EXPECT_EQ(p.cl.quota_size, 0u);
    EXPECT_EQ(p.forwarded.size(), 4u);
}

// The scan starts at index 0, so a --src there is taken as an option and no program name is left
// in the forwarded list.
TEST(Cmdline, ProgramNameTakesPartLikeAnyArgument)
{
    auto p = parse({"--src", "/d", "--size", "3", "m"});
    EXPECT_STREQ(p.cl.source_dir, "/d");
    EXPECT_EQ(p.forwarded, (std::vector<std::string>{"m"}));
}

// The result points into args, which must outlive it unchanged; no null ends it, so callers pass
// its size.
std::vector<char *> argv_of(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    return argv;
}

TEST(FuseArgs, OthersLetInByAnySpellingOfTheOption)
{
    struct row {
        std::vector<std::string> args;
        bool expected;
    };
    // allow_root counts as well as allow_other, but just as a whole item of the comma list:
    // allow_others and noallow_other do not match. Behind -- nothing is an option any more.
    std::vector<row> rows = {
        {{"quota", "m", "-o", "allow_other"}, true},
        {{"quota", "m", "-o", "rw,allow_other"}, true},
        {{"quota", "-oallow_other", "m"}, true},
        {{"quota", "-oro,allow_root,big_writes", "m"}, true},
        {{"quota", "m", "-o", "allow_others"}, false},
        {{"quota", "m", "-o", "noallow_other"}, false},
        {{"quota", "m", "-f"}, false},
        {{"quota", "m", "--", "-oallow_other"}, false},
    };
    for (auto &r : rows) {
        auto argv = argv_of(r.args);
        EXPECT_EQ(lets_others_in(static_cast<int>(argv.size()), argv.data()), r.expected)
            << r.args.back();
    }
}

TEST(FuseArgs, MountPointIsTheFirstNonOption)
{
    struct row {
        std::vector<std::string> args;
        const char *expected;
    };
    // A bare -o takes the next argument, so ro is not the mount point; -oro carries its value with
    // it. Behind -- even -weird is one.
    std::vector<row> rows = {
        {{"quota", "-f", "/mnt"}, "/mnt"},
        {{"quota", "-o", "ro", "/mnt", "extra"}, "/mnt"},
        {{"quota", "-oro", "-d", "/mnt"}, "/mnt"},
        {{"quota", "--", "-weird"}, "-weird"},
        {{"quota", "-f"}, nullptr},
    };
    for (auto &r : rows) {
        auto argv = argv_of(r.args);
        const char *mp = find_mount_point(static_cast<int>(argv.size()), argv.data());
        if (r.expected == nullptr)
            EXPECT_EQ(mp, nullptr);
        else
            EXPECT_STREQ(mp, r.expected);
    }
}

} // namespace
