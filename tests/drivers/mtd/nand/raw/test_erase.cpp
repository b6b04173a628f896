// Erase, factory markers, marking bad, power states and the distance-3
// page pairing of raw NAND chips on the chip model.
#include <cstring>

#include "rawnand_test.h"

using namespace rawnandtest;

namespace {

// Each test builds its own data_rig, a NAND chip driven on a model, and acts on it through the mtd
// entry points, the nand_* functions or rawnand_device_ops. Results are checked in return codes
// and statistics, and often in the raw page bytes the model holds. Pages are numbered across the
// chip with 64 to a block and 2048 data bytes each, so r.raw(b * 64)[2048] is the first spare byte
// of block b, where the bad-block marker sits. Failures are provoked through the model's
// failing_programs, failing_erases and write_protected.
struct erase_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
};

// Resumes the search at p + 1, since asking again from p would find the same page. With first and
// last page selected it collects 0, then 63, and the search from 64 returns a negative value that
// ends the loop.
std::vector<int> marker_pages(struct nand_chip *chip)
{
	std::vector<int> pages;
	for (int p = nand_bbm_get_next_page(chip, 0); p >= 0; p = nand_bbm_get_next_page(chip, p + 1))
		pages.push_back(p);
	return pages;
}

TEST_F(erase_test, marker_pages_follow_the_option_bits)
{
	data_rig r;
	// With no option bit set, page 0 is still the marker page.
	struct {
		u32 options;
		std::vector<int> want;
	} cases[] = {
		{0, {0}},
		{NAND_BBM_FIRSTPAGE | NAND_BBM_LASTPAGE, {0, 63}},
		{NAND_BBM_SECONDPAGE, {1}},
		{NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE | NAND_BBM_LASTPAGE, {0, 1, 63}},
	};
	for (auto &c : cases) {
		r->options = c.options;
		EXPECT_EQ(marker_pages(r.get()), c.want) << c.options;
	}

	// The marker check reads exactly those pages: a marker on page 63 of block 2 counts.
	r->options = NAND_BBM_FIRSTPAGE | NAND_BBM_LASTPAGE;
	r.raw(2 * 64 + 63)[2048] = 0x00;
	nand_select_target(r.get(), 0);
	EXPECT_EQ(nand_isbad_bbm(r.get(), 2 * r.block_size()), 1);
	// The marker on page 63 is still there, but only page 1 is looked at now, so the block reads
	// as good.
	r->options = NAND_BBM_SECONDPAGE;
	EXPECT_EQ(nand_isbad_bbm(r.get(), 2 * r.block_size()), 0);
	// The second-page bit stays set, so the marker written to page 1 would count if the quirk did
	// not switch the check off.
	r->options |= NAND_NO_BBM_QUIRK;
	r.raw(2 * 64 + 1)[2048] = 0x00;
	EXPECT_EQ(nand_isbad_bbm(r.get(), 2 * r.block_size()), 0) << "no markers on this chip";
}

TEST_F(erase_test, marker_bytes_are_judged_by_their_count_of_ones)
{
	// A block is bad when its marker has fewer ones than badblockbits. With a limit of 6, 0xfc has
	// six ones and passes while 0xf8 has five and fails; with 8, a single cleared bit is enough.
	struct {
		u32 bits;
		u8 marker;
		int want;
	} cases[] = {
		{6, 0xf7, 0}, {6, 0x81, 1}, {6, 0xfc, 0}, {6, 0xf8, 1}, {8, 0xff, 0}, {8, 0xfe, 1},
	};
	for (auto &c : cases) {
		data_rig r;
		r->badblockbits = c.bits;
		r.raw(64)[2048] = c.marker;
		EXPECT_EQ(mtd_block_isbad(r.mtd(), r.block_size()), c.want) << c.bits << " " << (int)c.marker;
	}
}

