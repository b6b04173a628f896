/*
 * Repairs after an unclean stop. A power cut can only damage the place
 * being written: one master slot, the last write unit of the log and of
 * each journal head's LEB, and the spots where the index and the LEB
 * properties tree write next. Those places are scanned tolerantly and cut
 * back to the last complete write; anything else that is damaged is real
 * corruption and fails the mount. On a read-only mount the cuts are kept
 * in memory and written at the next read-write remount.
 *
 * Inode sizes: a power cut may lose an inode node written after the data
 * nodes that grew the file, so replay records the largest size implied by
 * data and the fixing step raises sizes that came out too small.
 */
#include <zelvo/fs.h>
#include <zelvo/minmax.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

#include "key.h"
#include "misc.h"

/* The key type of a truncation as replay reports it (never in the index). */
static constexpr int TRUN_KEY_TYPE = UBIFS_KEY_TYPES_CNT;

/* The size bookkeeping of one inode during recovery. */
struct size_entry {
	struct rb_node rb;
	unsigned long inum;
	loff_t i_size;
	loff_t d_size;
	int exists;
	struct inode *inode;
};

static bool is_empty(const void *buf, int len)
{
	const u8 *p = (const u8 *)buf;

	for (int i = 0; i < len; i++)
		if (p[i] != 0xFF)
			return false;
	return true;
}

/* Index of the first byte that is not 0xFF, or len. */
static int first_non_ff(const void *buf, int len)
{
	const u8 *p = (const u8 *)buf;
	int i = 0;

	while (i < len && p[i] == 0xFF)
		i++;
	return i;
}

/* LEB bytes lnum:from .. the LEB end, taken from buf (which holds offset at); true when all 0xFF. */
static bool empty_from(const struct ubifs_info *c, const u8 *buf, int at, int from)
{
	if (from >= c->leb_size)
		return true;
	return is_empty(buf + (from - at), c->leb_size - from);
}

/*
 * Reads master LEB lnum into a new LEB-sized buffer and finds its master
 * node (or none) and the one damaged slot a cut master write can leave
 * (or none); -EINVAL when the LEB shows more damage than that.
 */
static int get_master_node(const struct ubifs_info *c, int lnum, void **pbuf, struct ubifs_mst_node **mst,
			   void **cor)
{
	const int sz = c->mst_node_alsz;
	int err, offs = 0, len;
	u8 *sbuf, *buf;

	*mst = nullptr;
	*cor = nullptr;
	sbuf = (u8 *)vmalloc((unsigned long)c->leb_size);
	if (!sbuf)
		return -ENOMEM;
	err = ubifs_leb_read(c, lnum, sbuf, 0, c->leb_size, 0);
	if (err && err != -EBADMSG)
		goto out_free;

	/* The first slot without the magic is certainly not a node. */
	buf = sbuf;
	len = c->leb_size;
	while (offs + UBIFS_MST_NODE_SZ <= c->leb_size) {
		if (le32_to_cpu(((struct ubifs_ch *)buf)->magic) != UBIFS_NODE_MAGIC)
			break;
		offs += sz;
		buf += sz;
		len -= sz;
	}
	if (offs) {
		int ret;

		offs -= sz;
		buf -= sz;
		len += sz;
		ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
		if (ret != SCANNED_A_NODE && offs) {
			/* Only one damaged slot is accepted: the last written. */
			offs -= sz;
			buf -= sz;
			len += sz;
			ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
			if (ret != SCANNED_A_NODE)
				goto out_err;
		}
		if (ret == SCANNED_A_NODE) {
			if (((struct ubifs_ch *)buf)->node_type != UBIFS_MST_NODE)
				goto out_err;
			*mst = (struct ubifs_mst_node *)buf;
			offs += sz;
			buf += sz;
			len -= sz;
		}
	}
	if (offs < c->leb_size) {
		if (!is_empty(buf, min(len, sz)))
			*cor = buf;
		offs += sz;
		buf += sz;
		len -= sz;
	}
	if (offs < c->leb_size && !is_empty(buf, len))
		goto out_err;
	*pbuf = sbuf;
	return 0;

out_err:
	err = -EINVAL;
out_free:
	vfree(sbuf);
	*mst = nullptr;
	*cor = nullptr;
	return err;
}

