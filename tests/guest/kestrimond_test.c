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
 * printk.devkmsg=on).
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
 * statically with -pthread.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define FIFO_SIZE	4096
#define FIXED_MAJOR	243

/* Emulated machines are slow: every wait is generous. */
#define WAIT_MS		30000
/* How long a sleeper is watched to show that nothing woke it. */
#define QUIET_MS	1000
#define CASE_LIMIT_S	120
#define STRESS_LIMIT_S	600

#define ARRAY_SIZE(a)	(sizeof(a) / sizeof((a)[0]))

static const char *module_path = "/lib/modules/kestrimond.ko";
static const char *twin_path = "/lib/modules/kestrimond_twin.ko";
static const char *dyn_path = "/lib/modules/kestrimond_dyn.ko";
static const char *node = "/dev/kestrimond";
static bool twin_given, dyn_given;

static bool loaded;		/* kestrimond loaded, the node made */
static bool wchan_unknown;	/* the kernel hides where tasks sleep */

/* ---- results ---------------------------------------------------------- */

static const char *case_name = "setup";
static char case_why[768];
static int n_passed, n_failed;

static bool fail(const char *fmt, ...)
{
	va_list ap;

	if (!case_why[0]) {
		va_start(ap, fmt);
		vsnprintf(case_why, sizeof(case_why), fmt, ap);
		va_end(ap);
	}
	return false;
}

#define CHECK(cond, ...)	((cond) ? true : fail(__VA_ARGS__))

static void skip(const char *name, const char *why)
{
	printf("SKIP %s: %s\n", name, why);
}

/* ---- child processes -------------------------------------------------- */

static pid_t kids[64];
static int nkids;

static pid_t kid_fork(void)
{
	pid_t pid;

	fflush(NULL);
	pid = fork();
	if (pid == 0) {
		alarm(0);
		signal(SIGALRM, SIG_DFL);
		nkids = 0;
	} else if (pid > 0 && nkids < (int)ARRAY_SIZE(kids)) {
		kids[nkids++] = pid;
	}
	return pid;
}

static void kid_forget(pid_t pid)
{
	int i;

	for (i = 0; i < nkids; i++)
		if (kids[i] == pid)
			kids[i] = kids[--nkids];
}

static int case_fds[64];
static int n_case_fds;

/* Pipes to children live until their case ends. */
static void track_fd(int fd)
{
	if (n_case_fds < (int)ARRAY_SIZE(case_fds))
		case_fds[n_case_fds++] = fd;
}

/* Ends every child still running: cases never leave processes behind. */
static void kids_end(void)
{
	while (nkids > 0) {
		pid_t pid = kids[--nkids];

		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
	}
	while (n_case_fds > 0)
		close(case_fds[--n_case_fds]);
}

static long long now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void nap_ms(int ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };

	while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
		;
}

/* Waits for a child to exit; false if it is still running after MS. */
static bool kid_exit_within(pid_t pid, int ms, int *status)
{
	long long end = now_ms() + ms;
	int st;

	for (;;) {
		pid_t r = waitpid(pid, &st, WNOHANG);

		if (r == pid) {
			kid_forget(pid);
			if (status)
				*status = st;
			return true;
		}
		if (r < 0 || now_ms() > end)
			return false;
		nap_ms(2);
	}
}

static bool write_full(int fd, const void *buf, size_t len)
{
	const char *p = buf;

	while (len) {
		ssize_t n = write(fd, p, len);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= n;
	}
	return true;
}

