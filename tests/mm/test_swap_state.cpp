// The swap cache and swap-in read-ahead: spaces per 16384 slots, reading
// a slot into the cache (unused slots, shadows), clearing shadows across
// spaces, the window sizes, cluster and memory-area read-ahead over a RAM
// block device, the hit counting, the vma_ra_enabled switch; and the
// callers: faults, mincore and will-need advice bringing pages back.
#include <memory>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include "support/kfs.h"
#include <arch/mmu_context.h>
#include <zelvo/fs.h>
#include "support/kswap.h"
#include "sim/ram_bdev.h"
#include "support/ksysfs.h"
#include <zelvo/err.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmstat.h>
#include <zelvo/xarray.h>
#include <zelvo/backing-dev.h>
#include <string>

namespace {

// Each test builds at most one swap area over a RAM disk, fakes users by writing the use map, and
// looks into the swap cache directly. The read-ahead state is global to the kernel, so SetUp puts
// it back to known values and TearDown restores the settings a test may change.
struct swap_cache : ktest_user_mm {
	std::unique_ptr<ram_bdev> disk;
	struct swap_info_struct *si = nullptr;
	int saved_cluster = 0;

	// The boot task switches to the test's address space: it needs a context id.
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		// The hooks take effect only during the boot, so they are set just when this suite is the
		// first to boot the kernel.
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		ktest_vfs_boot();
		kswap_boot();
	}
	void SetUp() override
	{
		ktest_user_mm::SetUp();
		saved_cluster = page_cluster;
		// Four hits make the first window 4 + 2 = 6, rounded up to 8 slots. Without this reset the
		// windows would depend on the tests that ran before.
		atomic_set(&cluster_ra_hits, 4);
		atomic_set(&cluster_ra_last_window, 0);
		cluster_ra_prev_offset = 0;
	}
	void TearDown() override
	{
		page_cluster = saved_cluster;
		vma_ra_enabled = true;
		// The order matters: the batches and the address space give up their pages first, then the
		// area goes, and the disk last because the area does its I/O on it.
		lru_drain_local();
		ktest_user_mm::TearDown();
		if (si)
			kswap_area_remove(si);
		disk.reset();
	}
	// An area over a RAM disk; slot n's page holds n in every word.
	void area(unsigned int slots, bool solid = false)
	{
		// Disk sizes count 512-byte sectors, eight to a 4096-byte page.
		disk = std::make_unique<ram_bdev>(MKDEV(8, 0), (u64)slots * 8, solid ? (unsigned int)ram_bdev::NONROT : 0u);
		for (unsigned int s = 0; s < slots; s++)
			for (unsigned int w = 0; w < PAGE_SIZE / 4; w++)
				memcpy(disk->data.data() + (size_t)s * PAGE_SIZE + w * 4, &s, 4);
		si = kswap_area_add({ .slots = slots, .solid = solid, .bdev = &disk->bdev });
	}
	swp_entry_t entry(unsigned long offset) const { return swp_entry(si->type, offset); }
	// Gives slots one user each, as swapped-out pages would.
	void used(unsigned long first, unsigned long last)
	{
		// Only the map bytes change. used_slots and the free counters do not follow, so these
		// slots have users without having been allocated.
		for (unsigned long o = first; o <= last; o++)
			si->use_map[o] = 1;
	}
	bool cached(unsigned long offset) const
	{
		// The index is the slot's offset in the area, not within its space. A value entry is a
		// shadow left by an evicted folio and does not count as cached.
		void *e = xa_load(&swap_cache_space_of(entry(offset))->i_pages, offset);
		return e && !xa_is_value(e);
	}
	std::vector<unsigned long> cached_slots(unsigned long first, unsigned long last) const
	{
		std::vector<unsigned long> v;
		for (unsigned long o = first; o <= last; o++)
			if (cached(o))
				v.push_back(o);
		return v;
	}
	// Drops what the cache holds for the slots (their users stay).
	void drop_cached(unsigned long first, unsigned long last)
	{
		for (unsigned long o = first; o <= last; o++) {
			// The look-up returns the folio with a reference, dropped at the end of the loop.
			struct folio *folio = swap_cache_lookup_folio(entry(o), nullptr, 0);
			if (!folio)
				continue;
			// The lock waits for a read that is still running, and write-back must have ended too
			// before the folio may leave the cache.
			folio_lock(folio);
			folio_wait_writeback(folio);
			page_flag_clear(&folio->page, PG_dirty);
			// Isolation adds a reference that is not needed beyond taking the folio off its list,
			// so it is dropped at once.
			bool isolated = folio_isolate_from_lru(folio);
			if (isolated)
				put_page(&folio->page);
			// Gives back the cache's claim on the slot as well: the byte goes from 1 |
			// SWAP_HAS_CACHE to 1.
			swap_cache_delete_folio(folio);
			folio_unlock(folio);
			put_page(&folio->page);
		}
	}
	static unsigned long event(enum vm_event_item item) { return vm_event_states.event[item]; }
};

} // namespace