/* Both master LEBs replaced by one slot holding mst, marked as written by recovery. */
static int write_rcvrd_mst_node(struct ubifs_info *c, struct ubifs_mst_node *mst)
{
	const int sz = c->mst_node_alsz;
	__le32 save_flags = mst->flags;
	int err;

	mst->flags |= cpu_to_le32(UBIFS_MST_RCVRY);
	err = ubifs_prepare_node_hmac(c, mst, UBIFS_MST_NODE_SZ, (int)offsetof(struct ubifs_mst_node, hmac), 1);
	if (!err)
		err = ubifs_leb_change(c, UBIFS_MST_LNUM, mst, sz);
	if (!err)
		err = ubifs_leb_change(c, UBIFS_MST_LNUM + 1, mst, sz);
	mst->flags = save_flags;
	return err;
}

int ubifs_recover_master_node(struct ubifs_info *c)
{
	void *buf1 = nullptr, *buf2 = nullptr, *cor1 = nullptr, *cor2 = nullptr;
	struct ubifs_mst_node *mst1 = nullptr, *mst2 = nullptr, *mst;
	const int sz = c->mst_node_alsz;
	int err, offs1, offs2;

	err = get_master_node(c, UBIFS_MST_LNUM, &buf1, &mst1, &cor1);
	if (err)
		goto out_free;
	err = get_master_node(c, UBIFS_MST_LNUM + 1, &buf2, &mst2, &cor2);
	if (err)
		goto out_free;

	/* LEB 1 is always written first, so it is never older than LEB 2. */
	if (mst1) {
		offs1 = (int)((u8 *)mst1 - (u8 *)buf1);
		if ((le32_to_cpu(mst1->flags) & UBIFS_MST_RCVRY) && !offs1 && !cor1) {
			/* Written by an earlier recovery. */
			mst = mst1;
		} else if (mst2) {
			offs2 = (int)((u8 *)mst2 - (u8 *)buf2);
			if (offs1 == offs2) {
				if (ubifs_compare_master_node(c, mst1, mst2))
					goto out_err;
				mst = mst1;
			} else if (offs2 + sz == offs1 || (offs1 == 0 && c->leb_size - offs2 - sz < sz)) {
				/* LEB 1 was written (anew after an unmap, when LEB 2 was full), LEB 2 not yet. */
				if (cor1)
					goto out_err;
				mst = mst1;
			} else {
				goto out_err;
			}
		} else {
			/* LEB 2 was unmapped and not written again yet. */
			if (offs1 != 0 || cor1)
				goto out_err;
			mst = mst1;
		}
	} else {
		/* LEB 1 can have been unmapped for rewriting only when LEB 2 was full. */
		if (!mst2)
			goto out_err;
		offs2 = (int)((u8 *)mst2 - (u8 *)buf2);
		if (offs2 + sz + sz <= c->leb_size)
			goto out_err;
		mst = mst2;
	}

	ubifs_msg(c, "recovered master node from LEB %d", mst == mst1 ? UBIFS_MST_LNUM : UBIFS_MST_LNUM + 1);
	memcpy(c->mst_node, mst, UBIFS_MST_NODE_SZ);
	/* Master writes go on from the first slot. */
	c->mst_offs = 0;

	if (c->ro_mount) {
		/* Written at the read-write remount; the copy found may be a clean one. */
		c->rcvrd_mst_node = (struct ubifs_mst_node *)kmalloc((size_t)sz, GFP_KERNEL);
		if (!c->rcvrd_mst_node) {
			err = -ENOMEM;
			goto out_free;
		}
		memcpy(c->rcvrd_mst_node, c->mst_node, UBIFS_MST_NODE_SZ);
		c->mst_node->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
	} else {
		/* Written again with its own sequence number. */
		c->max_sqnum = le64_to_cpu(mst->ch.sqnum) - 1;
		err = write_rcvrd_mst_node(c, c->mst_node);
		if (err)
			goto out_free;
	}
	vfree(buf2);
	vfree(buf1);
	return 0;

out_err:
	err = -EINVAL;
out_free:
	ubifs_err(c, "failed to recover master node");
	if (mst1) {
		ubifs_err(c, "dumping first master node");
		ubifs_dump_node(c, mst1, c->leb_size - (int)((u8 *)mst1 - (u8 *)buf1));
	}
	if (mst2) {
		ubifs_err(c, "dumping second master node");
		ubifs_dump_node(c, mst2, c->leb_size - (int)((u8 *)mst2 - (u8 *)buf2));
	}
	vfree(buf2);
	vfree(buf1);
	return err;
}

