/*
 * Eraseblock association: each volume's table of which PEB holds which
 * LEB, every LEB-level read and write, and the numbering of every VID
 * header written with one device-wide sequence number, which lets the
 * attach scan tell old copies from new ones. A LEB's users are serialised
 * by a read-write lock that exists only while the LEB is in use.
 */
#include "ubi.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/byteorder.h>

struct ubi_eba_table *eba_table_create(struct ubi_volume *vol, int nentries)
{
	(void)vol;
	if (nentries < 0)
		return (struct ubi_eba_table *)ERR_PTR(-ENOMEM);
	auto *tbl = (struct ubi_eba_table *)kzalloc(sizeof(struct ubi_eba_table), GFP_KERNEL);
	if (!tbl)
		return (struct ubi_eba_table *)ERR_PTR(-ENOMEM);
	tbl->entries = (int *)kmalloc_array((size_t)nentries, sizeof(int), GFP_KERNEL);
	if (!tbl->entries && nentries) {
		kfree(tbl);
		return (struct ubi_eba_table *)ERR_PTR(-ENOMEM);
	}
	for (int i = 0; i < nentries; i++)
		tbl->entries[i] = UBI_UNKNOWN;
	return tbl;
}

void eba_table_destroy(struct ubi_eba_table *tbl)
{
	if (!tbl)
		return;
	kfree(tbl->entries);
	kfree(tbl);
}

void ubi_eba_copy_table(struct ubi_volume *vol, struct ubi_eba_table *dst, int nentries)
{
	ubi_assert_check(dst && vol && vol->eba_tbl);
	if (!dst || !vol || !vol->eba_tbl)
		return;
	for (int i = 0; i < nentries; i++)
		dst->entries[i] = vol->eba_tbl->entries[i];
}

bool eba_leb_is_mapped(struct ubi_volume *vol, int lnum) { return vol->eba_tbl->entries[lnum] >= 0; }

void eba_table_replace(struct ubi_volume *vol, struct ubi_eba_table *tbl)
{
	eba_table_destroy(vol->eba_tbl);
	vol->eba_tbl = tbl;
}

static unsigned long long next_sqnum(struct ubi_device *ubi)
{
	spin_lock(&ubi->ltree_lock);
	unsigned long long sqnum = ubi->global_sqnum++;
	spin_unlock(&ubi->ltree_lock);
	return sqnum;
}

static int vol_compat(int vol_id) { return vol_id == UBI_LAYOUT_VOLUME_ID ? UBI_LAYOUT_VOLUME_COMPAT : 0; }

/* The volumes slot's volume id: the inverse of vol_id2idx. */
static int idx2vol_id(const struct ubi_device *ubi, int idx)
{
	return idx >= ubi->vtbl_slots ? idx - ubi->vtbl_slots + UBI_INTERNAL_VOL_START : idx;
}

