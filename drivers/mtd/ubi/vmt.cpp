/*
 * Volume management: creating, removing, resizing and renaming volumes,
 * and each volume's character device and sysfs directory. Every change
 * keeps the PEB accounting, the volume's LEB table and its volume-table
 * record in step, and undoes its own work in reverse when a step fails.
 * The callers hold the device's device_mutex.
 */
#include "ubi.h"

#include <zelvo/dump_stack.h>
#include <zelvo/errno.h>
#include <zelvo/kdev_t.h>
#include <zelvo/math64.h>
#include <zelvo/of.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

static int self_check_volumes(struct ubi_device *ubi);

static ssize_t vol_attribute_show(struct device *dev, struct device_attribute *attr, char *buf);

// One show method serves all of these attributes and tells them apart by address, so a new
// attribute needs a definition here, a branch in vol_attribute_show and an entry in volume_attrs.
// Mode 0444 and the null store method make them read-only.
static struct device_attribute attr_vol_reserved_ebs = __ATTR(reserved_ebs, 0444, vol_attribute_show, nullptr);
static struct device_attribute attr_vol_type = __ATTR(type, 0444, vol_attribute_show, nullptr);
static struct device_attribute attr_vol_name = __ATTR(name, 0444, vol_attribute_show, nullptr);
static struct device_attribute attr_vol_corrupted = __ATTR(corrupted, 0444, vol_attribute_show, nullptr);
static struct device_attribute attr_vol_alignment = __ATTR(alignment, 0444, vol_attribute_show, nullptr);
static struct device_attribute attr_vol_usable_eb_size = __ATTR(usable_eb_size, 0444, vol_attribute_show, nullptr);
static struct device_attribute attr_vol_data_bytes = __ATTR(data_bytes, 0444, vol_attribute_show, nullptr);
static struct device_attribute attr_vol_upd_marker = __ATTR(upd_marker, 0444, vol_attribute_show, nullptr);

// Pins the volume by raising ref_count under volumes_lock, formats the field with the lock
// released, then drops the count again. An attribute without a branch gives -EINVAL.
static ssize_t vol_attribute_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct ubi_volume *vol = container_of(dev, struct ubi_volume, dev);
	struct ubi_device *ubi = vol->ubi;
	ssize_t ret;

	spin_lock(&ubi->volumes_lock);
	// A read can arrive after ubi_remove_volume has marked the volume dead or emptied its slot;
	// both cases end as -ENODEV before the count is touched.
	if (!ubi->volumes[vol->vol_id] || ubi->volumes[vol->vol_id]->dead) {
		spin_unlock(&ubi->volumes_lock);
		return -ENODEV;
	}
	/* A reader in progress keeps a removal out (it sees ref_count above 1). */
	vol->ref_count += 1;
	spin_unlock(&ubi->volumes_lock);

	if (attr == &attr_vol_reserved_ebs)
		ret = sysfs_emit(buf, "%d\n", vol->reserved_pebs);
	else if (attr == &attr_vol_type)
		ret = sysfs_emit(buf, "%s\n", vol->vol_type == UBI_DYNAMIC_VOLUME ? "dynamic" : "static");
	else if (attr == &attr_vol_name)
		ret = sysfs_emit(buf, "%s\n", vol->name);
	else if (attr == &attr_vol_corrupted)
		ret = sysfs_emit(buf, "%d\n", vol->corrupted);
	else if (attr == &attr_vol_alignment)
		ret = sysfs_emit(buf, "%d\n", vol->alignment);
	else if (attr == &attr_vol_usable_eb_size)
		ret = sysfs_emit(buf, "%d\n", vol->usable_leb_size);
	else if (attr == &attr_vol_data_bytes)
		ret = sysfs_emit(buf, "%lld\n", vol->used_bytes);
	else if (attr == &attr_vol_upd_marker)
		ret = sysfs_emit(buf, "%d\n", vol->upd_marker);
	else
		ret = -EINVAL;

	// Each branch above comes through here, the -EINVAL one included. An early return would leave
	// ref_count raised, and later removals and resizes would fail with -EBUSY.
	spin_lock(&ubi->volumes_lock);
	vol->ref_count -= 1;
	ubi_assert_check(vol->ref_count >= 0);
	spin_unlock(&ubi->volumes_lock);
	return ret;
}