int ubifs_write_rcvrd_mst_node(struct ubifs_info *c)
{
	if (!c->rcvrd_mst_node)
		return 0;
	c->rcvrd_mst_node->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
	c->mst_node->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
	int err = write_rcvrd_mst_node(c, c->rcvrd_mst_node);
	if (err)
		return err;
	kfree(c->rcvrd_mst_node);
	c->rcvrd_mst_node = nullptr;
	return 0;
}

/* Whether damage at offs (buf holding it) lies in the last write unit: all after that unit is erased. */
static bool is_last_write(const struct ubifs_info *c, const u8 *buf, int offs)
{
	return empty_from(c, buf, offs, ALIGN(offs + 1, c->max_write_size));
}

/*
 * A corrupt node at offs ends the LEB when nothing follows it: only its
 * header reached the flash, or the header is sound (the CRC is wrong) and
 * the flash is erased after the write unit of its last byte.
 */
static bool no_more_nodes(const struct ubifs_info *c, const u8 *buf, int len, int lnum, int offs)
{
	if (empty_from(c, buf, offs, ALIGN(offs + UBIFS_CH_SZ, c->max_write_size)))
		return true;
	if (ubifs_check_node(c, buf, len, lnum, offs, 1, 0) != -EUCLEAN)
		return false;
	int dlen = (int)le32_to_cpu(((const struct ubifs_ch *)buf)->len);
	return empty_from(c, buf, offs, ALIGN(offs + dlen, c->max_write_size));
}

static void drop_last_snod(struct ubifs_scan_leb *sleb, int *offs)
{
	auto *snod = list_last_entry(&sleb->nodes, struct ubifs_scan_node, list);

	*offs = snod->offs;
	list_del(&snod->list);
	kfree(snod);
	sleb->nodes_cnt -= 1;
}

/* Remembers a LEB cut back in memory, or writes it cut back: everything up to endpt, padded to a unit. */
static int fix_unclean_leb(struct ubifs_info *c, struct ubifs_scan_leb *sleb, int start)
{
	int lnum = sleb->lnum, endpt = start;

	if (!list_empty(&sleb->nodes)) {
		auto *snod = list_last_entry(&sleb->nodes, struct ubifs_scan_node, list);
		endpt = snod->offs + snod->len;
	}

	if (c->ro_mount && !c->remounting_rw) {
		auto *ucleb = (struct ubifs_unclean_leb *)kzalloc(sizeof(struct ubifs_unclean_leb), GFP_NOFS);
		if (!ucleb)
			return -ENOMEM;
		ucleb->lnum = lnum;
		ucleb->endpt = endpt;
		list_add_tail(&ucleb->list, &c->unclean_leb_list);
		return 0;
	}

	if (endpt == 0)
		return ubifs_leb_unmap(c, lnum);

	int len = ALIGN(endpt, c->min_io_size);
	u8 *buf = (u8 *)sleb->buf;
	int err;

	if (start) {
		/* The scan did not read what lies before it. */
		err = ubifs_leb_read(c, lnum, buf, 0, start, 1);
		if (err)
			return err;
	}
	if (len > endpt) {
		int pad_len = len - ALIGN(endpt, 8);
		if (pad_len > 0)
			ubifs_pad(c, buf + len - pad_len, pad_len);
	}
	return ubifs_leb_change(c, lnum, buf, len);
}

