// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: a user buffer the copy faults on.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"

/* ---- bad user buffers ------------------------------------------------- */

static unsigned char *bad_page;	/* an address with nothing mapped */
static unsigned char *straddle;	/* 50 good bytes, then bad_page */

// One row per case: the direction of the faulting call and, through straddling, whether the buffer
// is bad from its first byte or only after 50.
struct efault_row {
	const char *name;
	enum op_kind kind;
	bool straddling;
};

static const struct efault_row efault_rows[] = {
	{ "efault/read-to-unmapped-buffer", OP_READ, false },
	{ "efault/read-to-buffer-running-off-its-mapping", OP_READ, true },
	{ "efault/write-from-unmapped-buffer", OP_WRITE, false },
	{ "efault/write-from-buffer-running-off-its-mapping", OP_WRITE, true },
};

// The faulting call must return -1 with EFAULT, wake nobody and log nothing. The model m is not
// updated after it, so the final check expects the FIFO exactly as it was before.
static void case_efault(const void *arg)
{
	const struct efault_row *row = arg;
	/* A sleeper on the other side, which a wrong wake-up would release. */
	struct op other = { .kind = row->kind == OP_READ ? OP_WRITE : OP_READ,
			    .count = 10 };
	struct loglines want = { 0 };
	struct model m = { 0 };
	struct kid k;
	ssize_t n;
	int err;

	// The sleeper needs a reason to block: a full FIFO stops the writer in the read rows, and an
	// empty one stops the reader in the write rows.
	if (row->kind == OP_READ && !fill(&m, &want, FIFO_SIZE, 16, FIFO_SIZE))
		return;
	if (!kid_blocks(&k, &other))
		return;
	// With straddle, the first 50 of the 100 bytes are good, yet the expected result is still -1
	// and not a short count of 50.
	n = dev_call(row->kind, row->straddling ? straddle : bad_page, 100,
		     &err);
	if (!call_returns(row->kind == OP_READ ? "read" : "write", n, err, -1,
			  EFAULT) ||
	    !CHECK(kid_still_waiting(&k), "the sleeper on the other side woke"))
		return;
	// The sleeper is killed and reaped before the FIFO is compared, so it cannot move bytes in the
	// meantime.
	kill(k.pid, SIGKILL);
	kid_exit_within(k.pid, WAIT_MS, NULL);
	if (log_is(&want))
		fifo_is(&m);
}

// Must run before run_fault_cases, since both pointers are NULL until then.
bool fault_cases_prepare(void)
{
	long psize = sysconf(_SC_PAGESIZE);
	unsigned char *two;

	two = mmap(NULL, 2 * psize, PROT_READ | PROT_WRITE,
		   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (two == MAP_FAILED)
		return fail("mmap: %s", strerror(errno));
	memset(two, 0xa5, psize);
	// Mapping two pages and dropping the second leaves a hole directly behind a good page. With
	// 4096-byte pages, straddle is two + 4046 and a copy from it faults at two + 4096.
	munmap(two + psize, psize);
	bad_page = two + psize;
	straddle = bad_page - 50;
	return true;
}

void run_fault_cases(void)
{
	RUN_ROWS(efault_rows, case_efault);
}
