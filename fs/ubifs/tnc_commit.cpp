/*
 * The index commit. At commit start, with the journal stopped, every
 * dirty znode is put on the commit list (children before parents) and
 * given the place its index node will take: in the gaps of partly dirty
 * index LEBs when no empty LEB can be had, else at the index head and in
 * empty LEBs taken for the index. At commit end the nodes are written to
 * exactly those places without the TNC lock, while journal writers may
 * already change the cache (they copy what the commit still writes).
 */
#include <zelvo/prandom.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

#include "key.h"
#include "misc.h"

/* The first dirty znode of znode's subtree in post-order, or null. */
static struct znode *idx_first_dirty(struct znode *znode)
{
	for (;;) {
		struct znode *child = nullptr;

		if (znode->level != 0)
			for (int i = 0; i < znode->child_cnt && !child; i++)
				if (znode->zbranch[i].znode && ubifs_zn_dirty(znode->zbranch[i].znode))
					child = znode->zbranch[i].znode;
		if (!child)
			return ubifs_zn_dirty(znode) ? znode : nullptr;
		znode = child;
	}
}

/* The post-order successor of a dirty znode among the dirty ones, or null after the root. */
static struct znode *idx_next_dirty(struct znode *znode)
{
	struct znode *zp = znode->parent;

	if (!zp)
		return nullptr;
	for (int n = znode->iip + 1; n < zp->child_cnt; n++) {
		struct znode *zn = zp->zbranch[n].znode;

		if (zn && ubifs_zn_dirty(zn))
			return idx_first_dirty(zn);
	}
	return zp;
}

/* Links the dirty znodes into the commit ring and marks them for copy-on-write; their number. */
static int idx_collect_dirty(struct ubifs_info *c)
{
	struct znode *znode = c->zroot.znode ? idx_first_dirty(c->zroot.znode) : nullptr;
	int cnt = 0;

	c->cnext = c->enext = znode;
	if (!znode)
		return 0;
	for (;;) {
		cnt += 1;
		ubifs_assert(c, !ubifs_zn_cow(znode));
		__set_bit(ZNODE_COW, &znode->flags);
		znode->alt = 0;
		struct znode *next = idx_next_dirty(znode);
		if (!next) {
			ubifs_assert(c, !znode->parent);
			znode->cparent = nullptr;
			znode->cnext = c->cnext;
			break;
		}
		znode->cparent = znode->parent;
		znode->ciip = znode->iip;
		znode->cnext = next;
		znode = next;
	}
	ubifs_assert(c, cnt == atomic_long_read(&c->dirty_zn_cnt));
	return cnt;
}

static struct znode *idx_list_next(const struct ubifs_info *c, const struct znode *znode)
{
	return znode->cnext == c->cnext ? nullptr : znode->cnext;
}

static int idx_len(const struct ubifs_info *c, const struct znode *znode)
{
	return ubifs_idx_node_sz(c, znode->child_cnt);
}

/* The LEBs cnt nodes need beyond the index head, every node counted maximal. */
static int idx_lebs_needed(const struct ubifs_info *c, int cnt)
{
	int left = cnt - (c->leb_size - c->ihead_offs) / c->max_idx_node_sz;

	if (left <= 0)
		return 0;
	return DIV_ROUND_UP(left, c->leb_size / c->max_idx_node_sz);
}

/* Takes empty LEBs for cnt nodes: 0, -ENOSPC (lay out in the gaps), or an error. */
static int idx_take_lebs(struct ubifs_info *c, int cnt)
{
	int needed = idx_lebs_needed(c, cnt);

	c->ileb_cnt = 0;
	c->ileb_nxt = 0;
	if (!needed)
		return 0;
	c->ilebs = (int *)kmalloc_array((size_t)needed, sizeof(int), GFP_NOFS);
	if (!c->ilebs)
		return -ENOMEM;
	while (c->ileb_cnt < needed) {
		int lnum = ubifs_find_free_leb_for_idx(c);

		if (lnum < 0)
			return lnum;
		c->ilebs[c->ileb_cnt++] = lnum;
	}
	/* The index check exercises the gaps layout one commit in eight. */
	if (dbg_is_chk_index(c) && !(prandom_u32_state(&c->dbg->chk_index_rnd) & 0xE0))
		return -ENOSPC;
	return 0;
}

