// Bad-block tables on the chip model: fresh tables on a 2-chip device, the
// main/mirror decision with signed version comparison, rebuilding an
// unreadable copy, marking bad, 1-bit tables and a table written by hand in
// the on-flash format.
#include <cstring>

#include "rawnand_test.h"

using namespace rawnandtest;

namespace {

// Runs table creation, lookup and marking on simulated flash and compares the RAM table (state),
// the stored bytes (raw) and the kernel log. A test plants markers, faults or a hand-made table
// where it needs them, calls nand_create_bbt and checks; create() repeats the start-up on the same
// flash. RAM states are 0 good, 1 worn, 2 reserved and 3 factory-bad. A two-bit flash table holds
// them inverted, lowest block in the lowest bits: 11 good, 10 worn, 00 factory-bad. RAM block
// numbers run on across chips, 16 per chip.
struct bbt_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
};

constexpr u32 PPB = 64;

nand_chip_model::config two_chips()
{
	nand_chip_model::config c;
	c.targets = 2;
	return c;
}

struct bbt_rig : data_rig {
	explicit bbt_rig(const nand_chip_model::config &cfg = two_chips()) : data_rig(cfg)
	{
		chip->bbt_options = NAND_BBT_USE_FLASH;
	}
	// The 2-bit state of block b in the RAM table.
	u8 state(u32 b) const { return (chip->bbt[b / 4] >> (2 * (b % 4))) & 3; }
	// A table page as a boot loader writes it: per-chip fields from data
	// byte 0, pattern at spare byte 8, version at 12; the page's ECC is the chip's.
	void hand_table(unsigned int target, u32 block, const char *pat, u8 version, std::vector<u8> fields)
	{
		u64 base = ((u64)target << chip->chip_shift) + (u64)block * block_size();
		struct erase_info ei = {base, block_size(), 0};
		ASSERT_EQ(nand_erase_nand(get(), &ei, 1), 0);
		// Bytes that fields does not reach stay 0xff, which reads as good, so two bytes are enough
		// to describe blocks 0 to 7.
		std::vector<u8> data(2048, 0xff), oob(64, 0xff);
		memcpy(data.data(), fields.data(), fields.size());
		memcpy(&oob[8], pat, 4);
		oob[12] = version;
		ASSERT_EQ(write(base, data.data(), 2048, oob.data(), 64), 0);
	}
	// The RAM table is dropped first, so what a test sees afterwards was read from flash or built
	// anew, as after a restart.
	int create()
	{
		nand_free_bbt(get());
		return nand_create_bbt(get());
	}
	u8 flash_version(unsigned int target, u32 block) { return raw(block * PPB, target)[2048 + 12]; }
	std::string flash_pattern(unsigned int target, u32 block)
	{
		return std::string((const char *)raw(block * PPB, target) + 2048 + 8, 4);
	}
};

TEST_F(bbt_test, a_fresh_device_gets_a_main_and_mirror_table_per_chip)
{
	bbt_rig r;
	r.raw(15 * PPB, 1)[2048] = 0x00; // chip 1's last block is factory-bad
	KlogCapture log;
	ASSERT_EQ(nand_create_bbt(r.get()), 0);

	struct nand_bbt_descr *td = r->bbt_td, *md = r->bbt_md;
	ASSERT_TRUE(td && md);
	EXPECT_EQ(td->options & ~NAND_BBT_DYNAMICSTRUCT, 0x2392u);
	EXPECT_EQ(td->pages[0], (int)(15 * PPB));
	EXPECT_EQ(md->pages[0], (int)(14 * PPB));
	EXPECT_EQ(td->pages[1], (int)(30 * PPB)) << "the last good blocks of chip 1";
	EXPECT_EQ(md->pages[1], (int)(29 * PPB));
	EXPECT_EQ(r.flash_pattern(0, 15), "Bbt0");
	EXPECT_EQ(r.flash_pattern(0, 14), "1tbB");
	EXPECT_EQ(r.flash_pattern(1, 14), "Bbt0");
	EXPECT_EQ(r.flash_version(0, 15), 1);
	EXPECT_EQ(r.flash_version(1, 13), 1);
	// Chip 1's table: block 15 factory-bad (00), the rest good.
	EXPECT_EQ(r.raw(14 * PPB, 1)[3], 0x3f);
	EXPECT_EQ(r.raw(14 * PPB, 1)[0], 0xff);
	EXPECT_TRUE(log.contains("Bad block table not found for chip 0"));
	EXPECT_TRUE(log.contains("Bad block table written to 0x0000001e0000, version 0x01")) << log.joined();

	// The last four blocks of each chip are kept for tables and read 2 in RAM, but flash stores
	// them as 11: the 0x3f above clears block 15 alone. A block already bad keeps 3.
	for (u32 b : {12u, 13u, 14u, 15u, 28u, 29u, 30u})
		EXPECT_EQ(r.state(b), 2) << b;
	EXPECT_EQ(r.state(31), 3);
	EXPECT_EQ(r.state(11), 0);
	// The last argument lets table blocks through: a reserved block counts as bad with 0 and as
	// usable with 1.
	EXPECT_EQ(nand_isbad_bbt(r.get(), 12 * r.block_size(), 0), 1);
	EXPECT_EQ(nand_isbad_bbt(r.get(), 12 * r.block_size(), 1), 0);
	EXPECT_EQ(nand_isreserved_bbt(r.get(), 12 * r.block_size()), 1);
	EXPECT_EQ(mtd_block_isbad(r.mtd(), 11 * r.block_size()), 0);
	EXPECT_EQ(mtd_block_isreserved(r.mtd(), 13 * r.block_size()), 1);

	// Found again at the next start-up, nothing rewritten.
	unsigned int programs = r.model.programs;
	log.clear();
	ASSERT_EQ(r.create(), 0);
	EXPECT_EQ(r.model.programs, programs);
	EXPECT_TRUE(log.contains("Bad block table found at page 960, version 0x01")) << log.joined();
	EXPECT_EQ(r.state(31), 3);
}

