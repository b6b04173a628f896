// Eraseblock association and wear levelling over the RAM MTD model: LEB
// reads, writes, recovery and atomic changes; the choice of free PEBs, the
// protection queue, the mover, erase failures and the bad-PEB reserve, the
// background thread, a move that meets the LEB's writer, flushing and
// bit-flip checks; wear over many changes;
// power cuts during changes and moves, then a fresh attach.
#include <string>
#include <vector>

#include "ubi_test.h"
#include "support/ktask.h"

#include <zelvo/errno.h>
#include <zelvo/kthread.h>
#include <zelvo/err.h>

using namespace ubitest;

namespace {

struct ubi_eba_wl : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		device_model_init();
	}
	KlogCapture log;
	void SetUp() override { log.clear(); }
	// The layer's own consistency checks hold through every test.
	void TearDown() override { EXPECT_FALSE(log.contains("UBI assert failed")) << log.joined(); }
};

const u32 IMAGE_SEQ = 1592594996;

// Where wear levelling keeps the entry of a PEB.
std::string place(struct ubi_device *ubi, int pnum)
{
	struct ubi_wl_entry *e = ubi->peb_entries[pnum];
	if (!e)
		return "none";
	const struct {
		const char *name;
		struct rb_root *root;
	} trees[] = {{"used", &ubi->used}, {"free", &ubi->free}, {"scrub", &ubi->scrub}, {"erroneous", &ubi->erroneous}};
	for (const auto &t : trees)
		for (struct rb_node *n = rb_first(t.root); n; n = rb_next(n))
			if (rb_entry(n, struct ubi_wl_entry, link.rb) == e)
				return t.name;
	for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++) {
		struct ubi_wl_entry *p;
		list_for_each_entry(p, &ubi->prot_queue[i], link.list)
			if (p == e)
				return "protected";
	}
	return "elsewhere";
}

std::vector<int> free_ecs(struct ubi_device *ubi)
{
	std::vector<int> ecs;
	for (struct rb_node *n = rb_first(&ubi->free); n; n = rb_next(n))
		ecs.push_back(rb_entry(n, struct ubi_wl_entry, link.rb)->ec);
	return ecs;
}

// Erased PEBs with the given erase counters written in their EC headers.
void put_erased(device_under_test &d, int pnum, u64 ec)
{
	struct ubi_ec_hdr h = d.ec_hdr(ec);
	h.image_seq = cpu_to_be32(IMAGE_SEQ);
	d.seal(h);
	memset(d.flash(pnum), 0xFF, (size_t)d.ubi->peb_size);
	d.put_ec(pnum, h);
}

void set_ec(device_under_test &d, int pnum, u64 ec)
{
	auto *h = (struct ubi_ec_hdr *)d.flash(pnum);
	h->ec = cpu_to_be64(ec);
	d.seal(*h);
}

int count(const std::vector<std::string> &lines, const char *text)
{
	int n = 0;
	for (const auto &l : lines)
		n += l.find(text) != std::string::npos;
	return n;
}

// The NAND-like geometry with 16 eraseblocks: 11 free beside the image.
mtd_ram_geometry nand16()
{
	mtd_ram_geometry g = nand_geometry();
	g.size = 16 * 0x20000;
	return g;
}

struct ubi_volume *vol(device_under_test &d, int id) { return d.ubi->volumes[vol_id2idx(d.ubi, id)]; }

// The ubinize NOR image: volume 0 dynamic (5 LEBs, 3 written), volume 1 static (2 LEBs); PEBs 7-15 erased.
void load_nor(device_under_test &d)
{
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
	for (int pnum = 7; pnum < d.ubi->peb_count; pnum++)
		put_erased(d, pnum, 1);
}

std::vector<u8> leb(device_under_test &d, int vol_id, int lnum, int len, int check = 0, int *err = nullptr)
{
	std::vector<u8> buf((size_t)len);
	int e = ubi_eba_read_leb(d.ubi, vol(d, vol_id), lnum, buf.data(), 0, len, check);
	if (err)
		*err = e;
	else
		EXPECT_EQ(e, 0);
	return buf;
}

TEST_F(ubi_eba_wl, an_unmapped_dynamic_leb_reads_erased_without_touching_the_flash)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	load_nor(d);
	ASSERT_EQ(d.attach(), 0) << log.joined();
	ASSERT_FALSE(eba_leb_is_mapped(vol(d, 0), 4));
	size_t calls = d.ram->calls.size();
	std::vector<u8> buf = leb(d, 0, 4, 1000);
	EXPECT_TRUE(ubi_all_bytes_are(buf.data(), 0xFF, 1000));
	EXPECT_EQ(d.ram->calls.size(), calls);
	// A mapped LEB reads what ubinize put there.
	buf = leb(d, 0, 0, 10);
	EXPECT_EQ(memcmp(buf.data(), "0123456789", 10), 0);
}

