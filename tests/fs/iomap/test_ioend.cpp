// Extent-mapped write-back on the RAM disk model: dirty blocks gathered
// into I/O ends by extent kind and device contiguity, folios at and past
// the end of the file, holes, inline extents, mapping and write errors;
// merging and sorting of finished I/O ends.
#include <cstring>
#include <memory>
#include <string>

#include "support/kiomapfs.h"
#include "support/klog.h"

namespace {

// Writes dirty folios back through the fixture's writeback() and checks how their blocks are
// grouped into I/O ends, then tests merging and sorting of I/O ends on hand-built records. The
// write-back tests set kio.extents, dirty folios with dirty() and compare three logs: the
// positions mapped (kio.maps), the finished I/O ends (kio.ioends) and the device requests
// (rd->log). A run of blocks stays in one I/O end only while the extent kind, the file offset and
// the device sector all continue. The merge and sort tests need no fixture, as they work on plain
// lists.
constexpr loff_t K1 = 1024, K4 = 4096;
constexpr u64 DEV = 0x10000;

kio_extent mapped(loff_t off, u64 len, u16 flags = 0) { return { off, len, IOMAP_MAPPED, flags, DEV + (u64)off }; }

// The operation shares its field with flag bits, so it is masked before comparing, and reads in
// the log are not counted.
unsigned int writes(const ram_bdev &rd)
{
	unsigned int n = 0;
	for (const auto &r : rd.log)
		n += (r.op & BIO_OP_MASK) == BIO_OP_WRITE;
	return n;
}

struct iomap_wb : kiomap_file {
	// Folio index made up to date (filled with v) and dirty, unlocked, without a reference.
	struct folio *dirty(unsigned long index, unsigned char v = 0x5a)
	{
		struct folio *f = locked(index, v);
		iomap_mark_range_uptodate(f, 0, K4);
		EXPECT_TRUE(iomap_dirty_folio(mapping, f));
		folio_unlock(f);
		// The returned pointer stays usable after the reference is dropped because the page cache
		// holds one of its own, until the folio is truncated.
		put(f);
		return f;
	}
};

TEST_F(iomap_wb, folios_past_the_end_are_left_and_the_one_across_it_is_zeroed_and_cut)
{
	kio.extents = { mapped(0, 16 * K4) };
	struct folio *across = dirty(1);
	struct folio *past = dirty(2);
	// The size is lowered to 5596 only after both folios are dirty, so folio 1 straddles the end
	// and folio 2 lies wholly past it.
	inode->i_size = K4 + 1500;

	EXPECT_EQ(writeback(), 0);
	ASSERT_EQ(rd->log.size(), 1u);
	EXPECT_EQ(rd->log[0].sector, (DEV + K4) / 512);
	EXPECT_EQ(rd->log[0].bytes, 2 * K1) << "only the blocks below the size";
	EXPECT_TRUE(disk_is(DEV + K4, 1500, 0x5a));
	// The file ends 1500 bytes into the folio, inside block 1, which is written whole. Its last
	// 548 bytes must be zeroed first, or 0x5a from past the end would reach the device.
	EXPECT_TRUE(disk_is(DEV + K4 + 1500, 2 * K1 - 1500, 0)) << "the tail reaches the device as zeroes";
	EXPECT_TRUE(bytes_are(across, 1500, K4, 0));
	EXPECT_FALSE(flag(across, PG_writeback));
	EXPECT_FALSE(flag(past, PG_writeback));
	EXPECT_FALSE(flag(past, PG_locked));
	EXPECT_EQ(kio.maps, (std::vector<loff_t>{ K4, K4 + K1 })) << "nothing is mapped past the end";
}

TEST_F(iomap_wb, contiguous_dirty_folios_make_one_io_end_and_one_request)
{
	// Folios of several blocks carry block state; a one-block folio has none.
	for (unsigned int bits : { 10u, 12u }) {
		SCOPED_TRACE(bits);
		// 10 bits give 1024-byte blocks, four to a folio, and 12 bits give 4096-byte blocks, one
		// to a folio.
		inode->i_block_bits = bits;
		kio.extents = { mapped(0, 16 * K4) };
		kio.ioends.clear();
		rd->log.clear();
		struct folio *a = dirty(3, 0x11), *b = dirty(4, 0x22);
		EXPECT_EQ(iomap_block_state_of(a) != nullptr, bits == 10);
		KlogCapture log;
		EXPECT_EQ(writeback(), 0);
		EXPECT_FALSE(log.contains("WARNING")) << log.joined();
		ASSERT_EQ(kio.ioends.size(), 1u);
		EXPECT_EQ(kio.ioends[0].folios, 2u);
		EXPECT_EQ(kio.ioends[0].size, 2 * K4);
		// Folios 3 and 4 continue each other in the file and on the device, so one I/O end covers
		// 8192 bytes from offset 12288.
		EXPECT_EQ(kio.ioends[0].offset, 3 * K4);
		EXPECT_EQ(writes(*rd), 1u);
		EXPECT_EQ(rd->log[0].bytes, 2 * K4);
		EXPECT_TRUE(disk_is(DEV + 3 * K4, K4, 0x11));
		EXPECT_TRUE(disk_is(DEV + 4 * K4, K4, 0x22));
		for (struct folio *f : { a, b }) {
			EXPECT_FALSE(flag(f, PG_writeback));
			EXPECT_FALSE(flag(f, PG_dirty));
			EXPECT_FALSE(iomap_block_dirty(f, 0));
		}
		// The block size changes for the next round, so folios set up for the old one must not
		// stay in the cache.
		truncate_inode_pages(mapping, 0);
	}
}

TEST_F(iomap_wb, io_ends_break_at_extent_kind_sector_and_clean_block_boundaries)
{
	// Folio 0: mapped, hole, unwritten, mapped elsewhere on the device. Folio 1: blocks 0-1 dirty, 2 clean, 3 dirty.
	kio.extents = { mapped(0, K1), { 2 * K1, (u64)K1, IOMAP_UNWRITTEN, 0, DEV + 2 * K1 },
			{ 3 * K1, (u64)K1, IOMAP_MAPPED, 0, 0x40000 }, mapped(K4, K4) };
	dirty(0);
	struct folio *g = dirty(1);
	// The clean block splits folio 1 into a run of 2048 bytes at 4096 and one of 1024 bytes at
	// 7168, although its extent is contiguous.
	iomap_mark_range_clean(g, 2 * K1, K1);

	EXPECT_EQ(writeback(), 0);
	std::vector<std::pair<loff_t, u32>> seen;
	for (const auto &e : kio.ioends)
		seen.emplace_back(e.offset, e.size);
	// Each folio's finished I/O ends go out newest first; the last one is left for the end.
	using P = std::pair<loff_t, u32>;
	// Folio 0 opens I/O ends at 0, 2048 and 3072. The last stays open in case folio 1 continues
	// it, and the others go out as 2048, then 0. Folio 1 starts at device address 0x11000, which
	// does not follow 0x40400, so it opens 4096 and then 7168. That sends out 4096 and 3072 and
	// leaves 7168 for the end.
	EXPECT_EQ(seen, (std::vector<P>{ { 2 * K1, K1 }, { 0, K1 }, { K4, 2 * K1 }, { 3 * K1, K1 }, { K4 + 3 * K1, K1 } }));
	EXPECT_EQ(kio.ioends[0].type, IOMAP_UNWRITTEN);
	EXPECT_EQ(writes(*rd), 5u);
	EXPECT_TRUE(disk_is(0x40000, K1, 0x5a));
	EXPECT_FALSE(disk_is(DEV + K1, K1, 0x5a)) << "the hole is not written";
}

TEST_F(iomap_wb, hole_blocks_are_skipped_and_a_folio_of_holes_ends_write_back_at_once)
{
	kio.extents = { mapped(0, K1), mapped(2 * K1, 2 * K1) };
	struct folio *f = dirty(0);
	struct folio *holes = dirty(1);
	EXPECT_EQ(writeback(), 0);
	// The hole at block 1 splits folio 0 into a write of 1024 bytes and one of 2048 bytes.
	EXPECT_EQ(writes(*rd), 2u);
	EXPECT_EQ(kio.ioends.size(), 2u);
	EXPECT_FALSE(flag(f, PG_writeback));
	// No bio was issued for this folio, so no completion will come to end its write-back. It has
	// to be ended directly, or waiters would never wake.
	EXPECT_FALSE(flag(holes, PG_writeback));
	EXPECT_FALSE(flag(holes, PG_dirty));
	EXPECT_FALSE(flag(holes, PG_locked));
	EXPECT_EQ(kio.maps.size(), 8u) << "every dirty block is asked about";
}

TEST_F(iomap_wb, inline_extent_warns_and_is_skipped)
{
	static char inline_bytes[64];
	kio.extents = { { 0, (u64)K4, IOMAP_INLINE, 0, IOMAP_NULL_ADDR, inline_bytes } };
	struct folio *f = dirty(0);
	KlogCapture log;
	// A skipped block is not an error: the call returns 0 and the folio still leaves write-back.
	EXPECT_EQ(writeback(), 0);
	EXPECT_TRUE(rd->log.empty());
	EXPECT_FALSE(flag(f, PG_writeback));
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
}

TEST_F(iomap_wb, mapping_error_submits_what_was_added_or_only_unlocks)
{
	kio.extents = { mapped(0, 16 * K4) };
	struct folio *f = dirty(0);
	// Blocks 0 and 1 are mapped and added before block 2 fails, so an I/O end of 2048 bytes
	// already exists when the error comes.
	kio.map_fail_at = 2 * K1;
	kio.map_error = -ENOSPC;
	EXPECT_EQ(writeback(), -ENOSPC);
	// The discard hook is told the position that failed, not the start of the folio.
	EXPECT_EQ(kio.discards, std::vector<loff_t>{ 2 * K1 });
	ASSERT_EQ(kio.ioends.size(), 1u);
	EXPECT_EQ(kio.ioends[0].size, 2 * K1);
	EXPECT_EQ(kio.ioends[0].status, -ENOSPC) << "submitted with the error, so it completes at once";
	// Nothing reaches the device. The blocks already added are finished with the error, which ends
	// write-back on the folio and marks both folio and mapping.
	EXPECT_TRUE(rd->log.empty());
	EXPECT_FALSE(flag(f, PG_writeback));
	EXPECT_TRUE(flag(f, PG_error));
	EXPECT_TRUE(mapping->flags & (1UL << AS_ENOSPC));

	// Failing on the first block: nothing to write, the folio only unlocked.
	mapping->flags &= ~(1UL << AS_ENOSPC);
	kio.ioends.clear();
	struct folio *g = dirty(1);
	kio.map_fail_at = K4;
	kio.map_error = -EIO;
	EXPECT_EQ(writeback(), -EIO);
	EXPECT_TRUE(kio.ioends.empty());
	EXPECT_FALSE(flag(g, PG_locked));
	EXPECT_FALSE(flag(g, PG_writeback));
	// With no I/O end to carry it, the error must still be recorded on the mapping for a later
	// sync to find.
	EXPECT_TRUE(mapping->flags & (1UL << AS_EIO));
}

TEST_F(iomap_wb, write_error_is_logged_and_recorded_on_folio_and_mapping)
{
	kio.extents = { mapped(0, 16 * K4) };
	struct folio *f = dirty(2);
	rd->fail_writes = true;
	// Sampled before write-back, so that errseq_check reports only an error recorded after this
	// point.
	errseq_t since = errseq_sample(&mapping->wb_err);
	KlogCapture log;
	EXPECT_EQ(writeback(), 0) << "the error arrives with the completion";
	EXPECT_TRUE(flag(f, PG_error));
	EXPECT_FALSE(flag(f, PG_writeback));
	EXPECT_TRUE(mapping->flags & (1UL << AS_EIO));
	EXPECT_EQ(errseq_check(&mapping->wb_err, since), -EIO);
	// Folio 2 starts at offset 8192 and its device address 0x12000 is sector 144.
	std::string line = std::string(sb->s_id) + ": writeback error on inode " + std::to_string(inode->i_number) +
			   ", offset 8192, sector " + std::to_string((DEV + 2 * K4) / 512);
	unsigned int n = 0;
	for (const auto &l : log.lines())
		n += l.text == line && l.level == 3;
	EXPECT_EQ(n, 1u) << log.joined();
}

// ---- Merging and sorting finished I/O ends ----

struct ioend_rec {
	// A bare I/O end that is never submitted. All fields start as zero and only those that merging
	// and sorting compare are set. The link points to itself, so list_empty() tells whether
	// anything was attached.
	struct iomap_ioend e;
	ioend_rec(loff_t offset, u32 size, u64 sector, u16 type = IOMAP_MAPPED, u16 flags = 0, blk_status_t st = 0)
	{
		memset(&e, 0, sizeof(e));
		e.offset = offset;
		e.size = size;
		e.sector = sector;
		e.type = type;
		e.flags = flags;
		e.first_bio.status = st;
		INIT_LIST_HEAD(&e.link);
	}
};

TEST(iomap_ioend_merge, stops_at_the_first_io_end_that_does_not_continue)
{
	// The first row continues the leading I/O end: 8192 bytes from sector 8 take 16 sectors, so
	// the next one starts at offset 8192 and sector 24. Each other row changes a single property,
	// so a failure names the check that is missing.
	struct {
		const char *what;
		loff_t offset;
		u64 sector;
		u16 type, flags;
		blk_status_t status;
		bool merges;
	} cases[] = {
		{ "contiguous", 8192, 24, IOMAP_MAPPED, 0, 0, true },
		{ "unwritten after written", 8192, 24, IOMAP_UNWRITTEN, 0, 0, false },
		{ "offset gap", 8192 + 512, 24, IOMAP_MAPPED, 0, 0, false },
		{ "sector gap", 8192, 25, IOMAP_MAPPED, 0, 0, false },
		{ "shared", 8192, 24, IOMAP_MAPPED, IOMAP_F_SHARED, 0, false },
		{ "status", 8192, 24, IOMAP_MAPPED, 0, BLK_STATUS_IOERR, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// 8192 bytes from sector 8, then the case, then one that continues a merge of both.
		auto first = std::make_unique<ioend_rec>(0, 8192, 8);
		auto next = std::make_unique<ioend_rec>(c.offset, 4096, c.sector, c.type, c.flags, c.status);
		// Follows on from the contiguous case, whose 4096 bytes from sector 24 end at offset 12288
		// and sector 32.
		auto after = std::make_unique<ioend_rec>(12288, 4096, 32);
		struct list_head more;
		INIT_LIST_HEAD(&more);
		list_add_tail(&next->e.link, &more);
		list_add_tail(&after->e.link, &more);
		iomap_ioend_try_merge(&first->e, &more);
		if (c.merges) {
			// 8192 + 4096 + 4096 bytes. The second step works only if the end is worked out anew
			// from the merged size after the first.
			EXPECT_EQ(first->e.size, 16384u) << "the one behind it continues the merged one";
			EXPECT_TRUE(list_empty(&more));
			// Merged I/O ends move from the list onto the first one's link, so they can still be
			// reached and finished with it.
			EXPECT_EQ(first->e.link.next, &next->e.link);
		} else {
			EXPECT_EQ(first->e.size, 8192u);
			EXPECT_TRUE(list_empty(&first->e.link));
			// Merging stops at the one that does not fit and leaves it at the head of the list,
			// ready to start the next merge.
			EXPECT_EQ(more.next, &next->e.link);
		}
	}
}

TEST(iomap_ioend_merge, sort_orders_by_offset_keeping_equal_offsets_in_order)
{
	// The sectors serve only as labels to recognise the records after sorting.
	std::unique_ptr<ioend_rec> recs[] = { std::make_unique<ioend_rec>(8192, 4096, 0),
					      std::make_unique<ioend_rec>(0, 4096, 100),
					      std::make_unique<ioend_rec>(0, 512, 200),
					      std::make_unique<ioend_rec>(4096, 4096, 300) };
	struct list_head l;
	INIT_LIST_HEAD(&l);
	for (auto &r : recs)
		list_add_tail(&r->e.link, &l);
	iomap_sort_ioends(&l);
	std::vector<u64> order;
	for (struct list_head *p = l.next; p != &l; p = p->next)
		order.push_back(list_entry(p, struct iomap_ioend, link)->sector);
	// The offsets come out as 0, 0, 4096, 8192. Label 100 before 200 shows that the two records at
	// offset 0 kept the order they were added in.
	EXPECT_EQ(order, (std::vector<u64>{ 100, 200, 300, 0 }));
}

} // namespace
