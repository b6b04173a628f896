// Character-device special files. Opening one finds its driver through
// the device-number regions; until drivers register regions there is no
// driver to find.
#include <zelvo/fs.h>
#include <zelvo/errno.h>
#include "internal.h"

static int chrdev_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	(void)filp;
	return -ENXIO;
}

const struct file_operations def_chr_fops = {
	.open = chrdev_open,
};

void cd_forget(struct inode *inode)
{
	list_del_init(&inode->i_device_link);
	inode->i_special.i_cdev = nullptr;
}

// Opening a character device takes no device reference until drivers
// register regions, so there is none to drop.
void cdev_put(struct cdev *p) { (void)p; }
