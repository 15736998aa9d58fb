// Removals answer before the walk; the count and the warnings follow: at the
// next read of the count, or after a quiet moment without any.
#include "mount_fixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using LazyRecount = MountTest;

const std::string unlink_line = "Warning: failed to update cur_size when unlink\n";
const std::string rmdir_line = "Warning: failed to update cur_size when rmdir\n";
const std::string truncate_line = "Warning: failed to update cur_size when truncate\n";

// Polls the daemon's log until it holds want or two minutes have passed
// (emulated guests on busy CPUs are slow).
std::string wait_for_output(const std::function<std::string()> &output, const std::string &want)
{
    std::string now = output();
    for (int i = 0; i < 12000 && now != want; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = output();
    }
    return now;
}

TEST_F(LazyRecount, FailedRemovalsInARowGiveOneWarningEachInOrderWithoutAReader)
{
    for (const char *name : {"a", "b", "c", "t"})
        make_file(in_src(name), 100);
    ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    for (std::string opt : {"", "-s"}) {
        SCOPED_TRACE("options '" + opt + "'");
        std::vector<std::string> options;
        if (!opt.empty())
            options.push_back(opt);
        ASSERT_TRUE(mount(1000000, options)) << output();
        // Made after start-up, which would refuse to walk past it.
        ASSERT_EQ(symlink("missing", in_src("dangling").c_str()), 0);
        EXPECT_EQ(unlink(in_mnt("a").c_str()), 0);
        EXPECT_EQ(truncate(in_mnt("t").c_str(), 50), 0);
        EXPECT_EQ(unlink(in_mnt("b").c_str()), 0);
        EXPECT_EQ(rmdir(in_mnt("d").c_str()), 0);
        EXPECT_EQ(unlink(in_mnt("c").c_str()), 0);
        // Nobody reads the count: the background walk prints them all.
        std::string want = unlink_line + truncate_line + unlink_line + rmdir_line + unlink_line;
        EXPECT_EQ(wait_for_output([&] { return output(); }, want), want);
        EXPECT_EQ(used(), bytes_before(src, "dangling"));
        EXPECT_EQ(output(), want) << "a read after the walk prints nothing more";
        unmount();
        ASSERT_EQ(unlink(in_src("dangling").c_str()), 0);
        make_file(in_src("a"), 100);
        make_file(in_src("b"), 100);
        make_file(in_src("c"), 100);
        ASSERT_EQ(mkdir(in_src("d").c_str(), 0755), 0);
    }
}

TEST_F(LazyRecount, SingleThreadedMountCountsEveryRemovalBeforeTheNextRead)
{
    for (int i = 0; i < 50; i++)
        make_file(in_src("f" + std::to_string(i)), 10 + i);
    ASSERT_TRUE(mount(2000, {"-s"})) << output();
    uint32_t left = tree_bytes(src);
    EXPECT_EQ(used(), left);
    for (int i = 0; i < 50; i += 7) {
        ASSERT_EQ(unlink(in_mnt("f" + std::to_string(i)).c_str()), 0);
        left -= 10 + i;
        EXPECT_EQ(used(), left) << "after f" << i;
    }
    // Over the quota until a truncation brings the tree back under it.
    int fd = open(in_mnt("f1").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "x", 1, 5000), 1);
    EXPECT_EQ(pwrite(fd, "x", 1, 6000), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(truncate(in_mnt("f1").c_str(), 0), 0);
    EXPECT_EQ(pwrite(fd, "y", 1, 0), 1) << std::strerror(errno);
    close(fd);
    EXPECT_EQ(used(), tree_bytes(src));
    EXPECT_EQ(output(), "");
}

