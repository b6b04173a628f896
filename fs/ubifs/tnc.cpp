/*
 * Tree node cache lookups: the search inside a znode, the walk to level 0,
 * stepping along level 0, lookups by key that read flash without the lock
 * while garbage collection may move the node, bulk reads of consecutive
 * data nodes, and entry lookups by name or cookie over colliding hashes
 * with the cache of entry nodes on their level-0 branches.
 */
#include <zelvo/crc32.h>
#include <zelvo/dump_stack.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>

#include "key.h"
#include "misc.h"

/* Clean znodes of every mounted file system, for the shrinker. */
atomic_long_t ubifs_clean_zn_cnt;

/* Name comparison results. */
enum {
	NAME_LESS = 0,
	NAME_MATCHES = 1,
	NAME_GREATER = 2,
	NOT_ON_MEDIA = 3,
};

int ubifs_tnc_search_znode(const struct ubifs_info *c, const struct znode *znode, const union ubifs_key *key, int *n)
{
	int beg = 0, end = znode->child_cnt;

	while (end > beg) {
		int mid = (beg + end) >> 1;
		int cmp = keys_cmp(c, key, &znode->zbranch[mid].key);

		if (cmp > 0) {
			beg = mid + 1;
		} else if (cmp < 0) {
			end = mid;
		} else {
			*n = mid;
			return 1;
		}
	}
	*n = end - 1;
	return 0;
}

/* Child n of znode, loaded if not cached. */
static struct znode *get_child(struct ubifs_info *c, struct znode *znode, int n)
{
	struct zbranch *zbr = &znode->zbranch[n];

	if (zbr->znode)
		return zbr->znode;
	return ubifs_tnc_load_znode(c, zbr, znode, n);
}

int tnc_step_next(struct ubifs_info *c, struct znode **zn, int *n)
{
	struct znode *znode = *zn;
	int nn = *n + 1;

	if (nn < znode->child_cnt) {
		*n = nn;
		return 0;
	}
	for (;;) {
		struct znode *zp = znode->parent;

		if (!zp)
			return -ENOENT;
		nn = znode->iip + 1;
		znode = zp;
		if (nn < znode->child_cnt)
			break;
	}
	while (znode->level != 0) {
		znode = get_child(c, znode, nn);
		if (IS_ERR(znode))
			return (int)PTR_ERR(znode);
		nn = 0;
	}
	*zn = znode;
	*n = nn;
	return 0;
}

int tnc_step_prev(struct ubifs_info *c, struct znode **zn, int *n)
{
	struct znode *znode = *zn;
	int nn = *n;

	if (nn > 0) {
		*n = nn - 1;
		return 0;
	}
	for (;;) {
		struct znode *zp = znode->parent;

		if (!zp)
			return -ENOENT;
		nn = znode->iip - 1;
		znode = zp;
		if (nn >= 0)
			break;
	}
	while (znode->level != 0) {
		znode = get_child(c, znode, nn);
		if (IS_ERR(znode))
			return (int)PTR_ERR(znode);
		nn = znode->child_cnt - 1;
	}
	*zn = znode;
	*n = nn;
	return 0;
}

struct znode *tnc_left_znode(struct ubifs_info *c, struct znode *znode)
{
	int level = znode->level, n;

	/* Climb while this is the leftmost child. */
	for (;;) {
		n = znode->iip - 1;
		znode = znode->parent;
		if (!znode)
			return nullptr;
		if (n >= 0)
			break;
	}
	/* The branch left of the climb's, then the rightmost path down. */
	znode = get_child(c, znode, n);
	while (!IS_ERR(znode) && znode->level != level)
		znode = get_child(c, znode, znode->child_cnt - 1);
	return znode;
}

/*
 * A hashed key below the first key of *zn: a split may have left the
 * start of a run of equal keys at the end of the left neighbour. 1 with
 * that branch, 0 with n -1 in *zn, or an error.
 */
static int find_in_left_run(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n)
{
	struct znode *znode = *zn;
	int err = tnc_step_prev(c, &znode, n);

	if (err == -ENOENT) {
		*n = -1;
		return 0;
	}
	if (err < 0)
		return err;
	if (keys_cmp(c, key, &znode->zbranch[*n].key)) {
		*n = -1;
		return 0;
	}
	*zn = znode;
	return 1;
}

static struct znode *tnc_dirty_znode(struct ubifs_info *c, struct zbranch *zbr);
static struct znode *tnc_dirty_if_needed(struct ubifs_info *c, struct znode *znode);

/* The walk to level 0; with dirty, every znode on the way is dirtied (copied while a commit writes it). */
static int tnc_walk(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n, bool dirty)
{
	time64_t time = ktime_get_seconds();
	struct znode *znode = c->zroot.znode;
	int exact;

	if (!znode) {
		znode = ubifs_tnc_load_znode(c, &c->zroot, nullptr, 0);
		if (IS_ERR(znode))
			return (int)PTR_ERR(znode);
	}
	if (dirty) {
		znode = tnc_dirty_znode(c, &c->zroot);
		if (IS_ERR(znode))
			return (int)PTR_ERR(znode);
	}
	znode->time = time;

	for (;;) {
		exact = ubifs_tnc_search_znode(c, znode, key, n);
		if (znode->level == 0)
			break;
		if (*n < 0)
			*n = 0;
		struct zbranch *zbr = &znode->zbranch[*n];
		struct znode *child = zbr->znode;
		if (child) {
			znode->time = time;
		} else {
			child = ubifs_tnc_load_znode(c, zbr, znode, *n);
			if (IS_ERR(child))
				return (int)PTR_ERR(child);
		}
		if (dirty) {
			child = tnc_dirty_znode(c, zbr);
			if (IS_ERR(child))
				return (int)PTR_ERR(child);
		}
		znode = child;
	}

	*zn = znode;
	if (exact || !is_hash_key(c, key) || *n != -1)
		return exact;
	int err = find_in_left_run(c, key, zn, n);
	if (dirty && err == 1) {
		znode = tnc_dirty_if_needed(c, *zn);
		if (IS_ERR(znode))
			return (int)PTR_ERR(znode);
		*zn = znode;
	}
	return err;
}

int ubifs_tnc_find_leaf(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n)
{
	return tnc_walk(c, key, zn, n, false);
}

/*
 * Whether garbage collection may have moved a node of LEB lnum since
 * gc_seq1 was read. Collection writes gced_lnum before bumping gc_seq.
 */
static int maybe_leb_gced(struct ubifs_info *c, int lnum, int gc_seq1)
{
	int gced_lnum = READ_ONCE(c->gced_lnum);

	smp_rmb();
	int gc_seq2 = READ_ONCE(c->gc_seq);
	if (gc_seq1 == gc_seq2)
		return 0;
	if (gc_seq1 + 1 != gc_seq2)
		return 1;
	smp_rmb();
	if (gced_lnum != READ_ONCE(c->gced_lnum))
		return 1;
	return gced_lnum == lnum;
}

int tnc_read_leaf_fallible(struct ubifs_info *c, const union ubifs_key *key, const struct zbranch *zbr, void *node)
{
	int type = key_type(c, key);
	const struct ubifs_ch *ch = (const struct ubifs_ch *)node;

	int err = ubifs_leb_read(c, zbr->lnum, node, zbr->offs, zbr->len, 1);
	if (err) {
		ubifs_err(c, "cannot read node type %d from LEB %d:%d, error %d", type, zbr->lnum, zbr->offs, err);
		return err;
	}
	if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC || ch->node_type != type ||
	    (int)le32_to_cpu(ch->len) != zbr->len)
		return 0;
	if (type != UBIFS_DATA_NODE || !c->no_chk_data_crc || c->mounting || c->remounting_rw) {
		u32 crc = crc32_le(UBIFS_CRC32_INIT, (const u8 *)node + 8, (size_t)zbr->len - 8);
		if (crc != le32_to_cpu(ch->crc))
			return 0;
	}

	union ubifs_key node_key;
	key_read(c, (const u8 *)node + UBIFS_KEY_OFFSET, &node_key);
	return keys_cmp(c, key, &node_key) == 0;
}