TEST_F(ubi_eba_wl, writes_unmaps_and_changes_give_the_headers_of_their_kind)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	load_nor(d);
	ASSERT_EQ(d.attach(), 0) << log.joined();
	struct ubi_volume *v = vol(d, 0);
	unsigned long long sqnum = d.ubi->global_sqnum;

	// First write to an unmapped dynamic LEB: a plain header, then the data at the offset.
	ASSERT_EQ(eba_write_leb(d.ubi, v, 4, "abcd", 100, 4), 0);
	int pnum = v->eba_tbl->entries[4];
	ASSERT_GE(pnum, 0);
	const auto *vid = (const struct ubi_vid_hdr *)d.flash(pnum, d.ubi->vid_hdr_offset);
	EXPECT_EQ(vid->vol_type, UBI_VID_DYNAMIC);
	EXPECT_EQ(vid->copy_flag, 0);
	EXPECT_EQ(vid->data_size, 0u);
	EXPECT_EQ(vid->data_crc, 0u);
	EXPECT_EQ(be64_to_cpu(vid->sqnum), sqnum);
	EXPECT_EQ(be32_to_cpu(vid->lnum), 4u);
	EXPECT_EQ(memcmp(d.flash(pnum, d.ubi->leb_start + 100), "abcd", 4), 0);
	EXPECT_EQ(place(d.ubi, pnum), "protected");

	// An atomic change: a new PEB with a copy header; the old PEB is erased.
	ASSERT_EQ(eba_atomic_leb_change(d.ubi, v, 4, "xyz", 3), 0);
	int pnum2 = v->eba_tbl->entries[4];
	EXPECT_NE(pnum2, pnum);
	vid = (const struct ubi_vid_hdr *)d.flash(pnum2, d.ubi->vid_hdr_offset);
	EXPECT_EQ(vid->copy_flag, 1);
	EXPECT_EQ(be32_to_cpu(vid->data_size), 3u);
	EXPECT_EQ(be32_to_cpu(vid->data_crc), crc32_le(UBI_CRC32_INIT, "xyz", 3));
	EXPECT_EQ(be64_to_cpu(vid->sqnum), sqnum + 1);
	ASSERT_EQ(d.settle(), 0);
	EXPECT_EQ(place(d.ubi, pnum), "free");

	// A change of 0 bytes: mapped to a fresh PEB holding a plain header and nothing else.
	ASSERT_EQ(eba_atomic_leb_change(d.ubi, v, 4, nullptr, 0), 0);
	int pnum3 = v->eba_tbl->entries[4];
	ASSERT_GE(pnum3, 0);
	EXPECT_NE(pnum3, pnum2);
	vid = (const struct ubi_vid_hdr *)d.flash(pnum3, d.ubi->vid_hdr_offset);
	EXPECT_EQ(vid->copy_flag, 0);
	EXPECT_EQ(vid->data_size, 0u);
	EXPECT_TRUE(ubi_all_bytes_are(d.flash(pnum3, d.ubi->leb_start), 0xFF, d.ubi->leb_size));

	// Unmapping gives the PEB back; the LEB reads erased again.
	ASSERT_EQ(eba_unmap_leb(d.ubi, v, 4), 0);
	EXPECT_FALSE(eba_leb_is_mapped(v, 4));
	ASSERT_EQ(d.settle(), 0);
	EXPECT_EQ(place(d.ubi, pnum3), "free");
	EXPECT_EQ(d.ubi->ltree.node, nullptr) << "no LEB lock outlives its users";

	// Read-only mode refuses every change and keeps reads.
	ubi_set_ro_mode(d.ubi);
	EXPECT_EQ(eba_write_leb(d.ubi, v, 4, "a", 0, 1), -EROFS);
	EXPECT_EQ(eba_unmap_leb(d.ubi, v, 0), -EROFS);
	EXPECT_EQ(eba_atomic_leb_change(d.ubi, v, 0, "a", 1), -EROFS);
	EXPECT_EQ(ubi_eba_write_leb_st(d.ubi, vol(d, 1), 1, "a", 1, 2), -EROFS);
	leb(d, 0, 0, 10);
}

TEST_F(ubi_eba_wl, a_leb_on_the_first_peb_is_written_and_read_there)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	load_nor(d);
	// A LEB of volume 0 whose end is still erased changes places with what PEB 0 held.
	const int at = d.ubi->leb_size - 64;
	int from = -1, lnum = -1;
	for (int pnum = 1; pnum < 7 && from < 0; pnum++) {
		const auto *vid = (const struct ubi_vid_hdr *)d.flash(pnum, d.ubi->vid_hdr_offset);
		if (be32_to_cpu(vid->magic) == UBI_VID_HDR_MAGIC && !vid->vol_id &&
		    ubi_all_bytes_are(d.flash(pnum, d.ubi->leb_start + at), 0xFF, 64)) {
			from = pnum;
			lnum = (int)be32_to_cpu(vid->lnum);
		}
	}
	ASSERT_GT(from, 0);
	std::vector<u8> keep(d.flash(0, 0), d.flash(0, 0) + d.ubi->peb_size);
	memcpy(d.flash(0, 0), d.flash(from, 0), (size_t)d.ubi->peb_size);
	memcpy(d.flash(from, 0), keep.data(), keep.size());
	ASSERT_EQ(d.attach(), 0) << log.joined();
	struct ubi_volume *v = vol(d, 0);
	ASSERT_EQ(v->eba_tbl->entries[lnum], 0);
	ASSERT_EQ(eba_write_leb(d.ubi, v, lnum, "abcd", at, 4), 0);
	EXPECT_EQ(v->eba_tbl->entries[lnum], 0) << "no new PEB for a mapped LEB";
	EXPECT_EQ(memcmp(d.flash(0, d.ubi->leb_start + at), "abcd", 4), 0);
	// And reads come from it too.
	char back[4] = {};
	ASSERT_EQ(ubi_eba_read_leb(d.ubi, v, lnum, back, at, 4, 0), 0);
	EXPECT_EQ(memcmp(back, "abcd", 4), 0);
}

TEST_F(ubi_eba_wl, a_static_write_carries_the_used_count_and_the_crc_of_the_unrounded_data)
{
	device_under_test d(mtd_ram::NAND, nand16());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NAND), 5u);
	ASSERT_EQ(d.attach(), 0) << log.joined();
	struct ubi_volume *v = vol(d, 1);
	ASSERT_EQ(eba_unmap_leb(d.ubi, v, 0), 0);
	std::vector<u8> buf(2048, 0xFF);
	memcpy(buf.data(), "static", 6);
	ASSERT_EQ(ubi_eba_write_leb_st(d.ubi, v, 0, buf.data(), 6, 1), 0);
	int pnum = v->eba_tbl->entries[0];
	const auto *vid = (const struct ubi_vid_hdr *)d.flash(pnum, d.ubi->vid_hdr_offset);
	EXPECT_EQ(vid->vol_type, UBI_VID_STATIC);
	EXPECT_EQ(be32_to_cpu(vid->data_size), 6u);
	EXPECT_EQ(be32_to_cpu(vid->used_ebs), 1u);
	EXPECT_EQ(be32_to_cpu(vid->data_crc), crc32_le(UBI_CRC32_INIT, "static", 6));
	std::vector<u8> back = leb(d, 1, 0, 6, 1);
	EXPECT_EQ(memcmp(back.data(), "static", 6), 0);
}

