// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: what poll(), select() and epoll report, and the calls that wake
 * them.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <unistd.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"
#include "kestrimond_lock_holder.h"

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

/*
 * A poll interrupted while it waits for the lock has not looked at the
 * FIFO: it reports readable and writable, whatever the FIFO holds. An
 * epoll watcher (level-triggered) then keeps the file on its ready list,
 * so the next epoll_wait() shows the FIFO as it is. The lock holder is
 * killed rather than let finish, since its write would wake the watcher
 * anew: only the ready list can still bring the file back.
 */
struct poll_lock_row {
	const char *name;
	enum op_kind how;	/* OP_POLL, OP_SELECT or OP_EPOLL */
	size_t fill;		/* never full: the holder needs room */
};

static const struct poll_lock_row poll_lock_rows[] = {
	{ "poll/interrupted-lock-poll-reports-both", OP_POLL, 0 },
	{ "poll/interrupted-lock-select-reports-both", OP_SELECT, 0 },
	{ "poll/interrupted-lock-epoll-keeps-empty-fifo-writable", OP_EPOLL,
	  0 },
	{ "poll/interrupted-lock-epoll-keeps-partial-fifo-readable", OP_EPOLL,
	  100 },
};

/* An epoll instance watching a fresh open of the node for IN and OUT. */
static bool epoll_watch(int *epfd)
{
	struct epoll_event ev = { .events = EPOLLIN | EPOLLOUT };
	int fd = dev_open(O_RDWR);

	if (fd < 0)
		return fail("open: %s", strerror(errno));
	track_fd(fd);
	*epfd = epoll_create1(EPOLL_CLOEXEC);
	if (*epfd < 0)
		return fail("epoll_create1: %s", strerror(errno));
	track_fd(*epfd);
	ev.data.fd = fd;
	if (epoll_ctl(*epfd, EPOLL_CTL_ADD, fd, &ev) < 0)
		return fail("epoll_ctl: %s", strerror(errno));
	return true;
}

static void case_poll_lock_signal(const void *arg)
{
	const struct poll_lock_row *row = arg;
	struct op op = { .kind = row->how, .handler = true,
			 .events = POLLIN | POLLOUT };
	struct holder h = { -1, -1, -1 };
	struct loglines want = { 0 };
	struct epoll_event ev;
	struct model m = { 0 };
	struct op_result r;
	struct kid k;
	int n, now;

	if (row->fill && !fill(&m, &want, row->fill, 24, row->fill))
		return;
	/* Watched before the lock is taken, so the file starts out ready. */
	if (row->how == OP_EPOLL && !epoll_watch(&op.epfd))
		return;
	if (!holder_start(&h))
		return;
	*usr1_count = 0;
	if (!kid_blocks(&k, &op))
		return;
	kill(k.pid, SIGUSR1);
	if (!kid_result(&k, &r) || !holder_kill(&h))
		return;
	if (row->how == OP_EPOLL) {
		now = row->fill ? EPOLLIN | EPOLLOUT : EPOLLOUT;
		n = epoll_wait(op.epfd, &ev, 1, 0);
		if (!CHECK(n == 1 && (int)ev.events == now,
			   "afterwards epoll_wait gave %d, events 0x%x; expected 1 and 0x%x",
			   n, n == 1 ? ev.events : 0, now))
			return;
	}
	/* EPOLLIN and EPOLLOUT are POLLIN and POLLOUT; select gives both. */
	n = row->how == OP_SELECT ? 2 : 1;
	if (CHECK(r.ret == n && r.revents == (POLLIN | POLLOUT) &&
		  r.signals == 1,
		  "the interrupted call gave %zd (%s), events 0x%x, after %d handler runs; expected %d, 0x%x, 1",
		  r.ret, r.ret < 0 ? strerror(r.err) : "no error", r.revents,
		  r.signals, n, POLLIN | POLLOUT) &&
	    log_is(&want))
		fifo_is(&m);
}

void run_poll_cases(void)
{
	RUN_ROWS(poll_rows, case_poll_mask);
	RUN_ROWS(poll_wake_rows, case_poll_wake);
	RUN_LOCK_ROWS(poll_lock_rows, case_poll_lock_signal);
}