/* Sets the bad-PEB reserve aside, as much of it as the available PEBs allow. */
static void eba_reserve_bad_pebs(struct ubi_device *ubi, const struct ubi_attach_info *ai)
{
	ubi_beb_level_compute(ubi);
	if (ubi->avail_pebs < ubi->beb_rsvd_level) {
		ubi->beb_rsvd_pebs = ubi->avail_pebs;
		/* A flash written this much has settled below its reserve: no need to nag. */
		int quiet_floor = ubi->beb_rsvd_level / 10 > 1 ? ubi->beb_rsvd_level / 10 : 1;
		if (!(ai->max_sqnum > 262144ULL && ubi->beb_rsvd_pebs > quiet_floor)) {
			ubi_warn(ubi, "cannot reserve enough PEBs for bad PEB handling, reserved %d, need %d",
				 ubi->beb_rsvd_pebs, ubi->beb_rsvd_level);
			if (ubi->corr_peb_count)
				ubi_warn(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
		}
	} else
		ubi->beb_rsvd_pebs = ubi->beb_rsvd_level;
	ubi->avail_pebs -= ubi->beb_rsvd_pebs;
	ubi->rsvd_pebs += ubi->beb_rsvd_pebs;
}

static void eba_free_tables(struct ubi_device *ubi)
{
	for (int i = 0; i <= ubi->vtbl_slots; i++)
		if (ubi->volumes[i])
			eba_table_replace(ubi->volumes[i], nullptr);
}

int eba_init(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
	int err;

	mutex_init(&ubi->alc_mutex);
	spin_lock_init(&ubi->ltree_lock);
	ubi->ltree = RB_ROOT;
	ubi->global_sqnum = ai->max_sqnum + 1;

	for (int i = 0; i <= ubi->vtbl_slots; i++) {
		struct ubi_volume *vol = ubi->volumes[i];
		if (!vol)
			continue;
		cond_resched();
		struct ubi_eba_table *tbl = eba_table_create(vol, vol->reserved_pebs);
		if (IS_ERR(tbl)) {
			err = (int)PTR_ERR(tbl);
			goto out_free;
		}
		eba_table_replace(vol, tbl);

		struct ubi_attach_volume *av = attach_volume_find(ai, idx2vol_id(ubi, i));
		if (!av)
			continue;
		struct rb_node *l = rb_first(&av->lebs);
		while (l) {
			auto *aeb = rb_entry(l, struct ubi_aeb, link.rb);
			l = rb_next(l);
			if (aeb->lnum < vol->reserved_pebs) {
				tbl->entries[aeb->lnum] = aeb->pnum;
				continue;
			}
			/* Left over from an interrupted shrinking of the volume. */
			rb_erase(&aeb->link.rb, &av->lebs);
			list_add_tail(&aeb->link.list, &ai->erase);
		}
	}

	err = ubi_reserve_one_peb(ubi);
	if (err)
		goto out_free;
	if (ubi->bad_allowed)
		eba_reserve_bad_pebs(ubi, ai);
	return 0;

out_free:
	eba_free_tables(ubi);
	return err;
}

/* Tries of a write to a fresh PEB, and of a write recovery, before giving up. */
#define UBI_WRITE_TRIES 4

/* LEB locks: one entry per LEB in use, found by volume id and LEB number. */
static struct ubi_ltree_entry *ltree_lookup(struct ubi_device *ubi, int vol_id, int lnum)
{
	struct rb_node *p = ubi->ltree.node;

	while (p) {
		auto *le = rb_entry(p, struct ubi_ltree_entry, link);
		if (vol_id != le->vol_id)
			p = vol_id < le->vol_id ? p->left : p->right;
		else if (lnum != le->lnum)
			p = lnum < le->lnum ? p->left : p->right;
		else
			return le;
	}
	return nullptr;
}

static struct ubi_ltree_entry *ltree_add_entry(struct ubi_device *ubi, int vol_id, int lnum)
{
	auto *le = (struct ubi_ltree_entry *)kmalloc(sizeof(struct ubi_ltree_entry), GFP_NOFS);
	if (!le)
		return (struct ubi_ltree_entry *)ERR_PTR(-ENOMEM);
	le->users = 0;
	init_rwsem(&le->mutex);
	le->vol_id = vol_id;
	le->lnum = lnum;

	spin_lock(&ubi->ltree_lock);
	struct ubi_ltree_entry *le1 = ltree_lookup(ubi, vol_id, lnum);
	if (le1) {
		kfree(le);
		le = le1;
	} else {
		struct rb_node **p = &ubi->ltree.node, *parent = nullptr;
		while (*p) {
			parent = *p;
			auto *le2 = rb_entry(parent, struct ubi_ltree_entry, link);
			bool left;
			if (vol_id != le2->vol_id)
				left = vol_id < le2->vol_id;
			else {
				ubi_assert_check(lnum != le2->lnum);
				left = lnum < le2->lnum;
			}
			p = left ? &(*p)->left : &(*p)->right;
		}
		rb_link_node(&le->link, parent, p);
		rb_insert_color(&le->link, &ubi->ltree);
	}
	le->users += 1;
	spin_unlock(&ubi->ltree_lock);
	return le;
}

/* One user less; the last one frees the entry. Returns it when it stays. */
static struct ubi_ltree_entry *ltree_drop_user(struct ubi_device *ubi, int vol_id, int lnum, bool *freed)
{
	spin_lock(&ubi->ltree_lock);
	struct ubi_ltree_entry *le = ltree_lookup(ubi, vol_id, lnum);
	le->users -= 1;
	ubi_assert_check(le->users >= 0);
	*freed = le->users == 0;
	if (*freed)
		rb_erase(&le->link, &ubi->ltree);
	spin_unlock(&ubi->ltree_lock);
	return le;
}

int leb_read_lock(struct ubi_device *ubi, int vol_id, int lnum)
{
	struct ubi_ltree_entry *le = ltree_add_entry(ubi, vol_id, lnum);
	if (IS_ERR(le))
		return (int)PTR_ERR(le);
	down_read(&le->mutex);
	return 0;
}

void leb_read_unlock(struct ubi_device *ubi, int vol_id, int lnum)
{
	bool freed;
	struct ubi_ltree_entry *le = ltree_drop_user(ubi, vol_id, lnum, &freed);
	up_read(&le->mutex);
	if (freed)
		kfree(le);
}

int leb_write_lock(struct ubi_device *ubi, int vol_id, int lnum)
{
	struct ubi_ltree_entry *le = ltree_add_entry(ubi, vol_id, lnum);
	if (IS_ERR(le))
		return (int)PTR_ERR(le);
	down_write(&le->mutex);
	return 0;
}

void leb_write_unlock(struct ubi_device *ubi, int vol_id, int lnum)
{
	bool freed;
	struct ubi_ltree_entry *le = ltree_drop_user(ubi, vol_id, lnum, &freed);
	up_write(&le->mutex);
	if (freed)
		kfree(le);
}

/* 0 with the lock taken, 1 when the LEB is busy, or a negative error. */
int leb_write_trylock(struct ubi_device *ubi, int vol_id, int lnum)
{
	struct ubi_ltree_entry *le = ltree_add_entry(ubi, vol_id, lnum);
	if (IS_ERR(le))
		return (int)PTR_ERR(le);
	if (down_write_trylock(&le->mutex))
		return 0;
	bool freed;
	ltree_drop_user(ubi, vol_id, lnum, &freed);
	if (freed)
		kfree(le);
	return 1;
}

int eba_unmap_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum)
{
	int vol_id = vol->vol_id;

	if (ubi->ro_mode)
		return -EROFS;
	int err = leb_write_lock(ubi, vol_id, lnum);
	if (err)
		return err;
	int pnum = vol->eba_tbl->entries[lnum];
	if (pnum >= 0) {
		down_read(&ubi->fm_eba_sem);
		vol->eba_tbl->entries[lnum] = UBI_UNKNOWN;
		up_read(&ubi->fm_eba_sem);
		err = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 0);
	}
	leb_write_unlock(ubi, vol_id, lnum);
	return err;
}