TEST_F(ubi_eba_wl, static_reads_check_the_crc_force_it_after_ecc_errors_and_scrub)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	load_nor(d);
	ASSERT_EQ(d.attach(), 0) << log.joined();
	struct ubi_volume *v = vol(d, 1);
	int pnum = v->eba_tbl->entries[1];
	int len = v->last_eb_bytes;

	// The data reads uncorrectable through all of ubi_io_read's tries, then well.
	d.ram->read_faults[d.addr(pnum, d.ubi->leb_start)] = {.err = -EBADMSG, .times = 4};
	log.clear();
	int err;
	std::vector<u8> buf = leb(d, 1, 1, len, 0, &err);
	EXPECT_EQ(err, 0) << log.joined();
	EXPECT_TRUE(log.contains("ubi0: force data checking"));
	EXPECT_TRUE(log.contains("ubi0: schedule PEB " + std::to_string(pnum) + " for scrubbing"));
	EXPECT_EQ(buf[0], 'a' + (char)(v->usable_leb_size % 10));
	EXPECT_EQ(place(d.ubi, pnum), "scrub");
	// The mover takes the data elsewhere; the volume reads the same.
	ASSERT_EQ(d.settle(), 0);
	EXPECT_TRUE(log.contains("scrubbed PEB " + std::to_string(pnum) + " (LEB 1:1), data moved to PEB"));
	EXPECT_NE(v->eba_tbl->entries[1], pnum);
	EXPECT_EQ(leb(d, 1, 1, len, 1), buf);

	// A changed byte: the CRC check refuses it, and the volume check calls it corrupted.
	pnum = v->eba_tbl->entries[1];
	d.flash(pnum, d.ubi->leb_start)[5] ^= 1;
	log.clear();
	leb(d, 1, 1, len, 1, &err);
	EXPECT_EQ(err, -EBADMSG);
	u32 good = be32_to_cpu(((const struct ubi_vid_hdr *)d.flash(pnum, d.ubi->vid_hdr_offset))->data_crc);
	char line[96];
	snprintf(line, sizeof(line), "CRC error: calculated %#08x, must be %#08x",
		 crc32_le(UBI_CRC32_INIT, d.flash(pnum, d.ubi->leb_start), (size_t)len), good);
	EXPECT_TRUE(log.contains(line)) << log.joined();
	EXPECT_EQ(ubi_volume_check_data(d.ubi, 1), 1);
	d.flash(pnum, d.ubi->leb_start)[5] ^= 1;
	EXPECT_EQ(ubi_volume_check_data(d.ubi, 1), 0);
	EXPECT_EQ(ubi_volume_check_data(d.ubi, 0), 0);
	// Unchecked reads do not look at the CRC.
	d.flash(pnum, d.ubi->leb_start)[5] ^= 1;
	leb(d, 1, 1, len, 0);

	// Uncorrectable at every try and changed: an unchecked read turns
	// checked, takes the header's CRC and refuses the data.
	d.ram->read_faults[d.addr(pnum, d.ubi->leb_start)] = {.err = -EBADMSG};
	log.clear();
	leb(d, 1, 1, len, 0, &err);
	EXPECT_EQ(err, -EBADMSG);
	EXPECT_TRUE(log.contains("ubi0: force data checking"));
	EXPECT_TRUE(log.contains(line)) << log.joined();
	d.ram->read_faults.clear();
}

TEST_F(ubi_eba_wl, write_failures_try_four_fresh_pebs_then_switch_to_read_only)
{
	device_under_test d(mtd_ram::NAND, nand16());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NAND), 5u);
	ASSERT_EQ(d.attach(), 0) << log.joined();
	// LEB 2 of the NAND volume is unmapped. Every free PEB refuses its VID header.
	for (int pnum = 0; pnum < d.ubi->peb_count; pnum++)
		if (place(d.ubi, pnum) == "free")
			d.ram->write_faults[d.addr(pnum, d.ubi->vid_hdr_aloffset)] = -EIO;
	log.clear();
	EXPECT_EQ(eba_write_leb(d.ubi, vol(d, 0), 2, "abc", 0, 3), -EIO);
	EXPECT_EQ(count(log.texts(), "ubi0: try another PEB"), 4) << log.joined();
	EXPECT_TRUE(d.ubi->ro_mode);
	EXPECT_FALSE(eba_leb_is_mapped(vol(d, 0), 2));
}

TEST_F(ubi_eba_wl, a_failed_write_into_a_mapped_leb_moves_its_data_to_a_fresh_peb)
{
	device_under_test d(mtd_ram::NAND, nand16());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NAND), 5u);
	ASSERT_EQ(d.attach(), 0) << log.joined();
	struct ubi_volume *v = vol(d, 0);
	std::vector<u8> first(2048, 'A'), second(2048, 'B');
	ASSERT_EQ(eba_write_leb(d.ubi, v, 2, first.data(), 0, 2048), 0);
	int old = v->eba_tbl->entries[2];
	d.ram->write_faults[d.addr(old, d.ubi->leb_start + 2048)] = -EIO;
	log.clear();
	ASSERT_EQ(eba_write_leb(d.ubi, v, 2, second.data(), 2048, 2048), 0) << log.joined();
	int now = v->eba_tbl->entries[2];
	EXPECT_NE(now, old);
	char line[80];
	snprintf(line, sizeof(line), "ubi0: recover PEB %d, move data to PEB %d", old, now);
	EXPECT_TRUE(log.contains(line)) << log.joined();
	EXPECT_TRUE(log.contains("ubi0: data was successfully recovered"));
	const auto *vid = (const struct ubi_vid_hdr *)d.flash(now, d.ubi->vid_hdr_offset);
	EXPECT_EQ(vid->copy_flag, 1);
	EXPECT_EQ(be32_to_cpu(vid->data_size), 4096u);
	std::vector<u8> both = first;
	both.insert(both.end(), second.begin(), second.end());
	EXPECT_EQ(be32_to_cpu(vid->data_crc), crc32_le(UBI_CRC32_INIT, both.data(), 4096));
	EXPECT_EQ(leb(d, 0, 2, 4096), both);
	EXPECT_FALSE(d.ubi->ro_mode);
}

TEST_F(ubi_eba_wl, a_mapped_leb_whose_recovery_keeps_failing_is_tried_four_times)
{
	device_under_test d(mtd_ram::NAND, nand16());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NAND), 5u);
	ASSERT_EQ(d.attach(), 0) << log.joined();
	struct ubi_volume *v = vol(d, 0);
	std::vector<u8> first(2048, 'A'), second(2048, 'B');
	ASSERT_EQ(eba_write_leb(d.ubi, v, 2, first.data(), 0, 2048), 0);
	int old = v->eba_tbl->entries[2];
	d.ram->write_faults[d.addr(old, d.ubi->leb_start + 2048)] = -EIO;
	for (int pnum = 0; pnum < d.ubi->peb_count; pnum++)
		if (place(d.ubi, pnum) == "free")
			d.ram->write_faults[d.addr(pnum, d.ubi->vid_hdr_aloffset)] = -EIO;
	log.clear();
	EXPECT_EQ(eba_write_leb(d.ubi, v, 2, second.data(), 2048, 2048), -EIO);
	EXPECT_EQ(count(log.texts(), "ubi0: try again"), 4) << log.joined();
	EXPECT_EQ(v->eba_tbl->entries[2], old);
}