/* Gives znode its place, in its index node and in the branch that points at it. */
static void idx_set_position(struct ubifs_info *c, struct znode *znode, int lnum, int offs, int len)
{
	struct zbranch *zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;

	znode->lnum = lnum;
	znode->offs = offs;
	znode->len = len;
	zbr->lnum = lnum;
	zbr->offs = offs;
	zbr->len = len;
	c->calc_idx_sz += ALIGN(len, 8);
	atomic_long_dec(&c->dirty_zn_cnt);
}

/* The index node of znode, len bytes, sealed; -EINVAL for a branch without a place. */
static int idx_build_node(struct ubifs_info *c, struct ubifs_idx_node *idx, const struct znode *znode, int len)
{
	idx->ch.node_type = UBIFS_IDX_NODE;
	idx->child_cnt = cpu_to_le16((u16)znode->child_cnt);
	idx->level = cpu_to_le16((u16)znode->level);
	for (int i = 0; i < znode->child_cnt; i++) {
		struct ubifs_branch *br = ubifs_idx_branch(c, idx, i);
		const struct zbranch *zbr = &znode->zbranch[i];

		key_write_idx(c, &zbr->key, br->key);
		br->lnum = cpu_to_le32((u32)zbr->lnum);
		br->offs = cpu_to_le32((u32)zbr->offs);
		br->len = cpu_to_le32((u32)zbr->len);
		if (!zbr->lnum || !zbr->len) {
			ubifs_err(c, "bad ref in znode");
			dbg_print_znode(c, znode);
			if (znode->level && zbr->znode)
				dbg_print_znode(c, zbr->znode);
			return -EINVAL;
		}
	}
	return ubifs_prepare_node(c, idx, len, 0);
}

/*
 * Places nodes from enext into the gap gap_start..gap_end of the LEB in
 * ileb_buf and pads the rest; the number placed or an error. A node that
 * would fill the gap exactly is not placed.
 */
static int idx_fill_gap(struct ubifs_info *c, int lnum, int gap_start, int gap_end, int *dirt, int *alloc_err)
{
	ubifs_assert(c, (gap_end & 7) == 0);
	ubifs_assert(c, gap_end >= gap_start);
	int remains = gap_end - gap_start, pos = gap_start, written = 0;

	if (!remains)
		return 0;
	while (c->enext) {
		struct znode *znode = c->enext;
		int len = idx_len(c, znode);

		if (len >= remains)
			break;
		int err = idx_build_node(c, (struct ubifs_idx_node *)((u8 *)c->ileb_buf + pos), znode, len);
		if (err)
			return err;
		/* The last commit's copy stays out of later gaps until this commit is on flash. */
		if (old_idx_add_znode(c, znode))
			*alloc_err = -ENOMEM;
		idx_set_position(c, znode, lnum, pos, len);
		ubifs_assert(c, ubifs_zn_dirty(znode));
		ubifs_assert(c, ubifs_zn_cow(znode));
		__clear_bit(ZNODE_DIRTY, &znode->flags);
		__clear_bit(ZNODE_COW, &znode->flags);
		remains -= ALIGN(len, 8);
		pos += ALIGN(len, 8);
		c->enext = idx_list_next(c, znode);
		written += 1;
	}
	int pad_len;
	if (gap_end == c->leb_size) {
		c->ileb_len = ALIGN(pos, c->min_io_size);
		pad_len = c->ileb_len - pos;
	} else {
		pad_len = remains;
	}
	ubifs_pad(c, (u8 *)c->ileb_buf + pos, pad_len);
	*dirt += pad_len;
	return written;
}

