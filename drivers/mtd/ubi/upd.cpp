/*
 * Volume updates and atomic LEB changes fed through a volume node. An
 * update replaces the whole volume: the update marker in the volume table
 * is set before any LEB is unmapped and cleared only when the last byte is
 * on flash, so a volume whose update did not finish reads as damaged. A
 * LEB change collects its data in memory and lands in one atomic change.
 * The caller holds the volume exclusively meanwhile.
 */
#include "ubi.h"

#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>

int set_update_marker(struct ubi_device *ubi, struct ubi_volume *vol)
{
	struct ubi_vtbl_record vtbl_rec;
	int err;

	if (vol->upd_marker) {
		ubi_assert_check(ubi->vtbl[vol->vol_id].upd_marker);
		return 0;
	}
	vtbl_rec = ubi->vtbl[vol->vol_id];
	vtbl_rec.upd_marker = 1;
	mutex_lock(&ubi->device_mutex);
	err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
	/* Whether or not the table took it, the volume is no longer to be trusted. */
	vol->upd_marker = 1;
	mutex_unlock(&ubi->device_mutex);
	return err;
}

int clear_update_marker(struct ubi_device *ubi, struct ubi_volume *vol, long long bytes)
{
	struct ubi_vtbl_record vtbl_rec;
	int err;

	vtbl_rec = ubi->vtbl[vol->vol_id];
	ubi_assert_check(vol->upd_marker && vtbl_rec.upd_marker);
	vtbl_rec.upd_marker = 0;
	if (vol->vol_type == UBI_STATIC_VOLUME) {
		vol->corrupted = 0;
		vol->used_bytes = bytes;
		vol->used_ebs = (int)(bytes / vol->usable_leb_size);
		vol->last_eb_bytes = (int)(bytes % vol->usable_leb_size);
		if (vol->last_eb_bytes)
			vol->used_ebs += 1;
		else
			vol->last_eb_bytes = vol->usable_leb_size;
	}
	mutex_lock(&ubi->device_mutex);
	err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
	vol->upd_marker = 0;
	mutex_unlock(&ubi->device_mutex);
	return err;
}

static void free_upd_buf(struct ubi_volume *vol)
{
	vfree(vol->upd_buf);
	vol->upd_buf = nullptr;
}

int ubi_start_update(struct ubi_device *ubi, struct ubi_volume *vol, long long bytes)
{
	int err;

	ubi_assert_check(!vol->updating && !vol->changing_leb);
	vol->updating = 1;
	vol->upd_buf = vmalloc((unsigned long)ubi->leb_size);
	if (!vol->upd_buf)
		return -ENOMEM;

	err = set_update_marker(ubi, vol);
	if (err)
		return err;
	for (int i = 0; i < vol->reserved_pebs; i++) {
		err = eba_unmap_leb(ubi, vol, i);
		if (err)
			return err;
	}
	err = ubi_wl_flush(ubi, UBI_UNKNOWN, UBI_UNKNOWN);
	if (err)
		return err;

	if (bytes == 0) {
		err = clear_update_marker(ubi, vol, 0);
		if (err)
			return err;
		free_upd_buf(vol);
		vol->updating = 0;
		return 0;
	}
	vol->upd_ebs = (int)((bytes + vol->usable_leb_size - 1) / vol->usable_leb_size);
	vol->upd_bytes = bytes;
	vol->upd_received = 0;
	return 0;
}

/*
 * One LEB of an update. Dynamic LEBs lose their trailing 0xFF bytes and an
 * all-0xFF LEB is not written at all (it stays unmapped); static LEBs are
 * zero-padded and carry their data length and CRC in the VID header.
 */
static int upd_write_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, void *buf, int len, int used_ebs)
{
	if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
		int l = ALIGN(len, ubi->min_io_size);

		memset((u8 *)buf + len, 0xFF, (size_t)(l - len));
		len = ubi_calc_data_len(ubi, buf, l);
		if (len == 0)
			return 0;
		return eba_write_leb(ubi, vol, lnum, buf, 0, len);
	}
	memset((u8 *)buf + len, 0, (size_t)(vol->usable_leb_size - len));
	return ubi_eba_write_leb_st(ubi, vol, lnum, buf, len, used_ebs);
}

