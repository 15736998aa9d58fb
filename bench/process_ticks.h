// The CPU a process has used so far, for the benches that charge a
// daemon's work to the calls they make through its mount.
#pragma once

#include <cstdio>
#include <cstring>

// User plus system clock ticks of process pid from /proc/PID/stat; 0 for
// no process (pid 0 or less), -1 when it cannot be read.
inline long process_ticks(long pid)
{
    if (pid <= 0)
        return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    char buf[2048];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: fields count from
    // the last ')'. Field 3 is the state, 14 utime, 15 stime.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr)
        return -1;
    p += 2;
    int field = 3;
    while (*p != '\0' && field < 14) {
        if (*p++ == ' ')
            field++;
    }
    long ut = 0, st = 0;
    if (std::sscanf(p, "%ld %ld", &ut, &st) != 2)
        return -1;
    return ut + st;
}