/* Fills the gaps of one dirty index LEB, whose number goes to *p_lnum; the nodes placed or an error. */
static int idx_layout_leb_gaps(struct ubifs_info *c, int *p_lnum)
{
	int lnum = ubifs_find_dirty_idx_leb(c), gap_start = 0, dirt = 0, total = 0, alloc_err = 0, err = 0;

	if (lnum < 0)
		return lnum;
	*p_lnum = lnum;
	struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->ileb_buf, 0);
	c->ileb_len = 0;
	if (IS_ERR(sleb))
		return (int)PTR_ERR(sleb);

	struct ubifs_scan_node *snod;
	list_for_each_entry(snod, &sleb->nodes, list) {
		ubifs_assert(c, snod->type == UBIFS_IDX_NODE);
		const auto *idx = (const struct ubifs_idx_node *)snod->node;
		int level = le16_to_cpu(idx->level);

		key_read(c, ubifs_idx_key(c, idx), &snod->key);
		int in_use = tnc_index_node_state(c, &snod->key, level, lnum, snod->offs);
		if (in_use < 0) {
			err = in_use;
			break;
		}
		/* A position the last committed index still uses counts as in use. */
		if (!in_use && old_idx_has(c, lnum, snod->offs))
			in_use = 1;
		if (!in_use)
			continue;
		if (in_use == 1)
			dirt += ALIGN(snod->len, 8);
		int written = idx_fill_gap(c, lnum, gap_start, snod->offs, &dirt, &alloc_err);
		if (written < 0) {
			err = written;
			break;
		}
		total += written;
		gap_start = ALIGN(snod->offs + snod->len, 8);
	}
	ubifs_scan_destroy(sleb);
	if (err)
		return err;

	c->ileb_len = c->leb_size;
	int written = idx_fill_gap(c, lnum, gap_start, c->leb_size, &dirt, &alloc_err);
	if (written < 0)
		return written;
	total += written;

	if (!total) {
		struct ubifs_lprops lp;

		err = ubifs_read_one_lp(c, lnum, &lp);
		if (err)
			return err;
		/* A collected index LEB that took nothing: its space as the layout found it. */
		if (lp.free == c->leb_size)
			err = ubifs_change_one_lp(c, lnum, c->leb_size - c->ileb_len, dirt, 0, 0, 0);
		return err ? err : alloc_err;
	}
	err = ubifs_change_one_lp(c, lnum, c->leb_size - c->ileb_len, dirt, 0, 0, 0);
	if (!err)
		err = ubifs_leb_change(c, lnum, c->ileb_buf, c->ileb_len);
	if (!err)
		err = alloc_err;
	return err ? err : total;
}

/* Lays out nodes in the gaps of dirty index LEBs until the taken LEBs suffice for the rest. */
static int idx_layout_gaps(struct ubifs_info *c, int cnt)
{
	int old_idx_lebs = c->lst.idx_lebs, p = 0, needed;

	c->gap_lebs = (int *)kmalloc_array((size_t)old_idx_lebs + 1, sizeof(int), GFP_NOFS);
	if (!c->gap_lebs)
		return -ENOMEM;
	do {
		if (p >= old_idx_lebs) {
			ubifs_assert(c, p < old_idx_lebs);
			break;
		}
		int written = idx_layout_leb_gaps(c, &c->gap_lebs[p]);
		if (written < 0) {
			if (written != -ENOSPC) {
				kfree(c->gap_lebs);
				c->gap_lebs = nullptr;
				return written;
			}
			if (!dbg_is_chk_index(c)) {
				ubifs_warn(c, "out of space");
				ubifs_dump_budg(c, &c->bi);
				ubifs_dump_lprops(c);
			}
			break;
		}
		p += 1;
		cnt -= written;
		needed = idx_lebs_needed(c, cnt);
		/* Finding dirty index LEBs may have made more of them. */
		if (needed > c->ileb_cnt && p >= old_idx_lebs && old_idx_lebs < c->lst.idx_lebs) {
			old_idx_lebs = c->lst.idx_lebs;
			int *gap_lebs = (int *)krealloc(c->gap_lebs, sizeof(int) * ((size_t)old_idx_lebs + 1), GFP_NOFS);
			if (!gap_lebs) {
				kfree(c->gap_lebs);
				c->gap_lebs = nullptr;
				return -ENOMEM;
			}
			c->gap_lebs = gap_lebs;
		}
	} while (needed > c->ileb_cnt);
	c->gap_lebs[p] = -1;
	return 0;
}

/* The write unit of the head layout and of the write phase. */
static int idx_buf_len(const struct ubifs_info *c)
{
	return ALIGN(c->max_idx_node_sz, c->min_io_size);
}

