/*
 * Keeps one path's attributes per thread, stamped with the request's number, for a later handler
 * of that request to take once.
 */
#include "request_scope.h"

#include <fuse.h>
#include <string>

namespace
{

struct remembered_attributes {
    // 0 while nothing is remembered.
    uint64_t request = 0;
    std::string path;
    struct stat st {
    };
};

thread_local remembered_attributes remembered;

} // namespace

uint64_t this_request()
{
#ifdef QUOTA_FUSE_REQUEST_UNIQUE
    return fuse_get_request_unique();
#else
    return 0;
#endif
}

void remember_attributes(const char *path, const struct stat &st)
{
    remembered.request = 0;
    const uint64_t request = this_request();
    if (request == 0)
        return;
    try {
        remembered.path.assign(path);
    } catch (...) {
        return;
    }
    remembered.st = st;
    // Stamped last: if the assign throws, the number stays 0 and nothing matches.
    remembered.request = request;
}

bool recall_attributes(const char *path, struct stat *st)
{
    // 0 is tested by itself, since this_request may also return 0 and the two would compare equal.
    if (remembered.request == 0 || remembered.request != this_request() || remembered.path != path)
        return false;
    remembered.request = 0;
    *st = remembered.st;
    return true;
}

void forget_attributes()
{
    remembered.request = 0;
}
