/*
 * Orphans: inodes whose last link went while they were still in use, or
 * that are being deleted. Their numbers are kept in memory and written to
 * the orphan area at each commit, so that a mount after an unclean
 * unmount deletes every such inode that still has no link. The area
 * holds twice what may be listed, so that rewriting it from its start
 * (when the space after the head runs out) always fits.
 */
#include <zelvo/dump_stack.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

#include "key.h"
#include "misc.h"

/* Bit 63 of an orphan node's commit number: the last node that commit wrote. */
#define ORPH_LAST_NODE (1ULL << 63)

/* Inode numbers one orphan node of a whole LEB holds. */
static int orphans_per_leb(const struct ubifs_info *c) { return (c->leb_size - UBIFS_ORPH_NODE_SZ) / 8; }

// Counts how many inode numbers fit in half the area: with 2 LEBs of 500 numbers each, 2 * 500 / 2
// = 500. ubifs_orphan_mount makes it the limit on listed orphans, and consolidate checks against
// it before rewriting.
static int half_area(const struct ubifs_info *c) { return c->orph_lebs * orphans_per_leb(c) / 2; }

// Returns null when inum is not in the tree. For c->orph_tree the caller holds orphan_lock and may
// use the result only while holding it, as an orphan can be freed as soon as the lock is dropped.
static struct ubifs_orphan *lookup_orphan(const struct rb_root *root, unsigned long inum)
{
	struct rb_node *p = root->node;

	while (p) {
		auto *o = rb_entry(p, struct ubifs_orphan, rb);
		if (inum < o->inum)
			p = p->left;
		else if (inum > o->inum)
			p = p->right;
		else
			return o;
	}
	return nullptr;
}

/* Links o into root; false if its number is there already. */
static bool tree_link(struct rb_root *root, struct ubifs_orphan *o)
{
	// p addresses the link to fill rather than a node, so an empty tree needs no case of its own:
	// the new node goes wherever the descent met a null link.
	struct rb_node **p = &root->node, *parent = nullptr;

	while (*p) {
		parent = *p;
		auto *x = rb_entry(parent, struct ubifs_orphan, rb);
		if (o->inum < x->inum)
			p = &parent->left;
		else if (o->inum > x->inum)
			p = &parent->right;
		else
			return false;
	}
	rb_link_node(&o->rb, parent, p);
	rb_insert_color(&o->rb, root);
	return true;
}

// Returns the new orphan or an error pointer: -ENOMEM, -ENFILE at the limit, -EINVAL for a number
// already listed. It goes on both the full list and the list of those not yet committed; parent,
// if given, is the orphan it will be deleted with.
static struct ubifs_orphan *orphan_insert(struct ubifs_info *c, unsigned long inum, struct ubifs_orphan *parent)
{
	// Allocated before the spinlock is taken, and with GFP_NOFS so that memory reclaim does not
	// call back into the file system.
	auto *o = (struct ubifs_orphan *)kzalloc(sizeof(struct ubifs_orphan), GFP_NOFS);
	if (!o)
		return (struct ubifs_orphan *)ERR_PTR(-ENOMEM);
	o->inum = inum;
	o->is_new = 1;
	INIT_LIST_HEAD(&o->child_list);

	spin_lock(&c->orphan_lock);
	// Tested under the same lock as the increment below, so two callers cannot both take the last
	// place.
	if (c->tot_orphans >= c->max_orphans) {
		spin_unlock(&c->orphan_lock);
		kfree(o);
		return (struct ubifs_orphan *)ERR_PTR(-ENFILE);
	}
	if (!tree_link(&c->orph_tree, o)) {
		spin_unlock(&c->orphan_lock);
		ubifs_err(c, "orphaned twice");
		kfree(o);
		return (struct ubifs_orphan *)ERR_PTR(-EINVAL);
	}
	c->tot_orphans += 1;
	c->new_orphans += 1;
	list_add_tail(&o->list, &c->orph_list);
	list_add_tail(&o->new_list, &c->orph_new);
	if (parent)
		list_add_tail(&o->child_list, &parent->child_list);
	spin_unlock(&c->orphan_lock);
	return o;
}

