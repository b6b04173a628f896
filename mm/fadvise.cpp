// Access-pattern advice on files. Pages come into the page cache only
// when read, so read-ahead advice has nothing to start early yet.
#include <zelvo/fs.h>
#include <zelvo/errno.h>

int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	(void)file;
	(void)offset;
	if (len < 0 || advice < 0 || advice > 5)
		return -EINVAL;
	return 0;
}
