// The volume table over the RAM MTD model: its geometry, the fresh table
// of an empty flash, the volumes built from ubinize images, restoring a
// damaged copy, the record checks, auto-resize, empty slots, static
// volumes missing LEBs, the PEB budget, the cross-check with what the scan
// found, rewriting records, and the retries of a table written at attach.
#include <functional>
#include <string>
#include <vector>

#include "ubi_test.h"

#include <zelvo/errno.h>

using namespace ubitest;

namespace {

// Checks the volume table code from three sides: the return codes, the captured log and the raw
// bytes of a RAM flash. The usual path is to build a device record, load an image, damage or
// rewrite table records straight in the RAM, clear the log, attach, and then compare. The helpers
// find the table by scanning the flash for VID headers and not through the driver's maps, so they
// work before an attach as well as after one. A record edited on the flash has to be resealed when
// its contents are under test, or the CRC check answers first.
const u32 IMAGE_SEQ = 1592594996;

struct ubi_vtbl : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		device_model_init();
	}
	// Tests with several steps or cases clear this again just before the step whose messages
	// matter, so that contains() cannot match a line left by an earlier one.
	KlogCapture log;
	void SetUp() override { log.clear(); }
};

// The PEB holding each LEB of the layout volume, found by its VID header on the flash.
std::vector<int> layout_pebs(device_under_test &d)
{
	// An entry stays -1 when no PEB holds that LEB.
	std::vector<int> pebs(2, -1);
	for (int pnum = 0; pnum < d.ubi->peb_count; pnum++) {
		const auto *vid = (const struct ubi_vid_hdr *)d.flash(pnum, d.ubi->vid_hdr_offset);
		// An erased PEB reads as 0xFF bytes and so fails the magic test. The bound on lnum keeps
		// the index inside the two-entry vector. Sequence numbers are not compared: if two PEBs
		// claimed the same LEB, the higher PEB number would win.
		if (be32_to_cpu(vid->magic) == UBI_VID_HDR_MAGIC && be32_to_cpu(vid->vol_id) == UBI_LAYOUT_VOLUME_ID &&
		    be32_to_cpu(vid->lnum) < 2)
			pebs[be32_to_cpu(vid->lnum)] = pnum;
	}
	return pebs;
}

// Returns a pointer into the RAM behind the flash, so writing through it changes the flash without
// any MTD call. Both copies must be present, since a -1 from layout_pebs is not checked. The scan
// runs anew on each call, so a copy that has moved is still found.
struct ubi_vtbl_record *record_on_flash(device_under_test &d, int copy, int idx)
{
	// The cast comes before the addition, so idx counts records and not bytes: with 172-byte
	// records, index 5 starts 860 bytes into the LEB.
	return (struct ubi_vtbl_record *)d.flash(layout_pebs(d)[copy], d.ubi->leb_start) + idx;
}

// Has to be the last change made to a record, because the stored CRC does not follow later edits.
void reseal(struct ubi_vtbl_record *r) { r->crc = cpu_to_be32(vtbl_record_crc(r)); }

// Change record idx the same way in both copies on the flash, CRC included.
void doctor_both(device_under_test &d, int idx, const std::function<void(struct ubi_vtbl_record *)> &change)
{
	// Both copies end up equal and with good CRCs, so a refusal at attach comes from what the
	// record says and not from one copy being damaged.
	for (int copy = 0; copy < 2; copy++) {
		struct ubi_vtbl_record *r = record_on_flash(d, copy, idx);
		change(r);
		reseal(r);
	}
}

// Builds a record that passes the checks: fields not set here stay 0, among them data_pad,
// upd_marker and flags. The name's length is not checked against the 128-byte field, so callers
// must pass a short one.
struct ubi_vtbl_record named_record(const char *name, int reserved_pebs = 10)
{
	struct ubi_vtbl_record r = {};
	r.reserved_pebs = cpu_to_be32((u32)reserved_pebs);
	// Alignment 1 is accepted whatever the I/O unit is, so the same record serves NOR and NAND
	// geometries.
	r.alignment = cpu_to_be32(1);
	r.vol_type = UBI_VID_DYNAMIC;
	r.name_len = cpu_to_be16((u16)strlen(name));
	memcpy(r.name, name, strlen(name));
	reseal(&r);
	return r;
}

