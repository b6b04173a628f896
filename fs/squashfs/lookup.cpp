// Name lookup in a directory: the directory index skips to the last
// metadata block whose first name sorts at or before the wanted one, and
// the listing's byte order lets the search stop at the first entry whose
// first byte sorts after it.
#include "squashfs.h"

#include <zelvo/byteorder.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/string.h>

// Moves (*next_block, *next_offset) to the last indexed block whose first
// name is not greater than name; the listing bytes skipped + 3. Failures,
// the buffer's allocation among them, only start the search earlier.
static int get_dir_index_using_name(struct super_block *sb, u64 *next_block, int *next_offset, u64 index_start,
				    int index_offset, int i_count, const char *name, int len)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	int length = 0;
	// The index entry with its name, then the wanted name, both terminated.
	auto *index = (struct squashfs_dir_index *)kmalloc(sizeof(struct squashfs_dir_index) + sqfs::NAME_LEN * 2 + 2,
							   GFP_KERNEL);

	if (!index) {
		SQFS_ERR("Failed to allocate squashfs_dir_index");
		return 3;
	}
	char *str = (char *)&index->name[sqfs::NAME_LEN + 1];
	memcpy(str, name, (size_t)len);
	str[len] = '\0';

	for (int i = 0; i < i_count; i++) {
		if (squashfs_read_meta(sb, index, &index_start, &index_offset, sizeof(*index)) < 0)
			break;
		u32 size = le32_to_cpu(index->size) + 1;
		if (size > sqfs::NAME_LEN)
			break;
		if (squashfs_read_meta(sb, index->name, &index_start, &index_offset, (int)size) < 0)
			break;
		index->name[size] = '\0';
		if (strcmp((const char *)index->name, str) > 0)
			break;
		length = (int)le32_to_cpu(index->index);
		*next_block = le32_to_cpu(index->start_block) + msblk->directory_table;
	}
	*next_offset = (length + *next_offset) % sqfs::META_SIZE;
	kfree(index);
	return length + 3;
}

static struct dentry *squashfs_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	const unsigned char *name = dentry->d_name.name;
	int len = (int)dentry->d_name.len;
	struct inode *inode = nullptr;
	struct super_block *sb = dir->i_super;
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	struct squashfs_inode_mem *mem = squashfs_inode(dir);
	u64 block = mem->start + msblk->directory_table;
	int offset = mem->offset, err, length;
	struct squashfs_dir_header dirh;
	auto *dire = (struct squashfs_dir_entry *)kmalloc(sizeof(struct squashfs_dir_entry) + sqfs::NAME_LEN + 1,
							  GFP_KERNEL);

	(void)flags;
	if (!dire) {
		SQFS_ERR("Failed to allocate squashfs_dir_entry");
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	if (len > sqfs::NAME_LEN) {
		kfree(dire);
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	}

	length = get_dir_index_using_name(sb, &block, &offset, mem->index_start, mem->index_offset, mem->index_count,
					  (const char *)name, len);

	while (length < dir->i_size) {
		err = squashfs_read_meta(sb, &dirh, &block, &offset, sizeof(dirh));
		if (err < 0)
			goto read_failure;
		length += sizeof(dirh);
		u32 dir_count = le32_to_cpu(dirh.count) + 1;
		if (dir_count > sqfs::DIR_COUNT_MAX)
			goto data_error;
		while (dir_count--) {
			err = squashfs_read_meta(sb, dire, &block, &offset, sizeof(*dire));
			if (err < 0)
				goto read_failure;
			int size = le16_to_cpu(dire->size) + 1;
			if (size > sqfs::NAME_LEN)
				goto data_error;
			err = squashfs_read_meta(sb, dire->name, &block, &offset, size);
			if (err < 0)
				goto read_failure;
			length += (int)sizeof(*dire) + size;
			// Sorted: past every name that begins with this byte.
			if (name[0] < dire->name[0])
				goto exit_lookup;
			if (len == size && !memcmp(name, dire->name, (size_t)len)) {
				u64 ref = sqfs::make_ref(le32_to_cpu(dirh.start_block), le16_to_cpu(dire->offset));
				unsigned int ino = le32_to_cpu(dirh.inode_number) + (s16)le16_to_cpu(dire->inode_number);
				inode = squashfs_iget(sb, ref, ino);
				goto exit_lookup;
			}
		}
	}

exit_lookup:
	kfree(dire);
	return d_splice_alias(inode, dentry);

data_error:
	err = -EIO;
read_failure:
	SQFS_ERR("Unable to read directory block [%llx:%x]", (unsigned long long)(mem->start + msblk->directory_table),
		 mem->offset);
	kfree(dire);
	return (struct dentry *)ERR_PTR(err);
}

const struct inode_operations squashfs_dir_inode_ops = {
	.lookup = squashfs_dir_lookup,
};
