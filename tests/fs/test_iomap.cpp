// The extent walk and the layout queries built on it, driven by a mapper
// that answers from a table of extents (failures and stale marks injected)
// over a page-cache file whose cache the tests fill.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/kpagewrite.h"
#include "support/klog.h"
#include <zelvo/printk.h>
#include <zelvo/iomap.h>
#include <zelvo/fiemap.h>
#include <zelvo/uaccess.h>
#include <zelvo/rbtree.h>
#include <uapi/fs.h>
#include "../../fs/mount.h"
#include "support/kwarn.h"

namespace {

// Two distinct addresses stand in for two devices. There is no block_device behind them, so the
// pointers may be compared and passed on but never followed.
char dev_a, dev_b;
struct block_device *const bdev_a = (struct block_device *)&dev_a;
struct block_device *const bdev_b = (struct block_device *)&dev_b;

// One row of a mapper table. The defaults describe an extent on the main device without flags or a
// device address, so delayed, inline and hole rows can stop after the type.
struct fake_extent {
	loff_t offset;
	u64 length;
	u16 type;
	u16 flags = 0;
	u64 address = IOMAP_NULL_ADDR;
	struct block_device *bdev = bdev_a;
};

struct begin_call {
	loff_t pos;
	u64 len;
	unsigned int flags;
};
struct end_call {
	loff_t pos;
	u64 len;
	ssize_t written;
};

// The mapper: extents in file order; a position no extent covers is a hole
// up to the next one.
struct fake_mapper {
	std::vector<fake_extent> extents;
	// Copy-on-write sources, by the destination's offset.
	std::map<loff_t, fake_extent> sources;
	// By begin call number: an error, a replacement extent.
	std::map<int, int> begin_errors;
	// A replacement is handed out as it stands, bypassing the table, which lets a test return an
	// extent that does not cover the position asked for.
	std::map<int, fake_extent> replaced;
	// By end call number.
	std::map<int, int> end_errors;
	std::vector<begin_call> begins;
	std::vector<end_call> ends;
};
// The mapper callbacks get no context argument from the test, so their script and their logs live
// in this global. Assigning {} to it also restarts the call numbers.
fake_mapper fm;

void fill(struct iomap *m, const fake_extent &e)
{
	m->offset = e.offset;
	m->length = e.length;
	m->type = e.type;
	m->flags = e.flags;
	m->address = e.address;
	m->bdev = e.bdev;
}

int fake_begin(struct inode *, loff_t pos, loff_t length, unsigned int flags, struct iomap *iomap,
	       struct iomap *srcmap)
{
	// The number is taken before the call is logged, so the first call is 0. Failed calls are
	// logged and counted too, and clearing begins starts the numbering over.
	int call = (int)fm.begins.size();
	fm.begins.push_back({ pos, (u64)length, flags });
	if (fm.begin_errors.count(call))
		return fm.begin_errors[call];
	if (fm.replaced.count(call)) {
		fill(iomap, fm.replaced[call]);
		return 0;
	}
	// The hole starts at the position asked for, not at the end of the extent before it. With
	// extents at 0-4095 and 8192 on, a query at 5000 gets a hole of 3192 bytes; after the last
	// extent it runs to LLONG_MAX.
	fake_extent hole = { pos, (u64)(LLONG_MAX - pos), IOMAP_HOLE };
	const fake_extent *found = &hole;
	for (const fake_extent &e : fm.extents) {
		if (e.offset <= pos && pos < e.offset + (loff_t)e.length) {
			found = &e;
			break;
		}
		// This stops at the first extent beyond the position, which is right only while the table
		// is sorted by offset.
		if (e.offset > pos) {
			hole.length = (u64)(e.offset - pos);
			break;
		}
	}
	fill(iomap, *found);
	// The source is looked up by the start of the extent found, so a query in the middle of that
	// extent gets it as well. Without an entry srcmap is left as the walk prepared it.
	if (fm.sources.count(found->offset))
		fill(srcmap, fm.sources[found->offset]);
	return 0;
}

int fake_end(struct inode *, loff_t pos, loff_t length, ssize_t written, unsigned int, struct iomap *)
{
	// Logged before the injected error is returned, so ends counts failing calls as well.
	int call = (int)fm.ends.size();
	fm.ends.push_back({ pos, (u64)length, written });
	return fm.end_errors.count(call) ? fm.end_errors[call] : 0;
}

const struct iomap_ops fake_ops = { .iomap_begin = fake_begin, .iomap_end = fake_end };

constexpr u64 K4 = 4096;

} // namespace