TEST_F(ubi_vtbl, slots_and_size_follow_the_leb_size_and_the_io_unit)
{
	// A record takes 172 bytes, so a LEB of 171 holds none. 15872 / 172 gives 92 whole slots, or
	// 15824 bytes. A LEB of 126976 could hold 738, but the count is capped at 128, or 22016 bytes,
	// which a 2048-byte I/O unit rounds up to 22528.
	const struct {
		int leb_size, min_io_size, slots, size;
	} cases[] = {
		{171, 1, 0, 0}, {172, 1, 1, 172}, {15872, 1, 92, 15824}, {126976, 1, 128, 22016}, {126976, 2048, 128, 22528},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		// Overriding the two fields that matter tries each geometry without needing a flash of
		// that shape.
		d.ubi->leb_size = c.leb_size;
		d.ubi->min_io_size = c.min_io_size;
		struct ubi_attach_info *ai = attach_info_alloc();
		log.clear();
		// Nothing found and not empty: the geometry is computed, then the table is missed.
		EXPECT_EQ(vtbl_read(d.ubi, ai), -EINVAL);
		// With no slot the call fails on the size before it looks for the layout volume, so there
		// is no slot count to compare.
		if (!c.slots) {
			EXPECT_TRUE(log.contains("ubi0 error: vtbl_read: LEB size too small for a volume record"));
		} else {
			EXPECT_TRUE(log.contains("the layout volume was not found"));
			EXPECT_EQ(d.ubi->vtbl_slots, c.slots) << c.leb_size;
			EXPECT_EQ(d.ubi->vtbl_size, c.size) << c.leb_size;
		}
		EXPECT_EQ(d.ubi->vtbl, nullptr);
		attach_info_destroy(ai);
	}
	// vtbl_read fills in this CRC, so the check has to follow at least one call.
	EXPECT_EQ(be32_to_cpu(vtbl_empty_record.crc), 0xF116C36Bu);
}

TEST_F(ubi_vtbl, an_empty_flash_gets_two_copies_of_an_empty_table)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	ASSERT_EQ(d.attach(), 0) << log.joined();
	std::vector<int> pebs = layout_pebs(d);
	ASSERT_NE(pebs[0], -1);
	ASSERT_NE(pebs[1], -1);
	ASSERT_NE(pebs[0], pebs[1]);
	for (int copy = 0; copy < 2; copy++) {
		const auto *vid = (const struct ubi_vid_hdr *)d.flash(pebs[copy], d.ubi->vid_hdr_offset);
		EXPECT_EQ(vid->compat, UBI_COMPAT_REJECT);
		EXPECT_EQ(vid->vol_type, UBI_VID_DYNAMIC);
		// A NOR LEB of 65408 bytes could hold 380 records, so the cap of 128 slots applies here.
		for (int i = 0; i < 128; i++) {
			const struct ubi_vtbl_record *r = record_on_flash(d, copy, i);
			EXPECT_EQ(memcmp(r, &vtbl_empty_record, sizeof(*r)), 0) << copy << " " << i;
		}
	}
	// The layout volume sits in the array just past the user slots, at index 128, although its
	// volume ID is a different number.
	const struct ubi_volume *layout = d.ubi->volumes[d.ubi->vtbl_slots];
	ASSERT_NE(layout, nullptr);
	EXPECT_STREQ(layout->name, "layout volume");
	EXPECT_EQ(layout->vol_id, UBI_LAYOUT_VOLUME_ID);
	EXPECT_EQ(layout->eba_tbl->entries[0], pebs[0]);
	EXPECT_EQ(layout->eba_tbl->entries[1], pebs[1]);
	// The layout volume itself is counted, so a flash without user volumes reports 1.
	EXPECT_EQ(d.ubi->vol_count, 1);
	// 16 PEBs: 2 for the table, 1 for wear levelling, 1 for eraseblock association.
	EXPECT_EQ(d.ubi->rsvd_pebs, 4);
	EXPECT_EQ(d.ubi->avail_pebs, 12);
}

