// SPDX-License-Identifier: GPL-2.0
/*
 * kestrimond: reading, writing and polling the FIFO.
 *
 * The FIFO is a straight buffer: held bytes always start at mem[0]. A
 * caller that finds it empty (read) or full (write) sleeps once, then goes
 * on with whatever it finds, which may be nothing: every sleeper wakes and
 * the first to take the lock gets the bytes or the room.
 */
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "kestrimond.h"

/*
 * Sleeps until woken. Called with dev->sem held and the caller's wait entry
 * already queued; returns 0 with the lock taken again, or -ERESTARTSYS
 * without it.
 */
static int kestrimond_sleep_once(struct kestrimond_dev *dev)
{
	/* Sleeping state before the unlock, so no wake-up is missed. */
	set_current_state(TASK_INTERRUPTIBLE);
	up(&dev->sem);
	schedule();
	if (signal_pending(current))
		return -ERESTARTSYS;
	if (down_interruptible(&dev->sem))
		return -ERESTARTSYS;
	return 0;
}

ssize_t kestrimond_read(struct file *filp, char __user *buf, size_t count,
			loff_t *ppos)
{
	struct kestrimond_dev *dev = filp->private_data;
	DECLARE_WAITQUEUE(wait, current);
	ssize_t ret;
	size_t n;

	if (down_interruptible(&dev->sem))
		return -ERESTARTSYS;
	add_wait_queue(&dev->r_wait, &wait);

	if (dev->current_len == 0) {
		if (filp->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			goto out;
		}
		ret = kestrimond_sleep_once(dev);
		if (ret)
			goto out_unlocked;
	}

	n = min_t(size_t, count, dev->current_len);
	if (copy_to_user(buf, dev->mem, n)) {
		ret = -EFAULT;
		goto out;
	}
	if (n) {
		memmove(dev->mem, dev->mem + n, dev->current_len - n);
		dev->current_len -= n;
	}
	pr_info("read %d bytes(s),current_len:%d\n", (int)n,
		(int)dev->current_len);
	wake_up_interruptible(&dev->w_wait);
	ret = n;
out:
	up(&dev->sem);
out_unlocked:
	remove_wait_queue(&dev->r_wait, &wait);
	set_current_state(TASK_RUNNING);
	return ret;
}

ssize_t kestrimond_write(struct file *filp, const char __user *buf,
			 size_t count, loff_t *ppos)
{
	struct kestrimond_dev *dev = filp->private_data;
	DECLARE_WAITQUEUE(wait, current);
	ssize_t ret;
	size_t n;

	if (down_interruptible(&dev->sem))
		return -ERESTARTSYS;
	add_wait_queue(&dev->w_wait, &wait);

	if (dev->current_len == KESTRIMOND_FIFO_SIZE) {
		if (filp->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			goto out;
		}
		ret = kestrimond_sleep_once(dev);
		if (ret)
			goto out_unlocked;
	}

	n = min_t(size_t, count, KESTRIMOND_FIFO_SIZE - dev->current_len);
	if (copy_from_user(dev->mem + dev->current_len, buf, n)) {
		ret = -EFAULT;
		goto out;
	}
	dev->current_len += n;
	/* No newline: readers of the log have always seen it this way. */
	pr_info("written %d bytes(s),cuurent_len:%d", (int)n,
		(int)dev->current_len);
	wake_up_interruptible(&dev->r_wait);
	ret = n;
out:
	up(&dev->sem);
out_unlocked:
	remove_wait_queue(&dev->w_wait, &wait);
	set_current_state(TASK_RUNNING);
	return ret;
}

__poll_t kestrimond_poll(struct file *filp, poll_table *wait)
{
	struct kestrimond_dev *dev = filp->private_data;
	__poll_t mask = 0;
	bool locked;

	locked = !down_interruptible(&dev->sem);
	/* Queued either way: epoll queues only on its first call. */
	poll_wait(filp, &dev->r_wait, wait);
	poll_wait(filp, &dev->w_wait, wait);
	/*
	 * Interrupted before the lock, so the FIFO was not looked at: claim
	 * both ways ready. A 0 would make a level-triggered epoll watcher drop
	 * the file from its ready list until the next transfer, hiding bytes
	 * still held; this keeps it there, and the next look tells the truth.
	 * To poll() and select() it is a spurious readiness, which callers
	 * meet anyway when another reader or writer gets there first.
	 */
	if (!locked)
		return KESTRIMOND_POLL_READABLE | KESTRIMOND_POLL_WRITABLE;

	if (dev->current_len != 0)
		mask |= KESTRIMOND_POLL_READABLE;
	if (dev->current_len < KESTRIMOND_FIFO_SIZE)
		mask |= KESTRIMOND_POLL_WRITABLE;
	up(&dev->sem);
	return mask;
}
