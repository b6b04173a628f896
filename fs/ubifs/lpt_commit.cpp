/*
 * Writing the properties tree at commit: the start phase (under lp_mutex)
 * lists the dirty nodes in post-order and lays them out behind the LPT
 * head, so the master node can record the new positions; the end phase
 * writes them exactly as laid out while writers copy nodes it is writing.
 * LPT LEBs that became entirely dirty are reused after the commit, and in
 * the big model a LEB's live nodes can be made dirty so that the next
 * commit moves them (LPT garbage collection).
 */
#include <zelvo/bitops.h>
#include <zelvo/dump_stack.h>
#include <zelvo/vmalloc.h>

#include "misc.h"

/* Free space of the LPT area is short: the tree may not fit twice more. */
static bool need_write_all(struct ubifs_info *c)
{
	long long free = 0;

	for (int i = 0; i < c->lpt_lebs; i++) {
		if (i + c->lpt_first == c->nhead_lnum)
			free += c->leb_size - c->nhead_offs;
		else if (c->ltab[i].free == c->leb_size || c->ltab[i].free + c->ltab[i].dirty == c->leb_size)
			free += c->leb_size;
	}
	return free <= 2 * c->lpt_sz;
}

/* Entirely dirty LPT LEBs (not the head) become free, to be unmapped after this commit. */
static void lpt_tgc_start(struct ubifs_info *c)
{
	for (int i = 0; i < c->lpt_lebs; i++) {
		struct ubifs_lpt_lprops *lt = &c->ltab[i];
		if (i + c->lpt_first == c->nhead_lnum)
			continue;
		if (lt->dirty > 0 && lt->free + lt->dirty == c->leb_size) {
			lt->tgc = 1;
			lt->free = c->leb_size;
			lt->dirty = 0;
		}
	}
}

static int lpt_tgc_end(struct ubifs_info *c)
{
	for (int i = 0; i < c->lpt_lebs; i++) {
		if (!c->ltab[i].tgc)
			continue;
		int err = ubifs_leb_unmap(c, i + c->lpt_first);
		if (err)
			return err;
		c->ltab[i].tgc = 0;
	}
	return 0;
}

/* Next LPT LEB in search order after lnum: later ones first, then from the start up to lnum itself. */
static int next_lpt_leb(struct ubifs_info *c, int lnum, bool (*ok)(struct ubifs_info *, int))
{
	int n = lnum - c->lpt_first + 1;

	for (int k = 0; k < c->lpt_lebs; k++) {
		int i = (n + k) % c->lpt_lebs;
		if (ok(c, i))
			return i + c->lpt_first;
	}
	return -ENOSPC;
}

static bool free_for_layout(struct ubifs_info *c, int i)
{
	struct ubifs_lpt_lprops *lt = &c->ltab[i];
	if (lt->tgc || lt->cmt || lt->free != c->leb_size)
		return false;
	lt->cmt = 1;
	return true;
}

static bool chosen_by_layout(struct ubifs_info *c, int i)
{
	if (!c->ltab[i].cmt)
		return false;
	c->ltab[i].cmt = 0;
	return true;
}

/* Closes an LPT LEB at offs: the rest of its I/O unit is dirt, what follows free. */
static void close_lpt_leb(struct ubifs_info *c, int lnum, int offs)
{
	int alen = ALIGN(offs, c->min_io_size);
	c->ltab[lnum - c->lpt_first].free = c->leb_size - alen;
	c->ltab[lnum - c->lpt_first].dirty += alen - offs;
}

static int cnode_len(const struct ubifs_info *c, const struct ubifs_cnode *cnode)
{
	return cnode->level ? c->nnode_sz : c->pnode_sz;
}

static void set_cnode_pos(struct ubifs_info *c, struct ubifs_cnode *cnode, int lnum, int offs)
{
	if (cnode->parent) {
		cnode->parent->nbranch[cnode->iip].lnum = lnum;
		cnode->parent->nbranch[cnode->iip].offs = offs;
	} else {
		c->lpt_lnum = lnum;
		c->lpt_offs = offs;
	}
}

/*
 * Where the ltab and lsave go: what the layout and the write share. place
 * puts a pending node at the position if it fits; both phases call it the
 * same way, so they agree on every position.
 */
struct lpt_cursor {
	int lnum;
	int offs;
	bool done_lsave;
	bool done_ltab;
};

