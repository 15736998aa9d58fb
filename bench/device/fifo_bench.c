// SPDX-License-Identifier: GPL-2.0
/*
 * fifo_bench: one writer process and one reader process move a stream of
 * bytes through each target in turn, in calls of a fixed size, and print
 * the throughput of each; with two targets, also the first over the second.
 *
 *   fifo_bench [-m MIB] [-c BYTES] [-a any|one|split] [-l LABEL] [-T SECS]
 *              [-H] TARGET...
 *
 * TARGET is a character device node (opened once for writing, once for
 * reading), "pipe", or "pipe:BYTES" for a pipe resized with F_SETPIPE_SZ.
 * -m: MiB per target (default 64); -c: bytes asked for by every read and
 * write call (default 4096); -a: both processes on CPU 0 (one), writer on
 * 0 and reader on 1 (split), or wherever the scheduler puts them (any, the
 * default); -l: the label that starts each row; -T: give up after SECS per
 * target (default 900); -H: print the header line (alone, with no TARGET).
 *
 * Both sides checksum every byte they move, so a figure cannot come from
 * data that was lost, doubled or never touched; a mismatch fails the run.
 * Exits 0 when every target moved the whole stream intact.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Not a multiple of the call size, so calls do not line up with it. */
#define PATTERN_LEN ((1u << 20) + 4093)

enum placement { PLACE_ANY, PLACE_ONE, PLACE_SPLIT };

struct side {
	uint64_t bytes;
	uint64_t calls;
	uint64_t sum;
	long sleeps;		/* voluntary context switches while moving */
	int err;		/* errno of a failed call, or -1 for EOF */
};

struct stream_sum {
	uint64_t h;
	uint64_t pos;
	uint64_t carry;
};

static unsigned char *pattern;
static size_t call_size = 4096;
static uint64_t total;
static enum placement placement = PLACE_ANY;
static pid_t kids[2];

static void sum_word(struct stream_sum *s, uint64_t w)
{
	s->h = (s->h ^ w) * 0x100000001b3ULL;
	s->h ^= s->h >> 29;
}

/* Order-sensitive checksum of a stream fed in pieces of any length. */
static void sum_add(struct stream_sum *s, const unsigned char *p, size_t n)
{
	uint64_t w;

	while (n && (s->pos & 7)) {
		s->carry |= (uint64_t)*p++ << (8 * (s->pos & 7));
		n--;
		if ((++s->pos & 7) == 0) {
			sum_word(s, s->carry);
			s->carry = 0;
		}
	}
	for (; n >= 8; p += 8, n -= 8, s->pos += 8) {
		memcpy(&w, p, 8);
		sum_word(s, w);
	}
	while (n--) {
		s->carry |= (uint64_t)*p++ << (8 * (s->pos & 7));
		s->pos++;
	}
}

static uint64_t sum_end(struct stream_sum *s)
{
	if (s->pos & 7)
		sum_word(s, s->carry);
	sum_word(s, s->pos);
	return s->h;
}

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void place(int cpu)
{
	cpu_set_t set;

	if (placement == PLACE_ANY)
		return;
	CPU_ZERO(&set);
	CPU_SET(placement == PLACE_ONE ? 0 : cpu, &set);
	if (sched_setaffinity(0, sizeof(set), &set)) {
		perror("fifo_bench: sched_setaffinity");
		_exit(2);
	}
}

static void writer(int fd, struct side *me)
{
	struct stream_sum s = { 0 };
	uint64_t pos = 0;

	while (pos < total) {
		size_t want = call_size;
		const unsigned char *p = pattern + pos % PATTERN_LEN;
		ssize_t n;

		if (want > total - pos)
			want = total - pos;
		n = write(fd, p, want);
		me->calls++;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			me->err = errno;
			break;
		}
		sum_add(&s, p, n);
		pos += n;
	}
	me->bytes = pos;
	me->sum = sum_end(&s);
}

