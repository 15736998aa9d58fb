// What a handle of a source file carries, for the write gate.
#pragma once

#include <cstdint>

// The descriptor the gate writes through, and of the file, as the open
// found it, a key of its identity (the same for every handle of the file)
// and whether the handle appends.
struct open_file {
    int fd;
    uint32_t file_key;
    bool appends;
};