TEST_F(ubi_eba_wl, a_copy_of_an_erased_dynamic_leb_writes_only_the_header_as_read)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	load_nor(d);
	ASSERT_EQ(d.attach(), 0) << log.joined();
	struct ubi_volume *v = vol(d, 0);
	// A LEB that was written with a copy header, then only 0xFF bytes of data.
	ASSERT_EQ(eba_atomic_leb_change(d.ubi, v, 4, "\xff\xff", 2), 0);
	int from = v->eba_tbl->entries[4];
	struct ubi_vid_hdr before = *(const struct ubi_vid_hdr *)d.flash(from, d.ubi->vid_hdr_offset);
	EXPECT_EQ(before.copy_flag, 1);

	int to = ubi_wl_get_peb(d.ubi);
	ASSERT_GE(to, 0);
	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(d.ubi, GFP_KERNEL);
	ASSERT_EQ(ubi_io_read_vid_hdr(d.ubi, from, vidb, 0), 0);
	mutex_lock(&d.ubi->move_mutex);
	EXPECT_EQ(ubi_eba_copy_leb(d.ubi, from, to, vidb), 0);
	mutex_unlock(&d.ubi->move_mutex);
	up_read(&d.ubi->fm_eba_sem);
	ubi_vid_buf_free(vidb);
	EXPECT_EQ(v->eba_tbl->entries[4], to);
	const auto *after = (const struct ubi_vid_hdr *)d.flash(to, d.ubi->vid_hdr_offset);
	EXPECT_EQ(after->copy_flag, before.copy_flag);
	EXPECT_EQ(after->data_size, before.data_size);
	EXPECT_EQ(after->data_crc, before.data_crc);
	EXPECT_GT(be64_to_cpu(after->sqnum), be64_to_cpu(before.sqnum));
	EXPECT_TRUE(ubi_all_bytes_are(d.flash(to, d.ubi->leb_start), 0xFF, d.ubi->leb_size));

	// A copy of written data keeps the bytes up to the last non-0xFF one, rounded to the I/O unit.
	ASSERT_EQ(eba_atomic_leb_change(d.ubi, v, 3, "data\xff\xff", 6), 0);
	from = v->eba_tbl->entries[3];
	to = ubi_wl_get_peb(d.ubi);
	vidb = ubi_vid_buf_alloc(d.ubi, GFP_KERNEL);
	ASSERT_EQ(ubi_io_read_vid_hdr(d.ubi, from, vidb, 0), 0);
	EXPECT_EQ(ubi_eba_copy_leb(d.ubi, from, to, vidb), 0);
	up_read(&d.ubi->fm_eba_sem);
	ubi_vid_buf_free(vidb);
	after = (const struct ubi_vid_hdr *)d.flash(to, d.ubi->vid_hdr_offset);
	EXPECT_EQ(be32_to_cpu(after->data_size), 4u);
	EXPECT_EQ(be32_to_cpu(after->data_crc), crc32_le(UBI_CRC32_INIT, "data", 4));

	// A target whose data cannot be written is the target's fault, not a read error.
	from = v->eba_tbl->entries[3];
	to = ubi_wl_get_peb(d.ubi);
	ASSERT_GE(to, 0);
	d.ram->write_faults[(u64)to * d.ubi->peb_size + d.ubi->leb_start] = -EIO;
	vidb = ubi_vid_buf_alloc(d.ubi, GFP_KERNEL);
	ASSERT_EQ(ubi_io_read_vid_hdr(d.ubi, from, vidb, 0), 0);
	EXPECT_EQ(ubi_eba_copy_leb(d.ubi, from, to, vidb), MOVE_TARGET_WR_ERR);
	up_read(&d.ubi->fm_eba_sem);
	ubi_vid_buf_free(vidb);
	d.ram->write_faults.clear();
	EXPECT_EQ(v->eba_tbl->entries[3], from) << "the LEB stays where it was";

	// A header naming a LEB past the volume's table, or no volume at all, cancels the copy.
	const struct {
		int vol_id, lnum;
	} strays[] = {{0, 5}, {0, 1 << 30}, {0, -1}, {77, 0}, {-5, 0}};
	for (const auto &c : strays) {
		vidb = ubi_vid_buf_alloc(d.ubi, GFP_KERNEL);
		vidb->hdr->vol_type = UBI_VID_DYNAMIC;
		vidb->hdr->vol_id = cpu_to_be32((u32)c.vol_id);
		vidb->hdr->lnum = cpu_to_be32((u32)c.lnum);
		down_read(&d.ubi->fm_eba_sem);
		EXPECT_EQ(ubi_eba_copy_leb(d.ubi, from, to, vidb), MOVE_CANCEL_RACE) << c.vol_id << ":" << c.lnum;
		up_read(&d.ubi->fm_eba_sem);
		ubi_vid_buf_free(vidb);
	}
}

TEST_F(ubi_eba_wl, the_bad_peb_reserve_warns_when_short_unless_the_flash_is_old)
{
	const struct {
		u64 sqnum;
		bool warned;
	} cases[] = {{100, true}, {262145, false}};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NAND, nand16());
		ASSERT_EQ(load_image(d, UBI_VOLUMES_NAND), 5u);
		if (c.sqnum > 1000) {
			auto *vid = (struct ubi_vid_hdr *)d.flash(0, d.ubi->vid_hdr_offset);
			vid->sqnum = cpu_to_be64(c.sqnum);
			d.seal(*vid);
		}
		// Wanted 20, more than are available; what is available is more than max(20 / 10, 1).
		d.ubi->bad_peb_limit = 20;
		log.clear();
		ASSERT_EQ(d.attach(), 0) << log.joined();
		EXPECT_GT(d.ubi->beb_rsvd_pebs, 2);
		EXPECT_EQ(log.contains("cannot reserve enough PEBs for bad PEB handling, reserved " +
				       std::to_string(d.ubi->beb_rsvd_pebs) + ", need 20"),
			  c.warned)
			<< c.sqnum << log.joined();
		EXPECT_EQ(d.ubi->avail_pebs, 0);
	}
}

// Attaches flash whose free PEBs carry these erase counters (the image's PEBs keep theirs).
void attach_with_free(device_under_test &d, const std::vector<u64> &ecs, u64 used_ec = 1)
{
	load_nor(d);
	for (int pnum = 0; pnum < 7; pnum++)
		set_ec(d, pnum, used_ec);
	for (size_t i = 0; i < ecs.size(); i++)
		put_erased(d, 7 + (int)i, ecs[i]);
	ASSERT_EQ(ubi_attach_scan(d.ubi, 0), 0);
}