/* Reads LEN bytes, giving up MS after the call. */
static bool read_full(int fd, void *buf, size_t len, int ms)
{
	long long end = now_ms() + ms;
	char *p = buf;

	while (len) {
		struct pollfd pfd = { fd, POLLIN, 0 };
		long long left = end - now_ms();
		ssize_t n;

		if (left < 0)
			return false;
		if (poll(&pfd, 1, (int)left) <= 0)
			continue;
		n = read(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= n;
	}
	return true;
}

/* ---- where a task sleeps ---------------------------------------------- */

enum sleep_place {
	IN_MODULE,	/* in a kestrimond call: the FIFO wait or the lock */
	IN_POLL,	/* in poll() or select() */
};

static bool task_state(pid_t pid, char *state, char *wchan, size_t len)
{
	char path[64], buf[512], *p;
	ssize_t n;
	int fd;

	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = 0;
	p = strrchr(buf, ')');
	if (!p || p[1] != ' ')
		return false;
	*state = p[2];

	snprintf(path, sizeof(path), "/proc/%d/wchan", (int)pid);
	wchan[0] = 0;
	fd = open(path, O_RDONLY);
	if (fd >= 0) {
		n = read(fd, wchan, len - 1);
		close(fd);
		wchan[n > 0 ? n : 0] = 0;
	}
	return true;
}

static bool place_matches(enum sleep_place where, const char *wchan)
{
	if (where == IN_POLL)
		return strstr(wchan, "poll") || strstr(wchan, "select");
	return !strncmp(wchan, "kestrimond_", 11) || strstr(wchan, "down");
}

/*
 * Waits until PID sleeps at WHERE. Without a wchan from the kernel, half a
 * second of uninterrupted sleep after the child said it was about to call
 * has to do.
 */
static bool wait_sleeping(pid_t pid, enum sleep_place where)
{
	long long end = now_ms() + WAIT_MS, since = -1;
	char state = '?', wchan[128] = "";

	while (now_ms() < end) {
		if (!task_state(pid, &state, wchan, sizeof(wchan)))
			return fail("process %d vanished while it should sleep",
				    (int)pid);
		if (state == 'S' && place_matches(where, wchan))
			return true;
		if (state == 'S' && (!wchan[0] || !strcmp(wchan, "0"))) {
			wchan_unknown = true;
			if (since < 0)
				since = now_ms();
			if (now_ms() - since >= 500)
				return true;
		} else {
			since = -1;
		}
		nap_ms(2);
	}
	return fail("process %d never slept %s (state %c, wchan %s)", (int)pid,
		    where == IN_POLL ? "in poll/select" : "in the device",
		    state, wchan);
}

/* ---- the kernel log --------------------------------------------------- */

static int kmsg_rd = -1, kmsg_wr = -1;
static unsigned int kmsg_serial;

typedef void (*kmsg_fn)(int facility, int level, const char *text,
			void *ctx);

/*
 * Puts a marker into the log and reads up to it, handing every record in
 * between to FN. The marker also ends any record still open (a line that
 * lacks its newline is only published when the next one arrives).
 */
static bool kmsg_sync(kmsg_fn fn, void *ctx)
{
	char mark[64], line[128], buf[8192];
	long long end = now_ms() + WAIT_MS;
	int len;

	snprintf(mark, sizeof(mark), "kestrimond_test mark %u", ++kmsg_serial);
	len = snprintf(line, sizeof(line), "<14>%s\n", mark);
	if (write(kmsg_wr, line, len) != len)
		return fail("cannot write to /dev/kmsg: %s", strerror(errno));

	for (;;) {
		ssize_t n = read(kmsg_rd, buf, sizeof(buf) - 1);
		char *semi, *text, *nl;
		long prio;

		if (n < 0) {
			if (errno == EPIPE || errno == EINTR)
				continue;	/* records overwritten */
			if (errno != EAGAIN)
				return fail("reading /dev/kmsg: %s",
					    strerror(errno));
			if (now_ms() > end)
				return fail("our marker never came back from /dev/kmsg");
			nap_ms(2);
			continue;
		}
		buf[n] = 0;
		semi = strchr(buf, ';');
		if (!semi)
			continue;
		text = semi + 1;
		nl = strchr(text, '\n');
		if (nl)
			*nl = 0;
		prio = strtol(buf, NULL, 10);
		if (prio >> 3 == 1 && !strcmp(text, mark))
			return true;
		if (fn)
			fn((int)(prio >> 3), (int)(prio & 7), text, ctx);
	}
}

/* Lines this module logs, as "<level>text". */
struct loglines {
	int n;
	char line[64][112];
};

static void lines_add(struct loglines *l, int level, const char *fmt, ...)
{
	va_list ap;
	int len;

	if (l->n >= (int)ARRAY_SIZE(l->line))
		return;
	len = snprintf(l->line[l->n], sizeof(l->line[0]), "<%d>", level);
	va_start(ap, fmt);
	vsnprintf(l->line[l->n] + len, sizeof(l->line[0]) - len, fmt, ap);
	va_end(ap);
	l->n++;
}

static bool module_text(const char *text)
{
	static const char *const starts[] = {
		"read ", "written ", "init kestrimond", "unload kestrimond",
		"apply for device No", "add cdev failed",
	};
	size_t i;

	for (i = 0; i < ARRAY_SIZE(starts); i++)
		if (!strncmp(text, starts[i], strlen(starts[i])))
			return true;
	return false;
}

static void collect_module_lines(int facility, int level, const char *text,
				 void *ctx)
{
	if (facility == 0 && module_text(text))
		lines_add(ctx, level, "%s", text);
}

static void lines_join(const struct loglines *l, char *out, size_t len)
{
	size_t used = 0;
	int i;

	out[0] = 0;
	for (i = 0; i < l->n && used + 4 < len; i++)
		used += snprintf(out + used, len - used, "%s%s",
				 i ? " | " : "", l->line[i]);
	if (!l->n)
		snprintf(out, len, "(nothing)");
}

/* Reads the log since the case began; its module lines must be WANT. */
static bool log_is(const struct loglines *want)
{
	struct loglines got = { 0 };
	char w[300], g[300];
	int i;

	if (!kmsg_sync(collect_module_lines, &got))
		return false;
	for (i = 0; i < want->n || i < got.n; i++) {
		if (i < want->n && i < got.n &&
		    !strcmp(want->line[i], got.line[i]))
			continue;
		lines_join(want, w, sizeof(w));
		lines_join(&got, g, sizeof(g));
		return fail("kernel log: expected %s; got %s", w, g);
	}
	return true;
}

static bool log_quiet(void)
{
	struct loglines none = { 0 };

	return log_is(&none);
}

/* ---- the FIFO as it should be ----------------------------------------- */

struct model {
	unsigned char b[FIFO_SIZE];
	size_t len;
};

static void pattern(unsigned char *p, size_t n, unsigned int seed)
{
	size_t i;

	for (i = 0; i < n; i++)
		p[i] = (unsigned char)(seed * 37u + i * 7u + (i >> 8) + 1u);
}

static size_t model_write(struct model *m, struct loglines *want,
			  const unsigned char *src, size_t count)
{
	size_t n = count < FIFO_SIZE - m->len ? count : FIFO_SIZE - m->len;

	memcpy(m->b + m->len, src, n);
	m->len += n;
	lines_add(want, 6, "written %d bytes(s),cuurent_len:%d", (int)n,
		  (int)m->len);
	return n;
}

/* Takes COUNT from the front; DST gets the bytes when given. */
static size_t model_read(struct model *m, struct loglines *want,
			 unsigned char *dst, size_t count)
{
	size_t n = count < m->len ? count : m->len;

	if (dst)
		memcpy(dst, m->b, n);
	memmove(m->b, m->b + n, m->len - n);
	m->len -= n;
	lines_add(want, 6, "read %d bytes(s),current_len:%d", (int)n,
		  (int)m->len);
	return n;
}

static int dev_open(int flags)
{
	return open(node, flags | O_CLOEXEC);
}

/* Empties the FIFO without blocking; returns the bytes taken or -1. */
static ssize_t fifo_take_all(unsigned char *buf, size_t len)
{
	size_t got = 0;
	int fd = dev_open(O_RDWR | O_NONBLOCK);

	if (fd < 0)
		return -1;
	for (;;) {
		unsigned char tmp[FIFO_SIZE];
		ssize_t n = read(fd, tmp, sizeof(tmp));

		if (n <= 0)
			break;
		if (buf && got + n <= len)
			memcpy(buf + got, tmp, n);
		got += n;
	}
	close(fd);
	return (ssize_t)got;
}

/* The FIFO must hold exactly what the model holds (and is emptied). */
static bool fifo_is(const struct model *m)
{
	unsigned char buf[2 * FIFO_SIZE];
	ssize_t n = fifo_take_all(buf, sizeof(buf));
	size_t i;

	if (n < 0)
		return fail("cannot open %s: %s", node, strerror(errno));
	if ((size_t)n != m->len)
		return fail("FIFO held %zd bytes, expected %zu", n, m->len);
	for (i = 0; i < m->len; i++)
		if (buf[i] != m->b[i])
			return fail("FIFO byte %zu is 0x%02x, expected 0x%02x",
				    i, buf[i], m->b[i]);
	return true;
}

/* ---- one call in a child process -------------------------------------- */

enum op_kind { OP_READ, OP_WRITE, OP_POLL, OP_SELECT };

struct op {
	enum op_kind kind;
	size_t count;		/* read/write size */
	int open_flags;		/* added to O_RDWR at open */
	bool clear_nonblock;	/* then O_NONBLOCK is cleared with fcntl */
	bool handler;		/* catch SIGUSR1 ... */
	bool restart;		/* ... with SA_RESTART */
	short events;		/* poll events; select: POLLIN, POLLOUT */
	unsigned int seed;	/* pattern of the bytes written */
};

struct op_result {
	ssize_t ret;
	int err;
	int signals;		/* SIGUSR1 handler runs */
	int revents;
	unsigned char data[2 * FIFO_SIZE];
};

struct kid {
	pid_t pid;
	int res;
};

static volatile int *usr1_count;	/* shared with the children */

static void on_usr1(int sig)
{
	(void)sig;
	__atomic_add_fetch(usr1_count, 1, __ATOMIC_SEQ_CST);
}

static void kid_run(const struct op *op, int res)
{
	static struct op_result r;
	unsigned char src[2 * FIFO_SIZE];
	char ready = 'R';
	int fd;

	if (op->handler) {
		struct sigaction sa;

		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_usr1;
		sa.sa_flags = op->restart ? SA_RESTART : 0;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGUSR1, &sa, NULL);
	}
	fd = open(node, O_RDWR | op->open_flags);
	if (fd < 0) {
		r.ret = -2;
		r.err = errno;
		goto out;
	}
	if (op->clear_nonblock)
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	if (op->kind == OP_WRITE)
		pattern(src, op->count, op->seed);
	write_full(res, &ready, 1);

	errno = 0;
	switch (op->kind) {
	case OP_READ:
		r.ret = read(fd, r.data, op->count);
		break;
	case OP_WRITE:
		r.ret = write(fd, src, op->count);
		break;
	case OP_POLL: {
		struct pollfd pfd = { fd, op->events, 0 };

		r.ret = poll(&pfd, 1, WAIT_MS);
		r.revents = pfd.revents;
		break;
	}
	case OP_SELECT: {
		struct timeval tv = { WAIT_MS / 1000, 0 };
		fd_set rs, ws;

		FD_ZERO(&rs);
		FD_ZERO(&ws);
		if (op->events & POLLIN)
			FD_SET(fd, &rs);
		if (op->events & POLLOUT)
			FD_SET(fd, &ws);
		r.ret = select(fd + 1, &rs, &ws, NULL, &tv);
		r.revents = (FD_ISSET(fd, &rs) ? POLLIN : 0) |
			    (FD_ISSET(fd, &ws) ? POLLOUT : 0);
		break;
	}
	}
	r.err = errno;
out:
	r.signals = *usr1_count;
	write_full(res, &r, sizeof(r));
	_exit(0);
}