static int tnc_read_entry(struct ubifs_info *c, struct zbranch *zbr, void *node);

/* The walk for a key that must be there: 0 with its place, -ENOENT, or an error. */
static int find_present(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n)
{
	int found = ubifs_tnc_find_leaf(c, key, zn, n);

	return found < 0 ? found : found ? 0 : -ENOENT;
}

int ubifs_tnc_find(struct ubifs_info *c, const union ubifs_key *key, void *node, int *lnum, int *offs)
{
	int n, err, safely = 0, gc_seq1;
	struct znode *znode;
	struct zbranch zbr;

again:
	mutex_lock(&c->tnc_mutex);
	err = find_present(c, key, &znode, &n);
	if (err)
		goto out;
	if (lnum) {
		*lnum = znode->zbranch[n].lnum;
		*offs = znode->zbranch[n].offs;
	}
	if (is_hash_key(c, key)) {
		/* The entry cache changes under the lock, so read under it. */
		err = tnc_read_entry(c, &znode->zbranch[n], node);
		goto out;
	}
	if (safely) {
		err = ubifs_tnc_read_leaf(c, &znode->zbranch[n], node);
		goto out;
	}

	zbr = znode->zbranch[n];
	gc_seq1 = c->gc_seq;
	mutex_unlock(&c->tnc_mutex);

	/* Journal heads' LEBs are never collected, and may be partly buffered. */
	if (ubifs_get_wbuf(c, zbr.lnum))
		return ubifs_tnc_read_leaf(c, &zbr, node);

	err = tnc_read_leaf_fallible(c, key, &zbr, node);
	if (err <= 0 || maybe_leb_gced(c, zbr.lnum, gc_seq1)) {
		safely = 1;
		goto again;
	}
	return 0;

out:
	mutex_unlock(&c->tnc_mutex);
	return err;
}

int ubifs_tnc_collect_bulk(struct ubifs_info *c, struct ubifs_bulk_read *bu)
{
	int n, err, lnum = -1, offs = 0, len = 0;
	unsigned int block = key_block(c, &bu->key);
	struct znode *znode;

	bu->cnt = 0;
	bu->blk_cnt = 0;
	bu->eof = 0;

	mutex_lock(&c->tnc_mutex);
	err = ubifs_tnc_find_leaf(c, &bu->key, &znode, &n);
	if (err < 0)
		goto out;
	if (err) {
		struct zbranch *zbr = &znode->zbranch[n];

		len = zbr->len;
		if (len > bu->buf_len) {
			err = -EINVAL;
			goto out;
		}
		bu->zbranch[bu->cnt++] = *zbr;
		bu->blk_cnt += 1;
		lnum = zbr->lnum;
		offs = ALIGN(zbr->offs + zbr->len, 8);
	}
	for (;;) {
		err = tnc_step_next(c, &znode, &n);
		if (err)
			goto out;
		struct zbranch *zbr = &znode->zbranch[n];
		const union ubifs_key *key = &zbr->key;
		if (key_inum(c, key) != key_inum(c, &bu->key) || key_type(c, key) != UBIFS_DATA_KEY) {
			err = -ENOENT;
			goto out;
		}
		if (lnum < 0) {
			lnum = zbr->lnum;
			offs = ALIGN(zbr->offs + zbr->len, 8);
			len = zbr->len;
			if (len > bu->buf_len) {
				err = -EINVAL;
				goto out;
			}
		} else {
			/* The nodes must follow each other on flash. */
			if (zbr->lnum != lnum || zbr->offs != offs)
				goto out;
			offs += ALIGN(zbr->len, 8);
			len = ALIGN(len, 8) + zbr->len;
			if (len > bu->buf_len)
				goto out;
		}
		unsigned int next_block = key_block(c, key);
		bu->blk_cnt += (int)(next_block - block - 1);
		if (bu->blk_cnt >= UBIFS_MAX_BULK_READ)
			goto out;
		block = next_block;
		bu->zbranch[bu->cnt++] = *zbr;
		bu->blk_cnt += 1;
		if (bu->cnt >= UBIFS_MAX_BULK_READ || bu->blk_cnt >= UBIFS_MAX_BULK_READ)
			goto out;
	}
out:
	if (err == -ENOENT) {
		bu->eof = 1;
		err = 0;
	}
	bu->gc_seq = c->gc_seq;
	mutex_unlock(&c->tnc_mutex);
	if (err)
		return err;
	if (bu->blk_cnt > UBIFS_MAX_BULK_READ)
		bu->blk_cnt = UBIFS_MAX_BULK_READ;
	return 0;
}

/*
 * len bytes at lnum:offs through a journal head's buffer: the part from
 * the buffer's offset on comes from memory, the rest from flash.
 */
static int read_through_wbuf(struct ubifs_wbuf *wbuf, void *buf, int len, int lnum, int offs)
{
	const struct ubifs_info *c = wbuf->c;
	int rlen;

	spin_lock(&wbuf->lock);
	if (lnum != wbuf->lnum || offs + len <= wbuf->offs) {
		spin_unlock(&wbuf->lock);
		return ubifs_leb_read(c, lnum, buf, offs, len, 0);
	}
	rlen = wbuf->offs - offs;
	if (rlen < 0)
		rlen = 0;
	memcpy((u8 *)buf + rlen, (const u8 *)wbuf->buf + offs + rlen - wbuf->offs, (size_t)(len - rlen));
	spin_unlock(&wbuf->lock);
	if (rlen > 0)
		return ubifs_leb_read(c, lnum, buf, offs, rlen, 0);
	return 0;
}

/* One data node of a bulk read against its branch. */
static int validate_data_node(struct ubifs_info *c, void *buf, const struct zbranch *zbr)
{
	const struct ubifs_ch *ch = (const struct ubifs_ch *)buf;
	union ubifs_key key;
	int err = -EINVAL;

	if (ch->node_type != UBIFS_DATA_NODE) {
		ubifs_err(c, "bad node type (%d but expected %d)", ch->node_type, UBIFS_DATA_NODE);
		goto out;
	}
	err = ubifs_check_node(c, buf, zbr->len, zbr->lnum, zbr->offs, 0, 0);
	if (err) {
		ubifs_err(c, "expected node type %d", UBIFS_DATA_NODE);
		goto out;
	}
	err = -EINVAL;
	if ((int)le32_to_cpu(ch->len) != zbr->len) {
		ubifs_err(c, "bad node length %d, expected %d", (int)le32_to_cpu(ch->len), zbr->len);
		goto out;
	}
	key_read(c, (const u8 *)buf + UBIFS_KEY_OFFSET, &key);
	if (keys_cmp(c, &key, &zbr->key)) {
		ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
		goto out;
	}
	return 0;

out:
	ubifs_err(c, "bad node at LEB %d:%d", zbr->lnum, zbr->offs);
	ubifs_dump_node(c, buf, zbr->len);
	dump_stack();
	return err;
}

int ubifs_tnc_read_bulk(struct ubifs_info *c, struct ubifs_bulk_read *bu)
{
	int lnum = bu->zbranch[0].lnum, offs = bu->zbranch[0].offs, err;
	int len = bu->zbranch[bu->cnt - 1].offs + bu->zbranch[bu->cnt - 1].len - offs;

	if (len > bu->buf_len) {
		ubifs_err(c, "buffer too small %d vs %d", bu->buf_len, len);
		return -EINVAL;
	}

	struct ubifs_wbuf *wbuf = ubifs_get_wbuf(c, lnum);
	if (wbuf)
		err = read_through_wbuf(wbuf, bu->buf, len, lnum, offs);
	else
		err = ubifs_leb_read(c, lnum, bu->buf, offs, len, 0);

	/* Moved nodes leave nothing worth validating. */
	if (maybe_leb_gced(c, lnum, bu->gc_seq))
		return -EAGAIN;

	if (err && err != -EBADMSG) {
		ubifs_err(c, "failed to read from LEB %d:%d, error %d", lnum, offs, err);
		dump_stack();
		return err;
	}

	u8 *buf = (u8 *)bu->buf;
	for (int i = 0; i < bu->cnt; i++) {
		err = validate_data_node(c, buf, &bu->zbranch[i]);
		if (err)
			return err;
		buf += ALIGN(bu->zbranch[i].len, 8);
	}
	return 0;
}

