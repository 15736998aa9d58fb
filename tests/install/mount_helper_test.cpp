// mount.quota: the mount(8) calling convention turned into quota's command
// line, checked against a recording stand-in and through real mounts.
#include "mount_fixture.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// Each test runs the mount helper in a child process through run_helper and judges it by its exit
// status, its stderr and the arguments that reached the program behind it. HelperArgs puts a
// recorder there and feeds the helper tables of accepted and refused command lines, in which "@A"
// and "@M" stand for paths known only at run time. HelperMount puts the real binary there and
// inspects the resulting mount through /proc/mounts and file access. The program and the record
// file are named to the child in environment variables, and both suites run under both helper
// names.
struct helper_run {
    int status = -1;
    std::string err;
    bool program_ran = false;
    std::vector<std::string> argv; // what the program received, argv[0] included
};

// A file that cannot be opened reads as an empty string, just like an empty file, so run_helper
// uses stat() to tell whether the record exists.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An unset or empty TMPDIR falls back to /tmp. The result is empty when the directory cannot be
// made, which SetUp checks.
std::string make_scratch()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/mount-helper-XXXXXX";
    // mkdtemp() replaces the X's in place, so it needs a writable buffer with its own terminating
    // NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return "";
    // mkdtemp() creates the directory with mode 0700; this lets other users enter it too.
    chmod(buf.data(), 0755);
    return buf.data();
}

// Resolves symbolic links as well, so the path must exist; otherwise the result is empty. With a
// symlinked TMPDIR the result differs from the path passed in, which is why expectations about the
// source are built from it.
std::string absolute(const std::string &path)
{
    char *r = realpath(path.c_str(), nullptr);
    std::string out = r != nullptr ? r : "";
    std::free(r);
    return out;
}

// Runs the helper in cwd with the given program behind it.
helper_run run_helper(const std::string &helper, const std::vector<std::string> &args,
                      const std::string &program, const std::string &cwd)
{
    std::string record = cwd + "/.record";
    std::string err = cwd + "/.stderr";
    // The tables run the helper many times in one directory, and a record left by an earlier run
    // would count as the program having started.
    unlink(record.c_str());
    std::vector<std::string> all = {helper};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of all, which must not change or go away before
    // execv().
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    // Exit codes 125 and 126 mark a failed setup and a failed exec of the helper itself. No test
    // expects either, so they cannot pass for an answer from the helper.
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 2) < 0 || chdir(cwd.c_str()) != 0)
            _exit(125);
        setenv("MOUNT_QUOTA_PROGRAM", program.c_str(), 1);
        setenv("MOUNT_QUOTA_RECORD", record.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(126);
    }
    helper_run r;
    int status = 0;
    // A helper ended by a signal leaves status at -1, which matches no expected code.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.err = slurp(err);
    struct stat st {
    };
    r.program_ran = stat(record.c_str(), &st) == 0;
    std::string rec = slurp(record);
    // Arguments in the record each end in a NUL, so spaces, quotes and newlines in them survive:
    // the bytes "a b", NUL, "c", NUL give the two entries "a b" and "c".
    for (std::size_t start = 0; start < rec.size();) {
        std::size_t end = rec.find('\0', start);
        r.argv.push_back(rec.substr(start, end - start));
        start = end + 1;
    }
    unlink(record.c_str());
    unlink(err.c_str());
    return r;
}

// The search resumes behind the inserted text, so a replacement may contain what it replaces, as
// when one backslash becomes two. The string to replace must not be empty.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Backslashes go first; in the other order, those added before commas would be doubled too. For
// example, a\,b becomes a\\,b and then a\\\,b.
std::string escaped_for_fuse(const std::string &s)
{
    return replace_all(replace_all(s, "\\", "\\\\"), ",", "\\,");
}

const char *const helper_names[] = {"mount.quota", "mount.fuse.quota"};

std::string helper_path(const std::string &name)
{
    return std::string(HELPER_DIR) + "/" + name;
}

// Sets up a scratch dir with a source "data", a plain file and a mount point.
class HelperArgs : public ::testing::TestWithParam<const char *>
{
  protected:
    // abs_src is resolved while mnt is kept as built, because the helper is expected to make the
    // source absolute but to hand on the mount point as given.
    std::string base, abs_src, mnt;

