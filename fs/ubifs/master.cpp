/*
 * The master node: stored twice, in LEBs 1 and 2, as a series of slots
 * that each write appends to (LEB 1 first, so it is never older than
 * LEB 2); the last node of each LEB is the current one. Mount reads both
 * copies, hands disagreeing or damaged ones to recovery, loads the fields
 * and validates them.
 */
#include <zelvo/slab.h>

#include "misc.h"

int ubifs_compare_master_node(struct ubifs_info *, const void *m1, const void *m2)
{
	/* Each copy has its own header; the authentication area is not compared either. */
	int ret = memcmp((const u8 *)m1 + UBIFS_CH_SZ, (const u8 *)m2 + UBIFS_CH_SZ, 296 - UBIFS_CH_SZ);
	if (ret)
		return ret;
	return memcmp((const u8 *)m1 + 360, (const u8 *)m2 + 360, UBIFS_MST_NODE_SZ - 360);
}

/* The last node of a master LEB; -EINVAL when it is not a master node. */
static int last_master(struct ubifs_info *c, struct ubifs_scan_leb *sleb, int lnum, struct ubifs_scan_node **out)
{
	struct ubifs_scan_node *snod = list_last_entry(&sleb->nodes, struct ubifs_scan_node, list);

	if (snod->type != UBIFS_MST_NODE) {
		ubifs_err(c, "unexpected node type %d master LEB %d:%d", snod->type, lnum, snod->offs);
		return -EINVAL;
	}
	*out = snod;
	return 0;
}

/* Both copies into mst_node: 0 when they agree, -EUCLEAN for recovery, or an error. */
static int scan_for_master(struct ubifs_info *c)
{
	struct ubifs_scan_node *snod;
	int nodes_cnt, offs = 0, err;

	struct ubifs_scan_leb *sleb = ubifs_scan(c, UBIFS_MST_LNUM, 0, c->sbuf, 1);
	if (IS_ERR(sleb))
		return (int)PTR_ERR(sleb);
	nodes_cnt = sleb->nodes_cnt;
	if (nodes_cnt > 0) {
		err = last_master(c, sleb, UBIFS_MST_LNUM, &snod);
		if (err) {
			ubifs_scan_destroy(sleb);
			return err;
		}
		memcpy(c->mst_node, snod->node, (size_t)snod->len);
		offs = snod->offs;
	}
	ubifs_scan_destroy(sleb);

	sleb = ubifs_scan(c, UBIFS_MST_LNUM + 1, 0, c->sbuf, 1);
	if (IS_ERR(sleb))
		return (int)PTR_ERR(sleb);
	err = -EUCLEAN;
	if (sleb->nodes_cnt == nodes_cnt && nodes_cnt) {
		int e = last_master(c, sleb, UBIFS_MST_LNUM + 1, &snod);
		if (e)
			err = e;
		else if (snod->offs == offs && !ubifs_compare_master_node(c, c->mst_node, snod->node)) {
			c->mst_offs = offs;
			err = 0;
		}
	}
	ubifs_scan_destroy(sleb);
	return err;
}

static bool pos_bad(int offs, int len, int limit) { return offs < 0 || (long long)offs + len > limit; }

/* Whether a + b > limit, exactly: two space totals off the medium may add past 64 bits. */
static bool sum_exceeds(long long a, long long b, long long limit)
{
	long long sum;

	if (__builtin_add_overflow(a, b, &sum))
		return a > 0;
	return sum > limit;
}

