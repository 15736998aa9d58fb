/*
 * Maps the two report paths to fixed handles and back, and formats a report's number anew for each
 * read. An open stores the handle; later requests turn it back into a path, which picks the number
 * to print. Nothing is kept per open, so two reads of one handle can give different text.
 */
#include "report.h"

#include "accounting.h"
#include "state.h"

#include <cstdio>
#include <cstring>

const char used_size_file[1024] = "/used_size";
const char total_size_file[1024] = "/total_size";

bool is_report_path(const char *path)
{
    return path != nullptr &&
           (std::strcmp(path, used_size_file) == 0 || std::strcmp(path, total_size_file) == 0);
}

namespace
{

// A source file's handle keeps its descriptor in the low 32 bits, and no
// descriptor reaches these.
constexpr uint64_t used_size_handle = ~uint64_t{0};
constexpr uint64_t total_size_handle = ~uint64_t{0} - 1;

} // namespace

uint64_t report_handle(const char *path)
{
    // Any other path would get the total_size handle, so callers test is_report_path first.
    return std::strcmp(path, used_size_file) == 0 ? used_size_handle : total_size_handle;
}

const char *report_of_handle(uint64_t fh)
{
    if (fh == used_size_handle)
        return used_size_file;
    if (fh == total_size_handle)
        return total_size_file;
    return nullptr;
}

int report_read(const char *path, char *buf, std::size_t size, off_t offset)
{
    unsigned long value = std::strcmp(path, used_size_file) == 0 ? fresh_count() : quota_size;
    char text[32];
    int len = std::snprintf(text, sizeof text, "%lu\n", value);
    // For 4096 the text is 5 bytes: offset 5 ends the file.
    if (offset >= len)
        return 0;
    std::size_t n = static_cast<std::size_t>(len) < size ? static_cast<std::size_t>(len) : size;
    std::memcpy(buf, text, n);
    return static_cast<int>(n);
}
