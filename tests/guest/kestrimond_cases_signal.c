// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: a signal to a caller asleep in the device, on the FIFO or on
 * the lock.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <string.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"
#include "kestrimond_lock_holder.h"

/* ---- signals ---------------------------------------------------------- */

struct signal_row {
	const char *name;
	enum op_kind kind;
	// Sets SA_RESTART on the child's handler: the interrupted call then resumes by itself instead
	// of failing with EINTR.
	bool restart;
};

static const struct signal_row signal_rows[] = {
	{ "signal/sleeping-read-eintr", OP_READ, false },
	{ "signal/sleeping-read-restarts-with-sa-restart", OP_READ, true },
	{ "signal/sleeping-write-eintr", OP_WRITE, false },
	{ "signal/sleeping-write-restarts-with-sa-restart", OP_WRITE, true },
};

/* With SA_RESTART: the handler ran once and the call sleeps again. */
static bool sleeps_again_after_handler(struct kid *k)
{
	long long end = now_ms() + WAIT_MS;

	// The handler runs in the child but counts in memory shared with it, so the parent can watch
	// for it here. On a timeout the count is still 0 and the check below fails.
	while (*usr1_count == 0 && now_ms() < end)
		nap_ms(2);
	// The count comes first: wait_sleeping() alone could be satisfied by the sleep from before the
	// signal.
	return CHECK(*usr1_count == 1, "the handler never ran") &&
	       wait_sleeping(k->pid, IN_MODULE) &&
	       CHECK(kid_still_waiting(k), "the call returned after the signal");
}

static void case_signal(const void *arg)
{
	const struct signal_row *row = arg;
	struct op op = { .kind = row->kind, .count = 10, .seed = 13,
			 .handler = true, .restart = row->restart };
	unsigned char buf[16], expect[16];
	struct loglines want = { 0 };
	struct model m = { 0 };
	struct op_result r;
	struct kid k;
	ssize_t n;
	int err;

	// An empty FIFO puts a read to sleep, but a write sleeps only when the FIFO is full, so the
	// write rows fill it first.
	if (row->kind == OP_WRITE &&
	    !fill(&m, &want, FIFO_SIZE, 14, FIFO_SIZE))
		return;
	*usr1_count = 0;
	// Returns once the child is seen asleep, so the signal cannot arrive before the call has
	// begun.
	if (!kid_blocks(&k, &op))
		return;
	kill(k.pid, SIGUSR1);
	if (!row->restart) {
		// The interrupted call must leave no trace: want holds at most the line from fill(), and
		// the model is unchanged. log_is() goes before fifo_is(), whose own reads of the device
		// would log more lines.
		if (kid_result(&k, &r) &&
		    CHECK(r.ret == -1 && r.err == EINTR && r.signals == 1,
			  "the call gave %zd (%s) after %d handler runs, expected EINTR after 1",
			  r.ret, strerror(r.err), r.signals) &&
		    log_is(&want))
			fifo_is(&m);
		return;
	}
	if (!sleeps_again_after_handler(&k))
		return;
	// Do the opposite of what the child waits for: 10 bytes for a reader, room for 10 bytes for a
	// writer.
	if (row->kind == OP_READ) {
		pattern(buf, 10, 15);
		n = dev_call(OP_WRITE, buf, 10, &err);
		model_write(&m, &want, buf, 10);
	} else {
		n = dev_call(OP_READ, buf, 10, &err);
		model_read(&m, &want, NULL, 10);
	}
	if (!call_returns("the waking call", n, err, 10, 0) ||
	    !kid_result(&k, &r) ||
	    !call_returns("the restarted call", r.ret, r.err, 10, 0))
		return;
	if (row->kind == OP_READ) {
		// Modelled after the waking call, because the expected log lines must stand in the order
		// the calls finish.
		model_read(&m, &want, expect, 10);
		if (!data_is("the restarted read", r.data, expect, 10))
			return;
	} else {
		pattern(buf, 10, op.seed);
		model_write(&m, &want, buf, 10);
	}
	if (log_is(&want))
		fifo_is(&m);
}

static const struct signal_row lock_rows[] = {
	{ "signal/read-waiting-for-lock-eintr", OP_READ, false },
	{ "signal/write-waiting-for-lock-eintr", OP_WRITE, false },
	{ "signal/read-waiting-for-lock-restarts-with-sa-restart", OP_READ,
	  true },
};

static void case_lock_signal(const void *arg)
{
	const struct signal_row *row = arg;
	struct op op = { .kind = row->kind, .count = 100, .seed = 22,
			 .handler = true, .restart = row->restart };
	unsigned char page[HOLD_BYTES], expect[2 * FIFO_SIZE];
	struct loglines want = { 0 };
	struct model m = { 0 };
	struct op_result r;
	struct holder h = { -1, -1, -1 };
	struct kid k;
	long held = -1;

	/*
	 * Neither empty nor full: the lock is then the only place where the
	 * call can sleep, and one that got it would return at once.
	 */
	if (!fill(&m, &want, 100, 23, 100))
		return;
	if (!holder_start(&h))
		return;
	*usr1_count = 0;
	if (!kid_blocks(&k, &op))
		return;
	kill(k.pid, SIGUSR1);
	// Without a restart the result is awaited before holder_finish(), so it is the signal that
	// ends the call and not a released lock.
	if (!row->restart) {
		if (!kid_result(&k, &r) ||
		    !CHECK(r.ret == -1 && r.err == EINTR && r.signals == 1,
			   "the call gave %zd (%s) after %d handler runs; expected EINTR after 1",
			   r.ret, strerror(r.err), r.signals))
			return;
	} else if (!sleeps_again_after_handler(&k)) {
		return;
	}
	if (!holder_finish(&h, &held) ||
	    !CHECK(held == HOLD_BYTES, "the holder wrote %ld bytes", held))
		return;
	pattern(page, HOLD_BYTES, HOLD_SEED);
	model_write(&m, &want, page, HOLD_BYTES);
	if (row->restart) {
		if (!kid_result(&k, &r) ||
		    !call_returns("the restarted read", r.ret, r.err, 100, 0))
			return;
		// The child asked for 100 bytes and gets the 100 from fill(), since the holder's bytes
		// were queued behind them.
		model_read(&m, &want, expect, op.count);
		if (!data_is("the restarted read", r.data, expect, 100))
			return;
	}
	if (log_is(&want))
		fifo_is(&m);
}

void run_signal_cases(void)
{
	RUN_ROWS(signal_rows, case_signal);
	RUN_LOCK_ROWS(lock_rows, case_lock_signal);
}