struct iomap_test : ktest_pw_file {
	void SetUp() override
	{
		ktest_pw_file::SetUp();
		fm = {};
		// Block size 4 KiB, the same as K4, so block and page numbers agree unless a test changes
		// this.
		inode->i_block_bits = 12;
	}

	// Walks [pos, pos + len); the action's results, step by step, come from
	// results (the whole step once they run out), and it marks the extent
	// stale at the steps in stale; the steps seen are kept.
	std::vector<std::pair<loff_t, u64>> steps;
	int walk(loff_t pos, u64 len, std::vector<s64> results = {}, struct iomap_cursor *out = nullptr,
		 std::set<size_t> stale = {})
	{
		struct iomap_cursor cur = {};
		cur.inode = inode;
		cur.pos = pos;
		cur.len = len;
		cur.flags = IOMAP_WRITE;
		int ret;
		size_t n = 0;
		steps.clear();
		// Each call first settles the previous mapping from cur.processed and then asks for the
		// next one. A positive result means there is a mapping to work on, 0 is the normal end and
		// a negative value an error.
		while ((ret = iomap_cursor_next(&cur, &fake_ops)) > 0) {
			u64 step = iomap_cursor_length(&cur);
			steps.emplace_back(cur.pos, step);
			// The action reports the bytes it did, 0 to stop, or a negative error. The next call
			// of iomap_cursor_next acts on this value, so it must be set on every pass.
			cur.processed = n < results.size() ? results[n] : (s64)step;
			if (stale.count(n))
				cur.iomap.flags |= IOMAP_F_STALE;
			n++;
			// A walk that never advances leaves here with a positive result, so the caller's
			// comparison fails rather than the test hanging.
			if (n > 64)
				break;
		}
		if (out)
			*out = cur;
		return ret;
	}
};

TEST_F(iomap_test, walk_moves_extent_by_extent_and_ends_when_length_is_consumed)
{
	fm.extents = { { 0, K4, IOMAP_MAPPED, 0, 0x100000 }, { (loff_t)K4, 2 * K4, IOMAP_UNWRITTEN, 0, 0x200000 } };
	struct iomap_cursor cur;
	// The range is 1000 to 9000. The first extent gives 4096 - 1000 = 3096 bytes, and the second
	// the remaining 4904, although it is 8192 long.
	EXPECT_EQ(walk(1000, 8000, {}, &cur), 0);
	using P = std::pair<loff_t, u64>;
	EXPECT_EQ(steps, (std::vector<P>{ { 1000, K4 - 1000 }, { (loff_t)K4, 8000 - (K4 - 1000) } }));
	EXPECT_EQ(cur.len, 0u);
	EXPECT_EQ(cur.pos, 9000);
	ASSERT_EQ(fm.begins.size(), 2u) << "no mapping after the last byte";
	EXPECT_EQ(fm.begins[1].pos, (loff_t)K4);
	EXPECT_EQ(fm.begins[1].len, 8000 - (K4 - 1000));
	EXPECT_EQ(fm.begins[0].flags, IOMAP_WRITE);
	ASSERT_EQ(fm.ends.size(), 2u) << "every extent ends exactly once";
	EXPECT_EQ(fm.ends[0].written, (ssize_t)(K4 - 1000));
	EXPECT_EQ(fm.ends[1].written, (ssize_t)(8000 - (K4 - 1000)));
}

