// Descriptors kept back for the walk. Users' open files count against the
// daemon's own descriptor limit; a walk that then cannot open a directory
// fails, and a failed walk leaves the count low, which opens the gate. So
// a block of descriptors is held from the first request on, and a walk's
// open that finds the table full gives one of them back and tries again:
// a user's open meets the full table first.
#pragma once

// Raises the soft limit on open descriptors to the hard one, so the
// limit an administrator set is the one in force.
void raise_descriptor_limit();

// Takes the reserve: a quarter of the limit, at least 16 and at most 1024
// descriptors, or what is left of them. Called once, by the serving
// process before its first request.
void take_descriptor_reserve();

// /proc/self/mountinfo, opened with the reserve and kept, so that a walk
// can tell by a poll whether the mount table changed since its last look;
// -1 before that, or when it could not be opened.
int mount_table_watch();

// Tops the reserve up again after a walk, with what is free, and clears
// the two notes below.
void refill_descriptor_reserve();

// True once a walk's open took from the reserve since the last refill: a
// pooled walk then takes no more work for other threads, each of which
// needs descriptors of its own.
bool descriptors_short();

// True once a walk's open failed with EMFILE, the reserve used up, since
// the last refill: a pooled walk that failed is then walked again on one
// thread, which needs a descriptor for each level only.
bool descriptors_ran_out();

// A walk's open and openat: like the calls themselves, but on EMFILE a
// reserved descriptor is closed and the call tried again, until none is
// left. Thread-safe.
int walk_open(const char *path, int flags);
int walk_openat(int dir, const char *name, int flags);