// The null entry ends the list, which sysfs walks without a count.
static struct attribute *volume_attrs[] = {
	&attr_vol_reserved_ebs.attr,
	&attr_vol_type.attr,
	&attr_vol_name.attr,
	&attr_vol_corrupted.attr,
	&attr_vol_alignment.attr,
	&attr_vol_usable_eb_size.attr,
	&attr_vol_data_bytes.attr,
	&attr_vol_upd_marker.attr,
	nullptr,
};
static const struct attribute_group volume_group = {.attrs = volume_attrs};
// Set as dev.groups before the device is added, so the driver core creates and removes the
// attribute files together with the device.
const struct attribute_group *volume_dev_groups[] = {&volume_group, nullptr};

// Called by the driver core when the last reference to the embedded device is dropped. Once
// device_initialize has run, a volume must be let go with put_device and not with kfree, or this
// step would be skipped.
static void vol_release(struct device *dev)
{
	struct ubi_volume *vol = container_of(dev, struct ubi_volume, dev);

	eba_table_replace(vol, nullptr);
	kfree(vol);
}

// Searches the "volumes" child of the parent device's tree node for a node describing this volume.
// A property that is present must match; an absent one does not count against the node, so a child
// with just a volid is matched by number alone. Needs ubi, name, name_len and vol_id to be filled
// in.
struct device_node *vol_find_fwnode(struct ubi_volume *vol)
{
	struct device *mtd_dev = vol->ubi->dev.parent;
	struct device_node *volumes, *child;

	if (!mtd_dev || !mtd_dev->of_node)
		return nullptr;
	volumes = of_get_child_by_name(mtd_dev->of_node, "volumes");
	if (!volumes)
		return nullptr;
	for_each_child_of_node(volumes, child) {
		const char *volname;
		u32 volid;

		// The property readers return 0 on success. strncmp covers name_len characters, and the
		// test of the next one refuses a longer name: for a volume "root", "rootfs" agrees in four
		// characters but has 'f' at index 4 instead of the terminator.
		if (!of_property_read_string(child, "volname", &volname) &&
		    (strncmp(volname, vol->name, (size_t)vol->name_len) || volname[vol->name_len]))
			continue;
		if (!of_property_read_u32(child, "volid", &volid) && volid != (u32)vol->vol_id)
			continue;
		// The parent node's reference is dropped, while the child goes out with the one the loop
		// took on it.
		of_node_put(volumes);
		return child;
	}
	of_node_put(volumes);
	return nullptr;
}

/* The device record of a volume, not yet added: release, parent, number, class and attributes. */
static void vol_dev_setup(struct ubi_device *ubi, struct ubi_volume *vol)
{
	vol->dev.release = vol_release;
	vol->dev.parent = &ubi->dev;
	// Volume 0 gets minor 1, volume 1 gets minor 2 and so on, so no volume claims minor 0.
	vol->dev.devt = MKDEV(MAJOR(ubi->cdev.dev), (unsigned int)vol->vol_id + 1);
	vol->dev.dev_class = &ubi_class;
	vol->dev.groups = volume_dev_groups;
	vol->dev.of_node = vol_find_fwnode(vol);
	dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
}

