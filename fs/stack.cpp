// Stacked file systems keep their inodes in step with the inodes below.
#include <zelvo/fs_stack.h>
#include <zelvo/fs.h>

void fsstack_copy_inode_size(struct inode *dst, struct inode *src)
{
	// One processor without preemption: the pair is read and written whole.
	dst->i_size = READ_ONCE(src->i_size);
	dst->i_sectors = READ_ONCE(src->i_sectors);
}

void fsstack_copy_attr_all(struct inode *dest, const struct inode *src)
{
	dest->i_mode = src->i_mode;
	dest->i_owner_uid = src->i_owner_uid;
	dest->i_owner_gid = src->i_owner_gid;
	dest->i_devno = src->i_devno;
	dest->i_atime_ts = src->i_atime_ts;
	dest->i_mtime_ts = src->i_mtime_ts;
	dest->i_ctime_ts = src->i_ctime_ts;
	dest->i_block_bits = src->i_block_bits;
	dest->i_attr_flags = src->i_attr_flags;
	set_nlink(dest, src->i_nlink);
}
