// The attach scan over the RAM MTD model: empty and foreign flash, the
// end-of-image marker, two copies of one LEB, the corruption limit, what a
// damaged EC header does to its PEB, image sequence numbers, internal
// volumes by their compatibility, and the self-checks of the attach
// information on images made by ubinize.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ubi_test.h"

#include <zelvo/errno.h>

using namespace ubitest;

namespace {

struct ubi_attach : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		device_model_init();
	}
	KlogCapture log;
	void SetUp() override { log.clear(); }
};

// The scan alone, with its attach information kept for the test to read.
struct scan {
	struct ubi_attach_info *ai;
	int err;
	explicit scan(struct ubi_device *ubi) : ai(attach_info_alloc()), err(attach_scan_all(ubi, ai)) {}
	~scan() { attach_info_destroy(ai); }
	scan(const scan &) = delete;
	scan &operator=(const scan &) = delete;
};

std::vector<int> pnums_of(struct list_head *list)
{
	std::vector<int> out;
	struct ubi_aeb *aeb;
	list_for_each_entry(aeb, list, link.list)
		out.push_back(aeb->pnum);
	return out;
}

struct ubi_aeb *leb_of(struct ubi_attach_info *ai, int vol_id, int lnum)
{
	struct ubi_attach_volume *av = attach_volume_find(ai, vol_id);
	if (!av)
		return nullptr;
	for (struct rb_node *l = rb_first(&av->lebs); l; l = rb_next(l)) {
		auto *aeb = rb_entry(l, struct ubi_aeb, link.rb);
		if (aeb->lnum == lnum)
			return aeb;
	}
	return nullptr;
}

// An EC header of the ubinize images' image sequence number.
void put_image_ec(device_under_test &d, int pnum, u64 ec)
{
	struct ubi_ec_hdr h = d.ec_hdr(ec);
	h.image_seq = cpu_to_be32(1592594996);
	d.seal(h);
	d.put_ec(pnum, h);
}

// Small eraseblocks keep the hex dumps of corrupted PEBs within the kernel log.
mtd_ram_geometry nor_pebs(int count) { return {.size = (u64)count * 0x1000, .erasesize = 0x1000}; }

// A good EC header with a VID header whose CRC is wrong, over data that is not erased.
void put_corrupted(device_under_test &d, int pnum)
{
	d.put_ec(pnum, d.ec_hdr(3));
	struct ubi_vid_hdr vid = make_vid_hdr({.vol_id = 0, .lnum = pnum});
	vid.hdr_crc ^= cpu_to_be32(1);
	d.put_vid(pnum, vid);
	memset(d.flash(pnum, d.ubi->leb_start), 0x5A, 100);
}

TEST_F(ubi_attach, erased_flash_is_empty_with_a_random_image_sequence_number)
{
	std::set<u32> seqs;
	for (int i = 0; i < 2; i++) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		log.clear();
		ASSERT_EQ(d.attach(), 0) << log.joined();
		EXPECT_TRUE(log.contains("ubi0: empty MTD device detected"));
		EXPECT_NE(d.ubi->image_seq, 0u);
		seqs.insert(d.ubi->image_seq);
		// Every PEB now carries the new number in its EC header.
		for (int pnum = 0; pnum < d.ubi->peb_count; pnum++) {
			const auto *ec = (const struct ubi_ec_hdr *)d.flash(pnum);
			EXPECT_EQ(be32_to_cpu(ec->magic), UBI_EC_HDR_MAGIC) << pnum;
			EXPECT_EQ(be32_to_cpu(ec->image_seq), d.ubi->image_seq) << pnum;
		}
	}
	EXPECT_EQ(seqs.size(), 2u);
}

TEST_F(ubi_attach, headers_unreadable_under_ecc_errors_are_foreign_data_from_three_pebs_on)
{
	for (int unreadable : {2, 3}) {
		device_under_test d(mtd_ram::NAND, nand_geometry());
		// Both headers share the first page of the eraseblock.
		for (int pnum = 0; pnum < unreadable; pnum++)
			d.ram->uncorrectable.insert(d.page(pnum));
		log.clear();
		scan s(d.ubi);
		EXPECT_EQ(s.ai->maybe_bad_count, unreadable);
		if (unreadable == 2) {
			EXPECT_EQ(s.err, 0);
			EXPECT_EQ(s.ai->is_empty, 1);
			EXPECT_TRUE(log.contains("empty MTD device detected"));
		} else {
			EXPECT_EQ(s.err, -EINVAL);
			EXPECT_EQ(s.ai->is_empty, 0);
			EXPECT_TRUE(log.contains("ubi0 error: late_analysis: MTD device is not UBI-formatted and possibly "
						 "contains non-UBI data - refusing it"))
				<< log.joined();
		}
	}
}

