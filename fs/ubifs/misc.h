/* Small helpers of the flash file system that many of its files use. */
#pragma once

#include "ubifs.h"

/* Size of an index node with child_cnt branches. */
static inline int ubifs_idx_node_sz(const struct ubifs_info *c, int child_cnt)
{
	return UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len + c->hash_len) * child_cnt;
}

/* Branch bnum of an index node. */
static inline struct ubifs_branch *ubifs_idx_branch(const struct ubifs_info *c, const struct ubifs_idx_node *idx,
						    int bnum)
{
	return (struct ubifs_branch *)((u8 *)idx->branches +
				       (UBIFS_BRANCH_SZ + c->key_len + c->hash_len) * bnum);
}

static inline void *ubifs_idx_key(const struct ubifs_info *, const struct ubifs_idx_node *idx)
{
	return (void *)((struct ubifs_branch *)idx->branches)->key;
}

/* A write-buffer sync under its head's lock. */
static inline int ubifs_wbuf_sync(struct ubifs_wbuf *wbuf)
{
	mutex_lock(&wbuf->io_mutex);
	int err = ubifs_wbuf_sync_nolock(wbuf);
	mutex_unlock(&wbuf->io_mutex);
	return err;
}

/* The properties tree's positions, as the master node records them. */
static inline void ubifs_mst_set_lpt_pos(const struct ubifs_info *c, struct ubifs_mst_node *mst)
{
	mst->lpt_lnum = cpu_to_le32((u32)c->lpt_lnum);
	mst->lpt_offs = cpu_to_le32((u32)c->lpt_offs);
	mst->nhead_lnum = cpu_to_le32((u32)c->nhead_lnum);
	mst->nhead_offs = cpu_to_le32((u32)c->nhead_offs);
	mst->ltab_lnum = cpu_to_le32((u32)c->ltab_lnum);
	mst->ltab_offs = cpu_to_le32((u32)c->ltab_offs);
	mst->lsave_lnum = cpu_to_le32((u32)c->lsave_lnum);
	mst->lsave_offs = cpu_to_le32((u32)c->lsave_offs);
}

/* The journal LEB lnum, or null. */
struct ubifs_bud *ubifs_search_bud(struct ubifs_info *c, int lnum);
