/*
 * Garbage collection: the dirtiest LEBs are emptied by copying the nodes
 * the index still uses to the GC head and pointing the index at the
 * copies. One empty LEB (gc_lnum) is kept back so that a LEB can always be
 * collected, even on a full volume: the collected LEB becomes the next
 * one. Index LEBs are never copied: their index nodes are dirtied so that
 * the next commit writes them elsewhere, and the LEB is reused only after
 * that commit.
 */
#include <zelvo/list_sort.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

#include "key.h"
#include "misc.h"

/* Passes after which pending index LEBs make a commit worth more than going on. */
#define SOFT_LEBS_LIMIT 4
/* Passes after which collection gives up. */
#define HARD_LEBS_LIMIT 32

/* Takes the reserved LEB as the GC head's new LEB; the rest of the previous one is wasted. */
static int switch_gc_head(struct ubifs_info *c)
{
	struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
	int err, gc_lnum = c->gc_lnum;

	ubifs_assert(c, gc_lnum != -1);
	if (gc_lnum == -1)
		return -EINVAL;
	err = ubifs_wbuf_sync_nolock(wbuf);
	if (err)
		return err;
	err = ubifs_leb_unmap(c, gc_lnum);
	if (err)
		return err;
	err = ubifs_add_bud_to_log(c, GCHD, gc_lnum, 0);
	if (err)
		return err;
	c->gc_lnum = -1;
	return ubifs_wbuf_seek_nolock(wbuf, gc_lnum, 0);
}

/* Data nodes by inode, then block; ties count as less so the sort never swaps them. */
static int data_nodes_cmp(void *priv, const struct list_head *a, const struct list_head *b)
{
	auto *c = (struct ubifs_info *)priv;
	const auto *sa = list_entry(a, struct ubifs_scan_node, list);
	const auto *sb = list_entry(b, struct ubifs_scan_node, list);
	unsigned long ia = key_inum(c, &sa->key), ib = key_inum(c, &sb->key);

	if (ia != ib)
		return ia > ib ? 1 : -1;
	return key_block(c, &sa->key) > key_block(c, &sb->key) ? 1 : -1;
}

/* Inode nodes first, longer ones first; then entries by parent inode and name hash. */
static int nondata_nodes_cmp(void *priv, const struct list_head *a, const struct list_head *b)
{
	auto *c = (struct ubifs_info *)priv;
	const auto *sa = list_entry(a, struct ubifs_scan_node, list);
	const auto *sb = list_entry(b, struct ubifs_scan_node, list);
	int ta = key_type(c, &sa->key), tb = key_type(c, &sb->key);

	if (ta == UBIFS_INO_KEY && tb == UBIFS_INO_KEY)
		return sa->len == sb->len ? 0 : (sa->len > sb->len ? -1 : 1);
	if (ta == UBIFS_INO_KEY)
		return -1;
	if (tb == UBIFS_INO_KEY)
		return 1;
	unsigned long ia = key_inum(c, &sa->key), ib = key_inum(c, &sb->key);
	if (ia != ib)
		return ia > ib ? 1 : -1;
	return key_hash(c, &sa->key) > key_hash(c, &sb->key) ? 1 : -1;
}

/*
 * Keeps only the nodes the index still uses: data nodes stay on the scan
 * list, the others go to nondata, both in moving order; *min is the
 * shortest node kept.
 */
static int sort_nodes(struct ubifs_info *c, struct ubifs_scan_leb *sleb, struct list_head *nondata, int *min)
{
	struct ubifs_scan_node *snod, *tmp;
	int err;

	*min = INT_MAX;
	list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
		if (snod->type != UBIFS_INO_NODE && snod->type != UBIFS_DATA_NODE && snod->type != UBIFS_DENT_NODE &&
		    snod->type != UBIFS_XENT_NODE) {
			/* Truncation and authentication nodes are never moved. */
			list_del(&snod->list);
			kfree(snod);
			continue;
		}
		err = ubifs_tnc_node_in_use(c, &snod->key, 0, sleb->lnum, snod->offs, 0);
		if (err < 0)
			return err;
		if (!err) {
			list_del(&snod->list);
			kfree(snod);
			continue;
		}
		if (snod->len < *min)
			*min = snod->len;
		if (key_type(c, &snod->key) != UBIFS_DATA_KEY)
			list_move_tail(&snod->list, nondata);
	}
	list_sort(c, &sleb->nodes, data_nodes_cmp);
	list_sort(c, nondata, nondata_nodes_cmp);
	err = dbg_verify_data_order(c, &sleb->nodes);
	if (!err)
		err = dbg_verify_entry_order(c, nondata);
	return err;
}

