/*
 * The log: the circular LEBs 3 to log_last that record which LEBs are
 * journal buds, a commit-start node and the references of the heads' buds
 * after each commit, then one reference per bud a head starts. The buds
 * are also kept in memory by LEB number, and the journal's size is held
 * below its limit by asking for commits.
 */
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

#include "debug.h"
#include "misc.h"

/* The bud at lnum; the caller holds buds_lock. */
static struct ubifs_bud *find_bud(struct ubifs_info *c, int lnum)
{
	struct rb_node *p = c->buds.node;

	while (p) {
		struct ubifs_bud *bud = rb_entry(p, struct ubifs_bud, rb);

		if (lnum < bud->lnum)
			p = p->left;
		else if (lnum > bud->lnum)
			p = p->right;
		else
			return bud;
	}
	return nullptr;
}

// Returns null when lnum is not a bud. buds_lock covers only the tree walk and is dropped before
// the return, so the caller must have its own reason why the bud stays in place while it is used.
struct ubifs_bud *ubifs_search_bud(struct ubifs_info *c, int lnum)
{
	spin_lock(&c->buds_lock);
	struct ubifs_bud *bud = find_bud(c, lnum);
	spin_unlock(&c->buds_lock);
	return bud;
}

// Finds the write buffer of the head that owns the bud at lnum. The head number is copied under
// buds_lock, so the bud itself is not touched after the unlock. Null means either that lnum is no
// bud or that the heads are not set up.
struct ubifs_wbuf *ubifs_get_wbuf(struct ubifs_info *c, int lnum)
{
	if (!c->jheads)
		return nullptr;
	spin_lock(&c->buds_lock);
	struct ubifs_bud *bud = find_bud(c, lnum);
	int jhead = bud ? bud->jhead : -1;
	spin_unlock(&c->buds_lock);
	return jhead < 0 ? nullptr : &c->jheads[jhead].wbuf;
}

// The log LEBs form a ring. With log_last 6, LEB 5 is followed by 6, and 6 by UBIFS_LOG_LNUM
// again.
int ubifs_next_log_lnum(const struct ubifs_info *c, int lnum)
{
	return lnum >= c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
}

// Compares head and tail as byte positions; the tail is at the start of its LEB. Take 1000-byte
// LEBs, log LEBs 3 to 6 (4000 bytes) and the tail at 4. A head at LEB 5, offset 200 gives 4000 -
// 5200 + 4000 = 2800 empty bytes. A head that has wrapped to LEB 3, offset 200 gives 4000 - 3200 =
// 800.
long long ubifs_empty_log_bytes(const struct ubifs_info *c)
{
	long long h = (long long)c->lhead_lnum * c->leb_size + c->lhead_offs;
	long long t = (long long)c->ltail_lnum * c->leb_size;

	if (h > t)
		return c->log_bytes - h + t;
	if (h < t)
		return t - h;
	// Equal positions have two meanings. In the same LEB the log is empty; a head at the very end
	// of the LEB before the tail has the same byte position, but then the log is full.
	return c->lhead_lnum != c->ltail_lnum ? 0 : c->log_bytes;
}

// Links the bud into the tree and, once the heads exist, at the end of its head's list. It takes
// buds_lock itself, so the caller must not hold it. The LEB number must be new to the tree.
void ubifs_add_bud(struct ubifs_info *c, struct ubifs_bud *bud)
{
	struct rb_node **p = &c->buds.node, *parent = nullptr;

	spin_lock(&c->buds_lock);
	while (*p) {
		parent = *p;
		struct ubifs_bud *b = rb_entry(parent, struct ubifs_bud, rb);
		ubifs_assert(c, bud->lnum != b->lnum);
		p = bud->lnum < b->lnum ? &(*p)->left : &(*p)->right;
	}
	rb_link_node(&bud->rb, parent, p);
	rb_insert_color(&bud->rb, &c->buds);
	if (c->jheads)
		list_add_tail(&bud->list, &c->jheads[bud->jhead].buds_list);
	else
		ubifs_assert(c, c->replaying && c->ro_mount);
	// The whole rest of the LEB is charged at once, before anything is written there.
	// dbg_check_bud_bytes computes the same sum from the heads' lists.
	c->bud_bytes += c->leb_size - bud->start;
	spin_unlock(&c->buds_lock);
}

