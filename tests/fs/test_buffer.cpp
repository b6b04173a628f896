// Buffer heads on the RAM disk model: rings and their release, the
// device-block cache and its recently-used array, buffer I/O with its
// completions and error reports, dirty and associated buffers.
#include <memory>
#include <string>
#include <unistd.h>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "sim/ram_bdev.h"
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fault_inject.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/string.h>
#include "../../fs/internal.h"
#include "support/kwarn.h"

namespace {

// The fixture boots the disk and buffer models once for the suite, while a test that needs a
// device calls disk() itself. A test that works on a bare folio leaves bdev null, and TearDown()
// then has no disk to empty.
struct buffers : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_disk_boot();
		ktest_buffer_boot();
	}
	std::unique_ptr<ram_bdev> rd;
	struct block_device *bdev = nullptr;
	struct address_space *mapping = nullptr;

	// A disk of sectors with device block size 2^bits.
	void disk(u64 sectors, unsigned int bits = 9, unsigned int features = ram_bdev::NONROT)
	{
		// The counter is static, so a second disk in the same process, even within one test, gets
		// a device number of its own.
		static unsigned int minor;
		rd = std::make_unique<ram_bdev>(0x00800100 + minor++, sectors, features);
		bdev = &rd->bdev;
		bdev->inode->i_block_bits = (u8)bits;
		mapping = bdev->inode->i_map;
		// The sector number is added because i * 7 alone repeats from sector to sector: 512 * 7 =
		// 3584 is 14 * 256, which is 0 in a u8. With it, sector 0 starts with 0 and sector 1 with
		// 1, so data read from a neighbouring sector does not compare equal.
		for (u64 i = 0; i < rd->data.size(); i++)
			rd->data[i] = (u8)(i * 7 + (i >> 9));
	}
	void TearDown() override
	{
		// The recently-used array holds references of its own, so it is emptied before the
		// device's folios are truncated. The disk goes last, because mapping belongs to its inode.
		invalidate_bh_lrus();
		if (bdev) {
			truncate_inode_pages(mapping, 0);
			rd.reset();
		}
	}
	// The folio comes back unlocked and in no mapping. The caller owns its reference and gives it
	// back with put_page().
	struct folio *page_folio_new()
	{
		struct folio *f = page_folio(alloc_page(GFP_KERNEL));
		return f;
	}
};

// Counts by following b_folio_next until it comes back to head, which must not be null. A ring
// that never closes ends the walk at 100 instead of hanging the test.
int ring_length(struct buffer_head *head)
{
	int n = 0;
	struct buffer_head *bh = head;
	do {
		n++;
		bh = bh->b_folio_next;
	} while (bh != head && n < 100);
	return n;
}

TEST_F(buffers, rings_cover_the_folio_and_a_failed_allocation_keeps_nothing)
{
	struct folio *f = page_folio_new();
	folio_lock(f);
	// Taken before the ring exists: attached buffers hold one reference on the folio for the whole
	// ring, not one for each buffer.
	int refs = page_ref_count(&f->page);
	// A 4096-byte folio in 512-byte pieces gives eight buffers. Until a block is assigned to them
	// their number is ~0.
	struct buffer_head *head = folio_create_empty_buffers(f, 512, 0);
	EXPECT_EQ(ring_length(head), 8);
	struct buffer_head *bh = head;
	for (int i = 0; i < 8; i++, bh = bh->b_folio_next) {
		EXPECT_EQ(bh->b_addr, (char *)folio_address(f) + 512 * i);
		EXPECT_EQ(bh->b_blocknr, ~0ULL);
		EXPECT_EQ(bh->b_state, 0u);
	}
	EXPECT_EQ(folio_first_buffer(f), head);
	EXPECT_EQ(page_ref_count(&f->page), refs + 1);
	// The first ring has to go before the folio can take one of another size.
	ASSERT_TRUE(try_to_free_buffers(f));

	// One buffer fills the whole folio here, so the ring is a single record that points to itself.
	head = folio_create_empty_buffers(f, 4096, 1u << BUFFER_MAPPED);
	EXPECT_EQ(head->b_folio_next, head);
	EXPECT_EQ(head->b_state, 1u << BUFFER_MAPPED);
	ASSERT_TRUE(try_to_free_buffers(f));

	// The fourth record fails: the three before it are freed again.
	s32 live = buffer_head_tally.live;
	// The count of allocations starts afresh, so that the fourth record of this call is the one
	// that fails. The second reset below keeps the fault away from later allocations.
	alloc_fault_inject_reset();
	alloc_fault_inject_nth(4);
	EXPECT_EQ(folio_alloc_buffers(f, 512, false), nullptr);
	alloc_fault_inject_reset();
	EXPECT_EQ(buffer_head_tally.live, live);
	folio_unlock(f);
	put_page(&f->page);
}