TEST_F(ubi_eba_wl, writers_get_the_middle_free_peb_or_a_less_worn_one_when_wear_spreads)
{
	const struct {
		std::vector<u64> ecs;
		int want_ec;
	} cases[] = {
		// Span 8191: the root of the tree of 9.
		{{10, 20, 30, 40, 50, 60, 70, 80, 8201}, 40},
		// Span 8192: the most worn below 10 + 4096, far from the root.
		{{10, 20, 30, 4105, 4106, 5000, 6000, 7000, 8202}, 4105},
		{{10, 20, 30, 40, 50, 60, 70, 4105, 8202}, 4105},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		attach_with_free(d, c.ecs);
		EXPECT_EQ(free_ecs(d.ubi).size(), 9u);
		int pnum = ubi_wl_get_peb(d.ubi);
		up_read(&d.ubi->fm_eba_sem);
		ASSERT_GE(pnum, 0);
		EXPECT_EQ(d.ubi->peb_entries[pnum]->ec, c.want_ec);
		EXPECT_EQ(place(d.ubi, pnum), "protected");
	}
}

TEST_F(ubi_eba_wl, levelling_starts_at_a_difference_of_the_threshold)
{
	for (u64 free_ec : {4195u, 4196u}) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		attach_with_free(d, std::vector<u64>(9, free_ec), 100);
		EXPECT_EQ(d.ubi->wl_work_queued, free_ec == 4196) << free_ec;
		if (!d.ubi->wl_work_queued)
			continue;
		// The move takes the least worn used PEB's data to the worn free PEB.
		int least = -1;
		for (int pnum = 0; pnum < 7; pnum++)
			if (place(d.ubi, pnum) == "used" && (least < 0 || d.ubi->peb_entries[pnum]->ec < 100))
				least = least < 0 ? pnum : least;
		ASSERT_EQ(d.settle(), 0) << log.joined();
		EXPECT_EQ(d.ubi->peb_entries[least]->ec, 101) << "the source was erased";
		EXPECT_EQ(place(d.ubi, least), "free");
	}
}

TEST_F(ubi_eba_wl, a_peb_handed_out_stays_protected_for_ten_erasures)
{
	// Handed out with the queue's head at each place it may stand.
	for (int head = 0; head < UBI_PROT_QUEUE_LEN; head++) {
		SCOPED_TRACE(head);
		device_under_test d(mtd_ram::NOR, {.size = 32 * 0x1000, .erasesize = 0x1000});
		ASSERT_EQ(d.attach(), 0) << log.joined();
		struct ubi_volume *layout = vol(d, UBI_LAYOUT_VOLUME_ID);
		// Each change gives one PEB back and erases it.
		auto erase_one = [&] {
			ASSERT_EQ(eba_atomic_leb_change(d.ubi, layout, 0, d.ubi->vtbl, d.ubi->vtbl_size), 0);
			ASSERT_EQ(d.settle(), 0);
		};
		while (d.ubi->prot_queue_head != head)
			erase_one();
		int pnum = ubi_wl_get_peb(d.ubi);
		up_read(&d.ubi->fm_eba_sem);
		// Protected before each of the ten: still so after the ninth.
		for (int erasures = 1; erasures <= 10; erasures++) {
			EXPECT_EQ(place(d.ubi, pnum), "protected") << erasures;
			erase_one();
		}
		EXPECT_EQ(place(d.ubi, pnum), "used");
		if (head)
			continue;
		ASSERT_EQ(ubi_wl_put_peb(d.ubi, 0, 0, pnum, 0), 0);
		EXPECT_EQ(place(d.ubi, pnum), "elsewhere") << "an erase job holds it";
		ASSERT_EQ(d.settle(), 0);
		EXPECT_EQ(place(d.ubi, pnum), "free");
	}
}

TEST_F(ubi_eba_wl, the_move_target_put_back_is_only_marked)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	load_nor(d);
	ASSERT_EQ(d.attach(), 0);
	int pnum = vol(d, 0)->eba_tbl->entries[0];
	int works = d.ubi->work_count;
	d.ubi->moving_to = d.ubi->peb_entries[pnum];
	EXPECT_EQ(ubi_wl_put_peb(d.ubi, 0, 0, pnum, 0), 0);
	EXPECT_TRUE(d.ubi->moving_to_put);
	EXPECT_EQ(d.ubi->work_count, works);
	EXPECT_EQ(place(d.ubi, pnum), "used") << "left where it was, for the mover";
	d.ubi->moving_to = nullptr;
	d.ubi->moving_to_put = 0;
	// A PEB without entry (retired) is accepted silently.
	d.ubi->peb_entries[3] = nullptr;
	EXPECT_EQ(ubi_wl_put_peb(d.ubi, 0, 0, 3, 0), 0);
	d.ubi->peb_entries[3] = (struct ubi_wl_entry *)kmem_cache_zalloc(ubi_wl_entry_slab, GFP_KERNEL);
}

TEST_F(ubi_eba_wl, erase_failures_retire_the_peb_or_switch_to_read_only)
{
	// NOR flash has no bad blocks.
	{
		device_under_test d(mtd_ram::NOR, nor_geometry());
		load_nor(d);
		ASSERT_EQ(d.attach(), 0);
		int pnum = vol(d, 0)->eba_tbl->entries[0];
		d.ram->erase_fail_at = d.addr(pnum);
		log.clear();
		ASSERT_EQ(eba_unmap_leb(d.ubi, vol(d, 0), 0), 0);
		EXPECT_EQ(d.settle(), -EIO);
		EXPECT_TRUE(log.contains("bad physical eraseblock " + std::to_string(pnum) + " detected")) << log.joined();
		EXPECT_TRUE(d.ubi->ro_mode);
	}
	// NAND: an empty reserve takes an available PEB; a reserve pays itself.
	const struct {
		int reserve, avail;
		const char *line;
	} cases[] = {
		{0, 3, "no PEBs in the reserved pool, used an available PEB"},
		{2, 0, "1 PEBs left in the reserve"},
		{1, 0, "last PEB from the reserve was used"},
		{0, 0, "no reserved/available physical eraseblocks"},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NAND, nand16());
		ASSERT_EQ(load_image(d, UBI_VOLUMES_NAND), 5u);
		ASSERT_EQ(d.attach(), 0);
		d.ubi->beb_rsvd_pebs = c.reserve;
		d.ubi->avail_pebs = c.avail;
		int good = d.ubi->good_peb_count;
		int pnum = vol(d, 0)->eba_tbl->entries[0];
		d.ram->erase_fail_at = d.addr(pnum);
		log.clear();
		ASSERT_EQ(eba_unmap_leb(d.ubi, vol(d, 0), 0), 0);
		bool retired = c.reserve || c.avail;
		EXPECT_EQ(d.settle(), retired ? 0 : -EIO);
		EXPECT_TRUE(log.contains(c.line)) << c.line << log.joined();
		EXPECT_EQ(d.ubi->ro_mode, !retired);
		EXPECT_EQ(d.ubi->peb_entries[pnum], nullptr);
		if (!retired)
			continue;
		EXPECT_TRUE(log.contains("mark PEB " + std::to_string(pnum) + " as bad"));
		EXPECT_EQ(d.ubi->good_peb_count, good - 1);
		EXPECT_EQ(d.ubi->bad_peb_count, 1);
		EXPECT_EQ(d.ubi->avail_pebs, c.avail ? c.avail - 1 : 0);
		EXPECT_EQ(d.ubi->beb_rsvd_pebs, c.reserve ? c.reserve - 1 : 0);
		EXPECT_TRUE(d.ram->bad.count((u32)pnum));
	}
}