/* Entry nodes cached on their branches. */

/* The checks before an entry node is cached on zbr; 0 or the error, reported. */
static int lnc_check(struct ubifs_info *c, const struct zbranch *zbr, const void *node)
{
	ubifs_assert(c, !zbr->leaf);
	ubifs_assert(c, zbr->len != 0);
	ubifs_assert(c, is_hash_key(c, &zbr->key));

	int err = ubifs_validate_entry(c, (const struct ubifs_dent_node *)node);
	if (err) {
		dump_stack();
		ubifs_dump_node(c, node, zbr->len);
	}
	return err;
}

/* Keeps node, a buffer the caller allocated, as zbr's cached entry. */
static int lnc_attach(struct ubifs_info *c, struct zbranch *zbr, void *node)
{
	int err = lnc_check(c, zbr, node);

	if (!err)
		zbr->leaf = node;
	return err;
}

/* Caches a copy of node on zbr; without memory for it, caches nothing. */
static int lnc_attach_copy(struct ubifs_info *c, struct zbranch *zbr, const void *node)
{
	int err = lnc_check(c, zbr, node);

	if (!err)
		zbr->leaf = kmemdup(node, (size_t)zbr->len, GFP_NOFS);
	return err;
}

static int tnc_read_entry(struct ubifs_info *c, struct zbranch *zbr, void *node)
{
	int err;

	ubifs_assert(c, is_hash_key(c, &zbr->key));
	if (zbr->leaf) {
		memcpy(node, zbr->leaf, (size_t)zbr->len);
		return 0;
	}
	if (c->replaying) {
		err = tnc_read_leaf_fallible(c, &zbr->key, zbr, node);
		if (err == 0)
			err = -ENOENT;
		else if (err == 1)
			err = 0;
	} else {
		err = ubifs_tnc_read_leaf(c, zbr, node);
	}
	if (err)
		return err;
	return lnc_attach_copy(c, zbr, node);
}

/* The entry's name against the wanted one. */
static int compare_names(const struct ubifs_dent_node *dent, const struct ubifs_entry_name *nm)
{
	int nlen = le16_to_cpu(dent->nlen);
	int cmp = memcmp(dent->name, nm->name, (size_t)min(nlen, nm->len));

	if (cmp < 0)
		return NAME_LESS;
	if (cmp > 0)
		return NAME_GREATER;
	if (nlen == nm->len)
		return NAME_MATCHES;
	return nlen < nm->len ? NAME_LESS : NAME_GREATER;
}

/*
 * Compares zbr's entry name with nm, reading and caching the entry first
 * if needed; with fallible, a node no longer on flash is NOT_ON_MEDIA.
 */
static int match_name(struct ubifs_info *c, struct zbranch *zbr, const struct ubifs_entry_name *nm, bool fallible)
{
	if (!zbr->leaf) {
		void *dent = kmalloc((size_t)zbr->len, GFP_NOFS);
		int err;

		if (!dent)
			return -ENOMEM;
		if (fallible) {
			err = tnc_read_leaf_fallible(c, &zbr->key, zbr, dent);
			if (err == 0) {
				kfree(dent);
				return NOT_ON_MEDIA;
			}
			if (err == 1)
				err = 0;
		} else {
			err = ubifs_tnc_read_leaf(c, zbr, dent);
		}
		if (!err)
			err = lnc_attach(c, zbr, dent);
		if (err) {
			kfree(dent);
			return err;
		}
	}
	return compare_names((const struct ubifs_dent_node *)zbr->leaf, nm);
}

static int tnc_match_name(struct ubifs_info *c, struct zbranch *zbr, const struct ubifs_entry_name *nm)
{
	return match_name(c, zbr, nm, false);
}

static int tnc_match_name_fallible(struct ubifs_info *c, struct zbranch *zbr, const struct ubifs_entry_name *nm)
{
	return match_name(c, zbr, nm, true);
}

/*
 * The end of a run of equal keys found while looking left at (zn, n): a
 * run that starts at a znode's last branch puts the insertion point
 * before the first branch of the next znode; 0 or an error.
 */
static int run_start_left(struct ubifs_info *c, struct znode **zn, int *n)
{
	if (*n != (*zn)->child_cnt - 1)
		return 0;
	int err = tnc_step_next(c, zn, n);
	if (err)
		return err == -ENOENT ? -EINVAL : err;
	ubifs_assert(c, *n == 0);
	*n = -1;
	return 0;
}

static int tnc_resolve_name(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n,
			    const struct ubifs_entry_name *nm)
{
	int err = tnc_match_name(c, &(*zn)->zbranch[*n], nm);

	if (err < 0)
		return err;
	if (err == NAME_MATCHES)
		return 1;

	if (err == NAME_GREATER) {
		for (;;) {
			err = tnc_step_prev(c, zn, n);
			if (err == -ENOENT) {
				ubifs_assert(c, *n == 0);
				*n = -1;
				return 0;
			}
			if (err < 0)
				return err;
			if (keys_cmp(c, &(*zn)->zbranch[*n].key, key))
				return run_start_left(c, zn, n);
			err = tnc_match_name(c, &(*zn)->zbranch[*n], nm);
			if (err < 0)
				return err;
			if (err == NAME_LESS)
				return 0;
			if (err == NAME_MATCHES)
				return 1;
		}
	}

	struct znode *znode = *zn;
	int nn = *n;
	for (;;) {
		err = tnc_step_next(c, &znode, &nn);
		if (err == -ENOENT)
			return 0;
		if (err < 0)
			return err;
		if (keys_cmp(c, &znode->zbranch[nn].key, key))
			return 0;
		err = tnc_match_name(c, &znode->zbranch[nn], nm);
		if (err < 0)
			return err;
		if (err == NAME_GREATER)
			return 0;
		*zn = znode;
		*n = nn;
		if (err == NAME_MATCHES)
			return 1;
	}
}

/*
 * The same during replay, when branches may name nodes that are gone
 * (dangling). Without adding, a dangling branch of the key stands for the
 * entry to drop when no name matches.
 */
static int tnc_resolve_name_fallible(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n,
				     const struct ubifs_entry_name *nm, int adding)
{
	struct znode *o_znode = nullptr, *znode = *zn;
	int o_n = 0, nn = *n, unsure = 0, err;

	int cmp = tnc_match_name_fallible(c, &znode->zbranch[nn], nm);
	if (cmp < 0)
		return cmp;
	if (cmp == NAME_MATCHES)
		return 1;
	if (cmp == NOT_ON_MEDIA) {
		o_znode = znode;
		o_n = nn;
		unsure = 1;
	} else if (!adding) {
		unsure = 1;
	}

	if (cmp == NAME_GREATER || unsure) {
		for (;;) {
			err = tnc_step_prev(c, zn, n);
			if (err == -ENOENT) {
				*n = -1;
				break;
			}
			if (err < 0)
				return err;
			if (keys_cmp(c, &(*zn)->zbranch[*n].key, key)) {
				err = run_start_left(c, zn, n);
				if (err)
					return err;
				break;
			}
			err = tnc_match_name_fallible(c, &(*zn)->zbranch[*n], nm);
			if (err < 0)
				return err;
			if (err == NAME_MATCHES)
				return 1;
			if (err == NOT_ON_MEDIA) {
				o_znode = *zn;
				o_n = *n;
				continue;
			}
			if (!adding)
				continue;
			if (err == NAME_LESS)
				break;
			unsure = 0;
		}
	}

	if (cmp == NAME_LESS || unsure) {
		*zn = znode;
		*n = nn;
		for (;;) {
			err = tnc_step_next(c, &znode, &nn);
			if (err == -ENOENT)
				break;
			if (err < 0)
				return err;
			if (keys_cmp(c, &znode->zbranch[nn].key, key))
				break;
			err = tnc_match_name_fallible(c, &znode->zbranch[nn], nm);
			if (err < 0)
				return err;
			if (err == NAME_GREATER)
				break;
			*zn = znode;
			*n = nn;
			if (err == NAME_MATCHES)
				return 1;
			if (err == NOT_ON_MEDIA) {
				o_znode = znode;
				o_n = nn;
			}
		}
	}

	if (adding || !o_znode)
		return 0;
	*zn = o_znode;
	*n = o_n;
	return 1;
}