// The folio's uptodate and dirty flags are added to the state the caller passes in, so a new ring
// does not lose the fact that the data is valid and still has to be written.
TEST_F(buffers, a_dirty_uptodate_folio_gives_its_state_to_new_buffers)
{
	struct folio *f = page_folio_new();
	folio_lock(f);
	page_flag_set(&f->page, PG_uptodate);
	page_flag_set(&f->page, PG_dirty);
	struct buffer_head *head = folio_create_empty_buffers(f, 1024, 1u << BUFFER_NEW);
	struct buffer_head *bh = head;
	do {
		EXPECT_EQ(bh->b_state, (1u << BUFFER_UPTODATE) | (1u << BUFFER_DIRTY) | (1u << BUFFER_NEW));
		// A dirty buffer would keep the ring from being released at the end of the test.
		buffer_clear(bh, BUFFER_DIRTY);
		bh = bh->b_folio_next;
	} while (bh != head);
	ASSERT_TRUE(try_to_free_buffers(f));
	folio_unlock(f);
	put_page(&f->page);
}

TEST_F(buffers, a_busy_ring_is_kept_and_an_idle_one_released)
{
	// Each case makes the ring busy in one way and then undoes exactly that, so the second release
	// attempt differs from the first in one condition.
	struct {
		const char *what;
		void (*busy)(struct folio *f, struct buffer_head *bh);
		void (*idle)(struct folio *f, struct buffer_head *bh);
	} cases[] = {
		{ "under write-back", [](struct folio *f, struct buffer_head *) { page_flag_set(&f->page, PG_writeback); },
		  [](struct folio *f, struct buffer_head *) { page_flag_clear(&f->page, PG_writeback); } },
		{ "a dirty buffer", [](struct folio *, struct buffer_head *bh) { buffer_set(bh, BUFFER_DIRTY); },
		  [](struct folio *, struct buffer_head *bh) { buffer_clear(bh, BUFFER_DIRTY); } },
		{ "a locked buffer", [](struct folio *, struct buffer_head *bh) { buffer_set(bh, BUFFER_LOCKED); },
		  [](struct folio *, struct buffer_head *bh) { buffer_clear(bh, BUFFER_LOCKED); } },
		{ "a held buffer", [](struct folio *, struct buffer_head *bh) { buffer_get(bh); },
		  [](struct folio *, struct buffer_head *bh) { buffer_put(bh); } },
	};
	disk(64);
	for (auto &c : cases) {
		struct folio *f = page_folio_new();
		ASSERT_EQ(filemap_add_folio(mapping, f, 3, GFP_KERNEL), 0);
		struct buffer_head *head = folio_create_empty_buffers(f, 1024, 0);
		// The folio is marked dirty while its buffers are clean. A successful release has to take
		// this flag away too, which is checked at the end of the round.
		page_flag_set(&f->page, PG_dirty);
		// Neither the head nor the last buffer is used, so the check must walk the ring to find
		// the busy one.
		struct buffer_head *third = head->b_folio_next->b_folio_next;
		c.busy(f, third);
		// Read after busy(), with the ring still attached. The successful release must drop
		// exactly the ring's own reference, hence refs - 1 below.
		int refs = page_ref_count(&f->page);
		EXPECT_FALSE(try_to_free_buffers(f)) << c.what;
		EXPECT_EQ(folio_first_buffer(f), head) << c.what;
		c.idle(f, third);
		EXPECT_TRUE(try_to_free_buffers(f)) << c.what;
		EXPECT_FALSE(page_flag_test(&f->page, PG_private)) << c.what;
		EXPECT_EQ(f->page.private_, 0u) << c.what;
		EXPECT_EQ(page_ref_count(&f->page), refs - 1) << c.what;
		EXPECT_FALSE(page_flag_test(&f->page, PG_dirty)) << c.what;
		filemap_delete_folio(f);
		folio_unlock(f);
		put_page(&f->page);
	}
}

// The flag is not updated on each call, so the test makes calls until it changes. Eight buffers
// against a limit of live + 4 put the count 4 above the limit, and freeing them puts it 4 below.
TEST_F(buffers, the_limit_flag_follows_live_within_4097_counted_calls)
{
	struct buffer_head *held[8];
	u32 saved = buffer_head_limit;
	buffer_head_limit = (u32)buffer_head_tally.live + 4;
	for (auto &bh : held)
		bh = alloc_buffer_head(GFP_KERNEL);
	// live is now above the limit; counted calls in pairs keep it there.
	int calls = 0;
	// A pair moves the count up by one and back, from 4 to 5 above the limit and to 4 again, so it
	// stays on the same side throughout. As calls grows by two, the last possible pass starts at
	// 4096 and ends at 4098.
	while (!too_many_buffer_heads && calls < 4097) {
		free_buffer_head(alloc_buffer_head(GFP_KERNEL));
		calls += 2;
	}
	EXPECT_TRUE(too_many_buffer_heads);
	EXPECT_LE(calls, 4098);
	for (auto &bh : held)
		free_buffer_head(bh);
	// The same loop now runs below the limit, between 4 and 3 under it, and waits for the flag to
	// fall.
	calls = 0;
	while (too_many_buffer_heads && calls < 4097) {
		free_buffer_head(alloc_buffer_head(GFP_KERNEL));
		calls += 2;
	}
	EXPECT_FALSE(too_many_buffer_heads);
	EXPECT_LE(calls, 4098);
	// The limit is global and would otherwise stay lowered for the tests that follow.
	buffer_head_limit = saved;
}