/*
 * Reads len bytes at offset of the LEB. An unmapped LEB reads as erased
 * flash. Static volumes are checked against their data CRC when asked, and
 * always after an uncorrectable ECC error; a read that needed corrections
 * sends the PEB to scrubbing.
 */
int ubi_eba_read_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, void *buf, int offset, int len,
		     int check)
{
	int err, pnum, scrub = 0, vol_id = vol->vol_id;
	u32 crc = 0;

	err = leb_read_lock(ubi, vol_id, lnum);
	if (err)
		return err;
	pnum = vol->eba_tbl->entries[lnum];
	if (pnum < 0) {
		leb_read_unlock(ubi, vol_id, lnum);
		ubi_assert_check(vol->vol_type != UBI_STATIC_VOLUME);
		memset(buf, 0xFF, (size_t)len);
		return 0;
	}
	if (vol->vol_type == UBI_DYNAMIC_VOLUME)
		check = 0;

retry:
	if (check) {
		struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_NOFS);
		if (!vidb) {
			err = -ENOMEM;
			goto out_unlock;
		}
		err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 1);
		if (err && err != UBI_IO_FIXED_BITFLIPS) {
			if (err > 0) {
				if (err == UBI_IO_HDR_BAD || err == UBI_IO_HDR_BAD_ECC) {
					ubi_warn(ubi, "corrupted VID header at PEB %d, LEB %d:%d", pnum, vol_id, lnum);
					err = -EBADMSG;
				} else {
					/* A mapped PEB with no header: the tables are wrong. */
					err = -EINVAL;
					ubi_set_ro_mode(ubi);
				}
			}
			ubi_vid_buf_free(vidb);
			goto out_unlock;
		}
		if (err == UBI_IO_FIXED_BITFLIPS)
			scrub = 1;
		ubi_assert_check(lnum < (int)be32_to_cpu(vidb->hdr->used_ebs));
		ubi_assert_check(len == (int)be32_to_cpu(vidb->hdr->data_size));
		crc = be32_to_cpu(vidb->hdr->data_crc);
		ubi_vid_buf_free(vidb);
	}

	err = ubi_io_read_data(ubi, buf, pnum, offset, len);
	if (err) {
		if (err == UBI_IO_FIXED_BITFLIPS)
			scrub = 1;
		else if (err == -EBADMSG) {
			if (vol->vol_type == UBI_DYNAMIC_VOLUME)
				goto out_unlock;
			scrub = 1;
			if (!check) {
				ubi_msg(ubi, "force data checking");
				check = 1;
				goto retry;
			}
		} else
			goto out_unlock;
	}

	if (check) {
		u32 crc1 = crc32_le(UBI_CRC32_INIT, buf, (size_t)len);
		if (crc1 != crc) {
			ubi_warn(ubi, "CRC error: calculated %#08x, must be %#08x", crc1, crc);
			err = -EBADMSG;
			goto out_unlock;
		}
	}
	err = 0;
	if (scrub)
		err = wl_scrub_peb(ubi, pnum);
