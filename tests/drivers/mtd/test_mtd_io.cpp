// The MTD entry points over the RAM model, on masters and on partition
// records built as the partition code builds them: request checks and
// their refusals, offsets moved onto the master, ECC results against the
// caller's threshold and strength, statistics and fail addresses brought
// back, SLC emulation over an MLC master's pairs, vector writes, OTP
// areas, the expert-mode warning; and the OOB layout walks.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "sim/mtd_ram.h"
#include "support/kwarn.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/uio.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

// Drives the mtd_* calls against a RAM-backed master built on the stack, mostly through a
// partition record that starts at a non-zero master offset, so a missing translation shows up as a
// wrong address. A test compares three things: the return code, the outputs handed back to the
// caller, and what the master's driver was asked to do, as recorded in calls_of and its data, oob,
// bad and locked stores. The tests share only the one-time boot and the global expert-mode flag.
// Inside a test the steps build on each other: cleared flags, nulled hooks and planted faults stay
// in force, so their order matters. The layout tests need no flash at all and use bare mtd_info
// records with small callbacks.
struct mtd_io : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }

	// n bytes counting up from first.
	static std::vector<u8> bytes(size_t n, u8 first)
	{
		std::vector<u8> v(n);
		// The cast wraps past 255, so bytes(1536, 0) holds the run 0 to 255 six times over.
		for (size_t i = 0; i < n; i++)
			v[i] = (u8)(first + i);
		return v;
	}
};

// One partition is read again and again while only its strength and threshold change. The answer
// comes from comparing the worst page's bitflip count with the threshold of the device the caller
// named, not with the master's 6.
TEST_F(mtd_io, reads_answer_against_the_callers_strength_and_threshold)
{
	mtd_ram nand(mtd_ram::NAND, {.ecc_strength = 8, .ecc_step_size = 512});
	nand.mtd.bitflip_threshold = 6;
	struct mtd_info part = {};
	mtd_ram_fill_partition(&part, &nand.mtd, 0x20000, 0x40000);
	// Bitflips are keyed by master page. The partition starts at page 0x20000 / 2048 = 64, so this
	// is its second page, and a 4096-byte read from offset 0 covers the clean page 64 and then
	// page 65 with 4 bitflips.
	nand.bitflips[0x20000 / 2048 + 1] = 4;
	std::vector<u8> buf(4096);
	size_t retlen;

	struct {
		u32 strength, threshold;
		int result;
	} cases[] = {
		{0, 4, 0},	      // no ECC: never -EUCLEAN
		{8, 4, -EUCLEAN}, // at the threshold
		{8, 5, 0},	      // below it
	};
	u32 corrected = 0;
	for (const auto &c : cases) {
		part.ecc_strength = c.strength;
		part.bitflip_threshold = c.threshold;
		retlen = 0;
		EXPECT_EQ(mtd_read(&part, 0, buf.size(), &retlen, buf.data()), c.result) << c.threshold;
		EXPECT_EQ(retlen, buf.size()) << "the data comes with the answer";
		// The same 4 bitflips are met again in each round, so the running count reaches 12 after
		// the three cases, whatever the read answered.
		corrected += 4;
		EXPECT_EQ(part.ecc_stats.corrected, corrected) << "the partition counts what its master counted";
	}
	EXPECT_EQ(nand.mtd.ecc_stats.corrected, corrected) << "the master's count is its driver's";
	EXPECT_EQ(nand.calls_of("read_oob")[0].addr, 0x20000u) << "moved onto the master";
	// The master answers with its own threshold.
	EXPECT_EQ(mtd_read(&nand.mtd, 0x20000, buf.size(), &retlen, buf.data()), 0);
	// A page without bitflips: at a threshold of 0 even that reaches it, at 1 it does not.
	part.ecc_strength = 8;
	// This reads 2048 bytes, page 64 alone, whose worst count is 0. The comparison is "count at or
	// above threshold", so 0 reaches 0 and gives -EUCLEAN, while a threshold of 1 gives 0.
	for (u32 threshold : {0u, 1u}) {
		part.bitflip_threshold = threshold;
		EXPECT_EQ(mtd_read(&part, 0, 2048, &retlen, buf.data()), threshold ? 0 : -EUCLEAN) << threshold;
	}

	// The largest count reaches the caller's record; an uncorrectable page wins.
	struct mtd_req_stats stats = {9, 9, 9};
	struct mtd_oob_ops ops = {};
	ops.len = 4096;
	ops.datbuf = buf.data();
	ops.stats = &stats;
	part.bitflip_threshold = 4;
	EXPECT_EQ(mtd_read_oob(&part, 0, &ops), -EUCLEAN);
	EXPECT_EQ(stats.max_bitflips, 4u);
	EXPECT_EQ(stats.corrected_bitflips, 4u) << "cleared before the read";
	EXPECT_EQ(stats.uncorrectable_errors, 0u);
	// Page 64 now fails outright while page 65 still has 4 bitflips at a threshold of 4, so one
	// read meets both conditions and has to answer -EBADMSG rather than -EUCLEAN. The length is
	// still reported in full.
	nand.uncorrectable.insert(0x20000 / 2048);
	u32 failed = part.ecc_stats.failed;
	EXPECT_EQ(mtd_read(&part, 0, buf.size(), &retlen, buf.data()), -EBADMSG);
	EXPECT_EQ(retlen, buf.size());
	EXPECT_EQ(part.ecc_stats.failed, failed + 1);
	// A raw read sees no ECC.
	ops.mode = MTD_OOB_MODE_RAW;
	EXPECT_EQ(mtd_read_oob(&part, 0, &ops), 0);
}