TEST_F(buffers, lookups_hit_the_recent_array_and_seventeen_blocks_push_the_first_out)
{
	disk(256);
	struct buffer_head *first = __getblk_gfp(bdev, 0, 512, 0);
	ASSERT_NE(first, nullptr);
	// A repeated lookup adds a reference for its caller but none for the array. The count goes 2,
	// 3, 4, and the three releases below leave 1, the array's.
	int users = atomic_read(&first->b_users);
	EXPECT_EQ(users, 2) << "the caller's and the array's";
	EXPECT_EQ(recent_buffers_slots()[0], first);
	EXPECT_EQ(__getblk_gfp(bdev, 0, 512, 0), first);
	EXPECT_EQ(atomic_read(&first->b_users), users + 1);
	EXPECT_EQ(__find_get_block(bdev, 0, 512), first);
	EXPECT_EQ(atomic_read(&first->b_users), users + 2);
	for (int i = 0; i < 3; i++)
		__brelse(first);

	struct buffer_head *b[17];
	b[0] = first;
	for (u64 i = 1; i < 17; i++) {
		// Steps of 8 blocks of 512 bytes are 4096 bytes, so each block lands in a folio of its
		// own. The caller's reference is dropped at once, which leaves the array as the sole
		// holder.
		b[i] = __getblk_gfp(bdev, i * 8, 512, 0);
		__brelse(b[i]);
	}
	EXPECT_EQ(atomic_read(&first->b_users), 0) << "pushed out of slot 15";
	// The newest block comes first: slot 0 holds b[16], block 128, and slot 15 holds b[1], block
	// 8.
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(recent_buffers_slots()[i], b[16 - i]);

	// Slot 5 holds block 88; it moves to slot 0 and slots 0 to 4 shift up.
	struct buffer_head *before[6];
	// The slots are copied before the lookup, because the lookup itself reorders them.
	for (int i = 0; i < 6; i++)
		before[i] = recent_buffers_slots()[i];
	struct buffer_head *hit = __find_get_block(bdev, before[5]->b_blocknr, 512);
	EXPECT_EQ(hit, before[5]);
	EXPECT_EQ(recent_buffers_slots()[0], before[5]);
	for (int i = 1; i < 6; i++)
		EXPECT_EQ(recent_buffers_slots()[i], before[i - 1]);
	__brelse(hit);

	// While the LRU caches are disabled nothing new is pinned.
	invalidate_bh_lrus();
	// The array was emptied just before, so a null slot 0 afterwards shows that the new buffer was
	// not put there. Its count of 1 is the caller's reference alone.
	atomic_inc(&lru_disable_count);
	struct buffer_head *bh = __getblk_gfp(bdev, 3, 512, 0);
	EXPECT_EQ(recent_buffers_slots()[0], nullptr);
	EXPECT_EQ(atomic_read(&bh->b_users), 1);
	atomic_dec(&lru_disable_count);
	__brelse(bh);
}