/* Starts OP in a child and returns once the child is about to call. */
static bool kid_start(struct kid *k, const struct op *op)
{
	int p[2];
	char c;

	if (pipe(p) < 0)
		return fail("pipe: %s", strerror(errno));
	k->pid = kid_fork();
	if (k->pid < 0)
		return fail("fork: %s", strerror(errno));
	if (k->pid == 0) {
		close(p[0]);
		kid_run(op, p[1]);
	}
	close(p[1]);
	k->res = p[0];
	track_fd(k->res);
	if (!read_full(k->res, &c, 1, WAIT_MS))
		return fail("child %d did not start", (int)k->pid);
	return true;
}

static bool kid_result(struct kid *k, struct op_result *r)
{
	if (!read_full(k->res, r, sizeof(*r), WAIT_MS))
		return fail("child %d's call did not return", (int)k->pid);
	if (!kid_exit_within(k->pid, WAIT_MS, NULL))
		return fail("child %d did not exit", (int)k->pid);
	if (r->ret == -2)
		return fail("child could not open %s: %s", node,
			    strerror(r->err));
	return true;
}

/* True if the child's call is still pending after QUIET_MS. */
static bool kid_still_waiting(struct kid *k)
{
	struct pollfd pfd = { k->res, POLLIN, 0 };

	return poll(&pfd, 1, QUIET_MS) == 0;
}

static bool kid_blocks(struct kid *k, const struct op *op)
{
	return kid_start(k, op) && wait_sleeping(k->pid, IN_MODULE);
}

/* The parent's own call on a fresh descriptor. */
static ssize_t dev_call(enum op_kind kind, void *buf, size_t count, int *err)
{
	int fd = dev_open(O_RDWR);
	ssize_t n;

	if (fd < 0) {
		*err = errno;
		return -2;
	}
	errno = 0;
	n = kind == OP_READ ? read(fd, buf, count) : write(fd, buf, count);
	*err = errno;
	close(fd);
	return n;
}

static bool call_returns(const char *what, ssize_t got, int err,
			 ssize_t want, int want_err)
{
	if (got == want && (want >= 0 || err == want_err))
		return true;
	if (want < 0)
		return fail("%s returned %zd (%s), expected -1 (%s)", what, got,
			    strerror(err), strerror(want_err));
	return fail("%s returned %zd%s%s, expected %zd", what, got,
		    got < 0 ? " " : "", got < 0 ? strerror(err) : "", want);
}