// Two partitions are stacked on one master. Offsets add up on the way down, and the counts are
// taken over on the way back by both partition levels.
TEST_F(mtd_io, statistics_grow_on_every_device_below_the_master)
{
	mtd_ram nand(mtd_ram::NAND, {.ecc_strength = 4});
	nand.mtd.bitflip_threshold = 4;
	struct mtd_info outer = {};
	mtd_ram_fill_partition(&outer, &nand.mtd, 0x40000, 0x80000);
	struct mtd_info inner = {};
	mtd_ram_fill_partition(&inner, &outer, 0x10000, 0x10000);
	// inner starts 0x10000 into outer, which starts at 0x40000, so inner's first page is master
	// page 0x50000 / 2048 = 160.
	nand.bitflips[(0x40000 + 0x10000) / 2048] = 2;
	// Master block 0 is marked bad so that a block query that was not translated would give a
	// different answer from a translated one.
	nand.bad.insert(0);
	std::vector<u8> buf(2048);
	size_t retlen;

	EXPECT_EQ(mtd_read(&inner, 0, buf.size(), &retlen, buf.data()), 0);
	EXPECT_EQ(nand.calls_of("read_oob").back().addr, 0x50000u) << "the offsets of the whole chain";
	EXPECT_EQ(inner.ecc_stats.corrected, 2u);
	EXPECT_EQ(outer.ecc_stats.corrected, 2u);
	EXPECT_EQ(nand.mtd.ecc_stats.corrected, 2u);

	// Offset 0x8000 lies in the middle of a block: it becomes 0x58000 on the master, which falls
	// in eraseblock 5.
	EXPECT_EQ(mtd_block_markbad(&inner, 0x8000), 0);
	EXPECT_TRUE(nand.bad.count(0x58000 / 0x10000));
	EXPECT_EQ(inner.ecc_stats.badblocks, 1u);
	EXPECT_EQ(outer.ecc_stats.badblocks, 1u);
	EXPECT_EQ(nand.mtd.ecc_stats.badblocks, 1u) << "counted once, by the driver";
	// Offset 0 names three different blocks here: master block 5 through inner, just marked bad;
	// master block 4 through outer, still good; and block 0 itself on the master, bad from the
	// start.
	EXPECT_EQ(mtd_block_isbad(&inner, 0), 1);
	EXPECT_EQ(mtd_block_isbad(&outer, 0), 0);
	EXPECT_EQ(mtd_block_isbad(&nand.mtd, 0), 1);

	// Read-only: refused, and nothing counted.
	inner.flags &= ~MTD_FLAG_WRITEABLE;
	EXPECT_EQ(mtd_block_markbad(&inner, 0), -EROFS);
	EXPECT_EQ(inner.ecc_stats.badblocks, 1u);
	// Still the one call from the successful marking: the read-only refusal came before the driver
	// was reached.
	EXPECT_EQ(nand.calls_of("block_markbad").size(), 1u);
}

TEST_F(mtd_io, erase_moves_the_request_and_brings_the_fail_address_back)
{
	mtd_ram nor(mtd_ram::NOR);
	struct mtd_info part = {};
	mtd_ram_fill_partition(&part, &nor.mtd, 0x40000, 0x40000);
	struct erase_info ei = {0, 0x40000, 0};

	// The failure is planted in master addresses. The caller must see it relative to the
	// partition: 0x50000 - 0x40000 = 0x10000.
	nor.erase_fail_at = 0x50000;
	EXPECT_EQ(mtd_erase(&part, &ei), -EIO);
	EXPECT_EQ(ei.fail_addr, 0x10000u);
	EXPECT_EQ(nor.calls_of("erase")[0].addr, 0x40000u);
	EXPECT_EQ(nor.calls_of("erase")[0].len, 0x40000u);
	EXPECT_EQ(ei.addr, 0u) << "the caller's request keeps its own address";

	nor.erase_fail_at = MTD_FAIL_ADDR_UNKNOWN;
	// Zero is a valid address, so clearing the field here shows that the call itself writes the
	// unknown marker.
	ei.fail_addr = 0;
	EXPECT_EQ(mtd_erase(&part, &ei), 0);
	EXPECT_EQ(ei.fail_addr, MTD_FAIL_ADDR_UNKNOWN) << "unknown unless the driver names one";

	// The partition is 0x40000 long. A start at the size is refused even with a length of 0,
	// 0x30000 + 0x20000 overshoots, 0x30000 + 0x10000 ends exactly at the size and passes, and a
	// zero length inside the range succeeds.
	struct {
		const char *what;
		u64 addr, len;
		int result;
	} checks[] = {
		{"at the end", 0x40000, 0, -EINVAL},
		{"past the end", 0x30000, 0x20000, -EINVAL},
		{"the last block", 0x30000, 0x10000, 0},
		{"nothing", 0x10000, 0, 0},
	};
	for (const auto &c : checks) {
		ei = {c.addr, c.len, 0};
		EXPECT_EQ(mtd_erase(&part, &ei), c.result) << c.what;
		EXPECT_EQ(ei.fail_addr, MTD_FAIL_ADDR_UNKNOWN) << c.what;
	}
	part.flags &= ~MTD_FLAG_WRITEABLE;
	ei = {0, 0x10000, 0};
	EXPECT_EQ(mtd_erase(&part, &ei), -EROFS);
	// The partition is still read-only here, yet the answer changes to -ENOTSUPP: whether erasing
	// is supported is decided before the writeable flag is looked at.
	part.erasesize = 0;
	EXPECT_EQ(mtd_erase(&part, &ei), -ENOTSUPP);
	// ENOTSUPP is a different code from EOPNOTSUPP, which the lock, OOB and OTP calls in these
	// tests answer with, so the two must not be swapped.
	EXPECT_EQ(-ENOTSUPP, -524);
	part.erasesize = 0x10000;
	nor.mtd.erase = nullptr;
	EXPECT_EQ(mtd_erase(&part, &ei), -ENOTSUPP);
}

