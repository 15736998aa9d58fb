// The daemon as on a kernel before openat2, through the no_openat2 wrapper,
// which only quota_mount_tests builds beside it.
#include "mount_fixture.h"

#include <cstdlib>
#include <string>

bool MountTest::mount_as_on_old_kernel(uint64_t quota, const std::vector<std::string> &options,
                                       bool without_file_handles)
{
    if (without_file_handles)
        setenv("NO_NAME_TO_HANDLE_AT", "1", 1);
    const char *old = std::getenv("QUOTA_BIN");
    const std::string kept = old != nullptr ? old : "";
    setenv("QUOTA_WRAPPED", quota_binary().c_str(), 1);
    setenv("QUOTA_BIN", NO_OPENAT2_BINARY, 1);
    const bool up = mount(quota, options);
    unsetenv("NO_NAME_TO_HANDLE_AT");
    if (old != nullptr)
        setenv("QUOTA_BIN", kept.c_str(), 1);
    else
        unsetenv("QUOTA_BIN");
    return up;
}