// Lists inum, then walks its extended attribute entries and lists each one's inode as a child.
// When the walk fails midway, the orphans inserted so far stay listed, chained to inum's orphan,
// where ubifs_orphan_delete finds them.
int ubifs_orphan_add(struct ubifs_info *c, unsigned long inum)
{
	struct ubifs_entry_name nm = {"", 0};
	struct ubifs_dent_node *xent, *pxent = nullptr;
	union ubifs_key key;
	int err = 0;

	struct ubifs_orphan *o = orphan_insert(c, inum, nullptr);
	if (IS_ERR(o))
		return (int)PTR_ERR(o);

	/* The inodes of its extended attributes go with it. */
	xent_key_init_hash(c, &key, inum, 0);
	for (;;) {
		xent = ubifs_tnc_next_entry(c, &key, &nm);
		if (IS_ERR(xent)) {
			err = (int)PTR_ERR(xent);
			// Running out of entries is how the walk normally ends, not a failure.
			if (err == -ENOENT)
				err = 0;
			break;
		}
		// The previous entry is freed only now because nm.name points into it and the lookup above
		// still read that name.
		kfree(pxent);
		pxent = xent;
		nm.name = (const char *)xent->name;
		nm.len = le16_to_cpu(xent->nlen);
		key_read(c, xent->key, &key);
		struct ubifs_orphan *xo = orphan_insert(c, (unsigned long)le64_to_cpu(xent->inum), o);
		if (IS_ERR(xo)) {
			err = (int)PTR_ERR(xo);
			break;
		}
	}
	kfree(pxent);
	return err;
}

/* Drops one orphan (orphan_lock held); one being written is erased at the commit end. */
static void orphan_remove(struct ubifs_info *c, struct ubifs_orphan *o)
{
	// It is already on the orph_dnext chain; linking it a second time would break the chain.
	if (o->del)
		return;
	// The orph_cnext chain still runs through this orphan, so freeing it here would leave the
	// commit a dangling pointer. It is only marked and queued for erase_deleted.
	if (o->cmt) {
		o->del = 1;
		o->dnext = c->orph_dnext;
		c->orph_dnext = o;
		return;
	}
	rb_erase(&o->rb, &c->orph_tree);
	list_del(&o->list);
	c->tot_orphans -= 1;
	// Only an orphan that no commit has picked up is still on orph_new and counted in new_orphans.
	if (o->is_new) {
		list_del(&o->new_list);
		c->new_orphans -= 1;
	}
	kfree(o);
}

void ubifs_orphan_delete(struct ubifs_info *c, unsigned long inum)
{
	spin_lock(&c->orphan_lock);
	struct ubifs_orphan *o = lookup_orphan(&c->orph_tree, inum);
	if (!o) {
		spin_unlock(&c->orphan_lock);
		ubifs_err(c, "missing orphan ino %lu", inum);
		dump_stack();
		return;
	}
	struct ubifs_orphan *child, *tmp;
	// The safe form of the loop is needed because orphan_remove may free the child at once.
	list_for_each_entry_safe(child, tmp, &o->child_list, child_list) {
		list_del(&child->child_list);
		orphan_remove(c, child);
	}
	orphan_remove(c, o);
	spin_unlock(&c->orphan_lock);
}

