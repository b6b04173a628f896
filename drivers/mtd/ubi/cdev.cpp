/*
 * UBI's character devices: the control node "ubi_ctrl" attaches and
 * detaches MTD devices, a device's node (minor 0 of its range) creates,
 * removes, resizes and renames volumes, and a volume's node (minor id + 1)
 * reads and writes the volume and runs updates and atomic LEB changes.
 * Every request is checked whole before it changes anything.
 */
#include "ubi.h"

#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>

/* ---- Exclusive access around updates and LEB changes ---- */

/* The previous mode on success; -EBUSY while anyone else has the volume open. */
static int get_exclusive(struct ubi_volume_desc *desc)
{
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;
	int users, err;

	spin_lock(&ubi->volumes_lock);
	users = vol->readers + vol->writers + vol->exclusive + vol->metaonly;
	ubi_assert_check(users > 0);
	if (users > 1) {
		ubi_err(ubi, "%d users for volume %d", users, vol->vol_id);
		err = -EBUSY;
	} else {
		vol->readers = vol->writers = vol->metaonly = 0;
		vol->exclusive = 1;
		err = desc->mode;
		desc->mode = UBI_EXCLUSIVE;
	}
	spin_unlock(&ubi->volumes_lock);
	return err;
}

/* The exclusive opener becomes a read-write one again. */
static void revoke_exclusive(struct ubi_volume_desc *desc)
{
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;

	spin_lock(&ubi->volumes_lock);
	ubi_assert_check(vol->readers == 0 && vol->writers == 0 && vol->metaonly == 0);
	ubi_assert_check(vol->exclusive == 1 && desc->mode == UBI_EXCLUSIVE);
	vol->exclusive = 0;
	vol->writers = 1;
	desc->mode = UBI_READWRITE;
	spin_unlock(&ubi->volumes_lock);
}

/* ---- Volume nodes ---- */

static int vol_cdev_open(struct inode *inode, struct file *file)
{
	struct ubi_volume_desc *desc;
	int ubi_num = ubi_major2num((int)MAJOR(inode->i_devno));
	int vol_id = (int)MINOR(inode->i_devno) - 1;
	int mode = file->f_mode & FMODE_WRITE ? UBI_READWRITE : UBI_READONLY;

	if (ubi_num < 0)
		return ubi_num;
	desc = ubi_open_volume(ubi_num, vol_id, mode);
	if (IS_ERR(desc))
		return (int)PTR_ERR(desc);
	file->private_data = desc;
	return 0;
}

static int vol_cdev_release(struct inode *, struct file *file)
{
	struct ubi_volume_desc *desc = (struct ubi_volume_desc *)file->private_data;
	struct ubi_volume *vol = desc->vol;

	if (vol->updating) {
		/* The marker stays set on flash: the volume reads as damaged until an update completes. */
		ubi_warn(vol->ubi, "update of volume %d not finished, volume is damaged", vol->vol_id);
		ubi_assert_check(!vol->changing_leb);
		vol->updating = 0;
		vfree(vol->upd_buf);
		vol->upd_buf = nullptr;
	} else if (vol->changing_leb) {
		/* The collected data is dropped; the LEB keeps its old contents. */
		vol->changing_leb = 0;
		vfree(vol->upd_buf);
		vol->upd_buf = nullptr;
	}
	ubi_close_volume(desc);
	return 0;
}

static loff_t vol_cdev_llseek(struct file *file, loff_t offset, int origin)
{
	struct ubi_volume_desc *desc = (struct ubi_volume_desc *)file->private_data;
	struct ubi_volume *vol = desc->vol;

	if (vol->updating) {
		ubi_err(vol->ubi, "updating");
		return -EBUSY;
	}
	return fixed_size_llseek(file, offset, origin, vol->used_bytes);
}

static int vol_cdev_fsync(struct file *file, loff_t, loff_t, int)
{
	struct ubi_volume_desc *desc = (struct ubi_volume_desc *)file->private_data;
	struct inode *inode = file_inode(file);
	int err;

	inode_lock(inode);
	err = ubi_sync(desc->vol->ubi->ubi_num);
	inode_unlock(inode);
	return err;
}

/* What a read or direct write at pos may cover: nothing at or past used_bytes, else up to it. */
static size_t vol_io_span(const struct ubi_volume *vol, loff_t pos, size_t count)
{
	if (pos >= vol->used_bytes)
		return 0;
	return (long long)count > vol->used_bytes - pos ? (size_t)(vol->used_bytes - pos) : count;
}

