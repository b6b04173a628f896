/*
 * Finding LEBs: space for the journal heads, the dirtiest LEB for garbage
 * collection, and LEBs for the index commit. The category heaps and lists
 * come first, then records that fell out of full heaps, and only then a
 * scan of the properties tree from after where the last one stopped. Every
 * LEB handed out is marked taken; LEBs the index reservation needs are
 * never given to data.
 */
#include <zelvo/sort.h>

#include "misc.h"

/* What the tree-scan callbacks share. */
struct scan_data {
	int min_space;
	int pick_free;
	int lnum;
	int exclude_index;
};

/* A record the scan found is worth keeping in memory if it would sit in a category with room. */
static bool valuable(struct ubifs_info *c, const struct ubifs_lprops *lprops)
{
	int n, cat = lprops->flags & LPROPS_CAT_MASK;

	switch (cat) {
	case LPROPS_DIRTY:
	case LPROPS_DIRTY_IDX:
	case LPROPS_FREE: {
		struct ubifs_lpt_heap *heap = &c->lpt_heap[cat - 1];
		if (heap->cnt < heap->max_cnt)
			return true;
		return lprops->free + lprops->dirty >= c->dark_wm;
	}
	case LPROPS_EMPTY:
		n = c->lst.empty_lebs + c->freeable_cnt - c->lst.taken_empty_lebs;
		return n < c->lsave_cnt;
	case LPROPS_FREEABLE:
	case LPROPS_FRDI_IDX:
		return true;
	default:
		return false;
	}
}

/* The common head of every callback: keep the record if worth it, skip taken ones. */
static int scan_keep(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree, bool *skip)
{
	int ret = 0;

	if (!in_tree && valuable(c, lprops))
		ret |= LPT_SCAN_ADD;
	*skip = (lprops->flags & LPROPS_TAKEN) != 0;
	return ret;
}

static int found(struct scan_data *data, const struct ubifs_lprops *lprops, int ret)
{
	data->lnum = lprops->lnum;
	return ret | LPT_SCAN_ADD | LPT_SCAN_STOP;
}

/* Scans the whole tree from after lscan_lnum; the found LEB's writable record, or an error. */
static const struct ubifs_lprops *scan_for(struct ubifs_info *c, ubifs_lpt_scan_callback cb, struct scan_data *data)
{
	data->lnum = -1;
	int err = ubifs_lpt_scan_nolock(c, -1, c->lscan_lnum, cb, data);
	if (err)
		return (const struct ubifs_lprops *)ERR_PTR(err);
	ubifs_assert(c, data->lnum >= c->main_first && data->lnum < c->leb_cnt);
	c->lscan_lnum = data->lnum;
	return ubifs_lpt_lookup_dirty(c, data->lnum);
}

static int dirty_cb(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree, void *d)
{
	auto *data = (struct scan_data *)d;
	bool skip;
	int ret = scan_keep(c, lprops, in_tree, &skip);

	if (skip || lprops->free + lprops->dirty < data->min_space)
		return ret;
	if (data->exclude_index && (lprops->flags & LPROPS_INDEX))
		return ret;
	if (lprops->free + lprops->dirty == c->leb_size) {
		if (!data->pick_free)
			return ret;
	} else if (lprops->dirty < c->dead_wm) {
		return ret;
	}
	return found(data, lprops, ret);
}

/* LEBs the index reservation still needs beyond what the index has. */
static int rsvd_idx_lebs(struct ubifs_info *c)
{
	return c->bi.min_idx_lebs > c->lst.idx_lebs ? c->bi.min_idx_lebs - c->lst.idx_lebs : 0;
}

static int avail_lebs(struct ubifs_info *c)
{
	return c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
}

