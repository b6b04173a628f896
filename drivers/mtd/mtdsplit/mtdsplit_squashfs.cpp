// "squashfs-split": the space behind the squashfs image of the root
// partition becomes "rootfs_data", the writable overlay.
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "mtdsplit.h"

static int mtdsplit_parse_squashfs(struct mtd_info *mtd, const struct mtd_partition **pparts,
				   struct mtd_part_parser_data *)
{
	u64 squashfs_len;

	int ret = mtd_get_squashfs_len(mtd, 0, &squashfs_len);
	if (ret)
		return ret;

	// The overlay starts on an eraseblock of the master, counted from this partition.
	u64 part_offset = mtd_master_offset(mtd, 0);
	u64 offset = mtdsplit_roundup_eb(part_offset + squashfs_len, mtd_master_of(mtd)->erasesize) - part_offset;
	// An image filling the partition leaves no overlay; a size of 0 would
	// read as "up to the end of the parent" and cover the partitions behind.
	if (offset >= mtd->size)
		return -ENOSPC;
	u64 size = mtdsplit_rounddown_eb(mtd->size - offset, mtd->erasesize);
	if (!size)
		return -ENOSPC;

	struct mtd_partition *part = (struct mtd_partition *)kzalloc(sizeof(*part), GFP_KERNEL);
	if (!part) {
		pr_alert("mtdsplit_squashfs: unable to allocate memory for \"%s\" partition\n", "rootfs_data");
		return -ENOMEM;
	}
	part->name = "rootfs_data";
	part->offset = offset;
	part->size = size;
	*pparts = part;
	return 1;
}

static struct mtd_part_parser mtdsplit_squashfs_parser = {
	.name = "squashfs-split",
	.parse_fn = mtdsplit_parse_squashfs,
	.type = MTD_PARSER_TYPE_ROOTFS,
};

int mtdsplit_squashfs_init(void)
{
	register_mtd_parser(&mtdsplit_squashfs_parser);
	return 0;
}
// Placed: the firmware splitter of this level registers after it, so ahead of it in the list.
subsys_initcall_at(mtdsplit_squashfs_init, 030);
