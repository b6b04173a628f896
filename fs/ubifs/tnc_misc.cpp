/*
 * Index nodes turned into cached znodes (nothing on flash is trusted until
 * checked), leaf reads that confirm the key, and walks over the cached
 * part of the tree.
 */
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>

#include "key.h"
#include "misc.h"

/* The first cached child at or after branch s, or null. */
static struct znode *first_cached_child(struct znode *znode, int s)
{
	if (znode->level == 0)
		return nullptr;
	for (int i = s; i < znode->child_cnt; i++)
		if (znode->zbranch[i].znode)
			return znode->zbranch[i].znode;
	return nullptr;
}

struct znode *ubifs_tnc_next_by_level(struct ubifs_info *, struct znode *zr, struct znode *znode)
{
	if (!znode)
		return zr;
	if (znode == zr)
		return first_cached_child(zr, 0);

	int level = znode->level;
	int iip = znode->iip;
	bool lower = false;

	for (;;) {
		/* Climb to the first ancestor with branches left after iip. */
		while (znode->parent != zr && iip >= znode->parent->child_cnt) {
			znode = znode->parent;
			iip = znode->iip;
		}
		if (znode->parent == zr && iip >= zr->child_cnt) {
			/* This level is done: start the next one down at the left. */
			level -= 1;
			if (lower || level < 0)
				return nullptr;
			lower = true;
			iip = -1;
			znode = first_cached_child(zr, 0);
		}

		struct znode *zn = first_cached_child(znode->parent, iip + 1);
		if (!zn) {
			iip = znode->parent->child_cnt;
			continue;
		}
		/* Down the leftmost cached path to the level; a hole sends us right. */
		while (zn->level != level) {
			struct znode *child = first_cached_child(zn, 0);
			if (!child)
				break;
			zn = child;
		}
		if (zn->level == level)
			return zn;
		znode = zn;
		iip = zn->iip;
	}
}

struct znode *ubifs_tnc_first_postorder(struct znode *znode)
{
	if (!znode)
		return nullptr;
	while (znode->level > 0) {
		struct znode *child = first_cached_child(znode, 0);
		if (!child)
			return znode;
		znode = child;
	}
	return znode;
}

struct znode *ubifs_tnc_next_postorder(struct ubifs_info *, struct znode *znode)
{
	if (!znode->parent)
		return nullptr;
	struct znode *zn = first_cached_child(znode->parent, znode->iip + 1);
	if (!zn)
		return znode->parent;
	return ubifs_tnc_first_postorder(zn);
}

long ubifs_tnc_free_subtree(struct ubifs_info *c, struct znode *znode)
{
	struct znode *zn = ubifs_tnc_first_postorder(znode);
	long clean_freed = 0;

	for (;;) {
		for (int n = 0; n < zn->child_cnt; n++) {
			struct zbranch *zbr = &zn->zbranch[n];

			if (!zbr->znode)
				continue;
			if (zn->level > 0 && !ubifs_zn_dirty(zbr->znode))
				clean_freed += 1;
			cond_resched();
			kfree(zbr->znode);
			zbr->znode = nullptr;
		}
		if (zn == znode) {
			if (!ubifs_zn_dirty(zn))
				clean_freed += 1;
			kfree(zn);
			return clean_freed;
		}
		zn = ubifs_tnc_next_postorder(c, zn);
	}
}

/* The branch at level 0 must name a node of the right type and length. */
static int check_leaf_length(const struct ubifs_info *c, int type, int len)
{
	const struct ubifs_node_range *r = &c->ranges[type];

	if (!r->max_len) {
		if (len != r->len) {
			ubifs_err(c, "bad target node (type %d) length (%d)", type, len);
			ubifs_err(c, "have to be %d", r->len);
			return 4;
		}
	} else if (len < r->min_len || len > r->max_len) {
		ubifs_err(c, "bad target node (type %d) length (%d)", type, len);
		ubifs_err(c, "have to be in range of %d-%d", r->min_len, r->max_len);
		return 5;
	}
	return 0;
}