int ubifs_tnc_find_name(struct ubifs_info *c, const union ubifs_key *key, void *node,
			const struct ubifs_entry_name *nm)
{
	const struct ubifs_dent_node *dent = (const struct ubifs_dent_node *)node;
	struct znode *znode;
	int n;

	int err = ubifs_tnc_find(c, key, node, nullptr, nullptr);
	if (err)
		return err;
	if (le16_to_cpu(dent->nlen) == nm->len && !memcmp(dent->name, nm->name, (size_t)nm->len))
		return 0;

	/* A colliding name: resolve along the run of equal keys. */
	mutex_lock(&c->tnc_mutex);
	err = find_present(c, key, &znode, &n);
	if (err)
		goto out;
	err = tnc_resolve_name(c, key, &znode, &n, nm);
	if (err <= 0) {
		if (!err)
			err = -ENOENT;
		goto out;
	}
	err = tnc_read_entry(c, &znode->zbranch[n], node);
out:
	mutex_unlock(&c->tnc_mutex);
	return err;
}

/* From (zn, n), the directory entry of key's hash with this cookie. */
static int tnc_search_cookie(struct ubifs_info *c, const union ubifs_key *key, void *node, u32 cookie,
			     struct znode **zn, int *n, int exact)
{
	const struct ubifs_dent_node *dent = (const struct ubifs_dent_node *)node;
	int err;

	if (!exact) {
		err = tnc_step_next(c, zn, n);
		if (err)
			return err;
	}
	for (;;) {
		struct zbranch *zbr = &(*zn)->zbranch[*n];
		const union ubifs_key *dkey = &zbr->key;

		if (key_inum(c, dkey) != key_inum(c, key) || key_type(c, dkey) != key_type(c, key))
			return -ENOENT;
		err = tnc_read_entry(c, zbr, node);
		if (err)
			return err;
		if (key_hash(c, key) == key_hash(c, dkey) && le32_to_cpu(dent->cookie) == cookie)
			return 0;
		err = tnc_step_next(c, zn, n);
		if (err)
			return err;
	}
}

int ubifs_tnc_find_cookie(struct ubifs_info *c, const union ubifs_key *key, void *node, u32 cookie)
{
	const struct ubifs_dent_node *dent = (const struct ubifs_dent_node *)node;
	union ubifs_key start_key;
	struct znode *znode;
	int n;

	if (!c->double_hash)
		return -EOPNOTSUPP;
	int err = ubifs_tnc_find(c, key, node, nullptr, nullptr);
	if (err)
		return err;
	if (le32_to_cpu(dent->cookie) == cookie)
		return 0;

	mutex_lock(&c->tnc_mutex);
	lowest_dent_key(c, &start_key, key_inum(c, key));
	err = ubifs_tnc_find_leaf(c, &start_key, &znode, &n);
	if (err >= 0)
		err = tnc_search_cookie(c, key, node, cookie, &znode, &n, err);
	mutex_unlock(&c->tnc_mutex);
	return err;
}

struct ubifs_dent_node *ubifs_tnc_next_entry(struct ubifs_info *c, union ubifs_key *key,
					     const struct ubifs_entry_name *nm)
{
	int n, err, type = key_type(c, key);
	struct ubifs_dent_node *dent = nullptr;
	struct znode *znode;

	ubifs_assert(c, is_hash_key(c, key));
	mutex_lock(&c->tnc_mutex);
	err = ubifs_tnc_find_leaf(c, key, &znode, &n);
	if (err < 0)
		goto out_unlock;

	if (nm->len > 0) {
		if (err) {
			if (c->replaying)
				err = tnc_resolve_name_fallible(c, key, &znode, &n, nm, 0);
			else
				err = tnc_resolve_name(c, key, &znode, &n, nm);
			if (err < 0)
				goto out_unlock;
		}
		err = tnc_step_next(c, &znode, &n);
		if (err)
			goto out_unlock;
	} else if (!err) {
		err = tnc_step_next(c, &znode, &n);
		if (err)
			goto out_unlock;
	}

	{
		struct zbranch *zbr = &znode->zbranch[n];
		const union ubifs_key *dkey = &zbr->key;

		dent = (struct ubifs_dent_node *)kmalloc((size_t)zbr->len, GFP_NOFS);
		if (!dent) {
			err = -ENOMEM;
			goto out_unlock;
		}
		if (key_inum(c, dkey) != key_inum(c, key) || key_type(c, dkey) != type) {
			err = -ENOENT;
			goto out_free;
		}
		err = tnc_read_entry(c, zbr, dent);
		if (err)
			goto out_free;
	}
	mutex_unlock(&c->tnc_mutex);
	return dent;

out_free:
	kfree(dent);
out_unlock:
	mutex_unlock(&c->tnc_mutex);
	return (struct ubifs_dent_node *)ERR_PTR(err);
}

/*
 * Index changes. Every change is made in the cache under tnc_mutex and
 * reaches flash at the next commit. A znode the running commit is writing
 * (ZNODE_COW) is never changed in place: it is copied, and the copy takes
 * its place in the tree while the commit goes on writing the original.
 */

/* The dirt of a node on flash that nothing references any more. */
static int add_dirt(struct ubifs_info *c, int lnum, int len)
{
	if (!len)
		return 0;
	return ubifs_update_one_lp(c, lnum, LPROPS_NC, len, 0, 0);
}

/* Drops a level-0 branch's cached entry node. */
static void lnc_free(struct zbranch *zbr)
{
	kfree(zbr->leaf);
	zbr->leaf = nullptr;
}

/* Old index positions, ordered by LEB then offset. */

static void old_idx_insert(struct ubifs_info *c, struct ubifs_old_idx *old_idx)
{
	struct rb_node **p = &c->old_idx.node, *parent = nullptr;

	while (*p) {
		parent = *p;
		struct ubifs_old_idx *o = rb_entry(parent, struct ubifs_old_idx, rb);

		if (old_idx->lnum < o->lnum)
			p = &(*p)->left;
		else if (old_idx->lnum > o->lnum)
			p = &(*p)->right;
		else if (old_idx->offs < o->offs)
			p = &(*p)->left;
		else if (old_idx->offs > o->offs)
			p = &(*p)->right;
		else {
			ubifs_err(c, "old idx added twice!");
			kfree(old_idx);
			return;
		}
	}
	rb_link_node(&old_idx->rb, parent, p);
	rb_insert_color(&old_idx->rb, &c->old_idx);
}

int old_idx_add(struct ubifs_info *c, int lnum, int offs)
{
	auto *old_idx = (struct ubifs_old_idx *)kmalloc(sizeof(struct ubifs_old_idx), GFP_NOFS);

	if (!old_idx)
		return -ENOMEM;
	old_idx->lnum = lnum;
	old_idx->offs = offs;
	old_idx_insert(c, old_idx);
	return 0;
}

/* The branch that holds znode's on-flash position: its parent's, or the root's. */
static struct zbranch *znode_position(struct ubifs_info *c, struct znode *znode)
{
	return znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
}