/* The number of the first check the loaded master node fails, or 0. */
static int validate_master(const struct ubifs_info *c)
{
	long long main_sz = (long long)c->main_lebs * c->leb_size;
	const struct ubifs_lp_stats *lst = &c->lst;

	if (c->max_sqnum >= SQNUM_WATERMARK)
		return 1;
	if (c->cmt_no >= c->max_sqnum)
		return 2;
	if (c->highest_inum >= INUM_WATERMARK)
		return 3;
	if (c->lhead_lnum < UBIFS_LOG_LNUM || c->lhead_lnum >= UBIFS_LOG_LNUM + c->log_lebs || c->lhead_offs < 0 ||
	    c->lhead_offs >= c->leb_size || (c->lhead_offs & (c->min_io_size - 1)))
		return 4;
	if (c->zroot.lnum >= c->leb_cnt || c->zroot.lnum < c->main_first || c->zroot.offs >= c->leb_size ||
	    (c->zroot.offs & 7))
		return 5;
	if (c->zroot.len < c->ranges[UBIFS_IDX_NODE].min_len || c->zroot.len > c->ranges[UBIFS_IDX_NODE].max_len)
		return 6;
	if (c->gc_lnum >= c->leb_cnt || c->gc_lnum < c->main_first)
		return 7;
	if (c->ihead_lnum >= c->leb_cnt || c->ihead_lnum < c->main_first || (c->ihead_offs % c->min_io_size) ||
	    c->ihead_offs < 0 || c->ihead_offs > c->leb_size || (c->ihead_offs & 7))
		return 8;
	// Unsigned: an index size past 2^63 is no negative size.
	if ((c->bi.old_idx_sz & 7) || c->bi.old_idx_sz >= (unsigned long long)main_sz)
		return 9;
	if (c->lpt_lnum < c->lpt_first || c->lpt_lnum > c->lpt_last || pos_bad(c->lpt_offs, c->nnode_sz, c->leb_size))
		return 10;
	if (c->nhead_lnum < c->lpt_first || c->nhead_lnum > c->lpt_last || c->nhead_offs < 0 ||
	    (c->nhead_offs % c->min_io_size) || c->nhead_offs > c->leb_size)
		return 11;
	if (c->ltab_lnum < c->lpt_first || c->ltab_lnum > c->lpt_last || pos_bad(c->ltab_offs, c->ltab_sz, c->leb_size))
		return 12;
	if (c->big_lpt && (c->lsave_lnum < c->lpt_first || c->lsave_lnum > c->lpt_last ||
			   pos_bad(c->lsave_offs, c->lsave_sz, c->leb_size)))
		return 13;
	if (c->lscan_lnum < c->main_first || c->lscan_lnum >= c->leb_cnt)
		return 14;
	if (lst->empty_lebs < 0 || lst->empty_lebs > c->main_lebs - 2)
		return 15;
	if (lst->idx_lebs < 0 || lst->idx_lebs > c->main_lebs - 1)
		return 16;
	if (lst->total_free < 0 || lst->total_free > main_sz || (lst->total_free & 7))
		return 17;
	if (lst->total_dirty < 0 || (lst->total_dirty & 7))
		return 18;
	if (lst->total_used < 0 || (lst->total_used & 7))
		return 19;
	// Free space and the index size are within the main area (checks 17 and
	// 9), so the limits below stay in range.
	if (sum_exceeds(lst->total_dirty, lst->total_used, main_sz - lst->total_free))
		return 20;
	if (sum_exceeds(lst->total_dead, lst->total_dark, main_sz - lst->total_used - (long long)c->bi.old_idx_sz))
		return 21;
	if (lst->total_dead < 0 || lst->total_dead > lst->total_free + lst->total_dirty || (lst->total_dead & 7))
		return 22;
	if (lst->total_dark < 0 || lst->total_dark > lst->total_free + lst->total_dirty || (lst->total_dark & 7))
		return 23;
	return 0;
}

/* The fields the rest of the mount takes from the master node. */
static void load_master(struct ubifs_info *c)
{
	const struct ubifs_mst_node *m = c->mst_node;

	c->max_sqnum = le64_to_cpu(m->ch.sqnum);
	c->highest_inum = (unsigned long)(u32)le64_to_cpu(m->highest_inum);
	c->cmt_no = le64_to_cpu(m->cmt_no);
	c->zroot.lnum = (int)le32_to_cpu(m->root_lnum);
	c->zroot.offs = (int)le32_to_cpu(m->root_offs);
	c->zroot.len = (int)le32_to_cpu(m->root_len);
	c->lhead_lnum = (int)le32_to_cpu(m->log_lnum);
	c->gc_lnum = (int)le32_to_cpu(m->gc_lnum);
	c->ihead_lnum = (int)le32_to_cpu(m->ihead_lnum);
	c->ihead_offs = (int)le32_to_cpu(m->ihead_offs);
	c->bi.old_idx_sz = le64_to_cpu(m->index_size);
	c->lpt_lnum = (int)le32_to_cpu(m->lpt_lnum);
	c->lpt_offs = (int)le32_to_cpu(m->lpt_offs);
	c->nhead_lnum = (int)le32_to_cpu(m->nhead_lnum);
	c->nhead_offs = (int)le32_to_cpu(m->nhead_offs);
	c->ltab_lnum = (int)le32_to_cpu(m->ltab_lnum);
	c->ltab_offs = (int)le32_to_cpu(m->ltab_offs);
	c->lsave_lnum = (int)le32_to_cpu(m->lsave_lnum);
	c->lsave_offs = (int)le32_to_cpu(m->lsave_offs);
	c->lscan_lnum = (int)le32_to_cpu(m->lscan_lnum);
	c->lst.empty_lebs = (int)le32_to_cpu(m->empty_lebs);
	c->lst.idx_lebs = (int)le32_to_cpu(m->idx_lebs);
	c->lst.total_free = (long long)le64_to_cpu(m->total_free);
	c->lst.total_dirty = (long long)le64_to_cpu(m->total_dirty);
	c->lst.total_used = (long long)le64_to_cpu(m->total_used);
	c->lst.total_dead = (long long)le64_to_cpu(m->total_dead);
	c->lst.total_dark = (long long)le64_to_cpu(m->total_dark);
	c->calc_idx_sz = (long long)c->bi.old_idx_sz;
	c->no_orphs = !!(m->flags & cpu_to_le32(UBIFS_MST_NO_ORPHS));
}