/* Places the nodes from enext at the index head and in the taken LEBs, as the write phase will write them. */
static int idx_layout_empty(struct ubifs_info *c)
{
	struct znode *znode = c->enext;

	if (!znode)
		return 0;
	int lnum = c->ihead_lnum, buf_offs = c->ihead_offs, buf_len = idx_buf_len(c), used = 0, avail = buf_len, err;

	if (buf_offs + idx_len(c, znode) > c->leb_size)
		lnum = -1;
	for (;;) {
		int len = idx_len(c, znode);

		if (lnum == -1) {
			if (c->ileb_nxt >= c->ileb_cnt) {
				ubifs_err(c, "out of space");
				return -ENOSPC;
			}
			lnum = c->ilebs[c->ileb_nxt++];
			buf_offs = 0;
			used = 0;
			avail = buf_len;
		}
		idx_set_position(c, znode, lnum, buf_offs + used, len);

		struct znode *next = idx_list_next(c, znode);
		int next_len = next ? idx_len(c, next) : 0;
		int wlen = used + len;
		used += ALIGN(len, 8);
		avail -= ALIGN(len, 8);
		bool next_fits = next_len && buf_offs + used + next_len <= c->leb_size;
		if (next_fits && avail > 0) {
			znode = next;
			continue;
		}
		int blen = avail <= 0 && next_fits ? buf_len : ALIGN(wlen, c->min_io_size);
		buf_offs += blen;
		if (!next_len) {
			err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
			if (err)
				return err;
			break;
		}
		if (buf_offs + next_len > c->leb_size) {
			err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
			if (err)
				return err;
			lnum = -1;
		}
		used = max(used - blen, 0);
		avail = buf_len - used;
		znode = next;
	}
	c->dbg->new_ihead_lnum = lnum;
	c->dbg->new_ihead_offs = buf_offs;
	return 0;
}

