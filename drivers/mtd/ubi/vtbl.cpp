/*
 * The volume table: which user volumes a device has, kept as two identical
 * copies in the two LEBs of the layout volume so that a power cut while
 * one copy is rewritten never loses it. At attach both copies are read and
 * checked; a copy with a bad CRC (or a missing one) is restored from the
 * other, a malformed one fails the attach. An empty flash gets a fresh
 * table. The volume records are built from the table and checked against
 * what the scan found.
 */
#include "ubi.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/minmax.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/byteorder.h>

/* An unused slot: all zero but its CRC, which vtbl_read sets before the first table is read. */
struct ubi_vtbl_record vtbl_empty_record;

// Validates a whole table held in memory. 0 means good; 1 means a record with a bad CRC, which
// process_lvol may repair from the other copy; -EINVAL means contents that pass the CRC but are
// inconsistent, for which no repair is tried. vtbl_empty_record must have its CRC set beforehand.
int vtbl_check(const struct ubi_device *ubi, const struct ubi_vtbl_record *vtbl)
{
	int i, n, err;

	for (i = 0; i < ubi->vtbl_slots; i++) {
		cond_resched();
		const struct ubi_vtbl_record *r = &vtbl[i];
		int reserved_pebs = (int)be32_to_cpu(r->reserved_pebs);
		int alignment = (int)be32_to_cpu(r->alignment);
		int data_pad = (int)be32_to_cpu(r->data_pad);
		int name_len = be16_to_cpu(r->name_len);
		const char *name = (const char *)r->name;

		// Tested before the fields are judged, since a damaged record must be reported as 1 and
		// not as inconsistent contents.
		u32 crc = vtbl_record_crc(r);
		if (be32_to_cpu(r->crc) != crc) {
			ubi_err(ubi, "bad CRC at record %u: %#08x, not %#08x", (unsigned int)i, crc,
				be32_to_cpu(r->crc));
			dump_vtbl_record(r, i);
			return 1;
		}

		if (reserved_pebs == 0) {
			// Zero reserved PEBs mark an unused slot, which must equal the empty record in full,
			// CRC included; a slot that still has a name, for example, is error 2.
			if (memcmp(r, &vtbl_empty_record, UBI_VTBL_RECORD_SIZE)) {
				err = 2;
				goto bad;
			}
			continue;
		}

		if (reserved_pebs < 0 || alignment < 0 || data_pad < 0) {
			err = 3;
			goto bad;
		}
		// Zero is refused here because the tests below divide by the alignment.
		if (alignment > ubi->leb_size || alignment == 0) {
			err = 4;
			goto bad;
		}
		if (alignment != 1 && alignment % ubi->min_io_size) {
			err = 5;
			goto bad;
		}
		// With leb_size 129024 and alignment 4096, n is 2048 and the record must state the same
		// padding.
		n = ubi->leb_size % alignment;
		if (data_pad != n) {
			ubi_err(ubi, "bad data_pad, has to be %d", n);
			err = 6;
			goto bad;
		}
		if (r->vol_type != UBI_VID_DYNAMIC && r->vol_type != UBI_VID_STATIC) {
			err = 7;
			goto bad;
		}
		if (r->upd_marker != 0 && r->upd_marker != 1) {
			err = 8;
			goto bad;
		}
		if (reserved_pebs > ubi->good_peb_count) {
			ubi_err(ubi, "too large reserved_pebs %d, good PEBs %d", reserved_pebs, ubi->good_peb_count);
			err = 9;
			goto bad;
		}
		// Bounded before strnlen reads up to name_len + 1 bytes, so the read stays inside the name
		// field.
		if (name_len > UBI_VOL_NAME_MAX) {
			err = 10;
			goto bad;
		}
		if (name[0] == '\0') {
			err = 11;
			goto bad;
		}
		// Looking one byte past the stated length catches both a string that ends early and one
		// that is not terminated where it should be.
		if ((size_t)name_len != strnlen(name, (size_t)name_len + 1)) {
			err = 12;
			goto bad;
		}
		continue;
bad:
		ubi_err(ubi, "volume table check failed: record %d, error %d", i, err);
		dump_vtbl_record(r, i);
		return -EINVAL;
	}

	/* Names are unique; every name here is known to end within its record. */
	for (i = 0; i < ubi->vtbl_slots - 1; i++) {
		// Each pair is compared once. Unused slots drop out through their zero length.
		for (n = i + 1; n < ubi->vtbl_slots; n++) {
			int len1 = be16_to_cpu(vtbl[i].name_len);
			int len2 = be16_to_cpu(vtbl[n].name_len);
			if (len1 > 0 && len1 == len2 && !memcmp(vtbl[i].name, vtbl[n].name, (size_t)len1)) {
				ubi_err(ubi, "volumes %d and %d have the same name \"%s\"", i, n,
					(const char *)vtbl[i].name);
				dump_vtbl_record(&vtbl[i], i);
				dump_vtbl_record(&vtbl[n], n);
				return -EINVAL;
			}
		}
	}
	return 0;
}

