// The raw NAND data path on the chip model: the page cache, sequential cache
// reads and their LUN pause, read-retry, the erased-chunk check, write
// alignment and protection, spare-area bounds, and the interleaved layout
// against a page image built by hand.
#include <cstring>
#include <string>

#include "rawnand_test.h"

using namespace rawnandtest;

namespace {

// Booting is done once for the suite. The tests create a fresh data_rig, some of them one per
// case, so page cache, counters and hooks start from the same state.
struct page_io_test : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
};

// Stepping by 7 alone would repeat every 256 bytes, so i >> 8 shifts each block: with seed 3, byte
// 0 is 3 and byte 256 is 4. Swapped or misplaced ECC steps therefore show up in a comparison.
std::vector<u8> pattern(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(seed + i * 7 + (i >> 8));
	return v;
}

// The page operations since mark, as "start R" (a sequential read begun at
// row R), "seq", "end" (continuing it / ending it) or "page R" (a plain read).
std::vector<std::string> page_reads(const nand_test_ctrl &ctrl, size_t mark)
{
	std::vector<std::string> out;
	// The mark is a position in the operation log taken by the caller, which keeps operations run
	// during setup out of the result.
	for (size_t i = mark; i < ctrl.ops_run.size(); i++) {
		const auto &op = ctrl.ops_run[i];
		bool start = false, cache = false;
		u32 row = 0;
		for (const auto &r : op) {
			// Four or more address cycles are two for the column and then the row, low byte first:
			// page 510 arrives as 0xfe, 0x01. Shorter addresses, as in a column change, leave row
			// at 0.
			if (r.type == NAND_OP_ADDR_INSTR && r.bytes.size() >= 4)
				row = r.bytes[2] | (u32)r.bytes[3] << 8;
			if (r.type == NAND_OP_CMD_INSTR && r.bytes[0] == NAND_CMD_READSTART)
				start = true;
			if (r.type == NAND_OP_CMD_INSTR && r.bytes[0] == NAND_CMD_READCACHESEQ)
				cache = true;
		}
		// Bare data transfers have no leading command and don't start a page operation.
		if (op.empty() || op[0].type != NAND_OP_CMD_INSTR)
			continue;
		// READ0 counts when a READSTART is in the same operation, because a lone READ0 merely
		// switches the chip back to data output. Status reads and column changes match no branch
		// and are left out.
		u8 first = op[0].bytes[0];
		if (first == NAND_CMD_READ0 && start)
			out.push_back((cache ? "start " : "page ") + std::to_string(row));
		else if (first == NAND_CMD_READCACHESEQ)
			out.push_back("seq");
		else if (first == NAND_CMD_READCACHEEND)
			out.push_back("end");
	}
	return out;
}

TEST_F(page_io_test, a_partial_read_is_served_again_from_the_page_cache_only_without_subpage_reads)
{
	for (bool subpage : {false, true}) {
		data_rig r;
		std::vector<u8> data = pattern(2048, 3), got(100);
		ASSERT_EQ(r.write(0, data.data(), 2048), 0);
		r.model.flip_bit(0, 0, 20, 1); // one correctable flip in step 0
		if (subpage)
			r->options |= NAND_SUBPAGE_READ;

		// Page loads in the model tell the two sources apart: a read served from the cache leaves
		// the counter alone.
		unsigned int loads = r.model.page_loads;
		EXPECT_EQ(r.read(10, got.data(), 100), 1) << subpage;
		EXPECT_EQ(0, memcmp(got.data(), data.data() + 10, 100));
		EXPECT_EQ(r.model.page_loads, loads + 1);
		// Bytes 10 to 109 lie inside the first 256-byte step, so a subpage read needs the code of
		// that step and no other.
		if (subpage) {
			// On an 8-bit bus just step 0's three ECC bytes, at spare offset 40, are read.
			const auto &last = r.ctrl.last();
			ASSERT_FALSE(last.empty());
			EXPECT_EQ(last.back().type, NAND_OP_DATA_IN_INSTR);
			EXPECT_EQ(last.back().len, 3u);
		}
		got.assign(100, 0);
		EXPECT_EQ(r.read(10, got.data(), 100), 1) << "the count of the first read";
		EXPECT_EQ(0, memcmp(got.data(), data.data() + 10, 100));
		// Without subpage reads the second request comes from the cache: one load, and one
		// correction in the statistics although both calls return 1. With them the page is loaded
		// and corrected again, so both counters reach 2.
		EXPECT_EQ(r.model.page_loads, loads + (subpage ? 2 : 1)) << subpage;
		EXPECT_EQ(r.mtd()->ecc_stats.corrected, subpage ? 2u : 1u);
	}
}

