/*
 * The kernel's interface to UBI volumes. Every call checks its arguments
 * against the volume before eraseblock association sees them; open and
 * close count the openers under the device's volumes_lock.
 */
#include "ubi.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/kdev_t.h>
#include <zelvo/namei.h>
#include <zelvo/path.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <uapi/stat.h>

void ubi_do_get_device_info(struct ubi_device *ubi, struct ubi_device_info *di)
{
	di->ubi_num = ubi->ubi_num;
	di->leb_size = ubi->leb_size;
	di->leb_start = ubi->leb_start;
	di->min_io_size = ubi->min_io_size;
	di->max_write_size = ubi->max_write_size;
	di->ro_mode = ubi->ro_mode;
	di->cdev = ubi->cdev.dev;
}

int ubi_get_device_info(int ubi_num, struct ubi_device_info *di)
{
	struct ubi_device *ubi;

	if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
		return -EINVAL;
	ubi = ubi_get_device(ubi_num);
	if (!ubi)
		return -ENODEV;
	ubi_do_get_device_info(ubi, di);
	ubi_put_device(ubi);
	return 0;
}

void ubi_do_get_volume_info(struct ubi_device *ubi, struct ubi_volume *vol, struct ubi_volume_info *vi)
{
	/* used_ebs is the caller's: nobody reads it. */
	vi->vol_id = vol->vol_id;
	vi->ubi_num = ubi->ubi_num;
	vi->size = vol->reserved_pebs;
	vi->used_bytes = vol->used_bytes;
	vi->vol_type = vol->vol_type;
	vi->corrupted = vol->corrupted;
	vi->upd_marker = vol->upd_marker;
	vi->alignment = vol->alignment;
	vi->usable_leb_size = vol->usable_leb_size;
	vi->name_len = vol->name_len;
	vi->name = vol->name;
	vi->cdev = vol->cdev.dev;
	vi->dev = &vol->dev;
}

void ubi_get_volume_info(struct ubi_volume_desc *desc, struct ubi_volume_info *vi)
{
	ubi_do_get_volume_info(desc->vol->ubi, desc->vol, vi);
}

struct ubi_volume_desc *ubi_open_volume(int ubi_num, int vol_id, int mode)
{
	int err;
	struct ubi_volume_desc *desc;
	struct ubi_device *ubi;
	struct ubi_volume *vol;

	if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
		return (struct ubi_volume_desc *)ERR_PTR(-EINVAL);
	if (mode != UBI_READONLY && mode != UBI_READWRITE && mode != UBI_EXCLUSIVE && mode != UBI_METAONLY)
		return (struct ubi_volume_desc *)ERR_PTR(-EINVAL);

	ubi = ubi_get_device(ubi_num);
	if (!ubi)
		return (struct ubi_volume_desc *)ERR_PTR(-ENODEV);

	/* Internal volumes are not for users. */
	if (vol_id < 0 || vol_id >= ubi->vtbl_slots) {
		err = -EINVAL;
		goto out_put_ubi;
	}
	desc = (struct ubi_volume_desc *)kmalloc(sizeof(*desc), GFP_KERNEL);
	if (!desc) {
		err = -ENOMEM;
		goto out_put_ubi;
	}

	err = -ENODEV;
	spin_lock(&ubi->volumes_lock);
	vol = ubi->volumes[vol_id];
	if (!vol || vol->dead)
		goto out_unlock;
	err = -EBUSY;
	switch (mode) {
	case UBI_READONLY:
		if (vol->exclusive)
			goto out_unlock;
		vol->readers += 1;
		break;
	case UBI_READWRITE:
		if (vol->exclusive || vol->writers > 0)
			goto out_unlock;
		vol->writers += 1;
		break;
	case UBI_EXCLUSIVE:
		if (vol->exclusive || vol->writers || vol->readers || vol->metaonly)
			goto out_unlock;
		vol->exclusive = 1;
		break;
	case UBI_METAONLY:
		if (vol->metaonly || vol->exclusive)
			goto out_unlock;
		vol->metaonly = 1;
		break;
	}
	get_device(&vol->dev);
	vol->ref_count += 1;
	spin_unlock(&ubi->volumes_lock);

