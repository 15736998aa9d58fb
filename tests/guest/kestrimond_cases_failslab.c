// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: the error paths of load and unload, made to happen. The kernel's
 * failslab fails the N-th slab allocation of the task that loads (or
 * unloads) the module, for N = 1, 2, ... until a run meets no injected
 * failure. Every run must end with nothing of ours registered and the
 * log lines of the step that failed. Then kmemleak forgets what the
 * sweeps left (the kernel's loader leaks on some of its own failures),
 * the runs that failed the module's own steps and the unload sweep are
 * replayed, and kmemleak must find nothing that the replays allocated.
 *
 * 4.4 has no fail-nth, so the N-th allocation is picked with task-filter
 * (only tasks with make-it-fail set), times 1 (one failure) and interval N
 * (the failure comes when failslab's count of the filtered allocations
 * reaches a multiple of N). That count runs on from earlier runs and
 * cannot be reset: before each run this process allocates under the
 * filter until one failure is spent, which leaves the count at a multiple
 * of N. kmemleak records every allocation with one of its own, from the
 * same task, and turns itself off for good when that fails: cache-filter
 * keeps the failures to the caches marked in /sys/kernel/slab, which are
 * all but kmemleak's (boot with slab_nomerge: a merged cache cannot be
 * marked).
 *
 * Which step failed is read from the kernel's backtrace of the injected
 * failure, not from the module's own lines, which are what is checked.
 * Kernels without failslab (Debian's) are said to lack it, and nothing
 * is counted.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"

#define DEBUGFS		"/sys/kernel/debug"
#define DEBUGFS_MAGIC	0x64626720
#define FAILSLAB	DEBUGFS "/failslab"
#define KMEMLEAK	DEBUGFS "/kmemleak"
#define SLABS		"/sys/kernel/slab"
/* A load takes about a hundred slab allocations; far more is a runaway. */
#define MAX_NTH		2000
/* kmemleak reports nothing younger than 5 s. */
#define LEAK_AGE_MS	6000

/* The task names kmemleak records for the allocations of our runs. */
#define LOADER		"kestrimond-load"
#define UNLOADER	"kestrimond-unld"

enum step {
	STEP_NONE,	/* no failure was injected */
	STEP_KERNEL,	/* one of the kernel's own allocations */
	STEP_REGION,	/* the device number's region */
	STEP_RECORD,	/* the device record */
	STEP_CDEV,	/* cdev_add */
	N_STEPS
};

static const char *const step_names[N_STEPS] = {
	"no failure injected", "the kernel's own allocation", "the region",
	"the record", "cdev_add",
};
static const char *const step_ids[N_STEPS] = {
	"none", "kernel", "region", "record", "cdev_add",
};
/* The load's own steps: the sweep must fail each of them once. */
static const enum step our_steps[] = { STEP_REGION, STEP_RECORD, STEP_CDEV };

/* The backtrace of the injected failure, from the kernel log. */
struct trace {
	bool injected;
	int n;
	char fn[64][64];	/* function names, innermost first */
	char site[64];		/* who called the slab allocator */
};

static bool armed;		/* failslab set up for the sweeps */
static unsigned int met[N_STEPS];	/* first N per step, 0 for none */
static bool load_sweep_ended, unload_sweep_ended;
static unsigned int nth;	/* the run of the current case */
static unsigned int unload_runs;	/* N of the unload sweep's last run */
/* In a replay, the step the run must fail again; N_STEPS otherwise. */
static enum step replay_want = N_STEPS;

static bool put(const char *path, const char *val)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	size_t len = strlen(val);
	bool ok;

	if (fd < 0)
		return fail("open %s: %s", path, strerror(errno));
	ok = write(fd, val, len) == (ssize_t)len;
	if (!ok)
		fail("writing '%s' to %s: %s", val, path, strerror(errno));
	close(fd);
	return ok;
}

static bool failslab_set(const char *attr, const char *val)
{
	char path[128];

	snprintf(path, sizeof(path), "%s/%s", FAILSLAB, attr);
	return put(path, val);
}

static bool failslab_set_ul(const char *attr, unsigned long val)
{
	char buf[32];

	snprintf(buf, sizeof(buf), "%lu", val);
	return failslab_set(attr, buf);
}