int ubifs_read_master(struct ubifs_info *c)
{
	c->mst_node = (struct ubifs_mst_node *)kzalloc((size_t)c->mst_node_alsz, GFP_KERNEL);
	if (!c->mst_node)
		return -ENOMEM;

	int err = scan_for_master(c);
	if (err == -EUCLEAN)
		err = ubifs_recover_master_node(c);
	if (err)
		return err;

	c->mst_node->flags &= cpu_to_le32(~(u32)UBIFS_MST_RCVRY);
	load_master(c);

	int recorded = (int)le32_to_cpu(c->mst_node->leb_cnt);
	if (recorded != c->leb_cnt) {
		if (c->leb_cnt < recorded || c->leb_cnt < UBIFS_MIN_LEB_CNT) {
			ubifs_err(c, "bad leb_cnt on master node");
			ubifs_dump_node(c, c->mst_node, c->mst_node_alsz);
			return -EINVAL;
		}
		/* The volume grew: the new LEBs are empty. */
		int growth = c->leb_cnt - recorded;
		c->lst.empty_lebs += growth;
		c->lst.total_free += (long long)growth * c->leb_size;
		c->lst.total_dark += (long long)growth * c->dark_wm;
		c->mst_node->leb_cnt = cpu_to_le32((u32)c->leb_cnt);
		c->mst_node->empty_lebs = cpu_to_le32((u32)c->lst.empty_lebs);
		c->mst_node->total_free = cpu_to_le64((u64)c->lst.total_free);
		c->mst_node->total_dark = cpu_to_le64((u64)c->lst.total_dark);
	}

	int check = validate_master(c);
	if (check) {
		ubifs_err(c, "bad master node at offset %d error %d", c->mst_offs, check);
		ubifs_dump_node(c, c->mst_node, c->mst_node_alsz);
		return -EINVAL;
	}
	return dbg_old_index_check_init(c, &c->zroot);
}

int ubifs_write_master(struct ubifs_info *c)
{
	const int hmac_offs = (int)offsetof(struct ubifs_mst_node, hmac);
	int lnum = UBIFS_MST_LNUM, err;

	ubifs_assert(c, !c->ro_media && !c->ro_mount);
	if (c->ro_error)
		return -EROFS;

	int offs = c->mst_offs + c->mst_node_alsz;
	if (offs + UBIFS_MST_NODE_SZ > c->leb_size) {
		err = ubifs_leb_unmap(c, lnum);
		if (err)
			return err;
		offs = 0;
	}
	c->mst_offs = offs;
	c->mst_node->highest_inum = cpu_to_le64((u64)c->highest_inum);

	err = ubifs_write_node_hmac(c, c->mst_node, UBIFS_MST_NODE_SZ, lnum, offs, hmac_offs);
	if (err)
		return err;
	lnum += 1;
	if (offs == 0) {
		err = ubifs_leb_unmap(c, lnum);
		if (err)
			return err;
	}
	return ubifs_write_node_hmac(c, c->mst_node, UBIFS_MST_NODE_SZ, lnum, offs, hmac_offs);
}
