// mount(8) helper for the types quota and fuse.quota. mount runs
//   mount.quota SOURCE MOUNTPOINT [-sfnv] [-o OPTIONS] [-t TYPE]
// and this turns it into
//   quota --src SOURCE --size BYTES MOUNTPOINT -o fsname=SOURCE,subtype=quota[,OPTIONS]
// The program is started with execv, so no shell ever sees an option.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef QUOTA_PROGRAM
#define QUOTA_PROGRAM "/usr/local/bin/quota"
#endif

namespace
{

// Exit statuses as mount(8) documents them for its helpers.
constexpr int exit_usage = 1;
constexpr int exit_system = 2;
constexpr int exit_failure = 32;

const char *self = "mount.quota";

struct request {
    const char *source = nullptr;
    const char *mount_point = nullptr;
    std::vector<std::string> options; // every -o list, split, in order
    bool fake = false;
    bool verbose = false;
};

[[noreturn]] void fail(int status, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", self, message.c_str());
    std::exit(status);
}

[[noreturn]] void usage(int status)
{
    std::fprintf(status == 0 ? stdout : stderr,
                 "Usage: %s SOURCE MOUNTPOINT -o size=BYTES[,OPTIONS] [-sfnv]\n"
                 "Mounts SOURCE at MOUNTPOINT through quota with a quota of BYTES.\n",
                 self);
    std::exit(status);
}

// mount(8) separates options by commas; a double-quoted part may hold one.
void split_options(const char *list, std::vector<std::string> &out)
{
    std::string item;
    bool quoted = false;
    for (const char *p = list; *p != '\0'; p++) {
        if (*p == '"')
            quoted = !quoted;
        if (*p == ',' && !quoted) {
            out.push_back(item);
            item.clear();
        } else {
            item += *p;
        }
    }
    out.push_back(item);
}

request parse_args(int argc, char **argv)
{
    request req;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)
            usage(0);
        if (arg[0] != '-' || arg[1] == '\0') {
            if (req.source == nullptr)
                req.source = arg;
            else if (req.mount_point == nullptr)
                req.mount_point = arg;
            else
                fail(exit_usage, std::string("unexpected argument '") + arg + "'");
            continue;
        }
        // Short flags may be bundled; -o, -t and -N take the rest or the next argument.
        for (const char *f = arg + 1; *f != '\0'; f++) {
            if (*f == 'o' || *f == 't' || *f == 'N') {
                const char *value = f[1] != '\0' ? f + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                if (value == nullptr)
                    fail(exit_usage, std::string("option -") + *f + " needs a value");
                if (*f == 'o')
                    split_options(value, req.options);
                else if (*f == 'N')
                    fail(exit_usage, "mounting in another namespace (-N) is not supported");
                break; // -t: the type is implied by the helper's name
            }
            if (*f == 'f')
                req.fake = true;
            else if (*f == 'v')
                req.verbose = true;
            else if (*f != 's' && *f != 'n') // sloppy and no-mtab change nothing here
                fail(exit_usage, std::string("unknown option -") + *f);
        }
    }
    if (req.source == nullptr || req.mount_point == nullptr)
        usage(exit_usage);
    return req;
}

// Options that only mount(8) itself understands; FUSE would refuse them.
bool mount_only(const std::string &opt)
{
    static const char *const names[] = {"auto",  "noauto", "user",    "users",  "nouser",
                                        "owner", "group",  "_netdev", "nofail", "defaults"};
    for (const char *name : names)
        if (opt == name)
            return true;
    return opt.rfind("user=", 0) == 0 || opt.rfind("x-", 0) == 0 || opt.rfind("comment=", 0) == 0;
}

// The program reads its quota with strtol into 32 signed bits and would
// quietly saturate or truncate anything else; insist on plain bytes.
std::string checked_size(const std::string &text)
{
    const std::string hint =
        "give the quota in bytes, a whole decimal number from 1 to " + std::to_string(INT32_MAX);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        fail(exit_usage, "bad size '" + text + "': " + hint);
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value == 0 || value > INT32_MAX)
        fail(exit_usage, "bad size '" + text + "': " + hint);
    return std::to_string(value);
}

// FUSE splits -o lists at commas; a backslash keeps one inside a value.
std::string fuse_escape(const std::string &value)
{
    std::string out;
    for (char c : value) {
        if (c == ',' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::string shell_quoted(const std::string &arg)
{
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 0 && argv[0] != nullptr) {
        const char *slash = std::strrchr(argv[0], '/');
        self = slash != nullptr ? slash + 1 : argv[0];
    }
    request req = parse_args(argc, argv);

    const std::string *size = nullptr;
    std::string passed;
    for (const std::string &opt : req.options) {
        if (opt == "size" || opt.rfind("size=", 0) == 0)
            size = &opt; // a later one overrides an earlier one
        else if (!opt.empty() && !mount_only(opt))
            passed += "," + opt;
    }
    if (size == nullptr)
        fail(exit_usage, "no quota given: add the option size=BYTES");
    std::string bytes = checked_size(size->size() > 5 ? size->substr(5) : std::string());

    // The program serves from / once it runs in the background, so a
    // relative source would name another directory there.
    char *resolved = realpath(req.source, nullptr);
    if (resolved == nullptr)
        fail(exit_failure, std::string("source '") + req.source + "': " + std::strerror(errno));
    std::string source(resolved);
    std::free(resolved);
    struct stat st;
    if (stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail(exit_failure, "source '" + source + "' is not a directory");

    const char *env_program = std::getenv("MOUNT_QUOTA_PROGRAM");
    std::string program =
        env_program != nullptr && *env_program != '\0' ? env_program : QUOTA_PROGRAM;
    std::vector<std::string> args = {
        program, "--src",
        source,  "--size",
        bytes,   req.mount_point,
        "-o",    "fsname=" + fuse_escape(source) + ",subtype=quota" + passed};

    if (req.verbose) {
        std::string line;
        for (const std::string &arg : args)
            line += (line.empty() ? "" : " ") + shell_quoted(arg);
        std::fprintf(stderr, "%s: running %s\n", self, line.c_str());
    }
    if (req.fake)
        return 0;

    std::vector<char *> cargs;
    for (std::string &arg : args)
        cargs.push_back(arg.data());
    cargs.push_back(nullptr);
    std::fflush(nullptr);
    execv(program.c_str(), cargs.data());
    fail(exit_system, "cannot run " + program + ": " + std::strerror(errno));
}