out_unlock:
	leb_read_unlock(ubi, vol_id, lnum);
	return err;
}

static void vid_hdr_fill(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, struct ubi_vid_hdr *vid_hdr,
			 int vol_type)
{
	vid_hdr->vol_type = (u8)vol_type;
	vid_hdr->sqnum = cpu_to_be64(next_sqnum(ubi));
	vid_hdr->vol_id = cpu_to_be32((u32)vol->vol_id);
	vid_hdr->lnum = cpu_to_be32((u32)lnum);
	vid_hdr->compat = (u8)vol_compat(vol->vol_id);
	vid_hdr->data_pad = cpu_to_be32((u32)vol->data_pad);
}

/*
 * Write the VID header and the data to a fresh PEB and map the LEB to it;
 * only then is the old PEB given back, so that a power cut leaves the old
 * or the new contents, never neither.
 */
static int leb_write_vid_and_data(struct ubi_device *ubi, struct ubi_volume *vol, int lnum,
				  struct ubi_vid_buf *vidb, const void *buf, int offset, int len)
{
	int pnum = ubi_wl_get_peb(ubi);
	if (pnum < 0) {
		up_read(&ubi->fm_eba_sem);
		return pnum;
	}

	int opnum = vol->eba_tbl->entries[lnum];
	int err = ubi_io_write_vid_hdr(ubi, pnum, vidb);
	if (err)
		ubi_warn(ubi, "failed to write VID header to LEB %d:%d, PEB %d", vol->vol_id, lnum, pnum);
	else if (len) {
		err = ubi_io_write_data(ubi, buf, pnum, offset, len);
		if (err)
			ubi_warn(ubi, "failed to write %d bytes at offset %d of LEB %d:%d, PEB %d", len, offset,
				 vol->vol_id, lnum, pnum);
	}
	if (!err)
		vol->eba_tbl->entries[lnum] = pnum;
	up_read(&ubi->fm_eba_sem);

	int put = err ? pnum : opnum;
	if (put >= 0) {
		int err2 = ubi_wl_put_peb(ubi, vol->vol_id, lnum, put, err ? 1 : 0);
		if (err2)
			ubi_warn(ubi, "failed to return physical eraseblock %d, error %d", put, err2);
	}
	return err;
}