TEST_F(erase_test, marking_bad_erases_writes_the_marker_once_and_counts)
{
	data_rig r;
	r->options = NAND_BBM_FIRSTPAGE | NAND_BBM_SECONDPAGE;
	// A pattern other than 0xff makes the erase visible: without it, byte 0 of the page would
	// still read 0x5a.
	std::vector<u8> data(2048, 0x5a);
	ASSERT_EQ(r.write(3 * r.block_size(), data.data(), 2048), 0);

	EXPECT_EQ(mtd_block_markbad(r.mtd(), 3 * r.block_size()), 0);
	EXPECT_EQ(r.mtd()->ecc_stats.badblocks, 1u);
	EXPECT_EQ(r.raw(3 * 64)[0], 0xff) << "erased first";
	EXPECT_EQ(r.raw(3 * 64)[2048], 0x00);
	EXPECT_EQ(r.raw(3 * 64 + 1)[2048], 0x00);
	EXPECT_EQ(r.raw(3 * 64)[2049], 0xff) << "one byte on an 8-bit bus";
	EXPECT_EQ(mtd_block_isbad(r.mtd(), 3 * r.block_size()), 1);

	unsigned int erases = r.model.erases;
	EXPECT_EQ(mtd_block_markbad(r.mtd(), 3 * r.block_size()), 0);
	EXPECT_EQ(r.mtd()->ecc_stats.badblocks, 1u) << "already bad: nothing done";
	EXPECT_EQ(r.model.erases, erases);

	// Without a table, a marker write that fails is the answer and nothing is counted.
	ASSERT_EQ(r->bbt, nullptr);
	// Pages 320 and 321 are both marker pages of block 5 under the options set above, so neither
	// marker can be written.
	r.model.failing_programs = {5 * 64, 5 * 64 + 1};
	EXPECT_LT(mtd_block_markbad(r.mtd(), 5 * r.block_size()), 0);
	EXPECT_EQ(r.mtd()->ecc_stats.badblocks, 1u);
	r.model.failing_programs.clear();

	// Markers not in the spare area: no erase, no marker, only the count.
	r->bbt_options = NAND_BBT_NO_OOB_BBM;
	EXPECT_EQ(mtd_block_markbad(r.mtd(), 4 * r.block_size()), 0);
	EXPECT_EQ(r.raw(4 * 64)[2048], 0xff);
	EXPECT_EQ(r.mtd()->ecc_stats.badblocks, 2u);
}

TEST_F(erase_test, a_bad_block_stops_an_erase_after_the_good_ones)
{
	data_rig r;
	std::vector<u8> data(2048, 0x11);
	ASSERT_EQ(r.write(0, data.data(), 2048), 0);
	r.raw(64)[2048] = 0x00; // block 1 factory-bad
	KlogCapture log;

	// The range covers blocks 0 and 1. A block is 64 * 2048 = 0x20000 bytes, which is the address
	// the log message must name.
	struct erase_info ei = {0, 2ull * r.block_size(), 0};
	EXPECT_EQ(nand_erase_nand(r.get(), &ei, 0), -EIO);
	EXPECT_EQ(r.raw(0)[0], 0xff) << "block 0 erased";
	EXPECT_TRUE(log.contains("nand: nand_erase_nand: attempt to erase a bad block at 0x00020000")) << log.joined();
	EXPECT_EQ(r.raw(64)[2048], 0x00) << "the bad block untouched";

	// A start in the middle of a block is refused, and so is a length one page over a whole block.
	ei = {r.block_size() / 2, r.block_size(), 0};
	EXPECT_EQ(nand_erase_nand(r.get(), &ei, 0), -EINVAL);
	ei = {0, r.block_size() + 2048, 0};
	EXPECT_EQ(nand_erase_nand(r.get(), &ei, 0), -EINVAL);

	r.model.failing_erases.insert(5);
	// Blocks 4 and 5 are requested and only 5 fails, so fail_addr must name the failing block and
	// not the start of the range.
	ei = {4ull * r.block_size(), 2ull * r.block_size(), 0};
	EXPECT_EQ(nand_erase_nand(r.get(), &ei, 0), -EIO);
	EXPECT_EQ(ei.fail_addr, 5ull * r.block_size());

	r.model.write_protected = true;
	unsigned int erases = r.model.erases;
	// Block 8 is not in failing_erases, so the error comes from the write protection alone.
	ei = {8ull * r.block_size(), r.block_size(), 0};
	EXPECT_EQ(nand_erase_nand(r.get(), &ei, 0), -EIO);
	EXPECT_EQ(r.model.erases, erases);
}