TEST_F(ubi_attach, eof_marker_erases_its_peb_and_every_later_one)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
	// The flasher's letters in the EC header's padding; its CRC no longer matters.
	memcpy(d.flash(5, 5), "EOF", 3);
	scan s(d.ubi);
	ASSERT_EQ(s.err, 0) << log.joined();
	EXPECT_TRUE(log.contains("UBI: EOF marker found, PEBs from 5 will be erased"));
	EXPECT_EQ(s.ai->empty_count, 11);
	std::vector<int> erase = pnums_of(&s.ai->erase);
	std::sort(erase.begin(), erase.end());
	EXPECT_EQ(erase, (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
	// PEBs 5 and 6 held the static volume's valid headers: it is gone.
	EXPECT_EQ(attach_volume_find(s.ai, 1), nullptr);
	EXPECT_NE(leb_of(s.ai, 0, 2), nullptr);
	EXPECT_TRUE(list_empty(&s.ai->free));
}

struct copy_case {
	const char *name;
	u64 old_sqnum;
	int old_copy_flag;
	bool old_crc_good;
	u64 new_sqnum;
	int new_copy_flag;
	bool new_crc_good;
	int err;
	// The PEB left holding the LEB, and whether the loser went to the head of the erase list.
	int winner;
	bool loser_first;
	const char *message;
};

TEST_F(ubi_attach, two_copies_of_one_leb_are_resolved_by_sequence_number_and_data_crc)
{
	const copy_case cases[] = {
		{"same non-zero sqnum", 42, 0, true, 42, 0, true, -EINVAL, 0, false,
		 "two LEBs with same sequence number 42"},
		{"both sqnum 0", 0, 0, true, 0, 0, true, -EINVAL, 0, false, "unsupported on-flash UBI format"},
		{"newer plain write wins", 5, 0, true, 6, 0, true, 0, 2, false, nullptr},
		{"newer copy with good CRC wins", 5, 0, true, 6, 1, true, 0, 2, false, nullptr},
		{"newer copy with bad CRC loses", 5, 0, true, 6, 1, false, 0, 1, true, nullptr},
		{"older PEB is newer and plain", 9, 0, true, 6, 0, true, 0, 1, false, nullptr},
		{"older PEB is a newer copy with bad CRC", 9, 1, false, 6, 0, true, 0, 2, true, nullptr},
		{"older PEB is a newer copy with good CRC", 9, 1, true, 6, 0, true, 0, 1, false, nullptr},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		// PEB 0 is erased: first on the erase list's tail.
		u8 data[256];
		memset(data, 0x3C, sizeof(data));
		u32 crc = crc32_le(UBI_CRC32_INIT, data, sizeof(data));
		const struct {
			int pnum;
			u64 sqnum;
			int copy_flag;
			bool crc_good;
		} pebs[] = {{1, c.old_sqnum, c.old_copy_flag, c.old_crc_good}, {2, c.new_sqnum, c.new_copy_flag, c.new_crc_good}};
		for (const auto &p : pebs) {
			d.put_ec(p.pnum, d.ec_hdr(10 + p.pnum));
			vid_fields f{.vol_id = 0, .lnum = 4, .sqnum = p.sqnum, .copy_flag = p.copy_flag};
			if (p.copy_flag) {
				f.data_size = sizeof(data);
				f.data_crc = p.crc_good ? crc : ~crc;
			}
			d.put_vid(p.pnum, make_vid_hdr(f));
			memcpy(d.flash(p.pnum, d.ubi->leb_start), data, sizeof(data));
		}
		log.clear();
		scan s(d.ubi);
		ASSERT_EQ(s.err, c.err) << c.name << "\n" << log.joined();
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << c.name;
		if (c.err)
			continue;
		struct ubi_aeb *aeb = leb_of(s.ai, 0, 4);
		ASSERT_NE(aeb, nullptr) << c.name;
		EXPECT_EQ(aeb->pnum, c.winner) << c.name;
		EXPECT_EQ(aeb->ec, 10 + c.winner) << c.name;
		// LEB 4 is the volume's last: its data size is the winner's.
		int winner_copies = c.winner == 1 ? c.old_copy_flag : c.new_copy_flag;
		EXPECT_EQ(attach_volume_find(s.ai, 0)->last_data_size, winner_copies ? 256 : 0) << c.name;
		std::vector<int> erase = pnums_of(&s.ai->erase);
		int loser = 3 - c.winner;
		ASSERT_GE(erase.size(), 2u) << c.name;
		if (c.loser_first)
			EXPECT_EQ(erase[0], loser) << c.name;
		else
			EXPECT_EQ((std::vector<int>{erase[0], erase[1]}), (std::vector<int>{0, loser})) << c.name;
	}
}

TEST_F(ubi_attach, corrupted_pebs_are_kept_up_to_a_twentieth_of_the_usable_ones)
{
	const struct {
		int pebs, corrupted, err;
	} cases[] = {
		{20, 0, 0},
		{20, 1, -EINVAL}, // limit 1
		{19, 7, 0},       // limit 8: 19 / 20 is 0
		{19, 8, -EINVAL},
		{40, 1, 0}, // limit 2
		{40, 2, -EINVAL},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_pebs(c.pebs));
		for (int pnum = 0; pnum < c.corrupted; pnum++)
			put_corrupted(d, pnum);
		// One valid PEB keeps the flash from looking empty.
		d.put_ec(c.pebs - 1, d.ec_hdr(3));
		d.put_vid(c.pebs - 1, make_vid_hdr({.vol_id = 0, .lnum = 0}));
		log.clear();
		scan s(d.ubi);
		EXPECT_EQ(s.err, c.err) << c.pebs << " PEBs, " << c.corrupted << " corrupted\n" << log.joined();
		EXPECT_EQ(s.ai->corrupted_count, c.corrupted);
		EXPECT_EQ(log.contains("too many corrupted PEBs, refusing"), c.err != 0);
		if (c.corrupted) {
			EXPECT_TRUE(log.contains(std::to_string(c.corrupted) + " PEBs are corrupted and preserved"));
			// The last one's report: the hex dumps of the earlier ones outgrow the log.
			EXPECT_TRUE(log.contains("PEB " + std::to_string(c.corrupted - 1) +
						 " contains corrupted VID header, and the data does not contain all 0xFF"));
		}
		// Kept for inspection: never on the erase list.
		for (int pnum : pnums_of(&s.ai->erase))
			EXPECT_GE(pnum, c.corrupted);
	}
	// The list of corrupted PEBs, newest first.
	device_under_test d(mtd_ram::NOR, nor_pebs(19));
	for (int pnum = 0; pnum < 3; pnum++)
		put_corrupted(d, pnum);
	log.clear();
	scan s(d.ubi);
	EXPECT_TRUE(log.contains("Corrupted PEBs are: 2 1 0")) << log.joined();
}

