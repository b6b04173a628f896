// Space operations on open files. The argument rules are checked here;
// no file system implements the operations yet, so a valid request is
// refused as unsupported.
#include <zelvo/fs.h>
#include <zelvo/errno.h>

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;
	// A hole never changes the size.
	if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (offset + len < offset)
		return -EFBIG;
	return -EOPNOTSUPP;
}
