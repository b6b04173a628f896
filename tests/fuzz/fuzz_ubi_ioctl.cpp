// The three request dispatchers of UBI's nodes (control, device, volume)
// with any numbers and records, on a NOR flash attached afresh for each
// input with a dynamic volume 0 of 2 LEBs and a static volume 1 of 1 LEB;
// the volume node is volume 0 opened for writing.
//
// Input: records of [node byte][4-byte request number][length byte][length
// record bytes]. The low two bits of the node byte pick the node (0
// control, 1 device, 2 volume, 3 volume); bit 2 set takes the number as
// given, else the number is the one of the node's table that its low byte
// picks. The record is copied to the start of the user range, the rest of
// the largest record zeroed.
//
// Invariants: a refused request changes neither the volume table nor any
// volume's size, name, marker or LEB mapping; no request takes the device
// away (the open volume keeps it attached); after the node's release no
// reference to the device is left.
#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "drivers/mtd/mtd_test.h"
#include "drivers/mtd/ubi/ubi_test.h"

#include <zelvo/errno.h>
#include "../../mm/slab.h"
#include <zelvo/fs.h>

int misc_dev_init(void);

using namespace ubitest;

namespace {

const unsigned int ctrl_numbers[] = {UBI_CTRL_ATTACH, UBI_CTRL_DETACH};
const unsigned int dev_numbers[] = {UBI_DEV_MKVOL,     UBI_DEV_RMVOL,    UBI_DEV_RSVOL,
				    UBI_DEV_RNVOL,     UBI_DEV_CHECK_PEB, UBI_DEV_SCRUB_PEB};
const unsigned int vol_numbers[] = {UBI_VOL_UPDATE,	  UBI_VOL_LEB_ERASE,	 UBI_VOL_LEB_CHANGE,
				    UBI_VOL_LEB_MAP,	  UBI_VOL_LEB_UNMAP,	 UBI_VOL_LEB_IS_MAPPED,
				    UBI_VOL_SET_PROP,	  UBI_VOL_BLOCK_CREATE, UBI_VOL_BLOCK_REMOVE};

// What a refusal must leave as it was.
std::string state(struct ubi_device *ubi)
{
	std::string s((const char *)ubi->vtbl, (size_t)ubi->vtbl_size);
	s += std::to_string(ubi->vol_count) + "/" + std::to_string(ubi->avail_pebs) + "/" +
	     std::to_string(ubi->rsvd_pebs);
	for (int i = 0; i < ubi->vtbl_slots; i++) {
		const struct ubi_volume *vol = ubi->volumes[i];
		if (!vol)
			continue;
		s += "|" + std::to_string(i) + ":" + vol->name + ":" + std::to_string(vol->reserved_pebs) + ":" +
		     std::to_string(vol->upd_marker);
		for (int l = 0; l < vol->reserved_pebs; l++)
			s += "," + std::to_string(vol->eba_tbl->entries[l] >= 0);
	}
	return s;
}

struct ubi_mkvol_req mkvol(const char *name, long long bytes, int type)
{
	struct ubi_mkvol_req req = {};
	req.vol_id = UBI_VOL_NUM_AUTO;
	req.alignment = 1;
	req.bytes = bytes;
	req.vol_type = (s8)type;
	req.name_len = (s16)strlen(name);
	memcpy(req.name, name, strlen(name) + 1);
	return req;
}

} // namespace

// The character numbers of the fixture's device; no MTD device is registered, so the control node attaches none.
dev_t fixture_devt;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	mtd_disk_test_boot();
	if (misc_dev_init() || ubi_init() || alloc_chrdev_region(&fixture_devt, 0, 129, "ubi_fuzz"))
		abort();
	// The slab's sysfs start, as late start-up runs it in the image: each
	// attach makes a cache that merges into another, and before that start
	// every merge keeps a record for it, one more for every input.
	if (slab_sysfs_start())
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	host_user_reset();
	device_under_test d(mtd_ram::NOR, nor_geometry());
	fuzz_check(d.attach() == 0, "attach");
	struct ubi_device *ubi = d.ubi;
	ubi->cdev.dev = fixture_devt;
	d.publish();
	struct ubi_mkvol_req req = mkvol("dyn", 2 * 65408, UBI_DYNAMIC_VOLUME);
	mutex_lock(&ubi->device_mutex);
	fuzz_check(ubi_create_volume(ubi, &req) == 0, "mkvol dyn");
	req = mkvol("st", 65408, UBI_STATIC_VOLUME);
	fuzz_check(ubi_create_volume(ubi, &req) == 0, "mkvol st");
	mutex_unlock(&ubi->device_mutex);

	// The nodes as opened files: the inode's number is all the dispatchers look at.
	struct inode dev_inode = {}, vol_inode = {};
	dev_inode.i_devno = ubi->cdev.dev;
	vol_inode.i_devno = MKDEV(MAJOR(ubi->cdev.dev), 1);
	struct file dev_file = {}, vol_file = {};
	dev_file.f_inode = &dev_inode;
	vol_file.f_inode = &vol_inode;
	vol_file.f_mode = FMODE_READ | FMODE_WRITE;
	fuzz_check(ubi_vol_cdev_operations.open(&vol_inode, &vol_file) == 0, "open volume 0");

	static u8 record[sizeof(struct ubi_rnvol_req)];
	size_t at = 0;
	while (at + 6 <= size) {
		u8 node = data[at];
		u32 number = (u32)data[at + 1] << 24 | (u32)data[at + 2] << 16 | (u32)data[at + 3] << 8 | data[at + 4];
		size_t len = std::min<size_t>(data[at + 5], size - at - 6);
		memset(record, 0, sizeof(record));
		memcpy(record, data + at + 6, len);
		at += 6 + len;

		const unsigned int *table = (node & 3) == 0 ? ctrl_numbers : (node & 3) == 1 ? dev_numbers : vol_numbers;
		size_t entries = (node & 3) == 0 ? std::size(ctrl_numbers)
			       : (node & 3) == 1 ? std::size(dev_numbers)
						 : std::size(vol_numbers);
		if (!(node & 4))
			number = table[(number & 0xff) % entries];
		allow_user_access();
		memcpy((void *)HOST_USER_START, record, sizeof(record));
		prevent_user_access();

		std::string before = state(ubi);
		long r;
		if ((node & 3) == 0)
			r = ubi_ctrl_cdev_operations.unlocked_ioctl(nullptr, number, HOST_USER_START);
		else if ((node & 3) == 1)
			r = ubi_cdev_operations.unlocked_ioctl(&dev_file, number, HOST_USER_START);
		else
			r = ubi_vol_cdev_operations.unlocked_ioctl(&vol_file, number, HOST_USER_START);
		fuzz_check(ubi_devices[0] == ubi, "request %08x took the device away (%ld)", number, r);
		if (r < 0)
			fuzz_check(state(ubi) == before, "request %08x refused with %ld changed the device", number, r);
	}

	fuzz_check(ubi_vol_cdev_operations.release(&vol_inode, &vol_file) == 0, "release");
	fuzz_check(ubi->ref_count == 0, "%d device references left", ubi->ref_count);
	// Block devices made on request and the volumes' nodes go as at a detach; the fixture frees the rest.
	for (int i = 0; i < ubi->vtbl_slots; i++)
		if (ubi->volumes[i]) {
			struct ubi_volume_info vi;
			ubi_do_get_volume_info(ubi, ubi->volumes[i], &vi);
			(void)ubiblock_remove(&vi);
			ubi_free_volume(ubi, ubi->volumes[i]);
		}
	return 0;
}
