// "dedozo-fw": a 512-byte firmware header in front of the kernel names
// the kernel's length and where the root file system starts.
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/of.h>
#include <zelvo/init.h>
#include <zelvo/unaligned.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

#include "mtdsplit.h"

#define DEDOZO_HEADER_SIZE 512
// Where the kernel offset, kernel length and root offset stand (big-endian, one after another).
#define DEDOZO_V1_FIELDS 128
#define DEDOZO_V2_FIELDS 116
// Where the root file system is looked for when the header's offset holds none.
#define DEDOZO_ROOTFS_SEARCH_FROM 0x80000

static int mtdsplit_parse_dedozo(struct mtd_info *mtd, const struct mtd_partition **pparts,
				 struct mtd_part_parser_data *)
{
	size_t retlen;
	u8 *hdr = (u8 *)kmalloc(DEDOZO_HEADER_SIZE, GFP_KERNEL);

	if (!hdr)
		return -ENOMEM;
	int ret = mtd_read(mtd, 0, DEDOZO_HEADER_SIZE, &retlen, hdr);
	if (!ret && retlen != DEDOZO_HEADER_SIZE)
		ret = -EIO;
	u32 version = get_unaligned_le32(hdr);
	unsigned int fields = version == 1 ? DEDOZO_V1_FIELDS : DEDOZO_V2_FIELDS;
	u32 kernel_ofs = get_unaligned_be32(hdr + fields);
	u32 kernel_len = get_unaligned_be32(hdr + fields + 4);
	u64 rootfs_ofs = get_unaligned_be32(hdr + fields + 8);
	kfree(hdr);
	if (ret)
		return ret;
	if (version < 1 || version > 3 || kernel_ofs != DEDOZO_HEADER_SIZE)
		return -EINVAL;
	// Counted wide, so that a huge length cannot wrap into a small kernel.
	u64 kernel_size = (u64)DEDOZO_HEADER_SIZE + kernel_len;
	if (kernel_size > mtd->size)
		return -EINVAL;

	if (mtd_check_rootfs_magic(mtd, rootfs_ofs, nullptr)) {
		ret = mtd_find_rootfs_from(mtd, DEDOZO_ROOTFS_SEARCH_FROM, mtd->size, &rootfs_ofs, nullptr);
		if (ret)
			return ret;
	}

	struct mtd_partition *parts = (struct mtd_partition *)kcalloc(2, sizeof(*parts), GFP_KERNEL);
	if (!parts)
		return -ENOMEM;
	parts[0].name = "kernel";
	parts[0].offset = 0;
	parts[0].size = kernel_size;
	parts[1].name = "rootfs";
	parts[1].offset = rootfs_ofs;
	parts[1].size = mtd->size - rootfs_ofs;
	*pparts = parts;
	return 2;
}

static const struct of_device_id mtdsplit_dedozo_of_match[] = {
	{.compatible = "dedozo,firmware"},
	{},
};

static struct mtd_part_parser mtdsplit_dedozo_parser = {
	.name = "dedozo-fw",
	.of_match_table = mtdsplit_dedozo_of_match,
	.parse_fn = mtdsplit_parse_dedozo,
	.type = MTD_PARSER_TYPE_FIRMWARE,
};

int mtdsplit_dedozo_init(void)
{
	register_mtd_parser(&mtdsplit_dedozo_parser);
	return 0;
}
subsys_initcall_at(mtdsplit_dedozo_init, 031);
