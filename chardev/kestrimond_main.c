// SPDX-License-Identifier: GPL-2.0
/*
 * kestrimond: the device record, load and unload, open and release.
 *
 * The module makes no device node; whoever uses it creates a character
 * node for (kestrimond_major, 0).
 */
#include <linux/errno.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "kestrimond.h"

static int kestrimond_major = KESTRIMOND_MAJOR;
static struct kestrimond_dev *kestrimond_devp;

static int kestrimond_open(struct inode *inode, struct file *filp)
{
	filp->private_data = kestrimond_devp;
	return 0;
}

static int kestrimond_release(struct inode *inode, struct file *filp)
{
	return 0;
}

/* No llseek, ioctl or mmap: the kernel answers those with its errors. */
static const struct file_operations kestrimond_fops = {
	.owner = THIS_MODULE,
	.read = kestrimond_read,
	.write = kestrimond_write,
	.poll = kestrimond_poll,
	.open = kestrimond_open,
	.release = kestrimond_release,
};

static int __init kestrimond_init(void)
{
	dev_t devno = MKDEV(kestrimond_major, 0);
	int ret;

	if (kestrimond_major) {
		ret = register_chrdev_region(devno, 1, "kestrimond");
	} else {
		ret = alloc_chrdev_region(&devno, 0, 1, "kestrimond");
		if (!ret)
			kestrimond_major = MAJOR(devno);
	}
	if (ret < 0) {
		pr_info("apply for device No failed! major:%d,minor:%d\n",
			MAJOR(devno), MINOR(devno));
		return ret;
	}

	kestrimond_devp = kmalloc(sizeof(*kestrimond_devp), GFP_KERNEL);
	if (!kestrimond_devp) {
		ret = -ENOMEM;
		goto fail_region;
	}
	memset(kestrimond_devp, 0, sizeof(*kestrimond_devp));

	/* An open may arrive as soon as cdev_add returns. */
	sema_init(&kestrimond_devp->sem, 1);
	init_waitqueue_head(&kestrimond_devp->r_wait);
	init_waitqueue_head(&kestrimond_devp->w_wait);

	cdev_init(&kestrimond_devp->cdev, &kestrimond_fops);
	kestrimond_devp->cdev.owner = THIS_MODULE;
	ret = cdev_add(&kestrimond_devp->cdev, devno, 1);
	if (ret) {
		/* A region nothing answers on is no successful load. */
		pr_notice("add cdev failed!\n");
		goto fail_record;
	}

	pr_info("init kestrimond device successfully!\n");
	return 0;

fail_record:
	kfree(kestrimond_devp);
	kestrimond_devp = NULL;
fail_region:
	unregister_chrdev_region(devno, 1);
	return ret;
}

static void __exit kestrimond_exit(void)
{
	if (kestrimond_devp) {
		cdev_del(&kestrimond_devp->cdev);
		kfree(kestrimond_devp);
		unregister_chrdev_region(MKDEV(kestrimond_major, 0), 1);
	}
	pr_info("unload kestrimond device successfully!\n");
}

module_init(kestrimond_init);
module_exit(kestrimond_exit);

/* The one tag: the kernel build refuses a module without a licence. */
MODULE_LICENSE("GPL");
