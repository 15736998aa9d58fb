/*
 * Splits the command line between the program and FUSE, then answers questions about FUSE's share.
 * parse_cmdline copies pointers, not text, so argv must outlive both its result and the forwarded
 * vector. lets_others_in and find_mount_point scan such a vector from entry 1, past the program
 * name. path_within compares places on disk, whatever way the two paths are spelled.
 */
#include "cmdline.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

uint32_t parse_quota(const char *text)
{
    // Text that does not start with a number gives 0. Negative values wrap when stored: -1 becomes
    // 4294967295, while 3000000000 is cut to 2147483647.
    long value = std::strtol(text, nullptr, 10);
    // long is 64 bits on some hosts; the quota behaves as on a 32-bit one.
    if (value > INT32_MAX)
        value = INT32_MAX;
    if (value < INT32_MIN)
        value = INT32_MIN;
    return static_cast<uint32_t>(value);
}

cmdline parse_cmdline(int argc, char **argv, char **fwd)
{
    cmdline cl;
    int i = 0;
    while (i < argc) {
        const char *arg = argv[i];
        // Null when the option is the last argument: --size then gives 0 and --src a null
        // source_dir, and the step of two ends the loop.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(arg, "--size") == 0) {
            cl.quota_size = value != nullptr ? parse_quota(value) : 0;
            i += 2;
        } else if (std::strcmp(arg, "--src") == 0) {
            cl.source_dir = value;
            i += 2;
        } else {
            // -h is noted here and still forwarded, so FUSE sees it too.
            if (std::strcmp(arg, "-h") == 0)
                cl.help = true;
            fwd[cl.fuse_argc++] = argv[i];
            i += 1;
        }
    }
    return cl;
}

namespace
{

bool option_list_lets_others_in(const char *list)
{
    std::string opts(list);
    std::size_t start = 0;
    while (start <= opts.size()) {
        std::size_t end = opts.find(',', start);
        if (end == std::string::npos)
            end = opts.size();
        std::string opt = opts.substr(start, end - start);
        // Whole items are compared: "ro,allow_other" is cut at index 2, and the second item, from
        // index 3, matches.
        if (opt == "allow_other" || opt == "allow_root")
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

bool lets_others_in(int argc, char *const *argv)
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            break;
        if (std::strcmp(arg, "-o") == 0) {
            if (i + 1 < argc && option_list_lets_others_in(argv[i + 1]))
                return true;
            i++;
        } else if (std::strncmp(arg, "-o", 2) == 0 && option_list_lets_others_in(arg + 2)) {
            return true;
        }
    }
    return false;
}

const char *find_mount_point(int argc, char *const *argv)
{
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!options_done && std::strcmp(arg, "--") == 0) {
            options_done = true;
        } else if (!options_done && std::strcmp(arg, "-o") == 0) {
            // The next argument is the value of -o, not a mount point.
            i++;
        } else if (options_done || arg[0] != '-') {
            return arg;
        }
    }
    return nullptr;
}

bool path_within(const char *path, const char *dir)
{
    char *p = realpath(path, nullptr);
    char *d = realpath(dir, nullptr);
    bool inside = false;
    if (p != nullptr && d != nullptr) {
        std::size_t n = std::strlen(d);
        bool dir_is_root = n == 1;
        // The character after the prefix must end a path component: /a/b holds /a/b/c but not
        // /a/bc. The root already ends in its slash, so any absolute path matches it.
        inside = std::strncmp(p, d, n) == 0 && (p[n] == '\0' || p[n] == '/' || dir_is_root);
    }
    std::free(p);
    std::free(d);
    return inside;
}

void usage()
{
    std::puts("Usage: quota --src source_dirctory --size quota_size mount_point [OPTIONS]");
    std::puts("Mount a user space quota filesytem.\n");
    std::puts(" -h, show fuse option help");
    std::puts(" --src, the source dircotry is going to setup the quota");
    std::puts(" --size, the size of the quota");
}
