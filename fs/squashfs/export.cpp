// File handles: the export table maps an inode number back to its inode
// reference, so handles carry only inode numbers (and generation 0). The
// operations are installed only on images that have the table.
#include "squashfs.h"

#include <zelvo/byteorder.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>

// The inode reference of inode number ino_num, or -ENOENT.
static long long squashfs_inode_lookup(struct super_block *sb, unsigned int ino_num)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	unsigned int n = ino_num - 1;
	u64 bytes = (u64)n * sizeof(u64);
	__le64 ino;

	if (ino_num == 0 || n >= msblk->inodes)
		return -ENOENT;
	u64 start = le64_to_cpu(msblk->inode_lookup_table[sqfs::table_block(bytes)]);
	int offset = sqfs::table_offset(bytes);
	if (squashfs_read_meta(sb, &ino, &start, &offset, sizeof(ino)) < 0)
		return -ENOENT;
	u64 ref = le64_to_cpu(ino);
	// References never use bit 63: the entry is corrupt.
	if (ref & (1ULL << 63))
		return -ENOENT;
	return (long long)ref;
}

struct dentry *squashfs_export_inode(struct super_block *sb, unsigned int ino_num)
{
	long long ref = squashfs_inode_lookup(sb, ino_num);

	if (ref < 0)
		return (struct dentry *)ERR_PTR((long)ref);
	return d_obtain_alias(squashfs_iget(sb, (u64)ref, ino_num));
}

static struct dentry *squashfs_handle_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	if ((fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT) || fh_len < 2)
		return nullptr;
	return squashfs_export_inode(sb, fid->raw[0]);
}

static struct dentry *squashfs_handle_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	if (fh_type != FILEID_INO32_GEN_PARENT || fh_len < 4)
		return nullptr;
	return squashfs_export_inode(sb, fid->raw[2]);
}

static struct dentry *squashfs_export_parent(struct dentry *child)
{
	struct inode *inode = d_inode(child);

	return squashfs_export_inode(inode->i_super, (unsigned int)squashfs_inode(inode)->parent);
}

const struct export_operations squashfs_export_ops = {
	.fh_to_dentry = squashfs_handle_to_dentry,
	.fh_to_parent = squashfs_handle_to_parent,
	.get_parent = squashfs_export_parent,
};