TEST_F(mtd_io, oob_requests_are_checked_against_the_available_bytes)
{
	mtd_ram nand(mtd_ram::NAND, {.size = 0x40000});
	std::vector<u8> oob(4096);
	struct mtd_oob_ops ops = {};
	ops.oobbuf = oob.data();
	// The device has 0x40000 / 2048 = 128 pages. In automatic placement the limit for ooboffs is
	// oobavail, in place mode it is the whole spare area, oobsize.
	const u32 pages = 0x40000 / 2048, avail = nand.mtd.oobavail, spare = nand.mtd.oobsize;

	struct {
		const char *what;
		u32 mode, ooboffs, ooblen;
		loff_t from;
		int result;
	} cases[] = {
		{"ooboffs at oobavail (auto)", MTD_OOB_MODE_AUTO, avail, 1, 0, -EINVAL},
		{"ooboffs below oobavail (auto)", MTD_OOB_MODE_AUTO, avail - 1, 1, 0, 0},
		{"ooboffs at oobavail is inside the spare area (place)", MTD_OOB_MODE_PLACE, avail, 1, 0, 0},
		{"ooboffs at oobsize (place)", MTD_OOB_MODE_PLACE, spare, 1, 0, -EINVAL},
		{"every free byte to the end", MTD_OOB_MODE_AUTO, 0, pages * avail, 0, 0},
		{"one byte more", MTD_OOB_MODE_AUTO, 0, pages * avail + 1, 0, -EINVAL},
		{"from the last page", MTD_OOB_MODE_AUTO, 1, avail - 1, 0x40000 - 2048, 0},
		{"from the last page, one more", MTD_OOB_MODE_AUTO, 1, avail, 0x40000 - 2048, -EINVAL},
		{"at the end of the device", MTD_OOB_MODE_AUTO, 1, 1, 0x40000, -EINVAL},
		{"negative offset", MTD_OOB_MODE_AUTO, 0, 1, -1, -EINVAL},
	};
	for (const auto &c : cases) {
		// The buffer is sized for the case, since the longest accepted request asks for the free
		// bytes of all 128 pages in one call.
		std::vector<u8> big(c.ooblen);
		ops.mode = c.mode;
		ops.ooboffs = c.ooboffs;
		ops.ooblen = c.ooblen;
		ops.oobbuf = big.data();
		// Both result lengths start at a value no case expects, so a zero afterwards proves that
		// the call cleared them. oobretlen is checked for zero only on refusal, because a
		// successful read fills it in.
		ops.retlen = ops.oobretlen = 77;
		EXPECT_EQ(mtd_read_oob(&nand.mtd, c.from, &ops), c.result) << c.what;
		EXPECT_EQ(ops.retlen, 0u) << c.what;
		if (c.result)
			EXPECT_EQ(ops.oobretlen, 0u) << c.what;
	}

	// Data beyond the end; a missing buffer makes its length 0.
	ops = {};
	// Starting 1024 bytes before the end, 2048 bytes would run 1024 past it. Without a data buffer
	// the length in the caller's own record is set to 0, and the same offset then passes.
	ops.len = 2048;
	std::vector<u8> data(2048);
	ops.datbuf = data.data();
	EXPECT_EQ(mtd_read_oob(&nand.mtd, 0x40000 - 1024, &ops), -EINVAL);
	ops.datbuf = nullptr;
	EXPECT_EQ(mtd_read_oob(&nand.mtd, 0x40000 - 1024, &ops), 0);
	EXPECT_EQ(ops.len, 0u);

	// NOR has only data slots: OOB bytes cannot be asked for.
	mtd_ram nor(mtd_ram::NOR);
	// With 8 available bytes the 4 requested ones fit, so the refusal can only come from the
	// missing OOB support and not from the bounds check.
	nor.mtd.oobsize = nor.mtd.oobavail = 8;
	ops = {};
	ops.oobbuf = oob.data();
	ops.ooblen = 4;
	EXPECT_EQ(mtd_read_oob(&nor.mtd, 0, &ops), -EOPNOTSUPP);
	EXPECT_EQ(mtd_write_oob(&nor.mtd, 0, &ops), -EOPNOTSUPP);
}

