/*
 * Pins down which paths count as reports and what a read of one returns; the reading tests set the
 * shared cur_size or quota_size first, so none relies on what another left there.
 */
#include "report.h"
#include "state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

TEST(Report, OnlyExactRootNamesAreReportPaths)
{
    EXPECT_TRUE(is_report_path("/used_size"));
    EXPECT_TRUE(is_report_path("/total_size"));
    for (const char *p : {"/used_size/", "/a/used_size", "used_size", "/used_sizex", "/", ""})
        EXPECT_FALSE(is_report_path(p)) << p;
}

TEST(Report, TextIsDecimalAndNewlineComputedAtEachRead)
{
    char buf[64];
    cur_size = 1234;
    // This is 2^32 - 1, which a signed 32-bit conversion would print as -1.
    quota_size = 4294967295u;
    EXPECT_EQ(std::string(buf, report_read("/used_size", buf, sizeof buf, 0)), "1234\n");
    EXPECT_EQ(std::string(buf, report_read("/total_size", buf, sizeof buf, 0)), "4294967295\n");
    cur_size = 0;
    EXPECT_EQ(std::string(buf, report_read("/used_size", buf, sizeof buf, 0)), "0\n");
}

TEST(Report, CopiesNoMoreThanAskedFor)
{
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    quota_size = 4294967295u;
    EXPECT_EQ(report_read("/total_size", buf, 4, 0), 4);
    // The fifth byte still holds the fill, so neither a digit nor a terminator went past the four
    // asked for.
    EXPECT_EQ(std::string(buf, 5), "4294x");
    EXPECT_EQ(report_read("/total_size", buf, 0, 0), 0);
}

TEST(Report, OffsetsInsideTheTextGiveItWholeAndPastItTheEnd)
{
    char buf[64];
    cur_size = 1234;
    // "1234\n" is five bytes: offsets 3 and 4 still return it from its start, not the remainder,
    // while 5 equals the length and returns 0.
    EXPECT_EQ(std::string(buf, report_read("/used_size", buf, sizeof buf, 3)), "1234\n");
    EXPECT_EQ(std::string(buf, report_read("/used_size", buf, sizeof buf, 4)), "1234\n");
    EXPECT_EQ(report_read("/used_size", buf, sizeof buf, 5), 0);
    EXPECT_EQ(report_read("/used_size", buf, sizeof buf, 4096), 0);
}

} // namespace
