/*
 * Budgeting so far: how many LEBs the index must be able to take, what
 * free bytes hold of file data, and the free space statfs reports.
 */
#include <zelvo/math64.h>

#include "misc.h"

/* Fewest LEBs the index may need: thrice its size (the commit writes it anew), plus its head. */
int ubifs_calc_min_idx_lebs(struct ubifs_info *c)
{
	u64 idx_size = c->bi.old_idx_sz + (u64)c->bi.idx_growth + (u64)c->bi.uncommitted_idx;

	idx_size *= 3;
	int idx_lebs = (int)div_u64(idx_size + (u64)c->idx_leb_size - 1, (u32)c->idx_leb_size) + 1;
	return max(idx_lebs, 2);
}

/* What free bytes hold of file data: each 4096-byte block costs a data node header and its share of the index. */
long long ubifs_reported_space(const struct ubifs_info *c, long long free)
{
	int f = c->fanout > 3 ? c->fanout >> 1 : 2;
	int divisor = UBIFS_MAX_DATA_NODE_SZ + 3 * c->max_idx_node_sz / (f - 1);

	return div_s64(free * UBIFS_BLOCK_SIZE, divisor);
}

/*
 * Bytes left for new nodes when the index needs min_idx_lebs LEBs: the
 * main area less what is used, the index reservation, the GC LEB, one LEB
 * per journal head, one for unbudgeted deletions, and the dead and dark
 * ends of LEBs; an index spread over more LEBs than reserved costs the
 * dark space of each extra one.
 */
long long ubifs_calc_available(const struct ubifs_info *c, int min_idx_lebs)
{
	long long available = c->main_bytes - c->lst.total_used;

	available -= (long long)(min_idx_lebs + 1 + c->jhead_cnt + 1) * c->leb_size;
	available -= c->lst.total_dead + c->lst.total_dark;
	if (c->lst.idx_lebs > min_idx_lebs)
		available -= (long long)(c->lst.idx_lebs - min_idx_lebs) * c->dark_wm;
	return available > 0 ? available : 0;
}

/* Free space for statfs, space_lock held: empty LEBs count with only their per-LEB overhead lost. */
long long ubifs_get_free_space_nolock(struct ubifs_info *c)
{
	ubifs_assert(c, c->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
	long long outstanding = c->bi.data_growth + c->bi.dd_growth;
	long long available = ubifs_calc_available(c, c->bi.min_idx_lebs);
	int rsvd = c->bi.min_idx_lebs > c->lst.idx_lebs ? c->bi.min_idx_lebs - c->lst.idx_lebs : 0;
	int lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;

	available += (long long)(lebs - rsvd) * (c->dark_wm - c->leb_overhead);
	if (available > outstanding)
		return ubifs_reported_space(c, available - outstanding);
	return 0;
}

long long ubifs_get_free_space(struct ubifs_info *c)
{
	spin_lock(&c->space_lock);
	long long free = ubifs_get_free_space_nolock(c);
	spin_unlock(&c->space_lock);
	return free;
}
