/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Holding the device lock from user space: a write whose buffer is a page
 * that userfaultfd keeps missing stops inside the copy with the lock
 * taken. A helper process does it on a thread and waits for our word to
 * supply the page.
 */
#ifndef KESTRIMOND_LOCK_HOLDER_H
#define KESTRIMOND_LOCK_HOLDER_H

#include <stdbool.h>
#include <sys/types.h>

struct holder {
	pid_t pid;
	int cmd;	/* parent -> helper: supply the page */
	int res;	/* helper -> parent: status, then the write's result */
};

/* What the holder's write puts into the FIFO once the page is supplied. */
#define HOLD_BYTES	64
#define HOLD_SEED	21

/* 0: the helper holds the lock; else why it could not. */
int holder_start(struct holder *h);
/* Supplies the page; *RET is then the holder's write's result. */
bool holder_finish(struct holder *h, long *ret);
/*
 * Kills the helper instead: its copy then fails, so the lock is released
 * with nothing written, nothing logged and nobody woken.
 */
bool holder_kill(struct holder *h);
/* Whether this kernel has userfaultfd at all. */
bool uffd_present(void);

#endif /* KESTRIMOND_LOCK_HOLDER_H */