TEST_F(page_io_test, a_partial_read_that_fails_ecc_is_not_cached)
{
	data_rig r;
	std::vector<u8> data = pattern(2048, 3), got(100);
	ASSERT_EQ(r.write(0, data.data(), 2048), 0);
	// Bytes 20 and 21 share step 0, and the Hamming code corrects a single bit per step, so two
	// flips there can't be repaired.
	r.model.flip_bit(0, 0, 20, 1);
	r.model.flip_bit(0, 0, 21, 3); // two flips in one step: uncorrectable
	unsigned int loads = r.model.page_loads;
	EXPECT_EQ(r.read(10, got.data(), 100), -EBADMSG);
	EXPECT_EQ(r.model.page_loads, loads + 1);
	// The second load proves that the failed page wasn't kept. Had it been cached, this read could
	// have returned bad data without an error.
	EXPECT_EQ(r.read(10, got.data(), 100), -EBADMSG) << "read from the chip again";
	EXPECT_EQ(r.model.page_loads, loads + 2);
	EXPECT_EQ(r.mtd()->ecc_stats.failed, 2u);
}

TEST_F(page_io_test, writes_and_erases_invalidate_the_cached_page)
{
	data_rig r;
	std::vector<u8> got(10);
	// Ten bytes are a partial read, which leaves page 1 in the cache and gives the write below
	// something to invalidate.
	ASSERT_EQ(r.read(2048 + 5, got.data(), 10), 0);
	EXPECT_EQ(r->pagecache.page, 1);
	std::vector<u8> data = pattern(2048, 1);
	ASSERT_EQ(r.write(2048, data.data(), 2048), 0);
	EXPECT_EQ(r->pagecache.page, -1);
	// Reading again must return the new data, and it also fills the cache once more so that the
	// erase has an entry to drop.
	ASSERT_EQ(r.read(2048 + 5, got.data(), 10), 0);
	EXPECT_EQ(0, memcmp(got.data(), data.data() + 5, 10));
	// The erase covers block 0, which contains page 1. Without the invalidation the last read
	// would return the old pattern instead of 0xff.
	struct erase_info ei = {0, r.block_size(), 0};
	ASSERT_EQ(nand_erase_nand(r.get(), &ei, 0), 0);
	EXPECT_EQ(r->pagecache.page, -1);
	ASSERT_EQ(r.read(2048 + 5, got.data(), 10), 0);
	EXPECT_EQ(got, std::vector<u8>(10, 0xff));
}

