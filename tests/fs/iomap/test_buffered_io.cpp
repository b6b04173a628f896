// Extent-mapped buffered reads and writes on the RAM disk model: per-folio
// block state, reads of only the blocks that need it, zeroing instead of
// reading where the extent holds no data, short copies, growing the file,
// zeroing, unsharing, write faults and the clean-up of delayed reservations.
#include <cstring>
#include <utility>

#include "support/kiomapfs.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <arch/uaccess.h>
#include <zelvo/mm_types.h>

namespace {

// Drives the iomap buffered paths through a kiomap_file fixture and compares the outcome with the
// folio flags, the per-block state, the folio bytes and the RAM disk's request log. A test fills
// kio.extents, which kio_ops answers from, often sets i_size, and then calls an iomap entry point
// directly or through the fixture's write(). Blocks are 1 KiB in 4 KiB folios, so each folio has
// four blocks that can differ in state. Folios taken with locked() or filemap_get_folio() hold a
// reference that the test drops with put(). The hook recorders append to the globals put_calls and
// punched, which must be cleared before each use.
struct iomap_buffered : kiomap_file {
	// Read-ahead of nr folios from the start of the file.
	void readahead(unsigned long nr)
	{
		// The read is not bounded by i_size: the inline read-ahead test sets a size of 100 and
		// still expects folio 1 in the cache.
		struct readahead_control rac;
		readahead_control_init(&rac, &file, nullptr, mapping, 0);
		page_cache_ra_unbounded(&rac, nr, 0);
	}
};
constexpr loff_t K1 = 1024, K4 = 4096;
// Device byte address of the test's mapped extents.
constexpr u64 DEV = 0x10000;

// The device address moves in step with the file offset, so neighbouring mapped() extents are also
// contiguous on the device: mapped(K4, K4) starts at 0x11000, right where mapped(0, K4) ends. A
// test that needs a break on the device spells the address out instead.
kio_extent mapped(loff_t off, u64 len, u16 flags = 0) { return { off, len, IOMAP_MAPPED, flags, DEV + (u64)off }; }

// ---- Reads and the block state ----

TEST_F(iomap_buffered, read_skips_up_to_date_blocks_in_one_request)
{
	kio.extents = { mapped(0, 16 * K4) };
	struct folio *f = locked(0, 0xEE);
	// A folio fresh from locked() has no block state, and without one there is nowhere to record
	// that only some of its blocks are up to date.
	ASSERT_NE(iomap_block_state_get(inode, f, 0), nullptr);
	// Blocks 0 and 3 are marked, which leaves blocks 1 and 2 as one run: a single request of 2048
	// bytes at device byte 66560, sector 130. The 0xEE fill stands in for data the read must not
	// overwrite.
	iomap_mark_range_uptodate(f, 0, K1);
	iomap_mark_range_uptodate(f, 3 * K1, K1);
	EXPECT_FALSE(flag(f, PG_uptodate));

	EXPECT_EQ(iomap_read_folio(f, &kio_ops), 0);
	EXPECT_FALSE(flag(f, PG_locked));
	EXPECT_TRUE(flag(f, PG_uptodate));
	ASSERT_EQ(rd->log.size(), 1u);
	EXPECT_EQ(rd->log[0].sector, (DEV + K1) / 512);
	EXPECT_EQ(rd->log[0].bytes, 2 * K1);
	EXPECT_TRUE(bytes_are(f, 0, K1, 0xEE)) << "up-to-date blocks are not read again";
	EXPECT_TRUE(bytes_from_disk(f, K1, 3 * K1, DEV + K1));
	EXPECT_TRUE(bytes_are(f, 3 * K1, K4, 0xEE));
	put(f);
}

TEST_F(iomap_buffered, folio_across_the_end_reads_the_last_block_and_zeroes_past_it)
{
	kio.extents = { mapped(0, 16 * K4) };
	// The size is 5596, so the file ends 1500 bytes into folio 1, inside its block 1. Whole blocks
	// are read, so bytes 1500 to 2047 still come from the disk, and zeroing starts at block 2.
	inode->i_size = K4 + 1500;
	struct folio *f = locked(1, 0xEE);
	EXPECT_EQ(iomap_read_folio(f, &kio_ops), 0);
	EXPECT_TRUE(flag(f, PG_uptodate));
	ASSERT_EQ(rd->log.size(), 1u);
	EXPECT_EQ(rd->log[0].bytes, 2 * K1) << "blocks 0 and 1 hold the file's bytes";
	EXPECT_TRUE(bytes_from_disk(f, 0, 2 * K1, DEV + K4));
	EXPECT_TRUE(bytes_are(f, 2 * K1, K4, 0));
	for (unsigned int b = 0; b < 4; b++)
		EXPECT_TRUE(iomap_block_uptodate(f, b)) << b;
	put(f);
}

TEST_F(iomap_buffered, contiguous_folios_share_a_bio_and_holes_and_unwritten_blocks_read_as_zeroes)
{
	// Folios 0-1 mapped contiguously, folio 2 unwritten, folio 3 a hole.
	kio.extents = { mapped(0, 2 * K4), { 2 * K4, (u64)K4, IOMAP_UNWRITTEN, 0, DEV + 2 * K4 } };
	inode->i_size = 4 * K4;
	readahead(4);
	ASSERT_EQ(rd->log.size(), 1u);
	EXPECT_EQ(rd->log[0].bytes, 2 * K4);
	// The two mapped folios sit at 0x10000 and 0x11000, so the second continues the first one's
	// bio. The other two folios need no device access and are filled with zeroes in memory.
	ASSERT_EQ(rd->submitted.size(), 1u);
	EXPECT_NE(rd->submitted[0].first & BIO_READAHEAD, 0u);
	for (unsigned long i = 0; i < 4; i++) {
		struct folio *f = filemap_get_folio(mapping, i);
		ASSERT_FALSE(IS_ERR(f)) << i;
		EXPECT_TRUE(flag(f, PG_uptodate)) << i;
		EXPECT_FALSE(flag(f, PG_locked)) << i;
		if (i < 2)
			EXPECT_TRUE(bytes_from_disk(f, 0, K4, DEV + (u64)i * K4)) << i;
		else
			EXPECT_TRUE(bytes_are(f, 0, K4, 0)) << i;
		put(f);
	}
}

TEST_F(iomap_buffered, read_error_flags_only_the_folio_whose_bio_failed)
{
	// Folio 1's blocks lie apart on the device: its own bio, on a bad sector.
	kio.extents = { mapped(0, K4), { K4, (u64)K4, IOMAP_MAPPED, 0, 0x80000 }, mapped(2 * K4, K4) };
	inode->i_size = 3 * K4;
	// The bad sector is number 1024, the first one of folio 1's extent.
	rd->bad_sectors = { 0x80000 / 512 };
	readahead(3);
	// Folio 1 at 0x80000 does not follow folio 0, and folio 2 at 0x12000 does not follow folio 1,
	// so no two folios share a bio. The failed request is logged like the others.
	EXPECT_EQ(rd->log.size(), 3u);
	for (unsigned long i = 0; i < 3; i++) {
		struct folio *f = filemap_get_folio(mapping, i);
		ASSERT_FALSE(IS_ERR(f)) << i;
		// The failed folio must be unlocked too, or anyone waiting for its lock would wait for
		// ever.
		EXPECT_FALSE(flag(f, PG_locked)) << i;
		EXPECT_EQ(flag(f, PG_uptodate), i != 1) << i;
		EXPECT_EQ(flag(f, PG_error), i == 1) << i;
		put(f);
	}
}

TEST_F(iomap_buffered, partial_up_to_date_answers_only_from_a_block_state)
{
	struct folio *f = locked(0);
	// The flag is set directly, which gives an up-to-date folio that has no block state.
	page_flag_set(&f->page, PG_uptodate);
	EXPECT_FALSE(iomap_is_partially_uptodate(f, 0, 100)) << "no state, even when up to date";
	// Cleared again so that the checks below depend on the blocks marked one range at a time.
	page_flag_clear(&f->page, PG_uptodate);
	ASSERT_NE(iomap_block_state_get(inode, f, 0), nullptr);
	iomap_mark_range_uptodate(f, K1, 2 * K1);
	EXPECT_TRUE(iomap_is_partially_uptodate(f, K1, 2 * K1));
	// The range must lie wholly in up-to-date blocks: 2049 bytes from 1024 reach byte 3072, the
	// first of block 3, which is not marked yet.
	EXPECT_FALSE(iomap_is_partially_uptodate(f, K1, 2 * K1 + 1));
	// Two bytes from 1023 touch the last byte of block 0, which is not up to date either.
	EXPECT_FALSE(iomap_is_partially_uptodate(f, K1 - 1, 2));
	iomap_mark_range_uptodate(f, 3 * K1, K1);
	// The range starts at 2053 and is cut at 4096, so only blocks 2 and 3 are asked about, and
	// both are up to date by now.
	EXPECT_TRUE(iomap_is_partially_uptodate(f, 2 * K1 + 5, 10000)) << "cut at the folio's end";
	iomap_mark_range_uptodate(f, 0, K4);
	EXPECT_TRUE(flag(f, PG_uptodate)) << "the last block makes the folio up to date";
	folio_unlock(f);
	put(f);
}

TEST_F(iomap_buffered, release_keeps_a_dirty_folios_state_and_only_whole_invalidation_frees_it)
{
	struct folio *f = locked(0);
	iomap_mark_range_uptodate(f, 0, K4);
	ASSERT_TRUE(iomap_dirty_folio(mapping, f));
	struct iomap_block_state *bs = iomap_block_state_of(f);
	ASSERT_NE(bs, nullptr);
	EXPECT_TRUE(iomap_block_dirty(f, 3));
	// The block state is the record of which blocks are dirty, so giving it up while the folio is
	// dirty would lose that record.
	EXPECT_FALSE(iomap_release_folio(f, GFP_KERNEL));
	EXPECT_EQ(iomap_block_state_of(f), bs);

	// Half a folio leaves blocks 2 and 3 with data still to be written, so both the state and the
	// dirty flag have to stay.
	iomap_invalidate_folio(f, 0, K4 / 2);
	EXPECT_EQ(iomap_block_state_of(f), bs);
	EXPECT_TRUE(flag(f, PG_dirty));
	// With the whole folio invalidated nothing is left to write, so the dirty flag is dropped
	// together with the state.
	iomap_invalidate_folio(f, 0, K4);
	EXPECT_EQ(iomap_block_state_of(f), nullptr);
	EXPECT_FALSE(flag(f, PG_dirty));

	// A clean folio gives its state up.
	ASSERT_NE(iomap_block_state_get(inode, f, 0), nullptr);
	EXPECT_TRUE(iomap_release_folio(f, GFP_KERNEL));
	EXPECT_EQ(iomap_block_state_of(f), nullptr);
	folio_unlock(f);
	put(f);
}

TEST_F(iomap_buffered, inline_data_is_copied_in_and_zero_filled_and_oversized_data_refused)
{
	// The oversized case further down is meant to warn, so the warning is announced first.
	ktest_expect_warning("fs/iomap/buffered-io.cpp:");
	// The extent refers to this buffer by pointer. Page alignment lets a full 4096 bytes of inline
	// data fit without crossing into another page.
	alignas(4096) static char data[4096];
	memset(data, 0x3c, sizeof(data));
	kio.extents = { { 0, (u64)K4, IOMAP_INLINE, 0, IOMAP_NULL_ADDR, data } };
	inode->i_size = 100;
	struct folio *f = locked(0, 0xEE);
	EXPECT_EQ(iomap_read_folio(f, &kio_ops), 0);
	EXPECT_FALSE(flag(f, PG_locked));
	EXPECT_TRUE(flag(f, PG_uptodate));
	EXPECT_FALSE(flag(f, PG_error));
	// The file size, not the extent length of 4096, sets how much is copied: 100 bytes of data and
	// then 3996 zeroes.
	EXPECT_TRUE(bytes_are(f, 0, 100, 0x3c));
	EXPECT_TRUE(bytes_are(f, 100, K4, 0));
	EXPECT_TRUE(rd->log.empty());
	put(f);

	// More inline bytes than the page holds: refused, the folio left not up to date.
	truncate_inode_pages(mapping, 0);
	// Dropping the cached folio above makes locked() start afresh. The size of 4097 is one byte
	// more than a page of inline data can hold.
	inode->i_size = K4 + 1;
	f = locked(0, 0xEE);
	// The call still returns 0, so the refusal shows only in the folio: PG_error set, PG_uptodate
	// clear and the 0xEE fill untouched.
	EXPECT_EQ(iomap_read_folio(f, &kio_ops), 0);
	EXPECT_FALSE(flag(f, PG_locked));
	EXPECT_FALSE(flag(f, PG_uptodate));
	EXPECT_TRUE(flag(f, PG_error));
	EXPECT_TRUE(bytes_are(f, 0, K4, 0xEE));
	put(f);

	// Inline data filling its whole page takes a write.
	truncate_inode_pages(mapping, 0);
	inode->i_size = 100;
	// The write covers bytes 10 to 29, and the checks look at the extent's own buffer: the new
	// bytes must arrive there and byte 9 before them must stay as it was.
	ASSERT_EQ(write(10, 20, 0x5a), 20);
	EXPECT_EQ(data[9], 0x3c);
	EXPECT_EQ(data[10], 0x5a);
	EXPECT_EQ(data[29], 0x5a);
}

// ---- Writes ----

// The inline tail fills only its own folio, even when the extent is reported
// longer and read-ahead asks for the folio after it.
TEST_F(iomap_buffered, read_ahead_copies_inline_data_into_its_folio_alone)
{
	alignas(4096) static char data[4096];
	memset(data, 0x3c, sizeof(data));
	// The extent claims 8192 bytes although the buffer behind it has 4096, so copying for the
	// second folio from beyond the first page would run off the buffer.
	kio.extents = { { 0, (u64)(2 * K4), IOMAP_INLINE, 0, IOMAP_NULL_ADDR, data } };
	inode->i_size = 100;
	readahead(2);
	EXPECT_TRUE(rd->log.empty());
	struct folio *f = filemap_get_folio(mapping, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(flag(f, PG_uptodate));
	EXPECT_FALSE(flag(f, PG_locked));
	EXPECT_TRUE(bytes_are(f, 0, 100, 0x3c));
	EXPECT_TRUE(bytes_are(f, 100, K4, 0));
	put(f);
	f = filemap_get_folio(mapping, 1);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_FALSE(flag(f, PG_uptodate)) << "no copy of the tail past its folio";
	EXPECT_FALSE(flag(f, PG_locked));
	// A copy that began again at the start of the buffer for folio 1 would show up here as 0x3c
	// bytes.
	EXPECT_FALSE(bytes_are(f, 0, 100, 0x3c));
	put(f);
}

TEST_F(iomap_buffered, small_write_reads_a_mapped_block_and_zeroes_one_without_data)
{
	// Every case makes the same write of bytes 1524 to 1533, inside block 1, and reads tells
	// whether the rest of that block must come from the device. A new extent is mapped, but its
	// device blocks hold nothing that belongs to the file, so it is zeroed like a hole.
	struct {
		const char *what;
		kio_extent extent;
		bool reads;
	} cases[] = {
		{ "mapped", mapped(0, 16 * K4), true },
		{ "hole", { 0, (u64)(16 * K4), IOMAP_HOLE }, false },
		{ "new", mapped(0, 16 * K4, IOMAP_F_NEW), false },
		{ "unwritten", { 0, (u64)(16 * K4), IOMAP_UNWRITTEN, 0, DEV }, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Block 1 left up to date by the previous case would need neither a read nor zeroing, so
		// the cache and the log start empty for each case.
		truncate_inode_pages(mapping, 0);
		rd->log.clear();
		kio.extents = { c.extent };
		ASSERT_EQ(write(K1 + 500, 10), 10);
		struct folio *f = filemap_get_folio(mapping, 0);
		ASSERT_FALSE(IS_ERR(f));
		ASSERT_EQ(rd->log.size(), c.reads ? 1u : 0u);
		if (c.reads) {
			EXPECT_EQ(rd->log[0].sector, (DEV + K1) / 512);
			EXPECT_EQ(rd->log[0].bytes, K1) << "only the block written into";
			EXPECT_TRUE(bytes_from_disk(f, K1, K1 + 500, DEV + K1));
			EXPECT_TRUE(bytes_from_disk(f, K1 + 510, 2 * K1, DEV + K1 + 510));
		} else {
			EXPECT_TRUE(bytes_are(f, K1, K1 + 500, 0));
			EXPECT_TRUE(bytes_are(f, K1 + 510, 2 * K1, 0));
		}
		EXPECT_TRUE(bytes_are(f, K1 + 500, K1 + 510, 0xa5));
		EXPECT_TRUE(iomap_block_uptodate(f, 1));
		// Only the block written into is filled. The other three stay not up to date until
		// something needs them.
		EXPECT_FALSE(iomap_block_uptodate(f, 0));
		EXPECT_TRUE(iomap_block_dirty(f, 1));
		EXPECT_FALSE(iomap_block_dirty(f, 2));
		EXPECT_TRUE(flag(f, PG_dirty));
		put(f);
	}
}

TEST_F(iomap_buffered, whole_folio_write_needs_no_state_and_no_read)
{
	kio.extents = { mapped(0, 16 * K4) };
	ASSERT_EQ(write(K4, K4), K4);
	struct folio *f = filemap_get_folio(mapping, 1);
	ASSERT_FALSE(IS_ERR(f));
	// The write replaces all four blocks at once, so the folio flags alone describe it and no
	// per-block record is needed.
	EXPECT_EQ(iomap_block_state_of(f), nullptr);
	EXPECT_TRUE(rd->log.empty());
	EXPECT_TRUE(flag(f, PG_uptodate));
	EXPECT_TRUE(flag(f, PG_dirty));
	EXPECT_TRUE(bytes_are(f, 0, K4, 0xa5));
	put(f);
}

TEST_F(iomap_buffered, a_write_of_exactly_one_block_reads_nothing)
{
	kio.extents = { mapped(0, 16 * K4) };
	// Both ends of the write fall on block boundaries, so no old byte of block 1 survives and
	// there is nothing to read for.
	ASSERT_EQ(write(K1, K1), K1);
	struct folio *f = filemap_get_folio(mapping, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(rd->log.empty());
	EXPECT_TRUE(iomap_block_uptodate(f, 1));
	EXPECT_FALSE(iomap_block_uptodate(f, 0));
	EXPECT_TRUE(bytes_are(f, K1, 2 * K1, 0xa5));
	put(f);
}

// One entry for each call of record_put, in order: the position and the number of bytes accepted.
std::vector<std::pair<loff_t, unsigned int>> put_calls;
// With this hook set, finishing with the folio is the hook's job: it must unlock it and drop the
// reference. A folio left locked would block the retry, which takes the same folio again.
void record_put(struct inode *, loff_t pos, unsigned int copied, struct folio *folio)
{
	put_calls.emplace_back(pos, copied);
	folio_unlock(folio);
	put_page(&folio->page);
}
const struct iomap_folio_hooks record_hooks = { nullptr, record_put, nullptr };

TEST_F(iomap_buffered, short_copy_into_a_folio_not_up_to_date_is_retried_with_what_was_copied)
{
	// The file ends where the write starts; the source's second page is missing.
	kio_extent e = mapped(0, 16 * K4);
	e.hooks = &record_hooks;
	kio.extents = { e };
	inode->i_size = 1500;
	put_calls.clear();
	host_user_reset();
	// The source starts 100 bytes before a page end and the next page is absent, so of the 300
	// bytes asked for only 100 can be copied.
	unsigned long src = HOST_USER_START + PAGE_SIZE - 100;
	host_user_set_pages(HOST_USER_START + PAGE_SIZE, PAGE_SIZE, HOST_USER_ABSENT);
	struct iov_iter iter;
	ASSERT_EQ(import_ubuf(ITER_SOURCE, (void __user *)src, 300, &iter), 0);
	struct kiocb iocb = {};
	iocb.ki_filp = &file;
	iocb.ki_pos = 1500;

	// The first try comes up short in a folio that is not up to date, so none of it is accepted,
	// as the part the copy missed may hold no valid data. The second try asks for just the 100
	// bytes, copies them in full and is accepted.
	EXPECT_EQ(iomap_file_buffered_write(&iocb, &iter, &kio_ops), 100);
	host_user_reset();
	using P = std::pair<loff_t, unsigned int>;
	EXPECT_EQ(put_calls, (std::vector<P>{ { 1500, 0 }, { 1500, 100 } })) << "nothing taken, then 100";
	EXPECT_EQ(iocb.ki_pos, 1600);
	EXPECT_EQ(inode->i_size, 1600) << "grown by the accepted bytes only";
	ASSERT_FALSE(kio.end_flags.empty());
	EXPECT_NE(kio.end_flags[0] & IOMAP_F_SIZE_CHANGED, 0);
	EXPECT_EQ(kio.end_written[0], 100);
}

TEST_F(iomap_buffered, write_inside_the_file_leaves_the_size_alone)
{
	kio.extents = { mapped(0, 16 * K4) };
	// Inside, and ending exactly at the last byte.
	for (loff_t pos : { (loff_t)K1, 16 * K4 - 100 }) {
		// The second position is 65436, so that write ends at 65536, exactly the file size. Only a
		// write that ends beyond the size may grow the file.
		SCOPED_TRACE(pos);
		kio.end_flags.clear();
		ASSERT_EQ(write(pos, 100), 100);
		EXPECT_EQ(inode->i_size, 16 * K4);
		ASSERT_EQ(kio.end_flags.size(), 1u);
		EXPECT_EQ(kio.end_flags[0] & IOMAP_F_SIZE_CHANGED, 0);
	}
}

TEST_F(iomap_buffered, truncate_page_zeroes_the_rest_of_a_block_only_when_inside_one)
{
	kio.extents = { mapped(0, 16 * K4) };
	bool did_zero = false;
	// Offset 2048 is on a block boundary, so there is no partial block and the call returns
	// without asking for a mapping.
	EXPECT_EQ(iomap_truncate_page(inode, 2 * K1, &did_zero, &kio_ops), 0);
	EXPECT_TRUE(kio.begins.empty());
	EXPECT_FALSE(did_zero);

	// Offset 2049 is one byte into block 2, so bytes 2049 to 3071 are zeroed, 1023 in all.
	EXPECT_EQ(iomap_truncate_page(inode, 2 * K1 + 1, &did_zero, &kio_ops), 0);
	EXPECT_TRUE(did_zero);
	ASSERT_EQ(kio.begins.size(), 1u);
	EXPECT_EQ(kio.begins[0].pos, 2 * K1 + 1);
	EXPECT_EQ(kio.begins[0].len, K1 - 1);
	EXPECT_EQ(kio.begins[0].flags, IOMAP_ZERO);
	struct folio *f = filemap_get_folio(mapping, 0);
	ASSERT_FALSE(IS_ERR(f));
	// The byte before the cut belongs to the file, so the block has to be read before its rest is
	// zeroed.
	EXPECT_TRUE(bytes_from_disk(f, 2 * K1, 2 * K1 + 1, DEV + 2 * K1));
	EXPECT_TRUE(bytes_are(f, 2 * K1 + 1, 3 * K1, 0));
	EXPECT_TRUE(iomap_block_dirty(f, 2));
	EXPECT_FALSE(iomap_block_dirty(f, 3));
	put(f);
}

TEST_F(iomap_buffered, zeroing_skips_holes_and_unwritten_extents)
{
	kio.extents = { { 0, (u64)K4, IOMAP_UNWRITTEN, 0, DEV } };
	bool did_zero = false;
	// The range is 8192 bytes: an unwritten extent and then 4096 bytes without an extent, which
	// count as a hole. Both read as zeroes already, so no folio is brought into the cache.
	EXPECT_EQ(iomap_zero_range(inode, 0, 2 * K4, &did_zero, &kio_ops), 0);
	EXPECT_FALSE(did_zero);
	EXPECT_EQ(mapping->nrpages, 0u);
}

TEST_F(iomap_buffered, unshare_past_the_end_maps_nothing_and_inside_rewrites_shared_blocks)
{
	kio.extents = { mapped(0, K4, IOMAP_F_SHARED), mapped(K4, K4) };
	inode->i_size = 2 * K4;
	// One range starts exactly at the size and the next well past it. Neither has a byte inside
	// the file, so the mapper is not called.
	EXPECT_EQ(iomap_file_unshare(inode, 2 * K4, K4, &kio_ops), 0);
	EXPECT_EQ(iomap_file_unshare(inode, 5 * K4, K4, &kio_ops), 0);
	EXPECT_TRUE(kio.begins.empty());

	// The 40960 bytes asked for are cut to 8192, and the mapper is called once for each of the two
	// extents.
	EXPECT_EQ(iomap_file_unshare(inode, 0, 10 * K4, &kio_ops), 0);
	ASSERT_EQ(kio.begins.size(), 2u);
	EXPECT_EQ(kio.begins[0].len, 2 * K4) << "cut at the file size";
	EXPECT_EQ(kio.begins[0].flags, IOMAP_WRITE | IOMAP_UNSHARE);
	struct folio *f = filemap_get_folio(mapping, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(flag(f, PG_dirty));
	// The content is unchanged, as unsharing reads the shared blocks and dirties them so that
	// write-back stores them again.
	EXPECT_TRUE(bytes_from_disk(f, 0, K4, DEV));
	put(f);
	EXPECT_TRUE(IS_ERR(filemap_get_folio(mapping, 1))) << "the unshared extent is left alone";
}

TEST_F(iomap_buffered, write_fault_walks_only_the_part_inside_the_file)
{
	kio.extents = { mapped(0, 16 * K4) };
	inode->i_size = K4 + 100;
	struct vm_area_struct area = {};
	area.file = &file;
	struct vm_fault vmf = {};
	vmf.area = &area;

	struct folio *f = locked(1, 0);
	page_flag_set(&f->page, PG_uptodate);
	// The fault handler takes the folio lock itself, so the folio must not be locked when it is
	// called.
	folio_unlock(f);
	vmf.page = &f->page;
	// On FR_LOCKED the folio comes back still locked and unlocking it falls to the caller, here
	// the test.
	EXPECT_EQ(iomap_page_mkwrite(&vmf, &kio_ops), (unsigned int)FR_LOCKED);
	EXPECT_TRUE(flag(f, PG_locked));
	EXPECT_TRUE(flag(f, PG_dirty));
	ASSERT_EQ(kio.begins.size(), 1u);
	EXPECT_EQ(kio.begins[0].pos, K4);
	// Folio 1 starts at 4096 and the size is 4196, so only 100 bytes are mapped.
	EXPECT_EQ(kio.begins[0].len, 100);
	EXPECT_EQ(kio.begins[0].flags, IOMAP_WRITE | IOMAP_FAULT);
	folio_unlock(f);
	put(f);

	// A folio at or past the end is retried (the truncation wins).
	inode->i_size = 2 * K4;
	struct folio *g = locked(2, 0);
	folio_unlock(g);
	vmf.page = &g->page;
	EXPECT_EQ(iomap_page_mkwrite(&vmf, &kio_ops), (unsigned int)FR_NOPAGE);
	EXPECT_FALSE(flag(g, PG_locked));
	// The count is still the one from the first fault: folio 2 starts at 8192, equal to the size,
	// and is turned away before any mapping.
	EXPECT_EQ(kio.begins.size(), 1u);
	put(g);
}

std::vector<std::pair<loff_t, loff_t>> punched;
// Only records the range. Returning 0 reports success, so the walk goes on to the next range.
int record_punch(struct inode *, loff_t off, loff_t len)
{
	punched.emplace_back(off, len);
	return 0;
}

TEST_F(iomap_buffered, delayed_reservations_are_punched_only_where_no_dirty_data_is_cached)
{
	// Folio 1 dirty with only block 0 holding dirty data; folios 0 and 2 not cached.
	struct folio *f = locked(1);
	iomap_mark_range_uptodate(f, 0, K4);
	ASSERT_TRUE(iomap_dirty_folio(mapping, f));
	// Cleaning blocks 1 to 3 leaves block 0 as the only one whose reservation is still needed.
	iomap_mark_range_clean(f, K1, 3 * K1);
	folio_unlock(f);
	put(f);
	punched.clear();
	struct iomap delalloc = {};
	delalloc.type = IOMAP_DELALLOC;
	delalloc.flags = IOMAP_F_NEW;

	EXPECT_EQ(iomap_file_buffered_write_punch_delalloc(inode, &delalloc, 0, 3 * K4, 0, record_punch), 0);
	using P = std::pair<loff_t, loff_t>;
	// Ranges with no cached folio go back in one piece, while clean blocks in the dirty folio go
	// back one at a time. Bytes 4096 to 5119 are missing from the list because dirty block 0 will
	// need its reservation at write-back.
	EXPECT_EQ(punched, (std::vector<P>{ { 0, K4 }, { K4 + K1, K1 }, { K4 + 2 * K1, K1 }, { K4 + 3 * K1, K1 },
					     { 2 * K4, K4 } }));

	// Written bytes keep their reservation; extents this write did not reserve are not touched.
	punched.clear();
	// The write at 8192 took 1500 bytes and ends at 9692, which is rounded up to the block end at
	// 10240. The remaining 2048 bytes up to 12288 are given back.
	EXPECT_EQ(iomap_file_buffered_write_punch_delalloc(inode, &delalloc, 2 * K4, K4, 1500, record_punch), 0);
	EXPECT_EQ(punched, (std::vector<P>{ { 2 * K4 + 2 * K1, 2 * K1 } }));
	// Nothing written from inside a block: the whole block goes back.
	punched.clear();
	// The range 8292 to 8491 is widened to whole blocks, 8192 to 9215.
	EXPECT_EQ(iomap_file_buffered_write_punch_delalloc(inode, &delalloc, 2 * K4 + 100, 200, 0, record_punch), 0);
	EXPECT_EQ(punched, (std::vector<P>{ { 2 * K4, K1 } }));
	punched.clear();
	// Without IOMAP_F_NEW the reservation was there before this write and may serve earlier data,
	// so it must not be given back.
	delalloc.flags = 0;
	EXPECT_EQ(iomap_file_buffered_write_punch_delalloc(inode, &delalloc, 0, 3 * K4, 0, record_punch), 0);
	EXPECT_TRUE(punched.empty());
}

} // namespace