// Writes the reference to the log first and adds the bud in memory second. -EAGAIN means that a
// commit has been asked for and nothing was recorded. On each failure path both allocations are
// freed.
int ubifs_add_bud_to_log(struct ubifs_info *c, int jhead, int lnum, int offs)
{
	// GFP_NOFS keeps memory reclaim from calling back into the filesystem during the allocation.
	auto *bud = (struct ubifs_bud *)kmalloc(sizeof(struct ubifs_bud), GFP_NOFS);
	auto *ref = (struct ubifs_ref_node *)kzalloc((size_t)c->ref_node_alsz, GFP_NOFS);
	int err;

	if (!bud || !ref) {
		kfree(bud);
		kfree(ref);
		return -ENOMEM;
	}
	mutex_lock(&c->log_mutex);
	ubifs_assert(c, !c->ro_media && !c->ro_mount);
	if (c->ro_error) {
		err = -EROFS;
		goto out;
	}
	/* The log must keep room for the next commit, the journal stay below its limit. */
	if (ubifs_empty_log_bytes(c) - c->ref_node_alsz < c->min_log_bytes ||
	    c->bud_bytes + c->leb_size - offs > c->max_bud_bytes) {
		ubifs_commit_required(c);
		err = -EAGAIN;
		goto out;
	}
	// Passing this lower mark merely asks for a commit in the background; the reference is still
	// written below.
	if (c->bud_bytes >= c->bg_bud_bytes && c->cmt_state == COMMIT_RESTING)
		ubifs_request_bg_commit(c);

	bud->lnum = lnum;
	bud->start = offs;
	bud->jhead = jhead;
	ref->ch.node_type = UBIFS_REF_NODE;
	ref->lnum = cpu_to_le32((u32)lnum);
	ref->offs = cpu_to_le32((u32)offs);
	ref->jhead = cpu_to_le32((u32)jhead);

	// The reference needs a whole aligned slot. If the next LEB were the tail, fewer than
	// ref_node_alsz bytes would be empty and the check above would have returned -EAGAIN, so live
	// references are not overwritten.
	if (c->lhead_offs > c->leb_size - c->ref_node_alsz) {
		c->lhead_lnum = ubifs_next_log_lnum(c, c->lhead_lnum);
		ubifs_assert(c, c->lhead_lnum != c->ltail_lnum);
		c->lhead_offs = 0;
	}
	if (c->lhead_offs == 0) {
		err = ubifs_leb_unmap(c, c->lhead_lnum);
		if (err)
			goto out;
	}
	// The LEB is mapped before the log refers to it. UBI erases unmapped blocks later, so after a
	// power cut an unmapped LEB could show its old contents, and replay would follow the reference
	// into them.
	if (offs == 0) {
		err = ubifs_leb_map(c, lnum);
		if (err)
			goto out;
	}
	err = ubifs_write_node(c, ref, UBIFS_REF_NODE_SZ, c->lhead_lnum, c->lhead_offs);
	if (err)
		goto out;
	c->lhead_offs += c->ref_node_alsz;
	ubifs_add_bud(c, bud);
	// The tree and list own the bud now, so the kfree below must get null.
	bud = nullptr;
out:
	mutex_unlock(&c->log_mutex);
	kfree(bud);
	kfree(ref);
	return err;
}