/* Parent write of the pattern SEED, mirrored into the model. */
static bool fill(struct model *m, struct loglines *want, size_t count,
		 unsigned int seed, ssize_t expect)
{
	unsigned char src[2 * FIFO_SIZE];
	ssize_t n;
	int err;

	pattern(src, count, seed);
	n = dev_call(OP_WRITE, src, count, &err);
	if (!call_returns("write", n, err, expect, 0))
		return false;
	model_write(m, want, src, count);
	return true;
}

/* ---- modules and registrations ---------------------------------------- */

static int module_load(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	long r;
	int err;

	if (fd < 0)
		return -errno;
	r = syscall(__NR_finit_module, fd, "", 0);
	err = errno;
	close(fd);
	return r ? -err : 0;
}

static int module_unload(const char *name)
{
	return syscall(__NR_delete_module, name, O_NONBLOCK) ? -errno : 0;
}

/* The module name the kernel gives a .ko file. */
static void module_name(const char *path, char *name, size_t len)
{
	const char *base = strrchr(path, '/');
	char *p;

	snprintf(name, len, "%s", base ? base + 1 : path);
	p = strstr(name, ".ko");
	if (p)
		*p = 0;
	for (p = name; *p; p++)
		if (*p == '-')
			*p = '_';
}

static bool module_listed(const char *name)
{
	char line[512];
	size_t len = strlen(name);
	bool found = false;
	FILE *f = fopen("/proc/modules", "r");

	if (!f)
		return false;
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, name, len) && line[len] == ' ')
			found = true;
	fclose(f);
	return found;
}

/*
 * Character devices named NAME: how many, and the majors (other than
 * EXCEPT) that carry it.
 */
static int chrdevs(const char *name, int except, int *major)
{
	char line[256], what[200];
	bool chr = false;
	int count = 0, maj;
	FILE *f = fopen("/proc/devices", "r");

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		if (!strncmp(line, "Character devices:", 18)) {
			chr = true;
			continue;
		}
		if (!strncmp(line, "Block devices:", 14))
			chr = false;
		if (!chr || sscanf(line, "%d %199s", &maj, what) != 2)
			continue;
		if (strcmp(what, name) || maj == except)
			continue;
		count++;
		if (major)
			*major = maj;
	}
	fclose(f);
	return count;
}

static bool node_make(const char *path, int major)
{
	unlink(path);
	if (mknod(path, S_IFCHR | 0600, makedev(major, 0)) < 0)
		return fail("mknod %s: %s", path, strerror(errno));
	return true;
}

/* ---- load ------------------------------------------------------------- */

static void case_load(const void *arg)
{
	struct loglines want = { 0 };
	int err, major = -1;

	(void)arg;
	err = module_load(module_path);
	if (!CHECK(!err, "loading %s: %s", module_path, strerror(-err)))
		return;
	loaded = module_listed("kestrimond");
	lines_add(&want, 6, "init kestrimond device successfully!");
	if (!CHECK(loaded, "kestrimond is not in /proc/modules") ||
	    !CHECK(chrdevs("kestrimond", -1, &major) == 1 &&
		   major == FIXED_MAJOR,
		   "/proc/devices lacks a single \"243 kestrimond\" (major %d)",
		   major) ||
	    !log_is(&want) || !node_make(node, FIXED_MAJOR))
		loaded = false;
}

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

		errno = 0;
		if (i < 3) {
			r = lseek(fd, 0, i == 0 ? SEEK_SET :
				  i == 1 ? SEEK_CUR : SEEK_END);
		} else if (i == 3) {
			r = ioctl(fd, _IO('k', 1));
		} else {
			void *p = mmap(NULL, FIFO_SIZE, PROT_READ, MAP_SHARED,
				       fd, 0);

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
	if (!case_why[0])
		log_quiet();
}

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
	kill(k.pid, SIGKILL);
	kid_exit_within(k.pid, WAIT_MS, NULL);
	/* Still the same working device. */
	if (fill(&m, &want, 3, 1, 3) && log_is(&want))
		fifo_is(&m);
}

static void case_second_243(const void *arg)
{
	struct loglines want = { 0 };
	struct model m = { 0 };
	char name[64];
	int err, major = -1;

	(void)arg;
	module_name(twin_path, name, sizeof(name));
	err = module_load(twin_path);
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
	want.n = 0;
	if (fill(&m, &want, 5, 2, 5) && log_is(&want))
		fifo_is(&m);
}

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
			n = fifo_take_all(NULL, 0);
			CHECK(n == 0, "major 243's FIFO got %zd bytes", n);
			n = read(fd, buf, sizeof(buf));
			CHECK(n == 4 && !memcmp(buf, "dyn!", 4),
			      "read back from the dynamic device gave %zd", n);
			lines_add(&want, 6, "read 4 bytes(s),current_len:0");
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

static bool data_is(const char *who, const unsigned char *got,
		    const unsigned char *want, size_t n)
{
	size_t i;

	for (i = 0; i < n; i++)
		if (got[i] != want[i])
			return fail("%s: byte %zu is 0x%02x, expected 0x%02x",
				    who, i, got[i], want[i]);
	return true;
}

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

	if (row->kid.kind == OP_READ) {
		model_read(&m, &want, expect, row->kid.count);
		if (!data_is("the woken read", r.data, expect, r.ret))
			return;
	} else {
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
	full = r[0].ret == 10 ? 0 : 1;
	if (!CHECK(r[full].ret == 10 && r[!full].ret == 0,
		   "the readers got %zd and %zd bytes, expected 10 and 0",
		   r[0].ret, r[1].ret) ||
	    !data_is("the reader that got 10", r[full].data, src, 10))
		return;
	model_read(&m, &want, NULL, 100);
	model_read(&m, &want, NULL, 100);
	if (log_is(&want))
		fifo_is(&m);
}

/* Writes and reads of the given sizes: bytes come out in the order in. */
struct seq_step {
	enum op_kind kind;
	size_t count;
	ssize_t ret;
};

