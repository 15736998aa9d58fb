// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: several writers and readers at once for a while.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"

/* ---- stress ----------------------------------------------------------- */

/*
 * Writer W sends the bytes (W << 6 | i % 64) for i = 0, 1, ... in chunks
 * of random sizes; readers tally what they get per writer, so anything
 * lost, duplicated or (with one reader) reordered shows.
 */
#define WRITERS		4
// 4 MiB is 4194304 bytes, a multiple of 64, so each of a writer's 64 values is sent 65536 times.
#define STRESS_BYTES	(4u << 20)	/* per writer */
#define CHUNK_MAX	6000

struct tally {
	unsigned long long total;
	unsigned long long per[WRITERS][64];
	// Means loss or reordering only with a single reader; with several, each sees gaps where
	// another took the bytes.
	unsigned long long order_errors;
	char first_error[128];
};

struct stress_shared {
	unsigned long long taken;	/* bytes read so far, all readers */
	int stop;
};

static struct stress_shared *shared;

// The state must not be 0, which would stay 0 for ever.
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
		// Writer 2's byte 70 is 2 << 6 | 6 = 134; the reader splits it again into writer 134 >> 6
		// = 2 and value 134 & 63 = 6.
		for (i = 0; i < len; i++)
			buf[i] = (unsigned char)(w << 6 | ((sent + i) & 63));
		// A write may take only part of the chunk. Going on from off keeps this writer's bytes in
		// sequence, even if other writers get in between.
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
	// No SA_RESTART here, so the signal makes a sleeping read() fail with EINTR and the loop looks
	// at stop again.
	sigaction(SIGUSR1, &sa, NULL);
	rnd ^= (unsigned int)getpid();
	// Another reader may empty the FIFO between poll() and read(); with O_NONBLOCK that gives
	// EAGAIN instead of a sleep.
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
		// stop is tested only at the top of the loop, so bytes already read are still tallied if
		// the signal comes now.
		__atomic_add_fetch(&shared->taken, n, __ATOMIC_SEQ_CST);
		for (i = 0; i < (size_t)n; i++) {
			int w = buf[i] >> 6, v = buf[i] & 63;

			t.per[w][v]++;
			// next counts the bytes of this writer seen here, and its low six bits are the value
			// due: after 64 bytes, 0 again. One lost byte puts those that follow out of step, so
			// only the first error is described.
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
	// The case runs twice, and a stop left over from the first run would end the new readers at
	// once.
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
			// Does not return: the child leaves through _exit(). With four readers, 1 and 3 poll
			// while 0 and 2 sleep in read().
			stress_reader(p[1], readers > 1 && i % 2, total);
		}
		// The child then holds the only writing end, so if it dies read_full() sees end of file
		// instead of waiting out its time.
		close(p[1]);
		rd[i].res = p[0];
	}
	for (i = 0; i < WRITERS; i++) {
		writers[i] = kid_fork();
		if (writers[i] == 0)
			stress_writer(i);
	}
	// 60 s less than the case's alarm, so that a hang is reported here, with the writer's number,
	// rather than by on_alarm().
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
	// The last bytes may still be in the FIFO when the writers exit. Running out of time is no
	// failure yet: the totals below show it.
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
	// The total can be right when one byte is lost and another doubled; the counts per value below
	// catch that.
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

// Has to run before the cases: a mapping made before fork() is common to the parent and its
// children.
bool stress_cases_prepare(void)
{
	shared = mmap(NULL, sizeof(*shared), PROT_READ | PROT_WRITE,
		      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (shared == MAP_FAILED)
		return fail("mmap: %s", strerror(errno));
	return true;
}

void run_stress_cases(void)
{
	static const int one = 1, several = WRITERS;

	run_case("stress/writers-one-reader-in-order", case_stress, &one,
		 STRESS_LIMIT_S);
	run_case("stress/writers-readers-nothing-lost-or-doubled", case_stress,
		 &several, STRESS_LIMIT_S);
}