TEST_F(iomap_test, action_doing_nothing_or_failing_ends_the_walk)
{
	// Announced up front for the last walk of this test, whose action claims 4097 bytes of a
	// 4096-byte step.
	ktest_expect_warning("fs/iomap/iter.cpp:");
	fm.extents = { { 0, 4 * K4, IOMAP_MAPPED, 0, 0 } };
	struct iomap_cursor cur;

	// Partial, then nothing: the cursor shows what was left.
	EXPECT_EQ(walk(0, 4 * K4, { 100, 0 }, &cur), 0);
	// The first step did 100 of 16384 bytes, so the extent is ended and mapped again at 100. The
	// second did none, which stops the walk with 16284 bytes left and no error.
	EXPECT_EQ(cur.pos, 100);
	EXPECT_EQ(cur.len, 4 * K4 - 100);
	ASSERT_EQ(fm.ends.size(), 2u);
	EXPECT_EQ(fm.ends[1].written, 0);

	// An action error reaches the mapper as nothing written and is returned.
	fm.ends.clear();
	EXPECT_EQ(walk(0, K4, { -ENOSPC }), -ENOSPC);
	ASSERT_EQ(fm.ends.size(), 1u);
	EXPECT_EQ(fm.ends[0].written, 0);

	// More than the step is a caller fault.
	EXPECT_EQ(walk(0, K4, { (s64)K4 + 1 }), -EIO);
}

TEST_F(iomap_test, stale_extent_is_remapped_at_the_position_reached)
{
	fm.extents = { { 0, 4 * K4, IOMAP_MAPPED, 0, 0 } };
	// A result of 0 would normally end the walk. The stale mark on step 0 turns it into a retry,
	// and the second step, which has no scripted result, consumes the whole range.
	EXPECT_EQ(walk(0, 2 * K4, { 0 }, nullptr, { 0 }), 0);
	ASSERT_GE(fm.begins.size(), 2u);
	EXPECT_EQ(fm.begins[1].pos, 0) << "nothing done: the same position again";
	EXPECT_EQ(fm.begins[1].len, 2 * K4);

	// Clearing the log makes index 1 below refer to this walk's second mapping and not to the one
	// before.
	fm.begins.clear();
	EXPECT_EQ(walk(0, 2 * K4, { 300 }, nullptr, { 0 }), 0);
	ASSERT_GE(fm.begins.size(), 2u);
	EXPECT_EQ(fm.begins[1].pos, 300) << "bytes done: re-mapped from where they ended";
}

TEST_F(iomap_test, mapper_errors)
{
	fm.extents = { { 0, K4, IOMAP_MAPPED, 0, 0 }, { (loff_t)K4, K4, IOMAP_MAPPED, 0, K4 } };

	// iomap_end failing after bytes were processed is not the caller's concern.
	fm.end_errors = { { 0, -EIO } };
	// The first extent's 4096 bytes were done before its end call failed, so the error is dropped
	// and the second extent is still visited.
	EXPECT_EQ(walk(0, 2 * K4), 0);
	EXPECT_EQ(steps.size(), 2u);

	// After nothing was processed, its error ends the walk.
	fm = {};
	fm.extents = { { 0, K4, IOMAP_MAPPED, 0, 0 } };
	fm.end_errors = { { 0, -EUCLEAN } };
	EXPECT_EQ(walk(0, K4, { 0 }), -EUCLEAN);

	// A mapping error ends at once, and the failed mapping is never ended.
	fm = {};
	fm.extents = { { 0, K4, IOMAP_MAPPED, 0, 0 }, { (loff_t)K4, K4, IOMAP_MAPPED, 0, K4 } };
	fm.begin_errors = { { 1, -ENOMEM } };
	// The first extent was ended before the second was asked for. That explains one step and one
	// end call, with nothing to end for the mapping that failed.
	EXPECT_EQ(walk(0, 2 * K4), -ENOMEM);
	EXPECT_EQ(steps.size(), 1u);
	EXPECT_EQ(fm.ends.size(), 1u);

	fm = {};
	fm.begin_errors = { { 0, -EIO } };
	EXPECT_EQ(walk(0, K4), -EIO);
	EXPECT_TRUE(fm.ends.empty());
}