    void SetUp() override
    {
        base = make_scratch();
        ASSERT_FALSE(base.empty()) << std::strerror(errno);
        ASSERT_EQ(mkdir((base + "/data").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base + "/mnt").c_str(), 0755), 0);
        std::ofstream(base + "/file") << "x";
        abs_src = absolute(base + "/data");
        mnt = base + "/mnt";
    }
    void TearDown() override
    {
        // base is empty when SetUp could not make the directory, and then there is nothing to
        // remove.
        if (!base.empty())
            remove_tree(base);
    }
    // Fills in the table placeholders. Arguments and expected results both pass through here, so
    // the two sides agree on the paths.
    std::vector<std::string> expand(const std::vector<std::string> &v) const
    {
        std::vector<std::string> out;
        for (const auto &s : v)
            out.push_back(replace_all(replace_all(s, "@A", abs_src), "@M", mnt));
        return out;
    }
    helper_run run(const std::vector<std::string> &args) const
    {
        return run_helper(helper_path(GetParam()), expand(args), RECORDER, base);
    }
};

struct translation {
    const char *what;
    std::vector<std::string> args;   // "data" is the source, relative to the scratch dir
    std::vector<std::string> expect; // what follows the program's name
};

// Each row holds the helper's arguments and the exact order expected behind it: source, size,
// mount point, then one -o list that starts with fsname and subtype. With "size=5,big_writes" and
// "size=9,allow_other", the size is taken out and the later 9 kept, and the rest joins up as
// "big_writes,allow_other".
const translation translations[] = {
    {"mount-only options dropped, the rest passed in order",
     {"data", "@M", "-o", "size=1048576,allow_other,noauto,_netdev,ro"},
     {"--src", "@A", "--size", "1048576", "@M", "-o", "fsname=@A,subtype=quota,allow_other,ro"}},
    {"every mount-only option dropped",
     {"data", "@M", "-o",
      "size=5,auto,noauto,user,users,nouser,owner,group,_netdev,nofail,defaults,user=bob,"
      "x-systemd.automount,comment=systemd.x"},
     {"--src", "@A", "--size", "5", "@M", "-o", "fsname=@A,subtype=quota"}},
    {"the flags mount(8) passes are taken, not forwarded",
     {"data", "@M", "-s", "-n", "-o", "rw,size=7", "-t", "fuse.quota"},
     {"--src", "@A", "--size", "7", "@M", "-o", "fsname=@A,subtype=quota,rw"}},
    {"bundled flags and joined values",
     {"data", "@M", "-sn", "-orw,size=7", "-tquota"},
     {"--src", "@A", "--size", "7", "@M", "-o", "fsname=@A,subtype=quota,rw"}},
    {"options before the operands",
     {"-o", "size=3", "data", "@M"},
     {"--src", "@A", "--size", "3", "@M", "-o", "fsname=@A,subtype=quota"}},
    {"several lists merge; a later size wins",
     {"data", "@M", "-o", "size=5,big_writes", "-o", "size=9,allow_other"},
     {"--src", "@A", "--size", "9", "@M", "-o", "fsname=@A,subtype=quota,big_writes,allow_other"}},
    {"leading zeros read as decimal",
     {"data", "@M", "-o", "size=0042"},
     {"--src", "@A", "--size", "42", "@M", "-o", "fsname=@A,subtype=quota"}},
    {"the largest size the program keeps",
     {"data", "@M", "-o", "size=" + std::to_string(INT32_MAX)},
     {"--src", "@A", "--size", std::to_string(INT32_MAX), "@M", "-o", "fsname=@A,subtype=quota"}},
    {"empty items skipped",
     {"data", "@M", "-o", ",size=5,,allow_other,"},
     {"--src", "@A", "--size", "5", "@M", "-o", "fsname=@A,subtype=quota,allow_other"}},
    {"the user's fsname and subtype come later and win",
     {"data", "@M", "-o", "size=5,fsname=mine,subtype=other"},
     {"--src", "@A", "--size", "5", "@M", "-o",
      "fsname=@A,subtype=quota,fsname=mine,subtype=other"}},
    {"a double-quoted comma stays inside its option",
     {"data", "@M", "-o", "size=5,context=\"a,b\""},
     {"--src", "@A", "--size", "5", "@M", "-o", "fsname=@A,subtype=quota,context=\"a,b\""}},
    {"shell metacharacters arrive literally",
     {"data", "@M", "-o", "size=5,x=$(touch pwned);`touch pwned2`|touch pwned3&>*' \"\\"},
     {"--src", "@A", "--size", "5", "@M", "-o",
      "fsname=@A,subtype=quota,x=$(touch pwned);`touch pwned2`|touch pwned3&>*' \"\\"}},
    {"an absolute source",
     {"@A", "@M", "-o", "size=5"},
     {"--src", "@A", "--size", "5", "@M", "-o", "fsname=@A,subtype=quota"}},
};