/* Header and data to a fresh PEB; a PEB failing with -EIO on flash with bad blocks makes way for another. */
static int write_to_fresh_peb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, struct ubi_vid_buf *vidb,
			      const void *buf, int offset, int len)
{
	int err = 0;

	for (int tries = 0; tries < UBI_WRITE_TRIES; tries++) {
		err = leb_write_vid_and_data(ubi, vol, lnum, vidb, buf, offset, len);
		if (err != -EIO || !ubi->bad_allowed)
			break;
		vidb->hdr->sqnum = cpu_to_be64(next_sqnum(ubi));
		ubi_msg(ubi, "try another PEB");
	}
	return err;
}

/*
 * A write into a mapped PEB failed with -EIO: the data written so far and
 * the new data go to a fresh PEB together.
 */
static int try_recover_peb(struct ubi_device *ubi, struct ubi_volume *vol, int pnum, int lnum, const void *buf,
			   int offset, int len, struct ubi_vid_buf *vidb, bool *retry)
{
	struct ubi_vid_hdr *vid_hdr = vidb->hdr;
	int new_pnum, err, data_size;
	u32 crc;

	*retry = false;
	new_pnum = ubi_wl_get_peb(ubi);
	if (new_pnum < 0) {
		up_read(&ubi->fm_eba_sem);
		return new_pnum;
	}
	ubi_msg(ubi, "recover PEB %d, move data to PEB %d", pnum, new_pnum);

	err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 1);
	if (err && err != UBI_IO_FIXED_BITFLIPS) {
		if (err > 0)
			err = -EIO;
		up_read(&ubi->fm_eba_sem);
		goto out_put;
	}
	ubi_assert_check(vid_hdr->vol_type == UBI_VID_DYNAMIC);

	mutex_lock(&ubi->buf_mutex);
	memset((u8 *)ubi->peb_buf + offset, 0xFF, (size_t)len);
	if (offset > 0) {
		err = ubi_io_read_data(ubi, ubi->peb_buf, pnum, 0, offset);
		if (err && err != UBI_IO_FIXED_BITFLIPS) {
			mutex_unlock(&ubi->buf_mutex);
			up_read(&ubi->fm_eba_sem);
			goto out_put;
		}
	}
	*retry = true;
	memcpy((u8 *)ubi->peb_buf + offset, buf, (size_t)len);
	data_size = offset + len;
	crc = crc32_le(UBI_CRC32_INIT, ubi->peb_buf, (size_t)data_size);
	vid_hdr->sqnum = cpu_to_be64(next_sqnum(ubi));
	vid_hdr->copy_flag = 1;
	vid_hdr->data_size = cpu_to_be32((u32)data_size);
	vid_hdr->data_crc = cpu_to_be32(crc);
	err = ubi_io_write_vid_hdr(ubi, new_pnum, vidb);
	if (!err)
		err = ubi_io_write_data(ubi, ubi->peb_buf, new_pnum, 0, data_size);
	mutex_unlock(&ubi->buf_mutex);
	if (err) {
		up_read(&ubi->fm_eba_sem);
		goto out_put;
	}
	vol->eba_tbl->entries[lnum] = new_pnum;
	up_read(&ubi->fm_eba_sem);
	ubi_wl_put_peb(ubi, vol->vol_id, lnum, pnum, 1);
	ubi_msg(ubi, "data was successfully recovered");
	return 0;

out_put:
	ubi_wl_put_peb(ubi, vol->vol_id, lnum, new_pnum, 1);
	ubi_warn(ubi, "failed to write to PEB %d", new_pnum);
	return err;
}

static int recover_peb(struct ubi_device *ubi, int pnum, struct ubi_volume *vol, int lnum, const void *buf,
		       int offset, int len)
{
	int err = 0;
	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_NOFS);
	if (!vidb)
		return -ENOMEM;
	for (int tries = 0; tries < UBI_WRITE_TRIES; tries++) {
		bool retry;
		err = try_recover_peb(ubi, vol, pnum, lnum, buf, offset, len, vidb, &retry);
		if (!err || !retry)
			break;
		ubi_msg(ubi, "try again");
	}
	ubi_vid_buf_free(vidb);
	return err;
}

