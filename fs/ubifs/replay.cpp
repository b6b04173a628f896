/*
 * Journal replay: at mount, the log is read from its tail for the buds the
 * journal heads wrote since the last commit, every node of every bud is
 * turned into an index change, and the changes are applied in sequence
 * order so that each key ends at its newest version however the heads
 * interleaved. The buds' LEB properties are then set and every head put at
 * the end of its last bud. Also the checks of entry nodes read from the
 * journal or the index.
 */
#include <zelvo/list_sort.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "debug.h"
#include "key.h"
#include "misc.h"

/* Entry types are the inode types: file, directory ... socket. */
#define UBIFS_ENTRY_TYPES 7
/* The key type of a truncation: it never stands in the index. */
#define UBIFS_TRUN_KEY UBIFS_KEY_TYPES_CNT

/* One index change found in a bud. */
struct replay_entry {
	int lnum;
	int offs;
	int len;
	unsigned int deletion : 1;
	unsigned long long sqnum;
	struct list_head list;
	union ubifs_key key;
	union {
		struct ubifs_entry_name nm;
		struct {
			loff_t old_size;
			loff_t new_size;
		};
	};
};

/* One bud referenced by the log, in log order. */
struct bud_entry {
	struct list_head list;
	struct ubifs_bud *bud;
	unsigned long long sqnum;
	int free;
	int dirty;
};

int ubifs_validate_entry(struct ubifs_info *c, const struct ubifs_dent_node *dent)
{
	union ubifs_key key;

	key_read(c, dent->key, &key);
	int type = key_type(c, &key);
	int nlen = le16_to_cpu(dent->nlen);

	if ((int)le32_to_cpu(dent->ch.len) != nlen + UBIFS_DENT_NODE_SZ + 1 || dent->type >= UBIFS_ENTRY_TYPES ||
	    nlen > UBIFS_MAX_NLEN || dent->name[nlen] != 0 ||
	    (type == UBIFS_XENT_KEY && strnlen((const char *)dent->name, (size_t)nlen) != (size_t)nlen) ||
	    le64_to_cpu(dent->inum) > UINT32_MAX) {
		ubifs_err(c, "bad %s node", type == UBIFS_DENT_KEY ? "directory entry" : "extended attribute entry");
		return -EINVAL;
	}
	if (type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
		ubifs_err(c, "bad key type %d", type);
		return -EINVAL;
	}
	return 0;
}

static void trun_key_init(union ubifs_key *key, u32 inum)
{
	key->words[0] = inum;
	key->words[1] = (u32)UBIFS_TRUN_KEY << UBIFS_S_KEY_BLOCK_BITS;
}

static void free_replay_list(struct ubifs_info *c)
{
	struct replay_entry *r, *tmp;

	list_for_each_entry_safe(r, tmp, &c->replay_list, list) {
		if (is_hash_key(c, &r->key))
			kfree((void *)r->nm.name);
		list_del(&r->list);
		kfree(r);
	}
}

static void free_bud_entries(struct ubifs_info *c)
{
	struct bud_entry *b, *tmp;

	list_for_each_entry_safe(b, tmp, &c->replay_buds, list) {
		list_del(&b->list);
		kfree(b);
	}
}

/*
 * Whether rino, the deletion of an inode, stands: a later inode node with
 * links (a temporary file given a name) keeps the inode.
 */
static bool inode_still_deleted(struct ubifs_info *c, struct replay_entry *rino)
{
	struct replay_entry *r;

	ubifs_assert(c, rino->deletion);
	ubifs_assert(c, key_type(c, &rino->key) == UBIFS_INO_KEY);
	list_for_each_entry_reverse(r, &c->replay_list, list) {
		ubifs_assert(c, r->sqnum >= rino->sqnum);
		if (key_inum(c, &r->key) == key_inum(c, &rino->key) && key_type(c, &r->key) == UBIFS_INO_KEY)
			return r->deletion;
	}
	ubifs_assert(c, 0);
	return true;
}

