// Makes, fills and empties the trees the benchmarks run on.
//   bench_tree make   DIR FILES DIRS         sparse files of fixed pseudo-random sizes
//   bench_tree create DIR FILES DIRS         empty files; times the creations only
//   bench_tree unlink DIR FILES DIRS COUNT [SETTLE]
//                                            removes the first COUNT files, then
//                                            reads SETTLE (quota's used_size, whose
//                                            read waits for the recount); timed
//   bench_tree shape  DIR SHAPE [SCALE]      one of the recount shapes below,
//                                            SCALE (default 1) shrinks it
// Shapes: empty-dirs (20,000 empty directories), chains (a 400-deep chain
// of one-letter directories plus 100 chains 10 deep), flat (100,000 files
// in one directory), dirs-of-files (1,000 directories of 100 files).
// Layout: DIRS leaf directories under about sqrt(DIRS) top-level ones, file i
// in leaf i % DIRS, so every run of a shape names the same paths.
// create and unlink print "COUNT SECONDS".
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct layout {
    std::string root;
    long files = 0;
    long dirs = 1;
    long groups = 1;

    std::string group(long g) const
    {
        char buf[32];
        std::snprintf(buf, sizeof buf, "/g%03ld", g);
        return root + buf;
    }
    std::string leaf(long d) const
    {
        char buf[32];
        std::snprintf(buf, sizeof buf, "/d%04ld", d);
        return group(d % groups) + buf;
    }
    std::string file(long i) const
    {
        char buf[32];
        std::snprintf(buf, sizeof buf, "/f%06ld", i);
        return leaf(i % dirs) + buf;
    }
};

// Same sizes on every machine: a fixed integer hash, under 16 KiB.
off_t size_of(long i)
{
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<off_t>(x % 16384);
}

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "bench_tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        die("mkdir " + path);
}

void make_dirs(const layout &t)
{
    make_dir(t.root);
    for (long g = 0; g < t.groups; ++g)
        make_dir(t.group(g));
    for (long d = 0; d < t.dirs; ++d)
        make_dir(t.leaf(d));
}

void create_file(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        die("create " + path);
    // Apparent size without data blocks: the walks only stat.
    if (size > 0 && ftruncate(fd, size) != 0)
        die("ftruncate " + path);
    if (close(fd) != 0)
        die("close " + path);
}

// Reads a file to its end, so the work its read stands for is timed too.
void read_through(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die(std::string("open ") + path);
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
    }
    if (n < 0)
        die(std::string("read ") + path);
    close(fd);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shapes a recount meets: wide, deep, flat and bushy trees.
int make_shape(const std::string &root, const std::string &shape, long scale)
{
    make_dir(root);
    long n = 0;
    if (shape == "empty-dirs") {
        for (long d = 0; d < 20000 / scale; ++d)
            make_dir(root + "/d" + std::to_string(d));
    } else if (shape == "chains") {
        std::string deep = root + "/d";
        for (long level = 0; level < 400 / scale; ++level, deep += "/d")
            make_dir(deep);
        for (long c = 0; c < 100 / scale; ++c) {
            std::string p = root + "/c" + std::to_string(c);
            for (int level = 0; level < 10; ++level, p += "/d")
                make_dir(p);
            create_file(p.substr(0, p.size() - 2) + "/f", size_of(n++));
        }
    } else if (shape == "flat") {
        for (long f = 0; f < 100000 / scale; ++f)
            create_file(root + "/f" + std::to_string(f), size_of(n++));
    } else if (shape == "dirs-of-files") {
        for (long d = 0; d < 1000 / scale; ++d) {
            std::string dir = root + "/d" + std::to_string(d);
            make_dir(dir);
            for (int f = 0; f < 100; ++f)
                create_file(dir + "/f" + std::to_string(f), size_of(n++));
        }
    } else {
        std::fprintf(stderr, "bench_tree: unknown shape %s\n", shape.c_str());
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 4 && std::strcmp(argv[1], "shape") == 0)
        return make_shape(argv[2], argv[3], argc >= 5 ? std::max(1L, std::atol(argv[4])) : 1);
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_tree make|create DIR FILES DIRS\n"
                             "       bench_tree unlink DIR FILES DIRS COUNT [SETTLE]\n"
                             "       bench_tree shape DIR SHAPE [SCALE]\n");
        return 2;
    }
    std::string mode = argv[1];
    layout t;
    t.root = argv[2];
    t.files = std::atol(argv[3]);
    t.dirs = std::max(1L, std::atol(argv[4]));
    t.groups = std::max(1L, std::lround(std::sqrt(static_cast<double>(t.dirs))));

    if (mode == "make") {
        make_dirs(t);
        for (long i = 0; i < t.files; ++i)
            create_file(t.file(i), size_of(i));
        return 0;
    }
    if (mode == "create") {
        make_dirs(t);
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < t.files; ++i)
            create_file(t.file(i), 0);
        std::printf("%ld %.6f\n", t.files, seconds_since(start));
        return 0;
    }
    if (mode == "unlink" && argc >= 6) {
        long count = std::min(t.files, std::atol(argv[5]));
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; ++i)
            if (unlink(t.file(i).c_str()) != 0)
                die("unlink " + t.file(i));
        if (argc >= 7)
            read_through(argv[6]);
        std::printf("%ld %.6f\n", count, seconds_since(start));
        return 0;
    }
    std::fprintf(stderr, "bench_tree: unknown mode %s\n", mode.c_str());
    return 2;
}
