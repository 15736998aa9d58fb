// One batch of path calls in one directory, one caller thread, for
// bench/paths.
//   path_ops DIR OP COUNT [PID [UID]]
// OP: create (open O_CREAT|O_EXCL + close of f0..), chmod (f*), lstat (f*),
// rename (f* to r*), unlink (r*), remove (unlink of f*), mkdir (m*),
// rmdir (m*). With UID the credentials drop to UID (group UID, no
// supplementary groups) first. With PID, the user+system CPU seconds of
// that process (all its threads) are read before and after the batch.
// Prints "COUNT SECONDS CPU-SECONDS".
#include "process_cpu.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

int one_call(const std::string &op, const std::string &f, const std::string &r,
             const std::string &m, long i)
{
    if (op == "create") {
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        return fd < 0 ? -1 : close(fd);
    }
    if (op == "chmod")
        return chmod(f.c_str(), (i & 1) ? 0600 : 0644);
    if (op == "lstat") {
        struct stat st;
        return lstat(f.c_str(), &st);
    }
    if (op == "rename")
        return rename(f.c_str(), r.c_str());
    if (op == "unlink")
        return unlink(r.c_str());
    if (op == "remove")
        return unlink(f.c_str());
    if (op == "mkdir")
        return mkdir(m.c_str(), 0755);
    if (op == "rmdir")
        return rmdir(m.c_str());
    errno = EINVAL;
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: path_ops DIR OP COUNT [PID [UID]]\n");
        return 2;
    }
    std::string dir = argv[1];
    std::string op = argv[2];
    long count = std::atol(argv[3]);
    long pid = argc > 4 ? std::atol(argv[4]) : 0;
    if (argc > 5) {
        auto id = static_cast<uid_t>(std::atol(argv[5]));
        if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 ||
            setresuid(id, id, id) != 0) {
            std::perror("path_ops: dropping to the caller's credentials");
            return 1;
        }
    }
    // Names are made before the clock starts.
    std::vector<std::string> f, r, m;
    for (long i = 0; i < count; i++) {
        std::string n = std::to_string(i);
        f.push_back(dir + "/f" + n);
        r.push_back(dir + "/r" + n);
        m.push_back(dir + "/m" + n);
    }
    const double c0 = process_cpu_seconds(pid);
    auto w0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++) {
        if (one_call(op, f[i], r[i], m[i], i) != 0) {
            std::fprintf(stderr, "path_ops %s %s #%ld: %s\n", dir.c_str(), op.c_str(), i,
                         std::strerror(errno));
            return 1;
        }
    }
    auto w1 = std::chrono::steady_clock::now();
    const double c1 = process_cpu_seconds(pid);
    if (c0 < 0 || c1 < 0) {
        std::fprintf(stderr, "path_ops: cannot read the CPU clock of process %ld\n", pid);
        return 1;
    }
    std::printf("%ld %.6f %.9f\n", count, std::chrono::duration<double>(w1 - w0).count(), c1 - c0);
    return 0;
}