/* The next chunk: what is left, within the staging buffer and the current LEB. */
static int vol_io_chunk(const struct ubi_volume *vol, size_t left, size_t tbuf_size, int off)
{
	int len = (int)min(left, tbuf_size);

	return off + len >= vol->usable_leb_size ? vol->usable_leb_size - off : len;
}

/* Past a chunk of len bytes: the next LEB at offset 0 once this one is done. */
static void vol_io_advance(const struct ubi_volume *vol, int *lnum, int *off, int len)
{
	*off += len;
	if (*off == vol->usable_leb_size) {
		*lnum += 1;
		*off = 0;
	}
}

/* A staging buffer of one usable LEB, or of the count rounded up to the I/O unit when that is smaller. */
static void *vol_stage_alloc(const struct ubi_device *ubi, const struct ubi_volume *vol, size_t count, size_t *size)
{
	size_t tbuf_size = (size_t)vol->usable_leb_size;

	if (count < tbuf_size)
		tbuf_size = ALIGN(count, (size_t)ubi->min_io_size);
	*size = tbuf_size;
	return vmalloc((unsigned long)tbuf_size);
}

static ssize_t vol_cdev_read(struct file *file, char __user *buf, size_t count, loff_t *offp)
{
	struct ubi_volume_desc *desc = (struct ubi_volume_desc *)file->private_data;
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;
	int lnum, off, len, err = 0;
	size_t count_save, tbuf_size;
	void *tbuf;

	if (vol->updating) {
		ubi_err(ubi, "updating");
		return -EBUSY;
	}
	if (vol->upd_marker) {
		ubi_err(ubi, "damaged volume, update marker is set");
		return -EBADF;
	}
	count = vol_io_span(vol, *offp, count);
	if (count == 0)
		return 0;
	count_save = count;

	tbuf = vol_stage_alloc(ubi, vol, count, &tbuf_size);
	if (!tbuf)
		return -ENOMEM;

	lnum = (int)(*offp / vol->usable_leb_size);
	off = (int)(*offp % vol->usable_leb_size);
	do {
		cond_resched();
		len = vol_io_chunk(vol, count, tbuf_size, off);
		err = ubi_eba_read_leb(ubi, vol, lnum, tbuf, off, len, 0);
		if (err)
			break;
		vol_io_advance(vol, &lnum, &off, len);
		count -= (size_t)len;
		*offp += len;
		if (copy_to_user(buf, tbuf, (unsigned long)len)) {
			err = -EFAULT;
			break;
		}
		buf += len;
	} while (count);

	vfree(tbuf);
	return err ? err : (ssize_t)count_save;
}

/* Writes into erased areas of a dynamic volume outside an update, when the volume allows it. */
static ssize_t vol_cdev_direct_write(struct file *file, const char __user *buf, size_t count, loff_t *offp)
{
	struct ubi_volume_desc *desc = (struct ubi_volume_desc *)file->private_data;
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;
	int lnum, off, len, err = 0;
	size_t count_save, tbuf_size;
	void *tbuf;

	if (!vol->direct_writes)
		return -EPERM;
	if (vol->vol_type == UBI_STATIC_VOLUME)
		return -EROFS;
	lnum = (int)(*offp / vol->usable_leb_size);
	off = (int)(*offp % vol->usable_leb_size);
	if (off & (ubi->min_io_size - 1)) {
		ubi_err(ubi, "unaligned position");
		return -EINVAL;
	}
	count = vol_io_span(vol, *offp, count);
	if (count == 0)
		return 0;
	if (count & (size_t)(ubi->min_io_size - 1)) {
		ubi_err(ubi, "unaligned write length");
		return -EINVAL;
	}
	count_save = count;

	tbuf = vol_stage_alloc(ubi, vol, count, &tbuf_size);
	if (!tbuf)
		return -ENOMEM;
	while (count) {
		cond_resched();
		len = vol_io_chunk(vol, count, tbuf_size, off);
		if (copy_from_user(tbuf, buf, (unsigned long)len)) {
			err = -EFAULT;
			break;
		}
		err = eba_write_leb(ubi, vol, lnum, tbuf, off, len);
		if (err)
			break;
		vol_io_advance(vol, &lnum, &off, len);
		count -= (size_t)len;
		*offp += len;
		buf += len;
	}
	vfree(tbuf);
	return err ? err : (ssize_t)count_save;
}

