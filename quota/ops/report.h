// The two read-only report files in the mount root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The names listed in the mount root, and the request paths that reach them.
constexpr char used_size_name[] = "used_size";
constexpr char total_size_name[] = "total_size";
extern const char used_size_file[1024];
extern const char total_size_file[1024];

// True only for "/used_size" and "/total_size" exactly.
bool is_report_path(const char *path);

// Requests on an open file come without its path, so an open report file's
// handle names its report. No source file's handle has either value.
uint64_t report_handle(const char *path);
// The path of the report that handle fh is open on, or nullptr for a source
// file's handle.
const char *report_of_handle(uint64_t fh);

// Copies at most size bytes of the report text for path ("%lu\n" of
// the fresh cur_size or quota_size) into buf, from its first byte whatever the
// offset; returns the count copied. An offset at or past the end of the
// text reads as the end of file, so that readers stop.
int report_read(const char *path, char *buf, std::size_t size, off_t offset);
