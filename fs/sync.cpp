// Writing dirty file data back in an emergency (a forced power-off or
// restart). No file system can be written to yet, so there is nothing to
// write; the page cache and block layer bring the work this does.
#include <zelvo/fs.h>
#include <zelvo/errno.h>
#include <zelvo/blkdev.h>

void emergency_sync(void) {}

// The file's own fsync writes the range back; a file without one has
// nothing to sync.
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	if (!file || start < 0 || end < start)
		return -EINVAL;
	if (!file->f_op || !file->f_op->fsync)
		return 0;
	return file->f_op->fsync(file, start, end, datasync);
}

// The instance's own metadata, a pass without waiting and one with; then
// its device. Inodes are written with write-back once it walks its lists.
int sync_filesystem(struct super_block *sb)
{
	if (sb_rdonly(sb))
		return 0;
	if (sb->s_op->sync_fs) {
		int ret = sb->s_op->sync_fs(sb, 0);
		if (ret)
			return ret;
	}
	if (sb->s_bdev)
		(void)sync_blockdev_nowait(sb->s_bdev);
	if (sb->s_op->sync_fs) {
		int ret = sb->s_op->sync_fs(sb, 1);
		if (ret)
			return ret;
	}
	return sb->s_bdev ? sync_blockdev(sb->s_bdev) : 0;
}