TEST_F(ubi_vtbl, volumes_of_ubinize_images_are_built_from_the_table)
{
	const struct {
		mtd_ram::chip kind;
		const char *path;
		int leb_size, rootfs_pebs, data_ebs, avail;
	} cases[] = {
		{mtd_ram::NOR, UBI_VOLUMES_NOR, 65408, 5, 2, 5},
		{mtd_ram::NAND, UBI_VOLUMES_NAND, 129024, 3, 1, 8},
	};
	for (const auto &c : cases) {
		mtd_ram_geometry g = c.kind == mtd_ram::NOR ? nor_geometry() : nand_geometry();
		// The NAND geometry has 8 eraseblocks by default. Giving both chips 16 lets the PEB total
		// below hold for either.
		g.size = 16ull * g.erasesize;
		device_under_test d(c.kind, g);
		ASSERT_GT(load_image(d, c.path), 0u);
		ASSERT_EQ(d.attach(), 0) << log.joined();
		ASSERT_EQ(d.ubi->leb_size, c.leb_size);
		EXPECT_EQ(d.ubi->image_seq, IMAGE_SEQ);
		EXPECT_EQ(d.ubi->vol_count, 3);
		// Attaching only notes which volume is to be resized: on NOR, rootfs still has its 5 PEBs
		// while 5 more are available.
		EXPECT_EQ(d.ubi->autoresize_vol_id, 0);

		const struct ubi_volume *rootfs = d.ubi->volumes[0], *data = d.ubi->volumes[1];
		ASSERT_NE(rootfs, nullptr);
		ASSERT_NE(data, nullptr);
		EXPECT_STREQ(rootfs->name, "rootfs");
		EXPECT_EQ(rootfs->vol_type, UBI_DYNAMIC_VOLUME);
		EXPECT_EQ(rootfs->reserved_pebs, c.rootfs_pebs);
		// A dynamic volume counts its whole reservation as used, mapped or not: 5 LEBs of 65408
		// make 327040 bytes on NOR.
		EXPECT_EQ(rootfs->used_ebs, c.rootfs_pebs);
		EXPECT_EQ(rootfs->used_bytes, (long long)c.rootfs_pebs * c.leb_size);
		EXPECT_STREQ(data->name, "data");
		EXPECT_EQ(data->vol_type, UBI_STATIC_VOLUME);
		EXPECT_EQ(data->used_ebs, c.data_ebs);
		EXPECT_EQ(data->used_bytes, 100000);
		// On NOR the first LEB takes 65408 bytes and leaves 34592 for the last. On NAND all 100000
		// fit in one LEB.
		EXPECT_EQ(data->last_eb_bytes, 100000 - (c.data_ebs - 1) * c.leb_size);
		EXPECT_FALSE(data->corrupted);
		// The LEBs the image holds are mapped, the rest not.
		EXPECT_GE(rootfs->eba_tbl->entries[0], 0);
		EXPECT_EQ(rootfs->eba_tbl->entries[c.rootfs_pebs - 1], -1);
		// On NOR 11 PEBs are spoken for: 5 for rootfs, 2 for data, 2 for the table, 1 for wear
		// levelling and 1 for eraseblock association.
		EXPECT_EQ(d.ubi->avail_pebs, c.avail);
		EXPECT_EQ(d.ubi->rsvd_pebs + d.ubi->avail_pebs, 16);
		EXPECT_FALSE(log.contains("corrupted"));
	}
}

