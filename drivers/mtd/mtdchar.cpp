// The MTD character devices: major 90, minor 2N for device N read-write
// and 2N+1 read-only. Their file operations are not built yet: every open
// is refused.
#include <zelvo/mtd/mtd.h>
#include <zelvo/cdev.h>
#include <zelvo/fs.h>
#include <zelvo/errno.h>

#include "mtdcore.h"

static int mtd_chardev_open(struct inode *, struct file *) { return -ENODEV; }

static const struct file_operations mtd_chardev_fops = {
	.open = mtd_chardev_open,
};

int mtd_chardev_register(void)
{
	return __register_chrdev(MTD_CHAR_MAJOR, 0, 1u << MINORBITS, "mtd", &mtd_chardev_fops);
}

void mtd_chardev_unregister(void) { __unregister_chrdev(MTD_CHAR_MAJOR, 0, 1u << MINORBITS, "mtd"); }