// Moves all new orphans to the orph_cnext chain that ubifs_orphan_commit_finish writes. Older ones
// are left out because they are on flash already, and any added after the lock is dropped wait for
// the next commit.
int ubifs_orphan_commit_begin(struct ubifs_info *c)
{
	struct ubifs_orphan *o, **last;

	spin_lock(&c->orphan_lock);
	last = &c->orph_cnext;
	list_for_each_entry(o, &c->orph_new, new_list) {
		ubifs_assert(c, o->is_new);
		ubifs_assert(c, !o->cmt);
		o->is_new = 0;
		o->cmt = 1;
		*last = o;
		// last addresses the link that the next orphan fills, so the chain keeps list order and an
		// empty list simply leaves orph_cnext null.
		last = &o->cnext;
	}
	*last = nullptr;
	c->cmt_orphans = c->new_orphans;
	c->new_orphans = 0;
	// The orphans' own new_list links are now stale; is_new being 0 keeps orphan_remove from
	// following them.
	INIT_LIST_HEAD(&c->orph_new);
	c->no_orphs = c->tot_orphans == 0;
	spin_unlock(&c->orphan_lock);
	return 0;
}

/* Room for inode numbers after the orphan head. */
static int avail_orphs(struct ubifs_info *c)
{
	// Whole LEBs after the head's own. With 3 LEBs from orph_first 10 and the head in LEB 11, 3 -
	// 1 - 1 = 1 is left.
	int avail = (c->orph_lebs - (c->ohead_lnum - c->orph_first) - 1) * orphans_per_leb(c);
	int gap = c->leb_size - c->ohead_offs;
	// The rest of the head LEB counts only if a node with at least one number fits;
	// write_orph_node skips to the next LEB by the same test.
	if (gap >= UBIFS_ORPH_NODE_SZ + 8)
		avail += (gap - UBIFS_ORPH_NODE_SZ) / 8;
	return avail;
}

/* Every orphan already on flash is chained to be written again from the area's start. */
static int consolidate(struct ubifs_info *c)
{
	int err = 0;

	spin_lock(&c->orphan_lock);
	// New orphans belong to the next commit and are not counted. What remains must fit in half the
	// area.
	if (c->tot_orphans - c->new_orphans <= half_area(c)) {
		struct ubifs_orphan *o, **last = &c->orph_cnext;
		int cnt = 0;

		list_for_each_entry(o, &c->orph_list, list) {
			// The chain is built afresh and replaces the one from commit begin, whose orphans are
			// picked up here too since their is_new was cleared.
			if (o->is_new)
				continue;
			o->cmt = 1;
			*last = o;
			last = &o->cnext;
			cnt += 1;
		}
		*last = nullptr;
		ubifs_assert(c, cnt == c->tot_orphans - c->new_orphans);
		c->cmt_orphans = cnt;
		c->ohead_lnum = c->orph_first;
		c->ohead_offs = 0;
	} else {
		ubifs_err(c, "out of space in orphan area");
		err = -EINVAL;
	}
	spin_unlock(&c->orphan_lock);
	return err;
}

