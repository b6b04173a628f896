// Block-device special files: opening one opens its device by number and
// keeps it open until the file is released. An O_EXCL open claims the
// device for the file. Reads and writes through the node are not served
// yet (users such as swap-on open the device itself).
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <uapi/fcntl.h>

static unsigned int file_to_blk_mode(struct file *file)
{
	unsigned int mode = 0;

	if (file->f_mode & FMODE_READ)
		mode |= BLK_OPEN_READ;
	if (file->f_mode & FMODE_WRITE)
		mode |= BLK_OPEN_WRITE;
	if (file->f_flags & O_NDELAY)
		mode |= BLK_OPEN_NDELAY;
	return mode;
}

static void *file_holder(struct file *file) { return (file->f_flags & O_EXCL) ? file : nullptr; }

static int blkdev_open(struct inode *inode, struct file *filp)
{
	struct block_device *bdev =
		blkdev_get_by_dev(inode->i_devno, file_to_blk_mode(filp), file_holder(filp), nullptr);

	if (IS_ERR(bdev))
		return (int)PTR_ERR(bdev);
	filp->private_data = bdev;
	return 0;
}

static int blkdev_release(struct inode *inode, struct file *filp)
{
	(void)inode;
	blkdev_put((struct block_device *)filp->private_data, file_holder(filp));
	return 0;
}

const struct file_operations bdev_file_operations = {
	.open = blkdev_open,
	.release = blkdev_release,
};
