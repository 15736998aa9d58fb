/*
 * Checks the running usage total against small trees and fixed numbers. The recount cases build a
 * tree, point source_dir at it and first give cur_size a wrong value, so a pass shows that the
 * walk replaced it. The globals outlive a case, so one that reads them sets them first.
 */
#include "accounting.h"
#include "state.h"
#include "tree_fixture.h"

namespace
{

using Recount = TempTree;

TEST_F(Recount, PublishesTheFreshSum)
{
    file("a", 300);
    dir("d");
    file("d/b", 200);
    source_dir = root.c_str();
    cur_size = 1;
    EXPECT_EQ(recount_now(), 0);
    EXPECT_EQ(cur_size.load(), 500u);
}

TEST_F(Recount, FailedWalkKeepsTheTopLevelEntriesFinishedBefore)
{
    // Powers of two name exactly which entries were finished.
    for (int i = 0; i < 6; i++)
        file("f" + std::to_string(i), 1 << i);
    dir("sub");
    link("missing", "sub/dangling");
    uint32_t expected = powers_before("sub");

    source_dir = root.c_str();
    cur_size = 12345;
    EXPECT_EQ(recount_now(), -1);
    EXPECT_EQ(cur_size.load(), expected);
}

TEST(WriteAdjust, FollowsGrowthAndTrustsTheFileWhenTheCounterIsStale)
{
    struct row {
        uint32_t cur, before, after, expected;
    };
    // A counter below before is stale and after is taken whole: 10, 40, 50 gives 50. Sums wrap at
    // 32 bits: 0xFFFFFFF0 + 0x20 is 0x10.
    for (row r :
         {row{100, 40, 50, 110}, row{100, 50, 40, 90}, row{100, 40, 40, 100}, row{10, 40, 50, 50},
          row{40, 40, 50, 50}, row{0xFFFFFFF0u, 0, 0x20, 0x10}, row{5, 0, 0xFFFFFFFFu, 4}}) {
        cur_size = r.cur;
        write_adjust(r.before, r.after);
        EXPECT_EQ(cur_size.load(), r.expected) << r.cur << " " << r.before << " " << r.after;
    }
}

TEST(Gate, RefusesOnlyStrictlyAboveTheQuota)
{
    quota_size = 1000;
    cur_size = 1000;
    EXPECT_FALSE(over_quota());
    cur_size = 1001;
    EXPECT_TRUE(over_quota());
    quota_size = 4294967295u;
    cur_size = 4294967295u;
    EXPECT_FALSE(over_quota());
}

} // namespace