TEST_F(ubi_eba_wl, passing_erase_failures_are_queued_again)
{
	for (int err : {-EINTR, -EAGAIN, -ENOMEM, -EBUSY}) {
		SCOPED_TRACE(err);
		device_under_test d(mtd_ram::NOR, nor_geometry());
		load_nor(d);
		ASSERT_EQ(d.attach(), 0);
		int pnum = vol(d, 0)->eba_tbl->entries[0];
		d.ram->erase_fail_at = d.addr(pnum);
		d.ram->erase_fail_err = err;
		ASSERT_EQ(eba_unmap_leb(d.ubi, vol(d, 0), 0), 0);
		EXPECT_EQ(d.settle(), err);
		EXPECT_FALSE(d.ubi->ro_mode);
		ASSERT_NE(d.ubi->peb_entries[pnum], nullptr);
		EXPECT_EQ(d.ubi->work_count, 1) << "the erase waits for another try";
		// The trouble passes: the next try erases it.
		d.ram->erase_fail_at = MTD_FAIL_ADDR_UNKNOWN;
		EXPECT_EQ(d.settle(), 0);
		EXPECT_EQ(place(d.ubi, pnum), "free");
	}
}

TEST_F(ubi_eba_wl, an_update_cut_at_its_first_erase_leaves_the_marker_set)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	load_nor(d);
	ASSERT_EQ(d.attach(), 0);
	struct ubi_volume *v = vol(d, 0);
	ASSERT_EQ(v->upd_marker, 0);
	// The power goes when the first LEB's PEB is erased: nothing later reaches the flash.
	int first = v->eba_tbl->entries[0];
	ASSERT_GE(first, 0);
	d.ram->erase_fail_at = d.addr(first);
	EXPECT_LT(ubi_start_update(d.ubi, v, 1000), 0);
	d.ram->erase_fail_at = MTD_FAIL_ADDR_UNKNOWN;
	vfree(v->upd_buf);
	v->upd_buf = nullptr;
	v->updating = 0;
	d.detach();
	ASSERT_EQ(d.attach(), 0) << log.joined();
	EXPECT_EQ(vol(d, 0)->upd_marker, 1) << "the update was begun and never finished";
	EXPECT_EQ(d.ubi->vtbl[0].upd_marker, 1);
}

int failing_job(struct ubi_device *, struct ubi_work *wrk, int shutdown)
{
	kfree(wrk);
	return shutdown ? 0 : -EIO;
}

TEST_F(ubi_eba_wl, the_background_thread_tolerates_33_failures_and_stops_at_the_34th)
{
	ktest_sched_boot();
	ktest_kthreadd_start();
	device_under_test d(mtd_ram::NOR, nor_geometry());
	ASSERT_EQ(d.attach(), 0);
	for (int i = 0; i < 40; i++) {
		auto *wrk = (struct ubi_work *)kzalloc(sizeof(struct ubi_work), GFP_KERNEL);
		wrk->handler = failing_job;
		list_add_tail(&wrk->link, &d.ubi->work_list);
		d.ubi->work_count += 1;
	}
	d.ubi->thread_enabled = 1;
	struct task_struct *t = kthread_run(ubi_bg_thread, d.ubi, "%s", d.ubi->bgt_name);
	ASSERT_FALSE(IS_ERR(t));
	for (int i = 0; i < 1000 && d.ubi->thread_enabled; i++)
		ktest_run_tasks();
	EXPECT_FALSE(d.ubi->thread_enabled);
	EXPECT_TRUE(d.ubi->ro_mode);
	EXPECT_EQ(d.ubi->work_count, 40 - 34);
	EXPECT_EQ(count(log.texts(), "ubi_bgt0d: work failed with error code -5"), 34);
	EXPECT_TRUE(log.contains("ubi0: ubi_bgt0d: 32 consecutive failures"));
	EXPECT_TRUE(log.contains("background thread \"ubi_bgt0d\" started"));
	kthread_stop(t);
}

TEST_F(ubi_eba_wl, the_background_thread_erases_what_is_given_back)
{
	ktest_sched_boot();
	ktest_kthreadd_start();
	device_under_test d(mtd_ram::NOR, nor_geometry());
	load_nor(d);
	ASSERT_EQ(d.attach(), 0);
	d.ubi->thread_enabled = 1;
	struct task_struct *t = kthread_run(ubi_bg_thread, d.ubi, "%s", d.ubi->bgt_name);
	ASSERT_FALSE(IS_ERR(t));
	d.ubi->bgt_thread = t;
	int pnum = vol(d, 0)->eba_tbl->entries[0];
	ASSERT_EQ(eba_unmap_leb(d.ubi, vol(d, 0), 0), 0);
	for (int i = 0; i < 1000 && place(d.ubi, pnum) != "free"; i++)
		ktest_run_tasks();
	EXPECT_EQ(place(d.ubi, pnum), "free");
	EXPECT_EQ(d.ubi->work_count, 0);
	kthread_stop(t);
	d.ubi->bgt_thread = nullptr;
	EXPECT_FALSE(d.ubi->thread_enabled);
}

// With the general self-checks on, a PEB whose erase counter on flash runs
// ahead of the one kept in memory is not erased: the device turns read-only.
TEST_F(ubi_eba_wl, an_erase_whose_counter_check_fails_is_not_done)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	load_nor(d);
	ASSERT_EQ(d.attach(), 0);
	int pnum = vol(d, 0)->eba_tbl->entries[0];
	ASSERT_GE(pnum, 0);
	d.put_ec(pnum, d.ec_hdr(d.ubi->peb_entries[pnum]->ec + 2));
	d.ubi->dbg.chk_gen = 1;
	ASSERT_EQ(eba_unmap_leb(d.ubi, vol(d, 0), 0), 0);
	ubi_wl_flush(d.ubi, UBI_UNKNOWN, UBI_UNKNOWN);
	d.ubi->dbg.chk_gen = 0;
	EXPECT_TRUE(log.contains("failed to erase PEB " + std::to_string(pnum) + ", error -22")) << log.joined();
	EXPECT_TRUE(d.ubi->ro_mode);
	EXPECT_NE(place(d.ubi, pnum), "free");
}