TEST_F(ubi_vtbl, a_damaged_copy_is_restored_from_the_good_one)
{
	const struct {
		const char *name;
		int damaged;
		bool reseal_it;
		int err;
		const char *message;
	} cases[] = {
		{"one byte of copy 2", 1, false, 0, "volume table copy #2 is corrupted"},
		{"a bad CRC in copy 1", 0, false, 0, "volume table copy #1 is corrupted"},
		// A malformed copy 1 is never repaired, however good copy 2 is.
		{"a malformed copy 1", 0, true, -EINVAL, "volume table check failed: record 5, error 2"},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		// The image fills PEBs 0 to 6. The rest stay erased, which gives the restored copy
		// somewhere to go.
		ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
		std::vector<int> before = layout_pebs(d);
		struct ubi_vtbl_record *r = record_on_flash(d, c.damaged, 5);
		// Slot 5 is empty in the image. A stray name byte alone breaks the CRC, which marks the
		// copy as damaged and repairable. With the CRC resealed, the same byte makes a well-sealed
		// but malformed record, which ends the attach.
		r->name[3] = 'x';
		if (c.reseal_it)
			reseal(r);
		log.clear();
		ASSERT_EQ(d.attach(), c.err) << c.name << "\n" << log.joined();
		EXPECT_TRUE(log.contains(c.message)) << c.name;
		if (c.err) {
			EXPECT_FALSE(log.contains("volume table was restored"));
			continue;
		}
		EXPECT_TRUE(log.contains("volume table was restored")) << c.name;
		// The damaged copy now lives on another PEB, equal to the good one; the old PEB was erased.
		std::vector<int> after = layout_pebs(d);
		// 1 - damaged is the index of the other copy, which must not have moved.
		EXPECT_EQ(after[1 - c.damaged], before[1 - c.damaged]);
		EXPECT_NE(after[c.damaged], before[c.damaged]);
		EXPECT_EQ(memcmp(d.flash(after[0], d.ubi->leb_start), d.flash(after[1], d.ubi->leb_start),
				 (size_t)d.ubi->vtbl_size),
			  0);
		// The old PEB is already erased because attach() also runs the queued erasures before it
		// returns.
		EXPECT_TRUE(ubi_all_bytes_are(d.flash(before[c.damaged], d.ubi->vid_hdr_offset), 0xFF, 64));
		// The next attach finds both copies good.
		d.detach();
		// Detaching frees the driver's state but leaves the RAM flash as it is. The log still
		// holds the first attach's message about the damaged copy, so it has to go before the
		// check below.
		log.clear();
		ASSERT_EQ(d.attach(), 0) << log.joined();
		EXPECT_FALSE(log.contains("corrupted")) << c.name;
	}

	device_under_test d(mtd_ram::NOR, nor_geometry());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
	// Neither copy is resealed, so both fail their CRC and there is no good one to restore from.
	record_on_flash(d, 0, 2)->name[0] = 'x';
	record_on_flash(d, 1, 2)->name[0] = 'x';
	EXPECT_EQ(d.attach(), -EINVAL);
	EXPECT_TRUE(log.contains("both volume tables are corrupted"));
}

