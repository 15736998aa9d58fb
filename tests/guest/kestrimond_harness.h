/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The device suite's harness: case bookkeeping and printing, child
 * processes and where they sleep, the kernel log, a model of the FIFO,
 * one device call in a child, and loading modules. The cases themselves
 * are in kestrimond_cases_*.c, one file per behaviour.
 */
#ifndef KESTRIMOND_HARNESS_H
#define KESTRIMOND_HARNESS_H

#include <poll.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#define FIFO_SIZE	4096
#define FIXED_MAJOR	243

/*
 * Emulated machines on busy CPUs are slow: every wait only bounds a hang,
 * minutes beyond what the slowest guest needs; a case's limit leaves room
 * for several of them.
 */
#define WAIT_MS		120000
/* How long a sleeper is watched to show that nothing woke it. */
#define QUIET_MS	1000
#define CASE_LIMIT_S	600
#define STRESS_LIMIT_S	900

#define ARRAY_SIZE(a)	(sizeof(a) / sizeof((a)[0]))

/* What the command line names. */
extern const char *module_path, *twin_path, *dyn_path, *node;
extern bool twin_given, dyn_given;

extern bool loaded;		/* kestrimond loaded, the node made */
extern bool wchan_unknown;	/* the kernel hides where tasks sleep */
/* The first /proc/PID/wchan that showed a sleeper, per enum sleep_place. */
extern char wchan_seen[2][64];

/* ---- results ---------------------------------------------------------- */

extern const char *case_name;
extern char case_why[768];
extern int n_passed, n_failed;

/* Notes the case's first failure; always false. */
bool fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define CHECK(cond, ...)	((cond) ? true : fail(__VA_ARGS__))

void skip(const char *name, const char *why);

/*
 * Runs one case: prints "PASS name" or "FAIL name: reason", ends its
 * children and empties the FIFO afterwards.
 */
void run_case(const char *name, void (*fn)(const void *), const void *arg,
	      unsigned int limit_s);

/* One case per row of a table whose rows start with their name. */
#define RUN_ROWS(rows, fn) do {						\
	size_t i_;							\
	for (i_ = 0; i_ < ARRAY_SIZE(rows) && loaded; i_++)		\
		run_case(rows[i_].name, fn, &rows[i_], CASE_LIMIT_S);	\
} while (0)

/* SIGALRM: a case over its time limit ends the whole run. */
void on_alarm(int sig);

/* The kernel log, and the page the children count signals in. */
bool harness_setup(void);

/* ---- child processes -------------------------------------------------- */

pid_t kid_fork(void);
/* Pipes to children live until their case ends. */
void track_fd(int fd);
/* Waits for a child to exit; false if it is still running after MS. */
bool kid_exit_within(pid_t pid, int ms, int *status);

long long now_ms(void);
void nap_ms(int ms);
bool write_full(int fd, const void *buf, size_t len);
/* Reads LEN bytes, giving up MS after the call. */
bool read_full(int fd, void *buf, size_t len, int ms);

enum sleep_place {
	IN_MODULE,	/* in a kestrimond call: the FIFO wait or the lock */
	IN_POLL,	/* in poll() or select() */
};

/* Waits until PID sleeps at WHERE. */
bool wait_sleeping(pid_t pid, enum sleep_place where);

/* ---- the kernel log --------------------------------------------------- */

typedef void (*kmsg_fn)(int facility, int level, const char *text,
			void *ctx);

/* Whether the running kernel is older than MAJOR.MINOR. */
bool kernel_older_than(int major, int minor);
/* Whether a message lands in the record of this task's unfinished line. */
bool log_glues_to_open_line(void);

/* Reads the log up to a fresh marker, handing every record to FN. */
bool kmsg_sync(kmsg_fn fn, void *ctx);
/* Writes a fresh marker (its text goes to MARK) and reads nothing. */
bool kmsg_mark(char *mark, size_t len);
/* Hands FN every record that /dev/kmsg has now, waiting for none. */
bool kmsg_drain(kmsg_fn fn, void *ctx);

/* Lines this module logs, as "<level>text". */
struct loglines {
	int n;
	char line[64][112];
};

void lines_add(struct loglines *l, int level, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
/* Reads the log since the case began; its module lines must be WANT. */
bool log_is(const struct loglines *want);
/*
 * Reads the log since the case began: its module lines go to GOT, and
 * every record to ALSO when given.
 */
bool log_read(struct loglines *got, kmsg_fn also, void *ctx);
/* GOT must be WANT, line for line. */
bool lines_are(const struct loglines *got, const struct loglines *want);
bool log_quiet(void);

/* ---- the FIFO as it should be ----------------------------------------- */

struct model {
	unsigned char b[FIFO_SIZE];
	size_t len;
};

void pattern(unsigned char *p, size_t n, unsigned int seed);
size_t model_write(struct model *m, struct loglines *want,
		   const unsigned char *src, size_t count);
/* Takes COUNT from the front; DST gets the bytes when given. */
size_t model_read(struct model *m, struct loglines *want, unsigned char *dst,
		  size_t count);

int dev_open(int flags);
/* Empties the FIFO without blocking; returns the bytes taken or -1. */
ssize_t fifo_take_all(unsigned char *buf, size_t len);
/* The FIFO must hold exactly what the model holds (and is emptied). */
bool fifo_is(const struct model *m);
bool data_is(const char *who, const unsigned char *got,
	     const unsigned char *want, size_t n);

/* ---- one call in a child process -------------------------------------- */

enum op_kind { OP_READ, OP_WRITE, OP_POLL, OP_SELECT, OP_EPOLL };

struct op {
	enum op_kind kind;
	size_t count;		/* read/write size */
	int open_flags;		/* added to O_RDWR at open */
	bool clear_nonblock;	/* then O_NONBLOCK is cleared with fcntl */
	bool handler;		/* catch SIGUSR1 ... */
	bool restart;		/* ... with SA_RESTART */
	short events;		/* poll events; select: POLLIN, POLLOUT */
	unsigned int seed;	/* pattern of the bytes written */
	int epfd;		/* epoll: the parent's instance to wait on */
};

struct op_result {
	ssize_t ret;
	int err;
	int signals;		/* SIGUSR1 handler runs */
	int revents;		/* epoll: the event's mask */
	unsigned char data[2 * FIFO_SIZE];
};

struct kid {
	pid_t pid;
	int res;
};

extern volatile int *usr1_count;	/* shared with the children */

/* Starts OP in a child and returns once the child is about to call. */
bool kid_start(struct kid *k, const struct op *op);
bool kid_result(struct kid *k, struct op_result *r);
/* True if the child's call is still pending after QUIET_MS. */
bool kid_still_waiting(struct kid *k);
bool kid_blocks(struct kid *k, const struct op *op);

/* The parent's own call on a fresh descriptor. */
ssize_t dev_call(enum op_kind kind, void *buf, size_t count, int *err);
bool call_returns(const char *what, ssize_t got, int err, ssize_t want,
		  int want_err);
/* Parent write of the pattern SEED, mirrored into the model. */
bool fill(struct model *m, struct loglines *want, size_t count,
	  unsigned int seed, ssize_t expect);

/* ---- modules and registrations ---------------------------------------- */

int module_load(const char *path);
int module_unload(const char *name);
/* The module name the kernel gives a .ko file. */
void module_name(const char *path, char *name, size_t len);
bool module_listed(const char *name);
/* Character devices named NAME: how many, and the major (not EXCEPT). */
int chrdevs(const char *name, int except, int *major);
bool node_make(const char *path, int major);

#endif /* KESTRIMOND_HARNESS_H */