struct seq_row {
	const char *name;
	size_t n;
	struct seq_step steps[8];
};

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
			pattern(buf, s->count, 10 + i);
			/* No buffer for zero bytes: it is never touched. */
			n = dev_call(OP_WRITE, s->count ? buf : NULL,
				     s->count, &err);
			model_write(&m, &want, buf, s->count);
		} else {
			n = dev_call(OP_READ, s->count ? buf : NULL,
				     s->count, &err);
			model_read(&m, &want, expect, s->count);
			if (n > 0 && !data_is(what, buf, expect, n))
				return;
		}
		if (!call_returns(what, n, err, s->ret, 0))
			return;
	}
	if (log_is(&want))
		fifo_is(&m);
}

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

/* ---- O_NONBLOCK ------------------------------------------------------- */

struct nonblock_row {
	const char *name;
	enum op_kind kind;
	size_t fill, count;
	bool later;		/* set with fcntl after open */
	ssize_t ret;
};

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
	err = errno;
	close(fd);
	if (!call_returns(row->kind == OP_READ ? "read" : "write", n, err,
			  row->ret, EAGAIN))
		return;
	if (row->ret >= 0) {
		if (row->kind == OP_READ) {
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

/* ---- signals ---------------------------------------------------------- */

struct signal_row {
	const char *name;
	enum op_kind kind;
	bool restart;
};

static const struct signal_row signal_rows[] = {
	{ "signal/sleeping-read-eintr", OP_READ, false },
	{ "signal/sleeping-read-restarts-with-sa-restart", OP_READ, true },
	{ "signal/sleeping-write-eintr", OP_WRITE, false },
	{ "signal/sleeping-write-restarts-with-sa-restart", OP_WRITE, true },
};

static void case_signal(const void *arg)
{
	const struct signal_row *row = arg;
	struct op op = { .kind = row->kind, .count = 10, .seed = 13,
			 .handler = true, .restart = row->restart };
	unsigned char buf[16], expect[16];
	struct loglines want = { 0 };
	struct model m = { 0 };
	struct op_result r;
	struct kid k;
	long long end;
	ssize_t n;
	int err;

	if (row->kind == OP_WRITE &&
	    !fill(&m, &want, FIFO_SIZE, 14, FIFO_SIZE))
		return;
	*usr1_count = 0;
	if (!kid_blocks(&k, &op))
		return;
	kill(k.pid, SIGUSR1);
	if (!row->restart) {
		if (kid_result(&k, &r) &&
		    CHECK(r.ret == -1 && r.err == EINTR && r.signals == 1,
			  "the call gave %zd (%s) after %d handler runs, expected EINTR after 1",
			  r.ret, strerror(r.err), r.signals) &&
		    log_is(&want))
			fifo_is(&m);
		return;
	}
	/* Restarted: the handler ran and the call sleeps again. */
	end = now_ms() + WAIT_MS;
	while (*usr1_count == 0 && now_ms() < end)
		nap_ms(2);
	if (!CHECK(*usr1_count == 1, "the handler never ran") ||
	    !wait_sleeping(k.pid, IN_MODULE) ||
	    !CHECK(kid_still_waiting(&k), "the call returned after the signal"))
		return;
	if (row->kind == OP_READ) {
		pattern(buf, 10, 15);
		n = dev_call(OP_WRITE, buf, 10, &err);
		model_write(&m, &want, buf, 10);
	} else {
		n = dev_call(OP_READ, buf, 10, &err);
		model_read(&m, &want, NULL, 10);
	}
	if (!call_returns("the waking call", n, err, 10, 0) ||
	    !kid_result(&k, &r) ||
	    !call_returns("the restarted call", r.ret, r.err, 10, 0))
		return;
	if (row->kind == OP_READ) {
		model_read(&m, &want, expect, 10);
		if (!data_is("the restarted read", r.data, expect, 10))
			return;
	} else {
		pattern(buf, 10, op.seed);
		model_write(&m, &want, buf, 10);
	}
	if (log_is(&want))
		fifo_is(&m);
}

/*
 * Holding the lock from user space: a write whose buffer is a page that
 * userfaultfd keeps missing stops inside the copy with the lock taken. A
 * helper process does it on a thread and waits for our word to supply the
 * page.
 */
struct holder {
	pid_t pid;
	int cmd;	/* parent -> helper: supply the page */
	int res;	/* helper -> parent: status, then the write's result */
};

#define HOLD_BYTES	64
#define HOLD_SEED	21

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
	reg.mode = UFFDIO_REGISTER_MODE_MISSING;
	if (ioctl(uffd, UFFDIO_REGISTER, &reg) < 0)
		goto bad;
	w.fd = open(node, O_RDWR);
	if (w.fd < 0 || pthread_create(&thread, NULL, hold_thread, &w))
		goto bad;
	pfd.fd = uffd;
	pfd.events = POLLIN;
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
	ioctl(uffd, UFFDIO_COPY, &copy);
	pthread_join(thread, NULL);
	result[0] = (long)w.ret;
	result[1] = w.err;
	write_full(res, result, sizeof(result));
	_exit(0);
bad:
	status = errno ? errno : EIO;
	write_full(res, &status, sizeof(status));
	_exit(1);
}

/* 0: the helper holds the lock; else why it could not. */
static int holder_start(struct holder *h)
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

static bool holder_finish(struct holder *h, long *ret)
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

static const struct signal_row lock_rows[] = {
	{ "signal/read-waiting-for-lock-eintr", OP_READ, false },
	{ "signal/write-waiting-for-lock-eintr", OP_WRITE, false },
	{ "signal/poll-waiting-for-lock-eintr-no-events", OP_POLL, false },
	{ "signal/read-waiting-for-lock-restarts-with-sa-restart", OP_READ,
	  true },
};

/* Whether this kernel has userfaultfd at all. */
static bool uffd_present(void)
{
	int fd = (int)syscall(__NR_userfaultfd, O_CLOEXEC);

	if (fd >= 0)
		close(fd);
	return fd >= 0 || errno != ENOSYS;
}

static void case_lock_signal(const void *arg)
{
	const struct signal_row *row = arg;
	struct op op = { .kind = row->kind, .count = 100, .seed = 22,
			 .handler = true, .restart = row->restart,
			 .events = POLLIN | POLLOUT };
	unsigned char page[HOLD_BYTES], expect[2 * FIFO_SIZE];
	struct loglines want = { 0 };
	struct model m = { 0 };
	struct op_result r;
	struct holder h = { -1, -1, -1 };
	struct kid k;
	long held = -1;
	int why;

	/*
	 * Neither empty nor full: the lock is then the only place where the
	 * call can sleep, and one that got it would return at once.
	 */
	if (!fill(&m, &want, 100, 23, 100))
		return;
	why = holder_start(&h);
	if (!CHECK(!why, "could not hold the lock with userfaultfd: %s",
		   strerror(why)))
		return;
	*usr1_count = 0;
	if (!kid_blocks(&k, &op))
		return;
	kill(k.pid, SIGUSR1);
	if (!row->restart) {
		if (!kid_result(&k, &r) ||
		    !CHECK(r.ret == -1 && r.err == EINTR && r.signals == 1 &&
			   r.revents == 0,
			   "the call gave %zd (%s), events 0x%x, after %d handler runs; expected EINTR, none, 1",
			   r.ret, strerror(r.err), r.revents, r.signals))
			return;
	} else {
		long long end = now_ms() + WAIT_MS;

		while (*usr1_count == 0 && now_ms() < end)
			nap_ms(2);
		if (!CHECK(*usr1_count == 1, "the handler never ran") ||
		    !wait_sleeping(k.pid, IN_MODULE) ||
		    !CHECK(kid_still_waiting(&k),
			   "the call returned after the signal"))
			return;
	}
	if (!holder_finish(&h, &held) ||
	    !CHECK(held == HOLD_BYTES, "the holder wrote %ld bytes", held))
		return;
	pattern(page, HOLD_BYTES, HOLD_SEED);
	model_write(&m, &want, page, HOLD_BYTES);
	if (row->restart) {
		if (!kid_result(&k, &r) ||
		    !call_returns("the restarted read", r.ret, r.err, 100, 0))
			return;
		model_read(&m, &want, expect, op.count);
		if (!data_is("the restarted read", r.data, expect, 100))
			return;
	}
	if (log_is(&want))
		fifo_is(&m);
}

/* ---- bad user buffers ------------------------------------------------- */

static unsigned char *bad_page;	/* an address with nothing mapped */
static unsigned char *straddle;	/* 50 good bytes, then bad_page */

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

	if (row->kind == OP_READ && !fill(&m, &want, FIFO_SIZE, 16, FIFO_SIZE))
		return;
	if (!kid_blocks(&k, &other))
		return;
	n = dev_call(row->kind, row->straddling ? straddle : bad_page, 100,
		     &err);
	if (!call_returns(row->kind == OP_READ ? "read" : "write", n, err, -1,
			  EFAULT) ||
	    !CHECK(kid_still_waiting(&k), "the sleeper on the other side woke"))
		return;
	kill(k.pid, SIGKILL);
	kid_exit_within(k.pid, WAIT_MS, NULL);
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
	model_read(&m, &want, expect, rd.count);
	if (data_is("the child's read", r.data, expect, 12) && log_is(&want))
		fifo_is(&m);
}