// Writes one copy of the table during attach, to a PEB taken from the scan results in ai, and
// enters that PEB there as part of the layout volume. Up to six PEBs are tried, because the sixth
// -EIO raises tries to 6 and ends the loop.
int vtbl_write_copy(struct ubi_device *ubi, struct ubi_attach_info *ai, int copy, const struct ubi_vtbl_record *vtbl)
{
	int err, tries = 0;
	struct ubi_aeb *new_aeb;
	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_KERNEL);
	if (!vidb)
		return -ENOMEM;
	struct ubi_vid_hdr *vid_hdr = vidb->hdr;

retry:
	new_aeb = attach_early_get_peb(ubi, ai);
	if (IS_ERR(new_aeb)) {
		err = (int)PTR_ERR(new_aeb);
		goto out_free;
	}

	memset(vid_hdr, 0, sizeof(*vid_hdr));
	vid_hdr->vol_type = UBI_LAYOUT_VOLUME_TYPE;
	vid_hdr->vol_id = cpu_to_be32(UBI_LAYOUT_VOLUME_ID);
	vid_hdr->compat = UBI_LAYOUT_VOLUME_COMPAT;
	// The copy number is the LEB number within the layout volume, which is how process_lvol tells
	// the two apart.
	vid_hdr->lnum = cpu_to_be32((u32)copy);
	// Raised above the highest number so far, so this copy counts as the newer one if an old PEB
	// of the same LEB is still around. A retry takes a fresh number too.
	vid_hdr->sqnum = cpu_to_be64(++ai->max_sqnum);

	err = ubi_io_write_vid_hdr(ubi, new_aeb->pnum, vidb);
	if (!err)
		err = ubi_io_write_data(ubi, vtbl, new_aeb->pnum, 0, ubi->vtbl_size);
	if (!err) {
		// The call is given the PEB number and erase counter rather than new_aeb itself, so the
		// entry is freed here whether or not it succeeds.
		err = attach_add_peb(ubi, ai, new_aeb->pnum, new_aeb->ec, vid_hdr, 0);
		aeb_free(ai, new_aeb);
		goto out_free;
	}

	/* Only a failing PEB is worth another try; it goes to be erased, behind those not yet tried. */
	if (err == -EIO && ++tries <= 5) {
		list_add_tail(&new_aeb->link.list, &ai->erase);
		goto retry;
	}
	aeb_free(ai, new_aeb);
out_free:
	ubi_vid_buf_free(vidb);
	return err;
}

