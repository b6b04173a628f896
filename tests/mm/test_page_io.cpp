// Swap I/O: writes of swap-cache folios to a RAM block device (a slot
// nobody uses is freed instead), the error paths of both directions, the
// batched writes of areas whose file system does its own swap I/O, and
// swap files mapped block by block.
#include <memory>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kswap.h"
#include "sim/ram_bdev.h"
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/uio.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>
#include <zelvo/sprintf.h>

namespace {

// What the file system's swap_rw saw, one entry per call.
struct rw_call {
	loff_t pos;
	size_t bytes;
	unsigned long segs;
};
std::vector<rw_call> rw_calls;

int record_swap_rw(struct kiocb *iocb, struct iov_iter *iter)
{
	rw_calls.push_back({ iocb->ki_pos, iov_iter_count(iter), iter->nr_segs });
	return (int)iov_iter_count(iter);
}

// A block map for a file of 1 KiB blocks: file block i at blocks[i] (0 a hole).
std::vector<u64> block_map;
u64 map_block(struct address_space *, u64 block) { return block < block_map.size() ? block_map[block] : 0; }

const struct address_space_operations fs_ops_aops = { .swap_rw = record_swap_rw };
const struct address_space_operations bmap_aops = { .bmap = map_block };

// A file with no VFS around it, enough for the swap code's look at it.
struct bare_file {
	struct inode inode {};
	struct address_space mapping {};
	struct file file {};
	bare_file(const struct address_space_operations *aops, loff_t size, unsigned int block_bits)
	{
		mapping.a_ops = aops;
		mapping.host = &inode;
		inode.i_map = &mapping;
		inode.i_size = size;
		inode.i_block_bits = (u8)block_bits;
		file.f_mapping = &mapping;
		file.f_inode = &inode;
	}
};

struct swap_io : ::testing::Test {
	std::unique_ptr<ram_bdev> disk;
	struct swap_info_struct *si = nullptr;
	std::vector<struct folio *> folios;

	static void SetUpTestSuite()
	{
		// Disks live on the "bdev" file system: the VFS comes up first.
		ktest_vfs_boot();
		ktest_workers_boot();
		kswap_boot();
		ASSERT_EQ(swap_io_batch_pool_init(), 0);
	}
	void area(unsigned int slots)
	{
		disk = std::make_unique<ram_bdev>(MKDEV(8, 16), (u64)slots * 8, 0);
		si = kswap_area_add({ .slots = slots, .bdev = &disk->bdev });
	}
	void TearDown() override
	{
		for (struct folio *folio : folios) {
			folio_lock(folio);
			folio_wait_writeback(folio);
			if (page_flag_test(&folio->page, PG_swapcache))
				swap_cache_delete_folio(folio);
			folio_unlock(folio);
			put_page(&folio->page);
		}
		if (si)
			kswap_area_remove(si);
		disk.reset();
		rw_calls.clear();
	}
	// A locked, clean, up-to-date folio cached at a fresh slot, filled with
	// fill; users is the slot's count besides the cache.
	struct folio *cached(u8 fill, int users = 1)
	{
		swp_entry_t e = { 0 };
		EXPECT_EQ(swap_slots_allocate(1, &e), 1);
		for (int i = 0; i < users; i++)
			EXPECT_EQ(swap_entry_duplicate(e), 0);
		struct folio *folio = page_folio(alloc_page(GFP_KERNEL));
		memset(page_address(&folio->page), fill, PAGE_SIZE);
		folio->page.flags |= (1UL << PG_locked) | (1UL << PG_swapbacked) | (1UL << PG_uptodate);
		EXPECT_EQ(swap_cache_insert_folio(folio, e, GFP_KERNEL, nullptr), 0);
		folios.push_back(folio);
		return folio;
	}
	static swp_entry_t entry_of(struct folio *folio) { return { folio->page.private_ }; }
	u8 disk_byte(struct folio *folio) const
	{
		return disk->data[(size_t)swp_offset(entry_of(folio)) * PAGE_SIZE + 100];
	}
};

} // namespace