static ssize_t vol_cdev_write(struct file *file, const char __user *buf, size_t count, loff_t *offp)
{
	struct ubi_volume_desc *desc = (struct ubi_volume_desc *)file->private_data;
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;
	int err;

	if (!vol->updating && !vol->changing_leb)
		return vol_cdev_direct_write(file, buf, count, offp);

	/* One call takes at most what fits an int; the caller writes the rest again. */
	if (count > (size_t)INT_MAX)
		count = (size_t)INT_MAX;
	/* Completion clears the flag: which one ran is remembered here. */
	bool updating = vol->updating;

	if (updating)
		err = ubi_more_update_data(ubi, vol, buf, (int)count);
	else
		err = ubi_more_leb_change_data(ubi, vol, buf, (int)count);
	if (err < 0) {
		ubi_err(ubi, "cannot accept more %zd bytes of data, error %d", (ssize_t)count, err);
		return err;
	}
	if (err == 0)
		return (ssize_t)count;

	/* The operation completed with this write; err is the number of bytes it took. */
	count = (size_t)err;
	if (!updating) {
		revoke_exclusive(desc);
		return (ssize_t)count;
	}
	err = ubi_volume_check_data(ubi, vol->vol_id);
	if (err < 0)
		return err;
	if (err) {
		ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol->vol_id, ubi->ubi_num);
		vol->corrupted = 1;
	}
	vol->checked = 1;
	ubi_volume_notify(ubi, vol, UBI_VOLUME_UPDATED);
	revoke_exclusive(desc);
	return (ssize_t)count;
}

static long vol_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct ubi_volume_desc *desc = (struct ubi_volume_desc *)file->private_data;
	struct ubi_volume *vol = desc->vol;
	struct ubi_device *ubi = vol->ubi;
	void __user *argp = (void __user *)arg;
	int err = 0;

	switch (cmd) {
	case UBI_VOL_UPDATE: {
		s64 bytes, rsvd_bytes;

		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (copy_from_user(&bytes, argp, sizeof(bytes)))
			return -EFAULT;
		if (desc->mode == UBI_READONLY)
			return -EROFS;
		rsvd_bytes = (s64)vol->reserved_pebs * vol->usable_leb_size;
		if (bytes < 0 || bytes > rsvd_bytes)
			return -EINVAL;
		/* The exclusive opener itself may not start a second one over a running one. */
		if (vol->updating || vol->changing_leb)
			return -EBUSY;
		err = get_exclusive(desc);
		if (err < 0)
			return err;
		err = ubi_start_update(ubi, vol, bytes);
		if (bytes == 0) {
			ubi_volume_notify(ubi, vol, UBI_VOLUME_UPDATED);
			revoke_exclusive(desc);
		}
		return err;
	}
	case UBI_VOL_LEB_CHANGE: {
		struct ubi_leb_change_req req;

		/* The number encodes 4 bytes; the record is 16. */
		if (copy_from_user(&req, argp, sizeof(req)))
			return -EFAULT;
		if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
			return -EROFS;
		if (req.lnum < 0 || req.lnum >= vol->reserved_pebs || req.bytes < 0 ||
		    req.bytes > vol->usable_leb_size)
			return -EINVAL;
		if (vol->updating || vol->changing_leb)
			return -EBUSY;
		err = get_exclusive(desc);
		if (err < 0)
			return err;
		err = ubi_start_leb_change(ubi, vol, &req);
		if (req.bytes == 0)
			revoke_exclusive(desc);
		return err;
	}
	case UBI_VOL_LEB_ERASE: {
		s32 lnum;

		if (copy_from_user(&lnum, argp, sizeof(lnum)))
			return -EFAULT;
		if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
			return -EROFS;
		if (lnum < 0 || lnum >= vol->reserved_pebs)
			return -EINVAL;
		err = eba_unmap_leb(ubi, vol, lnum);
		if (err)
			return err;
		return ubi_wl_flush(ubi, UBI_UNKNOWN, UBI_UNKNOWN);
	}
	case UBI_VOL_LEB_MAP: {
		struct ubi_map_req req;

		if (copy_from_user(&req, argp, sizeof(req)))
			return -EFAULT;
		return ubi_leb_map(desc, req.lnum);
	}
	case UBI_VOL_LEB_UNMAP: {
		s32 lnum;

		if (copy_from_user(&lnum, argp, sizeof(lnum)))
			return -EFAULT;
		return ubi_leb_unmap(desc, lnum);
	}
	case UBI_VOL_LEB_IS_MAPPED: {
		s32 lnum;

		/* Encoded as a read, yet the LEB number comes from the user; the answer is the result. */
		if (copy_from_user(&lnum, argp, sizeof(lnum)))
			return -EFAULT;
		return ubi_is_mapped(desc, lnum);
	}
	case UBI_VOL_SET_PROP: {
		struct ubi_set_vol_prop_req req;

		if (copy_from_user(&req, argp, sizeof(req)))
			return -EFAULT;
		if (req.property != UBI_VOL_PROP_DIRECT_WRITE)
			return -EINVAL;
		mutex_lock(&ubi->device_mutex);
		vol->direct_writes = req.value != 0;
		mutex_unlock(&ubi->device_mutex);
		return 0;
	}
	case UBI_VOL_BLOCK_CREATE: {
		/* The 128-byte record is reserved and not read. */
		struct ubi_volume_info vi;

		ubi_get_volume_info(desc, &vi);
		return ubiblock_create(&vi);
	}
	case UBI_VOL_BLOCK_REMOVE: {
		struct ubi_volume_info vi;

		ubi_get_volume_info(desc, &vi);
		return ubiblock_remove(&vi);
	}
	default:
		return -ENOTTY;
	}
}