/* Writes one orphan node at the head; atomic writing replaces the head LEB whole. */
static int write_orph_node(struct ubifs_info *c, int atomic)
{
	auto *orph = (struct ubifs_orph_node *)c->orph_buf;
	int gap = c->leb_size - c->ohead_offs, err;

	if (gap < UBIFS_ORPH_NODE_SZ + 8) {
		c->ohead_lnum += 1;
		c->ohead_offs = 0;
		gap = c->leb_size;
		if (c->ohead_lnum > c->orph_last) {
			ubifs_err(c, "out of space in orphan area");
			return -EINVAL;
		}
	}
	// One node takes what fits and the caller loops for the rest: with 8 numbers pending and room
	// for 5, this call writes 5 and the next writes 3 in the following LEB.
	int cnt = min((gap - UBIFS_ORPH_NODE_SZ) / 8, c->cmt_orphans);
	int len = UBIFS_ORPH_NODE_SZ + cnt * 8;

	orph->ch.node_type = UBIFS_ORPH_NODE;
	spin_lock(&c->orphan_lock);
	struct ubifs_orphan *cnext = c->orph_cnext;
	for (int i = 0; i < cnt; i++) {
		struct ubifs_orphan *o = cnext;
		ubifs_assert(c, o->cmt);
		orph->inos[i] = cpu_to_le64(o->inum);
		// From here orphan_remove may free this orphan directly, so it must be off the chain and
		// its number copied before the lock is dropped.
		o->cmt = 0;
		cnext = o->cnext;
		o->cnext = nullptr;
	}
	c->orph_cnext = cnext;
	c->cmt_orphans -= cnt;
	spin_unlock(&c->orphan_lock);
	u64 cmt_no = c->cmt_no;
	// Nothing is left to write, so this node closes the commit. do_kill_orphans relies on the flag
	// to tell a finished commit from a cut one.
	if (!c->cmt_orphans)
		cmt_no |= ORPH_LAST_NODE;
	orph->cmt_no = cpu_to_le64(cmt_no);

	if (atomic) {
		// Holds for every node of a rewrite: consolidate starts at offset 0, and a node that is
		// not the last one fills its LEB.
		ubifs_assert(c, c->ohead_offs == 0);
		ubifs_prepare_node(c, orph, len, 1);
		err = ubifs_leb_change(c, c->ohead_lnum, c->orph_buf, ALIGN(len, c->min_io_size));
	} else {
		err = 0;
		// A LEB entered at its start may still hold nodes of older commits, so it is unmapped
		// before the first write.
		if (c->ohead_offs == 0)
			err = ubifs_leb_unmap(c, c->ohead_lnum);
		if (!err)
			err = ubifs_write_node(c, orph, len, c->ohead_lnum, c->ohead_offs);
	}
	/* A failed write still uses up its place. */
	c->ohead_offs += ALIGN(len, c->min_io_size);
	// Keeps the head on an 8-byte boundary even where min_io_size is smaller than that.
	c->ohead_offs = ALIGN(c->ohead_offs, 8);
	return err;
}

// Appends at the head when all pending numbers fit there, and otherwise rewrites the area from its
// start with every committed orphan.
static int commit_orphans(struct ubifs_info *c)
{
	int atomic = 0, err;

	if (avail_orphs(c) < c->cmt_orphans) {
		err = consolidate(c);
		if (err)
			return err;
		atomic = 1;
	}
	while (c->cmt_orphans > 0) {
		err = write_orph_node(c, atomic);
		if (err)
			return err;
	}
	if (atomic) {
		/* The rewritten area ends at the head: what follows is out of date. */
		for (int lnum = c->ohead_lnum + 1; lnum <= c->orph_last; lnum++) {
			err = ubifs_leb_unmap(c, lnum);
			if (err)
				return err;
		}
	}
	return 0;
}

// Frees the orphans queued on orph_dnext: those deleted while a commit was writing them and those
// insert_dead_orphan recorded at mount.
static void erase_deleted(struct ubifs_info *c)
{
	spin_lock(&c->orphan_lock);
	struct ubifs_orphan *dnext = c->orph_dnext;
	while (dnext) {
		struct ubifs_orphan *o = dnext;
		dnext = o->dnext;
		ubifs_assert(c, !o->is_new);
		ubifs_assert(c, o->del);
		rb_erase(&o->rb, &c->orph_tree);
		list_del(&o->list);
		c->tot_orphans -= 1;
		kfree(o);
	}
	c->orph_dnext = nullptr;
	spin_unlock(&c->orphan_lock);
}

static int dbg_check_orphans(struct ubifs_info *c);

int ubifs_orphan_commit_finish(struct ubifs_info *c)
{
	if (c->cmt_orphans) {
		int err = commit_orphans(c);
		if (err)
			return err;
	}
	// Must follow the writing, since the orph_cnext chain may run through orphans that are freed
	// here. After a failed write they stay queued.
	erase_deleted(c);
	return dbg_check_orphans(c);
}