// Fills every slot with the empty record and writes both copies. The buffer passes to the caller,
// and failures come back as ERR_PTR, never as null.
static struct ubi_vtbl_record *create_empty_vtbl(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
	// Zeroed, because the bytes between the last record and the aligned vtbl_size are written to
	// flash as well.
	auto *vtbl = (struct ubi_vtbl_record *)vzalloc((unsigned long)ubi->vtbl_size);
	if (!vtbl)
		return (struct ubi_vtbl_record *)ERR_PTR(-ENOMEM);
	for (int i = 0; i < ubi->vtbl_slots; i++)
		memcpy(&vtbl[i], &vtbl_empty_record, UBI_VTBL_RECORD_SIZE);
	for (int copy = 0; copy < UBI_LAYOUT_VOLUME_EBS; copy++) {
		int err = vtbl_write_copy(ubi, ai, copy, vtbl);
		if (err) {
			vfree(vtbl);
			return (struct ubi_vtbl_record *)ERR_PTR(err);
		}
	}
	return vtbl;
}

/* Read both copies of the layout volume and choose the good one, restoring the other. */
static struct ubi_vtbl_record *process_lvol(struct ubi_device *ubi, struct ubi_attach_info *ai,
					    struct ubi_attach_volume *av)
{
	struct ubi_vtbl_record *leb[UBI_LAYOUT_VOLUME_EBS] = {};
	// Both copies count as corrupted until shown to be good, so one that the scan did not find is
	// handled like a damaged one.
	int leb_corrupted[UBI_LAYOUT_VOLUME_EBS] = {1, 1};
	struct ubi_vtbl_record *chosen = nullptr;
	int err;

	for (struct rb_node *l = rb_first(&av->lebs); l; l = rb_next(l)) {
		auto *aeb = rb_entry(l, struct ubi_aeb, link.rb);
		/* Any other LEB number is refused by the check against the table later. */
		if (aeb->lnum < 0 || aeb->lnum >= UBI_LAYOUT_VOLUME_EBS)
			continue;
		leb[aeb->lnum] = (struct ubi_vtbl_record *)vzalloc((unsigned long)ubi->vtbl_size);
		if (!leb[aeb->lnum]) {
			err = -ENOMEM;
			goto out_free;
		}
		// Bit flips and ECC errors do not end the attach: the LEB is marked for scrubbing and the
		// record CRCs decide whether its data can be used. Other read errors are final.
		err = ubi_io_read_data(ubi, leb[aeb->lnum], aeb->pnum, 0, ubi->vtbl_size);
		if (err == UBI_IO_FIXED_BITFLIPS || err == -EBADMSG)
			aeb->scrub = 1;
		else if (err)
			goto out_free;
	}

	if (leb[0]) {
		leb_corrupted[0] = vtbl_check(ubi, leb[0]);
		if (leb_corrupted[0] < 0) {
			err = -EINVAL;
			goto out_free;
		}
	}
	// Copy 0 is good and wins. Copy 1 is compared byte for byte instead of by CRC, because a power
	// cut between the two writes leaves it older but intact: a volume created just then is listed
	// in copy 0 alone.
	if (!leb_corrupted[0]) {
		leb_corrupted[1] = !leb[1] || memcmp(leb[0], leb[1], (size_t)ubi->vtbl_size);
		if (leb_corrupted[1]) {
			ubi_warn(ubi, "volume table copy #2 is corrupted");
			err = vtbl_write_copy(ubi, ai, 1, leb[0]);
			if (err)
				goto out_free;
			ubi_msg(ubi, "volume table was restored");
		}
		chosen = leb[0];
	} else {
		// Copy 0 is missing or has a bad CRC, so copy 1 has to pass the full check by itself
		// before it may replace it.
		if (leb[1]) {
			leb_corrupted[1] = vtbl_check(ubi, leb[1]);
			if (leb_corrupted[1] < 0) {
				err = -EINVAL;
				goto out_free;
			}
		}
		if (leb_corrupted[1]) {
			ubi_err(ubi, "both volume tables are corrupted");
			err = -EINVAL;
			goto out_free;
		}
		ubi_warn(ubi, "volume table copy #1 is corrupted");
		err = vtbl_write_copy(ubi, ai, 0, leb[1]);
		if (err)
			goto out_free;
		ubi_msg(ubi, "volume table was restored");
		chosen = leb[1];
	}
	// The chosen buffer goes to the caller and the other is freed; vfree accepts the null of a
	// copy that was not found.
	for (auto *copy : leb)
		if (copy != chosen)
			vfree(copy);
	return chosen;

out_free:
	vfree(leb[0]);
	vfree(leb[1]);
	return (struct ubi_vtbl_record *)ERR_PTR(err);
}