/* ---- Device nodes ---- */

/* Checks in this order; the first failure refuses the whole request. */
static int verify_mkvol_req(const struct ubi_device *ubi, const struct ubi_mkvol_req *req)
{
	int n, err = -EINVAL;

	if (req->bytes < 0 || req->alignment < 0 || req->vol_type < 0 || req->name_len < 0)
		goto bad;
	if ((req->vol_id < 0 || req->vol_id >= ubi->vtbl_slots) && req->vol_id != UBI_VOL_NUM_AUTO)
		goto bad;
	if (req->alignment == 0)
		goto bad;
	if (req->bytes == 0)
		goto bad;
	if (req->vol_type != UBI_DYNAMIC_VOLUME && req->vol_type != UBI_STATIC_VOLUME)
		goto bad;
	if (req->flags & ~UBI_VOL_SKIP_CRC_CHECK_FLG)
		goto bad;
	if (req->flags & UBI_VOL_SKIP_CRC_CHECK_FLG && req->vol_type != UBI_STATIC_VOLUME)
		goto bad;
	if (req->alignment > ubi->leb_size)
		goto bad;
	n = req->alignment & (ubi->min_io_size - 1);
	if (req->alignment != 1 && n)
		goto bad;
	if (!req->name[0] || !req->name_len)
		goto bad;
	if (req->name_len > UBI_VOL_NAME_MAX) {
		err = -ENAMETOOLONG;
		goto bad;
	}
	if ((int)strnlen(req->name, (size_t)req->name_len + 1) != req->name_len)
		goto bad;
	return 0;

bad:
	ubi_err(ubi, "bad volume creation request");
	dump_mkvol_req(req);
	return err;
}

static void free_rename_list(struct list_head *rename_list)
{
	struct ubi_rename_entry *re, *re1;

	list_for_each_entry_safe(re, re1, rename_list, list) {
		ubi_close_volume(re->desc);
		list_del(&re->list);
		kfree(re);
	}
}

