// Inode records into VFS inodes: the common head gives the number, the
// owners (through the id table), the times and the mode; the record of the
// type gives the rest. Every record is read through the metadata cache.
#include "squashfs.h"

#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kdev_t.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/stat.h>
#include <zelvo/uidgid.h>

const struct inode_operations squashfs_empty_inode_ops = {};

// Owners, times and mode from the common head.
static int fill_common(struct inode *inode, const struct sqfs_inode_head *head)
{
	struct super_block *sb = inode->i_super;
	unsigned int uid, gid;
	int err;

	inode->i_number = le32_to_cpu(head->number);
	if (!inode->i_number)
		return -EINVAL;
	err = squashfs_id_lookup(sb, le16_to_cpu(head->uid_index), &uid);
	if (err)
		return err;
	err = squashfs_id_lookup(sb, le16_to_cpu(head->gid_index), &gid);
	if (err)
		return err;
	inode->i_owner_uid = make_kuid(sb->s_user_ns, uid);
	inode->i_owner_gid = make_kgid(sb->s_user_ns, gid);
	inode->i_mtime_ts.tv_sec = le32_to_cpu(head->mtime);
	inode->i_mtime_ts.tv_nsec = 0;
	inode->i_atime_ts = inode->i_ctime_ts = inode->i_mtime_ts;
	inode->i_mode = le16_to_cpu(head->mode);
	inode->i_size = 0;
	return 0;
}

// Reads the record of the type at (block, offset): the position then lies behind it.
template <typename Rec> static int read_rec(struct super_block *sb, Rec *rec, u64 *block, int *offset)
{
	int err = squashfs_read_meta(sb, rec, block, offset, sizeof(*rec));
	return err < 0 ? err : 0;
}