int ubifs_orphan_clear_area(struct ubifs_info *c)
{
	for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
		int err = ubifs_leb_unmap(c, lnum);
		if (err)
			return err;
	}
	c->ohead_lnum = c->orph_first;
	c->ohead_offs = 0;
	return 0;
}

/* Records inum as an orphan found on flash: forgotten at the end of the next commit. */
static int insert_dead_orphan(struct ubifs_info *c, unsigned long inum)
{
	auto *o = (struct ubifs_orphan *)kzalloc(sizeof(struct ubifs_orphan), GFP_KERNEL);
	if (!o)
		return -ENOMEM;
	o->inum = inum;
	INIT_LIST_HEAD(&o->child_list);
	spin_lock(&c->orphan_lock);
	// The same number may stand in several nodes on flash, so a duplicate is no error here.
	if (!tree_link(&c->orph_tree, o)) {
		spin_unlock(&c->orphan_lock);
		kfree(o);
		return 0;
	}
	c->tot_orphans += 1;
	list_add_tail(&o->list, &c->orph_list);
	// Queued for erasure from the start. Until then it counts in tot_orphans, so a commit does not
	// set no_orphs, and a consolidation writes it out again.
	o->del = 1;
	o->dnext = c->orph_dnext;
	c->orph_dnext = o;
	spin_unlock(&c->orphan_lock);
	return 0;
}

/* What processing the orphan LEBs carries from one node to the next. */
struct orph_scan_state {
	// Commit number of the last node accepted, without the flag bit.
	unsigned long long last_cmt_no;
	// Whether that node carried ORPH_LAST_NODE, meaning its commit was written completely.
	int last_flagged;
	// Set when a LEB proves older than the ones before it; kill_orphans then stops scanning.
	int outofdate;
};

/* Deletes every orphan of one scanned LEB that still has no link. */
static int do_kill_orphans(struct ubifs_info *c, struct ubifs_scan_leb *sleb, struct orph_scan_state *st,
			   struct ubifs_ino_node *ino)
{
	struct ubifs_scan_node *snod;
	bool first = true;

	list_for_each_entry(snod, &sleb->nodes, list) {
		if (snod->type != UBIFS_ORPH_NODE) {
			ubifs_err(c, "invalid node type %d in orphan area at %d:%d", snod->type, sleb->lnum,
				  snod->offs);
			ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
			return -EINVAL;
		}
		auto *orph = (struct ubifs_orph_node *)snod->node;
		u64 raw = le64_to_cpu(orph->cmt_no);
		unsigned long long cmt_no = raw & ~ORPH_LAST_NODE;

		// The area can hold nodes of a commit newer than c->cmt_no. Raising it keeps nodes written
		// later from carrying a smaller number than those.
		if (cmt_no > c->cmt_no)
			c->cmt_no = cmt_no;
		// After a flagged node of commit 8, a LEB starting with commit 5 is stale. Without the
		// flag, commit 8 was cut off partway through, so the older LEBs may hold orphans it had
		// not yet rewritten and are still processed.
		if (cmt_no < st->last_cmt_no && st->last_flagged) {
			/* A LEB left from an older commit that the rewritten area did not reach. */
			if (!first) {
				ubifs_err(c, "out of order commit number %llu in orphan node at %d:%d", cmt_no,
					  sleb->lnum, snod->offs);
				ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
				return -EINVAL;
			}
			st->outofdate = 1;
			return 0;
		}
		first = false;

		int n = (le32_to_cpu(orph->ch.len) - UBIFS_ORPH_NODE_SZ) / 8;
		for (int i = 0; i < n; i++) {
			unsigned long inum = (unsigned long)le64_to_cpu(orph->inos[i]);
			union ubifs_key key;

			ino_key_init(c, &key, inum);
			int err = ubifs_tnc_find(c, &key, ino, nullptr, nullptr);
			if (err && err != -ENOENT)
				return err;
			// An inode that is already gone (-ENOENT) or has links again is left alone, but its
			// number is recorded below all the same.
			if (!err && le32_to_cpu(ino->nlink) == 0) {
				/* Every key of the inode, (inum, 0) to (inum, all ones). */
				union ubifs_key from, to;
				from.words[0] = to.words[0] = (u32)inum;
				from.words[1] = 0;
				to.words[1] = 0xFFFFFFFF;
				err = ubifs_tnc_delete_range(c, &from, &to);
				if (err) {
					ubifs_ro_mode(c, err);
					return err;
				}
			}
			err = insert_dead_orphan(c, inum);
			if (err)
				return err;
		}
		st->last_cmt_no = cmt_no;
		st->last_flagged = !!(raw & ORPH_LAST_NODE);
	}
	return 0;
}

