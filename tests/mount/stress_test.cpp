// Concurrent changes keep the count exact; random I/O keeps the data exact.
#include "mount_fixture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using Stress = MountTest;

// A fixed amount of work: QUOTA_STRESS_OPS, else host (or, where the
// guests' runner raises the mount timeout for its slow emulated machines,
// a tenth of it).
int stress_ops(int host)
{
    const char *ops = std::getenv("QUOTA_STRESS_OPS");
    if (ops != nullptr && *ops != '\0')
        return std::max(1, std::atoi(ops));
    const char *t = std::getenv("QUOTA_MOUNT_TIMEOUT");
    return t != nullptr && std::atoi(t) > 30 ? std::max(1, host / 10) : host;
}

// Time only tells a hang: far beyond the slowest emulated run (under a
// minute in the armv7 guest on a busy machine).
constexpr std::chrono::seconds hang_bound(600);

// Waits until done counts every thread, then joins them; "" then. Past
// the bound the connection is aborted (a forced unmount), so that the
// stuck calls return and the threads end, and the mount is detached; what
// progress told at that moment then.
std::string join_within_bound(std::vector<std::thread> &threads, const std::atomic<int> &done,
                              const std::string &mnt, const std::function<std::string()> &progress)
{
    const int n = static_cast<int>(threads.size());
    const auto deadline = std::chrono::steady_clock::now() + hang_bound;
    while (done.load() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string hung;
    if (done.load() < n) {
        hung = "hung after " + progress();
        umount2(mnt.c_str(), MNT_FORCE);
    }
    for (auto &t : threads)
        t.join();
    // An aborted mount no longer answers even a stat, so the fixture would
    // not see it.
    if (!hung.empty())
        umount2(mnt.c_str(), MNT_DETACH);
    return hung;
}

// One worker's share: writes, truncations, creations, removals and
// directory changes on its own files and on files shared by all workers.
void churn(const std::string &mnt, int id, int count, std::atomic<long> &ops,
           std::atomic<int> &done)
{
    std::mt19937 rng(static_cast<unsigned>(id * 7919 + 1));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::string own = mnt + "/w" + std::to_string(id);
    mkdir(own.c_str(), 0755);
    std::string buf(70000, static_cast<char>('a' + id));
    for (int step = 0; step < count; step++) {
        bool shared = pick(3) == 0;
        std::string file = (shared ? mnt + "/shared" : own) + "/f" + std::to_string(pick(6));
        switch (pick(7)) {
        case 0:
        case 1: {
            int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) {
                pwrite(fd, buf.data(), 1 + pick(9000), pick(60000));
                close(fd);
            }
            break;
        }
        case 2: {
            int fd = open(file.c_str(), O_WRONLY | O_APPEND);
            if (fd >= 0) {
                write(fd, buf.data(), 1 + pick(20000));
                close(fd);
            }
            break;
        }
        case 3:
            truncate(file.c_str(), pick(80000));
            break;
        case 4:
            unlink(file.c_str());
            break;
        case 5: {
            std::string dir = own + "/d" + std::to_string(pick(3));
            if (mkdir(dir.c_str(), 0755) != 0)
                rmdir(dir.c_str());
            break;
        }
        case 6: {
            // An open handle kept across a removal of its name.
            int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
            if (fd >= 0) {
                write(fd, buf.data(), 1 + pick(3000));
                unlink(file.c_str());
                write(fd, buf.data(), 1 + pick(3000));
                close(fd);
            }
            break;
        }
        }
        ops++;
    }
    done++;
}