/* ---- Spaces, insertion and shadows ----------------------------------------- */

TEST_F(swap_cache, slots_past_16384_live_in_a_second_space)
{
	// Slots 0 to 16383 fill the first space, so 16385 slots need a second one for a single slot,
	// 16384.
	area(16385);
	ASSERT_EQ(swap_cache_space_count[si->type], 2u);
	EXPECT_EQ(swap_cache_space_of(entry(16383)), &swap_cache_spaces[si->type][0]);
	EXPECT_EQ(swap_cache_space_of(entry(16384)), &swap_cache_spaces[si->type][1]);

	used(16384, 16384);
	bool allocated;
	struct page *page = swap_cache_read_async_locked(entry(16384), GFP_KERNEL, nullptr, 0, &allocated);
	ASSERT_NE(page, nullptr);
	EXPECT_TRUE(allocated);
	EXPECT_TRUE(page_flag_test(page, PG_locked)) << "the caller starts the read";
	EXPECT_EQ(xa_load(&swap_cache_spaces[si->type][1].i_pages, 16384), page_folio(page));
	EXPECT_EQ(xa_load(&swap_cache_spaces[si->type][0].i_pages, 16384), nullptr);
	EXPECT_EQ(swap_cache_spaces[si->type][1].nrpages, 1u);
	// The byte holds the user that used() gave it and the claim of the new cache entry side by
	// side.
	EXPECT_EQ(si->use_map[16384], 1 | SWAP_HAS_CACHE);
	// The folio came back locked and without data. Reading it fills the page and unlocks it,
	// without which drop_cached would wait for the lock forever.
	swap_read_folio(page_folio(page), true, nullptr);
	u32 word;
	memcpy(&word, page_address(page), 4);
	EXPECT_EQ(word, 16384u) << "the slot's data";
	put_page(page);
	drop_cached(16384, 16384);
	EXPECT_EQ(si->use_map[16384], 1) << "the cache's claim went with the folio";
}

TEST_F(swap_cache, an_unused_slot_is_not_read_while_slot_caches_are_on)
{
	area(1024);
	struct page *holder = alloc_page(GFP_KERNEL);
	// With 1024 slots free the slot caches switch on and take a batch from the area. One slot is
	// handed out and the following ones wait in the cache with no user.
	swp_entry_t first = swap_slot_alloc_for_folio(page_folio(holder));
	ASSERT_TRUE(first.val);
	ASSERT_TRUE(swap_slot_cache_in_use());
	// The next slot waits in this CPU's slot cache: claimed, count 0.
	swp_entry_t idle = swp_entry(si->type, swp_offset(first) + 1);
	ASSERT_EQ(si->use_map[swp_offset(idle)], SWAP_HAS_CACHE);

	// The page counter shows that the unused slot is noticed before a page is allocated, not
	// after.
	long free_before = global_zone_page_state(NR_FREE_PAGES);
	bool allocated = true;
	EXPECT_EQ(swap_cache_read_async_locked(idle, GFP_KERNEL, nullptr, 0, &allocated), nullptr);
	EXPECT_FALSE(allocated);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free_before) << "no page taken";
	EXPECT_FALSE(cached(swp_offset(idle)));
	swap_slots_release(&first, 1);
	__free_page(holder);
}