TEST_F(swap_io, a_written_folio_reaches_its_slot_and_an_unused_slot_is_freed_instead)
{
	area(64);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	unsigned long out = vm_event_states.event[PSWPOUT];

	struct folio *kept = cached(0xa5);
	EXPECT_EQ(swap_cache_writepage(kept, &wbc), 0);
	folio_wait_writeback(kept);
	EXPECT_EQ(disk_byte(kept), 0xa5);
	EXPECT_EQ(disk->writes, 1u);
	EXPECT_EQ(vm_event_states.event[PSWPOUT] - out, 1u);
	EXPECT_FALSE(page_flag_test(&kept->page, PG_locked));

	struct folio *orphan = cached(0x5a, 0);
	swp_entry_t e = entry_of(orphan);
	EXPECT_EQ(swap_cache_writepage(orphan, &wbc), 0);
	EXPECT_EQ(disk->writes, 1u) << "nothing written";
	EXPECT_FALSE(page_flag_test(&orphan->page, PG_swapcache));
	EXPECT_EQ(si->use_map[swp_offset(e)], 0) << "the slot is free again";
	EXPECT_TRUE(page_flag_test(&orphan->page, PG_dirty)) << "its only copy is in memory";
}

TEST_F(swap_io, io_errors_leave_the_folio_dirty_or_not_up_to_date)
{
	area(64);
	struct writeback_control wbc = {};
	struct folio *folio = cached(0x11);
	disk->fail_writes = true;
	KlogCapture log;
	swap_write_folio(folio, &wbc);
	folio_wait_writeback(folio);
	char want[96];
	snprintf(want, sizeof(want), "Write-error on swap-device (8:16:%llu)",
		 (unsigned long long)swp_offset(entry_of(folio)) * 8);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_TRUE(page_flag_test(&folio->page, PG_dirty)) << "reclaim tries again later";
	EXPECT_FALSE(page_flag_test(&folio->page, PG_reclaim));
	EXPECT_TRUE(page_flag_test(&folio->page, PG_swapcache));

	disk->fail_writes = false;
	disk->fail_reads = true;
	folio_lock(folio);
	page_flag_clear(&folio->page, PG_uptodate);
	swap_read_folio(folio, false, nullptr);
	folio_lock(folio);
	EXPECT_FALSE(page_flag_test(&folio->page, PG_uptodate));
	snprintf(want, sizeof(want), "Read-error on swap-device (8:16:%llu)",
		 (unsigned long long)swp_offset(entry_of(folio)) * 8);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	disk->fail_reads = false;
	disk->data[(size_t)swp_offset(entry_of(folio)) * PAGE_SIZE + 100] = 0x33;
	swap_read_folio(folio, true, nullptr);
	EXPECT_TRUE(page_flag_test(&folio->page, PG_uptodate));
	EXPECT_EQ(((u8 *)page_address(&folio->page))[100], 0x33) << "read from the disk";
}