/* The volume records of the table's used slots, then the layout volume's. */
static int init_volumes(struct ubi_device *ubi, const struct ubi_attach_info *ai,
			const struct ubi_vtbl_record *vtbl)
{
	// Summed over the user volumes and the layout volume, then moved from avail_pebs to rsvd_pebs
	// in one step at the end. After an error, the records already stored stay in ubi->volumes for
	// vtbl_read to release.
	int reserved_pebs = 0;
	struct ubi_volume *vol;

	for (int i = 0; i < ubi->vtbl_slots; i++) {
		cond_resched();
		if (be32_to_cpu(vtbl[i].reserved_pebs) == 0)
			continue;
		vol = (struct ubi_volume *)kzalloc(sizeof(*vol), GFP_KERNEL);
		if (!vol)
			return -ENOMEM;
		// The fields are copied without further tests, since a used slot has passed vtbl_check;
		// name_len, for one, is at most UBI_VOL_NAME_MAX.
		vol->reserved_pebs = (int)be32_to_cpu(vtbl[i].reserved_pebs);
		vol->alignment = (int)be32_to_cpu(vtbl[i].alignment);
		vol->data_pad = (int)be32_to_cpu(vtbl[i].data_pad);
		vol->upd_marker = vtbl[i].upd_marker;
		vol->vol_type = vtbl[i].vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
		vol->name_len = be16_to_cpu(vtbl[i].name_len);
		vol->usable_leb_size = ubi->leb_size - vol->data_pad;
		memcpy(vol->name, vtbl[i].name, (size_t)vol->name_len);
		vol->name[vol->name_len] = '\0';
		vol->vol_id = i;
		if (vtbl[i].flags & UBI_VTBL_SKIP_CRC_CHECK_FLG)
			vol->skip_check = 1;
		if (vtbl[i].flags & UBI_VTBL_AUTORESIZE_FLG) {
			// -1 stands for no auto-resize volume so far. This record is not in ubi->volumes yet,
			// so the cleanup in vtbl_read would not find it and it is freed here.
			if (ubi->autoresize_vol_id != -1) {
				ubi_err(ubi, "more than one auto-resize volume (%d and %d)", ubi->autoresize_vol_id, i);
				kfree(vol);
				return -EINVAL;
			}
			ubi->autoresize_vol_id = i;
		}

		ubi_assert_check(!ubi->volumes[i]);
		ubi->volumes[i] = vol;
		ubi->vol_count += 1;
		vol->ubi = ubi;
		reserved_pebs += vol->reserved_pebs;

		if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
			vol->used_ebs = vol->reserved_pebs;
			vol->last_eb_bytes = vol->usable_leb_size;
			vol->used_bytes = (long long)vol->used_ebs * vol->usable_leb_size;
			continue;
		}

		/* A static volume holds what its VID headers say, if all of it was found. */
		struct ubi_attach_volume *av = attach_volume_find((struct ubi_attach_info *)ai, i);
		// Nothing found means an empty static volume, whose used_ebs and used_bytes keep the zero
		// from kzalloc.
		if (!av || !av->leb_count)
			continue;
		// With used_ebs 5 in the headers and 3 LEBs found, 2 are missing. The volume is still
		// attached, but flagged, and its used sizes stay zero.
		if (av->leb_count != av->used_ebs) {
			ubi_warn(ubi, "static volume %d misses %d LEBs - corrupted", av->vol_id,
				 av->used_ebs - av->leb_count);
			vol->corrupted = 1;
			continue;
		}
		vol->used_ebs = av->used_ebs;
		// All LEBs but the last are full: 3 used LEBs of 1000 usable bytes with 200 in the last
		// give 2 * 1000 + 200 = 2200. used_ebs is at least 1 here, as it equals a nonzero
		// leb_count.
		vol->used_bytes = (long long)(vol->used_ebs - 1) * vol->usable_leb_size + av->last_data_size;
		vol->last_eb_bytes = av->last_data_size;
	}

	vol = (struct ubi_volume *)kzalloc(sizeof(*vol), GFP_KERNEL);
	if (!vol)
		return -ENOMEM;
	// The layout volume has no record in the table it stores, so its values come from constants.
	vol->reserved_pebs = UBI_LAYOUT_VOLUME_EBS;
	vol->alignment = UBI_LAYOUT_VOLUME_ALIGN;
	vol->vol_type = UBI_DYNAMIC_VOLUME;
	// sizeof counts the terminator, which name_len leaves out and the copy below takes along.
	vol->name_len = sizeof(UBI_LAYOUT_VOLUME_NAME) - 1;
	memcpy(vol->name, UBI_LAYOUT_VOLUME_NAME, sizeof(UBI_LAYOUT_VOLUME_NAME));
	vol->usable_leb_size = ubi->leb_size;
	vol->used_ebs = vol->reserved_pebs;
	vol->last_eb_bytes = ubi->leb_size;
	vol->used_bytes = (long long)vol->used_ebs * ubi->leb_size;
	vol->vol_id = UBI_LAYOUT_VOLUME_ID;
	// User volumes start with a count of 0; this one is treated as in use from the start.
	vol->ref_count = 1;
	int idx = vol_id2idx(ubi, vol->vol_id);
	ubi_assert_check(!ubi->volumes[idx]);
	ubi->volumes[idx] = vol;
	ubi->vol_count += 1;
	vol->ubi = ubi;
	reserved_pebs += vol->reserved_pebs;

	// Checked before either counter is changed, so a table that promises more PEBs than there are
	// leaves the accounting alone.
	if (reserved_pebs > ubi->avail_pebs) {
		ubi_err(ubi, "not enough PEBs, required %d, available %d", reserved_pebs, ubi->avail_pebs);
		if (ubi->corr_peb_count)
			ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
		return -ENOSPC;
	}
	ubi->rsvd_pebs += reserved_pebs;
	ubi->avail_pebs -= reserved_pebs;
	return 0;
}

