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

int ubifs_tnc_find_leaf(struct ubifs_info *c, const union ubifs_key *key, struct znode **zn, int *n)
{
	time64_t time = ktime_get_seconds();
	struct znode *znode = c->zroot.znode;
	int exact;

	if (!znode) {
		znode = ubifs_tnc_load_znode(c, &c->zroot, nullptr, 0);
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
		if (zbr->znode) {
			znode->time = time;
			znode = zbr->znode;
			continue;
		}
		znode = ubifs_tnc_load_znode(c, zbr, znode, *n);
		if (IS_ERR(znode))
			return (int)PTR_ERR(znode);
	}

	*zn = znode;
	if (exact || !is_hash_key(c, key) || *n != -1)
		return exact;

	/*
	 * A hashed key below this znode's first key: a split may have left
	 * the start of a run of equal keys at the end of the left neighbour.
	 */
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