// Reserves PEBs, builds the record and its LEB table, publishes it in ubi->volumes, adds the
// device and writes the volume-table record last. The number chosen for UBI_VOL_NUM_AUTO is handed
// back in req->vol_id. req->alignment must not be zero and an explicit vol_id must lie within the
// table, since they serve as divisor and index.
int ubi_create_volume(struct ubi_device *ubi, struct ubi_mkvol_req *req)
{
	int i, err, vol_id = req->vol_id;
	struct ubi_volume *vol;
	struct ubi_vtbl_record vtbl_rec;
	struct ubi_eba_table *eba_tbl;

	if (ubi->ro_mode)
		return -EROFS;
	vol = (struct ubi_volume *)kzalloc(sizeof(*vol), GFP_KERNEL);
	if (!vol)
		return -ENOMEM;
	// From here the device's reference count governs the record, so the error paths end in
	// put_device. The release method has to be set before the first of those jumps.
	device_initialize(&vol->dev);
	vol->dev.release = vol_release;
	vol->dev.parent = &ubi->dev;
	vol->dev.dev_class = &ubi_class;
	vol->dev.groups = volume_dev_groups;
	if (req->flags & UBI_VOL_SKIP_CRC_CHECK_FLG)
		vol->skip_check = 1;

	// The ID, the name check and the PEB reservation are settled under one hold of the lock. The
	// slot itself is filled further down; the caller's device_mutex keeps another creation from
	// choosing the same ID meanwhile.
	spin_lock(&ubi->volumes_lock);
	if (vol_id == UBI_VOL_NUM_AUTO) {
		for (i = 0; i < ubi->vtbl_slots; i++)
			if (!ubi->volumes[i])
				break;
		if (i == ubi->vtbl_slots) {
			ubi_err(ubi, "out of volume IDs");
			err = -ENFILE;
			goto out_unlock;
		}
		vol_id = req->vol_id = i;
	}
	// Serves both refusals below, a taken slot and a taken name.
	err = -EEXIST;
	if (ubi->volumes[vol_id]) {
		ubi_err(ubi, "volume %d already exists", vol_id);
		goto out_unlock;
	}
	for (i = 0; i < ubi->vtbl_slots; i++) {
		struct ubi_volume *v = ubi->volumes[i];
		// A dead volume is on its way out and no longer blocks its name. Lengths must be equal
		// first, so memcmp compares whole names and not prefixes.
		if (v && !v->dead && v->name_len == req->name_len && !memcmp(v->name, req->name, (size_t)v->name_len)) {
			ubi_err(ubi, "volume \"%s\" exists (ID %d)", req->name, i);
			goto out_unlock;
		}
	}
	// LEBs are cut to a multiple of the alignment, and the requested size is rounded up to whole
	// LEBs. With leb_size 129024 and alignment 4096, 126976 bytes remain usable; a request for
	// 300000 bytes then takes (300000 + 126975) / 126976 = 3 PEBs.
	vol->usable_leb_size = ubi->leb_size - ubi->leb_size % req->alignment;
	vol->reserved_pebs = (int)div_u64((u64)req->bytes + (u64)vol->usable_leb_size - 1, (u32)vol->usable_leb_size);
	if (vol->reserved_pebs > ubi->avail_pebs) {
		ubi_err(ubi, "not enough PEBs, only %d available", ubi->avail_pebs);
		if (ubi->corr_peb_count)
			ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
		err = -ENOSPC;
		goto out_unlock;
	}
	// Both counters move by the same amount under the lock, so their sum stays the same; out_acc
	// reverses exactly this step.
	ubi->avail_pebs -= vol->reserved_pebs;
	ubi->rsvd_pebs += vol->reserved_pebs;
	spin_unlock(&ubi->volumes_lock);

	vol->vol_id = vol_id;
	vol->alignment = req->alignment;
	// The unused tail of each LEB, 2048 bytes in the example above. vol_self_check requires
	// usable_leb_size and data_pad to add up to leb_size.
	vol->data_pad = ubi->leb_size % vol->alignment;
	vol->vol_type = req->vol_type;
	vol->name_len = req->name_len;
	memcpy(vol->name, req->name, (size_t)vol->name_len);
	vol->name[vol->name_len] = '\0';
	vol->ubi = ubi;
	// Must follow the assignments of name, vol_id and ubi, which the lookup reads.
	vol->dev.of_node = vol_find_fwnode(vol);

	/* Erasures left by an earlier volume of this id must be done first. */
	err = ubi_wl_flush(ubi, vol_id, UBI_UNKNOWN);
	if (err)
		goto out_acc;
	eba_tbl = eba_table_create(vol, vol->reserved_pebs);
	if (IS_ERR(eba_tbl)) {
		err = (int)PTR_ERR(eba_tbl);
		goto out_acc;
	}
	// The record owns the table from here on, so later error paths leave it to vol_release.
	eba_table_replace(vol, eba_tbl);

	// A dynamic volume always counts as full: 3 PEBs of 126976 usable bytes give used_bytes
	// 380928. vol_self_check insists on these equalities.
	if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
		vol->used_ebs = vol->reserved_pebs;
		vol->last_eb_bytes = vol->usable_leb_size;
		vol->used_bytes = (long long)vol->used_ebs * vol->usable_leb_size;
	} else {
		/* Empty until an update writes it. */
		vol->used_ebs = 0;
		vol->last_eb_bytes = vol->usable_leb_size;
	}

	// Published before the device appears, because vol_attribute_show answers -ENODEV while the
	// slot is empty.
	spin_lock(&ubi->volumes_lock);
	ubi->volumes[vol_id] = vol;
	ubi->vol_count += 1;
	spin_unlock(&ubi->volumes_lock);

	cdev_init(&vol->cdev, &ubi_vol_cdev_operations);
	vol->cdev.owner = nullptr;
	vol->dev.devt = MKDEV(MAJOR(ubi->cdev.dev), (unsigned int)vol_id + 1);
	dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
	err = cdev_device_add(&vol->cdev, &vol->dev);
	if (err) {
		ubi_err(ubi, "cannot add device");
		goto out_mapping;
	}

	// Zeroing leaves the update marker clear and the name terminated; vtbl_check measures the name
	// with strnlen and refuses one that runs on past name_len. The CRC is filled in by
	// ubi_change_vtbl_record.
	memset(&vtbl_rec, 0, sizeof(vtbl_rec));
	vtbl_rec.reserved_pebs = cpu_to_be32((u32)vol->reserved_pebs);
	vtbl_rec.alignment = cpu_to_be32((u32)vol->alignment);
	vtbl_rec.data_pad = cpu_to_be32((u32)vol->data_pad);
	vtbl_rec.name_len = cpu_to_be16((u16)vol->name_len);
	vtbl_rec.vol_type = vol->vol_type == UBI_DYNAMIC_VOLUME ? UBI_VID_DYNAMIC : UBI_VID_STATIC;
	if (vol->skip_check)
		vtbl_rec.flags |= UBI_VTBL_SKIP_CRC_CHECK_FLG;
	memcpy(vtbl_rec.name, vol->name, (size_t)vol->name_len);
	err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
	if (err)
		goto out_sysfs;

	// Sent once the table record is written, so listeners are not told of a volume that is then
	// undone.
	ubi_volume_notify(ubi, vol, UBI_VOLUME_ADDED);
	self_check_volumes(ubi);
	return 0;

