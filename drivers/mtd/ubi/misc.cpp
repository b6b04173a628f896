/* Small UBI helpers: data lengths, byte patterns, the switch to read-only mode and the check of a static volume's data. */
#include "ubi.h"

#include <zelvo/dump_stack.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/vmalloc.h>

/*
 * The length of the data in buf without its trailing 0xFF bytes, rounded
 * up to the minimal I/O unit: what must be written to keep the data.
 */
int ubi_calc_data_len(const struct ubi_device *ubi, const void *buf, int length)
{
	const u8 *p = (const u8 *)buf;
	int i;

	ubi_assert_check(length % ubi->min_io_size == 0);
	for (i = length - 1; i >= 0; i--)
		if (p[i] != 0xFF)
			break;
	/* i + 1 is the length of the data; round it up. */
	return (i + ubi->min_io_size) / ubi->min_io_size * ubi->min_io_size;
}

int ubi_all_bytes_are(const void *buf, int patt, int size)
{
	const u8 *p = (const u8 *)buf;

	for (int i = 0; i < size; i++)
		if (p[i] != (u8)patt)
			return 0;
	return 1;
}

void ubi_set_ro_mode(struct ubi_device *ubi)
{
	if (ubi->ro_mode)
		return;
	ubi->ro_mode = 1;
	ubi_warn(ubi, "switch to read-only mode");
	dump_stack();
}

int ubi_reserve_one_peb(struct ubi_device *ubi)
{
	if (ubi->avail_pebs < 1) {
		ubi_err(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs, 1);
		if (ubi->corr_peb_count)
			ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
		return -ENOSPC;
	}
	ubi->avail_pebs -= 1;
	ubi->rsvd_pebs += 1;
	return 0;
}

int ubi_volume_check_data(struct ubi_device *ubi, int vol_id)
{
	struct ubi_volume *vol = ubi->volumes[vol_id2idx(ubi, vol_id)];

	if (vol->vol_type != UBI_STATIC_VOLUME)
		return 0;
	void *buf = vmalloc((unsigned long)vol->usable_leb_size);
	if (!buf)
		return -ENOMEM;
	int err = 0;
	for (int i = 0; i < vol->used_ebs; i++) {
		int size = i == vol->used_ebs - 1 ? vol->last_eb_bytes : vol->usable_leb_size;
		cond_resched();
		err = ubi_eba_read_leb(ubi, vol, i, buf, 0, size, 1);
		if (err) {
			if (err == -EBADMSG)
				err = 1;
			break;
		}
	}
	vfree(buf);
	return err;
}