/* What the scan found of one volume must fit the table's record of it. */
static int check_av(const struct ubi_volume *vol, const struct ubi_attach_volume *av)
{
	int err;

	// LEB numbers start at 0, so a volume with 10 reserved PEBs may hold LEBs 0 to 9 and a
	// highest_lnum of 10 is error 1. ubi_resize_volume flushes pending erasures before it records
	// a smaller size on account of this test.
	if (av->highest_lnum >= vol->reserved_pebs)
		err = 1;
	else if (av->leb_count > vol->reserved_pebs)
		err = 2;
	else if (av->vol_type != vol->vol_type)
		err = 3;
	else if (av->used_ebs > vol->reserved_pebs)
		err = 4;
	else if (av->data_pad != vol->data_pad)
		err = 5;
	else
		return 0;
	ubi_err(vol->ubi, "bad attaching information, error %d", err);
	dump_attach_volume(av);
	dump_vol_info(vol);
	return -EINVAL;
}

// Reconciles the scan results with the records, so it has to run after init_volumes. Data of
// volumes that the table does not list is dropped from ai; a mismatch in a listed volume fails the
// attach.
static int check_attaching_info(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
	if (ai->vols_found > UBI_INT_VOL_COUNT + ubi->vtbl_slots) {
		ubi_err(ubi, "found %d volumes while attaching, maximum is %d + %d", ai->vols_found, ubi->vtbl_slots,
			UBI_INT_VOL_COUNT);
		return -EINVAL;
	}
	// IDs are expected either near the table's slots or from UBI_INTERNAL_VOL_START upwards; one
	// in the gap between cannot belong to this table.
	if (ai->highest_vol_id >= ubi->vtbl_slots + UBI_INT_VOL_COUNT && ai->highest_vol_id < UBI_INTERNAL_VOL_START) {
		ubi_err(ubi, "too large volume ID %d found", ai->highest_vol_id);
		return -EINVAL;
	}

	for (int i = 0; i <= ubi->vtbl_slots; i++) {
		cond_resched();
		/*
		 * Slot vtbl_slots holds the layout volume; a user volume with
		 * that id has no record in the table and is discarded.
		 */
		int vol_id = i < ubi->vtbl_slots ? i : UBI_LAYOUT_VOLUME_ID;
		struct ubi_attach_volume *av = attach_volume_find(ai, vol_id);
		struct ubi_volume *vol = ubi->volumes[i];
		if (i == ubi->vtbl_slots) {
			struct ubi_attach_volume *stray = attach_volume_find(ai, i);
			if (stray)
				attach_volume_remove(ai, stray);
		}
		if (!vol) {
			/* An interrupted removal: its PEBs are simply erased. */
			if (av)
				attach_volume_remove(ai, av);
			continue;
		}
		// A listed volume without scan data is no error: none of its LEBs may have been written
		// yet.
		if (av) {
			int err = check_av(vol, av);
			if (err)
				return err;
		}
	}
	return 0;
}