/* Gives back the taken LEBs the layout did not use; the first error. */
static int idx_release_unused(struct ubifs_info *c)
{
	int err = 0;

	for (int i = c->ileb_nxt; i < c->ileb_cnt; i++) {
		int e = ubifs_change_one_lp(c, c->ilebs[i], LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
		if (e && !err)
			err = e;
	}
	return err;
}

int ubifs_tnc_commit_begin(struct ubifs_info *c, struct zbranch *zroot)
{
	mutex_lock(&c->tnc_mutex);
	int err = dbg_verify_tnc(c, 1);
	if (err)
		goto out;
	if (int cnt = idx_collect_dirty(c)) {
		err = idx_take_lebs(c, cnt);
		if (err == -ENOSPC)
			err = idx_layout_gaps(c, cnt);
		if (!err)
			err = idx_layout_empty(c);
		if (err) {
			idx_release_unused(c);
			kfree(c->ilebs);
			c->ilebs = nullptr;
			goto out;
		}
		ubifs_assert(c, atomic_long_read(&c->dirty_zn_cnt) == 0);
		err = idx_release_unused(c);
		if (err)
			goto out;
	}
	old_idx_free_all(c);
	*zroot = c->zroot;
	err = ubifs_save_dirty_idx_lnums(c);
	if (err)
		goto out;

	spin_lock(&c->space_lock);
	ubifs_assert(c, c->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
	c->bi.old_idx_sz = (unsigned long long)c->calc_idx_sz;
	c->bi.uncommitted_idx = 0;
	c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
	spin_unlock(&c->space_lock);
out:
	mutex_unlock(&c->tnc_mutex);
	return err;
}

/* Clears the head LEB's taken mark once the index leaves it. */
static int idx_leave_leb(struct ubifs_info *c, int lnum)
{
	return ubifs_update_one_lp(c, lnum, LPROPS_NC, 0, 0, LPROPS_TAKEN);
}

/* Writes the nodes from enext where the layout placed them, several per write unit. */
static int idx_write_all(struct ubifs_info *c)
{
	struct znode *znode = c->enext;

	if (!znode)
		return 0;
	int lnum = c->ihead_lnum, buf_offs = c->ihead_offs, buf_len = idx_buf_len(c), used = 0, avail = buf_len;
	int lnum_pos = 0, err;

	if (buf_offs + idx_len(c, znode) > c->leb_size) {
		err = idx_leave_leb(c, lnum);
		if (err)
			return err;
		lnum = -1;
	}
	for (;;) {
		int len = idx_len(c, znode);

		cond_resched();
		err = idx_build_node(c, (struct ubifs_idx_node *)((u8 *)c->cbuf + used), znode, len);
		if (err)
			return err;
		/* Writers changing the cache meanwhile get their turn at every node. */
		mutex_lock(&c->tnc_mutex);
		mutex_unlock(&c->tnc_mutex);

		if (lnum == -1) {
			lnum = c->ilebs[lnum_pos++];
			buf_offs = 0;
			used = 0;
			avail = buf_len;
		}
		if (znode->lnum != lnum || znode->offs != buf_offs + used || znode->len != len) {
			ubifs_err(c, "inconsistent znode posn");
			return -EINVAL;
		}

		/*
		 * Clean now: DIRTY goes before COW, so a writer that sees COW
		 * clear also sees DIRTY clear and dirties the znode in place.
		 * It is not touched again here.
		 */
		struct znode *next = idx_list_next(c, znode);
		ubifs_assert(c, ubifs_zn_dirty(znode));
		ubifs_assert(c, ubifs_zn_cow(znode));
		clear_bit(ZNODE_DIRTY, &znode->flags);
		smp_mb();
		clear_bit(ZNODE_COW, &znode->flags);
		smp_mb();

		int wlen = used + len, blen;
		used += ALIGN(len, 8);
		avail -= ALIGN(len, 8);
		int next_len = next ? idx_len(c, next) : 0;
		int nxt_offs = buf_offs + used + next_len;
		if (next_len && nxt_offs <= c->leb_size) {
			if (avail > 0) {
				znode = next;
				continue;
			}
			blen = buf_len;
		} else {
			wlen = ALIGN(wlen, 8);
			blen = ALIGN(wlen, c->min_io_size);
			ubifs_pad(c, (u8 *)c->cbuf + wlen, blen - wlen);
		}
		err = ubifs_leb_write(c, lnum, c->cbuf, buf_offs, blen);
		if (err)
			return err;
		buf_offs += blen;
		if (!next_len)
			break;
		if (nxt_offs > c->leb_size) {
			err = idx_leave_leb(c, lnum);
			if (err)
				return err;
			lnum = -1;
		}
		used = max(used - blen, 0);
		avail = buf_len - used;
		memmove(c->cbuf, (u8 *)c->cbuf + blen, (size_t)used);
		znode = next;
	}
	if (lnum != c->dbg->new_ihead_lnum || buf_offs != c->dbg->new_ihead_offs) {
		ubifs_err(c, "inconsistent ihead");
		return -EINVAL;
	}
	c->ihead_lnum = lnum;
	c->ihead_offs = buf_offs;
	return 0;
}

/* The gap LEBs are index LEBs again for everyone. */
static int idx_release_gap_lebs(struct ubifs_info *c)
{
	if (!c->gap_lebs)
		return 0;
	for (int *p = c->gap_lebs; *p != -1; p++) {
		int err = ubifs_change_one_lp(c, *p, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
		if (err)
			return err;
	}
	kfree(c->gap_lebs);
	c->gap_lebs = nullptr;
	return 0;
}

void ubifs_tnc_end_cnext(struct ubifs_info *c)
{
	struct znode *first = c->cnext, *znode = first;

	do {
		struct znode *next = znode->cnext;

		if (ubifs_zn_obsolete(znode)) {
			kfree(znode);
		} else {
			znode->cnext = nullptr;
			/* Written ones are clean now; a failed commit leaves the rest dirty. */
			if (!ubifs_zn_cow(znode)) {
				atomic_long_inc(&c->clean_zn_cnt);
				atomic_long_inc(&ubifs_clean_zn_cnt);
			}
		}
		znode = next;
	} while (znode != first);
	c->cnext = nullptr;
	c->enext = nullptr;
}

int ubifs_tnc_commit_finish(struct ubifs_info *c)
{
	if (!c->cnext)
		return 0;
	int err = idx_release_gap_lebs(c);
	if (!err)
		err = idx_write_all(c);
	if (err)
		return err;
	mutex_lock(&c->tnc_mutex);
	ubifs_tnc_end_cnext(c);
	kfree(c->ilebs);
	c->ilebs = nullptr;
	mutex_unlock(&c->tnc_mutex);
	return 0;
}