static int fill_by_type(struct inode *inode, u16 type, u64 block, int offset)
{
	struct super_block *sb = inode->i_super;
	struct squashfs_inode_mem *mem = squashfs_inode(inode);
	int err;

	switch (type) {
	case sqfs::T_DIR: {
		struct sqfs_dir_rec rec;
		if ((err = read_rec(sb, &rec, &block, &offset)))
			return err;
		set_nlink(inode, le32_to_cpu(rec.nlink));
		inode->i_size = le16_to_cpu(rec.listing_size);
		inode->i_mode |= S_IFDIR;
		inode->i_op = &squashfs_dir_inode_ops;
		inode->i_fops = &squashfs_dir_ops;
		mem->start = le32_to_cpu(rec.start_block);
		mem->offset = le16_to_cpu(rec.offset);
		mem->index_count = 0;
		mem->parent = (int)le32_to_cpu(rec.parent);
		return 0;
	}
	case sqfs::T_XDIR: {
		struct sqfs_xdir_rec rec;
		if ((err = read_rec(sb, &rec, &block, &offset)))
			return err;
		set_nlink(inode, le32_to_cpu(rec.nlink));
		inode->i_size = le32_to_cpu(rec.listing_size);
		inode->i_mode |= S_IFDIR;
		inode->i_op = &squashfs_dir_inode_ops;
		inode->i_fops = &squashfs_dir_ops;
		mem->start = le32_to_cpu(rec.start_block);
		mem->offset = le16_to_cpu(rec.offset);
		mem->index_start = block;
		mem->index_offset = offset;
		mem->index_count = le16_to_cpu(rec.index_count);
		mem->parent = (int)le32_to_cpu(rec.parent);
		return 0;
	}
	case sqfs::T_REG:
	case sqfs::T_XREG: {
		u32 fragment, tail_offset;
		u64 start;
		s64 size, blocks;
		if (type == sqfs::T_REG) {
			struct sqfs_reg_rec rec;
			if ((err = read_rec(sb, &rec, &block, &offset)))
				return err;
			fragment = le32_to_cpu(rec.fragment);
			tail_offset = le32_to_cpu(rec.tail_offset);
			start = le32_to_cpu(rec.start);
			size = le32_to_cpu(rec.size);
			set_nlink(inode, 1);
			blocks = size ? ((size - 1) >> 9) + 1 : 0;
		} else {
			struct sqfs_xreg_rec rec;
			if ((err = read_rec(sb, &rec, &block, &offset)))
				return err;
			fragment = le32_to_cpu(rec.fragment);
			tail_offset = le32_to_cpu(rec.tail_offset);
			start = le64_to_cpu(rec.start);
			size = (s64)le64_to_cpu(rec.size);
			set_nlink(inode, le32_to_cpu(rec.nlink));
			blocks = (s64)((u64)size - le64_to_cpu(rec.sparse) + 511) >> 9;
			inode->i_op = &squashfs_empty_inode_ops;
		}
		if (fragment != sqfs::NO_FRAGMENT) {
			int frag_size = squashfs_fragment_lookup(sb, fragment, &mem->fragment_block);
			if (frag_size < 0)
				return frag_size;
			mem->fragment_size = frag_size;
			mem->fragment_offset = (int)tail_offset;
		} else {
			mem->fragment_block = ~0ULL;
			mem->fragment_size = 0;
			mem->fragment_offset = 0;
		}
		inode->i_size = size;
		inode->i_mode |= S_IFREG;
		inode->i_fops = &generic_ro_fops;
		inode->i_map->a_ops = &squashfs_aops;
		inode->i_sectors = (u64)blocks;
		mem->start = start;
		mem->block_list_start = block;
		mem->offset = offset;
		return 0;
	}
	case sqfs::T_SYMLINK:
	case sqfs::T_XSYMLINK: {
		struct sqfs_symlink_rec rec;
		if ((err = read_rec(sb, &rec, &block, &offset)))
			return err;
		u32 size = le32_to_cpu(rec.target_size);
		if (size > sqfs::SYMLINK_MAX) {
			SQFS_ERR("Corrupted symlink");
			return -EINVAL;
		}
		set_nlink(inode, le32_to_cpu(rec.nlink));
		inode->i_size = size;
		inode->i_op = &squashfs_symlink_inode_ops;
		inode_nohighmem(inode);
		inode->i_map->a_ops = &squashfs_symlink_aops;
		inode->i_mode |= S_IFLNK;
		mem->start = block;
		mem->offset = offset;
		if (type == sqfs::T_XSYMLINK) {
			__le32 xattr;
			err = squashfs_read_meta(sb, nullptr, &block, &offset, (int)size);
			if (err < 0)
				return err;
			err = squashfs_read_meta(sb, &xattr, &block, &offset, sizeof(xattr));
			if (err < 0)
				return err;
		}
		return 0;
	}
	case sqfs::T_BLKDEV:
	case sqfs::T_CHRDEV:
	case sqfs::T_XBLKDEV:
	case sqfs::T_XCHRDEV: {
		u32 device;
		if (type == sqfs::T_BLKDEV || type == sqfs::T_CHRDEV) {
			struct sqfs_dev_rec rec;
			if ((err = read_rec(sb, &rec, &block, &offset)))
				return err;
			set_nlink(inode, le32_to_cpu(rec.nlink));
			device = le32_to_cpu(rec.device);
		} else {
			struct sqfs_xdev_rec rec;
			if ((err = read_rec(sb, &rec, &block, &offset)))
				return err;
			set_nlink(inode, le32_to_cpu(rec.nlink));
			device = le32_to_cpu(rec.device);
			inode->i_op = &squashfs_empty_inode_ops;
		}
		bool blk = type == sqfs::T_BLKDEV || type == sqfs::T_XBLKDEV;
		inode->i_mode |= blk ? S_IFBLK : S_IFCHR;
		init_special_inode(inode, inode->i_mode, MKDEV(sqfs::dev_major(device), sqfs::dev_minor(device)));
		return 0;
	}
	case sqfs::T_FIFO:
	case sqfs::T_SOCKET:
	case sqfs::T_XFIFO:
	case sqfs::T_XSOCKET: {
		if (type == sqfs::T_FIFO || type == sqfs::T_SOCKET) {
			struct sqfs_ipc_rec rec;
			if ((err = read_rec(sb, &rec, &block, &offset)))
				return err;
			set_nlink(inode, le32_to_cpu(rec.nlink));
		} else {
			struct sqfs_xipc_rec rec;
			if ((err = read_rec(sb, &rec, &block, &offset)))
				return err;
			set_nlink(inode, le32_to_cpu(rec.nlink));
			inode->i_op = &squashfs_empty_inode_ops;
		}
		bool fifo = type == sqfs::T_FIFO || type == sqfs::T_XFIFO;
		inode->i_mode |= fifo ? S_IFIFO : S_IFSOCK;
		init_special_inode(inode, inode->i_mode, 0);
		return 0;
	}
	default:
		SQFS_ERR("Unknown inode type %d in squashfs_iget!", type);
		return -EINVAL;
	}
}

int squashfs_fill_inode(struct inode *inode, u64 ref)
{
	struct super_block *sb = inode->i_super;
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	u64 block = sqfs::ref_block(ref) + msblk->inode_table;
	int offset = (int)sqfs::ref_offset(ref);
	struct sqfs_inode_head head;
	struct squashfs_inode_mem *mem = squashfs_inode(inode);

	int err = squashfs_read_meta(sb, &head, &block, &offset, sizeof(head));
	if (err >= 0)
		err = fill_common(inode, &head);
	if (err < 0) {
		SQFS_ERR("Unable to read inode 0x%llx", (unsigned long long)ref);
		return err;
	}
	mem->xattr_count = 0;
	// The whole record is read again from where it began.
	block = sqfs::ref_block(ref) + msblk->inode_table;
	offset = (int)sqfs::ref_offset(ref);
	u16 type = le16_to_cpu(head.type);
	err = fill_by_type(inode, type, block, offset);
	// The records' own messages stand; read failures also name the inode.
	if (err < 0 && err != -EINVAL)
		SQFS_ERR("Unable to read inode 0x%llx", (unsigned long long)ref);
	return err < 0 ? err : 0;
}

struct inode *squashfs_iget(struct super_block *sb, u64 ref, unsigned int number)
{
	struct inode *inode = iget_locked(sb, number);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(inode->i_state_bits & IST_NEW))
		return inode;
	int err = squashfs_fill_inode(inode, ref);
	if (err) {
		iget_failed(inode);
		return (struct inode *)ERR_PTR(err);
	}
	unlock_new_inode(inode);
	return inode;
}
