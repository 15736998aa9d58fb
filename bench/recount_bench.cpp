// Times the project's own walk on a tree, warm cache: by default recount_now(),
// what unlink, rmdir and truncate run; with --seq the sequential dir_usage
// of start-up.
// Usage: recount_bench [-n RUNS] [--seq] DIR
// Prints one line per run, then the median, the fastest run and the sum.
#include "accounting.h"
#include "state.h"
#include "walk.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char *argv[])
{
    int runs = 5;
    bool sequential = false;
    const char *dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seq") == 0)
            sequential = true;
        else
            dir = argv[i];
    }
    if (dir == nullptr || runs < 1) {
        std::fprintf(stderr, "usage: recount_bench [-n RUNS] [--seq] DIR\n");
        return 2;
    }
    source_dir = dir;

    std::vector<double> times;
    uint32_t total = 0;
    for (int i = 0; i < runs; ++i) {
        uint32_t sum = 0;
        auto start = std::chrono::steady_clock::now();
        int rc = sequential ? dir_usage(dir, &sum) : recount_now();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (rc != 0) {
            std::fprintf(stderr, "recount_bench: the walk of %s failed\n", dir);
            return 1;
        }
        total = sequential ? sum : cur_size.load();
        times.push_back(took.count());
        std::printf("run %d: %.6f s\n", i + 1, took.count());
    }
    std::sort(times.begin(), times.end());
    std::size_t n = times.size();
    double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    std::printf("median %.6f s, min %.6f s, %d runs, total %u bytes\n", median, times[0], runs,
                total);
    return 0;
}
