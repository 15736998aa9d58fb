// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: a read on an empty FIFO or a write on a full one sleeps, and the
 * call from the other side wakes it.
 */
#define _GNU_SOURCE
#include <fcntl.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"

/* ---- FIFO: a sleeper and the call that wakes it ----------------------- */

struct wake_row {
	const char *name;
	size_t prefill;		/* the parent first writes this ... */
	ssize_t prefill_ret;	/* ... and is told this */
	struct op kid;		/* then a child's call sleeps ... */
	enum op_kind rel;	/* ... until the parent's call */
	size_t rel_count;
	ssize_t rel_ret, kid_ret;
};

// The calls of a row run in the order prefill, sleeper, waker. In the 5000-byte row the prefill is
// cut to 4096 and fills the FIFO, so the child's write of 1000 sleeps; the parent's read of 300
// makes room, and the child returns 300, not 1000. A zero-length call is no shortcut: it sleeps as
// well, and it also wakes the other side.
static const struct wake_row wake_rows[] = {
	{ "fifo/reader-woken-by-10-byte-write", 0, 0,
	  { .kind = OP_READ, .count = 100 }, OP_WRITE, 10, 10, 10 },
	{ "fifo/zero-write-wakes-reader-with-0", 0, 0,
	  { .kind = OP_READ, .count = 100 }, OP_WRITE, 0, 0, 0 },
	{ "fifo/zero-read-sleeps-on-empty", 0, 0,
	  { .kind = OP_READ, .count = 0 }, OP_WRITE, 5, 5, 0 },
	{ "fifo/5000-write-gives-4096-then-writer-gets-room", 5000, 4096,
	  { .kind = OP_WRITE, .count = 1000, .seed = 9 }, OP_READ, 300, 300,
	  300 },
	{ "fifo/zero-write-sleeps-on-full-zero-read-wakes-it", 4096, 4096,
	  { .kind = OP_WRITE, .count = 0 }, OP_READ, 0, 0, 0 },
	{ "fifo/nonblock-cleared-with-fcntl-sleeps-again", 0, 0,
	  { .kind = OP_READ, .count = 50, .open_flags = O_NONBLOCK,
	    .clear_nonblock = true }, OP_WRITE, 7, 7, 7 },
};

// Runs one row against the device and mirrors each call in the model m, which also gathers the
// expected log lines in want. The model must see the calls in the order they complete.
static void case_wake(const void *arg)
{
	const struct wake_row *row = arg;
	unsigned char buf[2 * FIFO_SIZE], expect[2 * FIFO_SIZE];
	struct loglines want = { 0 };
	struct model m = { 0 };
	struct op_result r;
	struct kid k;
	ssize_t n;
	int err;

	if (row->prefill && !fill(&m, &want, row->prefill, 3, row->prefill_ret))
		return;
	// The child has to be asleep before the parent's call, or the row would pass without any
	// wake-up.
	if (!kid_blocks(&k, &row->kid))
		return;

	if (row->rel == OP_WRITE) {
		pattern(buf, row->rel_count, 4);
		n = dev_call(OP_WRITE, buf, row->rel_count, &err);
		model_write(&m, &want, buf, row->rel_count);
	} else {
		n = dev_call(OP_READ, buf, row->rel_count, &err);
		model_read(&m, &want, expect, row->rel_count);
		if (n > 0 && !data_is("the parent's read", buf, expect, n))
			return;
	}
	if (!call_returns("the waking call", n, err, row->rel_ret, 0) ||
	    !kid_result(&k, &r) ||
	    !call_returns("the sleeping call", r.ret, r.err, row->kid_ret, 0))
		return;

	// The sleeper enters the model only now, after its waker: with 10 bytes written, its read of
	// 100 takes those 10.
	if (row->kid.kind == OP_READ) {
		model_read(&m, &want, expect, row->kid.count);
		if (!data_is("the woken read", r.data, expect, r.ret))
			return;
	} else {
		// The same count and seed as the child's call give the same bytes here.
		pattern(buf, row->kid.count, row->kid.seed);
		model_write(&m, &want, buf, row->kid.count);
	}
	if (log_is(&want))
		fifo_is(&m);
}

static void case_two_readers(const void *arg)
{
	struct op rd = { .kind = OP_READ, .count = 100 };
	unsigned char src[10];
	struct loglines want = { 0 };
	struct model m = { 0 };
	struct op_result r[2];
	struct kid k[2];
	int err, full;
	ssize_t n;

	(void)arg;
	if (!kid_blocks(&k[0], &rd) || !kid_blocks(&k[1], &rd))
		return;
	pattern(src, sizeof(src), 5);
	n = dev_call(OP_WRITE, src, sizeof(src), &err);
	model_write(&m, &want, src, sizeof(src));
	if (!call_returns("write", n, err, 10, 0) ||
	    !kid_result(&k[0], &r[0]) || !kid_result(&k[1], &r[1]))
		return;
	// Either reader may win. If neither got 10, full is 1 and the check below fails; if both did,
	// it fails on the other reader.
	full = r[0].ret == 10 ? 0 : 1;
	if (!CHECK(r[full].ret == 10 && r[!full].ret == 0,
		   "the readers got %zd and %zd bytes, expected 10 and 0",
		   r[0].ret, r[1].ret) ||
	    !data_is("the reader that got 10", r[full].data, src, 10))
		return;
	// Both readers asked for 100, so the model need not know who won: the first read drains the 10
	// bytes and the second finds none.
	model_read(&m, &want, NULL, 100);
	model_read(&m, &want, NULL, 100);
	if (log_is(&want))
		fifo_is(&m);
}

void run_blocking_cases(void)
{
	RUN_ROWS(wake_rows, case_wake);
	if (loaded)
		run_case("fifo/two-sleeping-readers-one-write",
			 case_two_readers, NULL, CASE_LIMIT_S);
}