TEST_F(swap_cache, a_shadow_found_at_insertion_is_one_refault)
{
	area(64);
	used(5, 5);
	struct address_space *space = swap_cache_space_of(entry(5));
	void *shadow = xa_mk_value(0x1234);
	// Plants a shadow as if the slot's folio had been evicted earlier. Its value is made up; what
	// counts is that insertion finds a value entry there.
	xa_store(&space->i_pages, 5, shadow, GFP_KERNEL);
	EXPECT_EQ(swap_cache_shadow_get(entry(5)), shadow);

	long refaults = global_node_page_state(WORKINGSET_REFAULT_ANON);
	bool allocated;
	struct page *page = swap_cache_read_async_locked(entry(5), GFP_KERNEL, nullptr, 0, &allocated);
	ASSERT_NE(page, nullptr);
	EXPECT_EQ(global_node_page_state(WORKINGSET_REFAULT_ANON) - refaults, 1);
	EXPECT_TRUE(cached(5)) << "the folio replaced the shadow";
	// The look-up for shadows returns nothing once a folio is in the slot's place.
	EXPECT_EQ(swap_cache_shadow_get(entry(5)), nullptr);
	swap_read_folio(page_folio(page), true, nullptr);
	put_page(page);

	// Found again: no second insertion, no second refault.
	page = swap_cache_read_async_locked(entry(5), GFP_KERNEL, nullptr, 0, &allocated);
	EXPECT_FALSE(allocated);
	EXPECT_EQ(global_node_page_state(WORKINGSET_REFAULT_ANON) - refaults, 1);
	put_page(page);
	drop_cached(5, 5);
}

TEST_F(swap_cache, clearing_shadows_spans_spaces_and_leaves_folios)
{
	area(16400);
	// Fills both sides of the space boundary at 16384 with shadows. Each one holds its own index,
	// so a later look-up can tell which entry survived.
	for (unsigned long o = 16378; o <= 16392; o++)
		xa_store(&swap_cache_space_of(entry(o))->i_pages, o, xa_mk_value(o), GFP_KERNEL);
	used(16382, 16382);
	used(16386, 16386);
	struct address_space *s0 = swap_cache_space_of(entry(16382)), *s1 = swap_cache_space_of(entry(16386));
	// The made-up shadows have to go before folios are read into these two slots, or the insertion
	// would take them for real refaults.
	xa_erase(&s0->i_pages, 16382);
	xa_erase(&s1->i_pages, 16386);
	bool allocated;
	struct page *a = swap_cache_read_async_locked(entry(16382), GFP_KERNEL, nullptr, 0, &allocated);
	struct page *b = swap_cache_read_async_locked(entry(16386), GFP_KERNEL, nullptr, 0, &allocated);
	ASSERT_TRUE(a && b);

	// Both ends belong to the range: 16380 and 16390 are cleared, 16379 and 16391 stay.
	swap_cache_shadows_clear(si->type, 16380, 16390);
	for (unsigned long o = 16378; o <= 16392; o++) {
		void *e = xa_load(&swap_cache_space_of(entry(o))->i_pages, o);
		if (o == 16382 || o == 16386)
			EXPECT_FALSE(!e || xa_is_value(e)) << o;
		else if (o < 16380 || o > 16390)
			EXPECT_EQ(e, xa_mk_value(o)) << o << " is outside the range";
		else
			EXPECT_EQ(e, nullptr) << o;
	}
	// The two folios are still locked from their insertion. Reading them unlocks them for
	// drop_cached.
	swap_read_folio(page_folio(a), true, nullptr);
	swap_read_folio(page_folio(b), true, nullptr);
	put_page(a);
	put_page(b);
	drop_cached(16382, 16386);
	// These shadows lay outside the cleared range and are still in the spaces, so they are erased
	// by hand before the area goes.
	for (unsigned long o : { 16378, 16379, 16391, 16392 })
		xa_erase(&swap_cache_space_of(entry(o))->i_pages, o);
}