TEST_F(buffers, bad_sizes_and_the_device_end_give_null)
{
	disk(10);
	// 1536 is a multiple of the sector size but no power of two: let in,
	// it would grow and miss the same folio for ever (the alarm ends that).
	alarm(10);
	// With 512-byte sectors and 4096-byte pages, 256 is too small, 8192 is too large, and 768 is
	// neither a power of two nor a multiple of the sector size.
	for (unsigned int size : {768u, 256u, 8192u, 1536u}) {
		KlogCapture log;
		EXPECT_EQ(__getblk_gfp(bdev, 0, size, 0), nullptr) << size;
		EXPECT_TRUE(log.contains("getblk(): invalid block size " + std::to_string(size) + " requested")) << size;
		EXPECT_TRUE(log.contains("logical block size: 512")) << size;
	}
	alarm(0);

	{
		KlogCapture log;
		// There are 8 blocks of 512 bytes in a folio, so block 2^35 would lie at folio index 2^32,
		// the first index that does not fit in 32 bits.
		EXPECT_EQ(__getblk_gfp(bdev, 1ULL << 35, 512, 0), nullptr);
		EXPECT_TRUE(log.contains("grow_buffers: requested out-of-range block 34359738368 for device"));
	}
	// The disk has sectors 0 to 9, so block 9 is the last good one and block 10 is refused,
	// although both fall into the same folio.
	struct buffer_head *bh = __getblk_gfp(bdev, 9, 512, 0);
	ASSERT_NE(bh, nullptr);
	EXPECT_TRUE(buffer_mapped(bh));
	EXPECT_EQ(__getblk_gfp(bdev, 10, 512, 0), nullptr);
	struct buffer_head *head = folio_first_buffer(bh->b_host_folio);
	struct buffer_head *p = head;
	// The ring covers the whole folio, blocks 8 to 15, and numbers them all. Just 8 and 9 exist on
	// the disk and are mapped, so a user of the ring must look at the mapped flag and not at the
	// number.
	for (u64 nr = 8; nr < 16; nr++, p = p->b_folio_next) {
		EXPECT_EQ(p->b_blocknr, nr);
		EXPECT_EQ(buffer_mapped(p), nr < 10) << nr;
	}
	__brelse(bh);
}

TEST_F(buffers, an_idle_ring_of_another_size_is_rebuilt)
{
	disk(64, 10);
	// Block 1 of 1024 bytes starts at byte 1024 and block 5 of 512 bytes at byte 2560. Both are in
	// folio 0, so the second request meets the ring left by the first.
	struct buffer_head *bh = __getblk_gfp(bdev, 1, 1024, 0);
	ASSERT_NE(bh, nullptr);
	struct folio *f = bh->b_host_folio;
	__brelse(bh);
	// Both references, the caller's and the array's, must be gone. A held buffer would keep the
	// old ring in place.
	invalidate_bh_lrus();
	bdev->inode->i_block_bits = 9;
	bh = __getblk_gfp(bdev, 5, 512, 0);
	ASSERT_NE(bh, nullptr);
	EXPECT_EQ(bh->b_host_folio, f);
	EXPECT_EQ(bh->b_size, 512u);
	EXPECT_EQ(ring_length(folio_first_buffer(f)), 8);
	EXPECT_EQ(bh->b_addr, (char *)folio_address(f) + 5 * 512);
	__brelse(bh);
}

TEST_F(buffers, bread_reads_the_block_and_a_read_error_gives_null)
{
	disk(64);
	// Block numbers count in units of the requested size: block 3 of 1024 bytes starts at byte
	// 3072, which is sector 6.
	struct buffer_head *bh = __bread_gfp(bdev, 3, 1024, 0);
	ASSERT_NE(bh, nullptr);
	EXPECT_TRUE(buffer_uptodate(bh));
	EXPECT_EQ(memcmp(bh->b_addr, rd->data.data() + 3072, 1024), 0);
	ASSERT_EQ(rd->log.size(), 1u);
	EXPECT_EQ(rd->log[0].sector, 6u) << "block 3 of 1024 bytes";
	EXPECT_EQ(rd->log[0].bytes, 1024u);
	EXPECT_EQ(__bread_gfp(bdev, 3, 1024, 0), bh) << "cached: no second read";
	EXPECT_EQ(rd->log.size(), 1u);
	__brelse(bh);
	__brelse(bh);

	// Read-ahead hands no buffer back, so the result is looked up in the cache afterwards. Block 5
	// of 1024 bytes is sector 10.
	__breadahead(bdev, 5, 1024);
	ASSERT_EQ(rd->log.size(), 2u);
	EXPECT_EQ(rd->log[1].sector, 10u);
	bh = __find_get_block(bdev, 5, 1024);
	ASSERT_NE(bh, nullptr);
	EXPECT_TRUE(buffer_uptodate(bh));
	EXPECT_EQ(memcmp(bh->b_addr, rd->data.data() + 5120, 1024), 0);
	__brelse(bh);

	// Block 8 of 1024 bytes covers sectors 16 and 17, so one bad sector in its second half fails
	// the whole read.
	rd->bad_sectors = {17};
	EXPECT_EQ(__bread_gfp(bdev, 8, 1024, 0), nullptr);
	bh = __find_get_block(bdev, 8, 1024);
	ASSERT_NE(bh, nullptr) << "stays cached, not up to date";
	EXPECT_FALSE(buffer_uptodate(bh));
	EXPECT_FALSE(buffer_locked(bh));
	__brelse(bh);
}

