// CFI probing on the flash model: the interleave and width search, chip
// sets and their aliases, windows smaller than a chip or too small to
// query, the command-set choice by primary and alternate id, and the
// Intel extended table read in full whatever its version and length.
#include <string>
#include <vector>

#include "cfi_test.h"
#include "support/klog.h"


namespace {

// Each test builds a cfi_flash model, takes a map from it and runs do_map_probe on that map. The
// results are then read from the returned mtd, the cfi_private behind map.fldrv_priv, the recorded
// writes and the captured log. Boot runs once for the whole suite, so tests share that state but
// each has its own flash, map and log.
struct cfi_probe_test : ::testing::Test {
	static void SetUpTestSuite() { cfi_test_boot(); }
	// Valid only after a successful probe and before map_destroy: the failure tests expect
	// fldrv_priv to be null, and this cast does not check for it.
	struct cfi_private *cfi(struct map_info &map) { return (struct cfi_private *)map.fldrv_priv; }
};

TEST_F(cfi_probe_test, each_bus_layout_is_found_with_its_chip_count_and_width)
{
	// In each row bankwidth is interleave times device_type, so the chips fill the bus exactly: 4
	// bytes are two chips of 2 bytes each.
	struct {
		int bankwidth, interleave, device_type;
	} cases[] = {
		{1, 1, 1},
		{2, 2, 1},
		{2, 1, 2},
		{4, 2, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.bankwidth << " " << c.interleave << "x" << c.device_type);
		cfi_flash f({.bankwidth = c.bankwidth, .interleave = c.interleave, .device_type = c.device_type});
		struct map_info map = f.map();
		struct mtd_info *mtd = do_map_probe("cfi_probe", &map);
		// ASSERT rather than EXPECT, because the lines below dereference mtd and map.fldrv_priv; a
		// failed probe has to end the test here.
		ASSERT_NE(mtd, nullptr);
		EXPECT_EQ(cfi(map)->interleave, c.interleave);
		EXPECT_EQ(cfi(map)->device_type, c.device_type);
		EXPECT_EQ(cfi(map)->numchips, 1);
		EXPECT_EQ(mtd->size, (u64)f.set_span());
		// Interleaved chips erase side by side, so the visible block grows with their number:
		// 0x4000 for one chip, 0x8000 for two.
		EXPECT_EQ(mtd->erasesize, 0x4000u * (u32)c.interleave);
		map_destroy(mtd);
	}
}

TEST_F(cfi_probe_test, one_x16_chip_answers_only_after_two_x8_chips_were_tried)
{
	cfi_flash f({});
	struct map_info map = f.map();
	KlogCapture log;
	struct mtd_info *mtd = do_map_probe("cfi_probe", &map);
	ASSERT_NE(mtd, nullptr);
	// The first query went to two x8 chips: 0x98 on both lanes at word 0x55 of 2 bytes.
	ASSERT_FALSE(f.writes.empty());
	// The scan stops at the first two-x8 query. Other writes before it are passed over, but a lone
	// 0x0098 fails the test at once, so the order is checked and not just the presence.
	bool two_x8_first = false;
	for (const auto &w : f.writes) {
		if (w.val == 0x9898 && w.ofs == 0xaa) {
			two_x8_first = true;
			break;
		}
		ASSERT_NE(w.val, 0x0098u) << "the x16 query came before the x8 one";
	}
	EXPECT_TRUE(two_x8_first);
	EXPECT_TRUE(log.contains("cfi0: Found 1 x16 devices at 0x0 in 16-bit bank. Manufacturer ID 0x000089 Chip ID 0x000018"))
		<< log.joined();
	map_destroy(mtd);
}

TEST_F(cfi_probe_test, chip_sets_count_once_each_and_an_undecoded_chip_once)
{
	// Two sets one after another: both found.
	{
		cfi_flash f({.chipsets = 2});
		struct map_info map = f.map();
		KlogCapture log;
		struct mtd_info *mtd = do_map_probe("cfi_probe", &map);
		ASSERT_NE(mtd, nullptr);
		EXPECT_EQ(cfi(map)->numchips, 2);
		// With interleave 1 a set is a single chip, so the second set starts one chip size up, at
		// 0x20000, the address the log line must name.
		EXPECT_EQ(cfi(map)->chips[1].start, f.chip_size());
		EXPECT_EQ(mtd->size, 2ull * f.chip_size());
		EXPECT_TRUE(log.contains("cfi0: Found 1 x16 devices at 0x20000 in 16-bit bank")) << log.joined();
		map_destroy(mtd);
	}
	// One set repeating through four times its size: an alias each time.
	{
		// 4u << 17 is 0x80000, four times the 0x20000-byte chip, so the same chip answers at
		// 0x20000, 0x40000 and 0x60000 as well.
		cfi_flash f({.window = 4u << 17});
		struct map_info map = f.map();
		KlogCapture log;
		struct mtd_info *mtd = do_map_probe("cfi_probe", &map);
		ASSERT_NE(mtd, nullptr);
		EXPECT_EQ(cfi(map)->numchips, 1);
		EXPECT_EQ(mtd->size, (u64)f.chip_size());
		// The count alone would not show how the alias was treated; the log must not report a find
		// at the first repeat either.
		EXPECT_FALSE(log.contains("devices at 0x20000")) << log.joined();
		map_destroy(mtd);
	}
}

TEST_F(cfi_probe_test, a_window_smaller_than_the_chip_shows_what_it_can)
{
	// 0x10000 is 64 KiB, half of the 128 KiB chip. The probe still succeeds, and the mtd size
	// follows the window instead of the chip.
	cfi_flash f({.window = 0x10000});
	struct map_info map = f.map();
	KlogCapture log;
	struct mtd_info *mtd = do_map_probe("cfi_probe", &map);
	ASSERT_NE(mtd, nullptr);
	EXPECT_TRUE(log.contains("NOR chip too large to fit in mapping. Attempting to cope...")) << log.joined();
	EXPECT_TRUE(log.contains("Reducing visibility of 128KiB chip to 64KiB")) << log.joined();
	EXPECT_EQ(mtd->size, 0x10000u);
	EXPECT_EQ(cfi(map)->numchips, 1);
	map_destroy(mtd);

	// A window of exactly the chip: nothing to reduce.
	cfi_flash exact({.window = 0x20000});
	struct map_info whole = exact.map();
	// The same capture is still running, so the reduction message from the first window must be
	// dropped before its absence can be checked.
	log.clear();
	mtd = do_map_probe("cfi_probe", &whole);
	ASSERT_NE(mtd, nullptr);
	EXPECT_FALSE(log.contains("Reducing visibility")) << log.joined();
	EXPECT_EQ(mtd->size, 0x20000u);
	map_destroy(mtd);
}

TEST_F(cfi_probe_test, the_query_needs_256_bytes_of_window)
{
	// The last offset of a 255-byte window is 0xfe, the value printed in the refusal; one byte
	// more brings in offset 0xff and the query goes ahead.
	for (u32 window : {255u, 256u}) {
		SCOPED_TRACE(window);
		cfi_flash f({.window = window});
		struct map_info map = f.map();
		KlogCapture log;
		struct mtd_info *mtd = do_map_probe("cfi_probe", &map);
		bool refused = log.contains("Probe at base[0x55](0x00000055) past the end of the map(0x000000fe)");
		if (window == 255) {
			EXPECT_EQ(mtd, nullptr);
			EXPECT_TRUE(refused) << log.joined();
		} else {
			ASSERT_NE(mtd, nullptr);
			EXPECT_FALSE(log.contains("past the end of the map")) << log.joined();
			map_destroy(mtd);
		}
	}
}

TEST_F(cfi_probe_test, a_query_without_erase_regions_finds_nothing)
{
	cfi_flash f({.regions = {}});
	struct map_info map = f.map();
	EXPECT_EQ(do_map_probe("cfi_probe", &map), nullptr);
	// A failed probe must leave no private data hanging on the map, in addition to returning null.
	EXPECT_EQ(map.fldrv_priv, nullptr);
}

TEST_F(cfi_probe_test, the_alternate_id_chooses_when_the_primary_is_none)
{
	// The two ids lead to different drivers, so the driver name checked below proves which id was
	// used.
	cfi_flash f({.primary_id = 0x0000, .alternate_id = 0x0002});
	struct map_info map = f.map();
	KlogCapture log;
	struct mtd_info *mtd = do_map_probe("cfi_probe", &map);
	ASSERT_NE(mtd, nullptr) << log.joined();
	EXPECT_STREQ(map.fldrv->name, "cfi_cmdset_0002");
	// Only the alternate id has a table: the set was told to read that one.
	EXPECT_TRUE(log.contains("Amd/Fujitsu Extended Query Table at 0x0031")) << log.joined();
	map_destroy(mtd);
}

TEST_F(cfi_probe_test, an_unknown_command_set_is_named_and_nothing_is_kept)
{
	cfi_flash f({.primary_id = 0x0099, .alternate_id = 0x00ab});
	struct map_info map = f.map();
	KlogCapture log;
	EXPECT_EQ(do_map_probe("cfi_probe", &map), nullptr);
	// Both ids are tried before the probe gives up, and each is logged as four upper-case hex
	// digits: 0x00ab appears as 00AB.
	EXPECT_TRUE(log.contains("Support for command set 0099 not present")) << log.joined();
	EXPECT_TRUE(log.contains("Support for command set 00AB not present")) << log.joined();
	EXPECT_TRUE(log.contains("gen_probe: No supported Vendor Command Set found")) << log.joined();
	EXPECT_EQ(map.fldrv_priv, nullptr);
}

TEST_F(cfi_probe_test, an_unknown_probe_name_finds_no_driver)
{
	cfi_flash f({});
	struct map_info map = f.map();
	EXPECT_EQ(do_map_probe("jedec_probe", &map), nullptr);
	EXPECT_TRUE(f.writes.empty()) << "no chip was touched";
}

TEST_F(cfi_probe_test, the_intel_table_is_read_in_full_for_each_version)
{
	// The minor version is an ASCII digit, not a number; the digits are in ascending order, so the
	// >= '3' and >= '4' comparisons below hold.
	for (char minor : {'0', '1', '2', '3', '4', '5'}) {
		SCOPED_TRACE(minor);
		// Variable parts long enough that the first 19-byte copy cannot hold them.
		cfi_flash f({.ext_minor = minor,
			     .feature_support = 0x202,
			     .num_protection_fields = 3,
			     .burst_bytes = 40,
			     .partition_regions = {2, 2},
			     .prog_reg_shift = 4});
		struct map_info map = f.map();
		KlogCapture log;
		struct mtd_info *mtd = do_map_probe("cfi_probe", &map);
		ASSERT_NE(mtd, nullptr) << log.joined();
		EXPECT_TRUE(log.contains("Intel/Sharp Extended Query Table at 0x0031")) << log.joined();
		auto *extp = (struct cfi_pri_intelext *)cfi(map)->cmdset_priv;
		EXPECT_EQ(extp->minor_version, minor);
		EXPECT_EQ(extp->feature_support, 0x202u);
		// From 1.3 the chip's four hardware partitions are chip records of their own.
		EXPECT_EQ(cfi(map)->numchips, minor >= '3' ? 4 : 1);
		// The write size comes from the program region shift, here 1 << 4 = 16 bytes on one chip.
		// Before 1.4 the shift has no effect and writesize stays 1.
		EXPECT_EQ(mtd->writesize, minor >= '4' ? 16u : 1u);
		map_destroy(mtd);
	}
}

TEST_F(cfi_probe_test, intel_tables_of_unknown_version_or_too_large_are_refused)
{
	{
		cfi_flash f({.ext_minor = '6'});
		// '6' is one past the last version accepted in the test above, so this pins the upper
		// limit.
		struct map_info map = f.map();
		KlogCapture log;
		EXPECT_EQ(do_map_probe("cfi_probe", &map), nullptr);
		EXPECT_TRUE(log.contains("  Unknown Intel/Sharp Extended Query version 1.6.")) << log.joined();
	}
	{
		// 99 further protection fields and 255 partition regions of one block type: 4560 bytes.
		cfi_flash f({.ext_minor = '3', .num_protection_fields = 100, .partition_regions = std::vector<u16>(255, 1)});
		struct map_info map = f.map();
		KlogCapture log;
		EXPECT_EQ(do_map_probe("cfi_probe", &map), nullptr);
		EXPECT_TRUE(log.contains("read_pri_intelext: cfi_pri_intelext is too fat")) << log.joined();
	}
	// A program region of 2^31 bytes still has a 32-bit size; 2^32 has none.
	for (u8 shift : {31, 32}) {
		SCOPED_TRACE(shift);
		cfi_flash f({.ext_minor = '4', .feature_support = 0x200, .prog_reg_shift = shift});
		struct map_info map = f.map();
		KlogCapture log;
		struct mtd_info *mtd = do_map_probe("cfi_probe", &map);
		if (shift == 31) {
			ASSERT_NE(mtd, nullptr) << log.joined();
			// 1u << 31 is the largest power of two a u32 can hold, which makes shift 31 the last
			// usable one.
			EXPECT_EQ(mtd->writesize, 1u << 31);
			map_destroy(mtd);
		} else {
			EXPECT_EQ(mtd, nullptr);
			EXPECT_TRUE(log.contains("cfi_intelext_partition_fixup: bad program region shift (32)")) << log.joined();
		}
	}
}

TEST_F(cfi_probe_test, regions_that_miss_the_chip_size_fail_the_set_up)
{
	// Seven blocks of 0x4000 add up to 0x1c000, one block short of the 0x20000-byte chip; the
	// set-up compares the two sums and fails rather than expose a partly described chip.
	cfi_flash f({.regions = {{0x4000, 7}}});
	struct map_info map = f.map();
	KlogCapture log;
	EXPECT_EQ(do_map_probe("cfi_probe", &map), nullptr);
	EXPECT_TRUE(log.contains("Sum of regions (1c000) != total size of set of interleaved chips (20000)")) << log.joined();
}

} // namespace