TEST_F(iomap_test, shorter_source_extent_limits_the_step)
{
	fm.extents = { { 0, 4 * K4, IOMAP_MAPPED, IOMAP_F_SHARED, 0x100000 } };
	fm.sources[0] = { 0, K4, IOMAP_MAPPED, 0, 0x900000 };
	// The cursor is driven by hand here, because walk() would move on before the mapping could be
	// inspected and altered.
	struct iomap_cursor cur = {};
	cur.inode = inode;
	cur.len = 4 * K4;
	ASSERT_EQ(iomap_cursor_next(&cur, &fake_ops), 1);
	// The extent covers 16384 bytes but its source just 4096, and a step must not run past either
	// of them.
	EXPECT_EQ(iomap_cursor_length(&cur), K4);
	EXPECT_EQ(iomap_cursor_srcmap(&cur)->address, 0x900000u);
	cur.srcmap.type = IOMAP_HOLE;
	EXPECT_EQ(iomap_cursor_length(&cur), 4 * K4) << "without a source the extent alone counts";
	EXPECT_EQ(iomap_cursor_srcmap(&cur), &cur.iomap);
}

TEST_F(iomap_test, faulty_mapper_answers_warn_and_the_walk_goes_on)
{
	struct faulty {
		const char *what;
		fake_extent extent;
	} cases[] = {
		{ "starts after the position", { (loff_t)K4, K4, IOMAP_MAPPED } },
		{ "ends before the position", { 0, 100, IOMAP_MAPPED } },
		{ "empty", { 200, 0, IOMAP_MAPPED } },
		{ "stale", { 200, K4, IOMAP_MAPPED, IOMAP_F_STALE } },
	};
	// The position is 200 in each case. Only begin call 0 is replaced, and each round has its own
	// log capture, so a warning from one case cannot satisfy the next.
	for (const faulty &c : cases) {
		SCOPED_TRACE(c.what);
		fm = {};
		fm.replaced = { { 0, c.extent } };
		KlogCapture log;
		struct iomap_cursor cur = {};
		cur.inode = inode;
		cur.pos = 200;
		cur.len = K4;
		EXPECT_EQ(iomap_cursor_next(&cur, &fake_ops), 1);
		EXPECT_EQ(cur.iomap.offset, c.extent.offset) << "the caller gets what the mapper said";
		EXPECT_TRUE(log.contains("fs/iomap/iter.cpp"));
		// The walk ends normally when the action does nothing with it.
		cur.processed = 0;
		// The mark has to be cleared: with no bytes done, a stale mapping would be asked for again
		// instead of ending the walk.
		cur.iomap.flags &= ~IOMAP_F_STALE;
		EXPECT_EQ(iomap_cursor_next(&cur, &fake_ops), 0);
		EXPECT_EQ(fm.ends.size(), 1u);
	}
}

// ---- Queries ----