// The labels fall through from the newest step to the oldest. out_acc takes volumes_lock and runs
// on into out_unlock, which the direct jumps reach with the lock already held; a new jump must
// match the lock state its label expects.
out_sysfs:
	cdev_device_del(&vol->cdev, &vol->dev);
out_mapping:
	spin_lock(&ubi->volumes_lock);
	ubi->volumes[vol_id] = nullptr;
	ubi->vol_count -= 1;
	spin_unlock(&ubi->volumes_lock);
out_acc:
	spin_lock(&ubi->volumes_lock);
	ubi->rsvd_pebs -= vol->reserved_pebs;
	ubi->avail_pebs += vol->reserved_pebs;
out_unlock:
	spin_unlock(&ubi->volumes_lock);
	// The record may be freed by this call, which is why the message after it uses the local
	// vol_id.
	put_device(&vol->dev);
	ubi_err(ubi, "cannot create volume %d, error %d", vol_id, err);
	return err;
}

// Marks the volume dead, empties its slot, clears its table record, unmaps its LEBs, then takes
// down the device and returns the PEBs. The descriptor must be the exclusive one. A nonzero
// no_vtbl means that the caller has already cleared the table record, as ubi_rename_volumes does.
int ubi_remove_volume(struct ubi_volume_desc *desc, int no_vtbl)
{
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;
	// Copied up front, since the accounting further down runs after put_device.
	int i, err, vol_id = vol->vol_id, reserved_pebs = vol->reserved_pebs;

	ubi_assert_check(desc->mode == UBI_EXCLUSIVE);
	ubi_assert_check(vol == ubi->volumes[vol_id]);
	if (ubi->ro_mode)
		return -EROFS;

	spin_lock(&ubi->volumes_lock);
	// One reference is the caller's own descriptor; a second means another user.
	if (vol->ref_count > 1) {
		spin_unlock(&ubi->volumes_lock);
		return -EBUSY;
	}
	// Set under the same hold of the lock as the count check, so a reader cannot slip in between
	// the two.
	vol->dead = true;
	spin_unlock(&ubi->volumes_lock);

	ubi_volume_notify(ubi, vol, UBI_VOLUME_SHUTDOWN);
	spin_lock(&ubi->volumes_lock);
	ubi->volumes[vol_id] = nullptr;
	spin_unlock(&ubi->volumes_lock);

	// The record goes before the LEBs. If power fails in between, the next attach finds LEBs
	// without a record and check_attaching_info discards them; the other order could leave a
	// listed volume with part of its data gone.
	if (!no_vtbl) {
		err = ubi_change_vtbl_record(ubi, vol_id, nullptr);
		if (err)
			goto out_err;
	}
	for (i = 0; i < reserved_pebs; i++) {
		err = eba_unmap_leb(ubi, vol, i);
		if (err)
			goto out_err;
	}

	cdev_device_del(&vol->cdev, &vol->dev);
	put_device(&vol->dev);

	// The freed PEBs are back in avail_pebs before ubi_beb_reserve_grow runs under the same hold
	// of the lock.
	spin_lock(&ubi->volumes_lock);
	ubi->rsvd_pebs -= reserved_pebs;
	ubi->avail_pebs += reserved_pebs;
	ubi_beb_reserve_grow(ubi);
	ubi->vol_count -= 1;
	spin_unlock(&ubi->volumes_lock);

	/* The descriptor's reference keeps the record for this last event. */
	ubi_volume_notify(ubi, vol, UBI_VOLUME_REMOVED);
	// With no_vtbl the check is left to ubi_rename_volumes: later entries of its list are already
	// renamed in the table but not yet in their records, and vol_self_check would report them as
	// different.
	if (!no_vtbl)
		self_check_volumes(ubi);
	return 0;

out_err:
	ubi_err(ubi, "cannot remove volume %d, error %d", vol_id, err);
	spin_lock(&ubi->volumes_lock);
	ubi->volumes[vol_id] = vol;
	spin_unlock(&ubi->volumes_lock);
	return err;
}

