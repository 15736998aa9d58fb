// SPDX-License-Identifier: GPL-2.0
/*
 * The device suite's harness: what every case file uses (see
 * kestrimond_harness.h).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kestrimond_harness.h"

const char *module_path = "/lib/modules/kestrimond.ko";
const char *twin_path = "/lib/modules/kestrimond_twin.ko";
const char *dyn_path = "/lib/modules/kestrimond_dyn.ko";
const char *node = "/dev/kestrimond";
bool twin_given, dyn_given;

bool loaded;		/* kestrimond loaded, the node made */
bool wchan_unknown;	/* the kernel hides where tasks sleep */
char wchan_seen[2][64];	/* the first wchan that matched, per place */

/* ---- results ---------------------------------------------------------- */

const char *case_name = "setup";
char case_why[768];
int n_passed, n_failed;

bool fail(const char *fmt, ...)
{
	va_list ap;

	if (!case_why[0]) {
		va_start(ap, fmt);
		vsnprintf(case_why, sizeof(case_why), fmt, ap);
		va_end(ap);
	}
	return false;
}

void skip(const char *name, const char *why)
{
	printf("SKIP %s: %s\n", name, why);
}

/* ---- child processes -------------------------------------------------- */

static pid_t kids[64];
static int nkids;

pid_t kid_fork(void)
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
void track_fd(int fd)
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

long long now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void nap_ms(int ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };

	while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
		;
}

/* Waits for a child to exit; false if it is still running after MS. */
bool kid_exit_within(pid_t pid, int ms, int *status)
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