int ubi_more_update_data(struct ubi_device *ubi, struct ubi_volume *vol, const void __user *buf, int count)
{
	const u8 __user *from = (const u8 __user *)buf;
	int lnum, offs, err = 0, len, to_write;

	if (ubi->ro_mode)
		return -EROFS;
	lnum = (int)(vol->upd_received / vol->usable_leb_size);
	offs = (int)(vol->upd_received % vol->usable_leb_size);
	if (vol->upd_received + count > vol->upd_bytes)
		to_write = count = (int)(vol->upd_bytes - vol->upd_received);
	else
		to_write = count;

	if (offs != 0) {
		/* Fill the LEB the last call left partly staged. */
		len = min(count, vol->usable_leb_size - offs);
		if (copy_from_user((u8 *)vol->upd_buf + offs, from, (unsigned long)len))
			return -EFAULT;
		if (offs + len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
			err = upd_write_leb(ubi, vol, lnum, vol->upd_buf, offs + len, vol->upd_ebs);
			if (err)
				return err;
		}
		vol->upd_received += len;
		count -= len;
		from += len;
		lnum += 1;
	}
	while (count > 0) {
		len = min(count, vol->usable_leb_size);
		if (copy_from_user(vol->upd_buf, from, (unsigned long)len))
			return -EFAULT;
		if (len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
			err = upd_write_leb(ubi, vol, lnum, vol->upd_buf, len, vol->upd_ebs);
			if (err)
				break;
		}
		/* A short chunk that does not end the update waits in upd_buf for the next call. */
		vol->upd_received += len;
		count -= len;
		from += len;
		lnum += 1;
	}
	ubi_assert_check(vol->upd_received <= vol->upd_bytes);
	if (err)
		return err;
	if (vol->upd_received == vol->upd_bytes) {
		err = ubi_wl_flush(ubi, UBI_UNKNOWN, UBI_UNKNOWN);
		if (err)
			return err;
		err = clear_update_marker(ubi, vol, vol->upd_bytes);
		if (err)
			return err;
		vol->updating = 0;
		free_upd_buf(vol);
		return to_write;
	}
	return 0;
}

int ubi_start_leb_change(struct ubi_device *ubi, struct ubi_volume *vol, const struct ubi_leb_change_req *req)
{
	ubi_assert_check(!vol->updating && !vol->changing_leb);
	if (req->bytes == 0)
		return eba_atomic_leb_change(ubi, vol, req->lnum, nullptr, 0);

	vol->upd_bytes = req->bytes;
	vol->upd_received = 0;
	vol->changing_leb = 1;
	vol->ch_lnum = req->lnum;
	vol->upd_buf = vmalloc((unsigned long)ALIGN((int)req->bytes, ubi->min_io_size));
	if (!vol->upd_buf)
		return -ENOMEM;
	return 0;
}

int ubi_more_leb_change_data(struct ubi_device *ubi, struct ubi_volume *vol, const void __user *buf, int count)
{
	int err;

	if (ubi->ro_mode)
		return -EROFS;
	if (vol->upd_received + count > vol->upd_bytes)
		count = (int)(vol->upd_bytes - vol->upd_received);
	if (copy_from_user((u8 *)vol->upd_buf + vol->upd_received, buf, (unsigned long)count))
		return -EFAULT;
	vol->upd_received += count;
	if (vol->upd_received == vol->upd_bytes) {
		int len = ALIGN((int)vol->upd_bytes, ubi->min_io_size);

		memset((u8 *)vol->upd_buf + vol->upd_bytes, 0xFF, (size_t)(len - vol->upd_bytes));
		len = ubi_calc_data_len(ubi, vol->upd_buf, len);
		err = eba_atomic_leb_change(ubi, vol, vol->ch_lnum, vol->upd_buf, len);
		if (err)
			return err;
	}
	ubi_assert_check(vol->upd_received <= vol->upd_bytes);
	if (vol->upd_received == vol->upd_bytes) {
		vol->changing_leb = 0;
		free_upd_buf(vol);
		return count;
	}
	return 0;
}