TEST_F(ubi_vtbl, record_checks_stop_at_the_first_fault)
{
	device_under_test d(mtd_ram::NAND, nand_geometry());
	// vtbl_check takes its limits from these fields, so they are set by hand and nothing is
	// attached. They place the boundary cases: alignment 126977 is one above the LEB size, and 101
	// reserved PEBs is one above the good count.
	d.ubi->leb_size = 126976;
	d.ubi->min_io_size = 2048;
	d.ubi->good_peb_count = 100;
	d.ubi->vtbl_slots = 128;
	struct ubi_attach_info *ai = attach_info_alloc();
	EXPECT_EQ(vtbl_read(d.ubi, ai), -EINVAL); // sets the empty record's CRC
	attach_info_destroy(ai);

	// A result of 1 means a bad CRC, while a malformed record gives -EINVAL and a numbered error;
	// error 0 means no number is expected. name_len must match the string exactly: "rootfs" has 6
	// characters, so 5 and 7 fail alike.
	const struct {
		const char *name;
		std::function<void(struct ubi_vtbl_record *)> change;
		int result, error;
		const char *message;
	} cases[] = {
		{"good", [](struct ubi_vtbl_record *) {}, 0, 0, nullptr},
		{"a wrong CRC", [](struct ubi_vtbl_record *r) { r->crc ^= cpu_to_be32(1); }, 1, 0,
		 "bad CRC at record 0: "},
		{"an empty slot with a name", [](struct ubi_vtbl_record *r) { *r = named_record("x"); r->reserved_pebs = 0; },
		 -EINVAL, 2, nullptr},
		{"negative reserved_pebs", [](struct ubi_vtbl_record *r) { r->reserved_pebs = cpu_to_be32(-1); }, -EINVAL, 3,
		 nullptr},
		{"alignment 0", [](struct ubi_vtbl_record *r) { r->alignment = 0; }, -EINVAL, 4, nullptr},
		{"alignment above the LEB size", [](struct ubi_vtbl_record *r) { r->alignment = cpu_to_be32(126977); },
		 -EINVAL, 4, nullptr},
		{"alignment not of the I/O unit", [](struct ubi_vtbl_record *r) { r->alignment = cpu_to_be32(1024); },
		 -EINVAL, 5, nullptr},
		{"alignment 2048 with data_pad 0", [](struct ubi_vtbl_record *r) { r->alignment = cpu_to_be32(2048); }, 0, 0,
		 nullptr},
		{"alignment 2048 with data_pad 1",
		 [](struct ubi_vtbl_record *r) {
			 // The padding has to be the remainder of the LEB size by the alignment: 126976 is 62
			 // times 2048, so 0 is the only value accepted.
			 r->alignment = cpu_to_be32(2048);
			 r->data_pad = cpu_to_be32(1);
		 },
		 -EINVAL, 6, "bad data_pad, has to be 0"},
		{"vol_type 3", [](struct ubi_vtbl_record *r) { r->vol_type = 3; }, -EINVAL, 7, nullptr},
		{"upd_marker 2", [](struct ubi_vtbl_record *r) { r->upd_marker = 2; }, -EINVAL, 8, nullptr},
		{"every good PEB", [](struct ubi_vtbl_record *r) { r->reserved_pebs = cpu_to_be32(100); }, 0, 0, nullptr},
		{"one PEB more than good", [](struct ubi_vtbl_record *r) { r->reserved_pebs = cpu_to_be32(101); }, -EINVAL, 9,
		 "too large reserved_pebs 101, good PEBs 100"},
		{"name_len 128", [](struct ubi_vtbl_record *r) { r->name_len = cpu_to_be16(128); }, -EINVAL, 10, nullptr},
		{"an empty name", [](struct ubi_vtbl_record *r) { r->name[0] = 0; }, -EINVAL, 11, nullptr},
		{"name_len too short", [](struct ubi_vtbl_record *r) { r->name_len = cpu_to_be16(5); }, -EINVAL, 12, nullptr},
		{"name_len too long", [](struct ubi_vtbl_record *r) { r->name_len = cpu_to_be16(7); }, -EINVAL, 12, nullptr},
	};
	// This copies the empty record, so it must come after vtbl_read has set that record's CRC.
	// Otherwise the untouched slots would fail the check themselves.
	std::vector<struct ubi_vtbl_record> table(128, vtbl_empty_record);
	for (const auto &c : cases) {
		// Both records are rebuilt for each case, so one case's change does not leak into the
		// next.
		table[0] = named_record("rootfs");
		table[7] = named_record("data");
		c.change(&table[0]);
		// The CRC case is left unsealed, since resealing would undo the very damage it tests.
		if (c.result != 1)
			reseal(&table[0]);
		log.clear();
		EXPECT_EQ(vtbl_check(d.ubi, table.data()), c.result) << c.name;
		if (c.error)
			EXPECT_TRUE(log.contains("volume table check failed: record 0, error " + std::to_string(c.error)))
				<< c.name << "\n" << log.joined();
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.joined();
	}
	// Each record is valid by itself here. Only the comparison between slots 0 and 7 can find the
	// clash.
	table[0] = named_record("data");
	log.clear();
	EXPECT_EQ(vtbl_check(d.ubi, table.data()), -EINVAL);
	EXPECT_TRUE(log.contains("volumes 0 and 7 have the same name \"data\""));
	// Names that share a beginning are not the same.
	table[0] = named_record("dat");
	EXPECT_EQ(vtbl_check(d.ubi, table.data()), 0);
}

TEST_F(ubi_vtbl, attach_refuses_tables_the_flash_cannot_hold)
{
	const struct {
		const char *name;
		int idx;
		std::function<void(struct ubi_vtbl_record *)> change;
		int err;
		const char *message;
	} cases[] = {
		{"two auto-resize volumes", 1, [](struct ubi_vtbl_record *r) { r->flags |= UBI_VTBL_AUTORESIZE_FLG; }, -EINVAL,
		 "more than one auto-resize volume (0 and 1)"},
		// 13 + 2 + 2 of 16 PEBs.
		{"one PEB too many reserved", 0, [](struct ubi_vtbl_record *r) { r->reserved_pebs = cpu_to_be32(13); },
		 -ENOSPC, "not enough PEBs, required 17, available 16"},
		// The table fits, but wear levelling finds none left.
		{"every PEB reserved", 0, [](struct ubi_vtbl_record *r) { r->reserved_pebs = cpu_to_be32(12); }, -ENOSPC,
		 "no enough physical eraseblocks (0, need 1)"},
		// The scan found LEB 1 of the static volume.
		{"fewer PEBs than LEBs found", 1, [](struct ubi_vtbl_record *r) { r->reserved_pebs = cpu_to_be32(1); },
		 -EINVAL, "bad attaching information, error 1"},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
		doctor_both(d, c.idx, c.change);
		log.clear();
		EXPECT_EQ(d.attach(), c.err) << c.name;
		EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.joined();
		// A refusal may come late: with 12 PEBs reserved the table is accepted, and wear levelling
		// fails afterwards. Even then the table and the volume records must be gone.
		EXPECT_EQ(d.ubi->vtbl, nullptr);
		for (auto *vol : d.ubi->volumes)
			EXPECT_EQ(vol, nullptr) << c.name;
	}
}