TEST_F(bbt_test, the_newer_copy_is_read_and_the_other_rewritten)
{
	// The difference of the versions, taken as a signed byte, decides, so the order survives a
	// wrap. 0x80 - 0x7f is +1, although 0x80 itself read as a signed byte is the smaller. Both
	// copies end with the larger unsigned value, hence 0xff for 0x00 and 0xff.
	struct {
		u8 main_v, mirror_v;
		bool main_read;
		u8 stored_v;
	} cases[] = {
		{0x05, 0x04, true, 0x05},
		{0x04, 0x05, false, 0x05},
		{0x00, 0xff, true, 0xff}, // 0x00 - 0xff is +1: the main is newer
		{0x80, 0x7f, true, 0x80},
	};
	for (auto &c : cases) {
		bbt_rig r(large_page());
		// Main marks block 3 worn, the mirror block 5.
		r.hand_table(0, 15, "Bbt0", c.main_v, {0x7f, 0xff, 0xff, 0xff});
		// 01 reads as worn just like 10, but the driver writes 10: the main's 0x7f turns up in the
		// rewritten copy as 0xbf, the mirror's 0xf7 as 0xfb.
		r.hand_table(0, 14, "1tbB", c.mirror_v, {0xff, 0xf7, 0xff, 0xff});
		ASSERT_EQ(r.create(), 0);
		EXPECT_EQ(r.state(3), c.main_read ? 1 : 0) << (int)c.main_v;
		EXPECT_EQ(r.state(5), c.main_read ? 0 : 1) << (int)c.main_v;
		u32 rewritten = c.main_read ? 14 : 15;
		EXPECT_EQ(r.flash_version(0, rewritten), c.stored_v) << (int)c.main_v;
		// Worn blocks are rewritten as 10.
		EXPECT_EQ(r.raw(rewritten * PPB)[0], c.main_read ? 0xbf : 0xff);
		EXPECT_EQ(r.raw(rewritten * PPB)[1], c.main_read ? 0xff : 0xfb);
		EXPECT_EQ(r->bbt_td->version[0], c.stored_v);
		EXPECT_EQ(r->bbt_md->version[0], c.stored_v);
	}
}