// Swaps in a LEB table of the new size, shifts the PEB accounting, rewrites the table record and
// updates the volume's own fields last. reserved_pebs is the new total, not a difference.
int ubi_resize_volume(struct ubi_volume_desc *desc, int reserved_pebs)
{
	int i, err, pebs;
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;
	struct ubi_vtbl_record vtbl_rec;
	struct ubi_eba_table *new_eba_tbl;
	int vol_id = vol->vol_id;

	if (ubi->ro_mode)
		return -EROFS;
	// A static volume cannot be cut below its data. A dynamic one can, and loses the LEBs beyond
	// its new end.
	if (vol->vol_type == UBI_STATIC_VOLUME && reserved_pebs < vol->used_ebs) {
		ubi_err(ubi, "too small size %d, %d LEBs contain data", reserved_pebs, vol->used_ebs);
		return -EINVAL;
	}
	if (reserved_pebs == vol->reserved_pebs)
		return 0;

	// Allocated before anything else changes, so a failure here, a busy volume or a lack of PEBs
	// leaves the volume as it was.
	new_eba_tbl = eba_table_create(vol, reserved_pebs);
	if (IS_ERR(new_eba_tbl))
		return (int)PTR_ERR(new_eba_tbl);

	spin_lock(&ubi->volumes_lock);
	if (vol->ref_count > 1) {
		spin_unlock(&ubi->volumes_lock);
		err = -EBUSY;
		goto out_free;
	}
	spin_unlock(&ubi->volumes_lock);

	// The sign tells the direction: growing from 10 to 15 gives 5, shrinking from 10 to 7 gives
	// -3. When shrinking, the loop unmaps LEBs 7, 8 and 9, and adding -3 to rsvd_pebs and
	// subtracting it from avail_pebs hands back three PEBs.
	pebs = reserved_pebs - vol->reserved_pebs;
	if (pebs > 0) {
		spin_lock(&ubi->volumes_lock);
		if (pebs > ubi->avail_pebs) {
			ubi_err(ubi, "not enough PEBs: requested %d, available %d", pebs, ubi->avail_pebs);
			if (ubi->corr_peb_count)
				ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
			spin_unlock(&ubi->volumes_lock);
			err = -ENOSPC;
			goto out_free;
		}
		ubi->avail_pebs -= pebs;
		ubi->rsvd_pebs += pebs;
		// The count is the smaller of the two sizes, here the old one, so the copy stays within
		// both tables. After the replacement the volume owns the new table, and later failures
		// must return directly instead of going to out_free.
		ubi_eba_copy_table(vol, new_eba_tbl, vol->reserved_pebs);
		eba_table_replace(vol, new_eba_tbl);
		spin_unlock(&ubi->volumes_lock);
	} else {
		/* Cut-off LEBs are unmapped before the table forgets them; their PEBs are erased later. */
		for (i = 0; i < -pebs; i++) {
			err = eba_unmap_leb(ubi, vol, reserved_pebs + i);
			if (err)
				goto out_free;
		}
		spin_lock(&ubi->volumes_lock);
		ubi->rsvd_pebs += pebs;
		ubi->avail_pebs -= pebs;
		ubi_beb_reserve_grow(ubi);
		ubi_eba_copy_table(vol, new_eba_tbl, reserved_pebs);
		eba_table_replace(vol, new_eba_tbl);
		spin_unlock(&ubi->volumes_lock);
		// Waits for the erasures before the smaller size is recorded. A leftover PEB holding LEB 9
		// of a volume recorded with 7 PEBs would make check_av refuse the next attach, as 9 >= 7.
		err = ubi_wl_flush(ubi, vol_id, UBI_UNKNOWN);
		if (err)
			return err;
	}

	// Starts from the present record so that the name, flags and other fields carry over; the CRC
	// is renewed when the copy is stored.
	vtbl_rec = ubi->vtbl[vol_id];
	vtbl_rec.reserved_pebs = cpu_to_be32((u32)reserved_pebs);
	err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
	if (err) {
		if (pebs > 0) {
			spin_lock(&ubi->volumes_lock);
			ubi->rsvd_pebs -= pebs;
			ubi->avail_pebs += pebs;
			spin_unlock(&ubi->volumes_lock);
		}
		return err;
	}

	// Changed only after the table write has succeeded. A static volume keeps its used_ebs and
	// used_bytes, as its data does not depend on the reserved size.
	vol->reserved_pebs = reserved_pebs;
	if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
		vol->used_ebs = reserved_pebs;
		vol->last_eb_bytes = vol->usable_leb_size;
		vol->used_bytes = (long long)vol->used_ebs * vol->usable_leb_size;
	}
	ubi_volume_notify(ubi, vol, UBI_VOLUME_RESIZED);
	self_check_volumes(ubi);
	return 0;