struct ubifs_scan_leb *ubifs_recover_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf, int jhead)
{
	int ret = 0, err, len = c->leb_size - offs, start = offs, min_io_unit;
	int grouped = jhead == -1 ? 0 : c->jheads[jhead].grouped;
	struct ubifs_scan_leb *sleb;
	u8 *buf = (u8 *)sbuf + offs;

	sleb = ubifs_start_scan(c, lnum, offs, sbuf);
	if (IS_ERR(sleb))
		return sleb;

	ubifs_assert(c, len >= 8);
	while (len >= 8) {
		cond_resched();

		ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
		if (ret == SCANNED_A_NODE) {
			int node_len = ALIGN((int)le32_to_cpu(((struct ubifs_ch *)buf)->len), 8);

			err = ubifs_add_snod(c, sleb, buf, offs);
			if (err)
				goto error;
			offs += node_len;
			buf += node_len;
			len -= node_len;
		} else if (ret > 0) {
			/* Padding bytes or a padding node. */
			offs += ret;
			buf += ret;
			len -= ret;
		} else if (ret == SCANNED_EMPTY_SPACE || ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE ||
			   ret == SCANNED_A_CORRUPT_NODE) {
			break;
		} else {
			ubifs_err(c, "unexpected return value %d", ret);
			err = -EINVAL;
			goto error;
		}
	}

	if (ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE) {
		if (!is_last_write(c, buf, offs))
			goto corrupted_rescan;
	} else if (ret == SCANNED_A_CORRUPT_NODE) {
		if (!no_more_nodes(c, buf, len, lnum, offs))
			goto corrupted_rescan;
	} else if (!is_empty(buf, len)) {
		if (!is_last_write(c, buf, offs)) {
			int corruption = first_non_ff(buf, len);

			/* Erased space holding something that no cut write can have put there. */
			ubifs_err(c, "corrupt empty space LEB %d:%d, corruption starts at %d", lnum, offs, corruption);
			offs += corruption;
			buf += corruption;
			goto corrupted;
		}
	}

	/* Writes that did not complete are dropped. */
	min_io_unit = round_down(offs, c->min_io_size);
	if (grouped) {
		/* A group whose last node is missing did not reach the flash whole. */
		while (!list_empty(&sleb->nodes)) {
			auto *snod = list_last_entry(&sleb->nodes, struct ubifs_scan_node, list);
			if (((struct ubifs_ch *)snod->node)->group_type != UBIFS_IN_NODE_GROUP)
				break;
			drop_last_snod(sleb, &offs);
		}
	}
	if (jhead == GCHD) {
		/*
		 * Garbage collection may have moved these nodes and then have
		 * unmapped their old LEB: the minimal unit where the damage
		 * began must be free so that the next GC write may use it.
		 */
		while (offs > min_io_unit && !list_empty(&sleb->nodes))
			drop_last_snod(sleb, &offs);
	}

	/* The buffer holds the LEB as it is to become: padded to a unit, erased after it. */
	ubifs_assert(c, !(offs & 7));
	{
		int pad_len = ALIGN(offs, c->min_io_size) - offs;

		buf = (u8 *)sbuf + offs;
		ubifs_pad(c, buf, pad_len);
		offs += pad_len;
		buf += pad_len;
		memset(buf, 0xFF, (size_t)(c->leb_size - offs));
	}
	ubifs_end_scan(c, sleb, lnum, offs);