int old_idx_add_znode(struct ubifs_info *c, struct znode *znode)
{
	struct zbranch *zbr = znode_position(c, znode);

	return zbr->len ? old_idx_add(c, zbr->lnum, zbr->offs) : 0;
}

int old_idx_has(struct ubifs_info *c, int lnum, int offs)
{
	struct rb_node *p = c->old_idx.node;

	while (p) {
		struct ubifs_old_idx *o = rb_entry(p, struct ubifs_old_idx, rb);

		if (lnum < o->lnum)
			p = p->left;
		else if (lnum > o->lnum)
			p = p->right;
		else if (offs < o->offs)
			p = p->left;
		else if (offs > o->offs)
			p = p->right;
		else
			return 1;
	}
	return 0;
}

void old_idx_free_all(struct ubifs_info *c)
{
	struct ubifs_old_idx *old_idx, *n;

	rbtree_postorder_for_each_entry_safe(old_idx, n, &c->old_idx, rb)
		kfree(old_idx);
	c->old_idx = RB_ROOT;
}

/* Makes the znode zbr points at dirty; answers the znode to change (a copy while the commit writes it). */
static struct znode *tnc_dirty_znode(struct ubifs_info *c, struct zbranch *zbr)
{
	struct znode *znode = zbr->znode;
	int err;

	if (!ubifs_zn_cow(znode)) {
		/* The commit may have just cleaned it: the test-and-set counts it once. */
		if (!test_and_set_bit(ZNODE_DIRTY, &znode->flags)) {
			atomic_long_inc(&c->dirty_zn_cnt);
			atomic_long_dec(&c->clean_zn_cnt);
			atomic_long_dec(&ubifs_clean_zn_cnt);
			c->calc_idx_sz -= ALIGN(zbr->len, 8);
			err = add_dirt(c, zbr->lnum, zbr->len);
			if (err)
				return (struct znode *)ERR_PTR(err);
		}
		return znode;
	}

	auto *zn = (struct znode *)kmemdup(znode, (size_t)c->max_znode_sz, GFP_NOFS);
	if (!zn)
		return (struct znode *)ERR_PTR(-ENOMEM);
	zn->cnext = nullptr;
	zn->flags = 1UL << ZNODE_DIRTY;

	if (zbr->len) {
		auto *old_idx = (struct ubifs_old_idx *)kmalloc(sizeof(struct ubifs_old_idx), GFP_NOFS);
		if (!old_idx) {
			kfree(zn);
			return (struct znode *)ERR_PTR(-ENOMEM);
		}
		c->calc_idx_sz -= ALIGN(zbr->len, 8);
		err = add_dirt(c, zbr->lnum, zbr->len);
		if (err) {
			kfree(old_idx);
			kfree(zn);
			return (struct znode *)ERR_PTR(err);
		}
		old_idx->lnum = zbr->lnum;
		old_idx->offs = zbr->offs;
		old_idx_insert(c, old_idx);
	}

	/* The original stays on the commit list until the commit ends; level-0 leaves are shared. */
	ubifs_assert(c, !ubifs_zn_obsolete(znode));
	set_bit(ZNODE_OBSOLETE, &znode->flags);
	if (znode->level != 0)
		for (int i = 0; i < zn->child_cnt; i++)
			if (zn->zbranch[i].znode)
				zn->zbranch[i].znode->parent = zn;
	zbr->znode = zn;
	zbr->lnum = 0;
	zbr->offs = 0;
	zbr->len = 0;
	atomic_long_inc(&c->dirty_zn_cnt);
	return zn;
}

/* Dirties znode and every ancestor that needs it, top down; answers the dirty znode (or copy). */
static struct znode *tnc_dirty_path_up(struct ubifs_info *c, struct znode *znode)
{
	int level = c->zroot.znode->level, p = 0;

	if (!c->bottom_up_buf || level > BOTTOM_UP_HEIGHT) {
		kfree(c->bottom_up_buf);
		c->bottom_up_buf = (int *)kmalloc_array((size_t)max(level, BOTTOM_UP_HEIGHT), sizeof(int), GFP_NOFS);
		if (!c->bottom_up_buf)
			return (struct znode *)ERR_PTR(-ENOMEM);
	}
	int *path = c->bottom_up_buf;

	if (level) {
		while (znode->parent) {
			struct znode *zp = znode->parent;

			path[p++] = znode->iip;
			if (!zp->cnext && ubifs_zn_dirty(znode))
				break;
			znode = zp;
		}
	}
	for (;;) {
		struct zbranch *zbr = znode->parent ? &znode->parent->zbranch[path[--p]] : &c->zroot;

		znode = tnc_dirty_znode(c, zbr);
		if (IS_ERR(znode) || !p)
			return znode;
		znode = znode->zbranch[path[p - 1]].znode;
	}
}

/* A znode that is about to change: dirtied with its ancestors if it is not yet, or the commit holds it. */
static struct znode *tnc_dirty_if_needed(struct ubifs_info *c, struct znode *znode)
{
	if (znode->cnext || !ubifs_zn_dirty(znode))
		return tnc_dirty_path_up(c, znode);
	return znode;
}

int ubifs_tnc_find_leaf_dirty(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n)
{
	return tnc_walk(c, key, zn, n, true);
}

/* Inserts zbr at n of a dirty znode with room. */
static void tnc_put_branch(struct ubifs_info *c, struct znode *znode, const struct zbranch *zbr, int n)
{
	ubifs_assert(c, ubifs_zn_dirty(znode));
	for (int i = znode->child_cnt; i > n; i--) {
		znode->zbranch[i] = znode->zbranch[i - 1];
		if (znode->level != 0 && znode->zbranch[i].znode)
			znode->zbranch[i].znode->iip = i;
	}
	if (znode->level != 0 && zbr->znode)
		zbr->znode->iip = n;
	znode->zbranch[n] = *zbr;
	znode->child_cnt += 1;
	/* The smallest key may have changed: after a split the on-flash copy might not be found by its key. */
	if (n == 0)
		znode->alt = 1;
}

/* Carries a smaller first key of znode (at its parent's branch 0) up the ancestors. */
static void tnc_fix_parent_keys(struct ubifs_info *c, struct znode *znode)
{
	const union ubifs_key *key = &znode->zbranch[0].key;
	struct znode *zp = znode->parent;

	ubifs_assert(c, zp && znode->iip == 0);
	while (keys_cmp(c, key, &zp->zbranch[0].key) < 0) {
		zp->zbranch[0].key = *key;
		znode = zp;
		znode->alt = 1;
		zp = znode->parent;
		if (!zp || znode->iip)
			break;
	}
}

static bool data_key_of(const struct ubifs_info *c, const union ubifs_key *k, const union ubifs_key *key)
{
	return key_inum(c, k) == key_inum(c, key) && key_type(c, k) == UBIFS_DATA_KEY;
}

