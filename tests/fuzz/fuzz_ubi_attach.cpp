// The whole UBI attach (scan, volume table, wear levelling, eraseblock
// association) over any contents of a small NOR flash: 16 eraseblocks of
// 4 KiB.
//
// Input: a flags byte (bit 0: general self-checks on), then the flash
// from its start; what the input does not reach stays erased.
//
// Invariants: the attach answers 0 or a negative error. A failed attach
// leaves no table, no volume and no wear-levelling record behind. A
// successful one holds a table that passes its own check, the layout
// volume and a volume for each used record; its PEB budget adds up; every
// mapped LEB sits on a distinct PEB whose VID header names that volume and
// LEB; and a second attach of the flash it leaves succeeds too.
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "drivers/mtd/ubi/ubi_test.h"

#include <zelvo/errno.h>
#include "../../mm/slab.h"

using namespace ubitest;

namespace {

const mtd_ram_geometry geometry = {.size = 16 * 0x1000, .erasesize = 0x1000};

void check_attached(device_under_test &d)
{
	struct ubi_device *ubi = d.ubi;
	fuzz_check(ubi->vtbl, "attached without a table");
	fuzz_check(vtbl_check(ubi, ubi->vtbl) == 0, "the table in use fails its check");
	fuzz_check(ubi->volumes[ubi->vtbl_slots], "no layout volume");
	fuzz_check(ubi->rsvd_pebs + ubi->avail_pebs == ubi->good_peb_count - ubi->corr_peb_count,
		   "PEB budget: %d reserved + %d available of %d good, %d corrupted", ubi->rsvd_pebs, ubi->avail_pebs,
		   ubi->good_peb_count, ubi->corr_peb_count);
	fuzz_check(ubi->avail_pebs >= 0, "%d PEBs available", ubi->avail_pebs);

	std::set<int> used;
	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(ubi, GFP_KERNEL);
	for (int i = 0; i <= ubi->vtbl_slots; i++) {
		const struct ubi_volume *vol = ubi->volumes[i];
		if (i < ubi->vtbl_slots)
			fuzz_check(!vol == !ubi->vtbl[i].reserved_pebs, "slot %d and its record disagree", i);
		if (!vol)
			continue;
		for (int lnum = 0; lnum < vol->reserved_pebs; lnum++) {
			int pnum = vol->eba_tbl->entries[lnum];
			if (pnum < 0)
				continue;
			fuzz_check(pnum < ubi->peb_count && used.insert(pnum).second, "LEB %d:%d on PEB %d", vol->vol_id,
				   lnum, pnum);
			int err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
			fuzz_check(err == 0 || err == UBI_IO_FIXED_BITFLIPS, "PEB %d of LEB %d:%d reads %d", pnum,
				   vol->vol_id, lnum, err);
			fuzz_check((int)be32_to_cpu(vidb->hdr->vol_id) == vol->vol_id &&
					   (int)be32_to_cpu(vidb->hdr->lnum) == lnum,
				   "PEB %d holds another LEB than %d:%d", pnum, vol->vol_id, lnum);
		}
	}
	ubi_vid_buf_free(vidb);
}

void check_detached(device_under_test &d)
{
	struct ubi_device *ubi = d.ubi;
	fuzz_check(!ubi->vtbl, "a failed attach left its table");
	fuzz_check(!ubi->peb_entries, "a failed attach left wear-levelling records");
	for (auto *vol : ubi->volumes)
		fuzz_check(!vol, "a failed attach left a volume");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	device_model_init();
	// The slab's sysfs start, as late start-up runs it in the image: each
	// attach makes a cache that merges into another, and before that start
	// every merge keeps a record for it, one more for every input.
	fuzz_check(slab_sysfs_start() == 0, "slab sysfs");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	device_under_test d(mtd_ram::NOR, geometry);
	d.ubi->dbg.chk_gen = data[0] & 1;
	memcpy(d.flash(0), data + 1, std::min(size - 1, d.ram->data.size()));

	int err = d.attach();
	fuzz_check(err <= 0, "attach: %d", err);
	if (err) {
		check_detached(d);
		return 0;
	}
	check_attached(d);

	// What the attach wrote (a fresh table, restored copies, erased PEBs) attaches again.
	d.detach();
	err = d.attach();
	fuzz_check(err == 0, "second attach: %d", err);
	check_attached(d);
	return 0;
}