TEST_F(Stress, ConcurrentChangesLeaveTheCountEqualToAFreshWalk)
{
    ASSERT_EQ(mkdir(in_src("shared").c_str(), 0755), 0);
    make_file(in_src("shared/seed"), 12345);
    ASSERT_TRUE(mount("-1")) << output();

    const int workers = 8;
    const int each = stress_ops(500);
    std::atomic<long> ops{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; i++)
        threads.emplace_back(churn, mnt, i, each, std::ref(ops), std::ref(done));
    const std::string hung = join_within_bound(threads, done, mnt, [&] {
        return std::to_string(ops.load()) + " of " + std::to_string(workers * each) + " operations";
    });
    ASSERT_EQ(hung, "");

    // Last closes are released asynchronously; wait for hidden files to go.
    auto hidden_left = [&] {
        for (const char *dir : {"shared", "w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"}) {
            DIR *d = opendir(in_src(dir).c_str());
            if (d == nullptr)
                continue;
            bool found = false;
            while (struct dirent *e = readdir(d))
                found = found || std::strncmp(e->d_name, ".fuse_hidden", 12) == 0;
            closedir(d);
            if (found)
                return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + hang_bound;
    while (hidden_left() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(hidden_left());
    // Removals through the mount never run during a walk, so no walk warned.
    EXPECT_EQ(used(), tree_bytes(src)) << ops.load() << " operations";
    EXPECT_EQ(output(), "");
}

TEST_F(Stress, WritesDuringRecountsAreNotLost)
{
    // Enough files that each recount takes a while.
    for (int i = 0; i < 3000; i++)
        make_file(in_src("tree" + std::to_string(i)), i % 97);
    make_file(in_src("dummy"), 10);
    ASSERT_TRUE(mount("-1")) << output();

    // The recounts come at fixed points of the writers' progress, the last
    // well before their last writes: a write lost while a recount ran
    // would never be counted again. A truncation to the same size changes
    // nothing but recounts.
    const int writers = 4;
    const long each = stress_ops(3000);
    const int recounts = 5;
    std::atomic<long> written{0};
    std::atomic<int> truncated{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        const long total = writers * each;
        for (int r = 1; r <= recounts; r++) {
            while (written.load() < total * r / (recounts + 1))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (truncate(in_mnt("dummy").c_str(), 10) == 0)
                truncated++;
        }
        done++;
    });
    for (int w = 0; w < writers; w++) {
        threads.emplace_back([&, w] {
            std::string path = in_mnt("grow" + std::to_string(w));
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            std::string chunk(100, 'g');
            for (long i = 0; i < each; i++) {
                if (fd >= 0)
                    write(fd, chunk.data(), chunk.size());
                written++;
            }
            close(fd);
            done++;
        });
    }
    const std::string hung = join_within_bound(threads, done, mnt, [&] {
        return std::to_string(written.load()) + " writes, " + std::to_string(truncated.load()) +
               " recounts";
    });
    ASSERT_EQ(hung, "");
    ASSERT_EQ(truncated.load(), recounts);
    EXPECT_EQ(used(), tree_bytes(src));
    EXPECT_EQ(output(), "");
}

// Sparse model of one file: its size and the bytes of every touched block.
struct file_model {
    static constexpr off_t block = 4096;
    off_t size = 0;
    std::map<off_t, std::string> blocks;

    char at(off_t pos) const
    {
        auto it = blocks.find(pos / block);
        return pos >= size || it == blocks.end() ? '\0' : it->second[pos % block];
    }
    void write(off_t pos, const std::string &data)
    {
        for (size_t i = 0; i < data.size(); i++) {
            off_t p = pos + static_cast<off_t>(i);
            auto &b = blocks[p / block];
            if (b.empty())
                b.assign(block, '\0');
            b[p % block] = data[i];
        }
        size = std::max(size, pos + static_cast<off_t>(data.size()));
    }
    void truncate(off_t to)
    {
        for (auto it = blocks.lower_bound(to / block); it != blocks.end();) {
            if (it->first * block >= to) {
                it = blocks.erase(it);
            } else {
                for (off_t p = to; p < (it->first + 1) * block; p++)
                    it->second[p % block] = '\0';
                ++it;
            }
        }
        size = to;
    }
};

TEST_F(Stress, RandomIoMatchesAModelOfTheFileBeyond4GiB)
{
    ASSERT_TRUE(mount("-1")) << output();
    const std::string path = in_mnt("data");
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);

    // Offsets cluster in windows at the start, around 4 GiB and past 5 GiB.
    const off_t windows[] = {0, (4LL << 30) - 65536, (5LL << 30) + 777};
    std::mt19937_64 rng(42);
    auto offset = [&] { return windows[rng() % 3] + static_cast<off_t>(rng() % 131072); };
    file_model model;
    for (int step = 0; step < 400; step++) {
        unsigned op = rng() % 10;
        if (op < 6) {
            std::string data(1 + rng() % 10000, '\0');
            for (auto &c : data)
                c = static_cast<char>('!' + rng() % 90);
            off_t at = offset();
            ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()))
                << "step " << step << " at " << at;
            model.write(at, data);
        } else if (op < 7) {
            off_t to = offset();
            ASSERT_EQ(ftruncate(fd, to), 0) << "step " << step;
            model.truncate(to);
        } else {
            off_t at = offset();
            size_t len = 1 + rng() % 20000;
            std::string got(len, '\0');
            ssize_t n = pread(fd, got.data(), len, at);
            off_t expect_n = std::max<off_t>(0, std::min<off_t>(len, model.size - at));
            ASSERT_EQ(n, expect_n) << "step " << step << " at " << at;
            for (ssize_t i = 0; i < n; i++)
                ASSERT_EQ(got[i], model.at(at + i)) << "step " << step << " byte " << at + i;
        }
        struct stat st {
        };
        ASSERT_EQ(fstat(fd, &st), 0);
        ASSERT_EQ(st.st_size, model.size) << "step " << step;
    }
    close(fd);
    EXPECT_EQ(used(), static_cast<uint64_t>(model.size) % (1ULL << 32));

    // The source holds exactly what the model says, block by block.
    int sfd = open(in_src("data").c_str(), O_RDONLY);
    ASSERT_GE(sfd, 0);
    for (const auto &[index, bytes] : model.blocks) {
        std::string got(file_model::block, '\0');
        ssize_t n = pread(sfd, got.data(), got.size(), index * file_model::block);
        off_t want = std::min<off_t>(file_model::block, model.size - index * file_model::block);
        ASSERT_EQ(n, want);
        EXPECT_EQ(got.substr(0, static_cast<size_t>(n)), bytes.substr(0, static_cast<size_t>(n)));
    }
    close(sfd);
}

} // namespace