/* Writes one node to the GC head and points the index at the copy. */
static int move_node(struct ubifs_info *c, struct ubifs_scan_leb *sleb, struct ubifs_scan_node *snod,
		     struct ubifs_wbuf *wbuf)
{
	int new_lnum = wbuf->lnum, new_offs = wbuf->offs + wbuf->used;

	cond_resched();
	int err = ubifs_wbuf_write_nolock(wbuf, snod->node, snod->len);
	if (err)
		return err;
	err = ubifs_tnc_move(c, &snod->key, sleb->lnum, snod->offs, new_lnum, new_offs, snod->len);
	list_del(&snod->list);
	kfree(snod);
	return err;
}

static int move_nodes(struct ubifs_info *c, struct ubifs_scan_leb *sleb)
{
	struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
	struct ubifs_scan_node *snod, *tmp;
	LIST_HEAD(nondata);
	int err, min;

	if (wbuf->lnum == -1) {
		/* The first collection since mount. */
		err = switch_gc_head(c);
		if (err)
			return err;
	}
	err = sort_nodes(c, sleb, &nondata, &min);
	if (err)
		goto out;

	for (;;) {
		/* A file's blocks stay in order, for bulk reads: stop at the first that does not fit. */
		list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
			if (snod->len > c->leb_size - wbuf->offs - wbuf->used)
				break;
			err = move_node(c, sleb, snod, wbuf);
			if (err)
				goto out;
		}
		list_for_each_entry_safe(snod, tmp, &nondata, list) {
			int avail = c->leb_size - wbuf->offs - wbuf->used;

			if (avail < min)
				break;
			if (snod->len > avail) {
				/* Entries and data-less inodes cannot be shorter: nothing further fits. */
				if (key_type(c, &snod->key) == UBIFS_DENT_KEY || snod->len == UBIFS_INO_NODE_SZ)
					break;
				continue;
			}
			err = move_node(c, sleb, snod, wbuf);
			if (err)
				goto out;
		}
		if (list_empty(&sleb->nodes) && list_empty(&nondata))
			break;
		err = switch_gc_head(c);
		if (err)
			goto out;
	}
	return 0;

out:
	list_splice_tail(&nondata, &sleb->nodes);
	return err;
}

/* Syncs every head but GC's: one of them may hold what made this LEB's nodes obsolete. */
static int gc_sync_wbufs(struct ubifs_info *c)
{
	for (int i = 0; i < c->jhead_cnt; i++) {
		if (i == GCHD)
			continue;
		int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
		if (err)
			return err;
	}
	return 0;
}

/* Lookups that raced with this collection see that their node may have moved. */
static void note_gced(struct ubifs_info *c, int lnum)
{
	c->gced_lnum = lnum;
	smp_wmb();
	c->gc_seq += 1;
	smp_wmb();
}

static int collect_index_leb(struct ubifs_info *c, struct ubifs_scan_leb *sleb)
{
	struct ubifs_scan_node *snod;
	int lnum = sleb->lnum;

	list_for_each_entry(snod, &sleb->nodes, list) {
		auto *idx = (struct ubifs_idx_node *)snod->node;

		ubifs_assert(c, snod->type == UBIFS_IDX_NODE);
		key_read(c, ubifs_idx_key(c, idx), &snod->key);
		int err = ubifs_tnc_dirty_index_node(c, &snod->key, le16_to_cpu(idx->level), lnum, snod->offs);
		if (err)
			return err;
	}
	auto *idx_gc = (struct ubifs_gced_idx_leb *)kmalloc(sizeof(struct ubifs_gced_idx_leb), GFP_NOFS);
	if (!idx_gc)
		return -ENOMEM;
	idx_gc->lnum = lnum;
	idx_gc->unmap = 0;
	list_add(&idx_gc->list, &c->idx_gc);
	/* Still taken: recovery may need what it holds until the next commit. */
	int err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, LPROPS_INDEX, 1);
	return err ? err : LEB_FREED_IDX;
}