TEST_F(swap_io, file_system_writes_go_in_batches_of_consecutive_positions)
{
	area(128);
	bare_file f(&fs_ops_aops, 128 * PAGE_SIZE, PAGE_SHIFT);
	si->file = &f.file;
	si->flags |= SWP_FS_OPS;

	std::vector<struct folio *> run;
	for (int i = 0; i < 34; i++)
		run.push_back(cached((u8)i));
	// The slots came in a row from the allocator.
	for (int i = 1; i < 34; i++)
		ASSERT_EQ(swp_offset(entry_of(run[i])), swp_offset(entry_of(run[0])) + i);

	struct swap_iocb *plug = nullptr;
	struct writeback_control wbc = {};
	wbc.swap_plug = &plug;
	for (int i = 0; i < 31; i++)
		swap_write_folio(run[i], &wbc);
	EXPECT_TRUE(rw_calls.empty()) << "31 pages wait in the batch";
	swap_write_folio(run[31], &wbc);
	ASSERT_EQ(rw_calls.size(), 1u) << "the 32nd fills it";
	EXPECT_EQ(rw_calls[0].pos, (loff_t)swp_offset(entry_of(run[0])) * PAGE_SIZE);
	EXPECT_EQ(rw_calls[0].bytes, 32 * PAGE_SIZE);
	EXPECT_EQ(rw_calls[0].segs, 32u);
	EXPECT_EQ(plug, nullptr);

	// A write that does not follow the pending one sends that first.
	swap_write_folio(run[33], &wbc);
	EXPECT_EQ(rw_calls.size(), 1u);
	swap_write_folio(run[32], &wbc);
	ASSERT_EQ(rw_calls.size(), 2u);
	EXPECT_EQ(rw_calls[1].pos, (loff_t)swp_offset(entry_of(run[33])) * PAGE_SIZE);
	EXPECT_EQ(rw_calls[1].bytes, PAGE_SIZE);
	swap_write_flush_batch(plug);
	ASSERT_EQ(rw_calls.size(), 3u);
	EXPECT_EQ(rw_calls[2].pos, (loff_t)swp_offset(entry_of(run[32])) * PAGE_SIZE);

	// Without a batch pointer each write goes at once.
	struct writeback_control single = {};
	struct folio *alone = cached(0x77);
	swap_write_folio(alone, &single);
	EXPECT_EQ(rw_calls.size(), 4u);
	for (struct folio *folio : folios)
		EXPECT_FALSE(page_flag_test(&folio->page, PG_writeback));
	si->flags &= ~SWP_FS_OPS;
	si->file = nullptr;
}

// 1 KiB blocks, four to a page: only aligned, contiguous runs hold slots.
TEST_F(swap_io, swap_files_by_block_map)
{
	struct swap_info_struct rec = {};
	rec.max = 100;
	rec.extents = RB_ROOT;
	u64 span = 0;
	// Page 0 at blocks 40-43; blocks 45-48 are contiguous but not aligned,
	// so file blocks 4-7 give nothing and probing moves one block at a time
	// until file blocks 8-11 at 60-63 make slot 1; 12-15 at 64-67 slot 2.
	block_map = { 40, 41, 42, 43, 45, 46, 47, 48, 60, 61, 62, 63, 64, 65, 66, 67 };
	bare_file f(&bmap_aops, (loff_t)block_map.size() * 1024, 10);
	int extents = swapfile_activate_by_bmap(&rec, &f.file, &span);
	EXPECT_EQ(extents, 2) << "slot 0 alone, then slots 1-2 merged";
	EXPECT_EQ(rec.max, 3u);
	EXPECT_EQ(rec.usable_pages, 2u);
	EXPECT_EQ(rec.highest_bit, 2u);
	EXPECT_EQ(span, 2u);
	struct swap_extent *se = rb_entry(rb_last(&rec.extents), struct swap_extent, rb_node);
	EXPECT_EQ(se->start_page, 1u);
	EXPECT_EQ(se->start_block, 15u) << "block 60 in page units";
	swap_extents_destroy(&rec);

	// A file under one page: max 1, nothing usable.
	rec = {};
	rec.max = 100;
	rec.extents = RB_ROOT;
	block_map = { 40, 41 };
	bare_file tiny(&bmap_aops, 2048, 10);
	EXPECT_EQ(swapfile_activate_by_bmap(&rec, &tiny.file, &span), 0);
	EXPECT_EQ(rec.max, 1u);
	EXPECT_EQ(rec.usable_pages, 0u);

	// A hole anywhere refuses the file.
	rec = {};
	rec.max = 100;
	rec.extents = RB_ROOT;
	block_map = { 40, 41, 42, 43, 0, 45, 46, 47 };
	bare_file holed(&bmap_aops, 8192, 10);
	KlogCapture log;
	EXPECT_EQ(swapfile_activate_by_bmap(&rec, &holed.file, &span), -EINVAL);
	EXPECT_TRUE(log.contains("swapon: swapfile has holes")) << log.joined();
	swap_extents_destroy(&rec);
	block_map.clear();
}
