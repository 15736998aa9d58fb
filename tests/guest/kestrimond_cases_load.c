// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: loading and unloading the module, the region it registers, and
 * opening the node.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"

// Loads the module the other cases work on and makes its node. It sets loaded, which
// run_load_cases reads to decide whether to go on.
static void case_load(const void *arg)
{
	struct loglines want = { 0 };
	int err, major = -1;

	(void)arg;
	err = module_load(module_path);
	// module_load returns 0 or a negative errno, hence the sign change for strerror.
	if (!CHECK(!err, "loading %s: %s", module_path, strerror(-err)))
		return;
	loaded = module_listed("kestrimond");
	lines_add(&want, 6, "init kestrimond device successfully!");
	// The checks stop at the first failure, so the node is made only once the module list, the
	// major and the log are right. A failure clears loaded even if the module is in the kernel,
	// which keeps the later load cases from running.
	if (!CHECK(loaded, "kestrimond is not in /proc/modules") ||
	    !CHECK(chrdevs("kestrimond", -1, &major) == 1 &&
		   major == FIXED_MAJOR,
		   "/proc/devices lacks a single \"243 kestrimond\" (major %d)",
		   major) ||
	    !log_is(&want) || !node_make(node, FIXED_MAJOR))
		loaded = false;
}

// Holds all the opens at the same time and closes them only afterwards, so the modes must coexist,
// repeated ones included. Neither step may log a line.
static void case_open_modes(const void *arg)
{
	static const int modes[] = {
		O_RDONLY, O_WRONLY, O_RDWR, O_RDONLY | O_NONBLOCK,
		O_WRONLY | O_NONBLOCK, O_RDWR | O_NONBLOCK, O_RDWR, O_RDONLY,
	};
	int fds[ARRAY_SIZE(modes)];
	size_t i, opened = 0;
	bool ok = true;

	(void)arg;
	for (i = 0; i < ARRAY_SIZE(modes); i++) {
		fds[i] = dev_open(modes[i]);
		// Only the first failure is reported, but the loop goes on; failed slots stay negative and
		// the closing loop passes over them.
		if (fds[i] >= 0)
			opened++;
		else if (ok)
			ok = fail("open #%zu (flags 0%o): %s", i, modes[i],
				  strerror(errno));
	}
	for (i = 0; i < ARRAY_SIZE(modes); i++)
		if (fds[i] >= 0 && close(fds[i]) < 0 && ok)
			ok = fail("close #%zu: %s", i, strerror(errno));
	if (ok)
		log_quiet();
}

/* Calls the device does not provide: the kernel's own answers. */
static void case_no_seek_ioctl_mmap(const void *arg)
{
	// The order matters: the loop below picks the call by index, 0 to 2 for the seeks, 3 for ioctl
	// and 4 for mmap. A new row needs a matching branch.
	static const struct {
		const char *what;
		int err;
	} calls[] = {
		{ "lseek SEEK_SET", ESPIPE },
		{ "lseek SEEK_CUR", ESPIPE },
		{ "lseek SEEK_END", ESPIPE },
		{ "ioctl", ENOTTY },
		{ "mmap", ENODEV },
	};
	size_t i;
	int fd = dev_open(O_RDWR);

	(void)arg;
	if (!CHECK(fd >= 0, "open: %s", strerror(errno)))
		return;
	for (i = 0; i < ARRAY_SIZE(calls); i++) {
		long r;
		int err;

		// Cleared so that a call which wrongly succeeds is not reported with an errno left by an
		// earlier one.
		errno = 0;
		if (i < 3) {
			r = lseek(fd, 0, i == 0 ? SEEK_SET :
				  i == 1 ? SEEK_CUR : SEEK_END);
		} else if (i == 3) {
			r = ioctl(fd, _IO('k', 1));
		} else {
			void *p = mmap(NULL, FIFO_SIZE, PROT_READ, MAP_SHARED,
				       fd, 0);

			// Reduces the pointer to the -1 or 0 of the other calls, so one check serves every
			// row.
			r = p == MAP_FAILED ? -1 : 0;
			if (p != MAP_FAILED)
				munmap(p, FIFO_SIZE);
		}
		err = errno;
		if (!CHECK(r == -1 && err == calls[i].err,
			   "%s gave %ld (%s), expected %s", calls[i].what, r,
			   strerror(err), strerror(calls[i].err)))
			break;
	}
	close(fd);
	// A failed check only breaks out of the loop so that fd still gets closed; the recorded reason
	// tells here whether that happened.
	if (!case_why[0])
		log_quiet();
}