TEST_F(iomap_test, bmap_gives_the_device_block_of_mapped_extents_only)
{
	fm.extents = {
		{ 0, 2 * K4, IOMAP_DELALLOC },
		{ 2 * (loff_t)K4, 2 * K4, IOMAP_UNWRITTEN, 0, 0x300000 },
		{ 4 * (loff_t)K4, 4 * K4, IOMAP_MAPPED, 0, 0x100000 },
	};
	// Block 4 is byte 16384, the start of the mapped extent, so its address 0x100000 >> 12 gives
	// 0x100; block 6 lies two further on. Delayed, unwritten and uncovered blocks all read as 0.
	struct {
		u64 block, device_block;
	} cases[] = { { 0, 0 }, { 2, 0 }, { 4, 0x100 }, { 6, 0x102 }, { 9, 0 } };
	for (auto &c : cases)
		EXPECT_EQ(iomap_bmap(mapping, c.block, &fake_ops), c.device_block) << "block " << c.block;
	EXPECT_EQ(fm.begins.back().flags, IOMAP_REPORT);
	EXPECT_EQ(fm.begins.back().len, K4);

	// With 1 KiB blocks the same byte maps to four times the number.
	inode->i_block_bits = 10;
	// Block 17 is now byte 17408, 1024 bytes into the mapped extent, which makes device block
	// 0x401.
	EXPECT_EQ(iomap_bmap(mapping, 17, &fake_ops), (0x100000u + 1024) >> 10);

	// Begin calls are numbered from 0, so the current count is the number of the next call and the
	// error strikes there. The query has no way to return it and answers 0.
	fm.begin_errors = { { (int)fm.begins.size(), -EIO } };
	EXPECT_EQ(iomap_bmap(mapping, 17, &fake_ops), 0u);

	// A failed write-back is reported as block 0 as well.
	inode->i_block_bits = 12;
	dirty(5);
	// Block 4 is mapped and would otherwise give 0x100, so the 0 comes from the failed write of
	// page 5.
	ktest_pw.errors[5] = -EIO;
	EXPECT_EQ(iomap_bmap(mapping, 4, &fake_ops), 0u);
}

struct iomap_fiemap_test : iomap_test {
	struct fiemap_extent_info fi = {};
	void SetUp() override
	{
		iomap_test::SetUp();
		host_user_reset();
		fi.fi_extents_start = (struct fiemap_extent __user *)HOST_USER_START;
		fi.fi_extents_max = 8;
	}
	struct fiemap_extent extent(unsigned int i)
	{
		struct fiemap_extent e;
		// The records lie in the simulated user memory, which is opened for the copy and closed
		// again straight after.
		allow_user_access();
		memcpy(&e, (const void *)(HOST_USER_START + i * sizeof(e)), sizeof(e));
		prevent_user_access();
		return e;
	}
};

TEST_F(iomap_fiemap_test, one_mapped_extent_is_one_record_with_the_last_flag)
{
	fm.extents = { { 0, 8 * K4, IOMAP_MAPPED, 0, 0x100000 } };
	// The request reaches far beyond the extent's end at 32768. The hole after it adds no record
	// and does not keep the extent from being marked as the last.
	ASSERT_EQ(iomap_fiemap(inode, &fi, 0, ~0ULL, &fake_ops), 0);
	ASSERT_EQ(fi.fi_extents_mapped, 1u);
	struct fiemap_extent e = extent(0);
	EXPECT_EQ(e.fe_logical, 0u);
	EXPECT_EQ(e.fe_physical, 0x100000u);
	EXPECT_EQ(e.fe_length, 8 * K4);
	EXPECT_EQ(e.fe_flags, (u32)FIEMAP_EXTENT_LAST);
	EXPECT_EQ(fm.begins[0].flags, IOMAP_REPORT);
}