TEST_F(page_io_test, sequential_reads_start_after_a_partial_first_page_and_pause_at_a_lun_end)
{
	// Whole pages alone can join a run. Starting one byte into page 2 leaves parts of pages 2 and
	// 5, read plainly, around the run 3-4. In the last case one whole page remains, too few for a
	// run.
	struct {
		u64 from;
		u32 len;
		std::vector<std::string> want;
	} cases[] = {
		{2 * 2048, 3 * 2048, {"start 2", "seq", "end"}},
		{2 * 2048 + 1, 3 * 2048, {"page 2", "start 3", "end", "page 5"}},
		// Two LUNs of 512 pages: the run ends at page 511 and starts again.
		{510 * 2048, 4 * 2048, {"start 510", "end", "start 512", "end"}},
		{2 * 2048, 2048 + 100, {"page 2", "page 3"}},
	};
	for (auto &c : cases) {
		data_rig r;
		// Sequential reads need the controller's consent, so the rig has to announce it before the
		// first read.
		r.ctrl.nfc.supported_op.cont_read = 1;
		// 8 eraseblocks of 64 pages make a LUN of 512 pages, which puts the first boundary between
		// pages 511 and 512.
		r->base.memorg.eraseblocks_per_lun = 8;
		r->base.memorg.luns_per_target = 2;
		std::vector<u8> got(c.len);
		size_t mark = r.ctrl.ops_run.size();
		EXPECT_EQ(r.read(c.from, got.data(), c.len), 0);
		EXPECT_EQ(page_reads(r.ctrl, mark), c.want) << c.from;
		EXPECT_EQ(got, std::vector<u8>(c.len, 0xff));
		// The flag must be cleared at the end of the request, or the next ordinary read would be
		// sent as a continuation of a run that is over.
		EXPECT_FALSE(r->cont_read.ongoing);
	}

	// The first page comes from the cache and the next one is the LUN's last.
	data_rig r;
	r.ctrl.nfc.supported_op.cont_read = 1;
	r->base.memorg.eraseblocks_per_lun = 8;
	r->base.memorg.luns_per_target = 2;
	std::vector<u8> got(4 * 2048);
	// A partial read puts page 510 in the cache, so the long read that follows takes its first
	// page from there.
	ASSERT_EQ(r.read(510 * 2048, got.data(), 10), 0);
	ASSERT_EQ(r->pagecache.page, 510);
	size_t mark = r.ctrl.ops_run.size();
	EXPECT_EQ(r.read(510 * 2048, got.data(), 4 * 2048), 0);
	// Page 510 needs no chip operation. That leaves 511 alone before the LUN ends, so it is read
	// plainly, and pages 512 and 513 form a new run.
	EXPECT_EQ(page_reads(r.ctrl, mark), (std::vector<std::string>{"page 511", "start 512", "end"}));
	EXPECT_FALSE(r->cont_read.ongoing);
}

TEST_F(page_io_test, an_uncorrectable_page_is_retried_in_every_mode_and_the_rest_is_still_read)
{
	data_rig r;
	// The hook is a plain function pointer, so its lambda can't capture a local. A static vector
	// is reachable without capture, but it keeps its contents and must be cleared before use.
	static std::vector<int> modes;
	modes.clear();
	// Four retry modes are numbered 0 to 3. Mode 0 is the normal one, so three remain to be tried.
	r->read_retries = 4;
	r->ops.setup_read_retry = [](struct nand_chip *, int mode) {
		modes.push_back(mode);
		return 0;
	};
	std::vector<u8> data = pattern(3 * 2048, 5), got(3 * 2048);
	ASSERT_EQ(r.write(0, data.data(), 3 * 2048), 0);
	// Bytes 300 and 301 both belong to the second 256-byte step of page 1, which makes that page
	// uncorrectable in every mode.
	r.model.flip_bit(0, 1, 300, 0);
	r.model.flip_bit(0, 1, 301, 4); // two flips in one step of page 1

	struct mtd_req_stats stats = {};
	struct mtd_oob_ops ops = {};
	// The request is filled in by hand here in order to attach the per-request statistics.
	ops.datbuf = got.data();
	ops.len = 3 * 2048;
	ops.stats = &stats;
	unsigned int loads = r.model.page_loads;
	EXPECT_EQ(nand_read_oob(r.mtd(), 0, &ops), -EBADMSG);
	// Modes 1, 2 and 3 are tried in turn. The final 0 puts the chip back to normal before page 2
	// is read.
	EXPECT_EQ(modes, (std::vector<int>{1, 2, 3, 0}));
	// Three loads serve the pages once and three more are the retries of page 1.
	EXPECT_EQ(r.model.page_loads, loads + 3 + 3) << "page 1 read 4 times";
	EXPECT_EQ(ops.retlen, 3u * 2048);
	EXPECT_EQ(0, memcmp(got.data() + 4096, data.data() + 4096, 2048)) << "the page after the failure is read";
	// Four failed reads of page 1 count as one failure, since the statistics go back to their
	// earlier value before another attempt.
	EXPECT_EQ(r.mtd()->ecc_stats.failed, 1u) << "counters restored before each retry";
	EXPECT_EQ(stats.uncorrectable_errors, 1u);

	// A retried page hands its spare bytes over once, in their place.
	std::vector<u8> oob(3 * 64, 0);
	struct mtd_oob_ops out;
	modes.clear();
	EXPECT_EQ(r.read(0, got.data(), 3 * 2048, oob.data(), 3 * 64, MTD_OOB_MODE_PLACE, &out), -EBADMSG);
	EXPECT_EQ(modes.size(), 4u);
	// 3 * 64 = 192 spare bytes are reported. If the retries of page 1 also copied theirs, the
	// count would be too high and page 2's bytes would land in the wrong place.
	EXPECT_EQ(out.oobretlen, 3u * 64);
	for (u32 p = 0; p < 3; p++)
		EXPECT_EQ(0, memcmp(&oob[p * 64], r.raw(p) + 2048, 64)) << p;

	// Without a retry hook the first retry fails the request at once.
	r->ops.setup_read_retry = nullptr;
	// The error is -EOPNOTSUPP and not -EBADMSG: being unable to change the mode ends the request,
	// instead of going on to the next page.
	EXPECT_EQ(r.read(0, got.data(), 3 * 2048), -EOPNOTSUPP);
}