/* Failures still to inject, or -1 when that cannot be read. */
static long failslab_times(void)
{
	char buf[32] = "";
	int fd = open(FAILSLAB "/times", O_RDONLY | O_CLOEXEC);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;

	if (fd >= 0)
		close(fd);
	if (n <= 0) {
		fail("reading %s/times: %s", FAILSLAB, strerror(errno));
		return -1;
	}
	return strtol(buf, NULL, 10);
}

/*
 * Marks (VAL "1") or unmarks every cache for failslab but kmemleak's;
 * aliases of a merged cache are links to it and are passed over. Returns
 * the caches that refused.
 */
static int slabs_mark(const char *val)
{
	DIR *d = opendir(SLABS);
	struct dirent *e;
	char path[300];
	struct stat st;
	int refused = 0, fd;

	if (!d)
		return -1;
	while ((e = readdir(d))) {
		if (e->d_name[0] == '.' || !strncmp(e->d_name, "kmemleak_", 9))
			continue;
		snprintf(path, sizeof(path), "%s/%s", SLABS, e->d_name);
		if (lstat(path, &st) < 0 || !S_ISDIR(st.st_mode))
			continue;
		snprintf(path, sizeof(path), "%s/%s/failslab", SLABS,
			 e->d_name);
		fd = open(path, O_WRONLY | O_CLOEXEC);
		if (fd < 0 || write(fd, val, 1) != 1)
			refused++;
		if (fd >= 0)
			close(fd);
	}
	closedir(d);
	return refused;
}

/* This task's make-it-fail, through its open file FD. */
static bool task_filtered(int fd, bool on)
{
	return write(fd, on ? "1" : "0", 1) == 1;
}

/*
 * Interval N, and the count at a multiple of N: with interval 1 every
 * filtered allocation counts; otherwise this task allocates (opening "/")
 * under the filter until the one failure it is given is spent.
 */
static bool arm_nth(unsigned int n)
{
	int fd, i, d;
	long times = 1;

	if (!failslab_set_ul("interval", n))
		return false;
	if (n > 1) {
		fd = open("/proc/self/make-it-fail", O_WRONLY | O_CLOEXEC);
		if (fd < 0)
			return fail("open /proc/self/make-it-fail: %s",
				    strerror(errno));
		if (!failslab_set("verbose", "0") ||
		    !failslab_set("times", "1")) {
			close(fd);
			return false;
		}
		for (i = 0; i < 10 * MAX_NTH && times > 0; i++) {
			if (!task_filtered(fd, true))
				break;
			d = open("/", O_RDONLY | O_CLOEXEC);
			task_filtered(fd, false);
			if (d >= 0)
				close(d);
			times = failslab_times();
		}
		close(fd);
		if (times != 0)
			return fail("priming interval %u: times is still %ld",
				    n, times);
	}
	return failslab_set("verbose", "2") && failslab_set("times", "1");
}

/*
 * In a child named COMM: with make-it-fail set, loads the module (NAME
 * NULL) or unloads module NAME. Returns 0 or the call's errno; -1 when the
 * child could not run it.
 */
static int filtered_call(const char *comm, const char *name)
{
	pid_t pid = kid_fork();
	int status, ko, mf;
	long r;

	if (pid < 0)
		return fail("fork: %s", strerror(errno)), -1;
	if (pid == 0) {
		prctl(PR_SET_NAME, comm, 0, 0, 0);
		ko = name ? -1 : open(module_path, O_RDONLY | O_CLOEXEC);
		mf = open("/proc/self/make-it-fail", O_WRONLY | O_CLOEXEC);
		if ((!name && ko < 0) || mf < 0 || !task_filtered(mf, true))
			_exit(255);
		if (name)
			r = syscall(__NR_delete_module, name, O_NONBLOCK);
		else
			r = syscall(__NR_finit_module, ko, "", 0);
		status = r ? errno : 0;
		task_filtered(mf, false);
		_exit(status);
	}
	if (!kid_exit_within(pid, WAIT_MS, &status))
		return fail("the %s child did not finish", comm), -1;
	if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
		return fail("the %s child could not run (status 0x%x)", comm,
			    status), -1;
	return WEXITSTATUS(status);
}

