// The generic NAND device: geometry checks and the row shifts, offsets to
// positions and back across LUN and target edges above 4 GiB, the 3-bit
// block-state cache with entries straddling words, bad-block answers with
// and without the cache and in expert analysis mode, and the erase and
// bad-block-bound operations.
#include <set>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/errno.h>

namespace {

// A flavour whose markers and erases the test decides and counts.
struct fake_nand {
	struct nand_device nand = {};
	std::set<u32> factory_bad;	   // eraseblock entries whose marker reads bad
	std::set<u32> erase_fails;	   // entries whose erase fails with -EIO
	int markbad_result = 0;
	std::vector<u32> erased, marked;
	unsigned int isbad_calls = 0;

	static fake_nand *of(struct nand_device *nand) { return container_of(nand, fake_nand, nand); }
	static int erase(struct nand_device *nand, const struct nand_pos *pos)
	{
		fake_nand *f = of(nand);
		u32 entry = nand_pos_bbt_entry(nand, pos);
		if (f->erase_fails.count(entry))
			return -EIO;
		f->erased.push_back(entry);
		return 0;
	}
	static int markbad(struct nand_device *nand, const struct nand_pos *pos)
	{
		of(nand)->marked.push_back(nand_pos_bbt_entry(nand, pos));
		return of(nand)->markbad_result;
	}
	static bool isbad(struct nand_device *nand, const struct nand_pos *pos)
	{
		of(nand)->isbad_calls++;
		return of(nand)->factory_bad.count(nand_pos_bbt_entry(nand, pos)) != 0;
	}
	static constexpr struct nand_ops ops = {erase, markbad, isbad};

	explicit fake_nand(const nand_memory_organization &m) { nand.memorg = m; }
	~fake_nand() { nanddev_cleanup(&nand); }
	int init() { return nanddev_init(&nand, &ops, nullptr); }
};

// 2 targets x 2 LUNs x 4096 eraseblocks x 64 pages x 8 KiB: 8 GiB.
constexpr nand_memory_organization big = {
	.bits_per_cell = 1,
	.pagesize = 8192,
	.oobsize = 256,
	.pages_per_eraseblock = 64,
	.eraseblocks_per_lun = 4096,
	.max_bad_eraseblocks_per_lun = 20,
	.planes_per_lun = 2,
	.luns_per_target = 2,
	.ntargets = 2,
};

// 1 target x 2 LUNs x 16 eraseblocks x 4 pages x 512 bytes.
constexpr nand_memory_organization small = {
	.bits_per_cell = 1,
	.pagesize = 512,
	.oobsize = 16,
	.pages_per_eraseblock = 4,
	.eraseblocks_per_lun = 16,
	.max_bad_eraseblocks_per_lun = 3,
	.planes_per_lun = 1,
	.luns_per_target = 2,
	.ntargets = 1,
};

struct nand_core : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
	void TearDown() override { mtd_expert_analysis_mode = false; }
};

TEST_F(nand_core, init_derives_shifts_and_the_mtd_fields)
{
	// 64 pages and 1024 eraseblocks per LUN: the LUN at bit 16, the eraseblock at bit 6.
	nand_memory_organization m1024 = big;
	m1024.eraseblocks_per_lun = 1024;
	fake_nand f(m1024);
	ASSERT_EQ(f.init(), 0);
	EXPECT_EQ(f.nand.rowconv.eraseblock_addr_shift, 6u);
	EXPECT_EQ(f.nand.rowconv.lun_addr_shift, 16u);
	struct nand_pos pos = {.target = 1, .lun = 1, .plane = 1, .eraseblock = 5, .page = 3};
	EXPECT_EQ(nand_pos_to_row(&f.nand, &pos), (1u << 16) | (5u << 6) | 3u);

	fake_nand b(big);
	ASSERT_EQ(b.init(), 0);
	EXPECT_EQ(b.nand.rowconv.lun_addr_shift, 18u);
	struct mtd_info *mtd = &b.nand.mtd;
	EXPECT_EQ(mtd->type, MTD_TYPE_NAND);
	EXPECT_EQ(mtd->flags, MTD_FLAG_WRITEABLE);
	EXPECT_EQ(mtd->size, 8ull << 30) << "a 64-bit product";
	EXPECT_EQ(mtd->erasesize, 8192u * 64);
	EXPECT_EQ(mtd->writesize, 8192u);
	EXPECT_EQ(mtd->writebufsize, 8192u);
	EXPECT_EQ(mtd->oobsize, 256u);
	EXPECT_NE(b.nand.bbt, nullptr);
	EXPECT_EQ(nanddev_of_mtd(mtd), &b.nand);

	for (u32 bpc : {2u, 3u}) {
		nand_memory_organization m = big;
		m.bits_per_cell = bpc;
		fake_nand mlc(m);
		ASSERT_EQ(mlc.init(), 0);
		EXPECT_EQ(mlc.nand.mtd.type, MTD_TYPE_MLC_NAND) << bpc;
	}
}