// The controller's ECC here accepts only erased-looking steps: every other
// step goes to the erased-chunk check.
int refuse_unless_erased(struct nand_chip *chip, u8 *dat, u8 *, u8 *)
{
	// One call covers one step of ecc.size bytes. A single byte other than 0xff makes the step
	// uncorrectable, while a fully erased one reports zero corrected bits.
	for (int i = 0; i < chip->ecc.size; i++)
		if (dat[i] != 0xff)
			return -EBADMSG;
	return 0;
}

TEST_F(page_io_test, an_erased_page_with_a_few_stuck_bits_reads_as_erased)
{
	// The counts are below, exactly at and one above the strength of 4 set below, so the limit is
	// shown to be inclusive.
	for (int zeros : {2, 4, 5}) {
		data_rig r;
		r->ecc.read_page = nand_read_page_hwecc;
		r->ecc.hwctl = [](struct nand_chip *, int) {};
		r->ecc.correct = refuse_unless_erased;
		// This option lets the core follow an uncorrectable result with its own count of zero
		// bits.
		r->ecc.options |= NAND_ECC_GENERIC_ERASED_CHECK;
		r->ecc.strength = 4;
		// The flips are at bytes 7, 47, 87, 127 and 167, all in the first 256-byte step, so they
		// add up against one limit instead of being spread over several.
		for (int i = 0; i < zeros; i++)
			r.model.flip_bit(0, 3, (u32)(7 + 40 * i), (unsigned)i);
		std::vector<u8> got(2048);
		int ret = r.read(3 * 2048, got.data(), 2048);
		if (zeros <= 4) {
			// The zeros are returned as corrected bits, and the buffer must be filled with 0xff
			// again, not merely reported as good.
			EXPECT_EQ(ret, zeros);
			EXPECT_EQ(got, std::vector<u8>(2048, 0xff));
		} else {
			EXPECT_EQ(ret, -EBADMSG);
			// The first flip clears bit 0 of byte 7, so 0xff turns into 0xfe, and that must still
			// be visible after the failure.
			EXPECT_EQ(got[7], 0xfe) << "a refused chunk is left as read";
		}
	}
}