TEST_F(buffers, brelse_of_a_free_buffer_warns_and_changes_nothing)
{
	ktest_expect_warning("fs/buffer.cpp:");
	disk(64);
	struct buffer_head *bh = __getblk_gfp(bdev, 0, 512, 0);
	__brelse(bh);
	// Dropping the array's reference as well brings the count to 0, which makes the next
	// __brelse() the one too many. The log capture starts after this point and sees that call
	// alone.
	invalidate_bh_lrus();
	KlogCapture log;
	__brelse(bh);
	EXPECT_EQ(atomic_read(&bh->b_users), 0);
	auto texts = log.texts();
	int n = 0;
	for (auto &t : texts)
		n += t.find("VFS: brelse: Trying to free free buffer") != std::string::npos;
	EXPECT_EQ(n, 1);
	EXPECT_FALSE(log.contains("cut here"));
}

TEST_F(buffers, clean_bdev_aliases_stops_at_the_end_of_the_range)
{
	disk(64);
	// Sixteen blocks of 512 bytes fill two folios, so the range cleaned below has neighbours in
	// its own folio before it and in the next folio after it.
	struct buffer_head *bh[16];
	for (u64 i = 0; i < 16; i++) {
		bh[i] = __getblk_gfp(bdev, i, 512, 0);
		buffer_set(bh[i], BUFFER_UPTODATE);
		buffer_set(bh[i], BUFFER_REQUESTED);
		mark_buffer_dirty(bh[i]);
	}
	// Blocks 4 to 7 end the first folio: 8 and later stay dirty.
	clean_bdev_aliases(bdev, 4, 4);
	for (int i = 0; i < 16; i++) {
		EXPECT_EQ(buffer_dirty(bh[i]), i < 4 || i >= 8) << i;
		EXPECT_EQ(buffer_test(bh[i], BUFFER_REQUESTED), i < 4 || i >= 8) << i;
		// The test leaves no dirty buffer behind for TearDown() to truncate.
		buffer_clear(bh[i], BUFFER_DIRTY);
		__brelse(bh[i]);
	}
}

struct locked_buffer {
	struct folio *f;
	struct buffer_head *bh;
};

TEST_F(buffers, refused_submissions_are_bug_sites)
{
	// In this style the death test runs in a freshly started process, so a BUG there does not
	// touch this process or its buffer.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct {
		const char *what;
		u32 set, clear;
		bool done;
	} cases[] = {
		{ "not locked", 1u << BUFFER_MAPPED, 1u << BUFFER_LOCKED, true },
		{ "not mapped", 1u << BUFFER_LOCKED, 1u << BUFFER_MAPPED, true },
		{ "delayed", (1u << BUFFER_LOCKED) | (1u << BUFFER_MAPPED) | (1u << BUFFER_DELAYED), 0, true },
		{ "unwritten", (1u << BUFFER_LOCKED) | (1u << BUFFER_MAPPED) | (1u << BUFFER_UNWRITTEN), 0, true },
		{ "no completion", (1u << BUFFER_LOCKED) | (1u << BUFFER_MAPPED), 0, false },
	};
	disk(64);
	struct buffer_head *bh = __getblk_gfp(bdev, 0, 512, 0);
	u32 state = bh->b_state;
	for (auto &c : cases) {
		// The clear mask is applied last and wins. This is how "not mapped" loses the flag that
		// __getblk_gfp() had set. Each case starts from the saved state, so nothing carries over
		// from the one before.
		bh->b_state = (state | c.set) & ~c.clear;
		// The last case has acceptable flags and lacks just the completion, so the refusal can
		// come from nothing else.
		bh->b_io_done = c.done ? end_buffer_read_sync : nullptr;
		EXPECT_DEATH(submit_bh(BIO_OP_READ, bh), "BUG") << c.what;
	}
	bh->b_state = state;
	bh->b_io_done = nullptr;
	__brelse(bh);
}

TEST_F(buffers, a_rewrite_forgets_the_write_error_and_a_read_keeps_it)
{
	disk(64);
	struct buffer_head *bh = __getblk_gfp(bdev, 2, 512, 0);
	buffer_set(bh, BUFFER_UPTODATE);
	mark_buffer_dirty(bh);
	rd->fail_writes = true;
	// A failed write leaves marks in three places: the buffer's write-error flag, its uptodate
	// flag, which is cleared, and the error bit of the device's mapping.
	EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
	EXPECT_TRUE(buffer_test(bh, BUFFER_WRITE_EIO));
	EXPECT_FALSE(buffer_uptodate(bh));
	EXPECT_TRUE(test_bit(AS_EIO, &mapping->flags));
	rd->fail_writes = false;

	// __bh_read() is given a locked buffer. The read is needed because the failed write took the
	// uptodate flag away, and the buffer should hold valid data before it is dirtied again.
	buffer_lock(bh);
	EXPECT_EQ(__bh_read(bh, 0, true), 0);
	EXPECT_TRUE(buffer_test(bh, BUFFER_WRITE_EIO)) << "a read keeps it";
	mark_buffer_dirty(bh);
	EXPECT_EQ(sync_dirty_buffer(bh), 0);
	EXPECT_FALSE(buffer_test(bh, BUFFER_WRITE_EIO)) << "a rewrite clears it";
	__brelse(bh);
	clear_bit(AS_EIO, &mapping->flags);
}

