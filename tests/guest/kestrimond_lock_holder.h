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

#include "kestrimond_harness.h"

struct holder {
	pid_t pid;
	int cmd;	/* parent -> helper: supply the page */
	int res;	/* helper -> parent: status, then the write's result */
};

/* What the holder's write puts into the FIFO once the page is supplied. */
#define HOLD_BYTES	64
#define HOLD_SEED	21

/* Whether the helper holds the lock; the case fails when it cannot. */
bool holder_start(struct holder *h);
/* Supplies the page; *RET is then the holder's write's result. */
bool holder_finish(struct holder *h, long *ret);
/*
 * Kills the helper instead: its copy then fails, so the lock is released
 * with nothing written, nothing logged and nobody woken.
 */
bool holder_kill(struct holder *h);
/* Whether this kernel has userfaultfd at all. */
bool uffd_present(void);

/* RUN_ROWS for cases that hold the lock, each skipped without userfaultfd. */
#define RUN_LOCK_ROWS(rows, fn) do {					\
	size_t i_;							\
	for (i_ = 0; i_ < ARRAY_SIZE(rows) && loaded; i_++) {		\
		if (uffd_present())					\
			run_case(rows[i_].name, fn, &rows[i_],		\
				 CASE_LIMIT_S);				\
		else							\
			skip(rows[i_].name, "no userfaultfd here");	\
	}								\
} while (0)

#endif /* KESTRIMOND_LOCK_HOLDER_H */
