// SPDX-License-Identifier: GPL-2.0
/*
 * kestrimond_test: the kestrimond device's behaviour on a running kernel.
 *
 * Meant for a throw-away guest: runs as root with /proc and /dev (devtmpfs)
 * mounted, major 243 free and no kestrimond module loaded. It loads and
 * unloads the modules itself with finit_module()/delete_module(), makes
 * the device node with mknod() and removes it when done, and reads the
 * kernel log from /dev/kmsg. It turns kernel.printk_devkmsg on, since its
 * own markers in that log must not be rate-limited (or boot with
 * printk.devkmsg=on). Last, on a kernel with failslab (mounting debugfs
 * when it is not), it fails the allocations of load and unload one by one
 * and has kmemleak look for what they left; boot such a kernel with
 * slab_nomerge. Elsewhere that part is skipped with a note.
 *
 *   kestrimond_test [--module KO] [--twin KO] [--dynamic KO] [--node PATH]
 *
 *   --module   kestrimond.ko built for major 243
 *              (default /lib/modules/kestrimond.ko)
 *   --twin     the same sources built for 243 under another module name;
 *              its load must be refused (default
 *              /lib/modules/kestrimond_twin.ko; case skipped when absent)
 *   --dynamic  the same sources built with KESTRIMOND_MAJOR=0 under another
 *              module name (default /lib/modules/kestrimond_dyn.ko; case
 *              skipped when absent)
 *   --node     the node to make for major 243, minor 0
 *              (default /dev/kestrimond)
 *
 * Prints "PASS name", "FAIL name: reason" or "SKIP name: reason" for each
 * case and ends with "N passed, M failed"; exits 0 only when nothing
 * failed. Builds with any C99 compiler for any Linux architecture; link it
 * statically with -pthread. The sources are listed in
 * kestrimond_test.sources: this file, the harness, and one file of cases
 * per behaviour.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"

static void usage(void)
{
	fprintf(stderr, "usage: kestrimond_test [--module KO] [--twin KO] "
		"[--dynamic KO] [--node PATH]\n");
	exit(2);
}

static bool setup(void)
{
	if (!harness_setup() || !stress_cases_prepare() ||
	    !fault_cases_prepare())
		return false;
	if (module_listed("kestrimond"))
		return fail("kestrimond is already loaded");
	if (chrdevs("kestrimond", -1, NULL) != 0)
		return fail("a kestrimond major is already registered");
	return true;
}

int main(int argc, char **argv)
{
	int i;

	for (i = 1; i < argc; i++) {
		const char **opt = NULL;

		if (!strcmp(argv[i], "--module"))
			opt = &module_path;
		else if (!strcmp(argv[i], "--twin"))
			opt = &twin_path, twin_given = true;
		else if (!strcmp(argv[i], "--dynamic"))
			opt = &dyn_path, dyn_given = true;
		else if (!strcmp(argv[i], "--node"))
			opt = &node;
		if (!opt || i + 1 == argc)
			usage();
		*opt = argv[++i];
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	signal(SIGPIPE, SIG_IGN);
	signal(SIGALRM, on_alarm);
	if (!setup()) {
		printf("FAIL setup: %s\n0 passed, 1 failed\n", case_why);
		return 1;
	}

	run_load_cases();
	run_blocking_cases();
	run_transfer_cases();
	run_log_cases();
	run_poll_cases();
	run_nonblock_cases();
	run_signal_cases();
	run_fault_cases();
	if (loaded) {
		run_stress_cases();
		run_unload_cases();
	} else {
		printf("FAIL remaining cases: the module did not load\n");
		n_failed++;
	}

	if (loaded)
		module_unload("kestrimond");
	unlink(node);
	run_failslab_cases();
	if (wchan_unknown)
		printf("# no wchan from this kernel: sleepers were told by their state alone\n");
	printf("# /proc/PID/wchan of a sleeper: in the device '%s', in poll '%s'\n",
	       wchan_seen[IN_MODULE], wchan_seen[IN_POLL]);
	printf("%d passed, %d failed\n", n_passed, n_failed);
	return n_failed ? 1 : 0;
}