TEST_F(mtd_io, writes_check_the_writeable_flag_and_reach_the_master)
{
	mtd_ram nor(mtd_ram::NOR);
	struct mtd_info part = {};
	mtd_ram_fill_partition(&part, &nor.mtd, 0x10000, 0x10000);
	std::vector<u8> in = bytes(100, 1), out(100);
	size_t retlen;

	EXPECT_EQ(mtd_write(&part, 0x20, in.size(), &retlen, in.data()), 0);
	EXPECT_EQ(retlen, 100u);
	EXPECT_EQ(memcmp(nor.data.data() + 0x10020, in.data(), 100), 0);
	EXPECT_EQ(mtd_read(&part, 0x20, out.size(), &retlen, out.data()), 0);
	EXPECT_EQ(out, in);
	// 100 bytes from 50 before the end would overshoot by 50. Nothing is written in part: the
	// length goes back to 0 and the driver is not called, as the count of one write below
	// confirms.
	EXPECT_EQ(mtd_write(&part, 0x10000 - 50, in.size(), &retlen, in.data()), -EINVAL);
	EXPECT_EQ(retlen, 0u);
	part.flags &= ~MTD_FLAG_WRITEABLE;
	EXPECT_EQ(mtd_write(&part, 0, in.size(), &retlen, in.data()), -EROFS);
	EXPECT_EQ(nor.calls_of("write").size(), 1u);

	// The NAND spare area in automatic placement: only the free bytes.
	mtd_ram nand(mtd_ram::NAND);
	std::vector<u8> oob = bytes(nand.mtd.oobavail, 0x40);
	struct mtd_oob_ops ops = {};
	ops.mode = MTD_OOB_MODE_AUTO;
	ops.oobbuf = oob.data();
	ops.ooblen = (u32)oob.size();
	EXPECT_EQ(mtd_write_oob(&nand.mtd, 2048, &ops), 0);
	EXPECT_EQ(ops.oobretlen, oob.size());
	// Offset 2048 is page 1, whose spare area starts at byte 64 of the store. The free bytes begin
	// 2 bytes further in, behind the marker.
	EXPECT_EQ(memcmp(nand.oob.data() + 64 + 2, oob.data(), oob.size()), 0);
	EXPECT_EQ(nand.oob[64], 0xff) << "the marker bytes stay";
	std::vector<u8> back(oob.size());
	ops.oobbuf = back.data();
	EXPECT_EQ(mtd_read_oob(&nand.mtd, 2048, &ops), 0);
	EXPECT_EQ(back, oob);
}

TEST_F(mtd_io, block_queries_and_locks_check_their_ranges)
{
	mtd_ram nand(mtd_ram::NAND);
	struct mtd_info part = {};
	mtd_ram_fill_partition(&part, &nand.mtd, 0x20000, 0x40000);
	// Bad and reserved blocks are numbered on the master in 0x10000 steps. Block 3 is partition
	// offset 0x10000, because 0x20000 + 0x10000 = 0x30000, and block 5 is partition offset
	// 0x30000.
	nand.bad.insert(3);
	nand.reserved.insert(5);

	EXPECT_EQ(mtd_block_isbad(&part, 0x10000), 1);
	EXPECT_EQ(mtd_block_isbad(&part, 0x3ffff), 0) << "the last byte";
	EXPECT_EQ(mtd_block_isbad(&part, 0x40000), -EINVAL) << "at the size";
	EXPECT_EQ(mtd_block_isbad(&part, -1), -EINVAL);
	EXPECT_EQ(mtd_block_isreserved(&part, 0x30000), 1);
	// The two queries treat a missing hook as "no" but still check the range first. Marking a
	// block bad goes the other way round: once its hook is gone, an offset outside the range gets
	// -EOPNOTSUPP.
	nand.mtd.block_isbad = nullptr;
	nand.mtd.block_isreserved = nullptr;
	EXPECT_EQ(mtd_block_isbad(&part, 0x10000), 0) << "no bad-block support";
	EXPECT_EQ(mtd_block_isbad(&part, 0x40000), -EINVAL) << "range first";
	EXPECT_EQ(mtd_block_isreserved(&part, 0x30000), 0);
	EXPECT_EQ(mtd_block_markbad(&part, 0x40000), -EINVAL);
	nand.mtd.block_markbad = nullptr;
	EXPECT_EQ(mtd_block_markbad(&part, 0x40000), -EOPNOTSUPP) << "support first";

	// Partition range 0x10000 to 0x30000 is 0x30000 to 0x50000 on the master, blocks 3 and 4.
	// Unlocking the first 0x10000 bytes then leaves block 4 alone.
	EXPECT_EQ(mtd_lock(&part, 0x10000, 0x20000), 0);
	EXPECT_EQ(nand.locked, (std::set<u32>{3, 4}));
	EXPECT_EQ(mtd_is_locked(&part, 0x10000, 0x20000), 1);
	EXPECT_EQ(mtd_unlock(&part, 0x10000, 0x10000), 0);
	EXPECT_EQ(nand.locked, (std::set<u32>{4}));
	EXPECT_EQ(mtd_lock(&part, 0x30000, 0x20000), -EINVAL);
	EXPECT_EQ(mtd_lock(&part, 0x40000, 0), -EINVAL);
	EXPECT_EQ(mtd_lock(&part, 0x10000, 0), 0);
	EXPECT_EQ(nand.calls_of("lock").size(), 1u) << "a zero length reaches nobody";
	nand.mtd.unlock = nullptr;
	// The offset is out of range as well, so this also fixes the order: the missing hook is
	// noticed before the range is checked.
	EXPECT_EQ(mtd_unlock(&part, 0x40000, 1), -EOPNOTSUPP);
}

