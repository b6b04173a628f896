// What the UBI test programs share: a UBI device record over a RAM MTD
// master, its geometry worked out as attaching works it out, and headers
// built in memory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "sim/mtd_ram.h"

#include <zelvo/byteorder.h>
#include <zelvo/crc32.h>
#include <zelvo/device.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "../../../../drivers/mtd/ubi/ubi.h"

namespace ubitest {

// NOR: 16 eraseblocks of 64 KiB, writesize 1.
inline mtd_ram_geometry nor_geometry() { return {.size = 16 * 0x10000, .erasesize = 0x10000}; }

// NAND-like: 8 eraseblocks of 128 KiB, 2048-byte pages of four 512-byte
// sub-pages, 4-bit ECC per 512 bytes.
inline mtd_ram_geometry nand_geometry()
{
	return {.size = 8 * 0x20000, .erasesize = 0x20000, .writesize = 2048, .subpage_sft = 2, .ecc_strength = 4,
		.ecc_step_size = 512};
}

static void release_record(struct device *dev)
{
	struct ubi_device *ubi = container_of(dev, struct ubi_device, dev);
	vfree(ubi->peb_buf);
	kfree(ubi);
}

// One UBI device record over its own RAM master; the slot in ubi_devices
// is taken only when published, and given back when the record goes.
struct device_under_test {
	std::unique_ptr<mtd_ram> ram;
	struct ubi_device *ubi = nullptr;

	// vid_hdr_offset 0: right after the EC header's unit.
	device_under_test(mtd_ram::chip kind, const mtd_ram_geometry &g, int ubi_num = 0, int vid_hdr_offset = 0)
		: ram(std::make_unique<mtd_ram>(kind, g))
	{
		struct mtd_info *mtd = &ram->mtd;
		// Any corrected bit-flip is reported to the caller.
		mtd->bitflip_threshold = 1;
		// UBI start-up makes this cache in the image.
		if (!ubi_wl_entry_slab)
			ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(struct ubi_wl_entry), 0, 0,
							      nullptr);
		ubi = (struct ubi_device *)kzalloc(sizeof(*ubi), GFP_KERNEL);
		ubi_device_init(ubi, mtd, ubi_num, 0);
		// Never added to the class: the record and its buffer go with the last reference.
		ubi->dev.release = release_record;
		ubi->dev.dev_class = nullptr;
		ubi->dev.groups = nullptr;

		ubi->flash_size = (long long)mtd->size;
		ubi->peb_size = (int)mtd->erasesize;
		ubi->peb_count = (int)(mtd->size / mtd->erasesize);
		ubi->bad_allowed = mtd->block_isbad != nullptr;
		ubi->nor_flash = mtd->type == MTD_TYPE_NOR;
		ubi->min_io_size = (int)mtd->writesize;
		ubi->hdrs_min_io_size = (int)(mtd->writesize >> mtd->subpage_sft);
		ubi->max_write_size = (int)mtd->writebufsize;
		ubi->ec_hdr_alsize = ALIGN(UBI_EC_HDR_SIZE, ubi->hdrs_min_io_size);
		ubi->vid_hdr_alsize = ALIGN(UBI_VID_HDR_SIZE, ubi->hdrs_min_io_size);
		ubi->vid_hdr_offset = vid_hdr_offset ? vid_hdr_offset : ubi->ec_hdr_alsize;
		ubi->vid_hdr_aloffset = ubi->vid_hdr_offset / ubi->hdrs_min_io_size * ubi->hdrs_min_io_size;
		ubi->vid_hdr_shift = ubi->vid_hdr_offset - ubi->vid_hdr_aloffset;
		ubi->leb_start = ALIGN(ubi->vid_hdr_offset + UBI_VID_HDR_SIZE, ubi->min_io_size);
		ubi->leb_size = ubi->peb_size - ubi->leb_start;
		ubi->peb_buf = vmalloc((unsigned long)ubi->peb_size);
	}
	~device_under_test()
	{
		detach();
		if (ubi_devices[ubi->ubi_num] == ubi)
			ubi_devices[ubi->ubi_num] = nullptr;
		put_device(&ubi->dev);
	}
	device_under_test(const device_under_test &) = delete;
	device_under_test &operator=(const device_under_test &) = delete;