/* ---- Read-ahead ---------------------------------------------------------------- */

TEST_F(swap_cache, window_sizes)
{
	// The window is hits + 2 rounded up to a power of two, for instance 7 + 2 = 9 gives 16.
	// Without hits it is 2 next to the last offset and 1 elsewhere. The result is capped by the
	// maximum and is at least half the previous window, so 8 can only fall to 4.
	struct {
		unsigned long prev, cur;
		unsigned int hits, max, prev_win, want;
		const char *what;
	} cases[] = {
		{ 0, 100, 4, 8, 0, 8, "a first fault (hits read as 4)" },
		{ 10, 11, 0, 8, 0, 2, "one above the last, no hits" },
		{ 11, 10, 0, 8, 0, 2, "one below the last, no hits" },
		{ 10, 30, 0, 8, 0, 1, "far away, no hits" },
		{ 10, 30, 0, 8, 8, 4, "never below half the last window" },
		{ 10, 30, 1, 8, 0, 4, "three rounds up to four" },
		{ 10, 30, 30, 8, 0, 8, "capped by the maximum" },
		{ 10, 30, 7, 32, 0, 16, "nine rounds up to sixteen" },
	};
	for (auto &c : cases)
		EXPECT_EQ(swap_ra_window(c.prev, c.cur, c.hits, c.max, c.prev_win), c.want) << c.what;
}

TEST_F(swap_cache, cluster_read_ahead_reads_the_aligned_block_without_the_header)
{
	area(64);
	used(1, 20);
	// 1 << 3 gives blocks of eight slots. Slot 3 lies in the block 0 to 7, and slot 0 is the
	// header, so slots 1 to 7 are read: the faulting one and six ahead.
	page_cluster = 3;
	unsigned long ra = event(SWAP_RA);
	struct page *page = swap_readahead_cluster(entry(3), GFP_KERNEL, nullptr);
	ASSERT_NE(page, nullptr);
	// Read-ahead returns with the read perhaps still running. Taking the lock waits for its end,
	// and only then does PG_uptodate say anything.
	folio_lock(page_folio(page));
	EXPECT_TRUE(page_flag_test(page, PG_uptodate));
	folio_unlock(page_folio(page));
	EXPECT_EQ(cached_slots(0, 20), (std::vector<unsigned long>{ 1, 2, 3, 4, 5, 6, 7 }));
	EXPECT_EQ(event(SWAP_RA) - ra, 6u) << "the faulting slot is no read-ahead";
	EXPECT_FALSE(folio_test_readahead(page_folio(page)));
	put_page(page);

	// Using a read-ahead page counts a hit, once.
	unsigned long hits = event(SWAP_RA_HIT);
	// The first look-up of a page that was read ahead clears its mark and counts the hit. The
	// second finds no mark and counts nothing.
	struct folio *f = swap_cache_lookup_folio(entry(5), nullptr, 0);
	ASSERT_NE(f, nullptr);
	put_page(&f->page);
	f = swap_cache_lookup_folio(entry(5), nullptr, 0);
	put_page(&f->page);
	EXPECT_EQ(event(SWAP_RA_HIT) - hits, 1u);
	// Sizing the window used up the 4 hits from SetUp, so only the hit on slot 5 is left.
	EXPECT_EQ(atomic_read(&cluster_ra_hits), 1);
	drop_cached(1, 20);
}