static int rename_volumes(struct ubi_device *ubi, struct ubi_rnvol_req *req)
{
	int i, n, err;
	struct list_head rename_list;
	struct ubi_rename_entry *re, *re1;

	if (req->count < 0 || req->count > UBI_MAX_RNVOL)
		return -EINVAL;
	if (req->count == 0)
		return 0;

	for (i = 0; i < req->count; i++) {
		struct ubi_rnvol_ent *e = &req->ents[i];

		/* An empty name would make the table fail its own check at the next attach. */
		if (e->vol_id < 0 || e->vol_id >= ubi->vtbl_slots || e->name_len <= 0)
			return -EINVAL;
		if (e->name_len > UBI_VOL_NAME_MAX)
			return -ENAMETOOLONG;
		e->name[e->name_len] = '\0';
		if ((int)strlen(e->name) != e->name_len)
			return -EINVAL;
	}
	for (i = 0; i < req->count - 1; i++) {
		for (n = i + 1; n < req->count; n++) {
			if (req->ents[i].vol_id == req->ents[n].vol_id) {
				ubi_err(ubi, "duplicated volume id %d", req->ents[i].vol_id);
				return -EINVAL;
			}
			if (!strcmp(req->ents[i].name, req->ents[n].name)) {
				ubi_err(ubi, "duplicated volume name \"%s\"", req->ents[i].name);
				return -EINVAL;
			}
		}
	}

	INIT_LIST_HEAD(&rename_list);
	for (i = 0; i < req->count; i++) {
		int vol_id = req->ents[i].vol_id, name_len = req->ents[i].name_len;
		const char *name = req->ents[i].name;

		re = (struct ubi_rename_entry *)kzalloc(sizeof(*re), GFP_KERNEL);
		if (!re) {
			err = -ENOMEM;
			goto out_free;
		}
		re->desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_METAONLY);
		if (IS_ERR(re->desc)) {
			err = (int)PTR_ERR(re->desc);
			ubi_err(ubi, "cannot open volume %d, error %d", vol_id, err);
			kfree(re);
			goto out_free;
		}
		/* Already so named: nothing to do for this one. */
		if (re->desc->vol->name_len == name_len && !memcmp(re->desc->vol->name, name, (size_t)name_len)) {
			ubi_close_volume(re->desc);
			kfree(re);
			continue;
		}
		re->new_name_len = name_len;
		memcpy(re->new_name, name, (size_t)name_len);
		list_add_tail(&re->list, &rename_list);
	}
	if (list_empty(&rename_list))
		return 0;

	/* A volume outside the list holding a wanted name is removed in the same table write. */
	list_for_each_entry(re, &rename_list, list) {
		struct ubi_volume_desc *desc;
		int no_remove_needed = 0;

		list_for_each_entry(re1, &rename_list, list) {
			if (re->new_name_len == re1->desc->vol->name_len &&
			    !memcmp(re->new_name, re1->desc->vol->name, (size_t)re1->desc->vol->name_len)) {
				no_remove_needed = 1;
				break;
			}
		}
		if (no_remove_needed)
			continue;

		desc = ubi_open_volume_nm(ubi->ubi_num, re->new_name, UBI_EXCLUSIVE);
		if (IS_ERR(desc)) {
			err = (int)PTR_ERR(desc);
			if (err == -ENODEV)
				continue;
			ubi_err(ubi, "cannot open volume \"%s\", error %d", re->new_name, err);
			goto out_free;
		}
		re1 = (struct ubi_rename_entry *)kzalloc(sizeof(*re1), GFP_KERNEL);
		if (!re1) {
			err = -ENOMEM;
			ubi_close_volume(desc);
			goto out_free;
		}
		re1->remove = 1;
		re1->desc = desc;
		list_add(&re1->list, &rename_list);
	}

	mutex_lock(&ubi->device_mutex);
	err = ubi_rename_volumes(ubi, &rename_list);
	mutex_unlock(&ubi->device_mutex);

out_free:
	free_rename_list(&rename_list);
	return err;
}