// Whichever allocation of a scan with corrupted PEBs fails, the scan fails with -ENOMEM.
TEST_F(ubi_attach, a_scan_short_of_memory_fails_with_enomem)
{
	bool whole = false;
	for (unsigned long n = 1; n < 200 && !whole; n++) {
		SCOPED_TRACE(n);
		device_under_test d(mtd_ram::NOR, nor_pebs(19));
		for (int pnum = 0; pnum < 3; pnum++)
			put_corrupted(d, pnum);
		d.put_ec(18, d.ec_hdr(3));
		d.put_vid(18, make_vid_hdr({.vol_id = 0, .lnum = 0}));
		struct ubi_attach_info *ai = attach_info_alloc();
		ASSERT_NE(ai, nullptr);
		int err;
		{
			auto fail = ScopedAllocFailure::nth(n);
			err = attach_scan_all(d.ubi, ai);
			whole = fail.failures() == 0;
		}
		if (whole) {
			EXPECT_EQ(err, 0);
			EXPECT_EQ(ai->corrupted_count, 3);
		} else {
			EXPECT_EQ(err, -ENOMEM);
		}
		attach_info_destroy(ai);
	}
	EXPECT_TRUE(whole);
}

enum ec_state { EC_GOOD, EC_BAD_CRC };
enum vid_state { VID_ERASED, VID_BAD_CRC_NO_DATA, VID_BAD_CRC_DATA };
enum where { FREE, ERASE_HEAD, CORRUPTED };