/* Inserts a branch at n (0 to fanout) of a dirty znode, splitting full znodes up to a new root. */
static int tnc_add_branch(struct ubifs_info *c, struct znode *znode, const struct zbranch *branch, int n)
{
	struct zbranch zbr = *branch;
	const union ubifs_key *key = &branch->key;
	int appending = 0;

	ubifs_assert(c, n >= 0 && n <= c->fanout);
	for (;;) {
		struct znode *zp = znode->parent, *zn, *zi;
		int keep, move;

		if (znode->child_cnt < c->fanout) {
			tnc_put_branch(c, znode, &zbr, n);
			if (n == 0 && zp && znode->iip == 0)
				tnc_fix_parent_keys(c, znode);
			return 0;
		}

		/* Full. A moved lower bound: keep the last commit's copy out of the gaps. */
		if (znode->alt) {
			struct zbranch *pos = znode_position(c, znode);

			if (pos->len && !old_idx_add(c, pos->lnum, pos->offs)) {
				pos->lnum = 0;
				pos->offs = 0;
				pos->len = 0;
			}
		}

		zn = (struct znode *)kzalloc((size_t)c->max_znode_sz, GFP_NOFS);
		if (!zn)
			return -ENOMEM;
		zn->parent = zp;
		zn->level = znode->level;

		bool at_point = false;
		if (znode->level == 0 && key_type(c, key) == UBIFS_DATA_KEY) {
			/* Blocks of one file appended: the full znode stays full. */
			if (n == c->fanout)
				appending = data_key_of(c, &znode->zbranch[n - 1].key, key);
			else
				at_point = true;
		} else if (appending && n != c->fanout) {
			appending = 0;
			at_point = true;
		} else if (znode->level == 0) {
			appending = 0;
		}
		if (at_point && n >= (c->fanout + 1) / 2 && data_key_of(c, &znode->zbranch[0].key, key) &&
		    !data_key_of(c, &znode->zbranch[n].key, key)) {
			/* One file's blocks then others: split where the new block goes. */
			keep = n;
			move = c->fanout - n;
			zi = znode;
		} else {
			if (appending) {
				keep = c->fanout;
				move = 0;
			} else {
				keep = (c->fanout + 1) / 2;
				move = c->fanout - keep;
			}
			if (n < keep) {
				zi = znode;
				move += 1;
				keep -= 1;
			} else {
				zi = zn;
				n -= keep;
				if (zn->level != 0 && zbr.znode)
					zbr.znode->parent = zn;
			}
		}

		__set_bit(ZNODE_DIRTY, &zn->flags);
		atomic_long_inc(&c->dirty_zn_cnt);
		zn->child_cnt = move;
		znode->child_cnt = keep;
		for (int i = 0; i < move; i++) {
			zn->zbranch[i] = znode->zbranch[keep + i];
			if (zn->level != 0 && zn->zbranch[i].znode) {
				zn->zbranch[i].znode->parent = zn;
				zn->zbranch[i].znode->iip = i;
			}
		}
		tnc_put_branch(c, zi, &zbr, n);

		if (zp) {
			if (n == 0 && zi == znode && znode->iip == 0)
				tnc_fix_parent_keys(c, znode);
			n = znode->iip + 1;
			zbr = {};
			zbr.key = zn->zbranch[0].key;
			zbr.znode = zn;
			znode = zp;
			continue;
		}

		/* The root split: a new root above both. */
		zi = (struct znode *)kzalloc((size_t)c->max_znode_sz, GFP_NOFS);
		if (!zi)
			return -ENOMEM;
		zi->child_cnt = 2;
		zi->level = znode->level + 1;
		__set_bit(ZNODE_DIRTY, &zi->flags);
		atomic_long_inc(&c->dirty_zn_cnt);
		zi->zbranch[0].key = znode->zbranch[0].key;
		zi->zbranch[0].znode = znode;
		zi->zbranch[0].lnum = c->zroot.lnum;
		zi->zbranch[0].offs = c->zroot.offs;
		zi->zbranch[0].len = c->zroot.len;
		zi->zbranch[1].key = zn->zbranch[0].key;
		zi->zbranch[1].znode = zn;
		c->zroot.lnum = 0;
		c->zroot.offs = 0;
		c->zroot.len = 0;
		c->zroot.znode = zi;
		zn->parent = zi;
		zn->iip = 1;
		znode->parent = zi;
		znode->iip = 0;
		return 0;
	}
}

/* An emptied znode leaves the tree: freed, or left obsolete for the commit that holds it. */
static void tnc_retire_znode(struct ubifs_info *c, struct znode *znode)
{
	ubifs_assert(c, !ubifs_zn_obsolete(znode));
	ubifs_assert(c, ubifs_zn_dirty(znode));
	atomic_long_dec(&c->dirty_zn_cnt);
	if (znode->cnext) {
		/* Its dirtying after the commit cleaned it took it out of the clean counts. */
		set_bit(ZNODE_OBSOLETE, &znode->flags);
		atomic_long_inc(&c->clean_zn_cnt);
		atomic_long_inc(&ubifs_clean_zn_cnt);
	} else {
		kfree(znode);
	}
}

/* Deletes branch n of a dirty level-0 znode, removing emptied znodes and collapsing the root. */
static int tnc_drop_branch(struct ubifs_info *c, struct znode *znode, int n)
{
	struct zbranch *zbr = &znode->zbranch[n];
	int err;

	ubifs_assert(c, znode->level == 0);
	ubifs_assert(c, n >= 0 && n < znode->child_cnt);

	/* The root directory's inode always stays: an index is never emptied. */
	struct znode *top = znode;
	while (top->child_cnt == 1 && top->parent)
		top = top->parent;
	if (top->child_cnt == 1) {
		ubifs_assert(c, top->child_cnt > 1);
		return -EINVAL;
	}

	lnc_free(zbr);
	err = add_dirt(c, zbr->lnum, zbr->len);
	if (err) {
		dbg_print_znode(c, znode);
		return err;
	}
	for (int i = n; i < znode->child_cnt - 1; i++)
		znode->zbranch[i] = znode->zbranch[i + 1];
	znode->child_cnt -= 1;
	if (znode->child_cnt > 0)
		return 0;

	struct znode *zp;
	do {
		zp = znode->parent;
		n = znode->iip;
		err = old_idx_add_znode(c, znode);
		if (err)
			return err;
		tnc_retire_znode(c, znode);
		znode = zp;
	} while (znode->child_cnt == 1);

	for (int i = n; i < znode->child_cnt - 1; i++) {
		znode->zbranch[i] = znode->zbranch[i + 1];
		if (znode->zbranch[i].znode)
			znode->zbranch[i].znode->iip = i;
	}
	znode->child_cnt -= 1;

	if (znode->parent)
		return 0;
	while (znode->child_cnt == 1 && znode->level != 0) {
		zp = znode;
		zbr = &zp->zbranch[0];
		znode = get_child(c, zp, 0);
		if (IS_ERR(znode))
			return (int)PTR_ERR(znode);
		znode = tnc_dirty_znode(c, zbr);
		if (IS_ERR(znode))
			return (int)PTR_ERR(znode);
		znode->parent = nullptr;
		znode->iip = 0;
		if (c->zroot.len) {
			err = old_idx_add(c, c->zroot.lnum, c->zroot.offs);
			if (err)
				return err;
		}
		c->zroot.lnum = zbr->lnum;
		c->zroot.offs = zbr->offs;
		c->zroot.len = zbr->len;
		c->zroot.znode = znode;
		tnc_retire_znode(c, zp);
	}
	return 0;
}

/* The right neighbour of znode at its level; null at the end, or an error pointer. */
static struct znode *tnc_right_znode(struct ubifs_info *c, struct znode *znode)
{
	int level = znode->level, n;

	for (;;) {
		n = znode->iip + 1;
		znode = znode->parent;
		if (!znode)
			return nullptr;
		if (n < znode->child_cnt)
			break;
	}
	znode = get_child(c, znode, n);
	while (!IS_ERR(znode) && znode->level != level)
		znode = get_child(c, znode, 0);
	return znode;
}

static bool at_position(const struct zbranch *zbr, int lnum, int offs)
{
	return zbr->lnum == lnum && zbr->offs == offs;
}

/*
 * The cached znode of the index node at lnum:offs, whose first key and
 * level (read from flash, so not trusted) are key and level: null if the
 * cache holds none, or an error pointer.
 */
