// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: bytes come out in the order they went in, through one opener or
 * several.
 */
#define _GNU_SOURCE
#include <stdio.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"

/* Writes and reads of the given sizes: bytes come out in the order in. */
struct seq_step {
	enum op_kind kind;
	size_t count;
	// What the call returns; less than count when the FIFO runs full or empty first.
	ssize_t ret;
};

struct seq_row {
	const char *name;
	size_t n;
	struct seq_step steps[8];
};

// The second row gets to 4096 - 1 - 1000 + 600 - 95 = 3600 bytes, so the write of 8000 has room
// for 496 and the last read gets the full 4096.
static const struct seq_row seq_rows[] = {
	{ "fifo/two-3-byte-writes-read-in-order", 3,
	  { { OP_WRITE, 3, 3 }, { OP_WRITE, 3, 3 }, { OP_READ, 6, 6 } } },
	{ "fifo/partial-reads-move-the-rest-to-the-front", 7,
	  { { OP_WRITE, 4096, 4096 }, { OP_READ, 1, 1 },
	    { OP_READ, 1000, 1000 }, { OP_WRITE, 600, 600 }, { OP_READ, 95, 95 },
	    { OP_WRITE, 8000, 496 }, { OP_READ, 5000, 4096 } } },
	{ "fifo/zero-length-calls-on-a-partial-fifo", 4,
	  { { OP_WRITE, 5, 5 }, { OP_READ, 0, 0 }, { OP_WRITE, 0, 0 },
	    { OP_READ, 2, 2 } } },
};

static void case_sequence(const void *arg)
{
	const struct seq_row *row = arg;
	unsigned char buf[2 * FIFO_SIZE], expect[2 * FIFO_SIZE];
	struct loglines want = { 0 };
	struct model m = { 0 };
	size_t i;

	for (i = 0; i < row->n; i++) {
		const struct seq_step *s = &row->steps[i];
		char what[64];
		ssize_t n;
		int err;

		snprintf(what, sizeof(what), "step %zu (%s %zu)", i + 1,
			 s->kind == OP_READ ? "read" : "write", s->count);
		if (s->kind == OP_WRITE) {
			// A seed of its own for each step, so that bytes from the wrong write do not match.
			pattern(buf, s->count, 10 + i);
			/* No buffer for zero bytes: it is never touched. */
			n = dev_call(OP_WRITE, s->count ? buf : NULL,
				     s->count, &err);
			// The model also expects a log line for a call of zero bytes.
			model_write(&m, &want, buf, s->count);
		} else {
			n = dev_call(OP_READ, s->count ? buf : NULL,
				     s->count, &err);
			model_read(&m, &want, expect, s->count);
			// An error or a wrong count is left to call_returns() below; only bytes that did
			// arrive can be compared.
			if (n > 0 && !data_is(what, buf, expect, n))
				return;
		}
		if (!call_returns(what, n, err, s->ret, 0))
			return;
	}
	// The log is compared before the FIFO, because fifo_is() reads the device and would add lines
	// of its own.
	if (log_is(&want))
		fifo_is(&m);
}

/* ---- processes sharing the FIFO --------------------------------------- */

static void case_two_processes(const void *arg)
{
	struct op wr = { .kind = OP_WRITE, .count = 10, .seed = 17 };
	struct op rd = { .kind = OP_READ, .count = 100 };
	unsigned char buf[64], expect[64];
	struct loglines want = { 0 };
	struct model m = { 0 };
	struct op_result r;
	struct kid k;
	ssize_t n;
	int err;

	(void)arg;
	/* Written through the child's own open, read through ours ... */
	if (!kid_start(&k, &wr) || !kid_result(&k, &r) ||
	    !call_returns("the child's write", r.ret, r.err, 10, 0))
		return;
	pattern(buf, 10, wr.seed);
	model_write(&m, &want, buf, 10);
	// Asks for 64 bytes while 10 are there: a read returns what it can get without waiting for the
	// rest.
	n = dev_call(OP_READ, buf, sizeof(buf), &err);
	model_read(&m, &want, expect, sizeof(buf));
	if (!call_returns("our read", n, err, 10, 0) ||
	    !data_is("our read", buf, expect, 10))
		return;
	/* ... and the other way round. */
	if (!fill(&m, &want, 12, 18, 12) || !kid_start(&k, &rd) ||
	    !kid_result(&k, &r) ||
	    !call_returns("the child's read", r.ret, r.err, 12, 0))
		return;
	// rd.count is 100, but the model holds 12 bytes, so no more than 12 are copied into the 64 of
	// expect.
	model_read(&m, &want, expect, rd.count);
	if (data_is("the child's read", r.data, expect, 12) && log_is(&want))
		fifo_is(&m);
}

void run_transfer_cases(void)
{
	RUN_ROWS(seq_rows, case_sequence);
	if (loaded)
		run_case("fifo/two-processes-share-one-fifo",
			 case_two_processes, NULL, CASE_LIMIT_S);
}
