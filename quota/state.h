// Process-wide state of the quota filesystem.
#pragma once

#include <atomic>
#include <cstdint>

// Source directory exactly as given after --src; relative paths resolve
// against the working directory at each call.
extern const char *source_dir;
// Quota in bytes; 0 means none was given.
extern uint32_t quota_size;
// Bytes held by the source tree, modulo 2^32.
extern std::atomic<uint32_t> cur_size;