TEST_F(nand_core, init_refuses_zero_geometry_and_missing_operations)
{
	u32 nand_memory_organization::*required[] = {
		&nand_memory_organization::bits_per_cell,	 &nand_memory_organization::pagesize,
		&nand_memory_organization::pages_per_eraseblock, &nand_memory_organization::eraseblocks_per_lun,
		&nand_memory_organization::planes_per_lun,	 &nand_memory_organization::luns_per_target,
		&nand_memory_organization::ntargets,
	};
	for (auto field : required) {
		nand_memory_organization m = small;
		m.*field = 0;
		fake_nand f(m);
		EXPECT_EQ(f.init(), -EINVAL);
		EXPECT_EQ(f.nand.bbt, nullptr) << "nothing allocated";
	}
	// The spare size and the bad-block bound may be 0.
	nand_memory_organization m = small;
	m.oobsize = 0;
	m.max_bad_eraseblocks_per_lun = 0;
	fake_nand ok(m);
	EXPECT_EQ(ok.init(), 0);

	const struct nand_ops missing[] = {
		{nullptr, fake_nand::markbad, fake_nand::isbad},
		{fake_nand::erase, nullptr, fake_nand::isbad},
		{fake_nand::erase, fake_nand::markbad, nullptr},
	};
	for (const auto &ops : missing) {
		fake_nand f(small);
		EXPECT_EQ(nanddev_init(&f.nand, &ops, nullptr), -EINVAL);
	}
	fake_nand f(small);
	EXPECT_EQ(nanddev_init(&f.nand, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(nanddev_init(nullptr, &fake_nand::ops, nullptr), -EINVAL);
}

TEST_F(nand_core, a_cache_too_large_to_address_is_refused)
{
	// 3 bits for each of 2^31 eraseblocks pass 32 bits.
	nand_memory_organization m = small;
	m.eraseblocks_per_lun = 1u << 30;
	fake_nand f(m);
	EXPECT_EQ(f.init(), -ENOMEM);
	EXPECT_EQ(f.nand.bbt, nullptr);
}

TEST_F(nand_core, offsets_and_positions_round_trip_at_lun_and_target_edges)
{
	fake_nand f(big);
	ASSERT_EQ(f.init(), 0);
	const u64 page = 8192, block = page * 64, lun = block * 4096, target = lun * 2;
	struct {
		u64 offs;
		nand_pos pos;
	} cases[] = {
		{0, {0, 0, 0, 0, 0}},
		{page - 1, {0, 0, 0, 0, 0}},
		{block + 2 * page, {0, 0, 1, 1, 2}},
		{lun - page, {0, 0, 1, 4095, 63}},
		{lun, {0, 1, 0, 0, 0}},
		{target - 1, {0, 1, 1, 4095, 63}},
		{target, {1, 0, 0, 0, 0}},		  // 4 GiB: the upper half is set from here
		{target + lun + 7 * block, {1, 1, 1, 7, 0}},
		{2 * target - page, {1, 1, 1, 4095, 63}},
	};
	for (const auto &c : cases) {
		struct nand_pos pos;
		nand_offset_to_pos(&f.nand, c.offs, &pos);
		EXPECT_EQ(pos.target, c.pos.target) << std::hex << c.offs;
		EXPECT_EQ(pos.lun, c.pos.lun) << std::hex << c.offs;
		EXPECT_EQ(pos.plane, c.pos.plane) << std::hex << c.offs;
		EXPECT_EQ(pos.eraseblock, c.pos.eraseblock) << std::hex << c.offs;
		EXPECT_EQ(pos.page, c.pos.page) << std::hex << c.offs;
		EXPECT_EQ(nand_pos_to_offset(&f.nand, &pos), c.offs & ~(page - 1)) << std::hex << c.offs;
	}
}

TEST_F(nand_core, positions_compare_without_the_plane_and_step_across_luns)
{
	fake_nand f(small);
	ASSERT_EQ(f.init(), 0);
	nand_pos a = {0, 1, 0, 3, 2}, b = a;
	b.plane = 1;
	EXPECT_EQ(nand_pos_compare(&a, &b), 0);
	struct {
		nand_pos lo, hi;
	} order[] = {
		{{0, 1, 0, 15, 3}, {1, 0, 0, 0, 0}},
		{{0, 0, 0, 15, 3}, {0, 1, 0, 0, 0}},
		{{0, 1, 0, 2, 3}, {0, 1, 0, 3, 0}},
		{{0, 1, 0, 3, 1}, {0, 1, 0, 3, 2}},
	};
	for (const auto &o : order) {
		EXPECT_LT(nand_pos_compare(&o.lo, &o.hi), 0);
		EXPECT_GT(nand_pos_compare(&o.hi, &o.lo), 0);
	}

	nand_pos p = {0, 0, 0, 14, 3};
	nand_pos_step_eraseblock(&f.nand, &p);
	EXPECT_EQ(p.eraseblock, 15u);
	EXPECT_EQ(p.page, 0u);
	nand_pos_step_eraseblock(&f.nand, &p);	// past the last block: the next LUN
	EXPECT_EQ(p.lun, 1u);
	EXPECT_EQ(p.eraseblock, 0u);
	p.page = 2;
	p.eraseblock = 9;
	nand_pos_step_lun(&f.nand, &p);	// past the last LUN: the next target
	EXPECT_EQ(p.target, 1u);
	EXPECT_EQ(p.lun, 0u);
	EXPECT_EQ(p.eraseblock, 0u);
	EXPECT_EQ(p.page, 0u);

	// The plane follows the eraseblock on a two-plane device.
	fake_nand two(big);
	ASSERT_EQ(two.init(), 0);
	nand_pos q = {0, 0, 0, 4, 9};
	nand_pos_step_eraseblock(&two.nand, &q);
	EXPECT_EQ(q.plane, 1u);
	EXPECT_EQ(q.page, 0u);
}

TEST_F(nand_core, cache_entries_straddle_words_and_set_touches_three_bits)
{
	fake_nand f(small);	// 32 entries: 96 bits in three words
	ASSERT_EQ(f.init(), 0);
	unsigned long *w = f.nand.bbt;
	w[0] = 0;
	w[1] = 0xfffffffeul;	// everything of word 1 but bit 0
	ASSERT_EQ(nanddev_bbt_set_block_status(&f.nand, 10, NAND_BBT_BLOCK_FACTORY_BAD), 0);
	EXPECT_EQ(w[0], 0ul) << "bits 30-31 of word 0 hold the entry's low bits (0)";
	EXPECT_EQ(w[1], 0xfffffffful) << "only bit 0 of word 1 changes";
	EXPECT_EQ(nanddev_bbt_get_block_status(&f.nand, 10), NAND_BBT_BLOCK_FACTORY_BAD);

	// Worn (2) sets bit 31 of word 0 and clears bit 0 of word 1.
	w[1] = 0;
	ASSERT_EQ(nanddev_bbt_set_block_status(&f.nand, 10, NAND_BBT_BLOCK_WORN), 0);
	EXPECT_EQ(w[0], 0x80000000ul);
	EXPECT_EQ(w[1], 0ul);
	// Neighbours keep their states; only the low 3 bits of a status count.
	ASSERT_EQ(nanddev_bbt_set_block_status(&f.nand, 9, 0xf), 0);
	ASSERT_EQ(nanddev_bbt_set_block_status(&f.nand, 11, NAND_BBT_BLOCK_RESERVED), 0);
	EXPECT_EQ(nanddev_bbt_get_block_status(&f.nand, 9), 7);
	EXPECT_EQ(nanddev_bbt_get_block_status(&f.nand, 10), NAND_BBT_BLOCK_WORN);
	EXPECT_EQ(nanddev_bbt_get_block_status(&f.nand, 11), NAND_BBT_BLOCK_RESERVED);

	// The last entry is accepted, the entry count refused and nothing changes.
	const unsigned long before[3] = {w[0], w[1], w[2]};
	EXPECT_EQ(nanddev_bbt_set_block_status(&f.nand, 31, NAND_BBT_BLOCK_GOOD), 0);
	EXPECT_EQ(nanddev_bbt_get_block_status(&f.nand, 31), NAND_BBT_BLOCK_GOOD);
	EXPECT_EQ(w[2], before[2] | (1ul << 29));
	EXPECT_EQ(nanddev_bbt_get_block_status(&f.nand, 32), -ERANGE);
	EXPECT_EQ(nanddev_bbt_set_block_status(&f.nand, 32, NAND_BBT_BLOCK_WORN), -ERANGE);
	EXPECT_EQ(w[0], before[0]);
	EXPECT_EQ(w[1], before[1]);
	EXPECT_EQ(nanddev_bbt_update(&f.nand), 0);
}

TEST_F(nand_core, isbad_asks_the_marker_once_and_caches_the_answer)
{
	fake_nand f(small);
	f.factory_bad = {5};
	ASSERT_EQ(f.init(), 0);
	nand_pos bad = {0, 0, 0, 5, 0}, good = {0, 0, 0, 6, 1};
	EXPECT_TRUE(nanddev_isbad(&f.nand, &bad));
	EXPECT_FALSE(nanddev_isbad(&f.nand, &good));
	EXPECT_TRUE(nanddev_isbad(&f.nand, &bad));
	EXPECT_EQ(f.isbad_calls, 2u);
	EXPECT_EQ(nanddev_bbt_get_block_status(&f.nand, 5), NAND_BBT_BLOCK_FACTORY_BAD);
	EXPECT_EQ(nanddev_bbt_get_block_status(&f.nand, 6), NAND_BBT_BLOCK_GOOD);

	// Reserved blocks are good but reserved; worn ones bad.
	ASSERT_EQ(nanddev_bbt_set_block_status(&f.nand, 7, NAND_BBT_BLOCK_RESERVED), 0);
	ASSERT_EQ(nanddev_bbt_set_block_status(&f.nand, 8, NAND_BBT_BLOCK_WORN), 0);
	nand_pos res = {0, 0, 0, 7, 0}, worn = {0, 0, 0, 8, 0};
	EXPECT_FALSE(nanddev_isbad(&f.nand, &res));
	EXPECT_TRUE(nanddev_isreserved(&f.nand, &res));
	EXPECT_FALSE(nanddev_isreserved(&f.nand, &bad));
	EXPECT_TRUE(nanddev_isbad(&f.nand, &worn));
	EXPECT_EQ(f.isbad_calls, 2u);

	// Without a cache every answer is the marker's, and nothing is reserved.
	nanddev_bbt_cleanup(&f.nand);
	EXPECT_TRUE(nanddev_isbad(&f.nand, &bad));
	EXPECT_FALSE(nanddev_isbad(&f.nand, &worn));
	EXPECT_FALSE(nanddev_isreserved(&f.nand, &res));
	EXPECT_EQ(f.isbad_calls, 4u);
}

TEST_F(nand_core, markbad_records_a_worn_block_even_when_the_marker_write_fails)
{
	KlogCapture log;
	fake_nand f(small);
	f.markbad_result = -EIO;
	ASSERT_EQ(f.init(), 0);
	nand_pos pos = {0, 1, 0, 2, 0};	// entry 18, offset 18 blocks of 2 KiB
	EXPECT_EQ(nanddev_markbad(&f.nand, &pos), 0) << "absorbed with a cache";
	EXPECT_EQ(f.marked, std::vector<u32>{18});
	EXPECT_TRUE(log.contains("nand: failed to write BBM to block @9000 (err = -5)")) << log.joined();
	EXPECT_EQ(nanddev_bbt_get_block_status(&f.nand, 18), NAND_BBT_BLOCK_WORN);
	EXPECT_EQ(f.nand.mtd.ecc_stats.badblocks, 1u);
	// Already bad: nothing is written again.
	EXPECT_EQ(nanddev_markbad(&f.nand, &pos), 0);
	EXPECT_EQ(f.marked.size(), 1u);
	EXPECT_EQ(f.nand.mtd.ecc_stats.badblocks, 1u);

	// Without a cache the marker's result is final.
	nanddev_bbt_cleanup(&f.nand);
	nand_pos other = {0, 0, 0, 3, 0};
	EXPECT_EQ(nanddev_markbad(&f.nand, &other), -EIO);
	EXPECT_EQ(f.nand.mtd.ecc_stats.badblocks, 1u);
	f.markbad_result = 0;
	EXPECT_EQ(nanddev_markbad(&f.nand, &other), 0);
	EXPECT_EQ(f.nand.mtd.ecc_stats.badblocks, 2u);
}

TEST_F(nand_core, expert_analysis_mode_counts_every_block_good)
{
	ktest_expect_warning("drivers/mtd/mtd_io.cpp:");
	fake_nand f(small);
	f.factory_bad = {4};
	ASSERT_EQ(f.init(), 0);
	ASSERT_EQ(nanddev_bbt_set_block_status(&f.nand, 3, NAND_BBT_BLOCK_WORN), 0);
	nand_pos worn = {0, 0, 0, 3, 0}, factory = {0, 0, 0, 4, 0};
	mtd_expert_analysis_mode = true;
	EXPECT_FALSE(nanddev_isbad(&f.nand, &worn));
	EXPECT_FALSE(nanddev_isbad(&f.nand, &factory));
	EXPECT_EQ(f.isbad_calls, 0u);
	EXPECT_EQ(nanddev_markbad(&f.nand, &worn), 0);
	EXPECT_EQ(f.marked, std::vector<u32>{3}) << "the marker is written even for a worn block";
}

TEST_F(nand_core, erase_covers_the_blocks_of_the_range_and_stops_at_a_bad_one)
{
	KlogCapture log;
	fake_nand f(small);
	ASSERT_EQ(f.init(), 0);
	f.nand.mtd.erase = nanddev_mtd_erase;
	const u64 block = 2048;

	// From block 14 to the last byte of block 17: across the LUN edge, exactly four blocks.
	struct erase_info ei = {.addr = 14 * block, .len = 4 * block, .fail_addr = MTD_FAIL_ADDR_UNKNOWN};
	EXPECT_EQ(nanddev_mtd_erase(&f.nand.mtd, &ei), 0);
	EXPECT_EQ(f.erased, (std::vector<u32>{14, 15, 16, 17}));
	EXPECT_EQ(ei.fail_addr, MTD_FAIL_ADDR_UNKNOWN);
	// A range ending one byte into block 11 (its first page) erases block 11 too.
	f.erased.clear();
	ei = {.addr = 10 * block, .len = block + 1, .fail_addr = MTD_FAIL_ADDR_UNKNOWN};
	EXPECT_EQ(nanddev_mtd_erase(&f.nand.mtd, &ei), 0);
	EXPECT_EQ(f.erased, (std::vector<u32>{10, 11}));

	// A bad block in the middle: the ones before stay erased.
	f.erased.clear();
	f.factory_bad = {21};
	ei = {.addr = 20 * block, .len = 3 * block, .fail_addr = MTD_FAIL_ADDR_UNKNOWN};
	EXPECT_EQ(nanddev_mtd_erase(&f.nand.mtd, &ei), -EIO);
	EXPECT_EQ(f.erased, std::vector<u32>{20});
	EXPECT_EQ(ei.fail_addr, 21 * block);
	EXPECT_TRUE(log.contains("nand: attempt to erase a bad/reserved block @a800")) << log.joined();

	// A reserved block likewise; an erase error is passed on with its block.
	ASSERT_EQ(nanddev_bbt_set_block_status(&f.nand, 25, NAND_BBT_BLOCK_RESERVED), 0);
	ei = {.addr = 25 * block, .len = block, .fail_addr = MTD_FAIL_ADDR_UNKNOWN};
	EXPECT_EQ(nanddev_mtd_erase(&f.nand.mtd, &ei), -EIO);
	EXPECT_EQ(ei.fail_addr, 25 * block);
	f.erase_fails = {27};
	f.erased.clear();
	ei = {.addr = 26 * block, .len = 2 * block, .fail_addr = MTD_FAIL_ADDR_UNKNOWN};
	EXPECT_EQ(nanddev_mtd_erase(&f.nand.mtd, &ei), -EIO);
	EXPECT_EQ(f.erased, std::vector<u32>{26});
	EXPECT_EQ(ei.fail_addr, 27 * block);
}

TEST_F(nand_core, max_bad_blocks_counts_each_lun_the_range_touches)
{
	fake_nand f(small);
	ASSERT_EQ(f.init(), 0);
	const size_t lun = 16 * 2048;
	struct {
		loff_t offs;
		size_t len;
		int bound;
	} cases[] = {
		{2048, 4096, 3},		  // inside one LUN
		{0, lun, 3},			  // ending on the LUN boundary
		{0, lun + 512, 6},		  // one page into the next
		{0, lun + 100, 6},		  // ending inside the next LUN's first page
		{0, lun + 1, 6},		  // its first byte
		{100, lun - 100, 3},		  // from inside a page to the boundary
		{lun - 2048, 4096, 6},		  // a block on each side of the boundary
		{lun, lun, 3},			  // the second LUN alone
	};
	for (const auto &c : cases)
		EXPECT_EQ(nanddev_mtd_max_bad_blocks(&f.nand.mtd, c.offs, c.len), c.bound) << c.offs << "+" << c.len;

	f.nand.memorg.max_bad_eraseblocks_per_lun = 0;
	EXPECT_EQ(nanddev_mtd_max_bad_blocks(&f.nand.mtd, 0, lun), -ENOTSUPP);
}

} // namespace