int ubifs_garbage_collect_leb(struct ubifs_info *c, struct ubifs_lprops *lp)
{
	struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
	int err, lnum = lp->lnum;

	ubifs_assert(c, c->gc_lnum != -1 || !wbuf->used || c->need_recovery);
	ubifs_assert(c, c->gc_lnum != lnum);
	ubifs_assert(c, wbuf->lnum != lnum);

	if (lp->free + lp->dirty == c->leb_size) {
		/* Nothing in it is used: no need to read it. */
		ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
		if (lp->free != c->leb_size) {
			err = gc_sync_wbufs(c);
			if (err)
				return err;
			err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
			if (err)
				return err;
		}
		err = ubifs_leb_unmap(c, lnum);
		if (err)
			return err;
		if (c->gc_lnum == -1) {
			c->gc_lnum = lnum;
			return LEB_RETAINED;
		}
		return LEB_FREED;
	}

	struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
	if (IS_ERR(sleb))
		return (int)PTR_ERR(sleb);
	ubifs_assert(c, !list_empty(&sleb->nodes));
	if (list_empty(&sleb->nodes)) {
		err = -EINVAL;
		goto out;
	}

	if (list_first_entry(&sleb->nodes, struct ubifs_scan_node, list)->type == UBIFS_IDX_NODE) {
		err = collect_index_leb(c, sleb);
		goto out;
	}

	err = move_nodes(c, sleb);
	if (!err)
		err = gc_sync_wbufs(c);
	if (!err)
		err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
	/* Even after a failure some nodes may have moved. */
	note_gced(c, lnum);
	if (err)
		goto out;

	if (c->gc_lnum == -1) {
		c->gc_lnum = lnum;
		err = LEB_RETAINED;
	} else {
		err = ubifs_wbuf_sync_nolock(wbuf);
		if (!err)
			err = ubifs_leb_unmap(c, lnum);
		if (!err)
			err = LEB_FREED;
	}
out:
	ubifs_scan_destroy(sleb);
	return err;
}

/* Clears the taken flag of a LEB this collection found but did not use. */
static int give_back(struct ubifs_info *c, int lnum)
{
	return ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
}

int ubifs_garbage_collect(struct ubifs_info *c, int anyway)
{
	struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
	int i, err, ret, min_space = c->dead_wm, taken = -1;
	struct ubifs_lprops lp;

	if (!rwsem_is_locked(&c->commit_sem)) {
		ubifs_err(c, "commit lock is not locked!\n");
		ubifs_assert(c, 0);
	}
	ubifs_assert(c, !c->ro_media && !c->ro_mount);
	if (ubifs_gc_should_commit(c))
		return -EAGAIN;

	mutex_lock_nested(&wbuf->io_mutex, wbuf->jhead);
	if (c->ro_error) {
		ret = -EROFS;
		goto out_unlock;
	}
	ubifs_assert(c, !wbuf->used);

	for (i = 0;; i++) {
		int space_before, space_after;

		cond_resched();
		if (ubifs_gc_should_commit(c)) {
			ret = -EAGAIN;
			break;
		}
		if (i > SOFT_LEBS_LIMIT && !list_empty(&c->idx_gc)) {
			/* Index LEBs were freed: after a commit they can be used. */
			ubifs_commit_required(c);
			ret = -EAGAIN;
			break;
		}
		if (i > HARD_LEBS_LIMIT) {
			ret = -ENOSPC;
			break;
		}

		ret = ubifs_find_dirty_leb(c, &lp, min_space, anyway ? 0 : 1);
		if (ret)
			break;
		taken = lp.lnum;
		space_before = wbuf->lnum == -1 ? 0 : c->leb_size - wbuf->offs - wbuf->used;

		ret = ubifs_garbage_collect_leb(c, &lp);
		if (ret < 0) {
			if (ret == -EAGAIN) {
				/* A commit must run first: this LEB may be wanted again afterwards. */
				err = give_back(c, lp.lnum);
				taken = -1;
				if (err) {
					ret = err;
					ubifs_ro_mode(c, err);
				}
				break;
			}
			goto out;
		}
		if (ret == LEB_FREED) {
			ret = lp.lnum;
			break;
		}
		taken = -1;
		if (ret == LEB_FREED_IDX)
			continue;

		ubifs_assert(c, ret == LEB_RETAINED);
		space_after = c->leb_size - wbuf->offs - wbuf->used;
		if (space_after > space_before) {
			/* Progress: look at less dirty LEBs too. */
			min_space = max(min_space / 2, c->dead_wm);
			continue;
		}
		if (i < SOFT_LEBS_LIMIT)
			continue;
		min_space = min(2 * min_space, c->dark_wm);
	}

	if (ret == -ENOSPC && !list_empty(&c->idx_gc)) {
		ubifs_commit_required(c);
		ret = -EAGAIN;
	}
	err = ubifs_wbuf_sync_nolock(wbuf);
	if (!err && c->gc_lnum != -1)
		err = ubifs_leb_unmap(c, c->gc_lnum);
	if (err) {
		ret = err;
		goto out;
	}
out_unlock:
	mutex_unlock(&wbuf->io_mutex);
	return ret;

out:
	ubifs_assert(c, ret < 0);
	ubifs_assert(c, ret != -ENOSPC && ret != -EAGAIN);
	ubifs_wbuf_sync_nolock(wbuf);
	ubifs_ro_mode(c, ret);
	mutex_unlock(&wbuf->io_mutex);
	if (taken != -1)
		give_back(c, taken);
	return ret;
}