static bool place_pending(struct ubifs_info *c, struct lpt_cursor *cur, bool write, u8 *buf, int from)
{
	if (!cur->done_lsave && cur->offs + c->lsave_sz <= c->leb_size) {
		cur->done_lsave = true;
		if (write)
			ubifs_pack_lsave(c, buf + cur->offs - from, c->lsave);
		else {
			c->lsave_lnum = cur->lnum;
			c->lsave_offs = cur->offs;
		}
		cur->offs += c->lsave_sz;
		dbg_chk_lpt_sz(c, 1, c->lsave_sz);
		return true;
	}
	if (cur->done_lsave && !cur->done_ltab && cur->offs + c->ltab_sz <= c->leb_size) {
		cur->done_ltab = true;
		if (write)
			ubifs_pack_ltab(c, buf + cur->offs - from, c->ltab_cmt);
		else {
			c->ltab_lnum = cur->lnum;
			c->ltab_offs = cur->offs;
		}
		cur->offs += c->ltab_sz;
		dbg_chk_lpt_sz(c, 1, c->ltab_sz);
		return true;
	}
	return false;
}

static void no_space(struct ubifs_info *c, const struct lpt_cursor *cur, int len, const char *what)
{
	ubifs_err(c, "LPT out of space%s at LEB %d:%d needing %d, done_ltab %d, done_lsave %d", what, cur->lnum,
		  cur->offs, len, cur->done_ltab, cur->done_lsave);
	ubifs_dump_lpt_info(c);
	ubifs_dump_lpt_lebs(c);
	dump_stack();
}

/* Layout: closes the current LEB and moves to the next free one the commit may use. */
static int layout_next_leb(struct ubifs_info *c, struct lpt_cursor *cur)
{
	dbg_chk_lpt_sz(c, 2, c->leb_size - cur->offs);
	close_lpt_leb(c, cur->lnum, cur->offs);
	int lnum = next_lpt_leb(c, cur->lnum, free_for_layout);
	if (lnum < 0)
		return lnum;
	cur->lnum = lnum;
	cur->offs = 0;
	return 0;
}

static int layout_cnodes(struct ubifs_info *c)
{
	struct lpt_cursor cur = { c->nhead_lnum, c->nhead_offs, !c->big_lpt, false };
	struct ubifs_cnode *cnode = c->lpt_cnext;
	int len = 0, err;

	err = dbg_chk_lpt_sz(c, 0, 0);
	if (err)
		return err;
	place_pending(c, &cur, false, nullptr, 0);
	place_pending(c, &cur, false, nullptr, 0);
	for (bool more = cnode != nullptr; more;) {
		len = cnode_len(c, cnode);
		if (cnode->level)
			c->dirty_nn_cnt -= 1;
		else
			c->dirty_pn_cnt -= 1;
		while (cur.offs + len > c->leb_size) {
			if (layout_next_leb(c, &cur))
				goto no_space;
			if (!place_pending(c, &cur, false, nullptr, 0))
				break;
		}
		set_cnode_pos(c, cnode, cur.lnum, cur.offs);
		cur.offs += len;
		dbg_chk_lpt_sz(c, 1, len);
		cnode = cnode->cnext;
		more = cnode != c->lpt_cnext;
	}
	while (!cur.done_lsave || !cur.done_ltab) {
		if (place_pending(c, &cur, false, nullptr, 0))
			continue;
		len = cur.done_lsave ? c->ltab_sz : c->lsave_sz;
		if (layout_next_leb(c, &cur))
			goto no_space;
	}
	close_lpt_leb(c, cur.lnum, cur.offs);
	/* The size check compares the write phase with this layout. */
	dbg_chk_lpt_sz(c, 4, ALIGN(cur.offs, c->min_io_size) - cur.offs);
	return dbg_chk_lpt_sz(c, 3, ALIGN(cur.offs, c->min_io_size));

no_space:
	no_space(c, &cur, len, "");
	return -ENOSPC;
}

/* Writes the buffered bytes of the LEB from offset from, padded with 0xFF to the I/O unit. */
static int flush_lpt_buf(struct ubifs_info *c, int lnum, int from, int offs)
{
	int wlen = offs - from;
	if (!wlen)
		return 0;
	int alen = ALIGN(wlen, c->min_io_size);
	memset((u8 *)c->lpt_buf + wlen, 0xFF, (size_t)(alen - wlen));
	return ubifs_leb_write(c, lnum, c->lpt_buf, from, alen);
}