/* A LEB to garbage-collect from the heaps, the lists or the tree. */
static const struct ubifs_lprops *do_find_dirty_lprops(struct ubifs_info *c, int min_space, int pick_free,
						       int exclude_index)
{
	const struct ubifs_lprops *lp = nullptr, *idx_lp = nullptr;
	struct ubifs_lpt_heap *heap;

	heap = &c->lpt_heap[LPROPS_DIRTY_IDX - 1];
	if (!exclude_index && heap->cnt) {
		idx_lp = heap->arr[0];
		int sum = idx_lp->free + idx_lp->dirty;
		if (sum < min_space || sum < c->half_leb_size)
			idx_lp = nullptr;
	}
	heap = &c->lpt_heap[LPROPS_DIRTY - 1];
	if (heap->cnt) {
		lp = heap->arr[0];
		if (lp->dirty + lp->free < min_space)
			lp = nullptr;
	}
	if (idx_lp && lp) {
		if (idx_lp->free + idx_lp->dirty >= lp->free + lp->dirty)
			lp = idx_lp;
	} else if (idx_lp) {
		lp = idx_lp;
	}
	if (lp) {
		ubifs_assert(c, lp->free + lp->dirty >= c->dead_wm);
		return lp;
	}

	heap = &c->lpt_heap[LPROPS_FREE - 1];
	for (int i = 0; i < heap->cnt; i++) {
		lp = heap->arr[i];
		if (lp->free + lp->dirty < min_space || lp->dirty < c->dead_wm)
			continue;
		return lp;
	}
	struct ubifs_lprops *u;
	list_for_each_entry(u, &c->uncat_list, list) {
		if (u->flags & LPROPS_TAKEN)
			continue;
		if (u->free + u->dirty < min_space)
			continue;
		if (exclude_index && (u->flags & LPROPS_INDEX))
			continue;
		if (u->dirty < c->dead_wm)
			continue;
		return u;
	}
	if (c->pnodes_have >= c->pnode_cnt)
		return (const struct ubifs_lprops *)ERR_PTR(-ENOSPC);

	struct scan_data data = { min_space, pick_free, -1, exclude_index };
	return scan_for(c, dirty_cb, &data);
}

int ubifs_find_dirty_leb(struct ubifs_info *c, struct ubifs_lprops *ret_lp, int min_space, int pick_free)
{
	int err = 0, exclude_index = pick_free == 2;
	const struct ubifs_lprops *lp = nullptr;

	ubifs_get_lprops(c);

	if (pick_free) {
		int rsvd;
		spin_lock(&c->space_lock);
		if (c->bi.min_idx_lebs >= c->lst.idx_lebs) {
			rsvd = c->bi.min_idx_lebs - c->lst.idx_lebs;
			exclude_index = 1;
		} else {
			rsvd = 0;
		}
		int avail = avail_lebs(c);
		spin_unlock(&c->space_lock);
		if (rsvd < avail) {
			lp = ubifs_fast_find_empty(c);
			if (!lp)
				lp = ubifs_fast_find_freeable(c);
			if (lp)
				goto found;
		} else {
			/* Free LEBs must stay for the index. */
			pick_free = 0;
		}
	} else {
		spin_lock(&c->space_lock);
		exclude_index = c->bi.min_idx_lebs >= c->lst.idx_lebs;
		spin_unlock(&c->space_lock);
	}

	lp = do_find_dirty_lprops(c, min_space, pick_free, exclude_index);
	if (IS_ERR(lp)) {
		err = (int)PTR_ERR(lp);
		goto out;
	}
found:
	lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
	if (IS_ERR(lp)) {
		err = (int)PTR_ERR(lp);
		goto out;
	}
	memcpy(ret_lp, lp, sizeof(*ret_lp));
out:
	ubifs_release_lprops(c);
	return err;
}

static int free_space_cb(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree, void *d)
{
	auto *data = (struct scan_data *)d;
	bool skip;
	int ret = scan_keep(c, lprops, in_tree, &skip);

	if (skip || (lprops->flags & LPROPS_INDEX))
		return ret;
	if (lprops->free < data->min_space)
		return ret;
	if (!data->pick_free && lprops->free == c->leb_size)
		return ret;
	/*
	 * Only free and dirty space: it may be unmapped already, or its dirt
	 * may come from nodes still in a write-buffer. Not for a journal head.
	 */
	if (lprops->free + lprops->dirty == c->leb_size && lprops->dirty > 0)
		return ret;
	return found(data, lprops, ret);
}

