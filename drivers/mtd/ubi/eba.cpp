/*
 * Eraseblock association: each volume's table of which PEB holds which
 * LEB, and the numbering of every VID header written with one device-wide
 * sequence number, which lets the attach scan tell old copies from new
 * ones. For now only the atomic change of a whole LEB is built, which the
 * volume table is written with; the LEB locks, reads, writes and copies
 * are still to come.
 */
#include "ubi.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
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
	return 0;

out_free:
	eba_free_tables(ubi);
	return err;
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
	if (pnum < 0)
		return pnum;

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

	int put = pnum;
	if (!err)
		put = opnum;
	if (put >= 0) {
		int err2 = ubi_wl_put_peb(ubi, vol->vol_id, lnum, put, err ? 1 : 0);
		if (err2)
			ubi_warn(ubi, "failed to return physical eraseblock %d, error %d", put, err2);
	}
	return err;
}

/* Tries of a write to a fresh PEB: a PEB that fails with -EIO on flash with bad blocks makes way for another. */
#define UBI_IO_RETRIES_WRITE 4

int eba_atomic_leb_change(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int len)
{
	int err = 0;

	if (ubi->ro_mode)
		return -EROFS;
	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_NOFS);
	if (!vidb)
		return -ENOMEM;
	struct ubi_vid_hdr *vid_hdr = vidb->hdr;

	mutex_lock(&ubi->alc_mutex);
	/* A change to nothing leaves the LEB mapped to a fresh, empty PEB. */
	vid_hdr->vol_type = UBI_VID_DYNAMIC;
	vid_hdr->vol_id = cpu_to_be32((u32)vol->vol_id);
	vid_hdr->lnum = cpu_to_be32((u32)lnum);
	vid_hdr->compat = (u8)vol_compat(vol->vol_id);
	vid_hdr->data_pad = cpu_to_be32((u32)vol->data_pad);
	if (len) {
		vid_hdr->copy_flag = 1;
		vid_hdr->data_size = cpu_to_be32((u32)len);
		vid_hdr->data_crc = cpu_to_be32(crc32_le(UBI_CRC32_INIT, buf, (size_t)len));
	}
	for (int tries = 0; tries < UBI_IO_RETRIES_WRITE; tries++) {
		vid_hdr->sqnum = cpu_to_be64(next_sqnum(ubi));
		err = leb_write_vid_and_data(ubi, vol, lnum, vidb, buf, 0, len);
		if (err != -EIO || !ubi->bad_allowed)
			break;
		ubi_msg(ubi, "try another PEB");
	}
	if (err)
		ubi_set_ro_mode(ubi);
	mutex_unlock(&ubi->alc_mutex);
	ubi_vid_buf_free(vidb);
	return err;
}