/* ---- stress ----------------------------------------------------------- */

/*
 * Writer W sends the bytes (W << 6 | i % 64) for i = 0, 1, ... in chunks
 * of random sizes; readers tally what they get per writer, so anything
 * lost, duplicated or (with one reader) reordered shows.
 */
#define WRITERS		4
#define STRESS_BYTES	(4u << 20)	/* per writer */
#define CHUNK_MAX	6000

struct tally {
	unsigned long long total;
	unsigned long long per[WRITERS][64];
	unsigned long long order_errors;
	char first_error[128];
};

struct stress_shared {
	unsigned long long taken;	/* bytes read so far, all readers */
	int stop;
};

static struct stress_shared *shared;

static unsigned int xorshift(unsigned int *s)
{
	*s ^= *s << 13;
	*s ^= *s >> 17;
	*s ^= *s << 5;
	return *s;
}

static void stress_writer(int w)
{
	unsigned char buf[CHUNK_MAX];
	unsigned int rnd = 0x9e3779b9u * (w + 1);
	unsigned long long sent = 0;
	int fd = open(node, O_WRONLY);

	if (fd < 0)
		_exit(2);
	while (sent < STRESS_BYTES) {
		size_t len = xorshift(&rnd) % CHUNK_MAX + 1, i, off = 0;

		if (len > STRESS_BYTES - sent)
			len = STRESS_BYTES - sent;
		for (i = 0; i < len; i++)
			buf[i] = (unsigned char)(w << 6 | ((sent + i) & 63));
		while (off < len) {
			ssize_t n = write(fd, buf + off, len - off);

			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				_exit(3);
			off += n;
		}
		sent += len;
	}
	_exit(0);
}

static void on_stop(int sig)
{
	(void)sig;
	shared->stop = 1;
}