	desc->vol = vol;
	desc->mode = mode;

	/* A static volume's data is read back once per attach, by its first opener. */
	mutex_lock(&ubi->ckvol_mutex);
	if (!vol->checked && !vol->skip_check) {
		err = ubi_volume_check_data(ubi, vol_id);
		if (err < 0) {
			mutex_unlock(&ubi->ckvol_mutex);
			ubi_close_volume(desc);
			return (struct ubi_volume_desc *)ERR_PTR(err);
		}
		if (err == 1) {
			ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol_id, ubi->ubi_num);
			vol->corrupted = 1;
		}
		vol->checked = 1;
	}
	mutex_unlock(&ubi->ckvol_mutex);
	return desc;

out_unlock:
	spin_unlock(&ubi->volumes_lock);
	kfree(desc);
out_put_ubi:
	ubi_err(ubi, "cannot open device %d, volume %d, error %d", ubi_num, vol_id, err);
	ubi_put_device(ubi);
	return (struct ubi_volume_desc *)ERR_PTR(err);
}

struct ubi_volume_desc *ubi_open_volume_nm(int ubi_num, const char *name, int mode)
{
	int i, vol_id = -1;
	size_t len;
	struct ubi_device *ubi;
	struct ubi_volume_desc *ret;

	if (!name)
		return (struct ubi_volume_desc *)ERR_PTR(-EINVAL);
	len = strnlen(name, UBI_VOL_NAME_MAX + 1);
	if (len > UBI_VOL_NAME_MAX)
		return (struct ubi_volume_desc *)ERR_PTR(-EINVAL);
	if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
		return (struct ubi_volume_desc *)ERR_PTR(-EINVAL);

	ubi = ubi_get_device(ubi_num);
	if (!ubi)
		return (struct ubi_volume_desc *)ERR_PTR(-ENODEV);

	spin_lock(&ubi->volumes_lock);
	for (i = 0; i < ubi->vtbl_slots; i++) {
		struct ubi_volume *vol = ubi->volumes[i];
		if (vol && (size_t)vol->name_len == len && !memcmp(name, vol->name, len)) {
			vol_id = i;
			break;
		}
	}
	spin_unlock(&ubi->volumes_lock);

	if (vol_id >= 0)
		ret = ubi_open_volume(ubi_num, vol_id, mode);
	else
		ret = (struct ubi_volume_desc *)ERR_PTR(-ENODEV);
	ubi_put_device(ubi);
	return ret;
}

int ubi_volume_path_numbers(const char *pathname, int *ubi_num, int *vol_id)
{
	int error;
	struct path path;
	struct vfs_kstat stat;

	if (!pathname || !*pathname)
		return -EINVAL;
	error = kern_path(pathname, WALK_FOLLOW, &path);
	if (error)
		return error;
	error = vfs_getattr(&path, &stat, STATX_TYPE, AT_STATX_SYNC_AS_STAT);
	path_put(&path);
	if (error)
		return error;
	if (!S_ISCHR(stat.mode))
		return -EINVAL;

	*ubi_num = ubi_major2num((int)MAJOR(stat.rdev));
	*vol_id = (int)MINOR(stat.rdev) - 1;
	/* Minor 0 is the device's own node, not a volume. */
	if (*ubi_num < 0 || *vol_id < 0)
		return -ENODEV;
	return 0;
}

struct ubi_volume_desc *ubi_open_volume_path(const char *pathname, int mode)
{
	int ubi_num, vol_id;
	int error = ubi_volume_path_numbers(pathname, &ubi_num, &vol_id);

	if (error)
		return (struct ubi_volume_desc *)ERR_PTR(error);
	return ubi_open_volume(ubi_num, vol_id, mode);
}