// Sets the table's dimensions, loads or creates the table, builds the volume records and checks
// them against the scan. The order is needed: reading depends on vtbl_size, and init_volumes
// reserves from avail_pebs. A failure after loading frees the table and the records built so far.
int vtbl_read(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
	struct ubi_attach_volume *av;
	int err;

	memset(&vtbl_empty_record, 0, sizeof(vtbl_empty_record));
	// Must precede the first vtbl_check and create_empty_vtbl, which both rely on the empty record
	// being complete.
	vtbl_empty_record.crc = cpu_to_be32(vtbl_record_crc(&vtbl_empty_record));

	if (ubi->leb_size < UBI_VTBL_RECORD_SIZE) {
		ubi_err(ubi, "LEB size too small for a volume record");
		return -EINVAL;
	}
	// The table has to fit in one LEB, so small LEBs mean fewer slots. The size is rounded up to
	// whole I/O units: if 128 records of 172 bytes make 22016, a min_io_size of 2048 turns that
	// into 22528.
	ubi->vtbl_slots = min(ubi->leb_size / UBI_VTBL_RECORD_SIZE, UBI_MAX_USER_VOLUMES);
	ubi->vtbl_size = ALIGN(ubi->vtbl_slots * UBI_VTBL_RECORD_SIZE, ubi->min_io_size);

	av = attach_volume_find(ai, UBI_LAYOUT_VOLUME_ID);
	if (!av) {
		// A new table is created on an empty flash alone; on a used one it would hide the volumes
		// that are there.
		if (!ai->is_empty) {
			ubi_err(ubi, "the layout volume was not found");
			return -EINVAL;
		}
		ubi->vtbl = create_empty_vtbl(ubi, ai);
	} else {
		// Fewer LEBs than copies are accepted, as process_lvol writes the missing one again.
		if (av->leb_count > UBI_LAYOUT_VOLUME_EBS) {
			ubi_err(ubi, "too many LEBs (%d) in layout volume", av->leb_count);
			return -EINVAL;
		}
		ubi->vtbl = process_lvol(ubi, ai, av);
	}
	if (IS_ERR(ubi->vtbl)) {
		err = (int)PTR_ERR(ubi->vtbl);
		ubi->vtbl = nullptr;
		return err;
	}

	// Corrupted PEBs are kept out of use: 1000 good PEBs of which 4 are corrupted leave 996 to
	// reserve from.
	ubi->avail_pebs = ubi->good_peb_count - ubi->corr_peb_count;
	err = init_volumes(ubi, ai, ubi->vtbl);
	if (!err)
		err = check_attaching_info(ubi, ai);
	if (!err)
		return 0;

	vfree(ubi->vtbl);
	ubi->vtbl = nullptr;
	ubi_free_all_volumes(ubi);
	return err;
}