/* Moves the buds the commit makes obsolete to old_buds; a head's current bud stays, from its write position. */
static void remove_buds(struct ubifs_info *c)
{
	ubifs_assert(c, list_empty(&c->old_buds));
	// Collects the bytes this commit takes out of the journal. They are subtracted from bud_bytes
	// only in ubifs_log_end_commit.
	c->cmt_bud_bytes = 0;
	spin_lock(&c->buds_lock);
	struct rb_node *p = rb_first(&c->buds);
	while (p) {
		// Fetched before the node can be erased, as rb_next needs it linked.
		struct rb_node *next = rb_next(p);
		struct ubifs_bud *bud = rb_entry(p, struct ubifs_bud, rb);
		struct ubifs_wbuf *wbuf = &c->jheads[bud->jhead].wbuf;

		if (wbuf->lnum == bud->lnum) {
			// With 1000-byte LEBs, a bud from 200 and a write position of 600, the commit covers
			// 400 bytes and the bud goes on from 600.
			c->cmt_bud_bytes += wbuf->offs - bud->start;
			bud->start = wbuf->offs;
		} else {
			c->cmt_bud_bytes += c->leb_size - bud->start;
			// The closed bud leaves the tree but not memory. Its LEB must stay untouched until the
			// commit is complete, because replay after an interrupted commit reads it again.
			rb_erase(p, &c->buds);
			list_move_tail(&bud->list, &c->old_buds);
		}
		p = next;
	}
	spin_unlock(&c->buds_lock);
}

// Builds the commit-start node and the heads' references in one buffer and writes them at the
// start of a log LEB. The new tail is only handed back through ltail_lnum; c->ltail_lnum keeps its
// value until ubifs_log_end_commit, so the old log still counts if the commit is cut short.
// log_mutex is not taken here, so the caller must keep journal writers out.
int ubifs_log_start_commit(struct ubifs_info *c, int *ltail_lnum)
{
	int err = dbg_check_bud_bytes(c);
	if (err)
		return err;

	int max_len = ALIGN(UBIFS_CS_NODE_SZ + c->jhead_cnt * UBIFS_REF_NODE_SZ, c->min_io_size);
	u8 *buf = (u8 *)kzalloc((size_t)max_len, GFP_NOFS);
	if (!buf)
		return -ENOMEM;
	auto *cs = (struct ubifs_cs_node *)buf;
	cs->ch.node_type = UBIFS_CS_NODE;
	cs->cmt_no = cpu_to_le64(c->cmt_no);
	ubifs_prepare_node(c, cs, UBIFS_CS_NODE_SZ, 0);

	int len = UBIFS_CS_NODE_SZ;
	for (int i = 0; i < c->jhead_cnt; i++) {
		const struct ubifs_wbuf *wbuf = &c->jheads[i].wbuf;

		// A head without a bud, or with a full one, has no space left that later replay would have
		// to read.
		if (wbuf->lnum == -1 || wbuf->offs == c->leb_size)
			continue;
		auto *ref = (struct ubifs_ref_node *)(buf + len);
		ref->ch.node_type = UBIFS_REF_NODE;
		ref->lnum = cpu_to_le32((u32)wbuf->lnum);
		ref->offs = cpu_to_le32((u32)wbuf->offs);
		ref->jhead = cpu_to_le32((u32)i);
		ubifs_prepare_node(c, ref, UBIFS_REF_NODE_SZ, 0);
		len += UBIFS_REF_NODE_SZ;
	}
	ubifs_pad(c, buf + len, ALIGN(len, c->min_io_size) - len);

	if (c->lhead_offs) {
		c->lhead_lnum = ubifs_next_log_lnum(c, c->lhead_lnum);
		ubifs_assert(c, c->lhead_lnum != c->ltail_lnum);
		c->lhead_offs = 0;
	}
	err = ubifs_leb_unmap(c, c->lhead_lnum);
	if (!err) {
		len = ALIGN(len, c->min_io_size);
		err = ubifs_leb_write(c, c->lhead_lnum, buf, 0, len);
	}
	if (!err) {
		*ltail_lnum = c->lhead_lnum;
		c->lhead_offs = len;
		ubifs_assert(c, c->lhead_offs < c->leb_size);
		remove_buds(c);
		/* While the commit runs, new references may use the whole log. */
		c->min_log_bytes = 0;
	}
	kfree(buf);
	return err;
}