TEST_F(iomap_fiemap_test, holes_are_skipped_and_types_become_flags)
{
	// Pages 1 and 4 are in no row, so the mapper answers with holes there. Reporting six pages
	// takes six mappings but fills four records.
	fm.extents = {
		{ 0, K4, IOMAP_DELALLOC },
		{ 2 * (loff_t)K4, K4, IOMAP_UNWRITTEN, IOMAP_F_SHARED, 0x200000 },
		{ 3 * (loff_t)K4, K4, IOMAP_INLINE, IOMAP_F_MERGED },
		{ 5 * (loff_t)K4, K4, IOMAP_MAPPED, 0, 0x500000 },
	};
	ASSERT_EQ(iomap_fiemap(inode, &fi, 0, 6 * K4, &fake_ops), 0);
	ASSERT_EQ(fi.fi_extents_mapped, 4u);
	u32 want[] = {
		FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN,
		FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_SHARED,
		FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_MERGED,
		FIEMAP_EXTENT_LAST,
	};
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(extent(i).fe_flags, want[i]) << i;
	EXPECT_EQ(extent(0).fe_physical, 0u) << "no address reads as 0";
	EXPECT_EQ(extent(3).fe_logical, 5 * K4);

	// A full array stops the walk early and the result is still success.
	fi = {};
	fi.fi_extents_start = (struct fiemap_extent __user *)HOST_USER_START;
	fi.fi_extents_max = 2;
	// Counted afresh, because the bound below is about this walk: going through the whole range
	// would take six mappings, and fewer than five shows it stopped when the second record filled
	// the array.
	fm.begins.clear();
	ASSERT_EQ(iomap_fiemap(inode, &fi, 0, 6 * K4, &fake_ops), 0);
	EXPECT_EQ(fi.fi_extents_mapped, 2u);
	EXPECT_LT(fm.begins.size(), 5u);

	// Only holes: nothing reported; a mapping error is returned.
	fi = {};
	fm = {};
	// With an empty table the mapper answers with one hole reaching to LLONG_MAX.
	EXPECT_EQ(iomap_fiemap(inode, &fi, 0, 6 * K4, &fake_ops), 0);
	EXPECT_EQ(fi.fi_extents_mapped, 0u);
	fm.begin_errors = { { 0, -ENOENT } };
	EXPECT_EQ(iomap_fiemap(inode, &fi, 0, 6 * K4, &fake_ops), 0) << "no mapping at all is an empty map";
	fm = {};
	fm.begin_errors = { { 0, -EIO } };
	EXPECT_EQ(iomap_fiemap(inode, &fi, 0, 6 * K4, &fake_ops), -EIO);
	EXPECT_EQ(iomap_fiemap(inode, &fi, 0, 0, &fake_ops), -EINVAL) << "the request is checked first";
}

TEST_F(iomap_test, seek_data_and_hole)
{
	// Pages 0-1 mapped, 2-5 unwritten (page 4 dirty in the cache), 6-7 a
	// hole, 8-15 mapped; the file is 16 pages.
	inode->i_size = 16 * K4;
	fm.extents = {
		{ 0, 2 * K4, IOMAP_MAPPED, 0, 0x100000 },
		{ 2 * (loff_t)K4, 4 * K4, IOMAP_UNWRITTEN, 0, 0x200000 },
		{ 8 * (loff_t)K4, 8 * K4, IOMAP_MAPPED, 0, 0x400000 },
	};
	dirty(4);
	// Inside an unwritten extent the page cache decides. From page 2 the next data is dirty page
	// 4, and from page 4 the next hole is page 5. The end of the file counts as a hole, while a
	// position at the size or below 0 is -ENXIO.
	struct {
		int whence;
		loff_t pos, want;
	} cases[] = {
		{ SEEK_DATA, 100, 100 },
		{ SEEK_DATA, 2 * K4 + 5, 4 * K4 },
		{ SEEK_DATA, 5 * K4, 8 * K4 },
		{ SEEK_DATA, 6 * K4, 8 * K4 },
		{ SEEK_HOLE, 0, 2 * K4 },
		{ SEEK_HOLE, 4 * K4 + 7, 5 * K4 },
		{ SEEK_HOLE, 8 * K4, 16 * K4 },
		{ SEEK_DATA, 16 * K4, -ENXIO },
		{ SEEK_HOLE, -1, -ENXIO },
	};
	for (auto &c : cases) {
		loff_t got = c.whence == SEEK_DATA ? iomap_seek_data(inode, c.pos, &fake_ops) :
						     iomap_seek_hole(inode, c.pos, &fake_ops);
		EXPECT_EQ(got, c.want) << (c.whence == SEEK_DATA ? "data from " : "hole from ") << c.pos;
	}
	EXPECT_EQ(fm.begins.back().flags, IOMAP_REPORT);

	// Cached to the end of an unwritten extent: the hole is further on.
	dirty(5);
	// Pages 4 and 5 are both cached, so data runs to the end of the unwritten extent and the hole
	// begins with the unmapped page 6.
	EXPECT_EQ(iomap_seek_hole(inode, 4 * K4, &fake_ops), 6 * K4);

	fm.extents = { { 0, 16 * K4, IOMAP_MAPPED, 0, 0x100000 } };
	EXPECT_EQ(iomap_seek_hole(inode, 3, &fake_ops), 16 * K4) << "no holes: the end of the file";
	// An unwritten file with nothing cached has no data at all.
	fm.extents = { { 0, 16 * K4, IOMAP_UNWRITTEN, 0, 0x100000 } };
	// Pages 4 and 5 are still cached from above and would count as data in the unwritten extent,
	// so the cache is emptied first.
	truncate_inode_pages(mapping, 0);
	EXPECT_EQ(iomap_seek_data(inode, 0, &fake_ops), -ENXIO);
	// The next begin call fails, and unlike the block query this one can pass the error on in its
	// result.
	fm.begin_errors = { { (int)fm.begins.size(), -EIO } };
	EXPECT_EQ(iomap_seek_data(inode, 0, &fake_ops), -EIO);
}