/* Copy 1 first and whole, so that a power cut always leaves one complete copy. */
static int vtbl_write_both(struct ubi_device *ubi)
{
	struct ubi_volume *layout_vol = ubi->volumes[vol_id2idx(ubi, UBI_LAYOUT_VOLUME_ID)];

	// Stops at the first error, so copy 1 is not touched when copy 0 could not be written.
	for (int copy = 0; copy < UBI_LAYOUT_VOLUME_EBS; copy++) {
		int err = eba_atomic_leb_change(ubi, layout_vol, copy, ubi->vtbl, ubi->vtbl_size);
		if (err)
			return err;
	}
	return 0;
}

// Replaces one record in memory, then writes the whole table to both copies. A null vtbl_rec frees
// the slot. Otherwise the CRC is set in the caller's own structure, so callers pass a private copy
// and need not compute it.
int ubi_change_vtbl_record(struct ubi_device *ubi, int idx, struct ubi_vtbl_record *vtbl_rec)
{
	ubi_assert_check(idx >= 0 && idx < ubi->vtbl_slots);

	if (!vtbl_rec)
		vtbl_rec = &vtbl_empty_record;
	else
		vtbl_rec->crc = cpu_to_be32(vtbl_record_crc(vtbl_rec));
	memcpy(&ubi->vtbl[idx], vtbl_rec, UBI_VTBL_RECORD_SIZE);

	int err = vtbl_write_both(ubi);
	// A nonzero result of either kind counts, the CRC code 1 included. The same table has just
	// been sent to flash, so with debug checks enabled the kernel stops instead of carrying on
	// with it.
	if (ubi_dbg_chk_gen(ubi) && vtbl_check(ubi, ubi->vtbl)) {
		ubi_err(ubi, "self-check failed");
		BUG();
	}
	return err;
}

// Applies the whole list in memory and writes once, so the changes reach a copy together; two
// volumes can swap names without a written table in which both have the same one. The volume
// records are not changed here, ubi_rename_volumes does that afterwards.
int vtbl_rename_volumes(struct ubi_device *ubi, struct list_head *rename_list)
{
	struct ubi_rename_entry *re;

	list_for_each_entry(re, rename_list, list) {
		struct ubi_vtbl_record *vtbl_rec = &ubi->vtbl[re->desc->vol->vol_id];
		if (re->remove) {
			memcpy(vtbl_rec, &vtbl_empty_record, UBI_VTBL_RECORD_SIZE);
			continue;
		}
		ubi_assert_check(re->new_name_len > 0 && re->new_name_len <= UBI_VOL_NAME_MAX);
		vtbl_rec->name_len = cpu_to_be16((u16)re->new_name_len);
		memcpy(vtbl_rec->name, re->new_name, (size_t)re->new_name_len);
		// Clears what is left of a longer old name. Without it, renaming "rootfs" to "data" would
		// leave "datafs", and vtbl_check would count 5 characters where name_len says 4 and report
		// error 12. The CRC is computed after this, over the final bytes.
		memset(vtbl_rec->name + re->new_name_len, 0, (size_t)(UBI_VOL_NAME_MAX + 1 - re->new_name_len));
		vtbl_rec->crc = cpu_to_be32(vtbl_record_crc(vtbl_rec));
	}
	return vtbl_write_both(ubi);
}