TEST_F(page_io_test, the_erased_chunk_check_counts_each_buffer_against_what_is_left)
{
	// Data and ECC bytes share one threshold: 2 + 2 = 4 passes, 2 + 3 = 5 fails although neither
	// part exceeds 4 by itself. A threshold of 0 accepts nothing but a fully erased chunk.
	struct {
		int data_zeros, ecc_zeros, threshold, want;
	} cases[] = {
		{2, 0, 4, 2}, {5, 0, 4, -EBADMSG}, {2, 2, 4, 4}, {2, 3, 4, -EBADMSG}, {0, 0, 0, 0}, {1, 0, 0, -EBADMSG},
	};
	for (auto &c : cases) {
		// One byte before a word boundary, so the byte, word and tail loops all run.
		alignas(4) u8 store[1 + 64 + 3];
		u8 *data = store + 1;
		u8 ecc[6];
		memset(store, 0xff, sizeof(store));
		memset(ecc, 0xff, sizeof(ecc));
		// One bit is cleared at bytes 0, 13, 26, 39 and 52, each time at another bit position, so
		// a loop that skips part of the buffer or counts bytes wrongly gives another sum.
		for (int i = 0; i < c.data_zeros; i++)
			data[i * 13] &= (u8)~(1u << i);
		for (int i = 0; i < c.ecc_zeros; i++)
			ecc[i] &= 0x7f;
		std::vector<u8> before(data, data + 66);
		// The null pointer with length 0 stands for no extra spare bytes and must add nothing to
		// the count.
		int ret = nand_check_erased_ecc_chunk(data, 66, ecc, 6, nullptr, 0, c.threshold);
		EXPECT_EQ(ret, c.want) << c.data_zeros << "/" << c.ecc_zeros;
		// Success rewrites the data as erased. On failure the bytes must stay as they were read,
		// because the caller still gets them along with the error.
		if (ret >= 0)
			EXPECT_EQ(std::vector<u8>(data, data + 66), std::vector<u8>(66, 0xff));
		else
			EXPECT_EQ(std::vector<u8>(data, data + 66), before) << "nothing changed";
	}
}

TEST_F(page_io_test, writes_must_be_sub_page_aligned)
{
	data_rig r;
	// 512-byte sub-pages make offsets within a page writable, and the subpage hook is what
	// programs such a part.
	r->subpagesize = 512;
	r->ecc.write_subpage = nand_write_subpage_hwecc;
	r->ecc.hwctl = [](struct nand_chip *, int) {};
	std::vector<u8> data = pattern(2048, 9), got(2048);
	KlogCapture log;

	EXPECT_EQ(r.write(512, data.data(), 2048), 0);
	// The write covers bytes 512 to 2559, so three sub-pages go to page 0 and one to page 1.
	// Reading the same range checks both parts and where they join.
	ASSERT_EQ(r.read(512, got.data(), 2048), 0);
	EXPECT_EQ(got, data);
	unsigned int programs = r.model.programs;
	// Offset and length are checked separately: 100 is no multiple of 512 in either place, and the
	// unchanged program count shows that nothing was written in part.
	EXPECT_EQ(r.write(100, data.data(), 2048), -EINVAL);
	EXPECT_EQ(r.write(4096, data.data(), 100), -EINVAL) << "the length too";
	EXPECT_EQ(r.model.programs, programs);
	EXPECT_TRUE(log.contains("nand: nand_do_write_ops: attempt to write non page aligned data")) << log.joined();
	// Length 0 at an aligned offset is a successful write that does nothing.
	EXPECT_EQ(r.write(4096, data.data(), 0), 0);

	// Whole pages through the host-ECC page write, read back with the software check.
	r->ecc.write_page = nand_write_page_hwecc;
	// The flip made after this write is a test of the stored code: the software check can repair
	// it only if the code written by the hook matches the data.
	ASSERT_EQ(r.write(4 * 2048, data.data(), 2048), 0);
	r.model.flip_bit(0, 4, 1500, 2);
	EXPECT_EQ(r.read(4 * 2048, got.data(), 2048), 1);
	EXPECT_EQ(got, data);
}