// ---- Swap-file activation ----

struct iomap_swap_test : iomap_test {
	struct swap_info_struct sis = {};
	u64 span = 0;
	void SetUp() override
	{
		iomap_test::SetUp();
		// Larger than the files most of these tests use, so the file's size sets the limit unless
		// a test lowers this value.
		sis.max = 1000;
		sis.bdev = bdev_a;
		// A mount of its own, so the file's path ends at its root.
		real_mount(mnt)->mnt_parent = real_mount(mnt);
	}
	void TearDown() override
	{
		// A successful activation leaves its extents in the tree of sis, which has to be emptied
		// before the base fixture is torn down.
		swap_extents_destroy(&sis);
		iomap_test::TearDown();
	}
	// The tree is walked in order, so the runs come out by start page. They are copies: their
	// rb_node links must not be used to move through the tree.
	std::vector<swap_extent> extents()
	{
		std::vector<swap_extent> v;
		for (struct rb_node *n = rb_first(&sis.extents); n; n = rb_next(n))
			v.push_back(*rb_entry(n, struct swap_extent, rb_node));
		return v;
	}
};

TEST_F(iomap_swap_test, contiguous_extents_merge_and_partial_pages_are_lost)
{
	// One extent from a device address 2 KiB into a page: 16 file pages
	// cover 15 whole device pages.
	inode->i_size = 16 * K4 + 100;
	// The range runs from 0x1000800 to 0x1010800. Rounding the start up and the end down leaves
	// device pages 0x1001 to 0x100f, which is 15.
	fm.extents = { { 0, 16 * K4, IOMAP_MAPPED, 0, 0x1000800 } };
	ASSERT_EQ(iomap_swapfile_activate(&sis, &file, &span, &fake_ops), 1);
	auto ext = extents();
	ASSERT_EQ(ext.size(), 1u);
	EXPECT_EQ(ext[0].start_page, 0u);
	EXPECT_EQ(ext[0].nr_pages, 15u);
	EXPECT_EQ(ext[0].start_block, 0x1001u);
	EXPECT_EQ(sis.max, 15u);
	// Page 0 of the area holds the header, so 15 pages leave 14 usable ones and 14 is the highest
	// page number. The span likewise runs from 0x1002 to 0x100f.
	EXPECT_EQ(sis.usable_pages, 14u);
	EXPECT_EQ(sis.highest_bit, 14u);
	EXPECT_EQ(span, 14u) << "the header page is not part of the span";
	EXPECT_EQ(fm.begins[0].len, 16 * K4) << "the partial last file page is left out";
	EXPECT_EQ(fm.begins[0].flags, IOMAP_REPORT);
}

