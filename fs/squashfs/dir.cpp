// Directory listings: the invented "." and ".." at positions 0 and 1, then
// the stored runs of entries, each position being 3 + the listing bytes in
// front of the entry, so that a reader can resume anywhere. The directory
// index lets a resumed listing start at the metadata block that holds the
// position instead of decompressing every block in front of it.
#include "squashfs.h"

#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fs_types.h>
#include <zelvo/gfp.h>
#include <zelvo/pagemap.h>

// File types of entry types 0-7 as readers see them.
static const unsigned char squashfs_filetype_table[] = {
	DT_UNKNOWN, DT_DIR, DT_REG, DT_LNK, DT_BLK, DT_CHR, DT_FIFO, DT_SOCK,
};
static_assert(sizeof(squashfs_filetype_table) == sqfs::DIR_TYPE_MAX + 1);

// Moves (*next_block, *next_offset) to the last indexed metadata block that
// begins at or before listing byte f_pos; the listing bytes skipped + 3.
// A failed index read only stops the walk early.
static int get_dir_index_using_offset(struct super_block *sb, u64 *next_block, int *next_offset, u64 index_start,
				      int index_offset, int i_count, u64 f_pos)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	struct squashfs_dir_index index;
	int length = 0;

	if (f_pos == 0)
		return 3;
	for (int i = 0; i < i_count; i++) {
		if (squashfs_read_meta(sb, &index, &index_start, &index_offset, sizeof(index)) < 0)
			break;
		u32 index_pos = le32_to_cpu(index.index);
		if (index_pos > f_pos)
			break;
		u32 size = le32_to_cpu(index.size) + 1;
		if (size > sqfs::NAME_LEN)
			break;
		if (squashfs_read_meta(sb, nullptr, &index_start, &index_offset, (int)size) < 0)
			break;
		length = (int)index_pos;
		*next_block = le32_to_cpu(index.start_block) + msblk->directory_table;
	}
	// The listing is contiguous in the decompressed metadata.
	*next_offset = (length + *next_offset) % sqfs::META_SIZE;
	return length + 3;
}

static int squashfs_iterate_dir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct super_block *sb = inode->i_super;
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	struct squashfs_inode_mem *mem = squashfs_inode(inode);
	u64 block = mem->start + msblk->directory_table;
	int offset = mem->offset, length, err;
	struct squashfs_dir_header dirh;
	auto *dire = (struct squashfs_dir_entry *)kmalloc(sizeof(struct squashfs_dir_entry) + sqfs::NAME_LEN + 1,
							  GFP_KERNEL);

	if (!dire) {
		SQFS_ERR("Failed to allocate squashfs_dir_entry");
		return 0;
	}

	// "." takes position 0 and ".." positions 1 and 2, so a reader resumed at 2 sees ".." again.
	while (ctx->pos < 3) {
		const char *name = ctx->pos == 0 ? "." : "..";
		int size = ctx->pos == 0 ? 1 : 2;
		u64 ino = ctx->pos == 0 ? inode->i_number : (u64)(unsigned int)mem->parent;
		if (!dir_emit(ctx, name, size, ino, squashfs_filetype_table[sqfs::T_DIR]))
			goto finish;
		ctx->pos += size;
	}

	length = get_dir_index_using_offset(sb, &block, &offset, mem->index_start, mem->index_offset,
					    mem->index_count, (u64)ctx->pos - 3);

	while (length < inode->i_size) {
		err = squashfs_read_meta(sb, &dirh, &block, &offset, sizeof(dirh));
		if (err < 0)
			goto failed_read;
		length += sizeof(dirh);
		u32 dir_count = le32_to_cpu(dirh.count) + 1;
		if (dir_count > sqfs::DIR_COUNT_MAX)
			goto failed_read;
		while (dir_count--) {
			err = squashfs_read_meta(sb, dire, &block, &offset, sizeof(*dire));
			if (err < 0)
				goto failed_read;
			int size = le16_to_cpu(dire->size) + 1;
			if (size > sqfs::NAME_LEN)
				goto failed_read;
			err = squashfs_read_meta(sb, dire->name, &block, &offset, size);
			if (err < 0)
				goto failed_read;
			length += (int)sizeof(*dire) + size;
			// Returned before the reader stopped.
			if (ctx->pos >= length)
				continue;
			dire->name[size] = '\0';
			unsigned int ino = le32_to_cpu(dirh.inode_number) + (s16)le16_to_cpu(dire->inode_number);
			unsigned int type = le16_to_cpu(dire->type);
			if (type > sqfs::DIR_TYPE_MAX)
				goto failed_read;
			if (!dir_emit(ctx, (const char *)dire->name, size, ino, squashfs_filetype_table[type]))
				goto finish;
			ctx->pos = length;
		}
	}

finish:
	kfree(dire);
	return 0;

failed_read:
	// The listing ends here; readers get what came before.
	SQFS_ERR("Unable to read directory block [%llx:%x]", (unsigned long long)block, offset);
	kfree(dire);
	return 0;
}

const struct file_operations squashfs_dir_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = squashfs_iterate_dir,
};