/* "(name+0x10/0x20)" or "(name [module])" at P: the name into OUT. */
static void frame_name(const char *p, char *out, size_t len)
{
	size_t n = strcspn(p + 1, "+ )");

	if (n >= len)
		n = len - 1;
	memcpy(out, p + 1, n);
	out[n] = 0;
}

/*
 * The injected failure's notice, then its backtrace as 4.4's ARM unwinder
 * prints it: "[<addr>] (callee) from [<addr>] (caller+off/size)".
 */
static void trace_collect(int facility, int level, const char *text,
			  void *ctx)
{
	struct trace *t = ctx;
	const char *from, *callee;

	(void)level;
	if (facility != 0)
		return;
	if (!strncmp(text, "FAULT_INJECTION: forcing a failure", 34)) {
		t->injected = true;
		return;
	}
	if (!t->injected || strncmp(text, "[<", 2))
		return;
	callee = strchr(text, '(');
	from = strstr(text, ") from [<");
	if (!callee || !from || t->n + 2 > (int)ARRAY_SIZE(t->fn))
		return;
	frame_name(callee, t->fn[t->n], sizeof(t->fn[0]));
	from = strchr(from + 1, '(');
	if (!from)
		return;
	frame_name(from, t->fn[t->n + 1], sizeof(t->fn[0]));
	if (!t->site[0] && (!strncmp(t->fn[t->n], "kmem_cache_alloc", 16) ||
			    !strncmp(t->fn[t->n], "__kmalloc", 9)))
		snprintf(t->site, sizeof(t->site), "%s", t->fn[t->n + 1]);
	t->n += 2;
}

static bool trace_has(const struct trace *t, const char *fn)
{
	int i;

	for (i = 0; i < t->n; i++)
		if (!strcmp(t->fn[i], fn))
			return true;
	return false;
}

static enum step trace_step(const struct trace *t)
{
	if (!t->injected)
		return STEP_NONE;
	if (trace_has(t, "register_chrdev_region") ||
	    trace_has(t, "alloc_chrdev_region"))
		return STEP_REGION;
	if (trace_has(t, "cdev_add"))
		return STEP_CDEV;
	if (trace_has(t, "kestrimond_init"))
		return STEP_RECORD;
	return STEP_KERNEL;
}

static bool region_gone(void)
{
	return CHECK(!module_listed("kestrimond"), "kestrimond is listed") &&
	       CHECK(chrdevs("kestrimond", -1, NULL) == 0,
		     "/proc/devices lists kestrimond");
}

/* Loaded with the init line logged, 243 registered. */
static bool load_plain(const char *when)
{
	struct loglines want = { 0 };
	int err = module_load(module_path), major = -1;

	lines_add(&want, 6, "init kestrimond device successfully!");
	return CHECK(!err, "loading %s: %s", when, strerror(-err)) &&
	       CHECK(module_listed("kestrimond"), "not listed after loading %s",
		     when) &&
	       CHECK(chrdevs("kestrimond", -1, &major) == 1 &&
		     major == FIXED_MAJOR,
		     "no single \"243 kestrimond\" after loading %s", when) &&
	       log_is(&want);
}

/* Unloaded with the unload line logged, nothing left. */
static bool unload_plain(const char *when)
{
	struct loglines want = { 0 };
	int err = module_unload("kestrimond");

	lines_add(&want, 6, "unload kestrimond device successfully!");
	return CHECK(!err, "unloading %s: %s", when, strerror(-err)) &&
	       region_gone() && log_is(&want);
}

static const char *err_name(int err)
{
	return err ? strerror(err) : "success";
}

static void note(const char *what, enum step step, const struct trace *t,
		 int err)
{
	printf("# failslab %s N=%u: %s%s%s%s, %s\n", what, nth,
	       step_names[step], t->site[0] ? " (in " : "", t->site,
	       t->site[0] ? ")" : "", err_name(err));
	if (step != STEP_NONE && !met[step])
		met[step] = nth;
}