	err = fix_unclean_leb(c, sleb, start);
	if (err)
		goto error;
	return sleb;

corrupted_rescan:
	/* Again, loudly, so that the kind of damage is printed. */
	ubifs_err(c, "corruption %d", ret);
	ubifs_scan_a_node(c, buf, len, lnum, offs, 0);
corrupted:
	ubifs_scanned_corruption(c, lnum, offs, buf);
	err = -EUCLEAN;
error:
	ubifs_err(c, "LEB %d scanning failed", lnum);
	ubifs_scan_destroy(sleb);
	return (struct ubifs_scan_leb *)ERR_PTR(err);
}

/*
 * Takes an empty LEB for garbage collection: found as for the index (so it
 * is taken), its index flag cleared. Found before the commit runs, which
 * needs no LEB of its own for that.
 */
static int grab_empty_leb(struct ubifs_info *c)
{
	int lnum = ubifs_find_free_leb_for_idx(c);

	if (lnum < 0) {
		ubifs_err(c, "could not find an empty LEB");
		ubifs_dump_lprops(c);
		ubifs_dump_budg(c, &c->bi);
		return lnum;
	}
	int err = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_INDEX, 0);
	if (err)
		return err;
	c->gc_lnum = lnum;
	return ubifs_run_commit(c);
}

int ubifs_rcvry_gc_commit(struct ubifs_info *c)
{
	struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
	struct ubifs_lprops lp;
	int err;

	c->gc_lnum = -1;
	if (wbuf->lnum == -1 || wbuf->offs == c->leb_size)
		return grab_empty_leb(c);

	/* The GC head's nodes go into a LEB with room for them, which then becomes the GC LEB. */
	err = ubifs_find_dirty_leb(c, &lp, wbuf->offs, 2);
	if (err == -ENOSPC)
		return grab_empty_leb(c);
	if (err)
		return err;
	ubifs_assert(c, !(lp.flags & LPROPS_INDEX));
	ubifs_assert(c, lp.free + lp.dirty >= wbuf->offs);

	err = ubifs_run_commit(c);
	if (err)
		return err;

	mutex_lock_nested(&wbuf->io_mutex, wbuf->jhead);
	err = ubifs_garbage_collect_leb(c, &lp);
	if (err >= 0) {
		int err2 = ubifs_wbuf_sync_nolock(wbuf);
		if (err2)
			err = err2;
	}
	mutex_unlock(&wbuf->io_mutex);
	if (err < 0) {
		ubifs_err(c, "GC failed, error %d", err);
		if (err == -EAGAIN)
			err = -EINVAL;
		return err;
	}
	ubifs_assert(c, err == LEB_RETAINED);
	if (err != LEB_RETAINED)
		return -EINVAL;
	return ubifs_leb_unmap(c, c->gc_lnum);
}

/* The sequence number of the commit-start node at lnum:offs of the log. */
static int get_cs_sqnum(struct ubifs_info *c, int lnum, int offs, unsigned long long *cs_sqnum)
{
	struct ubifs_cs_node *cs_node = nullptr;
	int err, ret;

	if (c->leb_size - offs < UBIFS_CS_NODE_SZ)
		goto out_err;
	cs_node = (struct ubifs_cs_node *)kmalloc(UBIFS_CS_NODE_SZ, GFP_KERNEL);
	if (!cs_node)
		return -ENOMEM;
	err = ubifs_leb_read(c, lnum, cs_node, offs, UBIFS_CS_NODE_SZ, 0);
	if (err && err != -EBADMSG)
		goto out_free;
	ret = ubifs_scan_a_node(c, cs_node, UBIFS_CS_NODE_SZ, lnum, offs, 0);
	if (ret != SCANNED_A_NODE) {
		ubifs_err(c, "Not a valid node");
		goto out_err;
	}
	if (cs_node->ch.node_type != UBIFS_CS_NODE) {
		ubifs_err(c, "Not a CS node, type is %d", cs_node->ch.node_type);
		goto out_err;
	}
	if (le64_to_cpu(cs_node->cmt_no) != c->cmt_no) {
		ubifs_err(c, "CS node cmt_no %llu != current cmt_no %llu", (unsigned long long)le64_to_cpu(cs_node->cmt_no),
			  c->cmt_no);
		goto out_err;
	}
	*cs_sqnum = le64_to_cpu(cs_node->ch.sqnum);
	kfree(cs_node);
	return 0;

out_err:
	err = -EINVAL;
out_free:
	ubifs_err(c, "failed to get CS sqnum");
	kfree(cs_node);
	return err;
}