static struct znode *tnc_find_znode(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum,
				    int offs)
{
	struct znode *znode = c->zroot.znode;
	int n;

	if (level < 0)
		return (struct znode *)ERR_PTR(-EINVAL);
	if (!znode) {
		znode = ubifs_tnc_load_znode(c, &c->zroot, nullptr, 0);
		if (IS_ERR(znode))
			return znode;
	}
	if (at_position(&c->zroot, lnum, offs))
		return znode;
	if (level >= znode->level)
		return nullptr;
	for (;;) {
		ubifs_tnc_search_znode(c, znode, key, &n);
		if (n < 0) {
			znode = tnc_left_znode(c, znode);
			if (!znode || IS_ERR(znode))
				return znode;
			ubifs_tnc_search_znode(c, znode, key, &n);
			if (n < 0)
				return nullptr;
		}
		if (znode->level == level + 1)
			break;
		znode = get_child(c, znode, n);
		if (IS_ERR(znode))
			return znode;
	}
	if (at_position(&znode->zbranch[n], lnum, offs))
		return get_child(c, znode, n);
	if (!is_hash_key(c, key))
		return nullptr;

	/* Colliding keys: the node may be any branch of the run. */
	struct znode *zn = znode;
	int nn = n;
	for (;;) {
		if (nn > 0) {
			nn -= 1;
		} else {
			zn = tnc_left_znode(c, zn);
			if (!zn)
				break;
			if (IS_ERR(zn))
				return zn;
			nn = zn->child_cnt - 1;
		}
		if (at_position(&zn->zbranch[nn], lnum, offs))
			return get_child(c, zn, nn);
		if (keys_cmp(c, &zn->zbranch[nn].key, key) < 0)
			break;
	}
	zn = znode;
	nn = n;
	for (;;) {
		if (nn + 1 < zn->child_cnt) {
			nn += 1;
		} else {
			zn = tnc_right_znode(c, zn);
			if (!zn)
				break;
			if (IS_ERR(zn))
				return zn;
			nn = 0;
		}
		if (at_position(&zn->zbranch[nn], lnum, offs))
			return get_child(c, zn, nn);
		if (keys_cmp(c, &zn->zbranch[nn].key, key) > 0)
			break;
	}
	return nullptr;
}

int tnc_index_node_state(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs)
{
	struct znode *znode = tnc_find_znode(c, key, level, lnum, offs);

	if (!znode)
		return 0;
	if (IS_ERR(znode))
		return (int)PTR_ERR(znode);
	return ubifs_zn_dirty(znode) ? 1 : 2;
}

/*
 * Among the equal keys around (zn, n), the branch whose node is at
 * lnum:offs, looking left first and then right: 1 with its place, 0, or
 * an error.
 */
static int find_by_position(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n, int lnum,
			    int offs)
{
	for (int dir = 0; dir < 2; dir++) {
		struct znode *znode = *zn;
		int nn = *n;

		for (;;) {
			int err = dir ? tnc_step_next(c, &znode, &nn) : tnc_step_prev(c, &znode, &nn);
			if (err == -ENOENT)
				break;
			if (err)
				return err;
			if (keys_cmp(c, &znode->zbranch[nn].key, key))
				break;
			if (at_position(&znode->zbranch[nn], lnum, offs)) {
				*zn = znode;
				*n = nn;
				return 1;
			}
		}
	}
	return 0;
}

/* Points branch n at a new node; the old one's dirt error comes back after the change. */
static int tnc_repoint(struct ubifs_info *c, struct zbranch *zbr, int lnum, int offs, int len)
{
	lnc_free(zbr);
	int err = add_dirt(c, zbr->lnum, zbr->len);
	zbr->lnum = lnum;
	zbr->offs = offs;
	zbr->len = len;
	return err;
}

/* A new branch for key's node at lnum:offs, after branch n of znode. */
static int tnc_insert_after(struct ubifs_info *c, struct znode *znode, int n, const union ubifs_key *key, int lnum,
			    int offs, int len)
{
	struct zbranch zbr = {};

	zbr.key = *key;
	zbr.lnum = lnum;
	zbr.offs = offs;
	zbr.len = len;
	return tnc_add_branch(c, znode, &zbr, n + 1);
}

int ubifs_tnc_insert(struct ubifs_info *c, const union ubifs_key *key, int lnum, int offs, int len)
{
	struct znode *znode;
	int n;

	mutex_lock(&c->tnc_mutex);
	int err = ubifs_tnc_find_leaf_dirty(c, key, &znode, &n);
	if (err == 1) {
		err = tnc_repoint(c, &znode->zbranch[n], lnum, offs, len);
	} else if (err == 0) {
		err = tnc_insert_after(c, znode, n, key, lnum, offs, len);
	}
	if (!err)
		err = dbg_verify_tnc(c, 0);
	mutex_unlock(&c->tnc_mutex);
	return err;
}

int ubifs_tnc_move(struct ubifs_info *c, const union ubifs_key *key, int old_lnum, int old_offs, int lnum, int offs,
		   int len)
{
	struct znode *znode;
	int n, found = 0;

	mutex_lock(&c->tnc_mutex);
	int err = ubifs_tnc_find_leaf_dirty(c, key, &znode, &n);
	if (err < 0)
		goto out;
	if (err == 1) {
		if (at_position(&znode->zbranch[n], old_lnum, old_offs)) {
			found = 1;
		} else if (is_hash_key(c, key)) {
			found = find_by_position(c, key, &znode, &n, old_lnum, old_offs);
			if (found < 0) {
				err = found;
				goto out;
			}
			if (found) {
				znode = tnc_dirty_if_needed(c, znode);
				if (IS_ERR(znode)) {
					err = (int)PTR_ERR(znode);
					goto out;
				}
			}
		}
	}
	if (found) {
		struct zbranch *zbr = &znode->zbranch[n];

		err = add_dirt(c, zbr->lnum, zbr->len);
		if (err)
			goto out;
		lnc_free(zbr);
		zbr->lnum = lnum;
		zbr->offs = offs;
		zbr->len = len;
	} else {
		/* Nobody references the new copy: it is garbage already. */
		err = add_dirt(c, lnum, len);
		if (err)
			goto out;
	}
	err = dbg_verify_tnc(c, 0);
out:
	mutex_unlock(&c->tnc_mutex);
	return err;
}

int ubifs_tnc_delete(struct ubifs_info *c, const union ubifs_key *key)
{
	struct znode *znode;
	int n;

	mutex_lock(&c->tnc_mutex);
	int err = ubifs_tnc_find_leaf_dirty(c, key, &znode, &n);
	if (err == 1)
		err = tnc_drop_branch(c, znode, n);
	if (!err)
		err = dbg_verify_tnc(c, 0);
	mutex_unlock(&c->tnc_mutex);
	return err;
}

static bool tnc_key_between(const struct ubifs_info *c, const union ubifs_key *key, const union ubifs_key *from,
			    const union ubifs_key *to)
{
	return keys_cmp(c, key, from) >= 0 && keys_cmp(c, key, to) <= 0;
}

int ubifs_tnc_delete_range(struct ubifs_info *c, const union ubifs_key *from, const union ubifs_key *to)
{
	struct znode *znode;
	int n, err;

	mutex_lock(&c->tnc_mutex);
	for (;;) {
		err = ubifs_tnc_find_leaf(c, from, &znode, &n);
		if (err < 0)
			goto out;
		if (!err) {
			err = tnc_step_next(c, &znode, &n);
			if (err == -ENOENT) {
				err = 0;
				break;
			}
			if (err < 0)
				goto out;
			if (!tnc_key_between(c, &znode->zbranch[n].key, from, to))
				break;
		}
		znode = tnc_dirty_if_needed(c, znode);
		if (IS_ERR(znode)) {
			err = (int)PTR_ERR(znode);
			goto out;
		}
		/* The rest of the range in this znode goes at once. */
		int i, k = 0;
		for (i = n + 1; i < znode->child_cnt; i++, k++) {
			struct zbranch *zbr = &znode->zbranch[i];

			if (!tnc_key_between(c, &zbr->key, from, to))
				break;
			lnc_free(zbr);
			err = add_dirt(c, zbr->lnum, zbr->len);
			if (err) {
				dbg_print_znode(c, znode);
				goto out;
			}
		}
		if (k) {
			for (i = n + 1 + k; i < znode->child_cnt; i++)
				znode->zbranch[i - k] = znode->zbranch[i];
			znode->child_cnt -= k;
		}
		err = tnc_drop_branch(c, znode, n);
		if (err)
			goto out;
	}
	err = dbg_verify_tnc(c, 0);
out:
	mutex_unlock(&c->tnc_mutex);
	return err;
}