TEST_F(bbt_test, an_unreadable_main_table_is_rebuilt_from_the_mirror)
{
	bbt_rig r(large_page());
	r.hand_table(0, 15, "Bbt0", 1, {0xff, 0xfc});
	r.hand_table(0, 14, "1tbB", 1, {0xff, 0xfc});
	// Two flips in one 256-byte step are more than the Hamming code can correct, so the main copy
	// is unreadable. Sixteen blocks need four bytes, so bytes 100 and 101 hold no block's state;
	// the ECC failure alone condemns the page.
	r.model.flip_bit(0, 15 * PPB, 100, 0);
	r.model.flip_bit(0, 15 * PPB, 101, 0);
	KlogCapture log;
	ASSERT_EQ(r.create(), 0);
	EXPECT_TRUE(log.contains("nand_bbt: ECC error in BBT at 0x0000001e0000")) << log.joined();
	EXPECT_EQ(r.state(4), 3) << "block 4 factory-bad from the mirror";
	EXPECT_EQ(r.raw(15 * PPB)[100], 0xff) << "main rewritten";
	EXPECT_EQ(r.raw(15 * PPB)[1], 0xfc);
	EXPECT_EQ(r.flash_pattern(0, 15), "Bbt0");

	// A corrected flip rewrites both copies.
	r.model.flip_bit(0, 15 * PPB, 200, 3);
	// One erase per copy is expected: the single flip is correctable, but both tables are written
	// anew so that it does not stay in flash.
	unsigned int erases = r.model.erases;
	log.clear();
	ASSERT_EQ(r.create(), 0);
	EXPECT_TRUE(log.contains("nand_bbt: corrected error in BBT at 0x0000001e0000")) << log.joined();
	EXPECT_EQ(r.model.erases, erases + 2);
	EXPECT_EQ(r.raw(15 * PPB)[200], 0xff);
}

TEST_F(bbt_test, marking_a_block_bad_updates_both_tables_and_their_versions)
{
	bbt_rig r;
	ASSERT_EQ(nand_create_bbt(r.get()), 0);
	ASSERT_EQ(mtd_block_markbad(r.mtd(), 2 * r.block_size()), 0);
	EXPECT_EQ(r.state(2), 1);
	EXPECT_EQ(r.raw(2 * PPB)[2048], 0x00) << "the marker too";
	// Block 2 sits in bits 4 and 5 of byte 0, and 10 there gives 11 10 11 11, or 0xef. Both copies
	// go from version 1 to 2.
	for (u32 b : {15u, 14u}) {
		EXPECT_EQ(r.raw(b * PPB)[0], 0xef) << "block 2 stores 10";
		EXPECT_EQ(r.flash_version(0, b), 2);
	}
	EXPECT_EQ(r.flash_version(1, 15), 1) << "chip 1's tables untouched";
	EXPECT_EQ(r.mtd()->ecc_stats.badblocks, 1u);

	// A reserved table block marked worn becomes factory-bad in RAM.
	ASSERT_EQ(nand_markbad_bbt(r.get(), 13 * r.block_size()), 0);
	EXPECT_EQ(r.state(13), 3);
}

TEST_F(bbt_test, a_failing_table_block_is_marked_bad_and_the_next_one_used)
{
	bbt_rig r(large_page());
	// failing_erases takes block numbers, failing_programs page numbers. Block 15 fails on erase
	// and 14 on its first page, so the main table lands in 13 and the mirror in 12.
	r.model.failing_erases.insert(15);
	r.model.failing_programs.insert(14 * PPB);
	KlogCapture log;
	ASSERT_EQ(nand_create_bbt(r.get()), 0);
	EXPECT_EQ(r->bbt_td->pages[0], (int)(13 * PPB));
	EXPECT_EQ(r->bbt_md->pages[0], (int)(12 * PPB));
	EXPECT_TRUE(log.contains("nand_bbt: error while erasing BBT block -5"));
	EXPECT_TRUE(log.contains("nand_bbt: error while writing BBT block -5"));
	EXPECT_EQ(r.state(15), 3);

	// No block left among the last four.
	bbt_rig full(large_page());
	for (u32 b = 12; b < 16; b++)
		full.model.failing_erases.insert(b);
	log.clear();
	EXPECT_EQ(nand_create_bbt(full.get()), -ENOSPC);
	EXPECT_TRUE(log.contains("No space left to write bad block table"));
	EXPECT_TRUE(log.contains("nand_bbt: error while writing bad block table -28"));
	EXPECT_EQ(full->bbt, nullptr);
}