TEST_F(page_io_test, automatic_spare_bytes_must_fit_the_free_area)
{
	data_rig r;
	u32 avail = r.mtd()->oobavail;
	// 64 spare bytes less 24 ECC bytes and the 2 at the start leave 38.
	ASSERT_EQ(avail, 38u);
	std::vector<u8> data = pattern(2048, 1), oob = pattern(avail, 50), gotoob(avail);
	unsigned int programs = r.model.programs;

	// Offset 2 plus 38 bytes is 40, past the 38 available. The check is made for a write with data
	// and for one with spare bytes alone.
	EXPECT_EQ(r.write(0, data.data(), 2048, oob.data(), avail, MTD_OOB_MODE_AUTO, 2), -EINVAL);
	EXPECT_EQ(r.write(0, nullptr, 0, oob.data(), avail, MTD_OOB_MODE_AUTO, 2), -EINVAL);
	EXPECT_EQ(r.model.programs, programs);
	// 38 - 2 = 36 bytes from offset 2 fill the free area exactly to its end.
	EXPECT_EQ(r.write(0, data.data(), 2048, oob.data(), avail - 2, MTD_OOB_MODE_AUTO, 2), 0);
	struct mtd_oob_ops ops = {};
	ops.mode = MTD_OOB_MODE_AUTO;
	ops.oobbuf = gotoob.data();
	ops.ooblen = avail - 2;
	ops.ooboffs = 2;
	EXPECT_EQ(nand_read_oob(r.mtd(), 0, &ops), 0);
	// The transfer was 36 bytes, so the last two bytes of both buffers take no part in the
	// comparison.
	EXPECT_EQ(std::vector<u8>(gotoob.begin(), gotoob.end() - 2), std::vector<u8>(oob.begin(), oob.end() - 2));
	EXPECT_EQ(r.raw(0)[2048 + 4], oob[0]) << "free byte 2 is spare byte 4";
	// Spare byte 2 is free byte 0, which the offset skipped, so it must remain erased.
	EXPECT_EQ(r.raw(0)[2048 + 2], 0xff);

	// Spare bytes alone, at the start of a free area that is exactly full.
	EXPECT_EQ(r.write(2048, nullptr, 0, oob.data(), avail, MTD_OOB_MODE_AUTO), 0);
	// Free byte 0 is spare byte 2, so the whole run of 38 bytes is found from there.
	EXPECT_EQ(0, memcmp(r.raw(1) + 2048 + 2, oob.data(), avail));
}

TEST_F(page_io_test, a_write_protected_chip_refuses_data_and_spare_writes)
{
	data_rig r;
	std::vector<u8> data = pattern(2048, 1), oob(4, 0);
	r.model.write_protected = true;
	unsigned int programs = r.model.programs;
	// The two paths report protection differently, -EIO for data and -EROFS for spare bytes alone.
	// In neither case may the model count a program.
	EXPECT_EQ(r.write(0, data.data(), 2048), -EIO);
	EXPECT_EQ(r.write(0, nullptr, 0, oob.data(), 4), -EROFS);
	EXPECT_EQ(r.model.programs, programs);
	r->options |= NAND_BROKEN_XD;
	EXPECT_EQ(r.write(0, data.data(), 2048), -EIO) << "counted writable; the chip itself refuses";
}

