// SPDX-License-Identifier: GPL-2.0
/*
 * The device lock held from user space, for the cases that need a caller
 * waiting for it (see kestrimond_lock_holder.h).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kestrimond_harness.h"
#include "kestrimond_lock_holder.h"

// A forked helper writes to the device from a page that userfaultfd has not supplied yet, so the
// write stops at the page fault. The helper sends a status over one pipe, waits for a byte on the
// other, then fills the page, joins the writing thread and sends back the write's result and
// errno. holder_start must succeed before holder_finish or holder_kill, and either of those ends
// the helper.
struct hold_write {
	int fd;
	void *page;
	ssize_t ret;
	int err;
};

static void *hold_thread(void *arg)
{
	struct hold_write *w = arg;

	w->ret = write(w->fd, w->page, HOLD_BYTES);
	// errno belongs to the thread, so it is saved here for holder_run to pass on; it only has a
	// meaning when ret is negative.
	w->err = errno;
	return NULL;
}

/* Status codes from the helper: 0 holding, else the errno that stopped it. */
static void holder_run(int cmd, int res)
{
	long psize = sysconf(_SC_PAGESIZE);
	struct uffdio_api api = { .api = UFFD_API };
	struct uffdio_register reg;
	struct uffdio_copy copy;
	struct uffd_msg msg;
	struct hold_write w;
	struct pollfd pfd;
	pthread_t thread;
	unsigned char *src;
	int uffd, status = 0;
	long result[2];
	char c;

	uffd = (int)syscall(__NR_userfaultfd, O_CLOEXEC);
	if (uffd < 0 || ioctl(uffd, UFFDIO_API, &api) < 0)
		goto bad;
	w.page = mmap(NULL, psize, PROT_READ | PROT_WRITE,
		      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (w.page == MAP_FAILED)
		goto bad;
	memset(&reg, 0, sizeof(reg));
	reg.range.start = (unsigned long)w.page;
	reg.range.len = psize;
	// The page must stay untouched until the write: any earlier access here would itself stop at
	// the fault.
	reg.mode = UFFDIO_REGISTER_MODE_MISSING;
	if (ioctl(uffd, UFFDIO_REGISTER, &reg) < 0)
		goto bad;
	w.fd = open(node, O_RDWR);
	// The write needs its own thread because it sleeps until this one supplies the page.
	if (w.fd < 0 || pthread_create(&thread, NULL, hold_thread, &w))
		goto bad;
	pfd.fd = uffd;
	pfd.events = POLLIN;
	// The fault event proves that the write has reached the page, so status 0 is sent only after
	// it.
	if (poll(&pfd, 1, WAIT_MS) != 1 || read(uffd, &msg, sizeof(msg)) !=
	    sizeof(msg) || msg.event != UFFD_EVENT_PAGEFAULT) {
		errno = ETIMEDOUT;
		goto bad;
	}
	write_full(res, &status, sizeof(status));

	if (!read_full(cmd, &c, 1, INT_MAX))
		_exit(1);
	src = malloc(psize);
	pattern(src, psize, HOLD_SEED);
	memset(&copy, 0, sizeof(copy));
	copy.dst = (unsigned long)w.page;
	copy.src = (unsigned long)src;
	copy.len = psize;
	// UFFDIO_COPY works in whole pages, hence the full page of pattern for a 64-byte write; it
	// also wakes the writer, so the join can finish.
	ioctl(uffd, UFFDIO_COPY, &copy);
	pthread_join(thread, NULL);
	result[0] = (long)w.ret;
	result[1] = w.err;
	write_full(res, result, sizeof(result));
	_exit(0);
bad:
	// EIO stands in for a zero errno, since 0 would tell the parent that the lock is held.
	status = errno ? errno : EIO;
	write_full(res, &status, sizeof(status));
	_exit(1);
}

/* The helper's status: 0 when it holds the lock, else an errno. */
static int holder_launch(struct holder *h)
{
	int cmd[2], res[2], status;

	if (pipe(cmd) < 0)
		return errno;
	if (pipe(res) < 0) {
		close(cmd[0]);
		close(cmd[1]);
		return errno;
	}
	h->pid = kid_fork();
	if (h->pid < 0)
		return errno;
	if (h->pid == 0) {
		close(cmd[1]);
		close(res[0]);
		holder_run(cmd[0], res[1]);
	}
	close(cmd[0]);
	close(res[1]);
	h->cmd = cmd[1];
	h->res = res[0];
	track_fd(h->cmd);
	track_fd(h->res);
	if (!read_full(h->res, &status, sizeof(status), WAIT_MS))
		return ETIMEDOUT;
	return status;
}

bool holder_start(struct holder *h)
{
	int why = holder_launch(h);

	return CHECK(!why, "could not hold the lock with userfaultfd: %s",
		     strerror(why));
}

bool holder_finish(struct holder *h, long *ret)
{
	long result[2];
	bool ok;

	ok = write_full(h->cmd, "g", 1) &&
	     read_full(h->res, result, sizeof(result), WAIT_MS);
	if (!ok)
		return fail("the lock holder's write never finished");
	kid_exit_within(h->pid, WAIT_MS, NULL);
	*ret = result[0];
	return true;
}

bool holder_kill(struct holder *h)
{
	kill(h->pid, SIGKILL);
	if (!kid_exit_within(h->pid, WAIT_MS, NULL))
		return fail("the killed lock holder never exited");
	return true;
}

bool uffd_present(void)
{
	int fd = (int)syscall(__NR_userfaultfd, O_CLOEXEC);

	if (fd >= 0)
		close(fd);
	// Only ENOSYS counts as absent. With a refusal such as EPERM the case still runs, and
	// holder_start reports why it failed.
	return fd >= 0 || errno != ENOSYS;
}