/* Every key of inode inum, (inum, 0) to (inum, all ones). */
static int delete_inode_keys(struct ubifs_info *c, unsigned long inum)
{
	union ubifs_key from, to;

	from.words[0] = (u32)inum;
	from.words[1] = 0;
	to.words[0] = (u32)inum;
	to.words[1] = 0xFFFFFFFF;
	return ubifs_tnc_delete_range(c, &from, &to);
}

int ubifs_tnc_delete_inode(struct ubifs_info *c, unsigned long inum)
{
	struct ubifs_dent_node *xent, *pxent = nullptr;
	struct ubifs_entry_name nm = {"", 0};
	union ubifs_key key1;
	int err;

	/* Attribute entries and their inodes first, then the inode's own keys. */
	xent_key_init_hash(c, &key1, inum, 0);
	for (;;) {
		xent = ubifs_tnc_next_entry(c, &key1, &nm);
		if (IS_ERR(xent)) {
			err = (int)PTR_ERR(xent);
			if (err == -ENOENT)
				break;
			kfree(pxent);
			return err;
		}
		unsigned long xattr_inum = (unsigned long)le64_to_cpu(xent->inum);
		nm.name = (const char *)xent->name;
		nm.len = le16_to_cpu(xent->nlen);
		/* The entry is deleted by its own key, which the walk goes on from. */
		key_read(c, xent->key, &key1);
		ubifs_evict_xattr_inode(c, xattr_inum);
		err = ubifs_tnc_delete_name(c, &key1, &nm);
		if (!err)
			err = delete_inode_keys(c, xattr_inum);
		kfree(pxent);
		pxent = xent;
		if (err) {
			kfree(pxent);
			return err;
		}
	}
	kfree(pxent);
	return delete_inode_keys(c, inum);
}

int ubifs_tnc_node_in_use(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs,
			  int is_idx)
{
	struct znode *znode;
	int n, err;

	mutex_lock(&c->tnc_mutex);
	if (is_idx) {
		err = tnc_index_node_state(c, key, level, lnum, offs);
		if (err > 0)
			err = err == 2;
		goto out;
	}
	err = ubifs_tnc_find_leaf(c, key, &znode, &n);
	if (err <= 0)
		goto out;
	if (at_position(&znode->zbranch[n], lnum, offs)) {
		err = 1;
		goto out;
	}
	err = is_hash_key(c, key) ? find_by_position(c, key, &znode, &n, lnum, offs) : 0;
out:
	mutex_unlock(&c->tnc_mutex);
	return err;
}

int ubifs_tnc_dirty_index_node(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs)
{
	int err = 0;

	mutex_lock(&c->tnc_mutex);
	struct znode *znode = tnc_find_znode(c, key, level, lnum, offs);
	if (IS_ERR(znode))
		err = (int)PTR_ERR(znode);
	else if (znode) {
		znode = tnc_dirty_path_up(c, znode);
		if (IS_ERR(znode))
			err = (int)PTR_ERR(znode);
	}
	mutex_unlock(&c->tnc_mutex);
	return err;
}

void ubifs_tnc_free_all(struct ubifs_info *c)
{
	if (c->cnext) {
		/* Only a failed commit leaves its list behind. */
		ubifs_assert(c, c->cmt_state == COMMIT_BROKEN);
		ubifs_tnc_end_cnext(c);
	}
	if (c->zroot.znode) {
		long freed = ubifs_tnc_free_subtree(c, c->zroot.znode);

		ubifs_assert(c, freed == atomic_long_read(&c->clean_zn_cnt));
		atomic_long_sub(freed, &ubifs_clean_zn_cnt);
		atomic_long_set(&c->clean_zn_cnt, 0);
		atomic_long_set(&c->dirty_zn_cnt, 0);
		c->zroot.znode = nullptr;
	}
	kfree(c->gap_lebs);
	c->gap_lebs = nullptr;
	kfree(c->ilebs);
	c->ilebs = nullptr;
	old_idx_free_all(c);
}

/* Changes of entries by name, resolving colliding hashes. */

int ubifs_tnc_insert_name(struct ubifs_info *c, const union ubifs_key *key, int lnum, int offs, int len,
			  const struct ubifs_entry_name *nm)
{
	struct znode *znode;
	int n;

	mutex_lock(&c->tnc_mutex);
	int found = ubifs_tnc_find_leaf_dirty(c, key, &znode, &n);
	int err = found < 0 ? found : 0;
	if (found == 1) {
		if (c->replaying)
			found = tnc_resolve_name_fallible(c, key, &znode, &n, nm, 1);
		else
			found = tnc_resolve_name(c, key, &znode, &n, nm);
		if (found < 0) {
			err = found;
			goto out;
		}
		znode = tnc_dirty_if_needed(c, znode);
		if (IS_ERR(znode)) {
			err = (int)PTR_ERR(znode);
			goto out;
		}
		if (found == 1) {
			err = tnc_repoint(c, &znode->zbranch[n], lnum, offs, len);
			if (!err)
				err = dbg_verify_tnc(c, 0);
			goto out;
		}
	}
	if (err)
		goto out;
	err = tnc_insert_after(c, znode, n, key, lnum, offs, len);
	if (!err)
		err = dbg_verify_tnc(c, 0);
	if (!err && c->replaying) {
		/* A name no entry has: the fallible deletion drops a dangling branch of this key. */
		static const struct ubifs_entry_name noname = {"", 1};

		mutex_unlock(&c->tnc_mutex);
		return ubifs_tnc_delete_name(c, key, &noname);
	}
out:
	mutex_unlock(&c->tnc_mutex);
	return err;
}

int ubifs_tnc_delete_name(struct ubifs_info *c, const union ubifs_key *key, const struct ubifs_entry_name *nm)
{
	struct znode *znode;
	int n;

	mutex_lock(&c->tnc_mutex);
	int err = ubifs_tnc_find_leaf_dirty(c, key, &znode, &n);
	if (err == 1) {
		if (c->replaying)
			err = tnc_resolve_name_fallible(c, key, &znode, &n, nm, 0);
		else
			err = tnc_resolve_name(c, key, &znode, &n, nm);
		if (err == 1) {
			znode = tnc_dirty_if_needed(c, znode);
			err = IS_ERR(znode) ? (int)PTR_ERR(znode) : tnc_drop_branch(c, znode, n);
		}
	}
	if (!err)
		err = dbg_verify_tnc(c, 0);
	mutex_unlock(&c->tnc_mutex);
	return err;
}

int ubifs_tnc_delete_cookie(struct ubifs_info *c, const union ubifs_key *key, u32 cookie)
{
	struct znode *znode;
	int n;

	if (!c->double_hash)
		return -EOPNOTSUPP;
	mutex_lock(&c->tnc_mutex);
	int err = ubifs_tnc_find_leaf_dirty(c, key, &znode, &n);
	if (err == 1) {
		auto *dent = (struct ubifs_dent_node *)kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);

		if (!dent) {
			err = -ENOMEM;
			goto out;
		}
		err = tnc_read_entry(c, &znode->zbranch[n], dent);
		if (!err && le32_to_cpu(dent->cookie) != cookie) {
			union ubifs_key start_key;

			lowest_dent_key(c, &start_key, key_inum(c, key));
			err = ubifs_tnc_find_leaf(c, &start_key, &znode, &n);
			if (err >= 0)
				err = tnc_search_cookie(c, key, dent, cookie, &znode, &n, err);
		}
		if (!err) {
			znode = tnc_dirty_if_needed(c, znode);
			err = IS_ERR(znode) ? (int)PTR_ERR(znode) : tnc_drop_branch(c, znode, n);
		}
		kfree(dent);
	}
	if (!err)
		err = dbg_verify_tnc(c, 0);
out:
	mutex_unlock(&c->tnc_mutex);
	return err;
}
