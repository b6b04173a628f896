/*
 * Budgeting. So far the one figure the index commit keeps up to date:
 * how many LEBs the index must be able to take.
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