// A mapped address is the master's memory plus the translated offset, here 0x10000 + 0x100. Taking
// away the master's point hook also takes away mtd_get_unmapped_area, which depends on it.
TEST_F(mtd_io, pointing_maps_what_the_master_can)
{
	mtd_ram nor(mtd_ram::NOR);
	struct mtd_info part = {};
	mtd_ram_fill_partition(&part, &nor.mtd, 0x10000, 0x10000);
	size_t retlen = 5;
	void *virt = &retlen;
	resource_size_t phys = 7;

	EXPECT_EQ(mtd_point(&part, 0x100, 0x200, &retlen, &virt, &phys), 0);
	EXPECT_EQ(virt, nor.data.data() + 0x10100);
	EXPECT_EQ(retlen, 0x200u);
	// 0x100 + 0x10000 runs 0x100 bytes past the partition. The outputs must not keep the mapping
	// from the call before, or a caller could go on using it.
	EXPECT_EQ(mtd_point(&part, 0x100, 0x10000, &retlen, &virt, &phys), -EINVAL);
	EXPECT_EQ(retlen, 0u);
	EXPECT_EQ(virt, nullptr);
	EXPECT_EQ(phys, 0u) << "outputs cleared first";
	EXPECT_EQ(mtd_unpoint(&part, 0x100, 0x200), 0);
	EXPECT_EQ(nor.calls_of("unpoint")[0].addr, 0x10100u);
	// The length comes before the offset here, the reverse of mtd_point.
	EXPECT_EQ(mtd_get_unmapped_area(&part, 0x200, 0x100, 0), (unsigned long)(nor.data.data() + 0x10100));
	nor.mtd.point = nullptr;
	// Errors travel inside the unsigned long address, so the result is cast to a signed type
	// before it is compared with an errno.
	EXPECT_EQ((long)mtd_get_unmapped_area(&part, 0x200, 0x100, 0), -EOPNOTSUPP);

	// A panic write marks the master and writes at the master offset.
	std::vector<u8> in = bytes(16, 9);
	EXPECT_EQ(mtd_panic_write(&part, 0, in.size(), &retlen, in.data()), 0);
	EXPECT_TRUE(nor.mtd.oops_panic_write);
	EXPECT_EQ(nor.calls_of("panic_write")[0].addr, 0x10000u);
	part.flags &= ~MTD_FLAG_WRITEABLE;
	EXPECT_EQ(mtd_panic_write(&part, 0, in.size(), &retlen, in.data()), -EROFS);
}

TEST_F(mtd_io, vector_writes_skip_empty_vectors_and_stop_at_a_failure)
{
	mtd_ram nor(mtd_ram::NOR);
	struct mtd_info part = {};
	mtd_ram_fill_partition(&part, &nor.mtd, 0x10000, 0x10000);
	std::vector<u8> a = bytes(10, 1), b = bytes(20, 100);
	// The first vector ends at 0x100 + 10 = 0x10a, and the empty one does not move the position,
	// so the third lands at master address 0x1010a.
	struct kvec vecs[] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}};
	size_t retlen = 99;

	EXPECT_EQ(mtd_writev(&part, vecs, 3, 0x100, &retlen), 0);
	EXPECT_EQ(retlen, 30u);
	ASSERT_EQ(nor.calls_of("write").size(), 2u) << "the empty vector is skipped";
	EXPECT_EQ(nor.calls_of("write")[1].addr, 0x1010au);
	EXPECT_EQ(memcmp(nor.data.data() + 0x1010a, b.data(), b.size()), 0);

	// The second vector runs past the end: the first is counted, the loop stops.
	nor.calls.clear();
	// The range is checked vector by vector when the master has no writev. The first 10 bytes end
	// 5 before the partition's end and are written; the next 20 do not fit. A caller must
	// therefore read retlen even after an error.
	EXPECT_EQ(mtd_writev(&part, vecs, 3, 0x10000 - 15, &retlen), -EINVAL);
	EXPECT_EQ(retlen, 10u);
	EXPECT_EQ(nor.calls_of("write").size(), 1u);

	// The master's own vector write takes the whole request.
	nor.add_writev();
	EXPECT_EQ(mtd_writev(&part, vecs, 3, 0x200, &retlen), 0);
	EXPECT_EQ(nor.calls_of("writev")[0].addr, 0x10200u);
	EXPECT_EQ(retlen, 30u);
	part.flags &= ~MTD_FLAG_WRITEABLE;
	EXPECT_EQ(mtd_writev(&part, vecs, 3, 0x200, &retlen), -EROFS);
	EXPECT_EQ(retlen, 0u);
}

// OTP addresses count from the start of the OTP area, not of the partition, so the partition's
// 0x10000 must not be added to them.
TEST_F(mtd_io, otp_areas_go_to_the_master_untranslated)
{
	mtd_ram nor(mtd_ram::NOR);
	struct mtd_info part = {};
	mtd_ram_fill_partition(&part, &nor.mtd, 0x10000, 0x10000);
	std::vector<u8> in = bytes(8, 3), out(8);
	struct otp_info info[4];
	size_t retlen;

	EXPECT_EQ(mtd_get_user_prot_info(&part, sizeof(info), &retlen, info), -EOPNOTSUPP);
	EXPECT_EQ(mtd_write_user_prot_reg(&part, 0, in.size(), &retlen, in.data()), -EOPNOTSUPP);
	nor.set_user_otp({16, 16});
	nor.set_factory_otp({8});
	EXPECT_EQ(mtd_get_user_prot_info(&part, sizeof(info), &retlen, info), 0);
	EXPECT_EQ(retlen, 2 * sizeof(struct otp_info));
	EXPECT_EQ(info[1].start, 16u);
	EXPECT_EQ(mtd_read_fact_prot_reg(&part, 0, out.size(), &retlen, out.data()), 0);
	EXPECT_EQ(out, std::vector<u8>(nor.factory_otp.begin(), nor.factory_otp.end()));

	// 0xff is the erased state of flash, so the writes that follow start from blank cells.
	std::fill(nor.user_otp.begin(), nor.user_otp.end(), 0xff);
	// The user area is 16 + 16 = 32 bytes. From 28 only 4 of the 8 bytes fit, which counts as
	// success with a short length, so callers have to look at retlen. At 32 nothing fits and the
	// call fails, unless nothing was asked for.
	EXPECT_EQ(mtd_write_user_prot_reg(&part, 28, in.size(), &retlen, in.data()), 0);
	EXPECT_EQ(retlen, 4u) << "what fits";
	EXPECT_EQ(mtd_write_user_prot_reg(&part, 32, in.size(), &retlen, in.data()), -ENOSPC) << "nothing written";
	EXPECT_EQ(retlen, 0u);
	EXPECT_EQ(mtd_write_user_prot_reg(&part, 32, 0, &retlen, in.data()), 0);
	EXPECT_EQ(mtd_lock_user_prot_reg(&part, 0, 16), 0);
	EXPECT_EQ(nor.user_regions[0].locked, 1u);
	// The partition is still writeable, so this -EROFS comes from the locked region in the driver
	// and not from the flag check.
	EXPECT_EQ(mtd_write_user_prot_reg(&part, 0, in.size(), &retlen, in.data()), -EROFS) << "driver errors pass";
	EXPECT_EQ(mtd_erase_user_prot_reg(&part, 16, 16), 0);
	EXPECT_EQ(nor.calls_of("erase_user_prot_reg")[0].addr, 16u);
}

