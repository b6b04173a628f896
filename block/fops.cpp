// Block-device special files. Opening one opens the device by its number
// through the block layer's file operations, which come with device nodes.
#include <zelvo/fs.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/blkdev.h>

// A node opens when its device is registered; reads and writes through
// the node are not served (users such as swap-on open the device itself).
static int blkdev_open(struct inode *inode, struct file *filp)
{
	(void)filp;
	struct bdev_handle *handle = bdev_open_by_dev(inode->i_devno, BLK_OPEN_READ, nullptr, nullptr);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	bdev_release(handle);
	return 0;
}

const struct file_operations def_blk_fops = {
	.open = blkdev_open,
};
