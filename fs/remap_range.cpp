// Cloning and deduplicating ranges between files. No file system here
// shares blocks between files yet, so every request is refused as
// unsupported.
#include <zelvo/fs.h>
#include <zelvo/errno.h>

loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, loff_t len,
			    unsigned int remap_flags)
{
	(void)file_in;
	(void)pos_in;
	(void)file_out;
	(void)pos_out;
	(void)len;
	(void)remap_flags;
	return -EOPNOTSUPP;
}

int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same)
{
	(void)file;
	(void)same;
	return -EOPNOTSUPP;
}