/* A pipe's read of 0 is its end; the node's is a wake-up that found none. */
static void reader(int fd, int zero_ends, struct side *me)
{
	struct stream_sum s = { 0 };
	unsigned char *buf = malloc(call_size);
	uint64_t pos = 0;

	if (!buf) {
		me->err = ENOMEM;
		return;
	}
	while (pos < total) {
		size_t want = call_size;
		ssize_t n;

		if (want > total - pos)
			want = total - pos;
		n = read(fd, buf, want);
		me->calls++;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			me->err = errno;
			break;
		}
		if (n == 0 && zero_ends) {
			me->err = -1;
			break;
		}
		sum_add(&s, buf, n);
		pos += n;
	}
	me->bytes = pos;
	me->sum = sum_end(&s);
	free(buf);
}

static void on_alarm(int sig)
{
	(void)sig;
	kill(kids[0], SIGKILL);
	kill(kids[1], SIGKILL);
}

/*
 * Forks the writer or the reader on FD; it starts when every copy of the
 * write end of the GO pipe is closed, and fills ME with what it did.
 */
static pid_t spawn(const int go[2], int fd, int other, int is_writer,
		   int zero_ends, struct side *me)
{
	struct rusage r0, r1;
	pid_t pid = fork();
	char c;

	if (pid < 0) {
		perror("fifo_bench: fork");
		if (!is_writer)
			kill(kids[0], SIGKILL);
		exit(2);
	}
	if (pid)
		return pid;
	close(other);
	close(go[1]);
	place(is_writer ? 0 : 1);
	if (read(go[0], &c, 1) < 0)
		_exit(2);
	getrusage(RUSAGE_SELF, &r0);
	if (is_writer)
		writer(fd, me);
	else
		reader(fd, zero_ends, me);
	getrusage(RUSAGE_SELF, &r1);
	me->sleeps = r1.ru_nvcsw - r0.ru_nvcsw;
	_exit(0);
}

static const char *side_error(const struct side *s)
{
	if (s->err == -1)
		return "early end of stream";
	return s->err ? strerror(s->err) : NULL;
}

/*
 * Moves the stream through TARGET and prints its row. Returns the bytes
 * per second, or a negative number when the run failed.
 */