static long ubi_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct ubi_device *ubi;
	void __user *argp = (void __user *)arg;
	int err = 0;

	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	ubi = ubi_get_by_major((int)MAJOR(file_inode(file)->i_devno));
	if (!ubi)
		return -ENODEV;

	switch (cmd) {
	case UBI_DEV_MKVOL: {
		struct ubi_mkvol_req req;

		if (copy_from_user(&req, argp, sizeof(req))) {
			err = -EFAULT;
			break;
		}
		err = verify_mkvol_req(ubi, &req);
		if (err)
			break;
		mutex_lock(&ubi->device_mutex);
		err = ubi_create_volume(ubi, &req);
		mutex_unlock(&ubi->device_mutex);
		if (err)
			break;
		if (copy_to_user(argp, &req.vol_id, sizeof(req.vol_id)))
			err = -EFAULT;
		break;
	}
	case UBI_DEV_RMVOL: {
		s32 vol_id;
		struct ubi_volume_desc *desc;

		if (copy_from_user(&vol_id, argp, sizeof(vol_id))) {
			err = -EFAULT;
			break;
		}
		desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_EXCLUSIVE);
		if (IS_ERR(desc)) {
			err = (int)PTR_ERR(desc);
			break;
		}
		mutex_lock(&ubi->device_mutex);
		err = ubi_remove_volume(desc, 0);
		mutex_unlock(&ubi->device_mutex);
		/* The last reference frees the removed volume's record. */
		ubi_close_volume(desc);
		break;
	}
	case UBI_DEV_RSVOL: {
		struct ubi_rsvol_req req;
		struct ubi_volume_desc *desc;
		int pebs;

		if (copy_from_user(&req, argp, sizeof(req))) {
			err = -EFAULT;
			break;
		}
		if (req.bytes <= 0 || req.vol_id < 0 || req.vol_id >= ubi->vtbl_slots) {
			err = -EINVAL;
			break;
		}
		desc = ubi_open_volume(ubi->ubi_num, req.vol_id, UBI_EXCLUSIVE);
		if (IS_ERR(desc)) {
			err = (int)PTR_ERR(desc);
			break;
		}
		s64 usable = desc->vol->usable_leb_size;
		s64 want = (req.bytes + usable - 1) / usable;
		/* No device has that many PEBs: the resize refuses it for want of space. */
		pebs = want > INT_MAX ? INT_MAX : (int)want;
		mutex_lock(&ubi->device_mutex);
		err = ubi_resize_volume(desc, pebs);
		mutex_unlock(&ubi->device_mutex);
		ubi_close_volume(desc);
		break;
	}
	case UBI_DEV_RNVOL: {
		struct ubi_rnvol_req *req = (struct ubi_rnvol_req *)kmalloc(sizeof(*req), GFP_KERNEL);

		if (!req) {
			err = -ENOMEM;
			break;
		}
		if (copy_from_user(req, argp, sizeof(*req)))
			err = -EFAULT;
		else
			err = rename_volumes(ubi, req);
		kfree(req);
		break;
	}
	case UBI_DEV_CHECK_PEB:
	case UBI_DEV_SCRUB_PEB: {
		s32 pnum;

		if (copy_from_user(&pnum, argp, sizeof(pnum))) {
			err = -EFAULT;
			break;
		}
		err = wl_bitflip_check(ubi, pnum, cmd == UBI_DEV_SCRUB_PEB);
		break;
	}
	default:
		err = -ENOTTY;
		break;
	}
	ubi_put_device(ubi);
	return err;
}

/* ---- The control node ---- */

static long ctrl_cdev_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	int err = 0;

	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;

	switch (cmd) {
	case UBI_CTRL_ATTACH: {
		struct ubi_attach_req req;
		struct mtd_info *mtd;

		if (copy_from_user(&req, argp, sizeof(req)))
			return -EFAULT;
		if (req.mtd_num < 0 || (req.ubi_num < 0 && req.ubi_num != UBI_DEV_NUM_AUTO))
			return -EINVAL;
		mtd = get_mtd_device(nullptr, req.mtd_num);
		if (IS_ERR(mtd))
			return (int)PTR_ERR(mtd);
		mutex_lock(&ubi_devices_mutex);
		err = ubi_attach_mtd_dev(mtd, req.ubi_num, req.vid_hdr_offset, req.max_beb_per1024, !!req.disable_fm);
		mutex_unlock(&ubi_devices_mutex);
		if (err < 0) {
			put_mtd_device(mtd);
			return err;
		}
		/* The device stays attached even when its number cannot be handed back. */
		if (copy_to_user(argp, &err, sizeof(err)))
			return -EFAULT;
		return 0;
	}
	case UBI_CTRL_DETACH: {
		s32 ubi_num;

		if (copy_from_user(&ubi_num, argp, sizeof(ubi_num)))
			return -EFAULT;
		mutex_lock(&ubi_devices_mutex);
		err = ubi_detach_mtd_dev(ubi_num, 0);
		mutex_unlock(&ubi_devices_mutex);
		return err;
	}
	default:
		return -ENOTTY;
	}
}

/* No separate entries for 32-bit callers: the records are laid out alike. */
const struct file_operations ubi_vol_cdev_operations = {
	.llseek = vol_cdev_llseek,
	.read = vol_cdev_read,
	.write = vol_cdev_write,
	.unlocked_ioctl = vol_cdev_ioctl,
	.open = vol_cdev_open,
	.release = vol_cdev_release,
	.fsync = vol_cdev_fsync,
};

const struct file_operations ubi_cdev_operations = {
	.unlocked_ioctl = ubi_cdev_ioctl,
};

const struct file_operations ubi_ctrl_cdev_operations = {
	.unlocked_ioctl = ctrl_cdev_ioctl,
};