/*
 * The armed run: loads the module (NAME NULL) or unloads module NAME in a
 * filtered child, then disarms. ERR gets the call's errno, GOT the
 * module's lines logged since the case began, STEP what the injected
 * failure hit.
 */
static bool filtered_run(const char *name, int *err, struct loglines *got,
			 enum step *step)
{
	struct trace t = { 0 };
	long times;

	*err = filtered_call(name ? UNLOADER : LOADER, name);
	times = failslab_times();
	if (*err < 0 || times < 0 || !failslab_set("times", "0") ||
	    !log_read(got, trace_collect, &t))
		return false;
	*step = trace_step(&t);
	note(name ? "unload" : "load", *step, &t, *err);
	return CHECK(t.injected == (times == 0),
		     "times is %ld, but the log %s an injected failure", times,
		     t.injected ? "shows" : "lacks");
}

/* The lines the load logs when STEP failed and the load gave ERR. */
static void load_lines(struct loglines *want, enum step step, int err)
{
	if (step == STEP_REGION)
		lines_add(want, 6, "apply for device No failed! major:%d,minor:0",
			  FIXED_MAJOR);
	else if (step == STEP_CDEV)
		lines_add(want, 5, "add cdev failed!");
	else if (!err && step != STEP_RECORD)
		lines_add(want, 6, "init kestrimond device successfully!");
}

static void case_load_nth(const void *arg)
{
	struct loglines want = { 0 }, got = { 0 };
	enum step step;
	int err, want_err;

	(void)arg;
	if (!arm_nth(nth) || !filtered_run(NULL, &err, &got, &step))
		return;
	if (replay_want != N_STEPS &&
	    !CHECK(step == replay_want, "the replay failed %s, not %s",
		   step_names[step], step_names[replay_want]))
		return;
	load_lines(&want, step, err);
	if (step == STEP_NONE)
		load_sweep_ended = true;
	/* A failure of the kernel's own may fail the load or not. */
	want_err = step == STEP_NONE ? 0 : step == STEP_KERNEL ? err : ENOMEM;
	if (!CHECK(err == want_err, "the load gave %s, expected %s",
		   err_name(err), err_name(want_err)) ||
	    !lines_are(&got, &want))
		return;
	if (err) {
		/* Nothing held: the next load starts from scratch. */
		if (region_gone() && load_plain("afterwards"))
			unload_plain("afterwards");
		return;
	}
	unload_plain("after the load");
}

static void case_unload_nth(const void *arg)
{
	struct loglines want = { 0 }, got = { 0 };
	enum step step;
	int err;

	(void)arg;
	if (!load_plain("before the unload") || !arm_nth(nth) ||
	    !filtered_run("kestrimond", &err, &got, &step))
		return;
	if (step == STEP_NONE) {
		unload_sweep_ended = true;
		unload_runs = nth;
	}
	if (err) {
		/* Refused: still the whole device, and a plain unload works. */
		if (CHECK(step != STEP_NONE, "the unload gave %s",
			  strerror(err)) &&
		    CHECK(module_listed("kestrimond") &&
			  chrdevs("kestrimond", -1, NULL) == 1,
			  "a refused unload left the module half gone") &&
		    lines_are(&got, &want))
			unload_plain("after a refused unload");
		return;
	}
	lines_add(&want, 6, "unload kestrimond device successfully!");
	if (lines_are(&got, &want))
		region_gone();
}

static void case_setup(const void *arg)
{
	int unmarked;

	(void)arg;
	if (!CHECK(!module_listed("kestrimond"), "kestrimond is loaded") ||
	    !failslab_set("probability", "100") ||
	    !failslab_set("task-filter", "Y") ||
	    !failslab_set("ignore-gfp-wait", "N") ||
	    !failslab_set("space", "0") || !failslab_set("times", "0") ||
	    !failslab_set("cache-filter", "Y"))
		return;
	unmarked = slabs_mark("1");
	CHECK(unmarked >= 0, "cannot read %s: %s", SLABS, strerror(errno));
	if (unmarked > 0)
		printf("# failslab: %d caches refused the mark (merged: boot with slab_nomerge)\n",
		       unmarked);
	armed = unmarked >= 0;
}

static void case_met(const void *arg)
{
	enum step step = *(const enum step *)arg;

	CHECK(met[step], "no run of the load sweep failed %s",
	      step_names[step]);
}