TEST_F(buffers, async_reads_end_the_folio_once_with_the_last_buffer)
{
	// The second round differs in one failing read, so the same order of completions is seen with
	// and without an error.
	for (bool fail3 : {false, true}) {
		disk(64);
		struct folio *f = page_folio_new();
		ASSERT_EQ(filemap_add_folio(mapping, f, 0, GFP_KERNEL), 0);
		struct buffer_head *head = folio_create_empty_buffers(f, 1024, 0);
		struct buffer_head *b[4];
		struct buffer_head *p = head;
		for (int i = 0; i < 4; i++, p = p->b_folio_next) {
			b[i] = p;
			p->b_blockdev = bdev;
			p->b_blocknr = (u64)i;
			buffer_set(p, BUFFER_MAPPED);
			// The four buffers are locked and marked as asynchronous reads before the first is
			// submitted. The completions look for unfinished reads in the ring, and one not yet
			// marked could make the folio seem finished too early.
			buffer_lock(p);
			buffer_set(p, BUFFER_ASYNC_READ);
			p->b_io_done = buffer_async_read_io_done;
		}
		// While hold is set the model queues the requests, and fire() completes those left in
		// inflight. This lets the test choose the order.
		rd->hold = true;
		// Buffer 3 covers sectors 6 and 7 of the disk, so sector 6 fails that buffer alone.
		if (fail3)
			rd->bad_sectors = {6};
		for (int i = 0; i < 4; i++)
			submit_bh(BIO_OP_READ, b[i]);
		// Completed in the order 2, 0, 3, 1 by reordering the model's queue.
		std::deque<struct bio *> q = rd->inflight;
		// The read of buffer 1 is kept back, so the folio must stay locked after three
		// completions. In the failing round the error arrives third and the last read succeeds, so
		// the folio's result must remember the earlier failure.
		rd->inflight = {q[2], q[0], q[3]};
		rd->fire();
		EXPECT_TRUE(page_flag_test(&f->page, PG_locked)) << fail3;
		rd->inflight = {q[1]};
		rd->fire();
		rd->hold = false;
		EXPECT_FALSE(page_flag_test(&f->page, PG_locked)) << fail3;
		EXPECT_EQ(page_flag_test(&f->page, PG_uptodate), !fail3);
		EXPECT_EQ(page_flag_test(&f->page, PG_error), fail3);
		EXPECT_EQ(buffer_uptodate(b[3]), !fail3);
		EXPECT_TRUE(buffer_uptodate(b[1]));
		page_flag_clear(&f->page, PG_error);
		// The last completion unlocked the folio, and it has to be locked again to leave the
		// mapping.
		folio_lock(f);
		filemap_delete_folio(f);
		EXPECT_TRUE(try_to_free_buffers(f));
		folio_unlock(f);
		put_page(&f->page);
		rd.reset();
		// A null bdev tells TearDown() that the disk is already gone. The next round creates a new
		// one.
		bdev = nullptr;
	}
}

TEST_F(buffers, sync_dirty_buffer_writes_only_a_dirty_mapped_buffer)
{
	disk(64);
	struct buffer_head *bh = __getblk_gfp(bdev, 1, 512, 0);
	buffer_set(bh, BUFFER_UPTODATE);
	// A clean buffer counts as success with nothing sent to the disk.
	EXPECT_EQ(__sync_dirty_buffer(bh, 0), 0);
	EXPECT_TRUE(rd->log.empty());

	mark_buffer_dirty(bh);
	buffer_clear(bh, BUFFER_MAPPED);
	// Without a mapping there is no place to write to, so the call fails before any I/O. It still
	// clears the dirty flag and unlocks the buffer.
	EXPECT_EQ(__sync_dirty_buffer(bh, 0), -EIO);
	EXPECT_FALSE(buffer_dirty(bh));
	EXPECT_FALSE(buffer_locked(bh));
	EXPECT_TRUE(rd->log.empty());
	buffer_set(bh, BUFFER_MAPPED);
	__brelse(bh);
}

TEST_F(buffers, eleven_write_errors_in_five_seconds_log_ten_lines)
{
	disk(64);
	// The clock is moved on first, so that errors logged by earlier tests do not use up part of
	// the ten lines.
	ktest_tick(600);
	rd->fail_writes = true;
	KlogCapture log;
	struct buffer_head *bh = __getblk_gfp(bdev, 4, 512, 0);
	for (int i = 0; i < 11; i++) {
		// Each failed write clears the uptodate flag, so it is set again before the buffer is
		// dirtied. The eleventh failure is still returned to the caller; only its log line is held
		// back.
		buffer_set(bh, BUFFER_UPTODATE);
		mark_buffer_dirty(bh);
		EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
	}
	int n = 0;
	std::string want = std::string("Buffer I/O error on dev ") + rd->disk.disk_name +
			   ", logical block 4, lost sync page write";
	for (auto &t : log.texts())
		n += t.find(want) != std::string::npos;
	EXPECT_EQ(n, 10);
	rd->fail_writes = false;
	__brelse(bh);
	clear_bit(AS_EIO, &mapping->flags);
}