TEST_F(iomap_swap_test, device_contiguous_extents_form_one_run)
{
	inode->i_size = 8 * K4;
	// The first extent ends at device address 0x102000, where the second begins, so they join into
	// four pages although one is unwritten. The third starts elsewhere and opens a new run.
	fm.extents = {
		{ 0, 2 * K4, IOMAP_MAPPED, 0, 0x100000 },
		{ 2 * (loff_t)K4, 2 * K4, IOMAP_UNWRITTEN, 0, 0x102000 },
		{ 4 * (loff_t)K4, 4 * K4, IOMAP_MAPPED, 0, 0x300000 },
	};
	sis.max = 6;
	ASSERT_EQ(iomap_swapfile_activate(&sis, &file, &span, &fake_ops), 2);
	auto ext = extents();
	ASSERT_EQ(ext.size(), 2u);
	EXPECT_EQ(ext[0].nr_pages, 4u);
	EXPECT_EQ(ext[0].start_block, 0x100u);
	EXPECT_EQ(ext[1].start_page, 4u);
	EXPECT_EQ(ext[1].nr_pages, 2u) << "cut at the area's size";
	EXPECT_EQ(sis.max, 6u);
	// The span runs from 0x101, after the header page, to 0x303, the end of the third extent as
	// mapped. Cutting that run to two pages does not shorten it: 1 + 0x202 = 515.
	EXPECT_EQ(span, 1 + (0x303u - 0x101u));
}

TEST_F(iomap_swap_test, refusals)
{
	struct {
		fake_extent extent;
		const char *reason;
	} cases[] = {
		{ { 0, 4 * K4, IOMAP_MAPPED, IOMAP_F_SHARED, 0x100000 }, "has shared extents" },
		{ { 0, 4 * K4, IOMAP_MAPPED, IOMAP_F_DIRTY, 0x100000 }, "is not committed" },
		{ { 0, 4 * K4, IOMAP_INLINE }, "is inline" },
		{ { 0, 4 * K4, IOMAP_DELALLOC }, "has unallocated extents" },
		{ { 0, 4 * K4, IOMAP_HOLE }, "has unallocated extents" },
		{ { 0, 4 * K4, IOMAP_MAPPED, 0, 0x100000, bdev_b }, "outside the main device" },
	};
	inode->i_size = 4 * K4;
	// Each row covers the whole file with one unsuitable extent. The log is captured per row so
	// that exactly one line, naming the file and the reason, can be required.
	for (auto &c : cases) {
		SCOPED_TRACE(c.reason);
		fm = {};
		fm.extents = { c.extent };
		KlogCapture log;
		EXPECT_EQ(iomap_swapfile_activate(&sis, &file, &span, &fake_ops), -EINVAL);
		auto lines = log.lines();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].level, LOGLEVEL_ERR);
		EXPECT_EQ(lines[0].text, std::string("swapon: file /f ") + c.reason);
		EXPECT_TRUE(extents().empty());
	}
}

TEST_F(iomap_swap_test, no_whole_page_is_refused)
{
	inode->i_size = 3 * K4;
	// Each extent is shorter than 4096 bytes, so none holds a whole device page. They follow one
	// another in the file but lie far apart on the device, so joining them does not help either.
	fm.extents = {
		{ 0, 3000, IOMAP_MAPPED, 0, 0x100000 },
		{ 3000, 3000, IOMAP_MAPPED, 0, 0x300000 },
		{ 6000, 3000, IOMAP_MAPPED, 0, 0x500000 },
		{ 9000, 3 * K4 - 9000, IOMAP_MAPPED, 0, 0x700000 },
	};
	KlogCapture log;
	EXPECT_EQ(iomap_swapfile_activate(&sis, &file, &span, &fake_ops), -EINVAL);
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, LOGLEVEL_WARNING);
	EXPECT_EQ(lines[0].text, "swapon: Cannot find a single usable page in file.");
	EXPECT_EQ(sis.max, 1000u) << "the area is left as it was";

	// A flush failure is returned before any mapping.
	fm = {};
	// Page 0 is dirty and its write is set to fail. Since fm was just reset, the empty begins log
	// shows that the mapper was not asked at all.
	dirty(0);
	ktest_pw.errors[0] = -EIO;
	EXPECT_EQ(iomap_swapfile_activate(&sis, &file, &span, &fake_ops), -EIO);
	EXPECT_TRUE(fm.begins.empty());
}
