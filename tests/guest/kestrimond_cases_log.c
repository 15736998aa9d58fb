// SPDX-License-Identifier: GPL-2.0
/*
 * Cases: when the written line, which lacks its newline, shows in the
 * kernel log, read both as /dev/kmsg records and as dmesg reads it
 * (syslog(2)). It is held back until the next message anywhere; a message
 * from another task always gets a record of its own, and one from the
 * writing task itself shares the line's record on kernels before 4.9.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/klog.h>
#include <unistd.h>

#include "kestrimond_cases.h"
#include "kestrimond_harness.h"

#define SYSLOG_ACTION_READ_ALL	3
#define SYSLOG_ACTION_CLEAR	5

/* The records of interest: the module's lines and our markers. */
struct records {
	int n, others;		/* others: records of no interest after one */
	char text[8][160];
	int facility[8];
};

static void collect(int facility, int level, const char *text, void *ctx)
{
	struct records *r = ctx;

	(void)level;
	if ((facility == 0 && (!strncmp(text, "written ", 8) ||
			       !strncmp(text, "read ", 5))) ||
	    (facility == 1 && strstr(text, "kestrimond_test "))) {
		if (r->n >= (int)ARRAY_SIZE(r->text))
			return;
		snprintf(r->text[r->n], sizeof(r->text[0]), "%s", text);
		r->facility[r->n] = facility;
		r->n++;
	} else if (r->n) {
		r->others++;
	}
}

static char dmesg_buf[1 << 16];

/*
 * What dmesg shows: the whole syslog buffer since the case cleared it, one
 * "<level>[time] text" line per record (the time only with printk.time).
 */
static bool dmesg_has(const char *line, bool *has)
{
	static char lines[sizeof(dmesg_buf)];
	int n = klogctl(SYSLOG_ACTION_READ_ALL, dmesg_buf,
			sizeof(dmesg_buf) - 1);
	char *save, *text;

	if (n < 0)
		return fail("syslog(READ_ALL): %s", strerror(errno));
	dmesg_buf[n] = 0;
	memcpy(lines, dmesg_buf, n + 1);
	*has = false;
	for (text = strtok_r(lines, "\n", &save); text && !*has;
	     text = strtok_r(NULL, "\n", &save)) {
		if (*text == '<' && strchr(text, '>'))
			text = strchr(text, '>') + 1;
		if (*text == '[' && strstr(text, "] "))
			text = strstr(text, "] ") + 2;
		*has = !strcmp(text, line);
	}
	return true;
}

/* The end of what dmesg_has read, for failure messages. */
static const char *dmesg_tail(void)
{
	size_t n = strlen(dmesg_buf);

	return n > 300 ? dmesg_buf + n - 300 : dmesg_buf;
}

/* The records now in /dev/kmsg must be exactly the N texts given. */
static bool records_are(const char *when, int n, const char *const *texts,
			const int *facilities)
{
	struct records got = { 0 };
	int i;

	if (!kmsg_drain(collect, &got))
		return false;
	if (got.n != n)
		return fail("%s: /dev/kmsg has %d records of interest, expected %d%s%s",
			    when, got.n, n, got.n ? ", the first: " : "",
			    got.n ? got.text[0] : "");
	for (i = 0; i < n; i++)
		if (strcmp(got.text[i], texts[i]) ||
		    got.facility[i] != facilities[i])
			return fail("%s: record %d is '%s' (facility %d), expected '%s' (facility %d)",
				    when, i + 1, got.text[i], got.facility[i],
				    texts[i], facilities[i]);
	return true;
}

/* One of our markers from a child process: another task's message. */
static bool mark_from_child(char *mark, size_t len)
{
	int p[2], st;
	pid_t pid;

	if (pipe(p) < 0)
		return fail("pipe: %s", strerror(errno));
	track_fd(p[0]);
	pid = kid_fork();
	if (pid == 0) {
		close(p[0]);
		_exit(kmsg_mark(mark, len) && write_full(p[1], mark, len) ?
		      0 : 1);
	}
	close(p[1]);
	if (!read_full(p[0], mark, len, WAIT_MS) ||
	    !kid_exit_within(pid, WAIT_MS, &st) || st != 0)
		return fail("the child's marker never went out");
	return true;
}

static void case_open_line(const void *arg)
{
	static const int kern_user[] = { 0, 1 }, kern[] = { 0 };
	char line[80], mark[64], glued[160];
	const char *texts[2];
	struct loglines want = { 0 };
	struct model m = { 0 };
	bool shown;
	int tries;

	(void)arg;
	if (klogctl(SYSLOG_ACTION_CLEAR, NULL, 0) < 0) {
		fail("syslog(CLEAR): %s", strerror(errno));
		return;
	}
	/*
	 * Our write: its line stays out of both views until a message. A
	 * message of the kernel's own that ends it first spoils the round.
	 */
	for (tries = 0;; tries++) {
		struct records got = { 0 };

		if (!fill(&m, &want, 7, 31, 7) || !kmsg_drain(collect, &got))
			return;
		if (got.n == 0)
			break;
		if (got.others == 0 || tries == 3) {
			fail("right after the write /dev/kmsg has '%s'%s",
			     got.text[0], got.others ?
			     ", ended by other messages every time" : "");
			return;
		}
		if (!fifo_is(&m) || !kmsg_sync(NULL, NULL))
			return;
		m.len = 0;
	}
	snprintf(line, sizeof(line), "written 7 bytes(s),cuurent_len:7");
	if (!dmesg_has(line, &shown) ||
	    !CHECK(!shown, "dmesg shows the line before any other message: %s",
		   dmesg_tail()))
		return;
	/* Another task's message ends it: two records, dmesg shows it. */
	if (!mark_from_child(mark, sizeof(mark)))
		return;
	texts[0] = line;
	texts[1] = mark;
	if (!records_are("after another task's message", 2, texts, kern_user) ||
	    !dmesg_has(line, &shown) ||
	    !CHECK(shown, "dmesg lacks '%s' after another task's message: %s",
		   line, dmesg_tail()))
		return;

	/* Our write again, then our own message. */
	if (!fill(&m, &want, 7, 32, 7) || !kmsg_mark(mark, sizeof(mark)))
		return;
	snprintf(line, sizeof(line), "written 7 bytes(s),cuurent_len:14");
	snprintf(glued, sizeof(glued), "%s%s", line, mark);
	if (log_glues_to_open_line()) {
		texts[0] = glued;
		if (!records_are("after our own message", 1, texts, kern) ||
		    !dmesg_has(glued, &shown) ||
		    !CHECK(shown, "dmesg lacks the line with our message appended, '%s': %s",
			   glued, dmesg_tail()))
			return;
	} else {
		texts[0] = line;
		texts[1] = mark;
		if (!records_are("after our own message", 2, texts, kern_user) ||
		    !dmesg_has(line, &shown) ||
		    !CHECK(shown, "dmesg lacks '%s' after our own message: %s",
			   line, dmesg_tail()))
			return;
	}
	fifo_is(&m);
}

void run_log_cases(void)
{
	if (loaded)
		run_case(log_glues_to_open_line() ?
			 "log/written-line-held-until-next-message-ours-appended-before-4.9" :
			 "log/written-line-held-until-next-message-each-its-own-record",
			 case_open_line, NULL, CASE_LIMIT_S);
}