// A two-group MLC master: write unit = pair × 2 + group. An SLC-emulating
// partition sees half of each eraseblock, its pages the group-0 units.
TEST_F(mtd_io, slc_emulation_walks_the_first_page_of_each_pair)
{
	mtd_ram mlc(mtd_ram::NAND, {.size = 0x40000, .erasesize = 0x4000, .writesize = 512, .oobsize = 16, .ecc_strength = 4,
				   .pairing_groups = 2});
	struct mtd_info slc = {};
	mtd_ram_fill_partition(&slc, &mlc.mtd, 0x8000, 0x8000);
	slc.flags |= MTD_FLAG_SLC_EMULATION;
	// Only one page of each pair is used, so the 0x4000-byte master block counts as 0x2000 and the
	// two blocks the partition spans add up to 0x4000. These values replace the full sizes passed
	// when the record was filled in.
	slc.erasesize = 0x2000;
	slc.size = 0x4000;
	const u32 pairs = 0x4000 / 512 / 2;

	// Three pages from the second-to-last pair of the first block: two
	// pages there, then the first pair of the next master block.
	std::vector<u8> in = bytes(1536, 0);
	size_t retlen;
	// There are 32 write units and 16 pairs to a block, so the start is 14 * 512 = 0x1c00, and two
	// pages remain before the partition's first block ends at 0x2000.
	loff_t start = (pairs - 2) * 512;
	ASSERT_EQ(mtd_write(&slc, start, in.size(), &retlen, in.data()), 0);
	EXPECT_EQ(retlen, in.size());
	auto writes = mlc.calls_of("write_oob");
	ASSERT_EQ(writes.size(), 3u);
	// Partition page 14 is master unit 28, at 0x8000 + 0x3800 = 0xb800, and page 15 is unit 30, at
	// 0xbc00. Page 16 opens the next master block at 0xc000.
	EXPECT_EQ(writes[0].addr, 0x8000u + (pairs - 2) * 2 * 512);
	EXPECT_EQ(writes[1].addr, 0x8000u + (pairs - 1) * 2 * 512);
	EXPECT_EQ(writes[2].addr, 0x8000u + 0x4000);
	EXPECT_EQ(memcmp(mlc.data.data() + 0xc000, in.data() + 1024, 512), 0);

	// Reads walk the same way; the largest bitflip count answers.
	mlc.bitflips[(0x8000 + (pairs - 1) * 2 * 512) / 512] = 3;
	// The pages carry 0, 3 and 4 bitflips. The answer uses the worst page, 4 against a threshold
	// of 4, while the statistics add them up to 7.
	mlc.bitflips[0xc000 / 512] = 4;
	std::vector<u8> out(in.size());
	slc.bitflip_threshold = 4;
	EXPECT_EQ(mtd_read(&slc, start, out.size(), &retlen, out.data()), -EUCLEAN);
	EXPECT_EQ(out, in);
	EXPECT_EQ(slc.ecc_stats.corrected, 7u);

	// A read starting inside a page.
	EXPECT_EQ(mtd_read(&slc, start + 100, 500, &retlen, out.data()), 0) << "3 bitflips at most";
	// The request is split at the page boundary: 412 bytes from the first page and 88 from the
	// next, which is the one with 3 bitflips.
	EXPECT_EQ(retlen, 500u);
	EXPECT_EQ(memcmp(out.data(), in.data() + 100, 500), 0);

	// Erase, lock and bad blocks count in the master's eraseblocks.
	struct erase_info ei = {0x2000, 0x2000, 0};
	// Partition block 1, at 0x2000, is master block 3, at 0x8000 + 0x4000 = 0xc000. The length
	// doubles on the way down, and the fail address is scaled back on the way up.
	mlc.erase_fail_at = 0xc000;
	EXPECT_EQ(mtd_erase(&slc, &ei), -EIO);
	EXPECT_EQ(mlc.calls_of("erase")[0].addr, 0xc000u);
	EXPECT_EQ(mlc.calls_of("erase")[0].len, 0x4000u);
	EXPECT_EQ(ei.fail_addr, 0x2000u) << "in the partition's own eraseblocks";
	mlc.bad.insert(3);
	EXPECT_EQ(mtd_block_isbad(&slc, 0x2000), 1);
	EXPECT_EQ(mtd_lock(&slc, 0x2000, 0x2000), 0);
	EXPECT_EQ(mlc.locked, (std::set<u32>{3}));
}