static void case_ended(const void *arg)
{
	const bool *ended = arg;

	CHECK(*ended, "every run up to N=%d met an injected failure",
	      MAX_NTH);
}

/* This process's name, which its own plain loads and unloads carry. */
static char self_comm[32];

static bool leak_of_our_runs(const char *rec)
{
	char self[64];

	snprintf(self, sizeof(self), "comm \"%s\"", self_comm);
	return strstr(rec, "comm \"" LOADER "\"") ||
	       strstr(rec, "comm \"" UNLOADER "\"") || strstr(rec, self);
}

/* The text at P up to the first of STOP, or "" with no P. */
static int span(const char *p, const char *stop)
{
	return p ? (int)strcspn(p, stop) : 0;
}

/* "size 512, comm ..., at fn+0x7c/0x94 < caller+..." for the report REC. */
static void leak_describe(const char *rec, char *out, size_t len)
{
	const char *size = strstr(rec, "(size "), *comm = strstr(rec, "comm ");
	const char *p = strstr(rec, "backtrace:");
	size_t used;
	int frames = 0;

	if (size)
		size++;
	used = snprintf(out, len, "%.*s, %.*s", span(size, ")"),
			size ? size : "", span(comm, ","), comm ? comm : "");
	while (p && (p = strstr(p, "] ")) && frames < 6 && used < len) {
		p += 2;
		used += snprintf(out + used, len - used, "%s%.*s",
				 frames++ ? " < " : ", at ", span(p, "\n"), p);
	}
}

/*
 * Has kmemleak scan and hands FN every report of an object that our runs
 * allocated. A scan passes over an object whose contents changed since
 * the one before, which every object has for the first: the second
 * reports. Task stacks are left out: kmemleak reads them whole, and a
 * new task's stack still holds what an ended one left there, such as the
 * address of what it leaked. Nothing of our runs is in flight now.
 */