/* Write phase: writes out the current LEB and moves to the next one the layout chose, erased. */
static int write_next_leb(struct ubifs_info *c, struct lpt_cursor *cur, int *from)
{
	dbg_chk_lpt_sz(c, 2, c->leb_size - cur->offs);
	int err = flush_lpt_buf(c, cur->lnum, *from, cur->offs);
	if (err)
		return err;
	int lnum = next_lpt_leb(c, cur->lnum, chosen_by_layout);
	if (lnum < 0)
		return lnum;
	cur->lnum = lnum;
	cur->offs = *from = 0;
	return ubifs_leb_unmap(c, lnum);
}

static int write_cnodes(struct ubifs_info *c)
{
	struct lpt_cursor cur = { c->nhead_lnum, c->nhead_offs, !c->big_lpt, false };
	struct ubifs_cnode *cnode = c->lpt_cnext;
	u8 *buf = (u8 *)c->lpt_buf;
	int from = cur.offs, len = 0, err;

	if (cur.offs == 0) {
		err = ubifs_leb_unmap(c, cur.lnum);
		if (err)
			return err;
	}
	place_pending(c, &cur, true, buf, from);
	place_pending(c, &cur, true, buf, from);
	for (bool more = true; more;) {
		len = cnode_len(c, cnode);
		while (cur.offs + len > c->leb_size) {
			err = write_next_leb(c, &cur, &from);
			if (err == -ENOSPC)
				goto no_space;
			if (err)
				return err;
			if (!place_pending(c, &cur, true, buf, from))
				break;
		}
		if (cnode->level)
			ubifs_pack_nnode(c, buf + cur.offs - from, (struct ubifs_nnode *)cnode);
		else
			ubifs_pack_pnode(c, buf + cur.offs - from, (struct ubifs_pnode *)cnode);
		/* A writer that sees the node no longer copy-on-write must see it clean. */
		clear_bit(DIRTY_CNODE, &cnode->flags);
		smp_mb();
		clear_bit(COW_CNODE, &cnode->flags);
		smp_mb();
		cur.offs += len;
		dbg_chk_lpt_sz(c, 1, len);
		cnode = cnode->cnext;
		more = cnode != c->lpt_cnext;
	}
	while (!cur.done_lsave || !cur.done_ltab) {
		if (place_pending(c, &cur, true, buf, from))
			continue;
		len = cur.done_lsave ? c->ltab_sz : c->lsave_sz;
		err = write_next_leb(c, &cur, &from);
		if (err == -ENOSPC)
			goto no_space;
		if (err)
			return err;
	}
	err = flush_lpt_buf(c, cur.lnum, from, cur.offs);
	if (err)
		return err;
	dbg_chk_lpt_sz(c, 4, ALIGN(cur.offs, c->min_io_size) - cur.offs);
	err = dbg_chk_lpt_sz(c, 3, ALIGN(cur.offs, c->min_io_size));
	c->nhead_lnum = cur.lnum;
	c->nhead_offs = ALIGN(cur.offs, c->min_io_size);
	return err;

no_space:
	no_space(c, &cur, len, " mismatch");
	return -ENOSPC;
}

/* Post-order list of the dirty nodes under cnode, each marked copy-on-write. */
static int list_dirty(struct ubifs_info *c, struct ubifs_cnode *cnode, struct ubifs_cnode **tail)
{
	int cnt = 0;

	if (cnode->level) {
		auto *nnode = (struct ubifs_nnode *)cnode;
		for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
			struct ubifs_cnode *child = nnode->nbranch[i].cnode;
			if (child && test_bit(DIRTY_CNODE, &child->flags))
				cnt += list_dirty(c, child, tail);
		}
	}
	ubifs_assert(c, !test_bit(COW_CNODE, &cnode->flags));
	__set_bit(COW_CNODE, &cnode->flags);
	if (*tail)
		(*tail)->cnext = cnode;
	else
		c->lpt_cnext = cnode;
	*tail = cnode;
	return cnt + 1;
}