out_free:
	eba_table_destroy(new_eba_tbl);
	return err;
}

// Writes the table once for the whole list and then brings the volume records in line, entry by
// entry. If that write fails, the volume records are left untouched.
int ubi_rename_volumes(struct ubi_device *ubi, struct list_head *rename_list)
{
	struct ubi_rename_entry *re;
	int err = vtbl_rename_volumes(ubi, rename_list);

	if (err)
		return err;
	list_for_each_entry(re, rename_list, list) {
		if (re->remove) {
			err = ubi_remove_volume(re->desc, 1);
			if (err)
				return err;
		} else {
			struct ubi_volume *vol = re->desc->vol;

			spin_lock(&ubi->volumes_lock);
			vol->name_len = re->new_name_len;
			// The extra byte takes the terminator along, so new_name must end at new_name_len.
			memcpy(vol->name, re->new_name, (size_t)re->new_name_len + 1);
			spin_unlock(&ubi->volumes_lock);
			ubi_volume_notify(ubi, vol, UBI_VOLUME_RENAMED);
		}
	}
	self_check_volumes(ubi);
	return 0;
}

// Gives a character device and sysfs directory to a record that already exists, such as one built
// by init_volumes; the volume table and the accounting are left alone. The record is released on
// failure, so the caller must not use vol after an error.
int ubi_add_volume(struct ubi_device *ubi, struct ubi_volume *vol)
{
	int err, vol_id = vol->vol_id;
	dev_t dev = MKDEV(MAJOR(ubi->cdev.dev), (unsigned int)vol_id + 1);

	cdev_init(&vol->cdev, &ubi_vol_cdev_operations);
	vol->cdev.owner = nullptr;
	err = cdev_add(&vol->cdev, dev, 1);
	if (err) {
		ubi_err(ubi, "cannot add character device for volume %d, error %d", vol_id, err);
		// The embedded device is not initialized yet and no reference count governs the record, so
		// it is freed by hand.
		eba_table_replace(vol, nullptr);
		kfree(vol);
		return err;
	}
	device_initialize(&vol->dev);
	vol_dev_setup(ubi, vol);
	err = device_add(&vol->dev);
	if (err) {
		cdev_del(&vol->cdev);
		// device_initialize has run by now, so the record goes through vol_release instead.
		put_device(&vol->dev);
		return err;
	}
	self_check_volumes(ubi);
	return 0;
}