/* Reads until everything has been taken; POLLING readers use poll(). */
static void stress_reader(int res, bool polling, unsigned long long total)
{
	static struct tally t;
	unsigned long long next[WRITERS] = { 0 };
	unsigned char buf[CHUNK_MAX];
	unsigned int rnd = polling ? 0x1234567u : 0x7654321u;
	struct sigaction sa;
	int fd;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, NULL);
	rnd ^= (unsigned int)getpid();
	fd = open(node, O_RDONLY | (polling ? O_NONBLOCK : 0));
	if (fd < 0)
		_exit(2);
	while (!__atomic_load_n(&shared->stop, __ATOMIC_SEQ_CST) &&
	       __atomic_load_n(&shared->taken, __ATOMIC_SEQ_CST) < total) {
		size_t len = xorshift(&rnd) % CHUNK_MAX + 1, i;
		ssize_t n;

		if (polling) {
			struct pollfd pfd = { fd, POLLIN, 0 };

			if (poll(&pfd, 1, 100) <= 0)
				continue;
		}
		n = read(fd, buf, len);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n < 0)
			_exit(3);
		__atomic_add_fetch(&shared->taken, n, __ATOMIC_SEQ_CST);
		for (i = 0; i < (size_t)n; i++) {
			int w = buf[i] >> 6, v = buf[i] & 63;

			t.per[w][v]++;
			if ((int)(next[w] & 63) != v && !t.order_errors++)
				snprintf(t.first_error, sizeof(t.first_error),
					 "writer %d's byte %llu is %d, expected %d",
					 w, next[w], v, (int)(next[w] & 63));
			next[w]++;
		}
		t.total += n;
	}
	write_full(res, &t, sizeof(t));
	_exit(0);
}

static void kernel_trouble(int facility, int level, const char *text,
			   void *ctx)
{
	static const char *const bad[] = {
		"BUG:", "WARNING:", "Oops", "INFO: task", "general protection",
	};
	char *first = ctx;
	size_t i;

	(void)level;
	for (i = 0; facility == 0 && i < ARRAY_SIZE(bad); i++)
		if (strstr(text, bad[i]) && !first[0])
			snprintf(first, 160, "%s", text);
}

static void case_stress(const void *arg)
{
	int readers = *(const int *)arg;
	unsigned long long total = (unsigned long long)WRITERS * STRESS_BYTES;
	static struct tally sum, t;
	pid_t writers[WRITERS];
	struct kid rd[WRITERS];
	char trouble[160] = "";
	long long start = now_ms(), end;
	int i, v, st;

	memset(&sum, 0, sizeof(sum));
	memset(shared, 0, sizeof(*shared));
	for (i = 0; i < readers; i++) {
		int p[2];

		if (pipe(p) < 0) {
			fail("pipe: %s", strerror(errno));
			return;
		}
		track_fd(p[0]);
		rd[i].pid = kid_fork();
		if (rd[i].pid == 0) {
			close(p[0]);
			stress_reader(p[1], readers > 1 && i % 2, total);
		}
		close(p[1]);
		rd[i].res = p[0];
	}
	for (i = 0; i < WRITERS; i++) {
		writers[i] = kid_fork();
		if (writers[i] == 0)
			stress_writer(i);
	}
	end = start + (STRESS_LIMIT_S - 60) * 1000LL;
	for (i = 0; i < WRITERS; i++) {
		if (!kid_exit_within(writers[i], (int)(end - now_ms()), &st)) {
			fail("writer %d hung (%llu of %llu bytes read)", i,
			     shared->taken, total);
			return;
		}
		if (!CHECK(WIFEXITED(st) && !WEXITSTATUS(st),
			   "writer %d failed (status 0x%x)", i, st))
			return;
	}
	while (__atomic_load_n(&shared->taken, __ATOMIC_SEQ_CST) < total &&
	       now_ms() < end)
		nap_ms(5);
	/* Readers still asleep in read() when the last byte went. */
	for (i = 0; i < readers; i++)
		kill(rd[i].pid, SIGUSR1);
	for (i = 0; i < readers; i++) {
		if (!read_full(rd[i].res, &t, sizeof(t), WAIT_MS)) {
			fail("reader %d never reported", i);
			return;
		}
		kid_exit_within(rd[i].pid, WAIT_MS, NULL);
		sum.total += t.total;
		sum.order_errors += t.order_errors;
		for (v = 0; v < WRITERS * 64; v++)
			sum.per[v / 64][v % 64] += t.per[v / 64][v % 64];
		if (readers == 1 &&
		    !CHECK(!t.order_errors,
			   "%llu bytes out of order, first: %s",
			   t.order_errors, t.first_error))
			return;
	}
	if (!CHECK(sum.total == total, "read %llu bytes, written %llu",
		   sum.total, total))
		return;
	for (v = 0; v < WRITERS * 64; v++) {
		unsigned long long want = STRESS_BYTES / 64 +
					  (v % 64 < (int)(STRESS_BYTES % 64));

		if (!CHECK(sum.per[v / 64][v % 64] == want,
			   "writer %d's value %d arrived %llu times, sent %llu",
			   v / 64, v % 64, sum.per[v / 64][v % 64], want))
			return;
	}
	if (kmsg_sync(kernel_trouble, trouble) &&
	    CHECK(!trouble[0], "kernel log: %s", trouble) &&
	    CHECK(fifo_take_all(NULL, 0) == 0, "the FIFO is not empty"))
		printf("# %s: %llu MiB through %d writers and %d reader%s in %.1f s\n",
		       case_name, total >> 20, WRITERS, readers,
		       readers == 1 ? "" : "s", (now_ms() - start) / 1000.0);
}

/* ---- unload ----------------------------------------------------------- */

static void case_unload(const void *arg)
{
	struct loglines want = { 0 };
	int err, fd, open_err;

	(void)arg;
	err = module_unload("kestrimond");
	if (!CHECK(!err, "unloading: %s", strerror(-err)))
		return;
	loaded = false;
	lines_add(&want, 6, "unload kestrimond device successfully!");
	fd = dev_open(O_RDWR);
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

/* ---- driver ----------------------------------------------------------- */

static void on_alarm(int sig)
{
	char buf[256];
	int i, n;

	(void)sig;
	for (i = 0; i < nkids; i++)
		kill(kids[i], SIGKILL);
	n = snprintf(buf, sizeof(buf),
		     "FAIL %s: no result within its time limit\n%d passed, %d failed\n",
		     case_name, n_passed, n_failed + 1);
	write_full(1, buf, n);
	_exit(1);
}

static void run_case(const char *name, void (*fn)(const void *),
		     const void *arg, unsigned int limit_s)
{
	case_name = name;
	case_why[0] = 0;
	if (!kmsg_sync(NULL, NULL)) {
		printf("FAIL %s: %s\n", name, case_why);
		n_failed++;
		return;
	}
	alarm(limit_s);
	fn(arg);
	alarm(0);
	kids_end();
	if (loaded)
		fifo_take_all(NULL, 0);
	if (case_why[0]) {
		printf("FAIL %s: %s\n", name, case_why);
		n_failed++;
	} else {
		printf("PASS %s\n", name);
		n_passed++;
	}
}

#define RUN_ROWS(rows, fn) do {						\
	size_t i_;							\
	for (i_ = 0; i_ < ARRAY_SIZE(rows) && loaded; i_++)		\
		run_case(rows[i_].name, fn, &rows[i_], CASE_LIMIT_S);	\
} while (0)