TEST_F(LazyRecount, RemovalsThroughTheMountDuringWalksNeverMakeThemWarn)
{
    // Enough entries that walks take a while, and many to remove; fewer in
    // the emulated guests, where every walk a read forces costs far more.
    const bool slow = on_slow_guest();
    const int dirs = 8;
    const int per_dir = slow ? 60 : 400;
    for (int d = 0; d < dirs; d++) {
        std::string dir = "d" + std::to_string(d);
        ASSERT_EQ(mkdir(in_src(dir).c_str(), 0755), 0);
        for (int i = 0; i < per_dir; i++)
            make_file(in_src(dir + "/f" + std::to_string(i)), i);
    }
    ASSERT_TRUE(mount("-1")) << output();

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    // Reads force a walk while removals go on.
    std::thread reader([&] {
        while (!done) {
            used();
            reads++;
        }
    });
    // Every few removals a remover waits for another read, so that walks and
    // removals interleave however fast either runs; two minutes without a
    // read is a hang.
    std::atomic<bool> reader_stuck{false};
    auto await_read = [&] {
        long seen = reads.load();
        for (int i = 0; i < 12000 && reads.load() == seen; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reads.load() == seen)
            reader_stuck = true;
    };
    std::vector<std::thread> removers;
    for (int d = 0; d < dirs; d++) {
        removers.emplace_back([&, d] {
            std::string dir = in_mnt("d" + std::to_string(d));
            for (int i = 0; i < per_dir; i++) {
                if (i % 20 == 0)
                    await_read();
                std::string f = dir + "/f" + std::to_string(i);
                if (i % 3 == 0)
                    truncate(f.c_str(), 0);
                else
                    unlink(f.c_str());
            }
            for (int i = 0; i < per_dir; i += 3)
                unlink((dir + "/f" + std::to_string(i)).c_str());
            rmdir(dir.c_str());
        });
    }
    for (auto &t : removers)
        t.join();
    done = true;
    reader.join();
    EXPECT_FALSE(reader_stuck) << "no read of used_size ended for two minutes";
    EXPECT_EQ(used(), 0u);
    EXPECT_EQ(tree_bytes(src), 0u);
    EXPECT_EQ(output(), "") << reads.load() << " reads during the removals";
}

TEST_F(LazyRecount, RemovalsWhosePathGrewPast1024BytesWorkAndRecount)
{
    // A chain within 1024 bytes until its top is renamed to a longer name
    // through the mount; the kernel's cached entries then reach the
    // handlers with the longer paths, which work like any other.
    std::string chain = "a";
    std::size_t room = 1000 - (src.size() + 2);
    while (chain.size() + 110 < room)
        chain += "/" + std::string(100, 'c');
    chain += "/" + std::string(room - chain.size() - 4, 'c');
    std::string made;
    for (std::size_t at = 0; at != std::string::npos;) {
        std::size_t next = chain.find('/', at + 1);
        made = chain.substr(0, next);
        ASSERT_EQ(mkdir(in_src(made).c_str(), 0755), 0) << made.size();
        at = next;
    }
    make_file(in_src(chain + "/f"), 64);
    make_file(in_src(chain + "/t"), 64);
    ASSERT_EQ(mkdir(in_src(chain + "/e").c_str(), 0755), 0);
    for (int i = 0; i < 6; i++)
        make_file(in_src("z" + std::to_string(i)), 1 << i);
    ASSERT_TRUE(mount(1000000, {"-o", "entry_timeout=600,attr_timeout=600"})) << output();
    EXPECT_EQ(used(), 128u + 63u);
    struct stat st {
    };
    for (const char *name : {"/f", "/t", "/e"})
        ASSERT_EQ(stat(in_mnt(chain + name).c_str(), &st), 0) << std::strerror(errno);

    std::string long_top(120, 'L');
    ASSERT_EQ(rename(in_mnt("a").c_str(), in_mnt(long_top).c_str()), 0) << std::strerror(errno);
    std::string moved = long_top + chain.substr(1);
    ASSERT_GT(src.size() + 2 + moved.size(), 1024u);

    EXPECT_EQ(unlink(in_mnt(moved + "/f").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(truncate(in_mnt(moved + "/t").c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(rmdir(in_mnt(moved + "/e").c_str()), 0) << std::strerror(errno);
    // The walk counts the chain at its new length: no warning.
    EXPECT_EQ(used(), 63u);
    EXPECT_EQ(used(), tree_bytes(src));
    EXPECT_EQ(access(in_src(moved + "/t").c_str(), F_OK), 0);
    EXPECT_EQ(access(in_src(moved + "/f").c_str(), F_OK), -1);
    EXPECT_EQ(output(), "");
}

} // namespace