void ubi_close_volume(struct ubi_volume_desc *desc)
{
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;

	spin_lock(&ubi->volumes_lock);
	switch (desc->mode) {
	case UBI_READONLY:
		vol->readers -= 1;
		break;
	case UBI_READWRITE:
		vol->writers -= 1;
		break;
	case UBI_EXCLUSIVE:
		vol->exclusive = 0;
		break;
	case UBI_METAONLY:
		vol->metaonly = 0;
		break;
	}
	vol->ref_count -= 1;
	spin_unlock(&ubi->volumes_lock);

	kfree(desc);
	put_device(&vol->dev);
	ubi_put_device(ubi);
}

/* The checks every LEB call shares, in their order: volume id, writes, LEB range, update marker. */
static int check_vol_id(const struct ubi_volume *vol)
{
	return vol->vol_id < 0 || vol->vol_id >= vol->ubi->vtbl_slots ? -EINVAL : 0;
}

static int check_write(const struct ubi_volume_desc *desc)
{
	return desc->mode == UBI_READONLY || desc->vol->vol_type == UBI_STATIC_VOLUME ? -EROFS : 0;
}

static int check_lnum(const struct ubi_volume *vol, int lnum)
{
	return lnum < 0 || lnum >= vol->reserved_pebs ? -EINVAL : 0;
}

static int check_marker(const struct ubi_volume *vol) { return vol->upd_marker ? -EBADF : 0; }

int leb_read_sanity_check(struct ubi_volume_desc *desc, int lnum, int offset, int len)
{
	struct ubi_volume *vol = desc->vol;
	int err = check_vol_id(vol);

	if (err)
		return err;
	if (lnum < 0 || lnum >= vol->used_ebs || offset < 0 || len < 0 || offset + len > vol->usable_leb_size)
		return -EINVAL;
	if (vol->vol_type == UBI_STATIC_VOLUME && lnum == vol->used_ebs - 1 && offset + len > vol->last_eb_bytes)
		return -EINVAL;
	return check_marker(vol);
}

int leb_read_result(struct ubi_volume *vol, int err)
{
	if (err == -EBADMSG && vol->vol_type == UBI_STATIC_VOLUME) {
		ubi_warn(vol->ubi, "mark volume %d as corrupted", vol->vol_id);
		vol->corrupted = 1;
	}
	return err;
}

int ubi_leb_read(struct ubi_volume_desc *desc, int lnum, char *buf, int offset, int len, int check)
{
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;
	int err = leb_read_sanity_check(desc, lnum, offset, len);

	if (err < 0)
		return err;
	if (len == 0)
		return 0;
	return leb_read_result(vol, ubi_eba_read_leb(ubi, vol, lnum, buf, offset, len, check));
}

int ubi_leb_write(struct ubi_volume_desc *desc, int lnum, const void *buf, int offset, int len)
{
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;
	int err;

	if ((err = check_vol_id(vol)) || (err = check_write(desc)) || (err = check_lnum(vol, lnum)))
		return err;
	if (offset < 0 || len < 0 || offset + len > vol->usable_leb_size || offset & (ubi->min_io_size - 1) ||
	    len & (ubi->min_io_size - 1))
		return -EINVAL;
	if ((err = check_marker(vol)))
		return err;
	if (len == 0)
		return 0;
	return eba_write_leb(ubi, vol, lnum, buf, offset, len);
}

int ubi_leb_change(struct ubi_volume_desc *desc, int lnum, const void *buf, int len)
{
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;
	int err;

	if ((err = check_vol_id(vol)) || (err = check_write(desc)) || (err = check_lnum(vol, lnum)))
		return err;
	if (len < 0 || len > vol->usable_leb_size || len & (ubi->min_io_size - 1))
		return -EINVAL;
	if ((err = check_marker(vol)))
		return err;
	if (len == 0)
		return 0;
	return eba_atomic_leb_change(ubi, vol, lnum, buf, len);
}