int eba_write_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int offset, int len)
{
	int err, pnum, vol_id = vol->vol_id;

	if (ubi->ro_mode)
		return -EROFS;
	err = leb_write_lock(ubi, vol_id, lnum);
	if (err)
		return err;

	pnum = vol->eba_tbl->entries[lnum];
	if (pnum >= 0) {
		err = ubi_io_write_data(ubi, buf, pnum, offset, len);
		if (err) {
			ubi_warn(ubi, "failed to write data to PEB %d", pnum);
			if (err == -EIO && ubi->bad_allowed)
				err = recover_peb(ubi, pnum, vol, lnum, buf, offset, len);
		}
		goto out;
	}

	{
		struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_NOFS);
		if (!vidb) {
			leb_write_unlock(ubi, vol_id, lnum);
			return -ENOMEM;
		}
		vid_hdr_fill(ubi, vol, lnum, vidb->hdr, UBI_VID_DYNAMIC);
		err = write_to_fresh_peb(ubi, vol, lnum, vidb, buf, offset, len);
		ubi_vid_buf_free(vidb);
	}
out:
	if (err)
		ubi_set_ro_mode(ubi);
	leb_write_unlock(ubi, vol_id, lnum);
	return err;
}

int ubi_eba_write_leb_st(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int len,
			 int used_ebs)
{
	int err, data_size = len, vol_id = vol->vol_id;

	if (ubi->ro_mode)
		return -EROFS;
	if (lnum == used_ebs - 1)
		/* The buffer holds the rounded-up length: the tail of the last LEB is padding. */
		len = ALIGN(data_size, ubi->min_io_size);
	else
		ubi_assert_check(!(len & (ubi->min_io_size - 1)));

	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_NOFS);
	if (!vidb)
		return -ENOMEM;
	err = leb_write_lock(ubi, vol_id, lnum);
	if (err) {
		ubi_vid_buf_free(vidb);
		return err;
	}
	ubi_assert_check(vol->eba_tbl->entries[lnum] < 0);
	struct ubi_vid_hdr *vid_hdr = vidb->hdr;
	vid_hdr_fill(ubi, vol, lnum, vid_hdr, UBI_VID_STATIC);
	vid_hdr->data_size = cpu_to_be32((u32)data_size);
	vid_hdr->used_ebs = cpu_to_be32((u32)used_ebs);
	vid_hdr->data_crc = cpu_to_be32(crc32_le(UBI_CRC32_INIT, buf, (size_t)data_size));
	err = write_to_fresh_peb(ubi, vol, lnum, vidb, buf, 0, len);
	if (err)
		ubi_set_ro_mode(ubi);
	leb_write_unlock(ubi, vol_id, lnum);
	ubi_vid_buf_free(vidb);
	return err;
}

int eba_atomic_leb_change(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int len)
{
	int err, vol_id = vol->vol_id;

	if (ubi->ro_mode)
		return -EROFS;
	if (len == 0) {
		/* A change to nothing leaves the LEB mapped to a fresh, empty PEB. */
		err = eba_unmap_leb(ubi, vol, lnum);
		if (err)
			return err;
		return eba_write_leb(ubi, vol, lnum, nullptr, 0, 0);
	}

	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_NOFS);
	if (!vidb)
		return -ENOMEM;
	mutex_lock(&ubi->alc_mutex);
	err = leb_write_lock(ubi, vol_id, lnum);
	if (err)
		goto out_mutex;
	{
		struct ubi_vid_hdr *vid_hdr = vidb->hdr;
		vid_hdr_fill(ubi, vol, lnum, vid_hdr, UBI_VID_DYNAMIC);
		vid_hdr->copy_flag = 1;
		vid_hdr->data_size = cpu_to_be32((u32)len);
		vid_hdr->data_crc = cpu_to_be32(crc32_le(UBI_CRC32_INIT, buf, (size_t)len));
	}
	err = write_to_fresh_peb(ubi, vol, lnum, vidb, buf, 0, len);
	if (err)
		ubi_set_ro_mode(ubi);
	leb_write_unlock(ubi, vol_id, lnum);
out_mutex:
	mutex_unlock(&ubi->alc_mutex);
	ubi_vid_buf_free(vidb);
	return err;
}

/*
 * The mover's copy of the LEB in PEB from to PEB to (both locks of the
 * mover held). Gives 0 or a MOVE_* outcome; dynamic LEBs are copied only
 * up to their last written byte.
 */