// Unloading must be refused while a child has the node open, and the device must still work
// afterwards. Waiting until the child sleeps in poll() ensures that its open has already happened.
static void case_rmmod_while_open(const void *arg)
{
	struct op hold = { .kind = OP_POLL, .events = 0 };
	struct model m = { 0 };
	struct loglines want = { 0 };
	struct kid k;
	int err;

	(void)arg;
	/* A child holds the node open, asleep in poll() on no events. */
	if (!kid_start(&k, &hold) || !wait_sleeping(k.pid, IN_POLL))
		return;
	err = module_unload("kestrimond");
	if (!CHECK(err == -EWOULDBLOCK || err == -EBUSY,
		   "unloading while open gave %s, expected refusal",
		   err ? strerror(-err) : "success") ||
	    !CHECK(module_listed("kestrimond"), "kestrimond was unloaded"))
		return;
	// The child's open file would go on blocking the unload in later cases, so it is killed and
	// reaped here.
	kill(k.pid, SIGKILL);
	kid_exit_within(k.pid, WAIT_MS, NULL);
	/* Still the same working device. */
	if (fill(&m, &want, 3, 1, 3) && log_is(&want))
		fifo_is(&m);
}

// Loads a second module that asks for major 243 as well. It must fail with EBUSY, log its
// complaint and leave the first device registered and working.
static void case_second_243(const void *arg)
{
	struct loglines want = { 0 };
	struct model m = { 0 };
	char name[64];
	int err, major = -1;

	(void)arg;
	module_name(twin_path, name, sizeof(name));
	err = module_load(twin_path);
	// If the load wrongly succeeds, the twin is removed at once, because the failing check below
	// returns and would leave it in the kernel.
	if (!err)
		module_unload(name);
	lines_add(&want, 6, "apply for device No failed! major:243,minor:0");
	if (!CHECK(err == -EBUSY, "loading %s gave %s, expected %s", twin_path,
		   err ? strerror(-err) : "success", strerror(EBUSY)) ||
	    !log_is(&want) ||
	    !CHECK(!module_listed(name), "%s is in /proc/modules", name) ||
	    !CHECK(chrdevs("kestrimond", -1, &major) == 1 &&
		   major == FIXED_MAJOR,
		   "/proc/devices no longer has one \"243 kestrimond\""))
		return;
	// The refusal line has been matched already, so the list starts again with only what the
	// coming write logs.
	want.n = 0;
	if (fill(&m, &want, 5, 2, 5) && log_is(&want))
		fifo_is(&m);
}

