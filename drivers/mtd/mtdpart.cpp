// Partitions of MTD devices. No partition parser is registered and no
// table can be built yet, so a master always registers whole.
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

int parse_mtd_partitions(struct mtd_info *, const char *const *, struct mtd_part_parser_data *) { return 0; }

int add_mtd_partitions(struct mtd_info *, const struct mtd_partition *, int) { return -EOPNOTSUPP; }

int del_mtd_partitions(struct mtd_info *mtd)
{
	pr_info("Deleting MTD partitions on \"%s\":\n", mtd->name);
	return 0;
}

void mtd_part_free(struct mtd_info *mtd)
{
	WARN_ON(!list_empty(&mtd->part.node));
	kfree(mtd->name);
	kfree(mtd);
}
