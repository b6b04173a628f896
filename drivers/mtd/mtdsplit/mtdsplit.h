// What the firmware-image splitters share: recognising root-file-system
// images by their first bytes, the length of a squashfs image, and their
// start-up calls.
#pragma once

#include <zelvo/types.h>

struct mtd_info;

// Kinds of root-file-system image.
enum mtdsplit_part_type {
	MTDSPLIT_PART_TYPE_UNK = 0,
	MTDSPLIT_PART_TYPE_SQUASHFS = 1,
	MTDSPLIT_PART_TYPE_JFFS2 = 2,
	MTDSPLIT_PART_TYPE_UBI = 3,
};

// The squashfs superblock's magic read little-endian ("hsqs"), the JFFS2
// node magic with its node type and the UBI erase-counter magic ("UBI#")
// read big-endian.
#define SQUASHFS_MAGIC 0x73717368u
#define JFFS2_ROOTFS_MAGIC 0x19852003u
#define UBI_EC_MAGIC 0x55424923u

// 0 with the kind (type may be none), -EINVAL for no known image, -EIO on
// a short read, or the read's error (a corrected read counts as failed).
int mtd_check_rootfs_magic(struct mtd_info *mtd, u64 offset, enum mtdsplit_part_type *type);
// 0 with the length of the squashfs image at offset, or an error (logged).
int mtd_get_squashfs_len(struct mtd_info *mtd, u64 offset, u64 *squashfs_len);
// 0 with the first offset in [from, limit) holding a known image, tried
// at from and then at every eraseblock boundary; else -ENODEV.
int mtd_find_rootfs_from(struct mtd_info *mtd, u64 from, u64 limit, u64 *ret_offset, enum mtdsplit_part_type *type);

// x rounded up and down to the device's eraseblock (unchanged without one).
static inline u64 mtdsplit_roundup_eb(u64 x, u32 erasesize)
{
	return erasesize ? (x + erasesize - 1) / erasesize * erasesize : x;
}
static inline u64 mtdsplit_rounddown_eb(u64 x, u32 erasesize) { return erasesize ? x / erasesize * erasesize : x; }

// Start-up: "squashfs-split" and "dedozo-fw" at the subsystem level,
// "uimage-fw" at the device level after the table parsers.
int mtdsplit_squashfs_init(void);
int mtdsplit_dedozo_init(void);
int mtdsplit_uimage_init(void);