TEST_F(ubi_attach, a_damaged_header_decides_whether_a_peb_is_free_erased_or_kept)
{
	const struct {
		const char *name;
		ec_state ec;
		vid_state vid;
		where to;
	} cases[] = {
		{"good EC, erased VID area", EC_GOOD, VID_ERASED, FREE},
		{"corrupted EC, erased VID area", EC_BAD_CRC, VID_ERASED, ERASE_HEAD},
		{"good EC, corrupted VID, erased data", EC_GOOD, VID_BAD_CRC_NO_DATA, ERASE_HEAD},
		{"good EC, corrupted VID over data", EC_GOOD, VID_BAD_CRC_DATA, CORRUPTED},
		// Both headers gone: the data is not even looked at.
		{"corrupted EC, corrupted VID over data", EC_BAD_CRC, VID_BAD_CRC_DATA, ERASE_HEAD},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_pebs(40));
		const int pnum = 3;
		struct ubi_ec_hdr ec = d.ec_hdr(77);
		if (c.ec == EC_BAD_CRC)
			ec.hdr_crc ^= cpu_to_be32(1);
		d.put_ec(pnum, ec);
		if (c.vid != VID_ERASED) {
			struct ubi_vid_hdr vid = make_vid_hdr({});
			vid.hdr_crc ^= cpu_to_be32(1);
			d.put_vid(pnum, vid);
		}
		if (c.vid == VID_BAD_CRC_DATA)
			memset(d.flash(pnum, d.ubi->peb_size - 10), 0, 10);
		// A valid PEB elsewhere keeps the flash from looking empty.
		d.put_ec(0, d.ec_hdr(3));
		d.put_vid(0, make_vid_hdr({}));
		d.ram->calls.clear();
		scan s(d.ubi);
		ASSERT_EQ(s.err, 0) << c.name;
		std::vector<int> free_pebs = pnums_of(&s.ai->free), erase = pnums_of(&s.ai->erase),
				 corrupted = pnums_of(&s.ai->corrupted);
		EXPECT_EQ(std::count(free_pebs.begin(), free_pebs.end(), pnum), c.to == FREE) << c.name;
		EXPECT_EQ(!erase.empty() && erase[0] == pnum, c.to == ERASE_HEAD) << c.name;
		EXPECT_EQ(std::count(corrupted.begin(), corrupted.end(), pnum), c.to == CORRUPTED) << c.name;
		// The data area is read only behind a good EC header and a corrupted VID header.
		bool data_read = false;
		for (const auto &call : d.ram->calls)
			data_read |= call.op == "read" && call.addr == d.addr(pnum, d.ubi->leb_start);
		EXPECT_EQ(data_read, c.ec == EC_GOOD && c.vid != VID_ERASED) << c.name;
		// A known erase counter stays; a lost one takes the mean of the good ones (3 and maybe 77).
		struct ubi_aeb *aeb;
		for (struct list_head *list : {&s.ai->free, &s.ai->erase, &s.ai->corrupted})
			list_for_each_entry(aeb, list, link.list)
				if (aeb->pnum == pnum)
					EXPECT_EQ(aeb->ec, c.ec == EC_GOOD ? 77 : 3) << c.name;
	}
}

TEST_F(ubi_attach, image_sequence_numbers_must_agree)
{
	for (u32 seq : {7u, 0u}) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
		auto *ec = (struct ubi_ec_hdr *)d.flash(3);
		ec->image_seq = cpu_to_be32(seq);
		d.seal(*ec);
		log.clear();
		scan s(d.ubi);
		if (seq) {
			EXPECT_EQ(s.err, -EINVAL);
			EXPECT_TRUE(log.contains("bad image sequence number 7 in PEB 3, expected 1592594996")) << log.joined();
		} else {
			// An EC header written before the number existed is accepted.
			EXPECT_EQ(s.err, 0) << log.joined();
			EXPECT_EQ(d.ubi->image_seq, 1592594996u);
		}
	}
}

TEST_F(ubi_attach, internal_volumes_are_treated_as_their_compat_asks)
{
	const int vol_id = UBI_INTERNAL_VOL_START + 5, pnum = 10;
	const struct {
		int compat;
		int err;
		const char *message;
	} cases[] = {
		{UBI_COMPAT_DELETE, 0, "\"delete\" compatible internal volume 2147479556:0 found, will remove it"},
		{UBI_COMPAT_RO, 0, "read-only compatible internal volume 2147479556:0 found, switch to read-only mode"},
		{UBI_COMPAT_PRESERVE, 0, "\"preserve\" compatible internal volume 2147479556:0 found"},
		{UBI_COMPAT_REJECT, -EINVAL, "incompatible internal volume 2147479556:0 found"},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
		put_image_ec(d, pnum, 5);
		d.put_vid(pnum, make_vid_hdr({.vol_id = vol_id, .compat = c.compat}));
		log.clear();
		scan s(d.ubi);
		ASSERT_EQ(s.err, c.err) << c.compat << "\n" << log.joined();
		EXPECT_TRUE(log.contains(c.message)) << c.compat;
		if (c.err)
			continue;
		std::vector<int> erase = pnums_of(&s.ai->erase), preserved = pnums_of(&s.ai->preserved);
		EXPECT_EQ(!erase.empty() && erase[0] == pnum, c.compat == UBI_COMPAT_DELETE);
		EXPECT_EQ(preserved == std::vector<int>{pnum}, c.compat == UBI_COMPAT_PRESERVE);
		EXPECT_EQ(s.ai->preserved_count, c.compat == UBI_COMPAT_PRESERVE);
		EXPECT_EQ(d.ubi->ro_mode, c.compat == UBI_COMPAT_RO);
		EXPECT_EQ(attach_volume_find(s.ai, vol_id) != nullptr, c.compat == UBI_COMPAT_RO);
	}
}

