// The id, fragment and export tables: their indexes are read whole at
// mount and checked against the table behind them, so that a lookup can
// trust that every index entry names a metadata block inside the image.
#include "squashfs.h"

#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

int squashfs_id_lookup(struct super_block *sb, unsigned int index, unsigned int *id)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	u64 bytes = (u64)index * sizeof(u32);
	int offset = sqfs::table_offset(bytes);
	__le32 value;

	if (index >= msblk->ids)
		return -EINVAL;
	u64 block = le64_to_cpu(msblk->id_table[sqfs::table_block(bytes)]);
	int err = squashfs_read_meta(sb, &value, &block, &offset, sizeof(value));
	if (err < 0)
		return err;
	*id = le32_to_cpu(value);
	return 0;
}

int squashfs_fragment_lookup(struct super_block *sb, unsigned int fragment, u64 *block)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	u64 bytes = (u64)fragment * sizeof(struct sqfs_fragment_rec);
	int offset = sqfs::table_offset(bytes);
	struct sqfs_fragment_rec rec;

	if (fragment >= msblk->fragments)
		return -EIO;
	u64 index = le64_to_cpu(msblk->fragment_index[sqfs::table_block(bytes)]);
	int err = squashfs_read_meta(sb, &rec, &index, &offset, sizeof(rec));
	if (err < 0)
		return err;
	*block = le64_to_cpu(rec.block);
	u32 length_word = le32_to_cpu(rec.length_word);
	// Bits 25-31 are no part of a length word: a corrupt entry.
	return squashfs_block_size(length_word);
}

/*
 * The index of a table of count entries of entry_size bytes at start. With
 * exact, it must fill the gap up to bound, its entries must rise by at
 * most one metadata block (and its header) each and the last must lie
 * within one block below start; else it must only end by bound and its
 * first entry lie below start.
 */
__le64 *squashfs_read_index(struct super_block *sb, u64 start, u64 bound, u64 count, unsigned int entry_size,
			    bool exact)
{
	u64 length = sqfs::table_index_bytes(count * entry_size);
	constexpr u64 STEP_MAX = sqfs::META_SIZE + 2;

	if (count == 0)
		return (__le64 *)ERR_PTR(-EINVAL);
	if (exact ? (bound < start || length != bound - start) : (start > bound || length > bound - start))
		return (__le64 *)ERR_PTR(-EINVAL);
	if (length > 0x7fffffff)
		return (__le64 *)ERR_PTR(-EINVAL);
	auto *table = (__le64 *)squashfs_read_full_table(sb, start, (int)length);
	if (IS_ERR(table))
		return table;
	unsigned int n = (unsigned int)(length / sizeof(u64));
	if (exact) {
		for (unsigned int i = 0; i + 1 < n; i++) {
			u64 a = le64_to_cpu(table[i]), b = le64_to_cpu(table[i + 1]);
			if (a >= b || b - a > STEP_MAX)
				goto bad;
		}
		u64 last = le64_to_cpu(table[n - 1]);
		if (last >= start || start - last > STEP_MAX)
			goto bad;
	} else if (le64_to_cpu(table[0]) >= start) {
		goto bad;
	}
	return table;

bad:
	kfree(table);
	return (__le64 *)ERR_PTR(-EINVAL);
}
