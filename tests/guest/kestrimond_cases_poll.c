// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: what poll() and select() report, and the calls that wake them.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"

/* ---- poll and select -------------------------------------------------- */

struct poll_row {
	const char *name;
	size_t fill;
	short mask;
	bool readable, writable;
};

static const struct poll_row poll_rows[] = {
	{ "poll/empty-is-writable-only-0x104", 0,
	  POLLOUT | POLLWRNORM, false, true },
	{ "poll/partial-is-both-0x145", 100,
	  POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM, true, true },
	{ "poll/full-is-readable-only-0x41", FIFO_SIZE,
	  POLLIN | POLLRDNORM, true, false },
};

static void case_poll_mask(const void *arg)
{
	const struct poll_row *row = arg;
	struct loglines want = { 0 };
	struct model m = { 0 };
	struct pollfd pfd;
	struct timeval tv = { 0, 0 };
	fd_set rs, ws;
	int fd, n;

	if (row->fill && !fill(&m, &want, row->fill, 6, row->fill))
		return;
	fd = dev_open(O_RDONLY);
	if (!CHECK(fd >= 0, "open: %s", strerror(errno)))
		return;
	pfd.fd = fd;
	pfd.events = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM | POLLPRI;
	n = poll(&pfd, 1, 0);
	FD_ZERO(&rs);
	FD_ZERO(&ws);
	FD_SET(fd, &rs);
	FD_SET(fd, &ws);
	if (CHECK(n == 1 && pfd.revents == row->mask,
		  "poll gave %d, revents 0x%x, expected 0x%x", n, pfd.revents,
		  row->mask)) {
		n = select(fd + 1, &rs, &ws, NULL, &tv);
		CHECK(n == row->readable + row->writable &&
		      !!FD_ISSET(fd, &rs) == row->readable &&
		      !!FD_ISSET(fd, &ws) == row->writable,
		      "select gave %d: readable %d, writable %d", n,
		      !!FD_ISSET(fd, &rs), !!FD_ISSET(fd, &ws));
	}
	close(fd);
	if (!case_why[0] && log_is(&want))
		fifo_is(&m);
}

struct poll_wake_row {
	const char *name;
	enum op_kind how;	/* OP_POLL or OP_SELECT */
	bool for_write;		/* wait for room (on a full FIFO) */
};

static const struct poll_wake_row poll_wake_rows[] = {
	{ "poll/sleeping-poll-woken-by-write", OP_POLL, false },
	{ "poll/sleeping-poll-woken-by-read", OP_POLL, true },
	{ "poll/sleeping-select-woken-by-write", OP_SELECT, false },
	{ "poll/sleeping-select-woken-by-read", OP_SELECT, true },
};

static void case_poll_wake(const void *arg)
{
	const struct poll_wake_row *row = arg;
	struct op op = { .kind = row->how };
	unsigned char buf[16];
	struct loglines want = { 0 };
	struct model m = { 0 };
	struct op_result r;
	struct kid k;
	short expect;
	ssize_t n;
	int err;

	if (row->for_write && !fill(&m, &want, FIFO_SIZE, 7, FIFO_SIZE))
		return;
	op.events = row->for_write ? POLLOUT : POLLIN;
	if (row->how == OP_POLL)
		op.events |= row->for_write ? POLLWRNORM : POLLRDNORM;
	if (!kid_start(&k, &op) || !wait_sleeping(k.pid, IN_POLL))
		return;
	if (row->for_write) {
		n = dev_call(OP_READ, buf, 10, &err);
		model_read(&m, &want, NULL, 10);
	} else {
		pattern(buf, 10, 8);
		n = dev_call(OP_WRITE, buf, 10, &err);
		model_write(&m, &want, buf, 10);
	}
	expect = op.events;
	if (call_returns("the waking call", n, err, 10, 0) &&
	    kid_result(&k, &r) &&
	    CHECK(r.ret == 1 && r.revents == expect,
		  "the sleeper got %zd, events 0x%x, expected 1 and 0x%x",
		  r.ret, r.revents, expect) &&
	    log_is(&want))
		fifo_is(&m);
}

void run_poll_cases(void)
{
	RUN_ROWS(poll_rows, case_poll_mask);
	RUN_ROWS(poll_wake_rows, case_poll_wake);
}