TEST_F(ubi_vtbl, a_layout_volume_of_three_lebs_is_refused)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
	int from = layout_pebs(d)[0], to = -1;
	// Searches from the end for a wholly erased PEB, so that nothing the image holds is
	// overwritten. to stays -1 if there is none.
	for (int pnum = d.ubi->peb_count - 1; pnum >= 0 && to < 0; pnum--) {
		const u8 *p = d.flash(pnum, 0);
		if (std::all_of(p, p + d.ubi->peb_size, [](u8 b) { return b == 0xff; }))
			to = pnum;
	}
	ASSERT_GE(to, 0);
	// Copying the whole PEB brings a valid EC header along, so only the VID header needs changing.
	memcpy(d.flash(to, 0), d.flash(from, 0), (size_t)d.ubi->peb_size);
	auto *vid = (struct ubi_vid_hdr *)d.flash(to, d.ubi->vid_hdr_offset);
	// LEBs 0 and 1 are the two table copies, so number 2 makes a third. The header CRC has to be
	// redone after this, or the scan would not take the header as valid.
	vid->lnum = cpu_to_be32(2);
	vid->hdr_crc = cpu_to_be32(crc32_le(UBI_CRC32_INIT, vid, UBI_VID_HDR_SIZE_CRC));
	log.clear();
	EXPECT_EQ(d.attach(), -EINVAL);
	EXPECT_TRUE(log.contains("too many LEBs (3) in layout volume")) << log.joined();
	EXPECT_EQ(d.ubi->vtbl, nullptr);
}

TEST_F(ubi_vtbl, pebs_of_an_empty_slot_are_erased_without_a_message)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
	// An interrupted removal: the record went, the static volume's PEBs 5 and 6 stayed.
	doctor_both(d, 1, [](struct ubi_vtbl_record *r) { *r = vtbl_empty_record; });
	log.clear();
	ASSERT_EQ(d.attach(), 0) << log.joined();
	EXPECT_EQ(d.ubi->volumes[1], nullptr);
	for (int pnum : {5, 6}) {
		EXPECT_TRUE(ubi_all_bytes_are(d.flash(pnum, d.ubi->vid_hdr_offset), 0xFF, 64)) << pnum;
		// The erased PEB has its EC header again but no VID header, which is how UBI marks a free
		// PEB.
		EXPECT_EQ(be32_to_cpu(((const struct ubi_ec_hdr *)d.flash(pnum))->magic), UBI_EC_HDR_MAGIC);
	}
	// Kernel log levels grow less severe as they rise and 4 is a warning, so only notices and
	// quieter lines may appear.
	for (const auto &line : log.lines())
		EXPECT_GT(line.level, 4) << line.text;
}

TEST_F(ubi_vtbl, a_static_volume_missing_a_leb_is_corrupted)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
	// PEB 6 holds one of the static volume's two LEBs. Wiping it whole leaves a plain erased
	// block, so the attach still succeeds and just this volume suffers.
	memset(d.flash(6), 0xFF, (size_t)d.ubi->peb_size);
	ASSERT_EQ(d.attach(), 0) << log.joined();
	EXPECT_TRUE(log.contains("ubi0 warning: init_volumes: static volume 1 misses 1 LEBs - corrupted"));
	EXPECT_TRUE(d.ubi->volumes[1]->corrupted);
	// A static volume with a LEB missing reports no data at all, not the 100000 bytes it was made
	// with.
	EXPECT_EQ(d.ubi->volumes[1]->used_bytes, 0);
	EXPECT_FALSE(d.ubi->volumes[0]->corrupted);
}

