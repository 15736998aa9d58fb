// Concurrent changes keep the count exact; random I/O keeps the data exact.
#include "mount_fixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using Stress = MountTest;

double stress_seconds()
{
    const char *s = std::getenv("QUOTA_STRESS_SECONDS");
    return s != nullptr ? std::atof(s) : 3.0;
}

// One worker's loop: writes, truncations, creations, removals and
// directory changes on its own files and on files shared by all workers.
void churn(const std::string &mnt, int id, std::chrono::steady_clock::time_point until,
           std::atomic<long> &ops)
{
    std::mt19937 rng(static_cast<unsigned>(id * 7919 + 1));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::string own = mnt + "/w" + std::to_string(id);
    mkdir(own.c_str(), 0755);
    std::string buf(70000, static_cast<char>('a' + id));
    while (std::chrono::steady_clock::now() < until) {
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
}

TEST_F(Stress, ConcurrentChangesLeaveTheCountEqualToAFreshWalk)
{
    ASSERT_EQ(mkdir(in_src("shared").c_str(), 0755), 0);
    make_file(in_src("shared/seed"), 12345);
    ASSERT_TRUE(mount("-1")) << output();

    const int workers = 8;
    std::atomic<long> ops{0};
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<long>(stress_seconds() * 1000));
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; i++)
        threads.emplace_back(churn, mnt, i, until, std::ref(ops));
    for (auto &t : threads)
        t.join();
    ASSERT_GT(ops.load(), workers * 10L) << "the workers hardly ran";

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
    for (int i = 0; i < 200 && hidden_left(); i++)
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

    std::atomic<bool> stop_recounts{false};
    std::atomic<bool> stop_writes{false};
    std::atomic<long> recounts{0};
    std::thread recounter([&] {
        // A truncation to the same size changes nothing but recounts.
        while (!stop_recounts) {
            truncate(in_mnt("dummy").c_str(), 10);
            recounts++;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++) {
        writers.emplace_back([&, w] {
            std::string path = in_mnt("grow" + std::to_string(w));
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            std::string chunk(100, 'g');
            while (fd >= 0 && !stop_writes)
                write(fd, chunk.data(), chunk.size());
            close(fd);
        });
    }
    // Slow (emulated) machines need longer for a few recounts.
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60) &&
           (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500) ||
            recounts.load() < 3))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Writes go on after the last recount: a write lost while it ran
    // would never be counted again.
    stop_recounts = true;
    recounter.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_writes = true;
    for (auto &t : writers)
        t.join();
    ASSERT_GT(recounts.load(), 2);
    EXPECT_EQ(used(), tree_bytes(src)) << recounts.load() << " recounts";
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
