// A scratch directory tree under /tmp for the walk and accounting tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

class TempTree : public ::testing::Test
{
  protected:
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/quota-walk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string at(const std::string &rel) const
    {
        return root + "/" + rel;
    }
    void file(const std::string &rel, off_t size) const
    {
        int fd = open(at(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
    void dir(const std::string &rel) const
    {
        ASSERT_EQ(mkdir(at(rel).c_str(), 0755), 0) << rel;
    }
    void link(const std::string &target, const std::string &rel) const
    {
        ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0) << rel;
    }
    // With top-level files fN of 2^N bytes: the sum of those that come
    // before stop in directory order, which names exactly which were counted.
    uint32_t powers_before(const std::string &stop) const
    {
        uint32_t sum = 0;
        DIR *d = opendir(root.c_str());
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == stop)
                break;
            if (name[0] == 'f')
                sum += 1u << (name[1] - '0');
        }
        closedir(d);
        return sum;
    }
};