TEST_P(HelperArgs, TranslatesTheMountCallingConvention)
{
    for (const translation &t : translations) {
        SCOPED_TRACE(t.what);
        helper_run r = run(t.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Without a record there are no arguments to compare, so the test stops here; the trace
        // names the row.
        ASSERT_TRUE(r.program_ran) << r.err;
        std::vector<std::string> expect = expand(t.expect);
        // The program must also see its own path as argv[0], which the table rows leave out.
        expect.insert(expect.begin(), RECORDER);
        EXPECT_EQ(r.argv, expect);
    }
    struct stat st {
    };
    // The helper runs in base, so a shell that expanded the metacharacter row would have left
    // these files there.
    for (const char *name : {"pwned", "pwned2", "pwned3"})
        EXPECT_NE(stat((base + "/" + name).c_str(), &st), 0) << name << " was created by a shell";
}

// The message is looked for anywhere in stderr, so a row may give just the telling part. Status 1
// is mount(8)'s code for wrong usage and 32 its code for a failed mount, here a source that is
// missing or not a directory.
struct refusal {
    std::vector<std::string> args;
    int status;
    const char *message;
};

// The size rows surround the accepted range of 1 to INT32_MAX. The LL suffix makes the sum
// 2147483648 in 64 bits, where a plain int would overflow. In "size=5,size=x" the earlier good
// value must not hide the later bad one.
const refusal refusals[] = {
    {{"data", "@M"}, 1, "no quota given: add the option size=BYTES"},
    {{"data", "@M", "-o", "allow_other,ro"}, 1, "no quota given"},
    {{"data", "@M", "-o", "size=0"}, 1, "bad size '0'"},
    {{"data", "@M", "-o", "size=abc"}, 1, "bad size 'abc'"},
    {{"data", "@M", "-o", "size=10M"}, 1, "bad size '10M'"},
    {{"data", "@M", "-o", "size=0x100"}, 1, "bad size '0x100'"},
    {{"data", "@M", "-o", "size=-1"}, 1, "bad size '-1'"},
    {{"data", "@M", "-o", "size=+5"}, 1, "bad size '+5'"},
    {{"data", "@M", "-o", "size= 5"}, 1, "bad size ' 5'"},
    {{"data", "@M", "-o", "size=" + std::to_string(INT32_MAX + 1LL)}, 1, "bad size"},
    {{"data", "@M", "-o", "size=99999999999999999999999"}, 1, "bad size"},
    {{"data", "@M", "-o", "size="}, 1, "bad size ''"},
    {{"data", "@M", "-o", "size"}, 1, "bad size ''"},
    {{"data", "@M", "-o", "size=5,size=x"}, 1, "bad size 'x'"},
    {{"data"}, 1, "Usage:"},
    {{}, 1, "Usage:"},
    {{"data", "@M", "extra", "-o", "size=5"}, 1, "unexpected argument 'extra'"},
    {{"data", "@M", "-o"}, 1, "option -o needs a value"},
    {{"data", "@M", "-x", "-o", "size=5"}, 1, "unknown option -x"},
    {{"data", "@M", "-N", "/proc/1/ns/mnt", "-o", "size=5"}, 1, "not supported"},
    {{"missing", "@M", "-o", "size=5"}, 32, "No such file or directory"},
    {{"file", "@M", "-o", "size=5"}, 32, "is not a directory"},
};

TEST_P(HelperArgs, RefusesWithAClearMessageAndNeverStartsTheProgram)
{
    std::string prefix = std::string(GetParam()) + ": ";
    for (const refusal &c : refusals) {
        // Brackets keep blanks visible in a failure: the row with a space in its size shows as "
        // [data] [@M] [-o] [size= 5]".
        std::string shown;
        for (const auto &a : c.args)
            shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        helper_run r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.program_ran);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // rfind() with position 0 can only match at the very start, so the helper's name must open
        // the message. The usage text is exempt from that.
        if (std::strcmp(c.message, "Usage:") != 0) {
            EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        }
    }
}