	// Attaches, then runs the queued erasures and moves, as the background thread would.
	int attach(int force_scan = 0)
	{
		int err = ubi_attach_scan(ubi, force_scan);
		if (!err)
			err = settle();
		return err;
	}
	int settle() { return ubi_wl_flush(ubi, UBI_UNKNOWN, UBI_UNKNOWN); }
	// What a successful attach built, given back.
	void detach()
	{
		wl_close(ubi);
		ubi_free_all_volumes(ubi);
		vfree(ubi->vtbl);
		ubi->vtbl = nullptr;
		ubi->vol_count = 0;
		ubi->rsvd_pebs = ubi->avail_pebs = 0;
		ubi->autoresize_vol_id = -1;
		ubi->ro_mode = 0;
	}
	void publish() { ubi_devices[ubi->ubi_num] = ubi; }
	u8 *flash(int pnum, int offset = 0) { return ram->data.data() + (size_t)pnum * ubi->peb_size + offset; }
	// The page of a PEB offset, for the NAND model's ECC injections.
	u32 page(int pnum, int offset = 0) const
	{
		return (u32)(((u64)pnum * ubi->peb_size + (u64)offset) / ram->mtd.writesize);
	}
	u64 addr(int pnum, int offset = 0) const { return (u64)pnum * ubi->peb_size + (u64)offset; }

	// A valid EC header for this device, with its CRC.
	struct ubi_ec_hdr ec_hdr(u64 ec = 7) const
	{
		struct ubi_ec_hdr h = {};
		h.magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
		h.version = UBI_VERSION;
		h.ec = cpu_to_be64(ec);
		h.vid_hdr_offset = cpu_to_be32((u32)ubi->vid_hdr_offset);
		h.data_offset = cpu_to_be32((u32)ubi->leb_start);
		h.image_seq = cpu_to_be32(0x1234);
		seal(h);
		return h;
	}
	// A valid VID header of LEB 3 of dynamic volume 1.
	static struct ubi_vid_hdr vid_hdr()
	{
		struct ubi_vid_hdr h = {};
		h.magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
		h.version = UBI_VERSION;
		h.vol_type = UBI_VID_DYNAMIC;
		h.vol_id = cpu_to_be32(1);
		h.lnum = cpu_to_be32(3);
		h.sqnum = cpu_to_be64(42);
		seal(h);
		return h;
	}
	static void seal(struct ubi_ec_hdr &h) { h.hdr_crc = cpu_to_be32(crc32_le(UBI_CRC32_INIT, &h, UBI_EC_HDR_SIZE_CRC)); }
	static void seal(struct ubi_vid_hdr &h)
	{
		h.hdr_crc = cpu_to_be32(crc32_le(UBI_CRC32_INIT, &h, UBI_VID_HDR_SIZE_CRC));
	}
	// Headers put straight on the flash, as an image would hold them.
	void put_ec(int pnum, const struct ubi_ec_hdr &h) { memcpy(flash(pnum), &h, sizeof(h)); }
	void put_vid(int pnum, const struct ubi_vid_hdr &h) { memcpy(flash(pnum, ubi->vid_hdr_offset), &h, sizeof(h)); }
};

// What a VID header says, for headers made in a test.
struct vid_fields {
	int vol_id = 0;
	int lnum = 0;
	u64 sqnum = 1;
	int copy_flag = 0;
	int vol_type = UBI_VID_DYNAMIC;
	int compat = 0;
	u32 data_size = 0;
	u32 used_ebs = 0;
	u32 data_crc = 0;
};

inline struct ubi_vid_hdr make_vid_hdr(const vid_fields &f)
{
	struct ubi_vid_hdr h = {};
	h.magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
	h.version = UBI_VERSION;
	h.vol_type = (u8)f.vol_type;
	h.copy_flag = (u8)f.copy_flag;
	h.compat = (u8)f.compat;
	h.vol_id = cpu_to_be32((u32)f.vol_id);
	h.lnum = cpu_to_be32((u32)f.lnum);
	h.data_size = cpu_to_be32(f.data_size);
	h.used_ebs = cpu_to_be32(f.used_ebs);
	h.data_crc = cpu_to_be32(f.data_crc);
	h.sqnum = cpu_to_be64(f.sqnum);
	device_under_test::seal(h);
	return h;
}

inline std::vector<u8> read_file(const char *path)
{
	FILE *f = fopen(path, "rb");
	std::vector<u8> bytes;
	if (!f)
		return bytes;
	int c;
	while ((c = fgetc(f)) != EOF)
		bytes.push_back((u8)c);
	fclose(f);
	return bytes;
}

// A ubinize image put at the start of the flash, as a flasher writes it.
inline size_t load_image(device_under_test &d, const char *path)
{
	std::vector<u8> img = read_file(path);
	if (img.empty() || img.size() > d.ram->data.size())
		return 0;
	memcpy(d.flash(0), img.data(), img.size());
	return img.size() / (size_t)d.ubi->peb_size;
}

} // namespace ubitest