TEST_F(mtd_io, pairing_conversions_check_units_pairs_and_groups)
{
	mtd_ram mlc(mtd_ram::NAND, {.size = 0x40000, .erasesize = 0x4000, .writesize = 512, .pairing_groups = 2});
	// 32 units form 16 pairs. Unit 5 is pair 2, group 1, since 2 * 2 + 1 = 5, and the last unit,
	// 31, is pair 15, group 1.
	const int units = 0x4000 / 512, pairs = units / 2;
	struct mtd_pairing_info info;

	EXPECT_EQ(mtd_pairing_groups(&mlc.mtd), 2);
	EXPECT_EQ(mtd_wunit_to_pairing_info(&mlc.mtd, 5, &info), 0);
	EXPECT_EQ(info.pair, 2);
	EXPECT_EQ(info.group, 1);
	// Every unit of an eraseblock belongs to a pair, the upper half too.
	EXPECT_EQ(mtd_wunit_to_pairing_info(&mlc.mtd, pairs, &info), 0);
	EXPECT_EQ(mtd_wunit_to_pairing_info(&mlc.mtd, units - 1, &info), 0);
	EXPECT_EQ(info.pair, pairs - 1);
	EXPECT_EQ(mtd_wunit_to_pairing_info(&mlc.mtd, units, &info), -EINVAL);
	EXPECT_EQ(mtd_wunit_to_pairing_info(&mlc.mtd, -1, &info), -EINVAL);

	// The reverse conversion: both corners of the valid range, then each index just outside it,
	// one at a time, so that a single missing bound shows.
	struct {
		int pair, group, result;
	} cases[] = {{0, 0, 0}, {pairs - 1, 1, units - 1}, {pairs, 0, -EINVAL}, {-1, 0, -EINVAL}, {0, 2, -EINVAL},
		     {0, -1, -EINVAL}};
	for (const auto &c : cases) {
		info = {c.pair, c.group};
		EXPECT_EQ(mtd_pairing_info_to_wunit(&mlc.mtd, &info), c.result) << c.pair << "/" << c.group;
	}
	EXPECT_EQ(mtd_pairing_info_to_wunit(&mlc.mtd, nullptr), -EINVAL);

	// Without a scheme every unit is its own pair.
	mtd_ram slc(mtd_ram::NAND, {.size = 0x40000, .erasesize = 0x4000, .writesize = 512});
	EXPECT_EQ(mtd_pairing_groups(&slc.mtd), 1);
	EXPECT_EQ(mtd_wunit_to_pairing_info(&slc.mtd, units - 1, &info), 0);
	EXPECT_EQ(info.pair, units - 1);
	EXPECT_EQ(info.group, 0);
	info = {units - 1, 0};
	EXPECT_EQ(mtd_pairing_info_to_wunit(&slc.mtd, &info), units - 1);
}

// The flag is global. It is switched off again before the log is examined, because later bad-block
// checks in the same process would otherwise see the mode on.
TEST_F(mtd_io, the_expert_mode_warns_once_in_three_lines)
{
	ktest_expect_warning("drivers/mtd/mtd_io.cpp:");
	KlogCapture log;
	EXPECT_FALSE(mtd_check_expert_analysis_mode());
	EXPECT_FALSE(log.contains("Bad block checks"));
	mtd_expert_analysis_mode = true;
	EXPECT_TRUE(mtd_check_expert_analysis_mode());
	// The second call still answers true, but it must not log again; the count of one for each
	// line below depends on this call.
	EXPECT_TRUE(mtd_check_expert_analysis_mode());
	mtd_expert_analysis_mode = false;
	const char *lines[] = {"Bad block checks have been entirely disabled.",
			       "This is only reserved for post-mortem forensics and debug purposes.",
			       "Never enable this mode if you do not know what you are doing!"};
	std::vector<std::string> texts = log.texts();
	// Index of the last match so far. A later line has to be found at or after it, which checks
	// the order as well as the presence.
	size_t at = 0;
	for (const char *line : lines) {
		size_t count = 0;
		for (size_t i = 0; i < texts.size(); i++)
			if (texts[i].find(line) != std::string::npos) {
				count++;
				EXPECT_GE(i, at) << line;
				at = i;
			}
		EXPECT_EQ(count, 1u) << line << "\n" << log.joined();
	}
}

// ---- OOB layouts ----

// ECC bytes {40, 24}; free bytes in sections {2, 4} and {8, 16}.
int layout_ecc(struct mtd_info *, int section, struct mtd_oob_region *r)
{
	// -ERANGE tells a walk that the sections have ended. The counting functions take it as a
	// normal stop, while any other error goes back to the caller.
	if (section)
		return -ERANGE;
	*r = {40, 24};
	return 0;
}

// Free byte numbers run across the gap: numbers 0 to 3 are spare offsets 2 to 5, and numbers 4 to
// 19 are offsets 8 to 23.
int layout_free(struct mtd_info *, int section, struct mtd_oob_region *r)
{
	static const struct mtd_oob_region sections[] = {{2, 4}, {8, 16}};
	if (section >= 2)
		return -ERANGE;
	*r = sections[section];
	return 0;
}

const struct mtd_ooblayout_ops test_layout = {.ecc = layout_ecc, .free = layout_free};

// Section 0 is valid and holds 4 bytes; the next one gives a real error instead of the end mark,
// so the failure appears only once a walk goes past the first section.
int layout_broken(struct mtd_info *, int section, struct mtd_oob_region *r)
{
	if (section)
		return -EIO;
	*r = {0, 4};
	return 0;
}