/* Fills znode from the index node idx; 0 or the code of the first fault. */
static int fill_znode(struct ubifs_info *c, struct znode *znode, const struct ubifs_idx_node *idx)
{
	znode->child_cnt = le16_to_cpu(idx->child_cnt);
	znode->level = le16_to_cpu(idx->level);
	if (znode->child_cnt > c->fanout || znode->level > UBIFS_MAX_LEVELS) {
		ubifs_err(c, "current fanout %d, branch count %d", c->fanout, znode->child_cnt);
		ubifs_err(c, "max levels %d, znode level %d", UBIFS_MAX_LEVELS, znode->level);
		return 1;
	}

	for (int i = 0; i < znode->child_cnt; i++) {
		const struct ubifs_branch *br = ubifs_idx_branch(c, idx, i);
		struct zbranch *zbr = &znode->zbranch[i];

		key_read(c, br->key, &zbr->key);
		zbr->lnum = (int)le32_to_cpu(br->lnum);
		zbr->offs = (int)le32_to_cpu(br->offs);
		zbr->len = (int)le32_to_cpu(br->len);
		zbr->znode = nullptr;

		/*
		 * Signed 64-bit sums: huge on-flash values must not wrap into range.
		 * Above level 0 a branch names an index node, which is read into a
		 * buffer of the largest index-node size: a longer one is corrupt.
		 */
		const struct ubifs_node_range *ir = &c->ranges[UBIFS_IDX_NODE];
		if (zbr->lnum < c->main_first || zbr->lnum >= c->leb_cnt || zbr->offs < 0 ||
		    (s64)zbr->offs + zbr->len > c->leb_size || (zbr->offs & 7) ||
		    (znode->level > 0 && (zbr->len < ir->min_len || zbr->len > ir->max_len))) {
			ubifs_err(c, "bad branch %d", i);
			return 2;
		}

		int type = key_type(c, &zbr->key);
		if (type >= UBIFS_INVALID_KEY) {
			ubifs_err(c, "bad key type at slot %d: %d", i, type);
			return 3;
		}
		if (znode->level == 0) {
			int err = check_leaf_length(c, type, zbr->len);
			if (err)
				return err;
		}
	}

	for (int i = 0; i + 1 < znode->child_cnt; i++) {
		const union ubifs_key *k1 = &znode->zbranch[i].key;
		const union ubifs_key *k2 = &znode->zbranch[i + 1].key;
		int cmp = keys_cmp(c, k1, k2);

		if (cmp > 0) {
			ubifs_err(c, "bad key order (keys %d and %d)", i, i + 1);
			return 6;
		}
		if (cmp == 0 && !is_hash_key(c, k1)) {
			ubifs_err(c, "keys %d and %d are not hashed but equivalent", i, i + 1);
			return 7;
		}
	}
	return 0;
}

struct znode *ubifs_tnc_load_znode(struct ubifs_info *c, struct zbranch *zbr, struct znode *parent, int iip)
{
	ubifs_assert(c, !zbr->znode);

	struct znode *znode = (struct znode *)kzalloc((size_t)c->max_znode_sz, GFP_NOFS);
	if (!znode)
		return (struct znode *)ERR_PTR(-ENOMEM);
	auto *idx = (struct ubifs_idx_node *)kmalloc((size_t)c->max_idx_node_sz, GFP_NOFS);
	if (!idx) {
		kfree(znode);
		return (struct znode *)ERR_PTR(-ENOMEM);
	}

	int err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, zbr->len, zbr->lnum, zbr->offs);
	if (err) {
		kfree(idx);
		kfree(znode);
		return (struct znode *)ERR_PTR(err);
	}
	err = fill_znode(c, znode, idx);
	if (err) {
		ubifs_err(c, "bad indexing node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
		ubifs_dump_node(c, idx, c->max_idx_node_sz);
		kfree(idx);
		kfree(znode);
		return (struct znode *)ERR_PTR(-EINVAL);
	}
	kfree(idx);

	atomic_long_inc(&c->clean_zn_cnt);
	atomic_long_inc(&ubifs_clean_zn_cnt);
	zbr->znode = znode;
	znode->parent = parent;
	znode->iip = iip;
	znode->time = ktime_get_seconds();
	return znode;
}

int ubifs_tnc_read_leaf(struct ubifs_info *c, const struct zbranch *zbr, void *node)
{
	int type = key_type(c, &zbr->key);
	struct ubifs_wbuf *wbuf = ubifs_get_wbuf(c, zbr->lnum);
	int err;

	if (wbuf)
		err = ubifs_read_node_wbuf(wbuf, node, type, zbr->len, zbr->lnum, zbr->offs);
	else
		err = ubifs_read_node(c, node, type, zbr->len, zbr->lnum, zbr->offs);
	if (err)
		return err;

	union ubifs_key key;
	key_read(c, (const u8 *)node + UBIFS_KEY_OFFSET, &key);
	if (keys_cmp(c, &key, &zbr->key)) {
		ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
		ubifs_dump_node(c, node, zbr->len);
		return -EINVAL;
	}
	return 0;
}
