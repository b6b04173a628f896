// Recognising root-file-system images on flash for the splitters.
#include <zelvo/mtd/mtd.h>
#include <zelvo/unaligned.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>

#include "mtdsplit.h"

int mtd_check_rootfs_magic(struct mtd_info *mtd, u64 offset, enum mtdsplit_part_type *type)
{
	u8 buf[4];
	size_t retlen;
	enum mtdsplit_part_type kind;

	// A corrected read is not trusted to name an image either.
	int ret = mtd_read(mtd, (loff_t)offset, sizeof(buf), &retlen, buf);
	if (ret)
		return ret;
	if (retlen != sizeof(buf))
		return -EIO;
	if (get_unaligned_le32(buf) == SQUASHFS_MAGIC)
		kind = MTDSPLIT_PART_TYPE_SQUASHFS;
	else if (get_unaligned_be32(buf) == JFFS2_ROOTFS_MAGIC)
		kind = MTDSPLIT_PART_TYPE_JFFS2;
	else if (get_unaligned_be32(buf) == UBI_EC_MAGIC)
		kind = MTDSPLIT_PART_TYPE_UBI;
	else
		return -EINVAL;
	if (type)
		*type = kind;
	return 0;
}

// The superblock bytes the length is read from: the magic at 0, the image length at 40.
#define SQUASHFS_SB_READ 48
#define SQUASHFS_SB_BYTES_USED 40

int mtd_get_squashfs_len(struct mtd_info *mtd, u64 offset, u64 *squashfs_len)
{
	u8 sb[SQUASHFS_SB_READ];
	size_t retlen;

	int ret = mtd_read(mtd, (loff_t)offset, sizeof(sb), &retlen, sb);
	if (ret || retlen != sizeof(sb)) {
		pr_alert("mtdsplit: error occured while reading from \"%s\"\n", mtd->name);
		return -EIO;
	}
	if (get_unaligned_le32(sb) != SQUASHFS_MAGIC) {
		pr_alert("mtdsplit: no squashfs found in \"%s\"\n", mtd->name);
		return -EINVAL;
	}
	// Only the low half of the 64-bit length counts.
	u32 len = (u32)get_unaligned_le64(sb + SQUASHFS_SB_BYTES_USED);
	if (!len) {
		pr_alert("mtdsplit: squashfs is empty in \"%s\"\n", mtd->name);
		return -ENODEV;
	}
	if (offset + len > mtd->size) {
		pr_alert("mtdsplit: squashfs has invalid size in \"%s\"\n", mtd->name);
		return -EINVAL;
	}
	*squashfs_len = len;
	return 0;
}

int mtd_find_rootfs_from(struct mtd_info *mtd, u64 from, u64 limit, u64 *ret_offset, enum mtdsplit_part_type *type)
{
	for (u64 offset = from; offset < limit; offset = mtdsplit_roundup_eb(offset + 1, mtd->erasesize)) {
		if (!mtd_check_rootfs_magic(mtd, offset, type)) {
			*ret_offset = offset;
			return 0;
		}
		// Without eraseblocks there is no further boundary to try.
		if (!mtd->erasesize)
			break;
	}
	return -ENODEV;
}
