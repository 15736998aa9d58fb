/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The kernel interfaces kestrimond uses that differ between 4.4 and today.
 * Wait entries need nothing here: DECLARE_WAITQUEUE names the right type
 * (wait_queue_t before 4.13, wait_queue_entry_t after).
 */
#ifndef KESTRIMOND_COMPAT_H
#define KESTRIMOND_COMPAT_H

#include <linux/version.h>
#include <linux/poll.h>

/* signal_pending() left <linux/sched.h> in 4.11. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 11, 0)
#include <linux/sched/signal.h>
#else
#include <linux/sched.h>
#endif

/* Poll masks got their own type, and EPOLL* names of that type, in 4.16. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
#define KESTRIMOND_POLL_READABLE	(EPOLLIN | EPOLLRDNORM)
#define KESTRIMOND_POLL_WRITABLE	(EPOLLOUT | EPOLLWRNORM)
#else
typedef unsigned int __poll_t;
#define KESTRIMOND_POLL_READABLE	(POLLIN | POLLRDNORM)
#define KESTRIMOND_POLL_WRITABLE	(POLLOUT | POLLWRNORM)
#endif

#endif /* KESTRIMOND_COMPAT_H */