static int get_cnodes_to_commit(struct ubifs_info *c)
{
	struct ubifs_cnode *tail = nullptr;

	c->lpt_cnext = nullptr;
	if (!c->nroot || !test_bit(DIRTY_CNODE, &c->nroot->flags))
		return 0;
	int cnt = list_dirty(c, (struct ubifs_cnode *)c->nroot, &tail);
	tail->cnext = c->lpt_cnext;
	ubifs_assert(c, cnt == c->dirty_nn_cnt + c->dirty_pn_cnt);
	return cnt;
}

/* Small model, area short of space: every written leaf and its path is rewritten. */
static int make_tree_dirty(struct ubifs_info *c)
{
	for (int i = 0; i < c->pnode_cnt; i++) {
		struct ubifs_pnode *pnode = ubifs_pnode_lookup(c, i);
		if (IS_ERR(pnode))
			return (int)PTR_ERR(pnode);
		if (pnode->parent->nbranch[pnode->iip].lnum)
			ubifs_dirty_cnode_path(c, (struct ubifs_cnode *)pnode);
	}
	return 0;
}

/* The big model's list of LEBs worth reading at mount, from the categories. */
static void populate_lsave(struct ubifs_info *c)
{
	int cnt = 0;
	struct ubifs_lprops *lprops;

	if (!(c->lpt_drty_flgs & LSAVE_DIRTY)) {
		c->lpt_drty_flgs |= LSAVE_DIRTY;
		ubifs_add_lpt_dirt(c, c->lsave_lnum, c->lsave_sz);
	}
	struct list_head *lists[] = { &c->empty_list, &c->freeable_list, &c->frdi_idx_list };
	for (struct list_head *head : lists)
		list_for_each_entry(lprops, head, list) {
			if (cnt >= c->lsave_cnt)
				break;
			c->lsave[cnt++] = lprops->lnum;
		}
	const int heaps[] = { LPROPS_DIRTY_IDX, LPROPS_DIRTY, LPROPS_FREE };
	for (int cat : heaps) {
		struct ubifs_lpt_heap *heap = &c->lpt_heap[cat - 1];
		for (int i = 0; i < heap->cnt && cnt < c->lsave_cnt; i++)
			c->lsave[cnt++] = heap->arr[i]->lnum;
	}
	for (; cnt < c->lsave_cnt; cnt++)
		c->lsave[cnt] = c->main_first;
}

/* Makes the live node of the given type and number at lnum:offs dirty, so the next commit moves it. */
static int make_node_dirty(struct ubifs_info *c, int type, int num, int lnum, int offs)
{
	switch (type) {
	case UBIFS_LPT_PNODE: {
		if (num < 0 || num >= c->pnode_cnt)
			return -EINVAL;
		struct ubifs_pnode *pnode = ubifs_pnode_lookup(c, num);
		if (IS_ERR(pnode))
			return (int)PTR_ERR(pnode);
		struct ubifs_nbranch *branch = &pnode->parent->nbranch[pnode->iip];
		if (branch->lnum == lnum && branch->offs == offs)
			ubifs_dirty_cnode_path(c, (struct ubifs_cnode *)pnode);
		return 0;
	}
	case UBIFS_LPT_NNODE: {
		if (!c->nroot) {
			int err = ubifs_read_nnode(c, nullptr, 0);
			if (err)
				return err;
		}
		struct ubifs_nnode *nnode = c->nroot;
		for (int n = num; n > 1 && nnode->level > 1;) {
			nnode = ubifs_get_nnode(c, nnode, n & (UBIFS_LPT_FANOUT - 1));
			if (IS_ERR(nnode))
				return (int)PTR_ERR(nnode);
			n >>= UBIFS_LPT_FANOUT_SHIFT;
		}
		if (nnode->num != num)
			return 0;
		int nlnum = nnode->parent ? nnode->parent->nbranch[nnode->iip].lnum : c->lpt_lnum;
		int noffs = nnode->parent ? nnode->parent->nbranch[nnode->iip].offs : c->lpt_offs;
		if (nlnum == lnum && noffs == offs)
			ubifs_dirty_cnode_path(c, (struct ubifs_cnode *)nnode);
		return 0;
	}
	case UBIFS_LPT_LTAB:
		if (lnum == c->ltab_lnum && offs == c->ltab_offs && !(c->lpt_drty_flgs & LTAB_DIRTY)) {
			c->lpt_drty_flgs |= LTAB_DIRTY;
			ubifs_add_lpt_dirt(c, lnum, c->ltab_sz);
		}
		return 0;
	case UBIFS_LPT_LSAVE:
		if (lnum == c->lsave_lnum && offs == c->lsave_offs && !(c->lpt_drty_flgs & LSAVE_DIRTY)) {
			c->lpt_drty_flgs |= LSAVE_DIRTY;
			ubifs_add_lpt_dirt(c, lnum, c->lsave_sz);
		}
		return 0;
	default:
		return -EINVAL;
	}
}

