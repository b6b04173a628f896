// Test image: the flash file system's node layer on the board's UBI
// volume "rootfs" (an image of the independent mkfs.ubifs). After start-up
// has attached the flash, the superblock node is read and checked, and
// every other LEB outside the bit-packed LEB properties area is scanned;
// the node count must equal the one recorded from the format alone when
// the image was made.
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/log2.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/mtd/ubi.h>

#include "ubifs_count.h"
#include "../../../../fs/ubifs/key.h"
#include "../../../../fs/ubifs/misc.h"

static int ubifs_image_count(struct ubifs_info *c, void *sbuf)
{
	struct ubifs_sb_node *sup = (struct ubifs_sb_node *)sbuf;
	int err = ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);

	if (err)
		return err;
	int leb_cnt = (int)le32_to_cpu(sup->leb_cnt);
	c->log_lebs = (int)le32_to_cpu(sup->log_lebs);
	c->lpt_lebs = (int)le32_to_cpu(sup->lpt_lebs);
	c->lpt_first = UBIFS_LOG_LNUM + c->log_lebs;
	c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
	c->fanout = (int)le32_to_cpu(sup->fanout);
	ubifs_init_node_ranges(c);

	int nodes = 1;
	for (int lnum = 1; lnum < leb_cnt; lnum++) {
		if (lnum >= c->lpt_first && lnum <= c->lpt_last)
			continue;
		struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, sbuf, 0);
		if (IS_ERR(sleb)) {
			pr_info("ubifs-scan: LEB %d: %ld\n", lnum, PTR_ERR(sleb));
			return (int)PTR_ERR(sleb);
		}
		nodes += sleb->nodes_cnt;
		ubifs_scan_destroy(sleb);
	}
	return nodes;
}

static int __init ubifs_image_scan(void)
{
	struct ubi_volume_desc *desc = ubi_open_volume_nm(0, "rootfs", UBI_READONLY);

	if (IS_ERR(desc)) {
		pr_info("ubifs-scan: open rootfs %ld\n", PTR_ERR(desc));
		return 0;
	}
	struct ubifs_info *c = (struct ubifs_info *)kzalloc(sizeof(*c), GFP_KERNEL);
	void *sbuf = nullptr;
	if (!c)
		goto out;
	c->ubi = desc;
	ubi_get_volume_info(desc, &c->vi);
	if (ubi_get_device_info(c->vi.ubi_num, &c->di))
		goto out;
	spin_lock_init(&c->cnt_lock);
	c->leb_cnt = c->vi.size;
	c->leb_size = c->vi.usable_leb_size;
	c->leb_start = c->di.leb_start;
	c->min_io_size = c->di.min_io_size < 8 ? 8 : c->di.min_io_size;
	c->min_io_shift = ilog2(c->min_io_size);
	c->max_write_size = c->di.max_write_size < c->min_io_size ? c->min_io_size : c->di.max_write_size;
	c->max_write_shift = ilog2(c->max_write_size);
	c->key_len = UBIFS_SK_LEN;
	c->key_hash = key_r5_hash;
	c->fanout = 8;
	c->ro_mount = 1;
	c->assert_action = ASSACT_REPORT;
	ubifs_init_node_ranges(c);
	pr_info("ubifs-scan: volume %s, LEB size %d, minimal unit %d\n", c->vi.name, c->leb_size, c->min_io_size);

	sbuf = vmalloc(c->leb_size);
	if (sbuf) {
		int nodes = ubifs_image_count(c, sbuf);
		if (nodes == UBIFS_RECORDED_NODES)
			pr_info("ubifs-scan: %d nodes ok\n", nodes);
		else
			pr_info("ubifs-scan: %d nodes, %d recorded\n", nodes, UBIFS_RECORDED_NODES);
	}
out:
	vfree(sbuf);
	kfree(c);
	ubi_close_volume(desc);
	return 0;
}
late_initcall_sync(ubifs_image_scan);