TEST_F(page_io_test, secure_regions_and_unknown_modes_are_refused_before_the_chip)
{
	data_rig r;
	// The region starts at byte 131072 and is as long again, which is eraseblock 1 or pages 64 to
	// 127. The reads of pages 63 and 128 show that its limits are exact.
	struct nand_secure_region region = {2048 * 64, 2048 * 64};
	r->secure_regions = &region;
	r->nr_secure_regions = 1;
	std::vector<u8> buf(2048, 0);
	size_t ops = r.ctrl.ops_run.size();
	EXPECT_EQ(r.read(2048 * 63, buf.data(), 2048), 0) << "the page before the region";
	// The count is taken after the permitted read, so it must stay the same through all the
	// refusals below.
	ops = r.ctrl.ops_run.size();
	EXPECT_EQ(r.read(2048 * 64, buf.data(), 2048), -EIO);
	// Page 127 is the last one inside, and a request for spare bytes alone is refused like one for
	// data.
	EXPECT_EQ(r.read(2048 * 127, nullptr, 0, buf.data(), 4), -EIO);
	EXPECT_EQ(r.write(2048 * 127, buf.data(), 2048), -EIO);
	EXPECT_EQ(r.write(2048 * 64, nullptr, 0, buf.data(), 4), -EIO);
	// Mode 3 follows the three known spare modes, place, auto and raw, and is refused even though
	// no spare buffer is passed.
	EXPECT_EQ(r.read(0, buf.data(), 2048, nullptr, 0, 3), -ENOTSUPP);
	EXPECT_EQ(r.write(0, buf.data(), 2048, nullptr, 0, 3), -ENOTSUPP);
	EXPECT_EQ(r.ctrl.ops_run.size(), ops);
	EXPECT_EQ(r.read(2048 * 128, buf.data(), 2048), 0) << "the page after it";
}

TEST_F(page_io_test, spare_only_reads_cross_pages_and_report_failures)
{
	data_rig r;
	std::vector<u8> oob(128);
	struct mtd_oob_ops out;
	// 128 bytes are the spare areas of two pages, so the read has to move on to page 1 by itself.
	EXPECT_EQ(r.read(0, nullptr, 0, oob.data(), 128, MTD_OOB_MODE_PLACE, &out), 0);
	EXPECT_EQ(out.oobretlen, 128u);
	EXPECT_EQ(oob, std::vector<u8>(128, 0xff));
	// The hook returns 0 and merely raises the failure counter. The -EBADMSG below must therefore
	// come from comparing the counter before and after the request.
	r->ecc.read_oob = [](struct nand_chip *chip, int) {
		nand_to_mtd(chip)->ecc_stats.failed++;
		return 0;
	};
	EXPECT_EQ(r.read(0, nullptr, 0, oob.data(), 64), -EBADMSG);
	EXPECT_EQ(r.read(0, nullptr, 0, oob.data(), 64, MTD_OOB_MODE_RAW), 0) << "raw uses the raw hook";
}

