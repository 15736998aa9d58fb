// Timed rounds for bench/remove-write.
//   remove_write rounds SRC MNT FIRST COUNT [PID]
//     COUNT rounds; round i first makes SRC/x<FIRST+i> directly in the
//     source (untimed, so the tree keeps its size and the name is new to the
//     kernel), then, timed: unlink MNT/x<FIRST+i>, and append 4 KiB to MNT/w
//     (open O_APPEND, write, close). With PID, the user+system CPU of that
//     process over the batch comes from /proc/PID/stat (read once before
//     and once after: the untimed creations never reach the mount).
//   remove_write runs COUNT CMD [ARG...]
//     runs CMD COUNT times, its output discarded; CPU from wait4.
// Prints "COUNT CPU_SECONDS", then the wall seconds of each round or run.
#include "process_cpu.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

int fail(const char *what, const std::string &path)
{
    std::fprintf(stderr, "remove_write: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 1;
}

int rounds(const std::string &src, const std::string &mnt, long first, long count, long pid)
{
    static char block[4096];
    std::memset(block, 'w', sizeof block);
    std::vector<double> times;
    const std::string target = mnt + "/w";
    const double c0 = process_cpu_seconds(pid);
    for (long i = 0; i < count; i++) {
        std::string name = "/x" + std::to_string(first + i);
        int fd = open((src + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || close(fd) != 0)
            return fail("create", src + name);
        auto w0 = clock_type::now();
        if (unlink((mnt + name).c_str()) != 0)
            return fail("unlink", mnt + name);
        fd = open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return fail("open", target);
        if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) {
            close(fd);
            return fail("write", target);
        }
        if (close(fd) != 0)
            return fail("close", target);
        times.push_back(seconds(w0, clock_type::now()));
    }
    const double c1 = process_cpu_seconds(pid);
    if (c0 < 0 || c1 < 0)
        return fail("CPU clock of process", std::to_string(pid));
    std::printf("%ld %.6f\n", count, c1 - c0);
    for (double t : times)
        std::printf("%.6f\n", t);
    return 0;
}

int runs(long count, char **cmd)
{
    std::vector<double> times;
    double cpu = 0;
    for (long i = 0; i < count; i++) {
        auto w0 = clock_type::now();
        pid_t child = fork();
        if (child < 0)
            return fail("fork for", cmd[0]);
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0)
                dup2(null, 1);
            execvp(cmd[0], cmd);
            _exit(127);
        }
        int status = 0;
        struct rusage ru {
        };
        if (wait4(child, &status, 0, &ru) != child)
            return fail("wait for", cmd[0]);
        auto w1 = clock_type::now();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "remove_write: %s failed (status %d)\n", cmd[0], status);
            return 1;
        }
        cpu += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
               ru.ru_stime.tv_usec / 1e6;
        times.push_back(seconds(w0, w1));
    }
    std::printf("%ld %.6f\n", count, cpu);
    for (double t : times)
        std::printf("%.6f\n", t);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 7 && std::strcmp(argv[1], "rounds") == 0)
        return rounds(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]), std::atol(argv[6]));
    if (argc >= 6 && std::strcmp(argv[1], "rounds") == 0)
        return rounds(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]), 0);
    if (argc >= 4 && std::strcmp(argv[1], "runs") == 0)
        return runs(std::atol(argv[2]), argv + 3);
    std::fprintf(stderr, "usage: remove_write rounds SRC MNT FIRST COUNT [PID]\n"
                         "       remove_write runs COUNT CMD [ARG...]\n");
    return 2;
}