TEST_F(erase_test, suspend_holds_back_requests_until_resume)
{
	data_rig r;
	// The hooks are plain function pointers and their lambdas cannot capture, so the counters are
	// static and need a reset by hand on each run.
	static int suspends, resumes;
	suspends = resumes = 0;
	KlogCapture log;

	r.mtd()->resume(r.mtd());
	EXPECT_TRUE(log.contains("nand: nand_resume called for a chip which is not in suspended state"));
	EXPECT_EQ(resumes, 0);

	r->ops.suspend = [](struct nand_chip *) { return ++suspends == 1 ? -EBUSY : 0; };
	r->ops.resume = [](struct nand_chip *) { resumes++; };
	EXPECT_EQ(r.mtd()->suspend(r.mtd()), -EBUSY);
	EXPECT_FALSE(r->suspended) << "a refusing hook leaves the chip active";
	EXPECT_EQ(r.mtd()->suspend(r.mtd()), 0);
	EXPECT_TRUE(r->suspended);
	EXPECT_EQ(mutex_is_locked(&r.ctrl.nfc.lock), false) << "the controller lock is not taken";
	r.mtd()->resume(r.mtd());
	EXPECT_FALSE(r->suspended);
	EXPECT_EQ(resumes, 1);
	r.mtd()->sync(r.mtd());

	EXPECT_EQ(r.mtd()->lock(r.mtd(), 0, r.block_size()), -ENOTSUPP);
	EXPECT_EQ(r.mtd()->unlock(r.mtd(), 0, r.block_size()), -ENOTSUPP);
}

TEST_F(erase_test, the_panic_write_programs_without_taking_locks)
{
	data_rig r;
	std::vector<u8> data(2048, 0x3c);
	size_t retlen = 0;
	// The chip lock is held across the call: a panic write that tried to take it would block here
	// and never return.
	mutex_lock(&r->lock);
	EXPECT_EQ(r.mtd()->panic_write(r.mtd(), 2 * 2048, 2048, &retlen, data.data()), 0);
	mutex_unlock(&r->lock);
	EXPECT_EQ(retlen, 2048u);
	std::vector<u8> got(2048);
	ASSERT_EQ(r.read(2 * 2048, got.data(), 2048), 0);
	EXPECT_EQ(got, data);
}

TEST_F(erase_test, the_generic_device_operations_work_on_positions)
{
	data_rig r;
	// A shift of 6 matches the 64 pages of a block, so eraseblock 6 becomes row 6 << 6 = 384, the
	// page checked below.
	r->base.rowconv.eraseblock_addr_shift = 6;
	std::vector<u8> data(2048, 0x00);
	ASSERT_EQ(r.write(6 * r.block_size(), data.data(), 2048), 0);
	struct nand_pos pos = {};
	pos.eraseblock = 6;
	EXPECT_FALSE(rawnand_device_ops.isbad(&r->base, &pos));
	EXPECT_EQ(rawnand_device_ops.erase(&r->base, &pos), 0);
	EXPECT_EQ(r.raw(6 * 64)[0], 0xff);
	nand_select_target(r.get(), 0);
	EXPECT_EQ(rawnand_device_ops.markbad(&r->base, &pos), 0);
	EXPECT_TRUE(rawnand_device_ops.isbad(&r->base, &pos));
}

TEST_F(erase_test, distance_3_pairing_maps_pages_both_ways)
{
	data_rig r;
	struct mtd_info *mtd = r.mtd();
	// Apart from page 0, odd pages are in group 0 with pair (page + 1) / 2, and even pages in
	// group 1 with pair (page - 2) / 2. Pages 1 and 4 thus share pair 1, three pages apart.
	struct {
		int page, group, pair;
	} cases[] = {
		{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {4, 1, 1}, {5, 0, 3}, {62, 1, 30}, {63, 0, 32},
	};
	for (auto &c : cases) {
		struct mtd_pairing_info info;
		ASSERT_EQ(dist3_pairing_scheme.get_info(mtd, c.page, &info), 0);
		EXPECT_EQ(info.group, c.group) << c.page;
		EXPECT_EQ(info.pair, c.pair) << c.page;
		EXPECT_EQ(dist3_pairing_scheme.get_wunit(mtd, &info), c.page) << c.page;
	}
	// The initializer gives the pair first, then the group, unlike the table above. Pair 33 in
	// group 0 would be page 2 * 33 - 1 = 65, past the last page, 63.
	struct mtd_pairing_info out = {33, 0};
	EXPECT_EQ(dist3_pairing_scheme.get_wunit(mtd, &out), -EINVAL);
	out = {32, 1};
	EXPECT_EQ(dist3_pairing_scheme.get_wunit(mtd, &out), -EINVAL) << "page 66";
}

} // namespace