// With -f the arguments are still checked, and with -v the command is printed to stderr, but the
// recorder must leave no trace.
TEST_P(HelperArgs, FakeChecksAndPrintsWithoutStartingTheProgram)
{
    helper_run r = run({"data", "@M", "-f", "-v", "-o", "size=5,allow_other"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.program_ran);
    // Every word is expected in single quotes, the option list as one word, in the same order as
    // in a real start.
    std::string shown = "'" + std::string(RECORDER) + "' '--src' '" + abs_src + "' '--size' '5' '" +
                        mnt + "' '-o' 'fsname=" + abs_src + ",subtype=quota,allow_other'";
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
}

// Calls run_helper directly to name another program, so nothing is expanded and mnt is passed
// instead of "@M". Status 2 comes from the helper, unlike the 126 that run_helper's child gives
// when the helper itself cannot start.
TEST_P(HelperArgs, AProgramThatCannotRunIsReported)
{
    std::string missing = base + "/no-such-program";
    helper_run r =
        run_helper(helper_path(GetParam()), {"data", mnt, "-o", "size=5"}, missing, base);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot run " + missing), std::string::npos) << r.err;
}

// The source reaches --src byte for byte, while the copy in fsname is escaped, because FUSE splits
// its option list at commas and would otherwise cut the name in two.
TEST_P(HelperArgs, SourceWithMetacharactersAndCommasIsEscapedOnlyForFuse)
{
    std::string odd = "d $(touch pwned);'q\"\\,x`id`";
    ASSERT_EQ(mkdir((base + "/" + odd).c_str(), 0755), 0);
    std::string abs_odd = absolute(base + "/" + odd);
    helper_run r = run({odd, "@M", "-o", "size=5"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expect = {
        RECORDER, "--src", abs_odd, "--size",
        "5",      mnt,     "-o",    "fsname=" + escaped_for_fuse(abs_odd) + ",subtype=quota"};
    EXPECT_EQ(r.argv, expect);
    struct stat st {
    };
    EXPECT_NE(stat((base + "/pwned").c_str(), &st), 0);
}

// GoogleTest allows only letters, digits and underscores in these names, so "mount.fuse.quota"
// becomes "mount_fuse_quota".
INSTANTIATE_TEST_SUITE_P(BothNames, HelperArgs, ::testing::ValuesIn(helper_names),
                         [](const auto &info) { return replace_all(info.param, ".", "_"); });

// The entry of /proc/mounts for a mount point, its octal escapes decoded.
struct mount_entry {
    std::string source, target, type, options;
};

// The kernel writes blanks and backslashes in these fields as a backslash and three octal digits:
// "a\040b" becomes "a b", as octal 40 is 32, a space. The step of 3 plus the loop's own skips all
// four characters. A backslash with fewer than three characters behind it is copied as it is.
std::string unescape_mounts(const std::string &s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The target must be a resolved path, as the kernel lists it. When nothing matches, found keeps
// its old value.
bool find_mount(const std::string &target, mount_entry &found)
{
    std::ifstream in("/proc/mounts");
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        mount_entry e;
        // The fields are split before they are decoded; the other way round, a space inside a path
        // would end its field early.
        fields >> e.source >> e.target >> e.type >> e.options;
        e.source = unescape_mounts(e.source);
        e.target = unescape_mounts(e.target);
        if (e.target == target) {
            // The loop reads on, so the last match wins: of several mounts on one point, the later
            // entry is the one on top.
            found = e;
            any = true;
        }
    }
    return any;
}

// The added commas make only whole options match, also at both ends of the list: "other" is not
// found in "allow_other", but "ro" is found in "ro,nosuid".
bool has_option(const std::string &list, const std::string &opt)
{
    return ("," + list + ",").find("," + opt + ",") != std::string::npos;
}

// options is appended straight to the size value, so a non-empty one starts with a comma:
// "size=1000000" and ",ro" give "size=1000000,ro".
struct mount_case {
    const char *tag;
    std::string options; // after size=
    std::vector<std::string> has, lacks;
    bool writable;
};

const mount_case mount_cases[] = {
    {"plain", "", {"rw"}, {"allow_other", "default_permissions"}, true},
    // allow_other brings default_permissions; the mount-only options are dropped.
    {"allow_other",
     ",allow_other,noauto,_netdev,nofail",
     {"allow_other", "default_permissions"},
     {},
     true},
    {"ro", ",ro", {"ro"}, {}, false},
};

// GoogleTest shows a case by its tag, not as the bytes of the record.
void PrintTo(const mount_case &c, std::ostream *os)
{
    *os << c.tag;
}

// The parameter pairs a helper name with a mount case, so every case runs under both names.
class HelperMount : public MountTest,
                    public ::testing::WithParamInterface<std::tuple<const char *, mount_case>>
{
  protected:
    void TearDown() override
    {
        // An unmount can fail while the mount is busy, so it is retried for about 5 seconds, 100
        // times 50 ms. If the mount is still there, it is detached lazily, before the base class
        // does its own teardown.
        for (int i = 0; i < 100 && mounted(); i++) {
            if (umount2(mnt.c_str(), 0) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (mounted())
            umount2(mnt.c_str(), MNT_DETACH);
        MountTest::TearDown();
    }
    // The daemon may still be finishing its start when the helper returns;
    // the bound only tells one that never mounts.
    bool wait_mounted()
    {
        // 4800 rounds of 25 ms bound the wait at about two minutes; it ends as soon as the mount
        // shows up.
        for (int i = 0; i < 4800 && !mounted(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return mounted();
    }
};

TEST_P(HelperMount, MountsTheRealProgramNamedBySourceAndType)
{
    const char *name = std::get<0>(GetParam());
    const mount_case &c = std::get<1>(GetParam());
    // A source name no shell could take unquoted, with a comma for FUSE.
    std::string odd = base + "/src $(touch pwned);'q\"\\,x";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    // This file exists before the mount, so used_size has to account for data already in the
    // source: 1234 bytes.
    std::string data(1234, 'x');
    write_file(odd + "/a", data);
    std::string abs_odd = absolute(odd);

    std::string quota = std::to_string(1000000);
    helper_run r = run_helper(helper_path(name), {odd, mnt, "-o", "size=" + quota + c.options},
                              quota_binary(), base);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_mounted()) << "not mounted after the helper returned: " << r.err;

    mount_entry e;
    // /proc/mounts lists the resolved path, which differs from mnt when the scratch directory lies
    // behind a symbolic link.
    ASSERT_TRUE(find_mount(absolute(mnt), e));
    // Equality here shows that the escaping for FUSE was undone on the way: the backslash and
    // comma arrive once, as in the directory's real name.
    EXPECT_EQ(e.source, abs_odd);
    EXPECT_EQ(e.type, "fuse.quota");
    for (const auto &opt : c.has)
        EXPECT_TRUE(has_option(e.options, opt)) << opt << " not in " << e.options;
    for (const auto &opt : c.lacks)
        EXPECT_FALSE(has_option(e.options, opt)) << opt << " in " << e.options;

    EXPECT_EQ(read_file(in_mnt("used_size")), std::to_string(data.size()) + "\n");
    EXPECT_EQ(read_file(in_mnt("total_size")), quota + "\n");
    EXPECT_EQ(read_file(in_mnt("a")), data);

    int fd = open(in_mnt("b").c_str(), O_WRONLY | O_CREAT, 0644);
    // The written file is read back from the source directory, not through the mount, to show that
    // the data got there. On a read-only mount even creating it must fail, with EROFS.
    if (c.writable) {
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(write(fd, "hello", 5), 5);
        close(fd);
        EXPECT_EQ(read_file(odd + "/b"), "hello");
    } else {
        EXPECT_LT(fd, 0);
        EXPECT_EQ(errno, EROFS);
        if (fd >= 0)
            close(fd);
    }
    struct stat st {
    };
    // A stray shell command would leave its file in the helper's working directory, or in the root
    // if it ran from there, so both are checked.
    EXPECT_NE(stat((base + "/pwned").c_str(), &st), 0);
    EXPECT_NE(stat("/pwned", &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperMount,
                         ::testing::Combine(::testing::ValuesIn(helper_names),
                                            ::testing::ValuesIn(mount_cases)),
                         [](const auto &info) {
                             // Yields names such as "mount_quota_allow_other"; the tags are used
                             // unchanged, so they too must keep to letters, digits and
                             // underscores.
                             std::string n = replace_all(std::get<0>(info.param), ".", "_");
                             return n + "_" + std::get<1>(info.param).tag;
                         });

} // namespace