static const struct ubifs_lprops *do_find_free_space(struct ubifs_info *c, int min_space, int pick_free,
						     int squeeze)
{
	const struct ubifs_lprops *lp;

	if (squeeze) {
		lp = ubifs_fast_find_free(c);
		if (lp && lp->free >= min_space)
			return lp;
	}
	if (pick_free) {
		lp = ubifs_fast_find_empty(c);
		if (lp)
			return lp;
	}
	if (!squeeze) {
		lp = ubifs_fast_find_free(c);
		if (lp && lp->free >= min_space)
			return lp;
	}
	struct ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_DIRTY - 1];
	for (int i = 0; i < heap->cnt; i++) {
		lp = heap->arr[i];
		if (lp->free >= min_space)
			return lp;
	}
	struct ubifs_lprops *u;
	list_for_each_entry(u, &c->uncat_list, list) {
		if (u->flags & (LPROPS_TAKEN | LPROPS_INDEX))
			continue;
		if (u->free >= min_space)
			return u;
	}
	if (c->pnodes_have >= c->pnode_cnt)
		return (const struct ubifs_lprops *)ERR_PTR(-ENOSPC);

	struct scan_data data = { min_space, pick_free, -1, 0 };
	return scan_for(c, free_space_cb, &data);
}

int ubifs_find_free_space(struct ubifs_info *c, int min_space, int *offs, int squeeze)
{
	int lnum, err, pick_free = 0;

	ubifs_get_lprops(c);

	spin_lock(&c->space_lock);
	if (rsvd_idx_lebs(c) < avail_lebs(c) && c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
		pick_free = 1;
		/* Reserved now, so that a racing budget does not count it. */
		c->lst.taken_empty_lebs += 1;
	}
	spin_unlock(&c->space_lock);

	const struct ubifs_lprops *lp = do_find_free_space(c, min_space, pick_free, squeeze);
	if (pick_free) {
		spin_lock(&c->space_lock);
		c->lst.taken_empty_lebs -= 1;
		spin_unlock(&c->space_lock);
	}
	if (IS_ERR(lp)) {
		err = (int)PTR_ERR(lp);
		goto out;
	}

	lnum = lp->lnum;
	lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
	if (IS_ERR(lp)) {
		err = (int)PTR_ERR(lp);
		goto out;
	}
	*offs = c->leb_size - lp->free;
	ubifs_release_lprops(c);

	if (*offs == 0) {
		/* An empty LEB may still be mapped (unclean unmount, or kept by the commit). */
		err = ubifs_leb_unmap(c, lnum);
		if (err)
			return err;
	}
	ubifs_assert(c, *offs <= c->leb_size - min_space);
	return lnum;

out:
	ubifs_release_lprops(c);
	return err;
}

static int find_idx_cb(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree, void *d)
{
	auto *data = (struct scan_data *)d;
	bool skip;
	int ret = scan_keep(c, lprops, in_tree, &skip);

	if (skip || (lprops->flags & LPROPS_INDEX))
		return ret;
	if (lprops->free + lprops->dirty != c->leb_size)
		return ret;
	return found(data, lprops, ret);
}

int ubifs_find_free_leb_for_idx(struct ubifs_info *c)
{
	const struct ubifs_lprops *lp;
	int lnum, err;

	ubifs_get_lprops(c);

	lp = ubifs_fast_find_empty(c);
	if (!lp)
		lp = ubifs_fast_find_freeable(c);
	if (!lp) {
		if (c->in_a_category_cnt != c->main_lebs || c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
			ubifs_assert(c, c->freeable_cnt == 0);
			struct scan_data data = { 0, 0, -1, 0 };
			lp = scan_for(c, find_idx_cb, &data);
		} else {
			lp = (const struct ubifs_lprops *)ERR_PTR(-ENOSPC);
		}
	}
	if (IS_ERR(lp)) {
		err = (int)PTR_ERR(lp);
		goto out;
	}

	lnum = lp->lnum;
	lp = ubifs_change_lp(c, lp, c->leb_size, 0, lp->flags | LPROPS_TAKEN | LPROPS_INDEX, 0);
	if (IS_ERR(lp)) {
		err = (int)PTR_ERR(lp);
		goto out;
	}
	ubifs_release_lprops(c);

	/* Index nodes go to an erased LEB; the commit has synchronised the write-buffers. */
	err = ubifs_leb_unmap(c, lnum);
	if (err) {
		ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
		return err;
	}
	return lnum;

out:
	ubifs_release_lprops(c);
	return err;
}