static int apply_replay_entry(struct ubifs_info *c, struct replay_entry *r)
{
	int err;

	if (is_hash_key(c, &r->key)) {
		if (r->deletion)
			return ubifs_tnc_delete_name(c, &r->key, &r->nm);
		return ubifs_tnc_insert_name(c, &r->key, r->lnum, r->offs, r->len, &r->nm);
	}
	if (!r->deletion) {
		err = ubifs_tnc_insert(c, &r->key, r->lnum, r->offs, r->len);
	} else {
		switch (key_type(c, &r->key)) {
		case UBIFS_INO_KEY:
			err = inode_still_deleted(c, r) ? ubifs_tnc_delete_inode(c, key_inum(c, &r->key)) : 0;
			break;
		case UBIFS_TRUN_KEY: {
			/* The blocks wholly or partly past the new size, up to the last of the old. */
			unsigned int min_blk = (unsigned int)((r->new_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
			unsigned int max_blk = (unsigned int)((r->old_size - 1) >> UBIFS_BLOCK_SHIFT);
			union ubifs_key min_key, max_key;

			ubifs_assert(c, !(min_blk & ~UBIFS_S_KEY_BLOCK_MASK));
			ubifs_assert(c, !(max_blk & ~UBIFS_S_KEY_BLOCK_MASK));
			data_key_init(c, &min_key, key_inum(c, &r->key), min_blk);
			data_key_init(c, &max_key, key_inum(c, &r->key), max_blk);
			err = ubifs_tnc_delete_range(c, &min_key, &max_key);
			break;
		}
		default:
			err = ubifs_tnc_delete(c, &r->key);
			break;
		}
	}
	if (err)
		return err;
	if (c->need_recovery)
		err = ubifs_recover_size_accum(c, &r->key, r->deletion, r->new_size);
	return err;
}

static int replay_entries_cmp(void *priv, const struct list_head *a, const struct list_head *b)
{
	auto *c = (struct ubifs_info *)priv;
	const struct replay_entry *ra = list_entry(a, struct replay_entry, list);
	const struct replay_entry *rb = list_entry(b, struct replay_entry, list);

	cond_resched();
	if (a == b)
		return 0;
	ubifs_assert(c, ra->sqnum != rb->sqnum);
	return ra->sqnum > rb->sqnum ? 1 : -1;
}

static int apply_replay_list(struct ubifs_info *c)
{
	struct replay_entry *r;

	list_sort(c, &c->replay_list, replay_entries_cmp);
	list_for_each_entry(r, &c->replay_list, list) {
		cond_resched();
		int err = apply_replay_entry(c, r);
		if (err)
			return err;
	}
	return 0;
}

/* Counts the node as used unless it removes, and notes the highest inode number. */
static struct replay_entry *new_replay_entry(struct ubifs_info *c, int lnum, int offs, int len,
					     const union ubifs_key *key, unsigned long long sqnum, int deletion,
					     int *used)
{
	auto *r = (struct replay_entry *)kzalloc(sizeof(struct replay_entry), GFP_KERNEL);

	if (!r)
		return nullptr;
	if (key_inum(c, key) >= c->highest_inum)
		c->highest_inum = key_inum(c, key);
	if (!deletion)
		*used += ALIGN(len, 8);
	r->lnum = lnum;
	r->offs = offs;
	r->len = len;
	r->deletion = !!deletion;
	r->sqnum = sqnum;
	key_copy(c, key, &r->key);
	return r;
}

static int insert_node(struct ubifs_info *c, int lnum, int offs, int len, const union ubifs_key *key,
		       unsigned long long sqnum, int deletion, int *used, loff_t old_size, loff_t new_size)
{
	struct replay_entry *r = new_replay_entry(c, lnum, offs, len, key, sqnum, deletion, used);

	if (!r)
		return -ENOMEM;
	r->old_size = old_size;
	r->new_size = new_size;
	list_add_tail(&r->list, &c->replay_list);
	return 0;
}

static int insert_dent(struct ubifs_info *c, int lnum, int offs, int len, const union ubifs_key *key,
		       const char *name, int nlen, unsigned long long sqnum, int deletion, int *used)
{
	auto *nbuf = (char *)kmalloc((size_t)nlen + 1, GFP_KERNEL);

	if (!nbuf)
		return -ENOMEM;
	struct replay_entry *r = new_replay_entry(c, lnum, offs, len, key, sqnum, deletion, used);
	if (!r) {
		kfree(nbuf);
		return -ENOMEM;
	}
	memcpy(nbuf, name, (size_t)nlen);
	nbuf[nlen] = '\0';
	r->nm.name = nbuf;
	r->nm.len = nlen;
	list_add_tail(&r->list, &c->replay_list);
	return 0;
}

/*
 * Whether bud is the last of its head: the last in the head's list, or the
 * one before a last bud nothing was written to yet.
 */
static bool is_last_bud(struct ubifs_info *c, struct ubifs_bud *bud)
{
	struct ubifs_jhead *jh = &c->jheads[bud->jhead];
	__le32 data;

	if (list_is_last(&bud->list, &jh->buds_list))
		return true;
	struct ubifs_bud *next = list_entry(bud->list.next, struct ubifs_bud, list);
	if (!list_is_last(&next->list, &jh->buds_list))
		return false;
	if (ubifs_leb_read(c, next->lnum, (char *)&data, next->start, 4, 1))
		return false;
	return data == cpu_to_le32(0xFFFFFFFFU);
}

static int replay_bud(struct ubifs_info *c, struct bud_entry *b)
{
	int lnum = b->bud->lnum, offs = b->bud->start, jhead = b->bud->jhead;
	bool last = is_last_bud(c, b->bud);
	struct ubifs_scan_leb *sleb;
	struct ubifs_scan_node *snod;
	int err = 0, used = 0;

	if (c->need_recovery && last)
		sleb = ubifs_recover_leb(c, lnum, offs, c->sbuf, jhead);
	else
		sleb = ubifs_scan(c, lnum, offs, c->sbuf, 0);
	if (IS_ERR(sleb))
		return (int)PTR_ERR(sleb);

	list_for_each_entry(snod, &sleb->nodes, list) {
		cond_resched();
		if (snod->sqnum >= SQNUM_WATERMARK) {
			ubifs_err(c, "file system's life ended");
			goto out_dump;
		}
		if (snod->sqnum > c->max_sqnum)
			c->max_sqnum = snod->sqnum;

		switch (snod->type) {
		case UBIFS_INO_NODE: {
			const auto *ino = (const struct ubifs_ino_node *)snod->node;
			err = insert_node(c, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, ino->nlink == 0, &used,
					  0, (loff_t)le64_to_cpu(ino->size));
			break;
		}
		case UBIFS_DATA_NODE: {
			const auto *dn = (const struct ubifs_data_node *)snod->node;
			loff_t new_size = ((loff_t)key_block(c, &snod->key) << UBIFS_BLOCK_SHIFT) + le32_to_cpu(dn->size);
			err = insert_node(c, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, 0, &used, 0, new_size);
			break;
		}
		case UBIFS_DENT_NODE:
		case UBIFS_XENT_NODE: {
			const auto *dent = (const struct ubifs_dent_node *)snod->node;
			if (ubifs_validate_entry(c, dent))
				goto out_dump;
			err = insert_dent(c, lnum, snod->offs, snod->len, &snod->key, (const char *)dent->name,
					  le16_to_cpu(dent->nlen), snod->sqnum, !le64_to_cpu(dent->inum), &used);
			break;
		}
		case UBIFS_TRUN_NODE: {
			const auto *trun = (const struct ubifs_trun_node *)snod->node;
			loff_t old_size = (loff_t)le64_to_cpu(trun->old_size);
			loff_t new_size = (loff_t)le64_to_cpu(trun->new_size);
			union ubifs_key key;

			if (old_size < 0 || old_size > c->max_inode_sz || new_size < 0 || new_size > c->max_inode_sz ||
			    old_size <= new_size) {
				ubifs_err(c, "bad truncation node");
				goto out_dump;
			}
			trun_key_init(&key, le32_to_cpu(trun->inum));
			err = insert_node(c, lnum, snod->offs, snod->len, &key, snod->sqnum, 1, &used, old_size,
					  new_size);
			break;
		}
		case UBIFS_AUTH_NODE:
			break;
		default:
			ubifs_err(c, "unexpected node type %d in bud LEB %d:%d", snod->type, lnum, snod->offs);
			goto out_dump;
		}
		if (err)
			goto out;
	}

	ubifs_assert(c, ubifs_search_bud(c, lnum));
	ubifs_assert(c, sleb->endpt - offs >= used);
	ubifs_assert(c, sleb->endpt % c->min_io_size == 0);
	b->dirty = sleb->endpt - offs - used;
	b->free = c->leb_size - sleb->endpt;
out:
	ubifs_scan_destroy(sleb);
	return err;

out_dump:
	ubifs_err(c, "bad node is at LEB %d:%d", lnum, snod->offs);
	ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
	ubifs_scan_destroy(sleb);
	return -EINVAL;
}

static int replay_buds(struct ubifs_info *c)
{
	struct bud_entry *b;
	unsigned long long prev_sqnum = 0;

	list_for_each_entry(b, &c->replay_buds, list) {
		int err = replay_bud(c, b);
		if (err)
			return err;
		ubifs_assert(c, b->sqnum > prev_sqnum);
		prev_sqnum = b->sqnum;
	}
	return 0;
}

/*
 * The buds' LEB properties after replay, and every head at the end of its
 * last bud. A bud started at offset 0 in a LEB whose properties are not
 * those of an empty LEB was garbage-collected and reused since the last
 * commit: the space collection reclaimed is no longer dirt.
 */
static int set_bud_lprops(struct ubifs_info *c)
{
	struct bud_entry *b;

	list_for_each_entry(b, &c->replay_buds, list) {
		struct ubifs_bud *bud = b->bud;

		ubifs_get_lprops(c);
		const struct ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, bud->lnum);
		if (IS_ERR(lp)) {
			ubifs_release_lprops(c);
			return (int)PTR_ERR(lp);
		}
		int dirty = lp->dirty;
		if (bud->start == 0 && (lp->free != c->leb_size || lp->dirty))
			dirty -= c->leb_size - lp->free;
		lp = ubifs_change_lp(c, lp, b->free, dirty + b->dirty, lp->flags | LPROPS_TAKEN, 0);
		ubifs_release_lprops(c);
		if (IS_ERR(lp))
			return (int)PTR_ERR(lp);

		int err = ubifs_wbuf_seek_nolock(&c->jheads[bud->jhead].wbuf, bud->lnum, c->leb_size - b->free);
		if (err)
			return err;
	}
	return 0;
}

static int add_replay_bud(struct ubifs_info *c, int lnum, int offs, int jhead, unsigned long long sqnum)
{
	auto *bud = (struct ubifs_bud *)kzalloc(sizeof(struct ubifs_bud), GFP_KERNEL);
	auto *b = (struct bud_entry *)kzalloc(sizeof(struct bud_entry), GFP_KERNEL);

	if (!bud || !b) {
		kfree(bud);
		kfree(b);
		return -ENOMEM;
	}
	bud->lnum = lnum;
	bud->start = offs;
	bud->jhead = jhead;
	ubifs_add_bud(c, bud);
	b->bud = bud;
	b->sqnum = sqnum;
	list_add_tail(&b->list, &c->replay_buds);
	return 0;
}

/* A reference's fields within the heads and the main area; a head at its LEB end is referenced at it. */
static bool valid_ref(const struct ubifs_info *c, const struct ubifs_ref_node *ref)
{
	unsigned int jhead = le32_to_cpu(ref->jhead);
	int lnum = (int)le32_to_cpu(ref->lnum);
	int offs = (int)le32_to_cpu(ref->offs);

	return jhead < (unsigned int)c->jhead_cnt && lnum >= c->main_first && lnum < c->leb_cnt && offs >= 0 &&
	       offs <= c->leb_size && !(offs & (c->min_io_size - 1));
}

/* Replay of one log LEB: 0 to go on with the next, 1 at the end of the log, or an error. */
static int replay_log_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf)
{
	struct ubifs_scan_leb *sleb;
	struct ubifs_scan_node *snod;
	int err = 0;

	sleb = ubifs_scan(c, lnum, offs, sbuf, c->need_recovery);
	if (IS_ERR(sleb)) {
		if (PTR_ERR(sleb) != -EUCLEAN || !c->need_recovery)
			return (int)PTR_ERR(sleb);
		sleb = ubifs_recover_log_leb(c, lnum, offs, sbuf);
		if (IS_ERR(sleb))
			return (int)PTR_ERR(sleb);
	}
	if (sleb->nodes_cnt == 0) {
		err = 1;
		goto out;
	}

	snod = list_first_entry(&sleb->nodes, struct ubifs_scan_node, list);
	if (c->cs_sqnum == 0) {
		/* The tail: the commit start of the last commit comes first. */
		if (snod->type != UBIFS_CS_NODE) {
			ubifs_err(c, "first log node at LEB %d:%d is not CS node", lnum, offs);
			goto out_dump;
		}
		unsigned long long cmt_no = le64_to_cpu(((const struct ubifs_cs_node *)snod->node)->cmt_no);
		if (cmt_no != c->cmt_no) {
			ubifs_err(c, "first CS node at LEB %d:%d has wrong commit number %llu expected %llu", lnum, offs,
				  cmt_no, c->cmt_no);
			goto out_dump;
		}
		c->cs_sqnum = snod->sqnum;
	}
	if (snod->sqnum < c->cs_sqnum) {
		/* Older log content, unmapped but not yet erased. */
		err = 1;
		goto out;
	}
	if (snod->offs != 0) {
		ubifs_err(c, "first node is not at zero offset");
		goto out_dump;
	}

	list_for_each_entry(snod, &sleb->nodes, list) {
		cond_resched();
		if (snod->sqnum >= SQNUM_WATERMARK) {
			ubifs_err(c, "file system's life ended");
			goto out_dump;
		}
		if (snod->sqnum < c->cs_sqnum) {
			ubifs_err(c, "bad sqnum %llu, commit sqnum %llu", snod->sqnum, c->cs_sqnum);
			goto out_dump;
		}
		if (snod->sqnum > c->max_sqnum)
			c->max_sqnum = snod->sqnum;

		switch (snod->type) {
		case UBIFS_REF_NODE: {
			const auto *ref = (const struct ubifs_ref_node *)snod->node;
			if (!valid_ref(c, ref))
				goto out_dump;
			int ref_lnum = (int)le32_to_cpu(ref->lnum), ref_offs = (int)le32_to_cpu(ref->offs);
			int jhead = (int)le32_to_cpu(ref->jhead);
			struct ubifs_bud *bud = ubifs_search_bud(c, ref_lnum);
			if (bud) {
				/* A head's bud referenced again by a commit: the first reference stands. */
				if (bud->jhead == jhead && bud->start <= ref_offs)
					break;
				ubifs_err(c, "bud at LEB %d:%d was already referred", ref_lnum, ref_offs);
				goto out_dump;
			}
			err = add_replay_bud(c, ref_lnum, ref_offs, jhead, snod->sqnum);
			if (err)
				goto out;
			break;
		}
		case UBIFS_CS_NODE:
			if (snod->offs != 0) {
				ubifs_err(c, "unexpected node in log");
				goto out_dump;
			}
			break;
		default:
			ubifs_err(c, "unexpected node in log");
			goto out_dump;
		}
	}

	if (sleb->endpt || c->lhead_offs >= c->leb_size) {
		c->lhead_lnum = lnum;
		c->lhead_offs = sleb->endpt;
	}
	err = !sleb->endpt;
out:
	ubifs_scan_destroy(sleb);
	return err;

out_dump:
	ubifs_err(c, "log error detected while replaying the log at LEB %d:%d", lnum, snod->offs);
	ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
	ubifs_scan_destroy(sleb);
	return -EINVAL;
}