struct ubifs_scan_leb *ubifs_recover_log_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf)
{
	int next_lnum = ubifs_next_log_lnum(c, lnum);

	/* Only the last log LEB can be cut: the next one must hold nothing newer than this commit. */
	if (next_lnum != c->ltail_lnum) {
		struct ubifs_scan_leb *sleb = ubifs_scan(c, next_lnum, 0, sbuf, 0);
		if (IS_ERR(sleb))
			return sleb;
		if (sleb->nodes_cnt) {
			auto *snod = list_first_entry(&sleb->nodes, struct ubifs_scan_node, list);
			unsigned long long cs_sqnum = c->cs_sqnum;

			if (cs_sqnum == 0) {
				int err = get_cs_sqnum(c, lnum, offs, &cs_sqnum);
				if (err) {
					ubifs_scan_destroy(sleb);
					return (struct ubifs_scan_leb *)ERR_PTR(err);
				}
			}
			if (snod->sqnum > cs_sqnum) {
				ubifs_err(c, "unrecoverable log corruption in LEB %d", lnum);
				ubifs_scan_destroy(sleb);
				return (struct ubifs_scan_leb *)ERR_PTR(-EUCLEAN);
			}
		}
		ubifs_scan_destroy(sleb);
	}
	return ubifs_recover_leb(c, lnum, offs, sbuf, -1);
}

/* A head whose next write unit is not erased had a write cut: the LEB is cut back to offs. */
static int recover_head(struct ubifs_info *c, int lnum, int offs, void *sbuf)
{
	int len = c->max_write_size, err;

	if (offs + len > c->leb_size)
		len = c->leb_size - offs;
	if (!len)
		return 0;

	err = ubifs_leb_read(c, lnum, sbuf, offs, len, 1);
	if (err || !is_empty(sbuf, len)) {
		if (offs == 0)
			return ubifs_leb_unmap(c, lnum);
		err = ubifs_leb_read(c, lnum, sbuf, 0, offs, 1);
		if (err)
			return err;
		return ubifs_leb_change(c, lnum, sbuf, offs);
	}
	return 0;
}

int ubifs_recover_inl_heads(struct ubifs_info *c, void *sbuf)
{
	ubifs_assert(c, !c->ro_mount || c->remounting_rw);

	int err = recover_head(c, c->ihead_lnum, c->ihead_offs, sbuf);
	if (err)
		return err;
	return recover_head(c, c->nhead_lnum, c->nhead_offs, sbuf);
}

/* Writes one LEB a read-only recovery cut back, after checking that what is kept is whole. */
static int clean_an_unclean_leb(struct ubifs_info *c, const struct ubifs_unclean_leb *ucleb, void *sbuf)
{
	int err, lnum = ucleb->lnum, offs = 0, endpt = ucleb->endpt, len = endpt;
	u8 *buf = (u8 *)sbuf;

	if (endpt == 0)
		return ubifs_leb_unmap(c, lnum);

	err = ubifs_leb_read(c, lnum, buf, offs, endpt, 0);
	if (err && err != -EBADMSG)
		return err;

	while (len >= 8) {
		cond_resched();

		int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
		if (ret == SCANNED_A_NODE) {
			int node_len = ALIGN((int)le32_to_cpu(((struct ubifs_ch *)buf)->len), 8);
			offs += node_len;
			buf += node_len;
			len -= node_len;
			continue;
		}
		if (ret > 0) {
			offs += ret;
			buf += ret;
			len -= ret;
			continue;
		}
		if (ret == SCANNED_EMPTY_SPACE) {
			ubifs_err(c, "unexpected empty space at %d:%d", lnum, offs);
			return -EUCLEAN;
		}
		ubifs_scan_a_node(c, buf, len, lnum, offs, 0);
		ubifs_scanned_corruption(c, lnum, offs, buf);
		return -EUCLEAN;
	}

	buf = (u8 *)sbuf;
	len = ALIGN(endpt, c->min_io_size);
	if (len > endpt) {
		int pad_len = len - ALIGN(endpt, 8);

		/* The alignment bytes after the last node were not read. */
		memset(buf + endpt, 0, (size_t)(ALIGN(endpt, 8) - endpt));
		if (pad_len > 0)
			ubifs_pad(c, buf + len - pad_len, pad_len);
	}
	return ubifs_leb_change(c, lnum, buf, len);
}