// The mover's reads of one PEB's VID header, watched: the first one lets
// the other tasks run (as a preemption there would), and past a bound the
// device is made read-only, which sends the background thread to sleep, so
// that a mover retrying for ever fails the test at once.
struct vid_read_watch {
	struct ubi_device *ubi = nullptr;
	struct task_struct *mover = nullptr;
	u64 addr = 0;
	int reads = 0;
	int (*read)(struct mtd_info *, loff_t, size_t, size_t *, u8 *) = nullptr;
} watch;

int watched_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	if (current == watch.mover && (u64)from == watch.addr) {
		watch.reads += 1;
		if (watch.reads == 1)
			yield();
		else if (watch.reads > 20)
			watch.ubi->ro_mode = 1;
	}
	return watch.read(mtd, from, len, retlen, buf);
}

// Attached with one move queued whose source is the PEB of LEB 0 of volume
// 0 (the least worn), LEB 0 locked for writing by the caller if asked, the
// background thread started and the mover's reads of that PEB's VID header
// watched; the source PEB.
int attach_to_move_leb0(device_under_test &d, struct task_struct **bgt, bool hold_leb0 = false)
{
	load_nor(d);
	int src = -1;
	for (int pnum = 0; pnum < 7; pnum++) {
		const auto *vh = (const struct ubi_vid_hdr *)d.flash(pnum, d.ubi->vid_hdr_offset);
		bool leb0 = be32_to_cpu(vh->magic) == UBI_VID_HDR_MAGIC && be32_to_cpu(vh->vol_id) == 0 &&
			    be32_to_cpu(vh->lnum) == 0;
		set_ec(d, pnum, leb0 ? 1 : 100);
		src = leb0 ? pnum : src;
	}
	for (int pnum = 7; pnum < d.ubi->peb_count; pnum++)
		put_erased(d, pnum, 5000);
	EXPECT_EQ(ubi_attach_scan(d.ubi, 0), 0);
	EXPECT_TRUE(d.ubi->wl_work_queued);
	EXPECT_EQ(vol(d, 0)->eba_tbl->entries[0], src);
	if (hold_leb0)
		EXPECT_EQ(leb_write_lock(d.ubi, 0, 0), 0);
	d.ubi->thread_enabled = 1;
	*bgt = kthread_run(ubi_bg_thread, d.ubi, "%s", d.ubi->bgt_name);
	EXPECT_FALSE(IS_ERR(*bgt));
	d.ubi->bgt_thread = *bgt;
	watch = {d.ubi, *bgt, (u64)src * (u64)d.ubi->peb_size + (u64)d.ubi->vid_hdr_aloffset, 0, d.ram->mtd.read};
	d.ram->mtd.read = watched_read;
	return src;
}

void stop_bgt(device_under_test &d, struct task_struct *t)
{
	d.ram->mtd.read = watch.read;
	kthread_stop(t);
	d.ubi->bgt_thread = nullptr;
}

TEST_F(ubi_eba_wl, a_move_of_a_leb_its_writer_holds_gives_way_to_the_writer)
{
	ktest_sched_boot();
	ktest_kthreadd_start();
	device_under_test d(mtd_ram::NOR, nor_geometry());
	struct task_struct *t;
	int src = attach_to_move_leb0(d, &t);
	ASSERT_GE(src, 0) << log.joined();

	// The writer changes LEB 0 while its PEB is being moved, and gives that PEB
	// back holding the LEB's lock: the mover cannot lock the LEB until it has.
	std::vector<u8> data(100, 0x5A);
	int changed = 1;
	struct task_struct *writer = ktest_task_create("writer", [&] {
		if (ktest_yield_until([&] { return d.ubi->moving_from != nullptr; }, 1000))
			changed = eba_atomic_leb_change(d.ubi, vol(d, 0), 0, data.data(), (int)data.size());
	});
	ktest_run_tasks();
	stop_bgt(d, t);

	EXPECT_TRUE(ktest_task_done(writer));
	EXPECT_EQ(changed, 0);
	// The retried move's read, and the erasure's look at the header.
	EXPECT_LE(watch.reads, 2) << "the mover kept retrying the LEB its writer held";
	EXPECT_FALSE(d.ubi->ro_mode) << log.joined();
	EXPECT_EQ(leb(d, 0, 0, 100), data);
	EXPECT_EQ(place(d.ubi, src), "free") << "the old PEB was given back and erased";
	EXPECT_EQ(d.ubi->work_count, 0);
	if (ktest_task_done(writer))
		ktest_task_put(writer);
}

// The holder here is the test's own task, which runs only when no other task
// can: a mover that stays runnable while it retries never lets it go on.
TEST_F(ubi_eba_wl, a_move_of_a_locked_leb_waits_for_a_holder_that_runs_only_when_idle)
{
	ktest_sched_boot();
	ktest_kthreadd_start();
	device_under_test d(mtd_ram::NOR, nor_geometry());
	struct task_struct *t;
	int src = attach_to_move_leb0(d, &t, true);
	ASSERT_GE(src, 0) << log.joined();
	ktest_run_tasks();
	EXPECT_EQ(watch.reads, 1) << "the mover kept retrying the LEB its holder held";
	EXPECT_EQ(place(d.ubi, src), "used") << "left in place while the LEB is held";
	EXPECT_FALSE(d.ubi->ro_mode) << log.joined();

	// Released, the LEB moves on the next try.
	leb_write_unlock(d.ubi, 0, 0);
	wake_up_process(t);
	ktest_run_tasks();
	stop_bgt(d, t);
	EXPECT_NE(vol(d, 0)->eba_tbl->entries[0], src);
	EXPECT_EQ(place(d.ubi, src), "free");
	EXPECT_FALSE(d.ubi->ro_mode);
}

TEST_F(ubi_eba_wl, bitflip_checks_answer_by_the_state_of_the_peb)
{
	device_under_test d(mtd_ram::NAND, nand16());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NAND), 5u);
	d.ram->bad.insert(7);
	ASSERT_EQ(d.attach(), 0) << log.joined();
	int pnum = vol(d, 0)->eba_tbl->entries[0];
	EXPECT_EQ(wl_bitflip_check(d.ubi, -1, 0), -EINVAL);
	EXPECT_EQ(wl_bitflip_check(d.ubi, d.ubi->peb_count, 0), -EINVAL);
	EXPECT_EQ(wl_bitflip_check(d.ubi, 7, 0), -ENOENT);
	EXPECT_EQ(wl_bitflip_check(d.ubi, pnum, 0), 0) << "clean";
	d.ram->bitflips[d.page(pnum, d.ubi->leb_start)] = 1;
	EXPECT_EQ(wl_bitflip_check(d.ubi, pnum, 0), -EUCLEAN);
	EXPECT_EQ(place(d.ubi, pnum), "scrub");
	EXPECT_EQ(wl_bitflip_check(d.ubi, pnum, 0), -EBUSY);
	d.ram->bitflips.clear();
	ASSERT_EQ(d.settle(), 0);
	// A free PEB forced: its erasure is queued.
	int free_pnum = -1;
	for (int p = 0; p < d.ubi->peb_count; p++)
		if (place(d.ubi, p) == "free")
			free_pnum = p;
	ASSERT_GE(free_pnum, 0);
	EXPECT_EQ(wl_bitflip_check(d.ubi, free_pnum, 1), 0);
	EXPECT_EQ(place(d.ubi, free_pnum), "elsewhere");
	ASSERT_EQ(d.settle(), 0);
	EXPECT_EQ(place(d.ubi, free_pnum), "free");
}

