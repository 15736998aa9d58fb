/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kestrimond: one character device holding one FIFO shared by every opener.
 *
 * The log lines are read by people and scripts alike, so no pr_fmt prefix
 * is ever added to them.
 */
#ifndef KESTRIMOND_H
#define KESTRIMOND_H

#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/semaphore.h>
#include <linux/types.h>
#include <linux/wait.h>

#include "kestrimond_compat.h"

/* Set by the build (KESTRIMOND_MAJOR=0 asks for a dynamic major). */
#ifndef KESTRIMOND_MAJOR
#define KESTRIMOND_MAJOR 243
#endif

#define KESTRIMOND_FIFO_SIZE 4096

struct kestrimond_dev {
	struct cdev cdev;
	unsigned int current_len;	/* bytes held, at mem[0] onwards */
	unsigned char mem[KESTRIMOND_FIFO_SIZE];
	struct semaphore sem;		/* guards current_len and mem */
	wait_queue_head_t r_wait;	/* readers waiting for data */
	wait_queue_head_t w_wait;	/* writers waiting for room */
};

ssize_t kestrimond_read(struct file *filp, char __user *buf, size_t count,
			loff_t *ppos);
ssize_t kestrimond_write(struct file *filp, const char __user *buf,
			 size_t count, loff_t *ppos);
__poll_t kestrimond_poll(struct file *filp, poll_table *wait);

#endif /* KESTRIMOND_H */