int ubifs_clean_lebs(struct ubifs_info *c, void *sbuf)
{
	while (!list_empty(&c->unclean_leb_list)) {
		auto *ucleb = list_first_entry(&c->unclean_leb_list, struct ubifs_unclean_leb, list);
		int err = clean_an_unclean_leb(c, ucleb, sbuf);
		if (err)
			return err;
		list_del(&ucleb->list);
		kfree(ucleb);
	}
	return 0;
}

static struct size_entry *find_ino(struct ubifs_info *c, unsigned long inum)
{
	struct rb_node *p = c->size_tree.node;

	while (p) {
		auto *e = rb_entry(p, struct size_entry, rb);
		if (inum < e->inum)
			p = p->left;
		else if (inum > e->inum)
			p = p->right;
		else
			return e;
	}
	return nullptr;
}

static int add_ino(struct ubifs_info *c, unsigned long inum, loff_t i_size, loff_t d_size, int exists)
{
	struct rb_node **p = &c->size_tree.node, *parent = nullptr;

	while (*p) {
		parent = *p;
		auto *e = rb_entry(parent, struct size_entry, rb);
		p = inum < e->inum ? &(*p)->left : &(*p)->right;
	}
	auto *e = (struct size_entry *)kzalloc(sizeof(struct size_entry), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	e->inum = inum;
	e->i_size = i_size;
	e->d_size = d_size;
	e->exists = exists;
	rb_link_node(&e->rb, parent, p);
	rb_insert_color(&e->rb, &c->size_tree);
	return 0;
}

static void remove_entry(struct ubifs_info *c, struct size_entry *e)
{
	rb_erase(&e->rb, &c->size_tree);
	if (e->inode)
		iput(e->inode);
	kfree(e);
}

int ubifs_recover_size_accum(struct ubifs_info *c, union ubifs_key *key, int deletion, loff_t new_size)
{
	unsigned long inum = key_inum(c, key);
	struct size_entry *e;

	switch (key_type(c, key)) {
	case UBIFS_INO_KEY:
		e = find_ino(c, inum);
		if (deletion) {
			if (e)
				remove_entry(c, e);
		} else if (e) {
			e->i_size = new_size;
			e->exists = 1;
		} else {
			return add_ino(c, inum, new_size, 0, 1);
		}
		break;
	case UBIFS_DATA_KEY:
		e = find_ino(c, inum);
		if (!e)
			return add_ino(c, inum, 0, new_size, 0);
		if (new_size > e->d_size)
			e->d_size = new_size;
		break;
	case TRUN_KEY_TYPE:
		e = find_ino(c, inum);
		if (e)
			e->d_size = new_size;
		break;
	default:
		break;
	}
	return 0;
}

/* Raises the size in the inode node on flash to d_size by rewriting its LEB. */
static int fix_size_in_place(struct ubifs_info *c, struct size_entry *e)
{
	union ubifs_key key;
	int lnum, offs, len, err;
	u8 *p = (u8 *)c->sbuf;

	ino_key_init(c, &key, e->inum);
	err = ubifs_tnc_find(c, &key, c->sbuf, &lnum, &offs);
	if (err)
		goto out;
	if ((loff_t)le64_to_cpu(((struct ubifs_ino_node *)c->sbuf)->size) >= e->d_size)
		return 0;

	err = ubifs_leb_read(c, lnum, c->sbuf, 0, c->leb_size, 1);
	if (err)
		goto out;
	{
		auto *ino = (struct ubifs_ino_node *)(p + offs);
		ino->size = cpu_to_le64((u64)e->d_size);
		ubifs_crc_node(c, ino, (int)le32_to_cpu(ino->ch.len));
	}
	/* The data ends where the erased tail begins. */
	len = c->leb_size - 1;
	while (len >= 0 && p[len] == 0xFF)
		len -= 1;
	len = ALIGN(len + 1, c->min_io_size);
	err = ubifs_leb_change(c, lnum, c->sbuf, len);
	if (err)
		goto out;
	return 0;

out:
	ubifs_warn(c, "inode %lu failed to fix size %lld -> %lld error %d", e->inum, (long long)e->i_size,
		   (long long)e->d_size, err);
	return err;
}

/*
 * Gives the in-memory inode the size the journal shows, keeping the inode
 * in the entry so that it stays cached with that size. Writing it through
 * the journal (a read-write mount fixing sizes out of place) is left to the
 * in-place pass every read-write mount and remount runs instead.
 */
static int fix_size_in_memory(struct ubifs_info *c, struct size_entry *e)
{
	struct inode *inode = e->inode;

	if (!inode) {
		inode = ubifs_iget(c->vfs_sb, e->inum);
		if (IS_ERR(inode))
			return (int)PTR_ERR(inode);
		if (inode->i_size >= e->d_size) {
			iput(inode);
			return 0;
		}
	}
	struct ubifs_inode *ui = ubifs_inode(inode);
	inode->i_size = e->d_size;
	ui->ui_size = e->d_size;
	ui->synced_i_size = e->d_size;
	e->inode = inode;
	return 0;
}

void ubifs_free_recovery_state(struct ubifs_info *c)
{
	ubifs_destroy_size_tree(c);
	while (!list_empty(&c->unclean_leb_list)) {
		auto *ucleb = list_first_entry(&c->unclean_leb_list, struct ubifs_unclean_leb, list);
		list_del(&ucleb->list);
		kfree(ucleb);
	}
	kfree(c->rcvrd_mst_node);
	c->rcvrd_mst_node = nullptr;
}

int ubifs_recover_size(struct ubifs_info *c, bool in_place)
{
	struct rb_node *next = rb_first(&c->size_tree);

	while (next) {
		auto *e = rb_entry(next, struct size_entry, rb);
		int err;

		next = rb_next(next);
		if (!e->exists) {
			union ubifs_key key;

			ino_key_init(c, &key, e->inum);
			err = ubifs_tnc_find(c, &key, c->sbuf, nullptr, nullptr);
			if (err && err != -ENOENT)
				return err;
			if (err == -ENOENT) {
				/* Data of no inode: its keys go. */
				err = ubifs_tnc_delete_inode(c, e->inum);
				if (err)
					return err;
				remove_entry(c, e);
				continue;
			}
			e->exists = 1;
			e->i_size = (loff_t)le64_to_cpu(((struct ubifs_ino_node *)c->sbuf)->size);
		}

		if (e->i_size < e->d_size) {
			ubifs_assert(c, !(c->ro_mount && in_place));
			if (!in_place) {
				err = fix_size_in_memory(c, e);
				if (err)
					return err;
				/* Kept until the flash can be written (a read-write remount). */
				continue;
			}
			err = fix_size_in_place(c, e);
			if (err)
				return err;
		}
		remove_entry(c, e);
	}
	return 0;
}

void ubifs_destroy_size_tree(struct ubifs_info *c)
{
	struct size_entry *e, *n;

	rbtree_postorder_for_each_entry_safe(e, n, &c->size_tree, rb) {
		if (e->inode)
			iput(e->inode);
		kfree(e);
	}
	c->size_tree = RB_ROOT;
}
