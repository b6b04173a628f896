// Writing dirty file data back in an emergency (a forced power-off or
// restart). No file system can be written to yet, so there is nothing to
// write; the page cache and block layer bring the work this does.
#include <zelvo/fs.h>
#include <zelvo/errno.h>

void emergency_sync(void) {}

// No file system can be written yet, so a file has no dirty data to send;
// the range rule holds all the same.
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	(void)datasync;
	if (!file || start < 0 || end < start)
		return -EINVAL;
	return 0;
}