TEST_F(mtd_io, layouts_find_count_and_copy_bytes_by_number)
{
	// A bare record is enough for the master: the layout functions only work out positions and
	// copy between the caller's buffers.
	struct mtd_info master = {};
	master.ooblayout = &test_layout;
	struct mtd_info part = {};
	mtd_ram_fill_partition(&part, &master, 0, 0);
	struct mtd_oob_region r = {9, 9};
	int section = -1;

	EXPECT_EQ(mtd_ooblayout_find_eccregion(&part, 23, &section, &r), 0) << "through the master's layout";
	EXPECT_EQ(section, 0);
	// The last ECC byte, number 23, sits at 40 + 23 = 63. The region handed back is cut to begin
	// at the byte asked for, which leaves a length of 1.
	EXPECT_EQ(r.offset, 63u);
	EXPECT_EQ(r.length, 1u);
	EXPECT_EQ(mtd_ooblayout_find_eccregion(&part, 24, &section, &r), -ERANGE);
	EXPECT_EQ(mtd_ooblayout_count_eccbytes(&part), 24);
	EXPECT_EQ(mtd_ooblayout_count_freebytes(&part), 20);
	EXPECT_EQ(mtd_ooblayout_ecc(&part, -1, &r), -EINVAL);
	EXPECT_EQ(r.length, 0u) << "zeroed first";
	EXPECT_EQ(mtd_ooblayout_free(&part, 2, &r), -ERANGE);

	// Ten free bytes from the first: four of one section, six of the next.
	std::vector<u8> spare(64);
	for (int i = 0; i < 64; i++)
		spare[(size_t)i] = (u8)i;
	std::vector<u8> flat(10, 0xee);
	EXPECT_EQ(mtd_ooblayout_get_databytes(&part, flat.data(), spare.data(), 0, 10), 0);
	EXPECT_EQ(flat, (std::vector<u8>{2, 3, 4, 5, 8, 9, 10, 11, 12, 13}));
	// Free byte 3 is the last of the first section, at offset 5, and byte 4 is the first of the
	// second, at offset 8.
	EXPECT_EQ(mtd_ooblayout_get_databytes(&part, flat.data(), spare.data(), 3, 2), 0);
	EXPECT_EQ(flat[0], 5);
	EXPECT_EQ(flat[1], 8);
	// Bytes 15 to 20 are asked for, but the last one is number 19.
	EXPECT_EQ(mtd_ooblayout_get_databytes(&part, flat.data(), spare.data(), 15, 6), -ERANGE) << "one past the last";

	// The 0xff fill makes bytes that were wrongly touched stand out, such as those in the gap
	// between the sections.
	std::vector<u8> out(64, 0xff);
	std::vector<u8> ecc = {0xa0, 0xa1, 0xa2};
	EXPECT_EQ(mtd_ooblayout_set_eccbytes(&part, ecc.data(), out.data(), 22, 2), 0);
	EXPECT_EQ(out[62], 0xa0);
	EXPECT_EQ(out[63], 0xa1);
	// 22 + 3 = 25 goes beyond the 24 ECC bytes.
	EXPECT_EQ(mtd_ooblayout_set_eccbytes(&part, ecc.data(), out.data(), 22, 3), -ERANGE);
	std::vector<u8> got(3);
	EXPECT_EQ(mtd_ooblayout_get_eccbytes(&part, got.data(), out.data(), 22, 2), 0);
	EXPECT_EQ(got[0], 0xa0);
	// Numbers 3, 4 and 5 land on offsets 5, 8 and 9.
	EXPECT_EQ(mtd_ooblayout_set_databytes(&part, ecc.data(), out.data(), 3, 3), 0);
	EXPECT_EQ(out[5], 0xa0);
	EXPECT_EQ(out[6], 0xff) << "between the sections";
	EXPECT_EQ(out[8], 0xa1);
	EXPECT_EQ(out[9], 0xa2);

	// A layout failing other than at its end: the counters pass that on.
	const struct mtd_ooblayout_ops broken = {.ecc = layout_broken, .free = layout_broken};
	master.ooblayout = &broken;
	EXPECT_EQ(mtd_ooblayout_count_eccbytes(&part), -EIO);
	// Byte 6 is not among the 4 of section 0, so the search asks for section 1 and must hand on
	// its -EIO instead of reporting the end.
	EXPECT_EQ(mtd_ooblayout_find_eccregion(&part, 6, &section, &r), -EIO);
}

TEST_F(mtd_io, without_a_layout_every_function_answers_not_supported)
{
	struct mtd_info master = {};
	struct mtd_info part = {};
	mtd_ram_fill_partition(&part, &master, 0, 0);
	struct mtd_oob_region r;
	u8 flat[4], spare[64];
	int section;

	// The first pass runs with no layout set, the second with one whose callbacks are both null.
	for (int pass = 0; pass < 2; pass++) {
		EXPECT_EQ(mtd_ooblayout_ecc(&part, 0, &r), -ENOTSUPP);
		EXPECT_EQ(mtd_ooblayout_free(&part, 0, &r), -ENOTSUPP);
		EXPECT_EQ(mtd_ooblayout_find_eccregion(&part, 0, &section, &r), -ENOTSUPP);
		EXPECT_EQ(mtd_ooblayout_get_eccbytes(&part, flat, spare, 0, 4), -ENOTSUPP);
		EXPECT_EQ(mtd_ooblayout_set_eccbytes(&part, flat, spare, 0, 4), -ENOTSUPP);
		EXPECT_EQ(mtd_ooblayout_get_databytes(&part, flat, spare, 0, 4), -ENOTSUPP);
		EXPECT_EQ(mtd_ooblayout_set_databytes(&part, flat, spare, 0, 4), -ENOTSUPP);
		EXPECT_EQ(mtd_ooblayout_count_eccbytes(&part), -ENOTSUPP);
		EXPECT_EQ(mtd_ooblayout_count_freebytes(&part), -ENOTSUPP);
		// A layout with no slots answers the same.
		static const struct mtd_ooblayout_ops empty = {};
		// Set at the end of the first pass for use in the second. The object is static because the
		// master keeps a pointer to it after this round's scope has ended.
		master.ooblayout = &empty;
	}
}

} // namespace