int ubi_leb_unmap(struct ubi_volume_desc *desc, int lnum)
{
	struct ubi_volume *vol = desc->vol;
	int err;

	if ((err = check_write(desc)) || (err = check_lnum(vol, lnum)) || (err = check_marker(vol)))
		return err;
	return eba_unmap_leb(vol->ubi, vol, lnum);
}

int ubi_leb_erase(struct ubi_volume_desc *desc, int lnum)
{
	int err = ubi_leb_unmap(desc, lnum);

	if (err)
		return err;
	return ubi_wl_flush(desc->vol->ubi, desc->vol->vol_id, lnum);
}

int ubi_leb_map(struct ubi_volume_desc *desc, int lnum)
{
	struct ubi_volume *vol = desc->vol;
	int err;

	if ((err = check_write(desc)) || (err = check_lnum(vol, lnum)) || (err = check_marker(vol)))
		return err;
	if (eba_leb_is_mapped(vol, lnum))
		return -EBADMSG;
	return eba_write_leb(vol->ubi, vol, lnum, nullptr, 0, 0);
}

int ubi_is_mapped(struct ubi_volume_desc *desc, int lnum)
{
	struct ubi_volume *vol = desc->vol;
	int err;

	if ((err = check_lnum(vol, lnum)) || (err = check_marker(vol)))
		return err;
	return eba_leb_is_mapped(vol, lnum);
}

int ubi_sync(int ubi_num)
{
	struct ubi_device *ubi;
	struct mtd_info *master;

	if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
		return -ENODEV;
	ubi = ubi_get_device(ubi_num);
	if (!ubi)
		return -ENODEV;
	master = mtd_master_of(ubi->mtd);
	if (master->sync)
		master->sync(master);
	ubi_put_device(ubi);
	return 0;
}

int ubi_flush(int ubi_num, int vol_id, int lnum)
{
	struct ubi_device *ubi;
	int err;

	if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
		return -ENODEV;
	ubi = ubi_get_device(ubi_num);
	if (!ubi)
		return -ENODEV;
	err = ubi_wl_flush(ubi, vol_id, lnum);
	ubi_put_device(ubi);
	return err;
}

int ubi_register_volume_notifier(struct notifier_block *nb, int ignore_existing)
{
	int err = blocking_notifier_chain_register(&ubi_notifiers, nb);

	if (err != 0)
		return err;
	if (ignore_existing)
		return 0;
	mutex_lock(&ubi_devices_mutex);
	ubi_enumerate_volumes(nb);
	mutex_unlock(&ubi_devices_mutex);
	return 0;
}

int ubi_unregister_volume_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&ubi_notifiers, nb);
}

EXPORT_SYMBOL_GPL(ubi_open_volume);
EXPORT_SYMBOL_GPL(ubi_open_volume_nm);
EXPORT_SYMBOL_GPL(ubi_open_volume_path);
EXPORT_SYMBOL_GPL(ubi_close_volume);
EXPORT_SYMBOL_GPL(ubi_leb_read);
EXPORT_SYMBOL_GPL(ubi_leb_read_sg);
EXPORT_SYMBOL_GPL(ubi_leb_write);
EXPORT_SYMBOL_GPL(ubi_leb_change);
EXPORT_SYMBOL_GPL(ubi_leb_erase);
EXPORT_SYMBOL_GPL(ubi_leb_unmap);
EXPORT_SYMBOL_GPL(ubi_leb_map);
EXPORT_SYMBOL_GPL(ubi_is_mapped);
EXPORT_SYMBOL_GPL(ubi_get_device_info);
EXPORT_SYMBOL_GPL(ubi_get_volume_info);
EXPORT_SYMBOL_GPL(ubi_sync);
EXPORT_SYMBOL_GPL(ubi_flush);
EXPORT_SYMBOL_GPL(ubi_register_volume_notifier);
EXPORT_SYMBOL_GPL(ubi_unregister_volume_notifier);