TEST_F(ubi_vtbl, the_scan_must_fit_the_table)
{
	// Volume 1 has 2 PEBs reserved, so its LEBs are 0 and 1: a highest LEB of 2, a count of 3 or 3
	// used LEBs is each the first value too large.
	const struct {
		const char *name;
		void (*doctor)(struct ubi_attach_info *ai);
		const char *message;
	} cases[] = {
		{"LEB beyond the reserved PEBs", [](struct ubi_attach_info *ai) { attach_volume_find(ai, 1)->highest_lnum = 2; },
		 "bad attaching information, error 1"},
		{"more LEBs than reserved", [](struct ubi_attach_info *ai) { attach_volume_find(ai, 1)->leb_count = 3; },
		 "bad attaching information, error 2"},
		{"another type", [](struct ubi_attach_info *ai) { attach_volume_find(ai, 1)->vol_type = UBI_DYNAMIC_VOLUME; },
		 "bad attaching information, error 3"},
		{"more used LEBs than reserved", [](struct ubi_attach_info *ai) { attach_volume_find(ai, 1)->used_ebs = 3; },
		 "bad attaching information, error 4"},
		{"another data_pad", [](struct ubi_attach_info *ai) { attach_volume_find(ai, 1)->data_pad = 1; },
		 "bad attaching information, error 5"},
		{"too many volumes", [](struct ubi_attach_info *ai) { ai->vols_found = 130; },
		 "found 130 volumes while attaching, maximum is 128 + 1"},
		{"too large an id", [](struct ubi_attach_info *ai) { ai->highest_vol_id = 129; }, "too large volume ID 129 found"},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
		struct ubi_attach_info *ai = attach_info_alloc();
		// Scanning and reading the table are run as separate steps, so that the scan's result can
		// be altered in between. The table on the flash stays valid throughout.
		ASSERT_EQ(attach_scan_all(d.ubi, ai), 0);
		c.doctor(ai);
		log.clear();
		EXPECT_EQ(vtbl_read(d.ubi, ai), -EINVAL) << c.name;
		EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.joined();
		EXPECT_EQ(d.ubi->vtbl, nullptr);
		EXPECT_EQ(d.ubi->volumes[0], nullptr);
		// The scan result still belongs to the caller after vtbl_read fails.
		attach_info_destroy(ai);
	}
}

TEST_F(ubi_vtbl, a_changed_record_reaches_both_copies_and_the_next_attach)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
	ASSERT_EQ(d.attach(), 0);
	std::vector<int> before = layout_pebs(d);

	// The edit is made on a copy, which still carries the CRC of the old name. The comparison
	// after the call shows that a new CRC was worked out for the stored record.
	struct ubi_vtbl_record r = d.ubi->vtbl[0];
	r.name_len = cpu_to_be16(7);
	memcpy(r.name, "newname", 8);
	EXPECT_EQ(ubi_change_vtbl_record(d.ubi, 0, &r), 0);
	EXPECT_EQ(be32_to_cpu(d.ubi->vtbl[0].crc), vtbl_record_crc(&r));
	// A null record empties the slot, which is how a volume is removed from the table.
	EXPECT_EQ(ubi_change_vtbl_record(d.ubi, 1, nullptr), 0);
	// Runs the queued erasures. Without it, PEBs with older copies could still show their VID
	// headers and upset the count further down.
	ASSERT_EQ(d.settle(), 0);

	std::vector<int> after = layout_pebs(d);
	const struct ubi_volume *layout = d.ubi->volumes[d.ubi->vtbl_slots];
	for (int copy = 0; copy < 2; copy++) {
		// A copy is rewritten on another PEB and not in place, so the mapping has to follow it.
		EXPECT_NE(after[copy], before[copy]);
		EXPECT_EQ(layout->eba_tbl->entries[copy], after[copy]);
		EXPECT_EQ(memcmp(d.flash(after[copy], d.ubi->leb_start), d.ubi->vtbl, (size_t)d.ubi->vtbl_size), 0);
		const auto *vid = (const struct ubi_vid_hdr *)d.flash(after[copy], d.ubi->vid_hdr_offset);
		// copy_flag tells a later attach to check the data against data_size and data_crc, so that
		// a rewrite cut short by a power loss can be told from a complete one.
		EXPECT_EQ(vid->copy_flag, 1);
		EXPECT_EQ(vid->compat, UBI_COMPAT_REJECT);
		EXPECT_EQ(be32_to_cpu(vid->data_size), (u32)d.ubi->vtbl_size);
		EXPECT_EQ(be32_to_cpu(vid->data_crc), crc32_le(UBI_CRC32_INIT, d.ubi->vtbl, (size_t)d.ubi->vtbl_size));
	}
	// Every PEB that held an older copy was given back and erased.
	int layout_headers = 0;
	for (int pnum = 0; pnum < d.ubi->peb_count; pnum++) {
		const auto *vid = (const struct ubi_vid_hdr *)d.flash(pnum, d.ubi->vid_hdr_offset);
		// Unlike layout_pebs, this counts a header whatever its LEB number, so a leftover older
		// copy would push the total above 2.
		layout_headers += be32_to_cpu(vid->magic) == UBI_VID_HDR_MAGIC &&
				  be32_to_cpu(vid->vol_id) == UBI_LAYOUT_VOLUME_ID;
	}
	EXPECT_EQ(layout_headers, 2);

	d.detach();
	log.clear();
	ASSERT_EQ(d.attach(), 0) << log.joined();
	EXPECT_FALSE(log.contains("corrupted"));
	EXPECT_STREQ(d.ubi->volumes[0]->name, "newname");
	EXPECT_EQ(d.ubi->volumes[1], nullptr);
	// The removed volume's PEBs went to be erased.
	EXPECT_TRUE(ubi_all_bytes_are(d.flash(5, d.ubi->vid_hdr_offset), 0xFF, 64));
}