static double run_target(const char *label, const char *target,
			 uint64_t want_sum, unsigned int limit)
{
	struct side *sides;
	int wfd, rfd, go[2], zero_ends = 0, status = 0, ok = 1;
	char name[64];
	double t0, t1, secs, bps;
	const char *why = NULL;
	int i;

	if (!strncmp(target, "pipe", 4) &&
	    (target[4] == 0 || target[4] == ':')) {
		int fds[2];

		if (pipe2(fds, 0)) {
			perror("fifo_bench: pipe");
			return -1;
		}
		if (target[4] == ':' &&
		    fcntl(fds[1], F_SETPIPE_SZ, atoi(target + 5)) < 0) {
			perror("fifo_bench: F_SETPIPE_SZ");
			return -1;
		}
		snprintf(name, sizeof(name), "pipe(%d)",
			 fcntl(fds[1], F_GETPIPE_SZ));
		rfd = fds[0];
		wfd = fds[1];
		zero_ends = 1;
	} else {
		snprintf(name, sizeof(name), "%s", target);
		wfd = open(target, O_WRONLY);
		rfd = open(target, O_RDONLY);
		if (wfd < 0 || rfd < 0) {
			fprintf(stderr, "fifo_bench: %s: %s\n", target,
				strerror(errno));
			return -1;
		}
	}

	sides = mmap(NULL, 2 * sizeof(*sides), PROT_READ | PROT_WRITE,
		     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (sides == MAP_FAILED || pipe(go)) {
		perror("fifo_bench: setup");
		return -1;
	}
	memset(sides, 0, 2 * sizeof(*sides));
	kids[0] = spawn(go, wfd, rfd, 1, 0, &sides[0]);
	kids[1] = spawn(go, rfd, wfd, 0, zero_ends, &sides[1]);
	/* Only the children hold the ends, so a pipe ends when one dies. */
	close(wfd);
	close(rfd);
	close(go[0]);

	signal(SIGALRM, on_alarm);
	alarm(limit);
	t0 = now();
	close(go[1]);
	for (i = 0; i < 2; i++) {
		if (waitpid(kids[i], &status, 0) < 0 || !WIFEXITED(status) ||
		    WEXITSTATUS(status)) {
			why = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ?
			      "timed out" : "a process failed";
			ok = 0;
		}
	}
	t1 = now();
	alarm(0);

	secs = t1 - t0;
	bps = total / secs;
	if (ok) {
		why = side_error(&sides[0]);
		if (!why)
			why = side_error(&sides[1]);
		if (!why && (sides[0].bytes != total ||
			     sides[1].bytes != total))
			why = "byte counts differ";
		if (!why && (sides[0].sum != want_sum ||
			     sides[1].sum != want_sum))
			why = "checksum mismatch";
		ok = !why;
	}
	printf("%-14s %-16s %5llu %8.2f %11.0f %8.1f %7llu %7llu %6.2f %6.2f %s\n",
	       label, name, (unsigned long long)(total >> 20), secs,
	       ok ? bps : 0.0, ok ? secs * 1e6 / ((double)total / 4096) : 0.0,
	       (unsigned long long)sides[0].calls,
	       (unsigned long long)sides[1].calls,
	       (double)sides[0].sleeps * 4096 / total,
	       (double)sides[1].sleeps * 4096 / total,
	       ok ? "ok" : why);
	fflush(stdout);
	munmap(sides, 2 * sizeof(*sides));
	return ok ? bps : -1;
}

static void usage(void)
{
	fprintf(stderr,
		"usage: fifo_bench [-m MIB] [-c BYTES] [-a any|one|split] "
		"[-l LABEL] [-T SECS] [-H] TARGET...\n");
	exit(2);
}

int main(int argc, char **argv)
{
	struct stream_sum s = { 0 };
	const char *label = "-";
	unsigned int limit = 900, mib = 64;
	uint64_t x = 0x9e3779b97f4a7c15ULL, want_sum, pos;
	double bps[2] = { 0, 0 };
	int header = 0, failed = 0, opt, i;

	while ((opt = getopt(argc, argv, "m:c:a:l:T:H")) != -1) {
		switch (opt) {
		case 'm':
			mib = strtoul(optarg, NULL, 10);
			break;
		case 'c':
			call_size = strtoul(optarg, NULL, 10);
			break;
		case 'a':
			if (!strcmp(optarg, "any"))
				placement = PLACE_ANY;
			else if (!strcmp(optarg, "one"))
				placement = PLACE_ONE;
			else if (!strcmp(optarg, "split"))
				placement = PLACE_SPLIT;
			else
				usage();
			break;
		case 'l':
			label = optarg;
			break;
		case 'T':
			limit = strtoul(optarg, NULL, 10);
			break;
		case 'H':
			header = 1;
			break;
		default:
			usage();
		}
	}
	if ((optind >= argc && !header) || !mib || !call_size ||
	    call_size > (1u << 20))
		usage();
	total = (uint64_t)mib << 20;

	/* The stream, and its checksum, before any clock runs. */
	pattern = malloc(PATTERN_LEN + call_size);
	if (!pattern) {
		perror("fifo_bench");
		return 2;
	}
	for (i = 0; i < (int)(PATTERN_LEN + call_size); i++) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		pattern[i] = x >> 32;
	}
	memcpy(pattern + PATTERN_LEN, pattern, call_size);
	for (pos = 0; pos < total; pos += PATTERN_LEN)
		sum_add(&s, pattern, total - pos < PATTERN_LEN ?
			total - pos : PATTERN_LEN);
	want_sum = sum_end(&s);

	if (header)
		printf("%-14s %-16s %5s %8s %11s %8s %7s %7s %6s %6s %s\n",
		       "label", "target", "MiB", "s", "bytes/s", "us/4KiB",
		       "w-calls", "r-calls", "w-slp", "r-slp", "data");
	for (i = optind; i < argc; i++) {
		double r = run_target(label, argv[i], want_sum, limit);

		if (r < 0)
			failed = 1;
		if (i - optind < 2)
			bps[i - optind] = r;
	}
	if (argc - optind == 2 && bps[0] > 0 && bps[1] > 0)
		printf("%-14s ratio %s/%s = %.4f, %s/%s = %.1f\n", label,
		       argv[optind], argv[optind + 1], bps[0] / bps[1],
		       argv[optind + 1], argv[optind], bps[1] / bps[0]);
	return failed;
}
