// "uimage-fw": a firmware partition holding a boot loader image (the
// kernel) and a root file system, in either order.
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/of.h>
#include <zelvo/init.h>
#include <zelvo/unaligned.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

#include "mtdsplit.h"

// The boot loader's legacy image header, big-endian.
struct uimage_header {
	__be32 ih_magic;
	__be32 ih_hcrc;
	__be32 ih_time;
	__be32 ih_size;
	__be32 ih_load;
	__be32 ih_ep;
	__be32 ih_dcrc;
	u8 ih_os;
	u8 ih_arch;
	u8 ih_type;
	u8 ih_comp;
	u8 ih_name[32];
};
static_assert(sizeof(struct uimage_header) == 64, "uimage_header: 64 bytes");
static_assert(__builtin_offsetof(struct uimage_header, ih_size) == 12 &&
		      __builtin_offsetof(struct uimage_header, ih_os) == 28 &&
		      __builtin_offsetof(struct uimage_header, ih_type) == 30 &&
		      __builtin_offsetof(struct uimage_header, ih_name) == 32,
	      "uimage_header: field offsets");

#define UIMAGE_MAGIC 0x27051956u
#define UIMAGE_OS_KERNEL 5
#define UIMAGE_TYPE_KERNEL 2

// What a partition's node may change of the image looked for.
struct uimage_settings {
	u32 padding = 0;
	u32 magic = UIMAGE_MAGIC;
	u32 type = UIMAGE_TYPE_KERNEL;
	u32 header_offset = 0;
	u32 partition_magic = 0;
};

static struct uimage_settings uimage_read_settings(const struct device_node *np)
{
	struct uimage_settings s;

	if (!of_device_is_compatible(np, "farsimo,uimage"))
		return s;
	of_property_read_u32(np, "farsimo,padding", &s.padding);
	of_property_read_u32(np, "farsimo,ih-magic", &s.magic);
	of_property_read_u32(np, "farsimo,ih-type", &s.type);
	of_property_read_u32(np, "farsimo,offset", &s.header_offset);
	of_property_read_u32(np, "farsimo,partition-magic", &s.partition_magic);
	return s;
}

// The length of the image whose header (after its prefix) is in buf, or 0 when buf holds none.
static u64 uimage_length(const u8 *buf, const struct uimage_settings &s)
{
	const struct uimage_header *hdr = (const struct uimage_header *)(buf + s.header_offset);

	if (s.header_offset && s.partition_magic && get_unaligned_be32(buf) != s.partition_magic)
		return 0;
	if (get_unaligned_be32(&hdr->ih_magic) != s.magic || hdr->ih_os != UIMAGE_OS_KERNEL || hdr->ih_type != s.type)
		return 0;
	return sizeof(*hdr) + (u64)get_unaligned_be32(&hdr->ih_size) + s.padding + s.header_offset;
}

static int mtdsplit_parse_uimage(struct mtd_info *mtd, const struct mtd_partition **pparts,
				 struct mtd_part_parser_data *)
{
	struct uimage_settings s = uimage_read_settings(mtd->dev.of_node);
	// A prefix longer than the partition cannot hold an image in front of it.
	if (s.header_offset > mtd->size)
		return -ENODEV;
	size_t buflen = sizeof(struct uimage_header) + s.header_offset;
	struct mtd_partition *parts = (struct mtd_partition *)kcalloc(2, sizeof(*parts), GFP_KERNEL);
	u8 *buf = (u8 *)kmalloc(buflen, GFP_KERNEL);
	u64 uimage_offset = 0, uimage_size = 0, rootfs_offset, rootfs_size;
	enum mtdsplit_part_type type = MTDSPLIT_PART_TYPE_UNK;
	int ret = -ENODEV;

	if (!parts || !buf) {
		ret = -ENOMEM;
		goto fail;
	}
	for (u64 offset = 0; offset < mtd->size; offset += mtd->erasesize) {
		size_t retlen;
		u64 len = 0;

		if (!mtd_read(mtd, (loff_t)offset, buflen, &retlen, buf) && retlen == buflen)
			len = uimage_length(buf, s);
		if (len && offset + len <= mtd->size) {
			uimage_offset = offset;
			uimage_size = len;
			break;
		}
		if (!mtd->erasesize)
			break;
	}
	if (!uimage_size)
		goto fail;

	if (uimage_offset == 0) {
		ret = mtd_find_rootfs_from(mtd, uimage_size, mtd->size, &rootfs_offset, &type);
		if (ret)
			goto fail;
		rootfs_size = mtd->size - rootfs_offset;
		// The kernel piece runs up to the root file system.
		uimage_size = rootfs_offset;
	} else {
		// The image sits behind the root file system, which starts the partition.
		ret = mtd_check_rootfs_magic(mtd, 0, &type);
		if (ret)
			goto fail;
		rootfs_offset = 0;
		rootfs_size = uimage_offset;
	}
	if (!rootfs_size) {
		ret = -ENODEV;
		goto fail;
	}
	{
		// The piece at the partition's start comes first.
		struct mtd_partition *kernel = &parts[uimage_offset ? 1 : 0];
		struct mtd_partition *rootfs = &parts[uimage_offset ? 0 : 1];

		kernel->name = "kernel";
		kernel->offset = uimage_offset;
		kernel->size = uimage_size;
		rootfs->name = type == MTDSPLIT_PART_TYPE_UBI ? "ubi" : "rootfs";
		rootfs->offset = rootfs_offset;
		rootfs->size = rootfs_size;
	}
	kfree(buf);
	*pparts = parts;
	return 2;

fail:
	kfree(buf);
	kfree(parts);
	return ret;
}

static const struct of_device_id mtdsplit_uimage_of_match[] = {
	{.compatible = "denx,uimage"},
	{.compatible = "farsimo,uimage"},
	{},
};

static struct mtd_part_parser mtdsplit_uimage_parser = {
	.name = "uimage-fw",
	.of_match_table = mtdsplit_uimage_of_match,
	.parse_fn = mtdsplit_parse_uimage,
	.type = MTD_PARSER_TYPE_FIRMWARE,
};

int mtdsplit_uimage_init(void)
{
	register_mtd_parser(&mtdsplit_uimage_parser);
	return 0;
}
// After the table parsers of this level, so first in the list.
device_initcall_at(mtdsplit_uimage_init, 032);
