// What one FUSE request knows across the handlers that the library calls
// for it. The library answers some requests with several handlers in turn
// on one thread: a chmod, a chown or a mkdir, then the getattr of what it
// changed or made.
#pragma once

#include <cstdint>
#include <sys/stat.h>

// The library's number of the request this thread serves: no two requests
// of the mount share one. 0 when the library has none to give (the
// system's libfuse), which never matches.
uint64_t this_request();

// The attributes of what path names, found by the handler that has just
// changed or made it, for the getattr of path that the library calls next
// within the same request: the object acted on, not whatever the name may
// name a moment later. Never throws.
void remember_attributes(const char *path, const struct stat &st);
// True, with st filled, when this request's last handler remembered path's
// attributes and nothing has resolved another path since; once.
bool recall_attributes(const char *path, struct stat *st);
// For every handler that resolves a path: what it does makes the
// attributes remembered before it old.
void forget_attributes();