int ubi_eba_copy_leb(struct ubi_device *ubi, int from, int to, struct ubi_vid_buf *vidb)
{
	struct ubi_vid_hdr *vid_hdr = vidb->hdr;
	int err, vol_id, lnum, data_size, aldata_size, idx;
	struct ubi_volume *vol;
	u32 crc;

	vol_id = (int)be32_to_cpu(vid_hdr->vol_id);
	lnum = (int)be32_to_cpu(vid_hdr->lnum);
	if (vid_hdr->vol_type == UBI_VID_STATIC) {
		data_size = (int)be32_to_cpu(vid_hdr->data_size);
		aldata_size = ALIGN(data_size, ubi->min_io_size);
	} else
		data_size = aldata_size = ubi->leb_size - (int)be32_to_cpu(vid_hdr->data_pad);

	idx = vol_id2idx(ubi, vol_id);
	spin_lock(&ubi->volumes_lock);
	vol = idx >= 0 && idx < UBI_MAX_VOLUMES ? ubi->volumes[idx] : nullptr;
	spin_unlock(&ubi->volumes_lock);
	if (!vol)
		return MOVE_CANCEL_RACE;

	err = leb_write_trylock(ubi, vol_id, lnum);
	if (err)
		return MOVE_RETRY;
	/* The header comes from the flash: a LEB outside the table is no LEB of ours. */
	if (lnum < 0 || lnum >= vol->reserved_pebs || vol->eba_tbl->entries[lnum] != from) {
		err = MOVE_CANCEL_RACE;
		goto out_unlock_leb;
	}

	mutex_lock(&ubi->buf_mutex);
	err = ubi_io_read_data(ubi, ubi->peb_buf, from, 0, aldata_size);
	if (err && err != UBI_IO_FIXED_BITFLIPS) {
		ubi_warn(ubi, "error %d while reading data from PEB %d", err, from);
		err = MOVE_SOURCE_RD_ERR;
		goto out_unlock_buf;
	}
	if (vid_hdr->vol_type == UBI_VID_DYNAMIC)
		aldata_size = data_size = ubi_calc_data_len(ubi, ubi->peb_buf, data_size);

	cond_resched();
	crc = crc32_le(UBI_CRC32_INIT, ubi->peb_buf, (size_t)data_size);
	cond_resched();

	/* With no data left the header is kept as it was read: only the sequence number is new. */
	if (data_size > 0) {
		vid_hdr->copy_flag = 1;
		vid_hdr->data_size = cpu_to_be32((u32)data_size);
		vid_hdr->data_crc = cpu_to_be32(crc);
	}
	vid_hdr->sqnum = cpu_to_be64(next_sqnum(ubi));

	err = ubi_io_write_vid_hdr(ubi, to, vidb);
	if (err) {
		if (err == -EIO)
			err = MOVE_TARGET_WR_ERR;
		goto out_unlock_buf;
	}
	cond_resched();

	err = ubi_io_read_vid_hdr(ubi, to, vidb, 1);
	if (err) {
		if (err != UBI_IO_FIXED_BITFLIPS) {
			ubi_warn(ubi, "error %d while reading VID header back from PEB %d", err, to);
			if (err != -EIO && err != -ENOMEM && err != -ETIMEDOUT && err != MOVE_TARGET_RD_ERR &&
			    err != MOVE_TARGET_WR_ERR)
				err = MOVE_TARGET_RD_ERR;
		} else
			err = MOVE_TARGET_BITFLIPS;
		goto out_unlock_buf;
	}

	if (data_size > 0) {
		err = ubi_io_write_data(ubi, ubi->peb_buf, to, 0, aldata_size);
		if (err) {
			if (err == -EIO)
				err = MOVE_TARGET_WR_ERR;
			goto out_unlock_buf;
		}
		cond_resched();
	}

	ubi_assert_check(vol->eba_tbl->entries[lnum] == from);
	vol->eba_tbl->entries[lnum] = to;

out_unlock_buf:
	mutex_unlock(&ubi->buf_mutex);
out_unlock_leb:
	leb_write_unlock(ubi, vol_id, lnum);
	return err;
}