/* Empties the dirtiest LPT LEB other than the head by making its live nodes dirty. */
int ubifs_lpt_gc(struct ubifs_info *c)
{
	int lnum = -1, dirty = 0;

	mutex_lock(&c->lp_mutex);
	for (int i = 0; i < c->lpt_lebs; i++) {
		struct ubifs_lpt_lprops *lt = &c->ltab[i];
		ubifs_assert(c, !lt->tgc);
		if (i + c->lpt_first == c->nhead_lnum || lt->free + lt->dirty == c->leb_size)
			continue;
		if (lt->dirty > dirty) {
			dirty = lt->dirty;
			lnum = i + c->lpt_first;
		}
	}
	mutex_unlock(&c->lp_mutex);
	if (lnum == -1)
		return -ENOSPC;

	u8 *buf = (u8 *)c->lpt_buf;
	int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
	if (err)
		return err;

	for (int offs = 0; offs < c->leb_size;) {
		int type, len = ubifs_lpt_node_len(c, buf + offs, c->leb_size - offs, &type);
		if (!len) {
			int pad = ALIGN(offs, c->min_io_size) - offs;
			if (c->min_io_size == 1 || !pad)
				break;
			offs += pad;
			continue;
		}
		int num = 0;
		if (type == UBIFS_LPT_PNODE || type == UBIFS_LPT_NNODE) {
			const u8 *addr = buf + offs + UBIFS_LPT_CRC_BYTES;
			int pos = UBIFS_LPT_TYPE_BITS;
			num = (int)ubifs_unpack_bits(c, &addr, &pos, c->pcnt_bits);
		}
		mutex_lock(&c->lp_mutex);
		err = make_node_dirty(c, type, num, lnum, offs);
		mutex_unlock(&c->lp_mutex);
		if (err)
			return err;
		offs += len;
	}
	return 0;
}

int ubifs_lpt_start_commit(struct ubifs_info *c)
{
	int err = 0;

	mutex_lock(&c->lp_mutex);
	if (c->check_lpt_free) {
		/* Once after mount in the big model: make room before the first commit. */
		c->check_lpt_free = 0;
		while (need_write_all(c)) {
			mutex_unlock(&c->lp_mutex);
			err = ubifs_lpt_gc(c);
			if (err)
				return err;
			mutex_lock(&c->lp_mutex);
		}
	}

	lpt_tgc_start(c);
	if (!c->dirty_pn_cnt)
		goto out;

	if (!c->big_lpt && need_write_all(c)) {
		err = make_tree_dirty(c);
		if (err)
			goto out;
		lpt_tgc_start(c);
	}
	if (c->big_lpt)
		populate_lsave(c);

	get_cnodes_to_commit(c);
	err = layout_cnodes(c);
	if (err)
		goto out;

	memcpy(c->ltab_cmt, c->ltab, sizeof(struct ubifs_lpt_lprops) * (size_t)c->lpt_lebs);
	c->lpt_drty_flgs &= ~(LTAB_DIRTY | LSAVE_DIRTY);
out:
	mutex_unlock(&c->lp_mutex);
	return err;
}

int ubifs_lpt_end_commit(struct ubifs_info *c)
{
	if (!c->lpt_cnext)
		return 0;
	int err = write_cnodes(c);
	if (err)
		return err;
	mutex_lock(&c->lp_mutex);
	ubifs_lpt_dissolve_cnext(c);
	mutex_unlock(&c->lp_mutex);
	return 0;
}

int ubifs_lpt_post_commit(struct ubifs_info *c)
{
	mutex_lock(&c->lp_mutex);
	int err = lpt_tgc_end(c);
	if (err)
		goto out;
	if (c->big_lpt)
		while (need_write_all(c)) {
			mutex_unlock(&c->lp_mutex);
			err = ubifs_lpt_gc(c);
			if (err)
				return err;
			mutex_lock(&c->lp_mutex);
		}
out:
	mutex_unlock(&c->lp_mutex);
	return err;
}
