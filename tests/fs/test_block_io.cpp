// Block-mapped file data on the RAM disk model: folio reads, write-out,
// invalidation and bmap over buffers; buffered-write begin and end with
// their zero-filling; whole-folio bios in read-ahead and write-back.
#include <climits>
#include <cstring>

#include "ktest.h"
#include "support/kblockfs.h"
#include "support/kwarn.h"
#include <zelvo/bio.h>
#include <zelvo/iomap.h>
#include <zelvo/stat.h>
#include <zelvo/mm_types.h>

namespace {

using block_io = kblk_file;

// Settings for a write-back that has to reach all the data. range_start stays 0 from the
// initialiser, so together with range_end the range spans the whole file, and no page count ends
// the walk early.
struct writeback_control integrity_wbc()
{
	struct writeback_control wbc = {};
	wbc.nr_to_write = WBC_ALL_PAGES;
	wbc.range_end = LLONG_MAX;
	wbc.sync_mode = WB_SYNC_ALL;
	return wbc;
}

unsigned int count_ops(const ram_bdev &rd, u32 op)
{
	unsigned int n = 0;
	// The op word carries request flags above the operation bits, so it is masked before
	// comparing. Without the mask, a write sent with a sync flag would not be counted.
	for (const auto &r : rd.log)
		n += (r.op & BIO_OP_MASK) == op;
	return n;
}

// ---- Folio read, write-out, invalidation, bmap ----

TEST_F(block_io, a_folio_across_the_end_reads_its_data_block_and_zeroes_the_rest_without_asking)
{
	// Folio 1 holds bytes 4096 to 8191, which are file blocks 4 to 7. With a size of 5000 only
	// block 4 contains file data; blocks 5 to 7 start at 5120 or later, so the mapping must not be
	// asked about them.
	inode->i_size = 5000;
	kblk.table[4] = { 40 };
	struct folio *f = locked(1, 0xEE);
	ASSERT_EQ(block_read_full_folio(f, kblk_map), 0);
	EXPECT_FALSE(page_flag_test(&f->page, PG_locked));
	EXPECT_TRUE(page_flag_test(&f->page, PG_uptodate));
	EXPECT_EQ(kblk.calls, std::vector<u64>{ 4 });
	ASSERT_EQ(rd->log.size(), 1u);
	// Device block 40 starts at byte 40960, which is sector 80 in units of 512 bytes.
	EXPECT_EQ(rd->log[0].sector, 80u);
	EXPECT_EQ(rd->log[0].bytes, 1024u);
	EXPECT_TRUE(bytes_from_disk(f, 0, 1024, 40 * 1024));
	EXPECT_TRUE(bytes_are(f, 1024, 4096, 0));
	// The last buffer was never mapped or read, but its zeroes count as valid data. The folio can
	// only become valid once each of its buffers is.
	EXPECT_TRUE(buffer_uptodate(nth_buffer(f, 3)));
	put(f);
}

TEST_F(block_io, an_all_hole_folio_is_zeroed_and_valid_without_io_and_a_failed_mapping_is_not)
{
	struct folio *f = locked(0, 0xEE);
	ASSERT_EQ(block_read_full_folio(f, kblk_map), 0);
	EXPECT_FALSE(page_flag_test(&f->page, PG_locked));
	EXPECT_TRUE(page_flag_test(&f->page, PG_uptodate));
	// No buffer of this folio has a disk block, so it must not be marked as fully mapped, even
	// though its contents are valid.
	EXPECT_FALSE(page_flag_test(&f->page, PG_mappedtodisk));
	EXPECT_TRUE(bytes_are(f, 0, 4096, 0));
	EXPECT_TRUE(rd->log.empty());
	put(f);

	// A mapping error: that buffer is zeroed but stays invalid, and so does the folio.
	kblk.table[4] = { 0, -EIO };
	// Blocks 5 to 7 go to device blocks 60 to 62, so the folio's bytes from 1024 on are compared
	// with the disk from 60 * 1024.
	kblk_map_run(5, 3, 60);
	f = locked(1, 0xEE);
	// The call still returns 0 when a mapping fails. The failure shows only in the folio's flags,
	// so a caller has to check PG_uptodate and not just the return value.
	ASSERT_EQ(block_read_full_folio(f, kblk_map), 0);
	EXPECT_FALSE(page_flag_test(&f->page, PG_locked));
	EXPECT_TRUE(page_flag_test(&f->page, PG_error));
	EXPECT_FALSE(page_flag_test(&f->page, PG_uptodate));
	EXPECT_FALSE(buffer_uptodate(nth_buffer(f, 0)));
	EXPECT_TRUE(bytes_are(f, 0, 1024, 0));
	EXPECT_TRUE(bytes_from_disk(f, 1024, 4096, 60 * 1024));
	// One read per mapped buffer: this path does not merge them, although the three device blocks
	// are adjacent.
	EXPECT_EQ(rd->log.size(), 3u);
	put(f);
}

TEST_F(block_io, write_out_zeroes_past_the_end_and_leaves_a_folio_beyond_it_alone)
{
	inode->i_size = 5000;
	kblk_map_run(4, 4, 40);
	struct folio *f = locked(1, 0xAA);
	// The buffers are dirty and valid but not mapped, so write-out has to get the device block
	// from the mapping before it can send anything.
	folio_create_empty_buffers(f, 1024, (1u << BUFFER_DIRTY) | (1u << BUFFER_UPTODATE));
	struct writeback_control wbc = integrity_wbc();
	ASSERT_EQ(block_write_full_page(&f->page, kblk_map, &wbc), 0);
	EXPECT_FALSE(page_flag_test(&f->page, PG_writeback));
	ASSERT_EQ(count_ops(*rd, BIO_OP_WRITE), 1u);
	EXPECT_EQ(rd->log[0].sector, 80u);
	// The end of the file falls 5000 - 4096 = 904 bytes into the folio. The tail of the block is
	// zeroed before it is sent, so old memory contents never reach the disk.
	for (u64 i = 0; i < 1024; i++)
		ASSERT_EQ(rd->data[40 * 1024 + i], i < 904 ? 0xAA : 0) << i;
	EXPECT_TRUE(bytes_are(f, 904, 4096, 0));
	put(f);

	// Folio 2 starts at byte 8192, wholly past the size of 5000. It is unlocked without being
	// zeroed or written, and the log still holds just the write from the first half.
	f = locked(2, 0xAA);
	ASSERT_EQ(block_write_full_page(&f->page, kblk_map, &wbc), 0);
	EXPECT_FALSE(page_flag_test(&f->page, PG_locked));
	EXPECT_FALSE(page_flag_test(&f->page, PG_writeback));
	EXPECT_TRUE(bytes_are(f, 0, 4096, 0xAA));
	EXPECT_EQ(rd->log.size(), 1u);
	put(f);
}

TEST_F(block_io, a_mapping_failure_in_write_out_still_writes_the_mapped_buffers_and_records_no_space)
{
	kblk.table[1] = { 0, -ENOSPC };
	struct folio *f = locked(0, 0x5A);
	folio_create_empty_buffers(f, 1024, (1u << BUFFER_DIRTY) | (1u << BUFFER_UPTODATE));
	// Buffers 0, 2 and 3 get device blocks 20, 22 and 23 in advance. Only buffer 1 needs the
	// mapping, and that is the one set up to fail.
	for (unsigned int i : { 0u, 2u, 3u }) {
		struct buffer_head *bh = nth_buffer(f, i);
		bh->b_blockdev = kblk.bdev;
		bh->b_blocknr = 20 + i;
		buffer_set(bh, BUFFER_MAPPED);
	}
	struct writeback_control wbc = integrity_wbc();
	EXPECT_EQ(block_write_full_page(&f->page, kblk_map, &wbc), -ENOSPC);
	EXPECT_EQ(count_ops(*rd, BIO_OP_WRITE), 3u);
	EXPECT_TRUE(page_flag_test(&f->page, PG_error));
	EXPECT_FALSE(page_flag_test(&f->page, PG_writeback));
	// Lack of space has a bit of its own in the mapping's flags, so that a later sync can report
	// it as such and not as a general I/O error.
	EXPECT_TRUE(test_bit(AS_ENOSPC, &mapping->flags));
	EXPECT_FALSE(test_bit(AS_EIO, &mapping->flags));
	EXPECT_EQ(rd->data[22 * 1024], 0x5A);
	// The failed buffer loses its dirty bit although its data was not written. The return value,
	// PG_error and the mapping's flag are what is left to tell of the loss.
	EXPECT_FALSE(buffer_dirty(nth_buffer(f, 1)));
	put(f);

	// Any other error counts as an I/O error.
	kblk.table[5] = { 0, -EIO };
	// Folio 1 starts at block 4, so the failing block 5 is its second buffer.
	f = locked(1, 0);
	folio_create_empty_buffers(f, 1024, (1u << BUFFER_DIRTY) | (1u << BUFFER_UPTODATE));
	EXPECT_EQ(block_write_full_page(&f->page, kblk_map, &wbc), -EIO);
	EXPECT_TRUE(test_bit(AS_EIO, &mapping->flags));
	put(f);
}

TEST_F(block_io, a_dirty_folio_of_clean_buffers_ends_write_back_at_once)
{
	struct folio *f = locked(0, 0);
	folio_create_empty_buffers(f, 1024, (1u << BUFFER_UPTODATE) | (1u << BUFFER_MAPPED));
	page_flag_set(&f->page, PG_uptodate);
	struct writeback_control wbc = integrity_wbc();
	// With no dirty buffer nothing is submitted, so no completion will ever run. The function has
	// to end write-back itself, or anyone waiting on the folio would wait for good.
	ASSERT_EQ(__block_write_full_folio(inode, f, kblk_map, &wbc, end_buffer_async_write), 0);
	EXPECT_FALSE(page_flag_test(&f->page, PG_writeback));
	EXPECT_FALSE(page_flag_test(&f->page, PG_locked));
	EXPECT_TRUE(rd->log.empty());
	EXPECT_TRUE(kblk.calls.empty());
	put(f);
}

TEST_F(block_io, invalidation_discards_whole_buffers_from_the_offset_and_releases_a_whole_folio)
{
	struct folio *f = locked(0, 0);
	folio_create_empty_buffers(f, 1024, (1u << BUFFER_UPTODATE) | (1u << BUFFER_MAPPED) | (1u << BUFFER_NEW));
	// The device is set by hand so that the null checks below prove that it was cleared.
	for (unsigned int i = 0; i < 4; i++)
		nth_buffer(f, i)->b_blockdev = kblk.bdev;
	// Bytes 1024 to 4095 cover buffers 1 to 3 in full. They lose their link to the disk, but stay
	// valid because the memory itself has not changed.
	block_invalidate_folio(f, 1024, 3072);
	EXPECT_TRUE(buffer_mapped(nth_buffer(f, 0)));
	EXPECT_EQ(nth_buffer(f, 0)->b_blockdev, kblk.bdev);
	for (unsigned int i = 1; i < 4; i++) {
		struct buffer_head *bh = nth_buffer(f, i);
		EXPECT_EQ(bh->b_state & (BUFFER_DISCARD_MASK | (1u << BUFFER_DIRTY)), 0u) << i;
		EXPECT_TRUE(buffer_uptodate(bh));
		EXPECT_EQ(bh->b_blockdev, nullptr);
	}
	// A range ending inside a buffer keeps that one.
	block_invalidate_folio(f, 0, 1000);
	EXPECT_TRUE(buffer_mapped(nth_buffer(f, 0)));
	block_invalidate_folio(f, 0, 4096);
	EXPECT_EQ(folio_first_buffer(f), nullptr);
	folio_unlock(f);
	put(f);
}

TEST_F(block_io, partial_validity_and_bmap)
{
	struct folio *f = locked(0, 0);
	folio_create_empty_buffers(f, 1024, 1u << BUFFER_UPTODATE);
	// A range that reaches from the first buffer into the last is refused even though all four
	// buffers are valid here. Only a part of the folio can be reported as valid by this call.
	EXPECT_FALSE(block_is_partially_uptodate(f, 0, 4096));
	EXPECT_TRUE(block_is_partially_uptodate(f, 1024, 2048));
	buffer_clear(nth_buffer(f, 2), BUFFER_UPTODATE);
	EXPECT_FALSE(block_is_partially_uptodate(f, 1024, 2048));
	// The range ends at 1000 + 24 = 1024, exactly on the buffer boundary, so it lies in buffer 0
	// alone and the invalid buffer 2 does not matter.
	EXPECT_TRUE(block_is_partially_uptodate(f, 1000, 24));
	folio_unlock(f);
	put(f);

	kblk.table[3] = { 77 };
	// Block 2 is a hole, and bmap reports a hole as block 0.
	EXPECT_EQ(generic_block_bmap(mapping, 2, kblk_map), 0u);
	EXPECT_EQ(generic_block_bmap(mapping, 3, kblk_map), 77u);
}

// ---- Buffered writes ----

TEST_F(block_io, write_begin_zeroes_around_a_write_into_a_new_block_and_reads_a_mapped_one)
{
	// The folio is left in the cache filled with 0xEE and unlocked, because write begin finds and
	// locks it itself. It also takes a reference of its own, hence the two puts below.
	struct folio *f = locked(0, 0xEE);
	folio_unlock(f);
	struct page *page = nullptr;
	// The write covers bytes 100 to 199 of a block that does not exist yet. Bytes 0 to 99 and 200
	// to 1023 are zeroed, while the range to be written keeps its old 0xEE until the caller copies
	// its data in.
	ASSERT_EQ(block_write_begin(mapping, 100, 100, &page, kblk_map), 0);
	ASSERT_EQ(page, &f->page);
	EXPECT_TRUE(rd->log.empty());
	EXPECT_EQ(kblk.create_calls, 1u);
	EXPECT_TRUE(bytes_are(f, 0, 100, 0));
	EXPECT_TRUE(bytes_are(f, 100, 200, 0xEE));
	EXPECT_TRUE(bytes_are(f, 200, 1024, 0));
	EXPECT_TRUE(bytes_are(f, 1024, 4096, 0xEE));
	EXPECT_TRUE(buffer_test(nth_buffer(f, 0), BUFFER_NEW));
	folio_unlock(f);
	put(f);
	put(f);

	// A mapped block that is not valid is read first; a failing read is -EIO.
	kblk_map_run(4, 4, 30);
	ASSERT_EQ(block_write_begin(mapping, 4096 + 100, 100, &page, kblk_map), 0);
	f = page_folio(page);
	EXPECT_EQ(count_ops(*rd, BIO_OP_READ), 1u);
	EXPECT_TRUE(bytes_from_disk(f, 0, 100, 30 * 1024));
	folio_unlock(f);
	put(f);
	// File block 5 lies in device block 31, which is sectors 62 and 63, so the read needed for
	// this partial write fails.
	rd->bad_sectors = { 62 };
	EXPECT_EQ(block_write_begin(mapping, 4096 + 1024 + 100, 100, &page, kblk_map), -EIO);
	// After a failure no page is handed back, so there is nothing for the caller to unlock or
	// release.
	EXPECT_EQ(page, nullptr);
}

TEST_F(block_io, write_begin_from_an_extent_sets_the_buffer_by_its_type)
{
	ktest_expect_warning("fs/buffer.cpp:");
	// Each case gives the extent's type and flags, the file type the inode pretends to have, and
	// then the expected error or the exact state bits of the first buffer written.
	struct {
		const char *what;
		u16 type, flags;
		umode_t mode;
		int err;
		u32 state;
	} cases[] = {
		{ "hole", IOMAP_HOLE, 0, S_IFREG, 0, 1u << BUFFER_NEW },
		{ "delayed", IOMAP_DELALLOC, 0, S_IFREG, 0,
		  (1u << BUFFER_NEW) | (1u << BUFFER_UPTODATE) | (1u << BUFFER_MAPPED) | (1u << BUFFER_DELAYED) },
		{ "mapped", IOMAP_MAPPED, 0, S_IFREG, 0, (1u << BUFFER_MAPPED) },
		{ "new mapped", IOMAP_MAPPED, IOMAP_F_NEW, S_IFREG, 0, (1u << BUFFER_MAPPED) | (1u << BUFFER_NEW) },
		{ "unwritten", IOMAP_UNWRITTEN, 0, S_IFREG, 0,
		  (1u << BUFFER_MAPPED) | (1u << BUFFER_NEW) | (1u << BUFFER_UNWRITTEN) },
		{ "device racing a truncation", IOMAP_MAPPED, IOMAP_F_NEW, S_IFBLK, -EIO, 0 },
		{ "unknown type", 7, 0, S_IFREG, -EIO, 0 },
	};
	for (const auto &c : cases) {
		struct iomap map = {};
		// The extent maps file byte 4096 to device byte 70 * 1024. The write starts one block
		// further in, at 5120, so its first buffer must end up at device block 71.
		map.address = 70 * 1024;
		map.offset = 4096;
		map.length = 4096;
		map.type = c.type;
		map.flags = c.flags;
		map.bdev = kblk.bdev;
		umode_t mode = inode->i_mode;
		inode->i_mode = (umode_t)(c.mode | 0644);
		struct folio *f = locked(1, 0xEE);
		// Whole blocks 1 and 2: nothing is read, and a new block keeps its flag.
		int err = block_write_begin_range(f, 4096 + 1024, 2048, nullptr, &map);
		// Put back before the checks, so the pretended file type lasts only for the one call.
		inode->i_mode = mode;
		EXPECT_EQ(err, c.err) << c.what;
		struct buffer_head *bh = nth_buffer(f, 1);
		if (!c.err) {
			EXPECT_EQ(bh->b_state & ~(1u << BUFFER_DIRTY), c.state) << c.what;
			// A delayed buffer counts as mapped before it has a place on the device, so its block
			// number is not compared.
			if (buffer_mapped(bh) && !buffer_test(bh, BUFFER_DELAYED))
				EXPECT_EQ(bh->b_blocknr, 71u) << c.what;
		}
		EXPECT_TRUE(rd->log.empty()) << c.what;
		// Buffer 0 lies in front of the write and must not pick up anything from the extent,
		// although the extent covers it.
		EXPECT_FALSE(buffer_mapped(nth_buffer(f, 0))) << c.what;
		block_invalidate_folio(f, 0, 4096);
		folio_unlock(f);
		put(f);
	}
	// A partial write into a mapped block that starts exactly at the end of the
	// file: the block's rest is zeroed, nothing is read.
	{
		struct iomap map = {};
		map.address = 70 * 1024;
		map.offset = 4096;
		map.length = 4096;
		map.type = IOMAP_MAPPED;
		map.bdev = kblk.bdev;
		loff_t size = inode->i_size;
		// 5120 is the first byte of buffer 1, so that block holds no file data yet and reading it
		// would be pointless. The write takes bytes 1024 to 1123 of the folio, and the rest of the
		// block up to 2048 is zeroed.
		inode->i_size = 4096 + 1024;
		struct folio *f = locked(1, 0xEE);
		ASSERT_EQ(block_write_begin_range(f, 4096 + 1024, 100, nullptr, &map), 0);
		EXPECT_TRUE(rd->log.empty()) << "nothing read";
		EXPECT_TRUE(bytes_are(f, 1024 + 100, 2048, 0));
		block_invalidate_folio(f, 0, 4096);
		folio_unlock(f);
		put(f);
		inode->i_size = size;
	}
	// Past the extent's end.
	struct iomap map = {};
	// The extent ends at byte 1024 but the write starts at 2048, so the extent says nothing about
	// where that block lives.
	map.offset = 0;
	map.length = 1024;
	map.type = IOMAP_MAPPED;
	struct folio *f = locked(0, 0);
	EXPECT_EQ(block_write_begin_range(f, 2048, 100, nullptr, &map), -EIO);
	folio_unlock(f);
	put(f);
}

TEST_F(block_io, whole_block_writes_never_read_and_a_full_commit_validates_the_folio)
{
	kblk_map_run(0, 4, 10);
	struct page *page = nullptr;
	ASSERT_EQ(block_write_begin(mapping, 0, 2048, &page, kblk_map), 0);
	struct folio *f = page_folio(page);
	EXPECT_EQ(block_write_end(nullptr, mapping, 0, 2048, 2048, page, nullptr), 2048);
	// Two of the four buffers are valid now, which is not enough for the folio.
	EXPECT_FALSE(page_flag_test(&f->page, PG_uptodate));
	// The page is still locked and held from the first begin, as block_write_end releases neither.
	// The second half therefore uses the variant that takes the page; a fresh lookup would try to
	// lock it again.
	ASSERT_EQ(__block_write_begin(page, 2048, 2048, kblk_map), 0);
	EXPECT_EQ(block_write_end(nullptr, mapping, 2048, 2048, 2048, page, nullptr), 2048);
	EXPECT_TRUE(page_flag_test(&f->page, PG_uptodate));
	EXPECT_TRUE(rd->log.empty());
	EXPECT_TRUE(buffer_dirty(nth_buffer(f, 3)));
	folio_unlock(f);
	put(f);
}

TEST_F(block_io, a_short_copy_into_a_partly_valid_folio_is_taken_as_none)
{
	struct folio *f = locked(0, 0xEE);
	folio_unlock(f);
	struct page *page = nullptr;
	ASSERT_EQ(block_write_begin(mapping, 0, 100, &page, kblk_map), 0);
	// Only 50 of the 100 bytes arrived. The block is new and the folio not valid, so the copy is
	// reported as 0 bytes and the caller has to repeat it. The block is zeroed in full, which
	// keeps the old 0xEE from being exposed as file data.
	EXPECT_EQ(block_write_end(nullptr, mapping, 0, 100, 50, page, nullptr), 0);
	struct buffer_head *bh = nth_buffer(f, 0);
	EXPECT_TRUE(bytes_are(f, 0, 1024, 0));
	EXPECT_TRUE(buffer_dirty(bh));
	EXPECT_TRUE(buffer_uptodate(bh));
	EXPECT_FALSE(buffer_test(bh, BUFFER_NEW));
	EXPECT_FALSE(page_flag_test(&f->page, PG_uptodate));
	folio_unlock(f);
	put(f);
	put(f);
}

TEST_F(block_io, cont_write_begin_zero_fills_the_gap_page_by_page_from_the_block_boundary)
{
	inode->i_size = 5000;
	loff_t zeroed = 5000;
	kblk.zeroed = &zeroed;
	kblk.table[4] = { 40 };
	// The cached folio holds 0xEE and is not valid, so filling the gap has to fetch the file's
	// last bytes from disk first.
	struct folio *f = locked(1, 0xEE);
	folio_unlock(f);
	put(f);
	struct page *page = nullptr;
	void *fsdata = nullptr;
	ASSERT_EQ(cont_write_begin(nullptr, mapping, 13000, 100, &page, &fsdata, kblk_map, &zeroed), 0);
	ASSERT_EQ(kblk.begins.size(), 3u);
	// Each entry holds the position, the length and the zeroed mark at the time of the call. The
	// first step runs from 5000 to the page end, 5000 + 3192 = 8192, with the mark already rounded
	// up from 5000 to the block boundary 5120.
	EXPECT_EQ(kblk.begins[0], (std::vector<long long>{ 5000, 3192, 5120 }));
	EXPECT_EQ(kblk.begins[1], (std::vector<long long>{ 8192, 4096, 8192 }));
	// The last step stops at the start of the write, 12288 + 712 = 13000. The mark is then rounded
	// up to 13 * 1024 = 13312.
	EXPECT_EQ(kblk.begins[2], (std::vector<long long>{ 12288, 712, 12288 }));
	EXPECT_EQ(zeroed, 13312);
	// The size has grown only as far as the filled gap. The write itself has begun but not ended,
	// so its 100 bytes are not counted yet.
	EXPECT_EQ(inode->i_size, 13000);
	f = filemap_get_folio(mapping, 1);
	ASSERT_FALSE(IS_ERR(f));
	// The file's last 904 bytes come from its block; the rest of the page is zeroes.
	EXPECT_TRUE(bytes_from_disk(f, 0, 904, 40 * 1024));
	EXPECT_TRUE(bytes_are(f, 904, 4096, 0));
	put(f);
	folio_unlock(page_folio(page));
	put_page(page);
}

TEST_F(block_io, truncating_inside_a_mapped_block_zeroes_its_tail_and_a_hole_or_boundary_does_nothing)
{
	inode->i_size = 5000;
	kblk.table[4] = { 40 };
	struct folio *f = locked(1, 0);
	// The folio gets the right bytes but is not marked valid, so truncation still has to read the
	// block before it can zero the tail.
	memcpy(folio_address(f), &rd->data[40 * 1024], 1024);
	folio_unlock(f);
	ASSERT_EQ(block_truncate_page(mapping, 5000, kblk_map), 0);
	EXPECT_TRUE(bytes_from_disk(f, 0, 904, 40 * 1024));
	EXPECT_TRUE(bytes_are(f, 904, 1024, 0));
	EXPECT_EQ(count_ops(*rd, BIO_OP_READ), 1u);
	EXPECT_TRUE(buffer_dirty(nth_buffer(f, 0)));
	put(f);

	kblk.calls.clear();
	// Offset 6154 lies in block 6, a hole: the mapping is asked once and nothing is read or
	// dirtied. Offset 8192 is a block boundary with no tail to zero, so not even the mapping is
	// asked.
	EXPECT_EQ(block_truncate_page(mapping, 4096 + 2048 + 10, kblk_map), 0);
	EXPECT_EQ(kblk.calls, std::vector<u64>{ 6 });
	EXPECT_EQ(block_truncate_page(mapping, 8192, kblk_map), 0);
	EXPECT_EQ(kblk.calls.size(), 1u);
	EXPECT_EQ(rd->log.size(), 1u);
}

TEST_F(block_io, page_mkwrite_of_a_folio_past_the_end_is_a_fault)
{
	inode->i_size = 5000;
	struct file file = {};
	file.f_inode = inode;
	struct vm_area_struct area = {};
	area.file = &file;
	// Folio 2 starts at 8192, past the size of 5000, as if the file had been truncated before the
	// fault got the lock. The fault fails and the lock is dropped again.
	struct folio *f = locked(2, 0);
	folio_unlock(f);
	struct vm_fault vmf = {};
	vmf.area = &area;
	vmf.page = &f->page;
	EXPECT_EQ(block_page_mkwrite(&area, &vmf, kblk_map), -EFAULT);
	EXPECT_FALSE(page_flag_test(&f->page, PG_locked));

	// Inside the file the folio is made writable and stays locked.
	struct folio *g = locked(0, 0);
	folio_unlock(g);
	vmf.page = &g->page;
	EXPECT_EQ(block_page_mkwrite(&area, &vmf, kblk_map), 0);
	// On success the lock is kept for the caller, so the folio cannot be truncated away before the
	// fault is finished. The test has to unlock it itself.
	EXPECT_TRUE(page_flag_test(&g->page, PG_locked));
	EXPECT_TRUE(page_flag_test(&g->page, PG_dirty));
	EXPECT_TRUE(page_flag_test(&g->page, PG_uptodate));
	folio_unlock(g);
	put(g);
	put(f);
}

// ---- Whole-folio bios ----

struct mpage_io : kblk_file {
	void read_ahead(unsigned long index, unsigned long nr)
	{
		struct readahead_control rac;
		readahead_control_init(&rac, nullptr, nullptr, mapping, index);
		page_cache_ra_unbounded(&rac, nr, 0);
	}
	// The assertion in here ends only this helper, not the test that calls it, so the index is
	// printed to tell which folio was missing.
	void expect_cached_from_disk(unsigned long index, u64 dev_block)
	{
		struct folio *f = filemap_get_folio(mapping, index);
		ASSERT_FALSE(IS_ERR(f)) << index;
		EXPECT_TRUE(page_flag_test(&f->page, PG_uptodate)) << index;
		EXPECT_FALSE(page_flag_test(&f->page, PG_locked)) << index;
		EXPECT_TRUE(bytes_from_disk(f, 0, 4096, dev_block * 1024)) << index;
		put(f);
	}
};

TEST_F(mpage_io, read_ahead_of_contiguous_folios_is_one_bio_and_a_discontinuity_splits_it)
{
	kblk_map_run(0, 32, 100);
	read_ahead(0, 8);
	ASSERT_EQ(rd->log.size(), 1u);
	EXPECT_EQ(rd->log[0].sector, 200u);
	EXPECT_EQ(rd->log[0].bytes, 8u * 4096);
	for (unsigned long i = 0; i < 8; i++)
		expect_cached_from_disk(i, 100 + 4 * i);
	// One mapping call served all eight folios.
	EXPECT_EQ(kblk.calls, std::vector<u64>{ 0 });
	// Empties the cache, since read-ahead would skip folios that are already there and the next
	// step would send no I/O.
	truncate_inode_pages(mapping, 0);

	rd->log.clear();
	// File blocks 12 to 31 move to device block 500 on. Folios 0 to 2 still end at device block
	// 111, so the run breaks at folio 3 into bios of three and five folios.
	kblk_map_run(12, 20, 500);
	read_ahead(0, 8);
	ASSERT_EQ(rd->log.size(), 2u);
	EXPECT_EQ(rd->log[0].bytes, 3u * 4096);
	EXPECT_EQ(rd->log[1].sector, 1000u);
	EXPECT_EQ(rd->log[1].bytes, 5u * 4096);
	expect_cached_from_disk(2, 108);
	expect_cached_from_disk(3, 500);
	truncate_inode_pages(mapping, 0);

	// A boundary block ends the run at its folio even when the next block follows on the device.
	rd->log.clear();
	kblk.calls.clear();
	// Block 3 is the last of folio 0. Folio 1 continues at device block 104, sector 208, right
	// behind it, so only the boundary mark can cause the split. It also ends the reuse of the
	// mapping, which is asked again for block 4.
	kblk.table[3].boundary = true;
	read_ahead(0, 2);
	ASSERT_EQ(rd->log.size(), 2u);
	EXPECT_EQ(rd->log[1].sector, 208u);
	EXPECT_EQ(kblk.calls, (std::vector<u64>{ 0, 4 }));
}

TEST_F(mpage_io, read_ahead_of_a_folio_of_scattered_blocks_reads_each_from_its_place)
{
	// No two blocks are neighbours on the device and they are not in ascending order, so one bio
	// for the whole folio cannot work.
	const u64 dev[4] = { 100, 300, 200, 400 };
	for (u64 i = 0; i < 4; i++)
		kblk.table[i] = { dev[i] };
	read_ahead(0, 1);
	struct folio *f = filemap_get_folio(mapping, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(page_flag_test(&f->page, PG_uptodate));
	for (u64 i = 0; i < 4; i++)
		EXPECT_TRUE(bytes_from_disk(f, (unsigned int)i * 1024, (unsigned int)(i + 1) * 1024, dev[i] * 1024)) << i;
	put(f);
}

TEST_F(mpage_io, write_back_of_the_last_folio_writes_zeroes_past_the_end)
{
	inode->i_size = 5000;
	kblk_map_run(4, 4, 40);
	struct folio *f = locked(1, 0xAA);
	page_flag_set(&f->page, PG_uptodate);
	folio_mark_dirty(f);
	folio_unlock(f);
	// The cache keeps its own reference, so the dirty folio stays there for write-back to find.
	put(f);
	struct writeback_control wbc = integrity_wbc();
	ASSERT_EQ(mpage_writepages(mapping, &wbc, kblk_map), 0);
	ASSERT_EQ(rd->log.size(), 1u);
	EXPECT_EQ(rd->log[0].sector, 80u);
	for (u64 i = 0; i < 1024; i++)
		ASSERT_EQ(rd->data[40 * 1024 + i], i < 904 ? 0xAA : 0) << i;
}

TEST_F(mpage_io, a_trailing_hole_ends_the_bio_and_a_block_after_a_hole_goes_through_buffers)
{
	// Blocks 0 and 1 are mapped and 2 and 3 are a hole, so folio 0 is read as 2048 bytes with a
	// zeroed tail. Folio 1 starts at device block 60, sector 120, and needs a second bio.
	kblk_map_run(0, 2, 50);
	kblk_map_run(4, 8, 60);
	read_ahead(0, 2);
	ASSERT_EQ(rd->log.size(), 2u);
	EXPECT_EQ(rd->log[0].bytes, 2048u);
	EXPECT_EQ(rd->log[1].sector, 120u);
	struct folio *f = filemap_get_folio(mapping, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(page_flag_test(&f->page, PG_uptodate));
	EXPECT_TRUE(bytes_from_disk(f, 0, 2048, 50 * 1024));
	EXPECT_TRUE(bytes_are(f, 2048, 4096, 0));
	// A hole at the end needs no buffers, since the data before it is still one run from the start
	// of the folio.
	EXPECT_EQ(folio_first_buffer(f), nullptr);
	put(f);

	// Block 12 is a hole, 13 is mapped: the buffers read block 13 alone.
	kblk.table[13] = { 90 };
	f = locked(3, 0xEE);
	ASSERT_EQ(mpage_read_folio(f, kblk_map), 0);
	EXPECT_NE(folio_first_buffer(f), nullptr);
	EXPECT_TRUE(page_flag_test(&f->page, PG_uptodate));
	EXPECT_EQ(rd->log.size(), 3u);
	EXPECT_EQ(rd->log[2].bytes, 1024u);
	EXPECT_TRUE(bytes_are(f, 0, 1024, 0));
	EXPECT_TRUE(bytes_from_disk(f, 1024, 2048, 90 * 1024));
	put(f);

	// Wholly in a hole: zeroed and valid with no I/O.
	f = locked(5, 0xEE);
	ASSERT_EQ(mpage_read_folio(f, kblk_map), 0);
	EXPECT_FALSE(page_flag_test(&f->page, PG_locked));
	EXPECT_TRUE(page_flag_test(&f->page, PG_uptodate));
	EXPECT_TRUE(bytes_are(f, 0, 4096, 0));
	EXPECT_EQ(rd->log.size(), 3u);
	put(f);
}

TEST_F(mpage_io, write_back_sends_contiguous_folios_in_one_bio_and_irregular_ones_through_buffers)
{
	kblk_map_run(0, 8, 200);
	for (unsigned long i = 0; i < 2; i++) {
		struct folio *f = locked(i, 0x30 + (int)i);
		page_flag_set(&f->page, PG_uptodate);
		folio_mark_dirty(f);
		folio_unlock(f);
		put(f);
	}
	// A folio whose second buffer is dirty and unmapped.
	struct folio *f = locked(2, 0x77);
	page_flag_set(&f->page, PG_uptodate);
	folio_create_empty_buffers(f, 1024, (1u << BUFFER_UPTODATE) | (1u << BUFFER_DIRTY));
	for (unsigned int i : { 0u, 2u, 3u }) {
		struct buffer_head *bh = nth_buffer(f, i);
		bh->b_blockdev = kblk.bdev;
		bh->b_blocknr = 300 + i;
		buffer_set(bh, BUFFER_MAPPED);
	}
	folio_mark_dirty(f);
	folio_unlock(f);
	put(f);

	struct writeback_control wbc = integrity_wbc();
	ASSERT_EQ(mpage_writepages(mapping, &wbc, kblk_map), 0);
	// One bio of 8192 bytes for folios 0 and 1, then four of one block each for folio 2. The
	// pending bio goes out before the buffers are written.
	ASSERT_EQ(rd->log.size(), 5u);
	EXPECT_EQ(rd->log[0].sector, 400u);
	EXPECT_EQ(rd->log[0].bytes, 8192u);
	EXPECT_EQ(rd->data[200 * 1024], 0x30);
	EXPECT_EQ(rd->data[204 * 1024 + 4095], 0x31);
	for (unsigned int i = 1; i < 5; i++)
		EXPECT_EQ(rd->log[i].bytes, 1024u) << i;
	// The unmapped buffer got a block from the mapping.
	EXPECT_EQ(rd->data[kblk.table[9].dev_block * 1024], 0x77);
}

TEST_F(mpage_io, a_folio_written_whole_drops_its_buffers_while_there_are_too_many)
{
	struct folio *f = locked(0, 0x42);
	page_flag_set(&f->page, PG_uptodate);
	folio_create_empty_buffers(f, 1024, (1u << BUFFER_UPTODATE) | (1u << BUFFER_DIRTY) | (1u << BUFFER_MAPPED));
	// The buffers already sit on the adjacent device blocks 600 to 603, so the folio can go out as
	// one bio without a single mapping call.
	for (unsigned int i = 0; i < 4; i++) {
		nth_buffer(f, i)->b_blockdev = kblk.bdev;
		nth_buffer(f, i)->b_blocknr = 600 + i;
	}
	folio_mark_dirty(f);
	folio_unlock(f);
	int saved = too_many_buffer_heads;
	too_many_buffer_heads = 1;
	struct writeback_control wbc = integrity_wbc();
	int ret = mpage_writepages(mapping, &wbc, kblk_map);
	// This is a global, so it is restored before the first assertion. A failed ASSERT leaves the
	// test at once and would pass the low limit on to later tests.
	too_many_buffer_heads = saved;
	ASSERT_EQ(ret, 0);
	ASSERT_EQ(rd->log.size(), 1u);
	EXPECT_EQ(rd->log[0].bytes, 4096u);
	EXPECT_EQ(rd->data[603 * 1024], 0x42);
	// The reference from the start is still held here, which is what allows looking at the folio
	// after write-back.
	EXPECT_EQ(folio_first_buffer(f), nullptr);
	EXPECT_TRUE(kblk.calls.empty());
	put(f);
}

TEST_F(mpage_io, a_mapping_error_in_write_back_is_recorded_and_returned)
{
	kblk.table[0] = { 0, -EIO };
	struct folio *f = locked(0, 0x11);
	page_flag_set(&f->page, PG_uptodate);
	folio_mark_dirty(f);
	folio_unlock(f);
	put(f);
	// Sampled before the write-back, so that the check below reports just an error recorded since
	// then.
	errseq_t since = errseq_sample(&mapping->wb_err);
	struct writeback_control wbc = integrity_wbc();
	EXPECT_EQ(mpage_writepages(mapping, &wbc, kblk_map), -EIO);
	EXPECT_TRUE(test_bit(AS_EIO, &mapping->flags));
	EXPECT_EQ(errseq_check(&mapping->wb_err, since), -EIO);
	EXPECT_TRUE(rd->log.empty());
}

} // namespace