int ubifs_gc_start_commit(struct ubifs_info *c)
{
	const struct ubifs_lprops *lp;
	int err = 0;

	ubifs_get_lprops(c);
	/* Freeable data LEBs: nothing references them once the journal is committed. */
	while ((lp = ubifs_fast_find_freeable(c))) {
		ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
		ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
		err = ubifs_leb_unmap(c, lp->lnum);
		if (err)
			goto out;
		lp = ubifs_change_lp(c, lp, c->leb_size, 0, lp->flags, 0);
		if (IS_ERR(lp)) {
			err = (int)PTR_ERR(lp);
			goto out;
		}
	}

	/* Those collected before this commit are unused once it ends. */
	struct ubifs_gced_idx_leb *idx_gc;
	list_for_each_entry(idx_gc, &c->idx_gc, list)
		idx_gc->unmap = 1;

	/* Freeable index LEBs: the old index may still need them until this commit ends. */
	while ((lp = ubifs_fast_find_frdi_idx(c))) {
		idx_gc = (struct ubifs_gced_idx_leb *)kmalloc(sizeof(*idx_gc), GFP_NOFS);
		if (!idx_gc) {
			err = -ENOMEM;
			goto out;
		}
		ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
		ubifs_assert(c, lp->flags & LPROPS_INDEX);
		int flags = (lp->flags | LPROPS_TAKEN) & ~LPROPS_INDEX;
		lp = ubifs_change_lp(c, lp, c->leb_size, 0, flags, 1);
		if (IS_ERR(lp)) {
			err = (int)PTR_ERR(lp);
			kfree(idx_gc);
			goto out;
		}
		idx_gc->lnum = lp->lnum;
		idx_gc->unmap = 1;
		list_add(&idx_gc->list, &c->idx_gc);
	}
out:
	ubifs_release_lprops(c);
	return err;
}

int ubifs_gc_end_commit(struct ubifs_info *c)
{
	struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
	struct ubifs_gced_idx_leb *idx_gc, *tmp;
	int err = 0;

	mutex_lock_nested(&wbuf->io_mutex, wbuf->jhead);
	list_for_each_entry_safe(idx_gc, tmp, &c->idx_gc, list) {
		if (!idx_gc->unmap)
			continue;
		err = ubifs_leb_unmap(c, idx_gc->lnum);
		if (err)
			break;
		err = ubifs_change_one_lp(c, idx_gc->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, -1);
		if (err)
			break;
		list_del(&idx_gc->list);
		kfree(idx_gc);
	}
	mutex_unlock(&wbuf->io_mutex);
	return err;
}

void ubifs_destroy_idx_gc(struct ubifs_info *c)
{
	while (!list_empty(&c->idx_gc)) {
		auto *idx_gc = list_first_entry(&c->idx_gc, struct ubifs_gced_idx_leb, list);
		c->idx_gc_cnt -= 1;
		list_del(&idx_gc->list);
		kfree(idx_gc);
	}
}

int ubifs_get_idx_gc_leb(struct ubifs_info *c)
{
	if (list_empty(&c->idx_gc))
		return -ENOSPC;
	auto *idx_gc = list_first_entry(&c->idx_gc, struct ubifs_gced_idx_leb, list);
	int lnum = idx_gc->lnum;
	/* The caller counts it out of idx_gc_cnt. */
	list_del(&idx_gc->list);
	kfree(idx_gc);
	return lnum;
}
