// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: O_NONBLOCK, set at open or later with fcntl().
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"

/* ---- O_NONBLOCK ------------------------------------------------------- */

struct nonblock_row {
	const char *name;
	enum op_kind kind;
	// Bytes put into the FIFO beforehand, and bytes the tested call asks for.
	size_t fill, count;
	bool later;		/* set with fcntl after open */
	// Expected return value; -1 stands for failure with EAGAIN.
	ssize_t ret;
};

// Zero-length calls on an empty or full FIFO expect EAGAIN too, not 0. In the last row 4000 bytes
// are present and 100 are offered, so only the 96 that fit are taken.
static const struct nonblock_row nonblock_rows[] = {
	{ "nonblock/read-empty-opened-nonblocking", OP_READ, 0, 10, false,
	  -1 },
	{ "nonblock/read-empty-set-with-fcntl", OP_READ, 0, 10, true, -1 },
	{ "nonblock/zero-read-empty", OP_READ, 0, 0, false, -1 },
	{ "nonblock/write-full-opened-nonblocking", OP_WRITE, FIFO_SIZE, 10,
	  false, -1 },
	{ "nonblock/write-full-set-with-fcntl", OP_WRITE, FIFO_SIZE, 10, true,
	  -1 },
	{ "nonblock/zero-write-full", OP_WRITE, FIFO_SIZE, 0, false, -1 },
	{ "nonblock/read-with-data-returns-it", OP_READ, 20, 100, false, 20 },
	{ "nonblock/write-with-room-takes-it", OP_WRITE, 4000, 100, true, 96 },
};

static void case_nonblock(const void *arg)
{
	const struct nonblock_row *row = arg;
	unsigned char buf[2 * FIFO_SIZE], expect[2 * FIFO_SIZE];
	struct loglines want = { 0 };
	struct model m = { 0 };
	ssize_t n;
	int fd, err;

	if (row->fill && !fill(&m, &want, row->fill, 11, row->fill))
		return;
	// Rows with later set open in blocking mode and get the flag from fcntl() below, so the driver
	// has to look at the current flags on each call.
	fd = dev_open(O_RDWR | (row->later ? 0 : O_NONBLOCK));
	if (!CHECK(fd >= 0, "open: %s", strerror(errno)))
		return;
	if (row->later)
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	pattern(buf, row->count, 12);
	errno = 0;
	if (row->kind == OP_READ)
		n = read(fd, buf, row->count);
	else
		n = write(fd, buf, row->count);
	// Saved before close() can change it.
	err = errno;
	close(fd);
	if (!call_returns(row->kind == OP_READ ? "read" : "write", n, err,
			  row->ret, EAGAIN))
		return;
	// Only a successful call changes the model and adds a log line. After EAGAIN both must still
	// match what fill() left.
	if (row->ret >= 0) {
		if (row->kind == OP_READ) {
			// Puts the bytes the FIFO should hand over into expect, for comparison with what
			// read() delivered.
			model_read(&m, &want, expect, row->count);
			if (!data_is("read", buf, expect, n))
				return;
		} else {
			model_write(&m, &want, buf, row->count);
		}
	}
	if (log_is(&want))
		fifo_is(&m);
}

void run_nonblock_cases(void)
{
	RUN_ROWS(nonblock_rows, case_nonblock);
}
