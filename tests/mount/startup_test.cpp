// Command line, exit statuses and start-up output of the real program.
#include "mount_fixture.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Runs the real program and pins its exit statuses and exact start-up output. Cases that should
// end on their own go through run_quota, which hands back status and output together; cases that
// should stay up go through mount, after which output and the report files are read. The expected
// texts are compared byte for byte, so rewording a message in the program means changing it here
// too.
const std::string usage_text =
    "Usage: quota --src source_dirctory --size quota_size mount_point [OPTIONS]\n"
    "Mount a user space quota filesytem.\n"
    "\n"
    " -h, show fuse option help\n"
    " --src, the source dircotry is going to setup the quota\n"
    " --size, the size of the quota\n";

const std::string warning = "Warning: Currently the used space is bigger than the quota size!\n";

using Startup = MountTest;

TEST_F(Startup, MissingOrZeroOptionsPrintUsageAndExit1)
{
    // A size that parses to zero is treated like a missing one: "abc" has no leading digits, and
    // "0x100" stops at the x. An option in last place has no value to take, and the joined form
    // "--src=" is not accepted. The last row shows that -h does not rescue a zero size.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"--src", src, mnt},
        {"--size", "100", mnt},
        {"--src", src, "--size", "0", mnt},
        {"--src", src, "--size", "abc", mnt},
        {"--src", src, "--size", "0x100", mnt},
        {"--src", src, mnt, "--size"},
        {"--src", src, "--size", "100", mnt, "--src"},
        {"--src=" + src, "--size", "100", mnt},
        {"--src", "--size", "100", mnt},
        {"--src", src, "--size", "0", "-h"},
    };
    for (const auto &args : rows) {
        run_result r = run_quota(args);
        std::string joined;
        for (const auto &a : args)
            joined += a + " ";
        EXPECT_EQ(r.status, 1) << joined;
        EXPECT_EQ(r.output, usage_text) << joined;
    }
    EXPECT_FALSE(mounted());
}

TEST_F(Startup, HelpPrintsUsageThenFuseHelpWithoutReadingTheSource)
{
    // 255 is the status of a failed first scan, so getting anything else with a source that does
    // not exist shows that help is handled before the scan.
    run_result r = run_quota({"--src", base + "/does-not-exist", "--size", "10", "-h"});
    EXPECT_NE(r.status, 255);
    // Only the start is compared, since the text after it belongs to the FUSE library.
    EXPECT_EQ(r.output.compare(0, usage_text.size(), usage_text), 0) << r.output;
    EXPECT_GT(r.output.size(), usage_text.size()) << "FUSE's own option help follows";
    EXPECT_FALSE(mounted());
}

TEST_F(Startup, LookalikesOfHelpGoToFuse)
{
    for (const char *arg : {"-hx", "--help"}) {
        run_result r = run_quota({"--src", src, "--size", "10", arg, mnt});
        EXPECT_EQ(r.output.find(usage_text), std::string::npos) << arg;
        EXPECT_NE(r.status, 0) << arg << ": FUSE rejects the unknown option";
    }
}

TEST_F(Startup, FailedFirstScanExits255Silently)
{
    // The link's target does not exist, so following it fails, and that one entry is enough to
    // fail the whole scan.
    ASSERT_EQ(symlink("nowhere", in_src("dangling").c_str()), 0);
    run_result r = run_quota({"--src", src, "--size", "100", mnt, "-f"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, "");

    r = run_quota({"--src", base + "/missing", "--size", "100", mnt, "-f"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(mounted());
}

TEST_F(Startup, WarnsAtExactlyTheQuotaAndMountsAnyway)
{
    // Together with the 99-byte case below, this pins the boundary: 100 used of 100 warns, 99 does
    // not.
    make_file(in_src("hundred"), 100);
    ASSERT_TRUE(mount(100)) << output();
    EXPECT_EQ(output(), warning);
    EXPECT_EQ(used_size(), "100\n");
}

TEST_F(Startup, NoWarningBelowTheQuota)
{
    make_file(in_src("ninety-nine"), 99);
    ASSERT_TRUE(mount(100)) << output();
    EXPECT_EQ(output(), "");
}

TEST_F(Startup, WarningComesBeforeFuseReportsAFailedMount)
{
    make_file(in_src("f"), 10);
    // 10 bytes against a quota of 5 trigger the warning, and the missing mount point then makes
    // FUSE fail.
    run_result r = run_quota({"--src", src, "--size", "5", base + "/no-such-mountpoint", "-f"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.output.compare(0, warning.size(), warning), 0) << r.output;
    EXPECT_GT(r.output.size(), warning.size()) << "FUSE explains the failure";
}

TEST_F(Startup, RefusesAMountPointInsideTheSource)
{
    ASSERT_EQ(mkdir(in_src("inner").c_str(), 0755), 0);
    // The source itself counts as inside, and so does another spelling of the same directory.
    for (const std::string &mp : {in_src("inner"), src, src + "/./inner/"}) {
        run_result r = run_quota({"--src", src, "--size", "100", mp, "-f"});
        EXPECT_EQ(r.status, 1) << mp;
        EXPECT_EQ(r.output, "Error: the mount point must not be inside the source directory!\n")
            << mp;
    }
    // A sibling whose name merely starts like the source is fine.
    ASSERT_EQ(mkdir((src + "-sibling").c_str(), 0755), 0);
    run_result r = run_quota({"--src", src, "--size", "100", src + "-sibling", "-h"});
    EXPECT_EQ(r.output.find("Error:"), std::string::npos);
}

TEST_F(Startup, RefusesASourceInsideTheMountPoint)
{
    // Mounted, the first stat would ask the mount for its own source.
    const std::string data = mnt + "/data";
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    for (const std::string &source : {data, mnt + "/./data/"}) {
        // The mount point already holds data, so nonempty keeps FUSE's own objection to that from
        // being what stops the run.
        run_result r = run_quota({"--src", source, "--size", "100", mnt, "-f", "-o", "nonempty"});
        EXPECT_EQ(r.status, 1) << source;
        EXPECT_EQ(r.output, "Error: the source directory must not be inside the mount point!\n")
            << source;
        EXPECT_FALSE(mounted()) << source;
        // A lazy detach, so that a mount which did come up cannot block the next row or the
        // cleanup.
        if (mounted())
            umount2(mnt.c_str(), MNT_DETACH);
    }
}

TEST_F(Startup, QuotaValuesAsTheReportShowsThem)
{
    struct row {
        const char *given;
        const char *shown;
    };
    // Parsing stops at the suffix, so "10M" is 10 bytes. -1 wraps to 2^32 - 1, while a value too
    // large is capped at 2^31 - 1.
    for (row r : {row{"10M", "10\n"}, row{"-1", "4294967295\n"}, row{"99999999999", "2147483647\n"},
                  row{" +42", "42\n"}}) {
        ASSERT_TRUE(mount(r.given)) << r.given << ": " << output();
        EXPECT_EQ(read_file(in_mnt("total_size")), r.shown) << r.given;
        unmount();
    }
}

} // namespace