TEST_F(ubi_attach, a_preserved_internal_volume_is_left_untouched_by_the_whole_attach)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
	const int pnum = 12;
	put_image_ec(d, pnum, 5);
	d.put_vid(pnum, make_vid_hdr({.vol_id = UBI_INTERNAL_VOL_START + 9, .compat = UBI_COMPAT_PRESERVE}));
	memset(d.flash(pnum, d.ubi->leb_start), 0x11, 1000);
	std::vector<u8> before(d.flash(pnum), d.flash(pnum + 1));
	ASSERT_EQ(d.attach(), 0) << log.joined();
	EXPECT_EQ(std::vector<u8>(d.flash(pnum), d.flash(pnum + 1)), before);
	EXPECT_EQ(d.ubi->peb_entries[pnum], nullptr);
	for (const auto &call : d.ram->calls)
		EXPECT_FALSE((call.op == "erase" || call.op == "write") && call.addr / d.ubi->peb_size == (u64)pnum);
	// The erased PEBs around it were erased and carry EC headers.
	EXPECT_EQ(be32_to_cpu(((const struct ubi_ec_hdr *)d.flash(pnum + 1))->magic), UBI_EC_HDR_MAGIC);
	EXPECT_FALSE(log.contains("UBI assert failed"));
}

TEST_F(ubi_attach, general_self_checks_pass_on_real_images)
{
	for (const auto &[kind, path] : {std::pair{mtd_ram::NOR, UBI_VOLUMES_NOR}, std::pair{mtd_ram::NAND, UBI_VOLUMES_NAND}}) {
		mtd_ram_geometry g = kind == mtd_ram::NOR ? nor_geometry() : nand_geometry();
		g.size = 16ull * g.erasesize;
		device_under_test d(kind, g);
		ASSERT_GT(load_image(d, path), 0u);
		d.ubi->dbg.chk_gen = 1;
		log.clear();
		EXPECT_EQ(d.attach(), 0) << log.joined();
		for (const auto &line : log.lines())
			EXPECT_GT(line.level, 3) << line.text;
	}
}

TEST_F(ubi_attach, general_self_checks_catch_doctored_attach_information)
{
	const struct {
		const char *name;
		void (*doctor)(struct ubi_attach_info *ai);
		int err;
		const char *message;
	} cases[] = {
		{"a PEB dropped from the erase list",
		 [](struct ubi_attach_info *ai) {
			 auto *aeb = list_first_entry(&ai->erase, struct ubi_aeb, link.list);
			 list_del(&aeb->link.list);
			 aeb_free(ai, aeb);
		 },
		 -EINVAL, "PEB 7 is not referred"},
		{"an erase counter above the maximum",
		 [](struct ubi_attach_info *ai) { leb_of(ai, 0, 1)->ec = ai->max_ec + 1; }, -EINVAL,
		 "bad ai->max_ec (0), 1 found"},
		{"a sequence number the header does not carry",
		 [](struct ubi_attach_info *ai) { leb_of(ai, 1, 0)->sqnum += 100; }, -EINVAL, "bad sqnum"},
		{"a wrong volume count",
		 [](struct ubi_attach_info *ai) { ai->vols_found += 1; }, -EINVAL, "bad ai->vols_found 4, should be 3"},
		{"a wrong last data size",
		 [](struct ubi_attach_info *ai) { attach_volume_find(ai, 1)->last_data_size -= 1; }, -EINVAL,
		 "bad last_data_size 34591"},
		{"untouched", [](struct ubi_attach_info *) {}, 0, nullptr},
	};
	for (const auto &c : cases) {
		device_under_test d(mtd_ram::NOR, nor_geometry());
		ASSERT_EQ(load_image(d, UBI_VOLUMES_NOR), 7u);
		scan s(d.ubi);
		ASSERT_EQ(s.err, 0);
		c.doctor(s.ai);
		log.clear();
		EXPECT_EQ(attach_self_check(d.ubi, s.ai), c.err) << c.name;
		if (c.message)
			EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.joined();
	}
}

} // namespace