/* The index head LEB is taken; its free space must start where the master node says. */
static int take_ihead(struct ubifs_info *c)
{
	int err = 0;

	ubifs_get_lprops(c);
	const struct ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, c->ihead_lnum);
	if (IS_ERR(lp)) {
		err = (int)PTR_ERR(lp);
		goto out;
	}
	lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
	if (IS_ERR(lp)) {
		err = (int)PTR_ERR(lp);
		goto out;
	}
	if (c->ihead_offs != c->leb_size - lp->free) {
		ubifs_err(c, "bad index head LEB %d:%d", c->ihead_lnum, c->ihead_offs);
		err = -EINVAL;
	}
out:
	ubifs_release_lprops(c);
	return err;
}

int ubifs_replay_journal(struct ubifs_info *c)
{
	int err, lnum;

	INIT_LIST_HEAD(&c->replay_list);
	INIT_LIST_HEAD(&c->replay_buds);
	c->cs_sqnum = 0;

	err = take_ihead(c);
	if (err)
		return err;

	c->replaying = 1;
	lnum = c->ltail_lnum = c->lhead_lnum;
	do {
		err = replay_log_leb(c, lnum, 0, c->sbuf);
		if (err == 1) {
			if (lnum != c->lhead_lnum) {
				err = 0;
				break;
			}
			/* The master node's log head must hold at least the commit start. */
			ubifs_err(c, "no UBIFS nodes found at the log head LEB %d:%d, possibly corrupted", lnum, 0);
			err = -EINVAL;
		}
		if (err)
			goto out;
		lnum = ubifs_next_log_lnum(c, lnum);
	} while (lnum != c->ltail_lnum);

	err = replay_buds(c);
	if (err)
		goto out;
	err = apply_replay_list(c);
	if (err)
		goto out;
	err = set_bud_lprops(c);
	if (err)
		goto out;

	/* Budgeting must see the index growth replay caused. */
	c->bi.uncommitted_idx = (long long)atomic_long_read(&c->dirty_zn_cnt) * c->max_idx_node_sz;
	ubifs_assert(c, c->bud_bytes <= c->max_bud_bytes || c->need_recovery);
out:
	free_replay_list(c);
	free_bud_entries(c);
	c->replaying = 0;
	return err;
}