bool write_full(int fd, const void *buf, size_t len)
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
bool read_full(int fd, void *buf, size_t len, int ms)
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
bool wait_sleeping(pid_t pid, enum sleep_place where)
{
	long long end = now_ms() + WAIT_MS, since = -1;
	char state = '?', wchan[128] = "";

	while (now_ms() < end) {
		if (!task_state(pid, &state, wchan, sizeof(wchan)))
			return fail("process %d vanished while it should sleep",
				    (int)pid);
		if (state == 'S' && place_matches(where, wchan)) {
			if (!wchan_seen[where][0])
				snprintf(wchan_seen[where],
					 sizeof(wchan_seen[where]), "%s", wchan);
			return true;
		}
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

bool kernel_older_than(int major, int minor)
{
	struct utsname u;
	int ma = 0, mi = 0;

	if (uname(&u) < 0 || sscanf(u.release, "%d.%d", &ma, &mi) != 2)
		return false;
	return ma < major || (ma == major && mi < minor);
}

/*
 * Before 4.9 a line that lacks its newline waits in the kernel's
 * continuation buffer, and the next message from the same task, a write to
 * /dev/kmsg included, is appended to it: one record holds both. Later
 * kernels start a record for every message that does not ask to continue.
 */
bool log_glues_to_open_line(void)
{
	return kernel_older_than(4, 9);
}

bool kmsg_mark(char *mark, size_t len)
{
	char line[128];
	int n;

	snprintf(mark, len, "kestrimond_test mark %u", ++kmsg_serial);
	n = snprintf(line, sizeof(line), "<14>%s\n", mark);
	if (write(kmsg_wr, line, n) != n)
		return fail("cannot write to /dev/kmsg: %s", strerror(errno));
	return true;
}

/*
 * The next record of /dev/kmsg: 1 with its facility, level and text (in
 * BUF), 0 when there is none now, -1 on an error.
 */
static int kmsg_next(char *buf, size_t len, int *facility, int *level,
		     char **text)
{
	for (;;) {
		ssize_t n = read(kmsg_rd, buf, len - 1);
		char *semi, *nl;
		long prio;

		if (n < 0) {
			if (errno == EPIPE || errno == EINTR)
				continue;	/* records overwritten */
			if (errno == EAGAIN)
				return 0;
			fail("reading /dev/kmsg: %s", strerror(errno));
			return -1;
		}
		buf[n] = 0;
		semi = strchr(buf, ';');
		if (!semi)
			continue;
		*text = semi + 1;
		nl = strchr(*text, '\n');
		if (nl)
			*nl = 0;
		prio = strtol(buf, NULL, 10);
		*facility = (int)(prio >> 3);
		*level = (int)(prio & 7);
		return 1;
	}
}

bool kmsg_drain(kmsg_fn fn, void *ctx)
{
	char buf[8192], *text;
	int facility, level, r;

	while ((r = kmsg_next(buf, sizeof(buf), &facility, &level, &text)) > 0)
		if (fn)
			fn(facility, level, text, ctx);
	return r == 0;
}

/*
 * Puts a marker into the log and reads up to it, handing every record in
 * between to FN. The marker also ends any record still open (a line that
 * lacks its newline is only published when the next one arrives), and
 * before 4.9 lands at the end of that line's record when this task wrote
 * it: the line's own text is then handed on.
 */
bool kmsg_sync(kmsg_fn fn, void *ctx)
{
	char mark[64], buf[8192], *text;
	long long end = now_ms() + WAIT_MS;
	size_t tlen, mlen;
	int facility, level, r;

	if (!kmsg_mark(mark, sizeof(mark)))
		return false;
	mlen = strlen(mark);
	for (;;) {
		r = kmsg_next(buf, sizeof(buf), &facility, &level, &text);
		if (r < 0)
			return false;
		if (r == 0) {
			if (now_ms() > end)
				return fail("our marker never came back from /dev/kmsg");
			nap_ms(2);
			continue;
		}
		if (facility == 1 && !strcmp(text, mark))
			return true;
		tlen = strlen(text);
		if (facility == 0 && tlen > mlen &&
		    !strcmp(text + tlen - mlen, mark)) {
			if (!log_glues_to_open_line())
				return fail("our marker was appended to the kernel's line '%.*s'",
					    (int)(tlen - mlen), text);
			text[tlen - mlen] = 0;
			if (fn)
				fn(facility, level, text, ctx);
			return true;
		}
		if (fn)
			fn(facility, level, text, ctx);
	}
}

/* Lines this module logs, as "<level>text". */
void lines_add(struct loglines *l, int level, const char *fmt, ...)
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

struct collect {
	struct loglines *lines;
	kmsg_fn also;
	void *also_ctx;
};

static void collect_module_lines(int facility, int level, const char *text,
				 void *ctx)
{
	struct collect *c = ctx;

	if (facility == 0 && module_text(text))
		lines_add(c->lines, level, "%s", text);
	if (c->also)
		c->also(facility, level, text, c->also_ctx);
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

bool log_read(struct loglines *got, kmsg_fn also, void *ctx)
{
	struct collect c = { got, also, ctx };

	return kmsg_sync(collect_module_lines, &c);
}

bool lines_are(const struct loglines *got, const struct loglines *want)
{
	char w[300], g[300];
	int i;

	for (i = 0; i < want->n || i < got->n; i++) {
		if (i < want->n && i < got->n &&
		    !strcmp(want->line[i], got->line[i]))
			continue;
		lines_join(want, w, sizeof(w));
		lines_join(got, g, sizeof(g));
		return fail("kernel log: expected %s; got %s", w, g);
	}
	return true;
}

bool log_is(const struct loglines *want)
{
	struct loglines got = { 0 };

	return log_read(&got, NULL, NULL) && lines_are(&got, want);
}

bool log_quiet(void)
{
	struct loglines none = { 0 };

	return log_is(&none);
}

/* ---- the FIFO as it should be ----------------------------------------- */

void pattern(unsigned char *p, size_t n, unsigned int seed)
{
	size_t i;

	for (i = 0; i < n; i++)
		p[i] = (unsigned char)(seed * 37u + i * 7u + (i >> 8) + 1u);
}

size_t model_write(struct model *m, struct loglines *want,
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
size_t model_read(struct model *m, struct loglines *want, unsigned char *dst,
		  size_t count)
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

int dev_open(int flags)
{
	return open(node, flags | O_CLOEXEC);
}

/* Empties the FIFO without blocking; returns the bytes taken or -1. */
ssize_t fifo_take_all(unsigned char *buf, size_t len)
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
bool fifo_is(const struct model *m)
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

bool data_is(const char *who, const unsigned char *got,
	     const unsigned char *want, size_t n)
{
	size_t i;

	for (i = 0; i < n; i++)
		if (got[i] != want[i])
			return fail("%s: byte %zu is 0x%02x, expected 0x%02x",
				    who, i, got[i], want[i]);
	return true;
}

/* ---- one call in a child process -------------------------------------- */

volatile int *usr1_count;	/* shared with the children */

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

		/* On no events it only holds the node, until it is killed. */
		r.ret = poll(&pfd, 1, op->events ? WAIT_MS : -1);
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
		/* The sets say nothing when select() fails. */
		if (r.ret > 0)
			r.revents = (FD_ISSET(fd, &rs) ? POLLIN : 0) |
				    (FD_ISSET(fd, &ws) ? POLLOUT : 0);
		break;
	}
	case OP_EPOLL: {
		struct epoll_event ev = { 0 };

		r.ret = epoll_wait(op->epfd, &ev, 1, WAIT_MS);
		r.revents = r.ret > 0 ? (int)ev.events : 0;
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
bool kid_start(struct kid *k, const struct op *op)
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

bool kid_result(struct kid *k, struct op_result *r)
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
bool kid_still_waiting(struct kid *k)
{
	struct pollfd pfd = { k->res, POLLIN, 0 };

	return poll(&pfd, 1, QUIET_MS) == 0;
}

bool kid_blocks(struct kid *k, const struct op *op)
{
	return kid_start(k, op) && wait_sleeping(k->pid, IN_MODULE);
}

/* The parent's own call on a fresh descriptor. */
ssize_t dev_call(enum op_kind kind, void *buf, size_t count, int *err)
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

bool call_returns(const char *what, ssize_t got, int err, ssize_t want,
		  int want_err)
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
bool fill(struct model *m, struct loglines *want, size_t count,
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

int module_load(const char *path)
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

int module_unload(const char *name)
{
	return syscall(__NR_delete_module, name, O_NONBLOCK) ? -errno : 0;
}

/* The module name the kernel gives a .ko file. */
void module_name(const char *path, char *name, size_t len)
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

bool module_listed(const char *name)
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
int chrdevs(const char *name, int except, int *major)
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

bool node_make(const char *path, int major)
{
	unlink(path);
	if (mknod(path, S_IFCHR | 0600, makedev(major, 0)) < 0)
		return fail("mknod %s: %s", path, strerror(errno));
	return true;
}

/* ---- running cases ---------------------------------------------------- */

void on_alarm(int sig)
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

void run_case(const char *name, void (*fn)(const void *), const void *arg,
	      unsigned int limit_s)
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

bool harness_setup(void)
{
	if (!devkmsg_on())
		return false;
	kmsg_rd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	kmsg_wr = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
	if (kmsg_rd < 0 || kmsg_wr < 0)
		return fail("cannot open /dev/kmsg: %s", strerror(errno));
	lseek(kmsg_rd, 0, SEEK_END);

	usr1_count = mmap(NULL, sizeof(*usr1_count), PROT_READ | PROT_WRITE,
			  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (usr1_count == MAP_FAILED)
		return fail("mmap: %s", strerror(errno));
	return true;
}