static void usage(void)
{
	fprintf(stderr, "usage: kestrimond_test [--module KO] [--twin KO] "
		"[--dynamic KO] [--node PATH]\n");
	exit(2);
}

/*
 * Absent before 4.9, where nothing is rate-limited either; refused when
 * the boot command line already set it, so what it reads is what counts.
 */
static bool devkmsg_on(void)
{
	const char *path = "/proc/sys/kernel/printk_devkmsg";
	char now[16] = "";
	int fd = open(path, O_WRONLY);

	if (fd < 0)
		return errno == ENOENT ? true : fail("%s: %s", path,
						     strerror(errno));
	/* A refusal is fine if it is on already: it is read back below. */
	if (write(fd, "on\n", 3) < 0)
		errno = 0;
	close(fd);
	fd = open(path, O_RDONLY);
	if (fd < 0 || read(fd, now, sizeof(now) - 1) < 0)
		now[0] = 0;
	if (fd >= 0)
		close(fd);
	if (strncmp(now, "on", 2))
		return fail("kernel.printk_devkmsg is '%s', not on", now);
	return true;
}

static bool setup(void)
{
	long psize = sysconf(_SC_PAGESIZE);
	unsigned char *two;

	if (!devkmsg_on())
		return false;
	kmsg_rd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	kmsg_wr = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
	if (kmsg_rd < 0 || kmsg_wr < 0)
		return fail("cannot open /dev/kmsg: %s", strerror(errno));
	lseek(kmsg_rd, 0, SEEK_END);

	usr1_count = mmap(NULL, sizeof(*usr1_count), PROT_READ | PROT_WRITE,
			  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	shared = mmap(NULL, sizeof(*shared), PROT_READ | PROT_WRITE,
		      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	two = mmap(NULL, 2 * psize, PROT_READ | PROT_WRITE,
		   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (usr1_count == MAP_FAILED || shared == MAP_FAILED ||
	    two == MAP_FAILED)
		return fail("mmap: %s", strerror(errno));
	memset(two, 0xa5, psize);
	munmap(two + psize, psize);
	bad_page = two + psize;
	straddle = bad_page - 50;

	if (module_listed("kestrimond"))
		return fail("kestrimond is already loaded");
	if (chrdevs("kestrimond", -1, NULL) != 0)
		return fail("a kestrimond major is already registered");
	return true;
}

int main(int argc, char **argv)
{
	static const int one = 1, several = WRITERS;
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

	run_case("load/registers-243-and-logs", case_load, NULL, CASE_LIMIT_S);
	if (loaded) {
		run_case("load/open-in-any-mode-many-times", case_open_modes,
			 NULL, CASE_LIMIT_S);
		run_case("load/no-llseek-ioctl-mmap", case_no_seek_ioctl_mmap,
			 NULL, CASE_LIMIT_S);
		run_case("load/rmmod-refused-while-open", case_rmmod_while_open,
			 NULL, CASE_LIMIT_S);
		if (access(twin_path, R_OK) == 0 || twin_given)
			run_case("load/second-243-refused", case_second_243,
				 NULL, CASE_LIMIT_S);
		else
			skip("load/second-243-refused", "no twin module");
		if (access(dyn_path, R_OK) == 0 || dyn_given)
			run_case("load/dynamic-major-build", case_dynamic_major,
				 NULL, CASE_LIMIT_S);
		else
			skip("load/dynamic-major-build", "no dynamic module");
	}

	RUN_ROWS(wake_rows, case_wake);
	if (loaded)
		run_case("fifo/two-sleeping-readers-one-write",
			 case_two_readers, NULL, CASE_LIMIT_S);
	RUN_ROWS(seq_rows, case_sequence);
	if (loaded)
		run_case("fifo/two-processes-share-one-fifo",
			 case_two_processes, NULL, CASE_LIMIT_S);
	RUN_ROWS(poll_rows, case_poll_mask);
	RUN_ROWS(poll_wake_rows, case_poll_wake);
	RUN_ROWS(nonblock_rows, case_nonblock);
	RUN_ROWS(signal_rows, case_signal);
	/* Holding the lock from user space takes userfaultfd. */
	for (i = 0; i < (int)ARRAY_SIZE(lock_rows) && loaded; i++) {
		if (uffd_present())
			run_case(lock_rows[i].name, case_lock_signal,
				 &lock_rows[i], CASE_LIMIT_S);
		else
			skip(lock_rows[i].name, "no userfaultfd here");
	}
	RUN_ROWS(efault_rows, case_efault);

	if (loaded) {
		run_case("stress/writers-one-reader-in-order", case_stress,
			 &one, STRESS_LIMIT_S);
		run_case("stress/writers-readers-nothing-lost-or-doubled",
			 case_stress, &several, STRESS_LIMIT_S);
		run_case("unload/removes-device-and-region", case_unload, NULL,
			 CASE_LIMIT_S);
		run_case("unload/reload-starts-empty", case_reload, NULL,
			 CASE_LIMIT_S);
	} else {
		printf("FAIL remaining cases: the module did not load\n");
		n_failed++;
	}

	if (loaded)
		module_unload("kestrimond");
	unlink(node);
	if (wchan_unknown)
		printf("# no wchan from this kernel: sleepers were told by their state alone\n");
	printf("%d passed, %d failed\n", n_passed, n_failed);
	return n_failed ? 1 : 0;
}