TEST_F(swap_cache, cluster_read_ahead_stops_at_the_area_end_and_page_cluster_0_reads_one)
{
	// The last slot is 12. Slot 10 belongs to the block 8 to 15, which is cut off after 12.
	area(13);
	used(1, 12);
	page_cluster = 3;
	struct page *page = swap_readahead_cluster(entry(10), GFP_KERNEL, nullptr);
	ASSERT_NE(page, nullptr);
	put_page(page);
	EXPECT_EQ(cached_slots(0, 12), (std::vector<unsigned long>{ 8, 9, 10, 11, 12 })) << "max is 13";
	drop_cached(1, 12);

	// The largest window is now 1 << 0 = 1, which leaves the faulting slot alone.
	page_cluster = 0;
	page = swap_readahead_cluster(entry(4), GFP_KERNEL, nullptr);
	ASSERT_NE(page, nullptr);
	put_page(page);
	EXPECT_EQ(cached_slots(0, 12), (std::vector<unsigned long>{ 4 }));
	drop_cached(1, 12);
}

// Area-based read-ahead over page-table entries holding slots 1.. in order.
TEST_F(swap_cache, area_read_ahead_follows_addresses_within_the_area_and_table)
{
	// Read-ahead by address is used only while no rotating device is swapped on, hence the
	// solid-state disk and the check of nr_rotate_swap.
	area(64, true);
	ASSERT_EQ(atomic_read(&nr_rotate_swap), 0);
	used(1, 40);
	page_cluster = 3;
	// 16 pages, the last 8 of one 4 MiB table and the first 8 of the next.
	unsigned long base = 0x10400000 - 8 * PAGE_SIZE;
	// 0x10400000 is a multiple of 4 MiB, so the first eight pages end one page table and the rest
	// start the next.
	struct vm_area_struct *a = ktest_map_fixed(mm, base, 16 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	ASSERT_NE(a, nullptr);
	ASSERT_EQ(anon_vma_prepare_area(a), 0);
	spinlock_t *ptl;
	for (unsigned long i = 0; i < 16; i++) {
		// Page i holds slot i + 1, since slot 0 is the header. The expected slot lists below are
		// one higher than the page numbers.
		pte_t *pte = pte_lookup_or_alloc_locked(mm, base + i * PAGE_SIZE, &ptl);
		ASSERT_NE(pte, nullptr);
		*pte = swp_entry_to_pte(entry(1 + i));
		spin_unlock(ptl);
	}
	auto fault_at = [&](unsigned long i) {
		struct vm_fault vmf = {};
		vmf.area = a;
		vmf.address = base + i * PAGE_SIZE;
		// The read-ahead looks at neighbouring entries in the faulting page's own table, so the
		// fault has to bring that table's directory entry.
		vmf.dir_entry = pmd_offset_of(mm, vmf.address);
		struct page *page = swap_readahead_for_fault(entry(1 + i), GFP_KERNEL, &vmf);
		EXPECT_NE(page, nullptr);
		if (page)
			put_page(page);
	};

	// A first fault (window 8, centred) at page 6: pages 3..10 would be read,
	// but the table ends after page 7.
	fault_at(6);
	// A window of 8 around page 6 starts three pages before it and covers 3 to 10. Cut at the
	// table's end, pages 3 to 7 are left, which are slots 4 to 8.
	EXPECT_EQ(cached_slots(1, 40), (std::vector<unsigned long>{ 4, 5, 6, 7, 8 }));
	// The area remembers the full window of 8, not the five pages that were actually read.
	EXPECT_EQ(SWAP_RA_WIN(a->swap_ra_state), 8u);
	EXPECT_EQ(SWAP_RA_HITS(a->swap_ra_state), 0u);
	drop_cached(1, 40);

	// page_cluster 0: the faulting page alone.
	page_cluster = 0;
	fault_at(12);
	EXPECT_EQ(cached_slots(1, 40), (std::vector<unsigned long>{ 13 }));
	drop_cached(1, 40);

	// The area's end bounds the window too: from page 14 moving up.
	page_cluster = 3;
	// The state says the last fault was at page 13, so page 14 looks like a walk upwards and
	// nothing below it is read. The area ends after page 15, which leaves slots 15 and 16.
	a->swap_ra_state = SWAP_RA_STATE(base + 13 * PAGE_SIZE, 0, 4);
	fault_at(14);
	EXPECT_EQ(cached_slots(1, 40), (std::vector<unsigned long>{ 15, 16 }));
	drop_cached(1, 40);

	// The entries are cleared by hand so that no swap entry is left in the page tables when the
	// address space is torn down.
	for (unsigned long i = 0; i < 16; i++) {
		pte_t *pte = pte_lookup_or_alloc_locked(mm, base + i * PAGE_SIZE, &ptl);
		*pte = 0;
		spin_unlock(ptl);
	}
}

TEST_F(swap_cache, vma_ra_enabled_file)
{
	// Another test may have created the directory already, and creating it twice would fail. The
	// static flag below does the same for the swap directory if this test is repeated.
	if (!mm_kobj)
		ASSERT_EQ(mm_sysfs_init(), 0);
	static bool made;
	if (!made) {
		ASSERT_EQ(swap_sysfs_init(), 0);
		made = true;
	}
	std::string dir;
	// The directory's place depends on whether the kernel's own directory existed when it was
	// made, so both paths are tried.
	for (const char *d : { "kernel/mm/swap/", "mm/swap/" }) {
		if (ksysfs_node((std::string(d) + "vma_ra_enabled").c_str()))
			dir = d;
	}
	ASSERT_FALSE(dir.empty());
	std::string file = dir + "vma_ra_enabled";
	EXPECT_EQ(ksysfs_read(file.c_str()), "true\n");
	// A write that is accepted returns the number of bytes it consumed, with the newline: 1 for
	// "0" and 2 for "y\n".
	EXPECT_EQ(ksysfs_write(file.c_str(), "0"), 1);
	EXPECT_FALSE(vma_ra_enabled);
	EXPECT_EQ(ksysfs_read(file.c_str()), "false\n");
	EXPECT_EQ(ksysfs_write(file.c_str(), "maybe"), -EINVAL);
	EXPECT_FALSE(vma_ra_enabled) << "a refused write changes nothing";
	EXPECT_EQ(ksysfs_write(file.c_str(), "y\n"), 2);
	EXPECT_TRUE(vma_ra_enabled);
}

// A tmpfs page that is cached but no longer mapped here still counts as in core.
TEST_F(swap_cache, mincore_sees_cached_tmpfs_pages)
{
	struct vm_area_struct *a = map(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
	ASSERT_NE(a, nullptr);
	// mincore writes its result to user memory, so the test needs a mapped page apart from the
	// range it asks about.
	struct vm_area_struct *scratch = map(0x80000, PAGE_SIZE);
	ASSERT_NE(scratch, nullptr);
	u8 byte = 1;
	// Writing one byte faults the first page in and leaves the second untouched.
	ASSERT_EQ(copy_to_user((void __user *)uaddr(0), &byte, 1), 0u);
	// Drops the page from the page table only. The mapping is shared, so the page stays in the
	// tmpfs file's cache.
	ASSERT_EQ(madvise_range(mm, uaddr(0), 2 * PAGE_SIZE, ADV_DROP), 0);
	unsigned char __user *uvec = (unsigned char __user *)uaddr(0x80000);
	ASSERT_EQ(sys_mincore_entry(uaddr(0), 2 * PAGE_SIZE, uvec), 0);
	// Filled with 9, a value mincore does not return here, so an entry that was not written would
	// show.
	unsigned char vec[2] = { 9, 9 };
	ASSERT_EQ(copy_from_user(vec, uvec, 2), 0u);
	EXPECT_EQ(vec[0], 1) << "in the file's page cache";
	EXPECT_EQ(vec[1], 0) << "never touched";
}