// Scans the area and leaves the head just after the last valid node, where the next commit
// appends.
static int kill_orphans(struct ubifs_info *c)
{
	struct orph_scan_state st = {};
	int err = 0;

	c->ohead_lnum = c->orph_first;
	c->ohead_offs = 0;
	if (c->no_orphs)
		return 0;

	auto *ino = (struct ubifs_ino_node *)kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS);
	if (!ino)
		return -ENOMEM;
	// Ascending order matters: st carries the commit number from one LEB to the next for the age
	// test.
	for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
		struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
		/* A write the power cut off: keep what came before it. */
		if (PTR_ERR_OR_ZERO(sleb) == -EUCLEAN)
			sleb = ubifs_recover_leb(c, lnum, 0, c->sbuf, -1);
		if (IS_ERR(sleb)) {
			err = (int)PTR_ERR(sleb);
			break;
		}
		err = do_kill_orphans(c, sleb, &st, ino);
		if (err || st.outofdate) {
			ubifs_scan_destroy(sleb);
			break;
		}
		// An empty LEB, or one found out of date, does not move the head.
		if (sleb->endpt) {
			c->ohead_lnum = lnum;
			c->ohead_offs = sleb->endpt;
		}
		ubifs_scan_destroy(sleb);
	}
	kfree(ino);
	return err;
}

// After an unclean stop the area is processed; after a clean one its contents are not needed and a
// writable mount just clears it. Only a writable mount gets orph_buf, the buffer write_orph_node
// builds nodes in.
int ubifs_orphan_mount(struct ubifs_info *c, int unclean, int read_only)
{
	int err = 0;

	c->max_orphans = half_area(c);
	if (!read_only) {
		c->orph_buf = vmalloc((size_t)c->leb_size);
		if (!c->orph_buf)
			return -ENOMEM;
	}
	if (unclean)
		err = kill_orphans(c);
	else if (!read_only)
		err = ubifs_orphan_clear_area(c);
	return err;
}

struct check_info {
	unsigned long last_ino;
	unsigned long tot_inos;
	unsigned long missing;
	unsigned long long leaf_cnt;
	struct ubifs_ino_node *node;
	/* The orphan numbers on flash. */
	struct rb_root root;
};

static bool dbg_find_orphan(struct ubifs_info *c, unsigned long inum)
{
	spin_lock(&c->orphan_lock);
	bool found = lookup_orphan(&c->orph_tree, inum) != nullptr;
	spin_unlock(&c->orphan_lock);
	return found;
}

// The check tree belongs to one run of the check, so it needs no lock. Repeated numbers are
// accepted, as several nodes may list the same inode.
static int dbg_ins_check_orphan(struct rb_root *root, unsigned long inum)
{
	if (lookup_orphan(root, inum))
		return 0;
	auto *o = (struct ubifs_orphan *)kzalloc(sizeof(struct ubifs_orphan), GFP_NOFS);
	if (!o)
		return -ENOMEM;
	o->inum = inum;
	tree_link(root, o);
	return 0;
}