TEST_F(ubi_eba_wl, a_flush_runs_only_the_jobs_of_its_leb)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	load_nor(d);
	ASSERT_EQ(d.attach(), 0);
	struct ubi_volume *v = vol(d, 0);
	int p0 = v->eba_tbl->entries[0], p1 = v->eba_tbl->entries[1];
	ASSERT_EQ(eba_unmap_leb(d.ubi, v, 0), 0);
	ASSERT_EQ(eba_unmap_leb(d.ubi, v, 1), 0);
	EXPECT_EQ(d.ubi->work_count, 2);
	EXPECT_EQ(ubi_wl_flush(d.ubi, 0, 1), 0);
	EXPECT_EQ(place(d.ubi, p1), "free");
	EXPECT_EQ(place(d.ubi, p0), "elsewhere");
	EXPECT_EQ(ubi_wl_flush(d.ubi, 1, UBI_UNKNOWN), 0);
	EXPECT_EQ(place(d.ubi, p0), "elsewhere");
	EXPECT_EQ(ubi_wl_flush(d.ubi, 0, UBI_UNKNOWN), 0);
	EXPECT_EQ(place(d.ubi, p0), "free");
	EXPECT_EQ(d.ubi->work_count, 0);
}

TEST_F(ubi_eba_wl, ten_thousand_changes_of_one_leb_keep_the_wear_even)
{
	device_under_test d(mtd_ram::NOR, {.size = 64 * 0x1000, .erasesize = 0x1000});
	ASSERT_EQ(d.attach(), 0);
	d.ubi->dbg.chk_gen = 1;
	struct ubi_volume *layout = vol(d, UBI_LAYOUT_VOLUME_ID);
	for (int i = 0; i < 10000; i++) {
		ASSERT_EQ(eba_atomic_leb_change(d.ubi, layout, 0, d.ubi->vtbl, d.ubi->vtbl_size), 0) << i;
		ASSERT_EQ(d.settle(), 0) << i;
	}
	int lo = INT_MAX, hi = 0;
	for (int pnum = 0; pnum < d.ubi->peb_count; pnum++) {
		struct ubi_wl_entry *e = d.ubi->peb_entries[pnum];
		ASSERT_TRUE(e) << pnum;
		lo = std::min(lo, e->ec);
		hi = std::max(hi, e->ec);
		const auto *h = (const struct ubi_ec_hdr *)d.flash(pnum);
		EXPECT_EQ(be64_to_cpu(h->ec), (u64)e->ec) << pnum;
	}
	EXPECT_LE(hi - lo, UBI_WL_THRESHOLD + UBI_PROT_QUEUE_LEN);
	EXPECT_GT(hi, 10000 / 64) << "the erasures really happened";
	EXPECT_FALSE(log.contains("self-check failed"));
	EXPECT_FALSE(log.contains("UBI assert failed"));
}

TEST_F(ubi_eba_wl, power_cuts_during_a_change_or_a_move_leave_the_old_or_the_new_contents)
{
	const char *old_text = "0123456789";
	const char *new_text = "new contents";
	// kind 0: a cut at the VID header; 1: a cut at the data write.
	for (int kind = 0; kind < 2; kind++) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		load_nor(d);
		ASSERT_EQ(d.attach(), 0);
		struct ubi_volume *v = vol(d, 0);
		int before = v->eba_tbl->entries[0];
		int fresh = -1;
		if (kind == 0) {
			d.ubi->dbg.tst_emulate_power_cut = UBI_POWER_CUT_VID;
			d.ubi->dbg.power_cut_counter = 1;
		} else {
			// The change writes its data behind a header on one of the free PEBs.
			for (int p = 0; p < d.ubi->peb_count; p++)
				if (place(d.ubi, p) == "free")
					d.ram->write_faults[d.addr(p, d.ubi->leb_start)] = -EROFS;
		}
		EXPECT_NE(eba_atomic_leb_change(d.ubi, v, 0, new_text, (int)strlen(new_text)), 0);
		(void)fresh;
		d.ram->write_faults.clear();
		d.ubi->dbg.tst_emulate_power_cut = 0;
		d.detach();
		ASSERT_EQ(d.attach(), 0) << log.joined();
		std::vector<u8> buf = leb(d, 0, 0, 10);
		EXPECT_EQ(memcmp(buf.data(), old_text, 10), 0) << kind;
		EXPECT_EQ(vol(d, 0)->eba_tbl->entries[0], before);

		// A change that got through is what the next attach sees.
		ASSERT_EQ(eba_atomic_leb_change(d.ubi, vol(d, 0), 0, new_text, (int)strlen(new_text)), 0);
		d.detach();
		ASSERT_EQ(d.attach(), 0);
		buf = leb(d, 0, 0, (int)strlen(new_text));
		EXPECT_EQ(memcmp(buf.data(), new_text, strlen(new_text)), 0) << kind;

		// A move cut the same way: the LEB keeps its contents on either PEB.
		int src = vol(d, 0)->eba_tbl->entries[0];
		if (kind == 0) {
			d.ubi->dbg.tst_emulate_power_cut = UBI_POWER_CUT_VID;
			d.ubi->dbg.power_cut_counter = 1;
		} else
			for (int p = 0; p < d.ubi->peb_count; p++)
				if (place(d.ubi, p) == "free")
					d.ram->write_faults[d.addr(p, d.ubi->leb_start)] = -EROFS;
		ASSERT_EQ(wl_scrub_peb(d.ubi, src), 0);
		d.settle();
		d.ram->write_faults.clear();
		d.ubi->dbg.tst_emulate_power_cut = 0;
		d.detach();
		ASSERT_EQ(d.attach(), 0) << log.joined();
		buf = leb(d, 0, 0, (int)strlen(new_text));
		EXPECT_EQ(memcmp(buf.data(), new_text, strlen(new_text)), 0) << kind;
	}
}

} // namespace