// Interleaved layout: 4 steps of 512 data bytes, each followed by 2 prepad,
// 3 ECC and 1 postpad bytes, then the remaining 40 spare bytes.
TEST_F(page_io_test, the_interleaved_layout_matches_a_page_built_by_hand)
{
	data_rig r(large_page(), 512);
	struct nand_ecc_ctrl *e = &r->ecc;
	e->placement = NAND_ECC_PLACEMENT_INTERLEAVED;
	e->prepad = 2;
	e->postpad = 1;
	e->hwctl = [](struct nand_chip *, int) {};
	// A syndrome engine computes its own check: here from the data read.
	e->correct = [](struct nand_chip *chip, u8 *dat, u8 *read_ecc, u8 *) {
		// The code is computed from the data as read and compared with the code read beside it.
		// The fourth argument isn't used.
		u8 now[3];
		rawnand_sw_hamming_calculate(chip, dat, now);
		return rawnand_sw_hamming_correct(chip, dat, read_ecc, now);
	};
	// The image below relies on this geometry: 2048 / 512 = 4 steps with 3 code bytes each.
	ASSERT_EQ(e->steps, 4);
	ASSERT_EQ(e->bytes, 3);

	std::vector<u8> data = pattern(2048, 11), oob = pattern(64, 200);
	// The page hooks take spare bytes from the chip's own buffer, and they are called directly
	// here, so the test fills that buffer and selects the target itself.
	memcpy(r->oob_poi, oob.data(), 64);
	nand_select_target(r.get(), 0);
	ASSERT_EQ(nand_write_page_syndrome(r.get(), data.data(), 1, 5), 0);

	std::vector<u8> image;
	// One step takes 512 + 2 + 3 + 1 = 518 bytes and uses six spare bytes: two before the code,
	// three whose place the code takes, and one after it. 4 * 518 = 2072, and the 40 bytes from
	// spare byte 24 on complete 2112.
	for (int s = 0; s < 4; s++) {
		u8 code[3];
		rawnand_sw_hamming_calculate(r.get(), data.data() + s * 512, code);
		image.insert(image.end(), data.begin() + s * 512, data.begin() + (s + 1) * 512);
		image.insert(image.end(), oob.begin() + s * 6, oob.begin() + s * 6 + 2);
		image.insert(image.end(), code, code + 3);
		image.push_back(oob[s * 6 + 5]);
	}
	image.insert(image.end(), oob.begin() + 24, oob.end());
	ASSERT_EQ(image.size(), 2112u);
	EXPECT_EQ(std::vector<u8>(r.raw(5), r.raw(5) + 2112), image);

	std::vector<u8> got(2048);
	// Page byte 1000 falls in the second step, which starts at 518, so it is data byte 512 + 482 =
	// 994. One corrected bit is returned.
	r.model.flip_bit(0, 5, 1000, 3);
	// Clearing the spare buffer before each read makes sure that the bytes compared afterwards
	// came from the chip and aren't left over.
	memset(r->oob_poi, 0, 64);
	EXPECT_EQ(nand_read_page_syndrome(r.get(), got.data(), 1, 5), 1);
	EXPECT_EQ(got, data);
	std::vector<u8> chunks(r->oob_poi, r->oob_poi + 64);
	memset(r->oob_poi, 0, 64);
	// The spare-only read and the raw read must gather the scattered pieces in the same order as
	// the corrected read did.
	EXPECT_EQ(nand_read_oob_syndrome(r.get(), 5), 0);
	EXPECT_EQ(std::vector<u8>(r->oob_poi, r->oob_poi + 64), chunks);
	memset(r->oob_poi, 0, 64);
	EXPECT_EQ(nand_read_page_raw_syndrome(r.get(), got.data(), 1, 5), 0);
	EXPECT_EQ(std::vector<u8>(r->oob_poi, r->oob_poi + 64), chunks);

	// The spare area alone lands at the same places of an erased page.
	memcpy(r->oob_poi, chunks.data(), 64);
	ASSERT_EQ(nand_write_oob_syndrome(r.get(), 6), 0);
	std::vector<u8> want(2112, 0xff);
	// The six bytes of step s belong behind its data at s * 518 + 512, so the second group lands
	// at 1030. The data areas between them stay 0xff.
	for (int s = 0; s < 4; s++)
		memcpy(&want[s * 518 + 512], &chunks[s * 6], 6);
	memcpy(&want[2072], &chunks[24], 40);
	EXPECT_EQ(std::vector<u8>(r.raw(6), r.raw(6) + 2112), want);
}

TEST_F(page_io_test, bch_is_refused_and_hamming_takes_the_chip_geometry)
{
	data_rig r;
	// The default rig uses 256-byte steps: 2048 / 256 = 8, and 8 * 3 = 24 code bytes in total.
	EXPECT_EQ(r->ecc.steps, 8);
	EXPECT_EQ(r->ecc.bytes, 3);
	EXPECT_EQ(r->ecc.total, 24);
	EXPECT_EQ(rawnand_sw_bch_init(r.get()), -ENOTSUPP);
	// The refused setup still leaves BCH recorded as the requested algorithm.
	EXPECT_EQ(r->base.ecc.user_conf.algo, NAND_ECC_ALGO_BCH);
	// Null buffers are fine here, as both calls return their error without looking at them.
	EXPECT_EQ(rawnand_sw_bch_correct(r.get(), nullptr, nullptr, nullptr), -ENOTSUPP);
	EXPECT_EQ(nand_read_page_raw_notsupp(r.get(), nullptr, 0, 0), -ENOTSUPP);
}

} // namespace