// Takes down the device and drops the record without changing the flash, the volume table or the
// PEB accounting, unlike ubi_remove_volume. The slot is cleared first, while vol->vol_id can still
// be read.
void ubi_free_volume(struct ubi_device *ubi, struct ubi_volume *vol)
{
	ubi->volumes[vol->vol_id] = nullptr;
	cdev_device_del(&vol->cdev, &vol->dev);
	put_device(&vol->dev);
}

/* ---- Self-checks ---- */

static int vol_self_check(struct ubi_device *ubi, int vol_id)
{
	int idx = vol_id2idx(ubi, vol_id);
	int reserved_pebs, alignment, data_pad, vol_type, name_len, upd_marker;
	u64 n;
	const struct ubi_volume *vol;
	const char *name;

	// Held to the end, failure dump included, so the record and its table entry are compared and
	// printed in one consistent state.
	spin_lock(&ubi->volumes_lock);
	reserved_pebs = (int)be32_to_cpu(ubi->vtbl[vol_id].reserved_pebs);
	vol = ubi->volumes[idx];

	if (!vol) {
		if (reserved_pebs) {
			ubi_err(ubi, "no volume info, but volume exists");
			goto fail;
		}
		spin_unlock(&ubi->volumes_lock);
		return 0;
	}
	if (vol->reserved_pebs < 0 || vol->alignment < 0 || vol->data_pad < 0 || vol->name_len < 0) {
		ubi_err(ubi, "negative values");
		goto fail;
	}
	if (vol->alignment > ubi->leb_size || vol->alignment == 0) {
		ubi_err(ubi, "bad alignment");
		goto fail;
	}
	// The mask works for a min_io_size that is a power of two: alignment 3072 with 2048 gives 3072
	// & 2047 = 1024 and is refused. Alignment 1 is allowed as the case without any alignment.
	n = (u64)vol->alignment & (u64)(ubi->min_io_size - 1);
	if (vol->alignment != 1 && n) {
		ubi_err(ubi, "alignment is not multiple of min I/O unit");
		goto fail;
	}
	n = (u64)(ubi->leb_size % vol->alignment);
	if ((u64)vol->data_pad != n) {
		ubi_err(ubi, "bad data_pad, has to be %lld", (long long)n);
		goto fail;
	}
	if (vol->vol_type != UBI_DYNAMIC_VOLUME && vol->vol_type != UBI_STATIC_VOLUME) {
		ubi_err(ubi, "bad vol_type");
		goto fail;
	}
	if (vol->upd_marker && vol->corrupted) {
		ubi_err(ubi, "update marker and corrupted simultaneously");
		goto fail;
	}
	if (vol->reserved_pebs > ubi->good_peb_count) {
		ubi_err(ubi, "too large reserved_pebs");
		goto fail;
	}
	n = (u64)(ubi->leb_size - vol->data_pad);
	if ((u64)vol->usable_leb_size != n) {
		ubi_err(ubi, "bad usable_leb_size, has to be %lld", (long long)n);
		goto fail;
	}
	if (vol->name_len > UBI_VOL_NAME_MAX) {
		ubi_err(ubi, "too long volume name, max is %d", UBI_VOL_NAME_MAX);
		goto fail;
	}
	// The limit of one more than name_len exposes both errors: an early terminator gives a smaller
	// count, a missing one gives name_len + 1.
	n = strnlen(vol->name, (size_t)vol->name_len + 1);
	if (n != (u64)vol->name_len) {
		ubi_err(ubi, "bad name_len %lld", (long long)n);
		goto fail;
	}
	n = (u64)vol->used_ebs * (u64)vol->usable_leb_size;
	if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
		if (vol->corrupted) {
			ubi_err(ubi, "corrupted dynamic volume");
			goto fail;
		}
		if (vol->used_ebs != vol->reserved_pebs) {
			ubi_err(ubi, "bad used_ebs");
			goto fail;
		}
		if (vol->last_eb_bytes != vol->usable_leb_size) {
			ubi_err(ubi, "bad last_eb_bytes");
			goto fail;
		}
		if ((u64)vol->used_bytes != n) {
			ubi_err(ubi, "bad used_bytes");
			goto fail;
		}
		if (vol->skip_check) {
			ubi_err(ubi, "bad skip_check");
			goto fail;
		}
	} else {
		if (vol->used_ebs < 0 || vol->used_ebs > vol->reserved_pebs) {
			ubi_err(ubi, "bad used_ebs");
			goto fail;
		}
		if (vol->last_eb_bytes < 0 || vol->last_eb_bytes > vol->usable_leb_size) {
			ubi_err(ubi, "bad last_eb_bytes");
			goto fail;
		}
		// The last LEB may be partly filled, the others must be full. With 3 used LEBs of 1000
		// bytes, n is 3000 and used_bytes has to lie between 2000 and 3000.
		if (vol->used_bytes < 0 || (u64)vol->used_bytes > n ||
		    vol->used_bytes < (long long)n - vol->usable_leb_size) {
			ubi_err(ubi, "bad used_bytes");
			goto fail;
		}
	}

	// These fields exist both in the volume record and in ubi->vtbl, so code that changes one side
	// has to change the other before the next self-check.
	alignment = (int)be32_to_cpu(ubi->vtbl[vol_id].alignment);
	data_pad = (int)be32_to_cpu(ubi->vtbl[vol_id].data_pad);
	name_len = be16_to_cpu(ubi->vtbl[vol_id].name_len);
	upd_marker = ubi->vtbl[vol_id].upd_marker;
	name = (const char *)&ubi->vtbl[vol_id].name[0];
	vol_type = ubi->vtbl[vol_id].vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
	if (alignment != vol->alignment || data_pad != vol->data_pad || upd_marker != vol->upd_marker ||
	    vol_type != vol->vol_type || name_len != vol->name_len || strncmp(name, vol->name, (size_t)name_len)) {
		ubi_err(ubi, "volume info is different");
		goto fail;
	}
	spin_unlock(&ubi->volumes_lock);
	return 0;

fail:
	ubi_err(ubi, "self-check failed for volume %d", vol_id);
	if (vol)
		dump_vol_info(vol);
	dump_vtbl_record(&ubi->vtbl[vol_id], vol_id);
	dump_stack();
	spin_unlock(&ubi->volumes_lock);
	return -EINVAL;
}

// Does nothing unless general debug checks are enabled, and stops at the first bad slot. The
// callers in this file ignore the result, so a failure is logged but does not fail their
// operation. The layout volume lies outside the loop.
static int self_check_volumes(struct ubi_device *ubi)
{
	int err = 0;

	if (!ubi_dbg_chk_gen(ubi))
		return 0;
	for (int i = 0; i < ubi->vtbl_slots; i++) {
		err = vol_self_check(ubi, i);
		if (err)
			break;
	}
	return err;
}