static int cmp_dirty_idx(const void *a, const void *b)
{
	const struct ubifs_lprops *lpa = *(const struct ubifs_lprops *const *)a;
	const struct ubifs_lprops *lpb = *(const struct ubifs_lprops *const *)b;

	return lpa->dirty + lpa->free - lpb->dirty - lpb->free;
}

int ubifs_save_dirty_idx_lnums(struct ubifs_info *c)
{
	ubifs_get_lprops(c);
	struct ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_DIRTY_IDX - 1];
	memcpy(c->dirty_idx.arr, heap->arr, sizeof(void *) * (size_t)heap->cnt);
	c->dirty_idx.cnt = heap->cnt;
	sort(c->dirty_idx.arr, (size_t)c->dirty_idx.cnt, sizeof(void *), cmp_dirty_idx, nullptr);
	/* The records may move before the commit uses them: keep their numbers. */
	for (int i = 0; i < c->dirty_idx.cnt; i++)
		c->dirty_idx.arr[i] = (struct ubifs_lprops *)(uintptr_t)c->dirty_idx.arr[i]->lnum;
	ubifs_release_lprops(c);
	return 0;
}

static int dirty_idx_cb(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree, void *d)
{
	auto *data = (struct scan_data *)d;
	bool skip;
	int ret = scan_keep(c, lprops, in_tree, &skip);

	if (skip || !(lprops->flags & LPROPS_INDEX))
		return ret;
	if (lprops->free + lprops->dirty < c->min_idx_node_sz)
		return ret;
	return found(data, lprops, ret);
}

/* The first record that is an index LEB, not taken, with room for an index node. */
static const struct ubifs_lprops *first_dirty_idx(struct ubifs_info *c, struct ubifs_lprops *lp)
{
	if ((lp->flags & LPROPS_TAKEN) || !(lp->flags & LPROPS_INDEX))
		return nullptr;
	return lp->free + lp->dirty >= c->min_idx_node_sz ? lp : nullptr;
}

static const struct ubifs_lprops *find_dirty_idx_leb(struct ubifs_info *c)
{
	struct ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_DIRTY_IDX - 1];
	const struct ubifs_lprops *ret;
	struct ubifs_lprops *lp;

	for (int i = 0; i < heap->cnt; i++)
		if ((ret = first_dirty_idx(c, heap->arr[i])))
			return ret;
	list_for_each_entry(lp, &c->frdi_idx_list, list)
		if ((ret = first_dirty_idx(c, lp)))
			return ret;
	list_for_each_entry(lp, &c->uncat_list, list)
		if ((ret = first_dirty_idx(c, lp)))
			return ret;
	if (c->pnodes_have >= c->pnode_cnt)
		return (const struct ubifs_lprops *)ERR_PTR(-ENOSPC);

	struct scan_data data = { 0, 0, -1, 0 };
	return scan_for(c, dirty_idx_cb, &data);
}

/* The saved dirty index LEBs, dirtiest first. */
static const struct ubifs_lprops *get_saved_idx_leb(struct ubifs_info *c)
{
	while (c->dirty_idx.cnt) {
		int lnum = (int)(uintptr_t)c->dirty_idx.arr[--c->dirty_idx.cnt];
		const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
		if (IS_ERR(lp))
			return lp;
		if ((lp->flags & LPROPS_TAKEN) || !(lp->flags & LPROPS_INDEX))
			continue;
		return lp;
	}
	return (const struct ubifs_lprops *)ERR_PTR(-ENOSPC);
}

int ubifs_find_dirty_idx_leb(struct ubifs_info *c)
{
	const struct ubifs_lprops *lp;
	int err;

	ubifs_get_lprops(c);
	lp = get_saved_idx_leb(c);
	if (PTR_ERR_OR_ZERO(lp) == -ENOSPC)
		lp = find_dirty_idx_leb(c);
	if (!IS_ERR(lp)) {
		lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
		err = IS_ERR(lp) ? (int)PTR_ERR(lp) : lp->lnum;
		ubifs_release_lprops(c);
		return err;
	}
	err = (int)PTR_ERR(lp);
	ubifs_release_lprops(c);
	if (err != -ENOSPC)
		return err;

	/* An index LEB garbage collection emptied, wanted again before it is unmapped. */
	int lnum = ubifs_get_idx_gc_leb(c);
	if (lnum < 0)
		return lnum;
	err = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, LPROPS_INDEX, 0, -1);
	return err ? err : lnum;
}