TEST_F(bbt_test, one_bit_tables_read_worn_and_factory_bad_alike)
{
	bbt_rig r(large_page());
	static const u8 pm[] = {'B', 'b', 't', '0'}, pr[] = {'1', 't', 'b', 'B'};
	struct nand_bbt_descr td = {NAND_BBT_1BIT | NAND_BBT_LASTBLOCK | NAND_BBT_VERSION | NAND_BBT_CREATE |
					    NAND_BBT_WRITE,
				    {}, 8, 12, {}, 4, 4, 0, pm};
	struct nand_bbt_descr md = td;
	md.pattern = pr;
	r->bbt_td = &td;
	r->bbt_md = &md;
	r.raw(5 * PPB)[2048] = 0x00;
	ASSERT_EQ(nand_create_bbt(r.get()), 0);
	ASSERT_EQ(nand_markbad_bbt(r.get(), 6 * r.block_size()), 0);
	EXPECT_EQ(r.state(5), 3);
	EXPECT_EQ(r.state(6), 1);
	// With one bit per block, 0x9f is 1001 1111, bits 5 and 6 clear. The kind of badness is lost,
	// so block 6 reads back as 3 instead of 1.
	EXPECT_EQ(r.raw(15 * PPB)[0], 0x9f) << "blocks 5 and 6 store 0";
	ASSERT_EQ(r.create(), 0);
	EXPECT_EQ(r.state(5), 3);
	EXPECT_EQ(r.state(6), 3);
	// td and md are declared after r and so die before the rig's destructor frees the table; the
	// chip must not point at them by then.
	r->bbt_td = r->bbt_md = nullptr;
}

TEST_F(bbt_test, a_table_without_spare_bytes_keeps_pattern_and_version_in_the_data)
{
	bbt_rig r(large_page());
	r->bbt_options |= NAND_BBT_NO_OOB;
	r.raw(7 * PPB)[2048] = 0x00;
	ASSERT_EQ(nand_create_bbt(r.get()), 0);
	EXPECT_EQ(r->bbt_td->options & ~NAND_BBT_DYNAMICSTRUCT, 0x42392u);
	// The pattern takes bytes 0 to 3, the version byte 4, and block states start at byte 5. Block
	// 7 is in the top bits of the second state byte, hence 5 + 1 and 0x3f.
	const u8 *p = r.raw(15 * PPB);
	EXPECT_EQ(std::string((const char *)p, 4), "Bbt0");
	EXPECT_EQ(p[4], 1);
	EXPECT_EQ(p[5 + 1], 0x3f) << "block 7 factory-bad";
	EXPECT_EQ(p[2048 + 8], 0xff) << "no pattern in the spare area";
	ASSERT_EQ(r.create(), 0);
	EXPECT_EQ(r.state(7), 3);
	EXPECT_EQ(r.state(6), 0);
}

TEST_F(bbt_test, without_a_flash_table_the_markers_are_scanned)
{
	bbt_rig r(large_page());
	r->bbt_options = 0;
	r.raw(9 * PPB)[2048] = 0x12;
	KlogCapture log;
	ASSERT_EQ(nand_create_bbt(r.get()), 0);
	EXPECT_EQ(r->bbt_td, nullptr);
	EXPECT_EQ(r.state(9), 3);
	EXPECT_TRUE(log.contains("Bad eraseblock 9 at 0x000000120000")) << log.joined();
	EXPECT_EQ(r.mtd()->ecc_stats.badblocks, 1u);
	// With no table descriptor there is nothing in flash to update, while marking still changes
	// the RAM table.
	EXPECT_EQ(nand_update_bbt(r.get(), 0), -EINVAL);
	EXPECT_EQ(nand_markbad_bbt(r.get(), 10 * r.block_size()), 0);
	EXPECT_EQ(r.state(10), 1);
}

TEST_F(bbt_test, a_table_written_by_hand_is_read_back)
{
	bbt_rig r;
	// Chip 1: block 2 worn (10), block 7 factory-bad (00), block 9 reserved-looking (01 = worn).
	r.hand_table(1, 15, "Bbt0", 0x21, {0xef, 0x3f, 0xf7, 0xff});
	ASSERT_EQ(nand_create_bbt(r.get()), 0);
	EXPECT_EQ(r.state(16 + 2), 1);
	EXPECT_EQ(r.state(16 + 7), 3);
	EXPECT_EQ(r.state(16 + 9), 1);
	EXPECT_EQ(r.state(16 + 8), 0);
	EXPECT_EQ(r->bbt_md->pages[1], (int)(30 * PPB)) << "the mirror written beside it";
	// The missing mirror takes over the main's version instead of starting at 1.
	EXPECT_EQ(r.flash_version(1, 14), 0x21);
	EXPECT_EQ(r.raw(14 * PPB, 1)[0], 0xef);
	EXPECT_EQ(r.raw(14 * PPB, 1)[1], 0x3f);
	EXPECT_EQ(r.raw(14 * PPB, 1)[2], 0xfb) << "worn is stored as 10";
	EXPECT_EQ(r.state(2), 0) << "chip 0 created afresh";
}

} // namespace