// Makes the new tail current and reserves one log LEB again for the next commit start. bud_bytes
// has to shrink before the check, because remove_buds has already taken the old buds off the
// heads' lists. Writing the master node comes last.
int ubifs_log_end_commit(struct ubifs_info *c, int ltail_lnum)
{
	mutex_lock(&c->log_mutex);
	c->ltail_lnum = ltail_lnum;
	c->min_log_bytes = c->leb_size;
	spin_lock(&c->buds_lock);
	c->bud_bytes -= c->cmt_bud_bytes;
	spin_unlock(&c->buds_lock);
	int err = dbg_check_bud_bytes(c);
	if (!err)
		err = ubifs_write_master(c);
	mutex_unlock(&c->log_mutex);
	return err;
}

// Runs after ubifs_log_end_commit, since the second loop stops at the new c->ltail_lnum. Clearing
// LPROPS_TAKEN lets the old buds' LEBs be categorized and picked again. If that fails, the bud
// stays on old_buds.
int ubifs_log_post_commit(struct ubifs_info *c, int old_ltail_lnum)
{
	while (!list_empty(&c->old_buds)) {
		struct ubifs_bud *bud = list_first_entry(&c->old_buds, struct ubifs_bud, list);
		int err = ubifs_change_one_lp(c, bud->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
		if (err)
			return err;
		list_del(&bud->list);
		kfree(bud);
	}
	int err = 0;
	mutex_lock(&c->log_mutex);
	for (int lnum = old_ltail_lnum; lnum != c->ltail_lnum; lnum = ubifs_next_log_lnum(c, lnum)) {
		err = ubifs_leb_unmap(c, lnum);
		if (err)
			break;
	}
	mutex_unlock(&c->log_mutex);
	return err;
}

// The sums agree only outside the span between remove_buds and the subtraction in
// ubifs_log_end_commit.
int dbg_check_bud_bytes(struct ubifs_info *c)
{
	long long bud_bytes = 0;

	if (!dbg_is_chk_gen(c))
		return 0;
	spin_lock(&c->buds_lock);
	for (int i = 0; i < c->jhead_cnt; i++) {
		struct ubifs_bud *bud;

		list_for_each_entry(bud, &c->jheads[i].buds_list, list)
			bud_bytes += c->leb_size - bud->start;
	}
	spin_unlock(&c->buds_lock);
	if (bud_bytes != c->bud_bytes) {
		ubifs_err(c, "bad bud_bytes %lld, calculated %lld", c->bud_bytes, bud_bytes);
		return -EINVAL;
	}
	return 0;
}

/* The LEBs a consolidation has met, by number. */
struct done_ref {
	struct rb_node rb;
	int lnum;
};

/* 1 when lnum was met before, 0 when it is new (and now recorded), or -ENOMEM. */
static int done_already(struct rb_root *done_tree, int lnum)
{
	struct rb_node **p = &done_tree->node, *parent = nullptr;

	while (*p) {
		parent = *p;
		struct done_ref *dr = rb_entry(parent, struct done_ref, rb);
		if (lnum == dr->lnum)
			return 1;
		p = lnum < dr->lnum ? &(*p)->left : &(*p)->right;
	}
	auto *dr = (struct done_ref *)kzalloc(sizeof(struct done_ref), GFP_NOFS);
	if (!dr)
		return -ENOMEM;
	dr->lnum = lnum;
	rb_link_node(&dr->rb, parent, p);
	rb_insert_color(&dr->rb, done_tree);
	return 0;
}

static void destroy_done_tree(struct rb_root *done_tree)
{
	struct done_ref *dr, *n;

	// Postorder visits children before their parent, so nodes can be freed without rebalancing.
	rbtree_postorder_for_each_entry_safe(dr, n, done_tree, rb)
		kfree(dr);
}

/* Copies a kept node into buf, first writing out a full LEB with an atomic change. */
static int add_node(struct ubifs_info *c, void *buf, int *lnum, int *offs, const void *node)
{
	const struct ubifs_ch *ch = (const struct ubifs_ch *)node;
	int len = (int)le32_to_cpu(ch->len);

	if (len > c->leb_size - *offs) {
		int sz = ALIGN(*offs, c->min_io_size);
		ubifs_pad(c, (u8 *)buf + *offs, sz - *offs);
		int err = ubifs_leb_change(c, *lnum, buf, sz);
		if (err)
			return err;
		*lnum = ubifs_next_log_lnum(c, *lnum);
		*offs = 0;
	}
	// Nodes start on 8-byte boundaries: a 28-byte node copied to offset 64 moves the offset to 96.
	memcpy((u8 *)buf + *offs, node, (size_t)len);
	*offs += ALIGN(len, 8);
	return 0;
}

// Compacts the log in place from tail to head, keeping the first commit-start node and the first
// reference to each LEB. The output starts at the tail's own LEB, and each LEB is replaced by an
// atomic change.
int ubifs_consolidate_log(struct ubifs_info *c)
{
	struct rb_root done_tree = RB_ROOT;
	int lnum = c->ltail_lnum, write_lnum = lnum, offs = 0, first = 1, err = 0;

	void *buf = vmalloc(c->leb_size);
	if (!buf)
		return -ENOMEM;
	for (;;) {
		struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
		if (IS_ERR(sleb)) {
			err = (int)PTR_ERR(sleb);
			goto out;
		}
		struct ubifs_scan_node *snod;
		list_for_each_entry(snod, &sleb->nodes, list) {
			bool keep = false;

			if (snod->type == UBIFS_REF_NODE) {
				const auto *ref = (const struct ubifs_ref_node *)snod->node;
				err = done_already(&done_tree, (int)le32_to_cpu(ref->lnum));
				if (err < 0)
					break;
				keep = !err;
				err = 0;
			} else if (snod->type == UBIFS_CS_NODE && first) {
				keep = true;
				first = 0;
			}
			if (keep) {
				err = add_node(c, buf, &write_lnum, &offs, snod->node);
				if (err)
					break;
			}
		}
		// Errors inside the node loop only break out of it, so the scan result is released here on
		// those paths too.
		ubifs_scan_destroy(sleb);
		if (err)
			goto out;
		if (lnum == c->lhead_lnum)
			break;
		lnum = ubifs_next_log_lnum(c, lnum);
	}
	if (offs) {
		int sz = ALIGN(offs, c->min_io_size);
		ubifs_pad(c, (u8 *)buf + offs, sz - offs);
		err = ubifs_leb_change(c, write_lnum, buf, sz);
		if (err)
			goto out;
		offs = sz;
	}
	// Here nothing was gained. The loop below would also go once round the whole ring and unmap
	// the LEBs just written.
	if (write_lnum == c->lhead_lnum) {
		ubifs_err(c, "log is too full");
		err = -EINVAL;
		goto out;
	}
	/* The LEBs after the compacted part are free again. */
	lnum = write_lnum;
	do {
		lnum = ubifs_next_log_lnum(c, lnum);
		err = ubifs_leb_unmap(c, lnum);
		if (err)
			goto out;
	} while (lnum != c->lhead_lnum);
	// The head moves only after each LEB up to the old head has been unmapped.
	c->lhead_lnum = write_lnum;
	c->lhead_offs = offs;
out:
	destroy_done_tree(&done_tree);
	vfree(buf);
	return err;
}
