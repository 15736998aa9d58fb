// The few attributes of an open file that a caller needs, asked for alone.
#pragma once

#include <sys/stat.h>

// Fills the fields of st that mask (STATX_* bits) names for what fd is open
// on, st_dev always; 0, or -1 with errno. statx asks for those fields alone:
// a stat that returns the change time makes the next write take a
// fine-grained time, and dirty the inode, on filesystems with multi-grain
// time stamps. fstat serves where the kernel has no statx (before Linux
// 4.11) or its answer lacks a field.
int fstat_fields(int fd, unsigned int mask, struct stat *st);