static bool leaks_read(void (*fn)(const char *rec, void *ctx), void *ctx)
{
	static char report[1 << 20];
	char *rec, *next;
	size_t used = 0;
	ssize_t n;
	bool ok;
	int fd;

	nap_ms(LEAK_AGE_MS);
	if (!put(KMEMLEAK, "stack=off"))
		return false;
	ok = put(KMEMLEAK, "scan") && put(KMEMLEAK, "scan");
	if (!put(KMEMLEAK, "stack=on") || !ok)
		return false;
	fd = open(KMEMLEAK, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return fail("open %s: %s", KMEMLEAK, strerror(errno));
	while (used < sizeof(report) - 1 &&
	       (n = read(fd, report + used, sizeof(report) - 1 - used)) > 0)
		used += n;
	close(fd);
	report[used] = 0;
	for (rec = strstr(report, "unreferenced object"); rec; rec = next) {
		next = strstr(rec + 1, "unreferenced object");
		if (next)
			next[-1] = 0;
		if (leak_of_our_runs(rec))
			fn(rec, ctx);
	}
	return true;
}

struct leaks {
	bool list;		/* print each, do not count */
	int n;
	char first[300];
};

static void leak_count(const char *rec, void *ctx)
{
	struct leaks *l = ctx;
	char what[300];

	leak_describe(rec, what, sizeof(what));
	if (l->list && l->n < 10)
		printf("# kmemleak after the sweeps: %s\n", what);
	if (!l->n++)
		snprintf(l->first, sizeof(l->first), "%s", what);
}

/*
 * After the sweeps, kmemleak must still be on: a failure injected into its
 * own allocations would have turned it off. What the sweeps left is only
 * listed, then forgotten. 4.4's loader leaks when one of its own
 * allocations fails, and kmemleak's backtraces here start above the
 * allocating function, so they cannot tell the module's objects from the
 * kernel's. The replays that follow tell them apart.
 */
static void case_leaks_forgotten(const void *arg)
{
	struct leaks l = { .list = true };

	(void)arg;
	if (!leaks_read(leak_count, &l))
		return;
	if (l.n > 10)
		printf("# kmemleak after the sweeps: and %d more\n", l.n - 10);
	put(KMEMLEAK, "clear");
}

/* After the replays of the runs that failed our own steps: nothing at all. */
static void case_no_replay_leak(const void *arg)
{
	struct leaks l = { .list = false };

	(void)arg;
	if (leaks_read(leak_count, &l))
		CHECK(!l.n, "kmemleak: %d objects of the replayed runs left, the first: %s",
		      l.n, l.first);
}

/* The kernel as it was: nothing fails, no cache marked. */
static void failslab_off(void)
{
	failslab_set("probability", "0");
	failslab_set("times", "0");
	failslab_set("cache-filter", "N");
	slabs_mark("0");
}

/*
 * Runs FN for N = 1, 2, ... until ENDED; stops early after a few failed
 * runs (one fault fails every run after it) or when the module stays.
 */
static void sweep(const char *what, void (*fn)(const void *), bool *ended)
{
	int failed_before = n_failed;
	char name[64];

	for (nth = 1; nth <= MAX_NTH && !*ended; nth++) {
		snprintf(name, sizeof(name), "failslab/%s-nth-%u", what, nth);
		run_case(name, fn, NULL, CASE_LIMIT_S);
		if (module_listed("kestrimond") && module_unload("kestrimond"))
			break;
		if (n_failed - failed_before >= 3)
			break;
	}
}

/*
 * Once more, after kmemleak forgot what the sweeps left: the runs that
 * failed in our own steps, and the unload sweep. Whatever these leave is
 * theirs.
 */
static void replay(void)
{
	char name[64];
	size_t i;

	for (i = 0; i < ARRAY_SIZE(our_steps); i++) {
		if (!met[our_steps[i]])
			continue;
		nth = met[our_steps[i]];
		replay_want = our_steps[i];
		snprintf(name, sizeof(name), "failslab/replay-load-nth-%u",
			 nth);
		run_case(name, case_load_nth, NULL, CASE_LIMIT_S);
		if (module_listed("kestrimond"))
			module_unload("kestrimond");
	}
	replay_want = N_STEPS;
	for (nth = 1; nth <= unload_runs; nth++) {
		snprintf(name, sizeof(name), "failslab/replay-unload-nth-%u",
			 nth);
		run_case(name, case_unload_nth, NULL, CASE_LIMIT_S);
		if (module_listed("kestrimond"))
			module_unload("kestrimond");
	}
	failslab_set("times", "0");
	run_case("failslab/kmemleak-nothing-left-by-the-replays",
		 case_no_replay_leak, NULL, CASE_LIMIT_S);
}

static bool failslab_present(void)
{
	struct statfs fs;

	if (statfs(DEBUGFS, &fs) < 0 || fs.f_type != DEBUGFS_MAGIC)
		mount("debugfs", DEBUGFS, "debugfs", 0, NULL);
	return access(FAILSLAB "/times", W_OK) == 0;
}

void run_failslab_cases(void)
{
	char name[64];
	size_t i;

	if (!failslab_present()) {
		skip("failslab", "this kernel has no fault injection (no "
		     FAILSLAB "): the error paths of load and unload are not tried");
		return;
	}
	prctl(PR_GET_NAME, self_comm, 0, 0, 0);
	run_case("failslab/setup", case_setup, NULL, CASE_LIMIT_S);
	if (!armed)
		goto out;
	sweep("load", case_load_nth, &load_sweep_ended);
	for (i = 0; i < ARRAY_SIZE(our_steps); i++) {
		snprintf(name, sizeof(name), "failslab/load-sweep-met-%s",
			 step_ids[our_steps[i]]);
		run_case(name, case_met, &our_steps[i], CASE_LIMIT_S);
	}
	run_case("failslab/load-sweep-ends", case_ended, &load_sweep_ended,
		 CASE_LIMIT_S);
	sweep("unload", case_unload_nth, &unload_sweep_ended);
	run_case("failslab/unload-sweep-ends", case_ended, &unload_sweep_ended,
		 CASE_LIMIT_S);
	failslab_set("times", "0");
	run_case("failslab/kmemleak-still-on-after-the-sweeps",
		 case_leaks_forgotten, NULL, CASE_LIMIT_S);
	replay();
out:
	failslab_off();
}