TEST_F(ubi_vtbl, renames_and_removals_reach_the_next_attach)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
	ASSERT_EQ(d.attach(), 0);
	// Descriptors and entries live on the stack and the list only links them, so nothing has to be
	// freed.
	struct ubi_volume_desc rootfs = {d.ubi->volumes[0], 0}, data = {d.ubi->volumes[1], 0};
	struct ubi_rename_entry rename = {.new_name_len = 2, .new_name = "fs", .desc = &rootfs};
	struct ubi_rename_entry removal = {.remove = 1, .desc = &data};
	LIST_HEAD(list);
	list_add_tail(&rename.list, &list);
	list_add_tail(&removal.list, &list);
	// The longer old name leaves no bytes behind.
	EXPECT_EQ(vtbl_rename_volumes(d.ubi, &list), 0);
	EXPECT_EQ(memcmp(d.ubi->vtbl[1].name, vtbl_empty_record.name, sizeof(vtbl_empty_record.name)), 0);
	// Writing "fs" over "rootfs" without clearing would leave "otfs" behind it. The 126 bytes
	// after the new name are the rest of the 128-byte field.
	EXPECT_TRUE(ubi_all_bytes_are(d.ubi->vtbl[0].name + 2, 0, 126));

	d.detach();
	log.clear();
	ASSERT_EQ(d.attach(), 0) << log.joined();
	EXPECT_FALSE(log.contains("corrupted"));
	// Detaching freed the old volume records, so this name can only have come from the table on
	// the flash.
	EXPECT_STREQ(d.ubi->volumes[0]->name, "fs");
	EXPECT_EQ(d.ubi->volumes[0]->name_len, 2);
	EXPECT_EQ(d.ubi->volumes[1], nullptr);
}

TEST_F(ubi_vtbl, a_table_written_at_attach_moves_on_after_eio_only)
{
	// One attempt and up to five retries are made, and only -EIO earns a retry: -EROFS ends the
	// attach after a single write.
	const struct {
		int failing;
		int err;
		int fault;
	} cases[] = {
		{5, 0, -EIO},    // the sixth attempt succeeds
		{6, -EIO, -EIO}, // six attempts, all failed
		{1, -EROFS, -EROFS},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		// The erased PEBs are taken in order: the first ones fail their VID header write.
		for (int pnum = 0; pnum < c.failing; pnum++)
			d.ram->write_faults[d.addr(pnum, d.ubi->vid_hdr_offset)] = c.fault;
		log.clear();
		EXPECT_EQ(d.attach(), c.err) << c.failing;
		size_t vid_writes = 0;
		// Counts attempts, failed ones included, by their offset within the PEB. EC headers are
		// written at offset 0 and so are left out.
		for (const auto &call : d.ram->calls)
			vid_writes += call.op == "write" && call.addr % d.ubi->peb_size == (u64)d.ubi->vid_hdr_offset;
		if (c.err) {
			// Compared only on failure, since a successful attach goes on to write the second copy
			// as well.
			EXPECT_EQ(vid_writes, (size_t)c.failing);
			continue;
		}
		// PEBs 0 to 4 refused the first copy, so it landed on 5 and the second copy took the next
		// one.
		EXPECT_EQ(layout_pebs(d), (std::vector<int>{5, 6}));
	}
}

} // namespace
