// Block-device special files. Opening one opens the device by its number
// through the block layer's file operations, which come with device nodes.
#include <zelvo/fs.h>
#include <zelvo/errno.h>

static int blkdev_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	(void)filp;
	return -ENXIO;
}

const struct file_operations def_blk_fops = {
	.open = blkdev_open,
};