static void dbg_free_check_tree(struct rb_root *root)
{
	struct ubifs_orphan *o, *n;

	// Postorder visits children before their parent, so nodes can be freed without rebalancing the
	// tree.
	rbtree_postorder_for_each_entry_safe(o, n, root, rb)
		kfree(o);
}

// Called by dbg_index_walk for each leaf, with priv holding the running totals. Missing orphans
// are counted rather than returned as errors, so one walk reports them all.
static int dbg_orphan_check(struct ubifs_info *c, struct zbranch *zbr, void *priv)
{
	auto *ci = (struct check_info *)priv;
	unsigned long inum = key_inum(c, &zbr->key);

	if (inum != ci->last_ino) {
		/* The first leaf of each inode number: leaves come in key order. */
		if (key_type(c, &zbr->key) != UBIFS_INO_KEY)
			ubifs_err(c, "found orphan node ino %lu, type %d", inum, key_type(c, &zbr->key));
		ci->last_ino = inum;
		ci->tot_inos += 1;
		int err = ubifs_tnc_read_leaf(c, zbr, ci->node);
		if (err) {
			ubifs_err(c, "node read failed, error %d", err);
			return err;
		}
		// An inode without links must be listed on flash or in memory; the memory list also covers
		// orphans added since the last commit.
		if (le32_to_cpu(ci->node->nlink) == 0 && !lookup_orphan(&ci->root, inum) && !dbg_find_orphan(c, inum)) {
			ubifs_err(c, "missing orphan, ino %lu", inum);
			ci->missing += 1;
		}
	}
	ci->leaf_cnt += 1;
	return 0;
}

// Collects the numbers from every orphan LEB into root, using buf as the scan buffer of one LEB.
// The caller frees the tree, also after an error.
static int dbg_read_orphans(struct ubifs_info *c, struct rb_root *root, void *buf)
{
	for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
		struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, buf, 0);
		if (IS_ERR(sleb))
			return (int)PTR_ERR(sleb);
		struct ubifs_scan_node *snod;
		int err = 0;
		list_for_each_entry(snod, &sleb->nodes, list) {
			if (snod->type != UBIFS_ORPH_NODE)
				continue;
			auto *orph = (struct ubifs_orph_node *)snod->node;
			int n = (le32_to_cpu(orph->ch.len) - UBIFS_ORPH_NODE_SZ) / 8;
			for (int i = 0; i < n && !err; i++)
				err = dbg_ins_check_orphan(root, (unsigned long)le64_to_cpu(orph->inos[i]));
			if (err)
				break;
		}
		ubifs_scan_destroy(sleb);
		if (err)
			return err;
	}
	return 0;
}

static int dbg_check_orphans(struct ubifs_info *c)
{
	struct check_info ci = {};
	int err;

	if (!dbg_is_chk_orph(c))
		return 0;
	ci.root = RB_ROOT;
	ci.node = (struct ubifs_ino_node *)kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS);
	if (!ci.node) {
		ubifs_err(c, "out of memory");
		return -ENOMEM;
	}
	// With no_orphs set by the commit there is nothing to read, and the check tree stays empty.
	if (!c->no_orphs) {
		void *buf = vmalloc((size_t)c->leb_size);
		if (!buf) {
			ubifs_err(c, "cannot allocate memory to check orphans");
		} else {
			err = dbg_read_orphans(c, &ci.root, buf);
			vfree(buf);
			if (err)
				goto out;
		}
	}
	err = dbg_index_walk(c, dbg_orphan_check, nullptr, &ci);
	if (err) {
		ubifs_err(c, "cannot scan TNC, error %d", err);
		goto out;
	}
	// Turned into an error only after the whole walk; ubifs_orphan_commit_finish passes it on to
	// its caller.
	if (ci.missing) {
		ubifs_err(c, "%lu missing orphan(s)", ci.missing);
		err = -EINVAL;
	}
out:
	dbg_free_check_tree(&ci.root);
	kfree(ci.node);
	return err;
}