TEST_F(buffers, dirtying_reaches_the_folio_and_inode_once)
{
	disk(64);
	struct buffer_head *a = __getblk_gfp(bdev, 0, 512, 0);
	struct buffer_head *b = __getblk_gfp(bdev, 1, 512, 0);
	struct folio *f = a->b_host_folio;
	struct inode *host = mapping->host;
	buffer_set(a, BUFFER_UPTODATE);
	buffer_set(b, BUFFER_UPTODATE);
	// The inode starts without dirty bits, so the bit seen after the first call comes from that
	// call.
	host->i_state_bits &= ~(unsigned long)IST_DIRTY_ALL;
	mark_buffer_dirty(a);
	EXPECT_TRUE(page_flag_test(&f->page, PG_dirty));
	EXPECT_TRUE(host->i_state_bits & IST_DIRTY_PAGES);
	// Just the inode's bit is cleared and the folio stays dirty. If dirtying b or a went past the
	// folio again, the bit would come back.
	host->i_state_bits &= ~(unsigned long)IST_DIRTY_PAGES;
	mark_buffer_dirty(b);
	mark_buffer_dirty(a);
	EXPECT_TRUE(buffer_dirty(b));
	EXPECT_FALSE(host->i_state_bits & IST_DIRTY_PAGES) << "the folio was dirty already";

	// An already dirty folio: false, but every buffer gets dirty.
	EXPECT_FALSE(block_dirty_folio(mapping, f));
	struct buffer_head *p = folio_first_buffer(f);
	for (int i = 0; i < 8; i++, p = p->b_folio_next) {
		EXPECT_TRUE(buffer_dirty(p)) << i;
		buffer_clear(p, BUFFER_DIRTY);
	}
	__brelse(a);
	__brelse(b);
}

// Adds an inode whose associated buffers lie on the RAM disk. The disk has a write cache, so that
// a flush sent by fsync shows up as a request.
struct file_with_buffers : buffers {
	struct inode *inode = nullptr;
	void SetUp() override
	{
		disk(64, 9, ram_bdev::NONROT | ram_bdev::WRITE_CACHE);
		inode = new_inode(mapping->host->i_super);
		ASSERT_NE(inode, nullptr);
		// As a file system on the disk has it: fsync flushes this device.
		inode->i_super->s_bdev = bdev;
	}
	void TearDown() override
	{
		// The inode lets go of its buffers and dirty state before iput(), and the super block
		// forgets the device before the base class destroys the disk.
		invalidate_inode_buffers(inode);
		inode->i_state_bits &= ~(unsigned long)IST_DIRTY_ALL;
		inode->i_super->s_bdev = nullptr;
		iput(inode);
		buffers::TearDown();
	}
	// Returns an up-to-date, dirty buffer on the inode's list. The caller holds a reference and
	// releases it with __brelse(); the association is separate from that reference.
	struct buffer_head *dirty_assoc(u64 block)
	{
		struct buffer_head *bh = __getblk_gfp(bdev, block, 512, 0);
		buffer_set(bh, BUFFER_UPTODATE);
		mark_buffer_dirty_inode(bh, inode);
		return bh;
	}
};

TEST_F(file_with_buffers, sync_mapping_buffers_writes_and_requeues_a_redirtied_buffer)
{
	EXPECT_EQ(sync_mapping_buffers(&inode->i_own_map), 0);
	EXPECT_TRUE(rd->log.empty());

	struct buffer_head *a = dirty_assoc(9), *b = dirty_assoc(20);
	EXPECT_TRUE(inode_has_associated_buffers(inode));
	EXPECT_EQ(inode->i_own_map.private_data, mapping);
	// It is static so that the lambda below can reach it without a capture.
	static struct buffer_head *redirty;
	redirty = b;
	rd->on_complete = [](struct ram_bdev *, struct bio *bio) {
		// The buffer is dirtied again as its own write completes, after the writer has taken the
		// dirty flag off. Clearing it by mistake at the end would lose this newer change, so the
		// buffer must return to the list.
		if (bio_op(bio) == BIO_OP_WRITE && redirty && (void *)bio->private_data == redirty)
			buffer_set(redirty, BUFFER_DIRTY);
	};
	EXPECT_EQ(sync_mapping_buffers(&inode->i_own_map), 0);
	rd->on_complete = nullptr;
	ASSERT_EQ(rd->log.size(), 2u);
	EXPECT_EQ(rd->log[0].sector, 9u);
	EXPECT_EQ(rd->log[1].sector, 20u);
	EXPECT_EQ(a->b_assoc_mapping, nullptr) << "clean: off the list";
	EXPECT_EQ(b->b_assoc_mapping, &inode->i_own_map) << "redirtied: back on it";
	EXPECT_EQ(inode->i_own_map.private_list.next, &b->b_assoc_link);

	// A dirty head keeps the inode's buffers; a clean one lets them go.
	EXPECT_EQ(detach_inode_buffers(inode), 0);
	EXPECT_EQ(b->b_assoc_mapping, &inode->i_own_map);
	buffer_clear(b, BUFFER_DIRTY);
	EXPECT_EQ(detach_inode_buffers(inode), 1);
	EXPECT_FALSE(inode_has_associated_buffers(inode));
	__brelse(a);
	__brelse(b);
}