// Runs a build that gets its major from the kernel next to the one on 243, and shows that the two
// do not share a FIFO. After a successful load no check returns early, so the unload at the end is
// reached on every path.
static void case_dynamic_major(const void *arg)
{
	struct loglines want = { 0 };
	char name[64], dyn_node[256];
	unsigned char buf[8];
	int err, major = -1, fd;
	ssize_t n;

	(void)arg;
	module_name(dyn_path, name, sizeof(name));
	snprintf(dyn_node, sizeof(dyn_node), "%s-dyn", node);
	err = module_load(dyn_path);
	if (!CHECK(!err, "loading %s: %s", dyn_path, strerror(-err)))
		return;
	lines_add(&want, 6, "init kestrimond device successfully!");
	// Passing FIXED_MAJOR leaves the 243 entry out of the count, so the one remaining is the
	// dynamic device and major receives its number.
	if (CHECK(chrdevs("kestrimond", FIXED_MAJOR, &major) == 1,
		  "no second kestrimond major in /proc/devices") &&
	    CHECK(major > 0, "bad dynamic major %d", major) &&
	    log_is(&want) && node_make(dyn_node, major)) {
		/* Its own FIFO: what goes in there stays out of 243's. */
		want.n = 0;
		fd = open(dyn_node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
		if (CHECK(fd >= 0, "open %s: %s", dyn_node, strerror(errno))) {
			n = write(fd, "dyn!", 4);
			CHECK(n == 4, "writing to the dynamic one gave %zd", n);
			lines_add(&want, 6, "written 4 bytes(s),cuurent_len:4");
			// The four bytes are still in the dynamic FIFO at this point, so taking everything
			// from the 243 device must give 0.
			n = fifo_take_all(NULL, 0);
			CHECK(n == 0, "major 243's FIFO got %zd bytes", n);
			// Asks for 8 bytes and must get the 4 that were written, which empties the FIFO; hence
			// current_len:0 in the next line.
			n = read(fd, buf, sizeof(buf));
			CHECK(n == 4 && !memcmp(buf, "dyn!", 4),
			      "read back from the dynamic device gave %zd", n);
			lines_add(&want, 6, "read 4 bytes(s),current_len:0");
			// Closed before the unload below, which an open file would make fail.
			close(fd);
		}
		unlink(dyn_node);
	}
	err = module_unload(name);
	lines_add(&want, 6, "unload kestrimond device successfully!");
	if (CHECK(!err, "unloading %s: %s", name, strerror(-err)) &&
	    CHECK(chrdevs("kestrimond", FIXED_MAJOR, NULL) == 0,
		  "the dynamic major is still listed after unload"))
		log_is(&want);
}
static void case_unload(const void *arg)
{
	struct loglines want = { 0 };
	int err, fd, open_err;

	(void)arg;
	err = module_unload("kestrimond");
	if (!CHECK(!err, "unloading: %s", strerror(-err)))
		return;
	// Cleared as soon as the unload succeeds, before the checks, so that it is right even if one
	// of them fails.
	loaded = false;
	lines_add(&want, 6, "unload kestrimond device successfully!");
	// The node in the file system outlives the driver, so the open finds the file but no device
	// behind major 243, which is ENXIO.
	fd = dev_open(O_RDWR);
	// Saved before close() and the checks can overwrite errno.
	open_err = errno;
	if (fd >= 0)
		close(fd);
	if (CHECK(!module_listed("kestrimond"), "still in /proc/modules") &&
	    CHECK(chrdevs("kestrimond", -1, NULL) == 0,
		  "/proc/devices still lists kestrimond") &&
	    CHECK(fd < 0 && open_err == ENXIO,
		  "opening the node after unload gave %s, expected %s",
		  fd < 0 ? strerror(open_err) : "success", strerror(ENXIO)))
		log_is(&want);
}

/* A fresh load starts from an empty FIFO on a released region. */
static void case_reload(const void *arg)
{
	struct loglines want = { 0 };
	unsigned char c;
	int err, fd;
	ssize_t n;

	(void)arg;
	err = module_load(module_path);
	if (!CHECK(!err, "loading again: %s", strerror(-err)))
		return;
	lines_add(&want, 6, "init kestrimond device successfully!");
	fd = dev_open(O_RDONLY | O_NONBLOCK);
	// A failed open gives -2, which cannot pass for the -1 of an empty nonblocking read. The check
	// does not return on failure, so the module is unloaded in either case.
	n = fd >= 0 ? read(fd, &c, 1) : -2;
	CHECK(n == -1 && errno == EAGAIN, "the new FIFO is not empty (%zd)", n);
	if (fd >= 0)
		close(fd);
	err = module_unload("kestrimond");
	lines_add(&want, 6, "unload kestrimond device successfully!");
	if (CHECK(!err, "unloading again: %s", strerror(-err)) &&
	    CHECK(chrdevs("kestrimond", -1, NULL) == 0,
		  "/proc/devices still lists kestrimond"))
		log_is(&want);
}

// Needs module_path not loaded yet. The twin and dynamic cases are skipped when their file is not
// readable, unless it was given explicitly; then the case runs and fails at the load instead of
// being passed over.
void run_load_cases(void)
{
	run_case("load/registers-243-and-logs", case_load, NULL, CASE_LIMIT_S);
	if (!loaded)
		return;
	run_case("load/open-in-any-mode-many-times", case_open_modes, NULL,
		 CASE_LIMIT_S);
	run_case("load/no-llseek-ioctl-mmap", case_no_seek_ioctl_mmap, NULL,
		 CASE_LIMIT_S);
	run_case("load/rmmod-refused-while-open", case_rmmod_while_open, NULL,
		 CASE_LIMIT_S);
	if (access(twin_path, R_OK) == 0 || twin_given)
		run_case("load/second-243-refused", case_second_243, NULL,
			 CASE_LIMIT_S);
	else
		skip("load/second-243-refused", "no twin module");
	if (access(dyn_path, R_OK) == 0 || dyn_given)
		run_case("load/dynamic-major-build", case_dynamic_major, NULL,
			 CASE_LIMIT_S);
	else
		skip("load/dynamic-major-build", "no dynamic module");
}

// The order is fixed: the reload case can only load the module after the unload case has removed
// it.
void run_unload_cases(void)
{
	run_case("unload/removes-device-and-region", case_unload, NULL,
		 CASE_LIMIT_S);
	run_case("unload/reload-starts-empty", case_reload, NULL, CASE_LIMIT_S);
}
