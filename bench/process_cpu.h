// The CPU a process has used so far, for the benches that charge a
// daemon's work to the calls they make through its mount.
#pragma once

#include <ctime>
#include <sys/types.h>

// User plus system CPU seconds of process pid, all its threads, dead ones
// included, to the nanosecond: /proc/PID/stat gives the same in whole
// clock ticks, which over a short batch move by a tenth. 0 for no process
// (pid 0 or less), -1 when it cannot be read.
inline double process_cpu_seconds(long pid)
{
    if (pid <= 0)
        return 0;
    clockid_t clock;
    struct timespec ts {
    };
    if (clock_getcpuclockid(static_cast<pid_t>(pid), &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