TEST_F(file_with_buffers, a_failed_associated_write_reaches_the_file_and_both_super_blocks)
{
	struct buffer_head *a = dirty_assoc(3);
	// The test asks whether the recorded error value changed, not what it is.
	u32 before = inode->i_own_map.wb_err;
	rd->fail_writes = true;
	EXPECT_EQ(sync_mapping_buffers(&inode->i_own_map), -EIO);
	rd->fail_writes = false;
	EXPECT_NE(inode->i_own_map.wb_err, before);
	EXPECT_TRUE(test_bit(AS_EIO, &inode->i_own_map.flags));
	EXPECT_TRUE(test_bit(AS_EIO, &mapping->flags));
	clear_bit(AS_EIO, &mapping->flags);
	// This drops the association without another write.
	invalidate_inode_buffers(inode);
	EXPECT_FALSE(inode_has_associated_buffers(inode));
	__brelse(a);
}

TEST_F(file_with_buffers, fsync_writes_the_buffers_and_the_inode_only_when_asked)
{
	struct file file = {};
	file.f_inode = inode;
	file.f_mapping = inode->i_map;
	// A datasync may leave the inode unwritten if just the sync bit is set. The datasync bit or a
	// full sync makes the write necessary.
	struct {
		const char *what;
		unsigned long dirty;
		int datasync;
		bool inode_written;
	} cases[] = {
		{ "datasync, only the sync bit", IST_DIRTY_SYNC, 1, false },
		{ "datasync, the datasync bit", IST_DIRTY_SYNC | IST_DIRTY_DATASYNC, 1, true },
		{ "full sync", IST_DIRTY_SYNC, 0, true },
	};
	// The buffer-head file systems' fsync and the simple file systems' one
	// (under the inode lock) write alike; only the first two flush the cache.
	const struct {
		const char *name;
		int (*fsync)(struct file *, loff_t, loff_t, int);
		bool flushes;
	} fsyncs[] = {
		{ "generic_buffers_fsync", generic_buffers_fsync, true },
		{ "generic_file_fsync", generic_file_fsync, true },
		{ "__generic_file_fsync", __generic_file_fsync, false },
	};
	for (auto &f : fsyncs) {
		for (auto &c : cases) {
			struct buffer_head *bh = dirty_assoc(12);
			// Both records are emptied before the call, so the counts below belong to this fsync
			// alone.
			rd->log.clear();
			inode->i_state_bits |= c.dirty;
			rd->submitted.clear();
			EXPECT_EQ(f.fsync(&file, 0, LLONG_MAX, c.datasync), 0) << f.name << ": " << c.what;
			// One request writes the buffer. The flushing variants add a second one that carries
			// no data, hence the length of 0 checked below.
			ASSERT_EQ(rd->log.size(), f.flushes ? 2u : 1u) << f.name << ": " << c.what;
			EXPECT_EQ(rd->log[0].sector, 12u) << c.what;
			EXPECT_EQ(rd->log[0].bytes, 512u) << c.what;
			if (f.flushes) {
				EXPECT_TRUE(rd->submitted.back().first & BIO_PREFLUSH)
					<< "then the write cache is flushed: " << f.name << ": " << c.what;
				EXPECT_EQ(rd->log[1].bytes, 0u) << c.what;
			}
			EXPECT_FALSE(inode_has_associated_buffers(inode)) << c.what;
			// The case's dirty bits are gone if the inode was written and remain if it was
			// skipped. They are cleared by hand afterwards, so that the next round starts clean.
			EXPECT_EQ(!(inode->i_state_bits & c.dirty), c.inode_written) << f.name << ": " << c.what;
			inode->i_state_bits &= ~(unsigned long)IST_DIRTY_ALL;
			__brelse(bh);
		}
	}
}

} // namespace
