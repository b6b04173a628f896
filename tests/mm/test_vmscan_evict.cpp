// Folio eviction: busy folios kept, clean page-cache folios dropped with a
// shadow, dirty ones left to the flushers or written by kswapd through a
// real write-back request, pageout's outcomes and error recording, the
// orphaned folio with clean buffers, a lazily freed page written again,
// and page-out advice reclaiming a caller's own folios.
#include <vector>
#include <map>
#include <tuple>

#include "support/kpagewrite.h"
#include "support/klog.h"
#include "support/kmm.h"
#include <zelvo/swap.h>
#include <zelvo/rmap.h>
#include <zelvo/buffer_head.h>
#include <zelvo/mman.h>
#include <zelvo/vmstat.h>
#include <zelvo/memcontrol.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "../../mm/internal.h"

// Drives the page reclaim code directly: a test builds a folio in a chosen state, isolates it onto
// a private batch, passes the batch to evict_folio_list() and checks what was freed, kept, counted
// or written. In the file-backed fixture, take() moves a folio from its LRU list to the batch,
// run() evicts, kept() looks for survivors and put_back() returns them during teardown. A
// recording writepage copies the request it receives before doing the real test write. Kswapd
// behaviour comes from flagging the current task and node around a call, so no thread is started.
// A second fixture works on page tables filled in by hand.
static struct pglist_data *node0() { return NODE_DATA(0); }
static long node_count(enum node_stat_item item) { return node_page_state(node0(), item); }

static struct reclaim_request direct_request()
{
	struct reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	rr.allow_writepage = 1;
	rr.allow_unmap = 1;
	rr.allow_swap = 1;
	rr.priority = DEF_PRIORITY;
	rr.highest_zone = ZONE_MOVABLE;
	return rr;
}

// The write-back request reclaim hands the file system.
static struct writeback_control seen_wbc;
static int seen_writepages;
static int recording_writepage(struct page *page, struct writeback_control *wbc)
{
	// The request is copied by value because the caller's object need not outlive the call, while
	// the tests inspect it after run() has returned.
	seen_wbc = *wbc;
	seen_writepages++;
	return ktest_pw_writepage(page, wbc);
}
static const struct address_space_operations recording_aops = [] {
	struct address_space_operations ops = ktest_pw_aops;
	ops.writepage = recording_writepage;
	return ops;
}();

// Runs the body as the node's kswapd with dirty folios flagged at the list tails.
template <typename F> static void as_kswapd(F body)
{
	// The whole flags word is put back afterwards, so a flag changed inside the body is undone
	// too. A failed ASSERT in the lambda returns from the lambda alone, and the cleanup below
	// still runs.
	unsigned int saved = current->flags;
	current->flags |= TASKF_KSWAPD;
	set_bit(PGDAT_DIRTY, &node0()->flags);
	body();
	clear_bit(PGDAT_DIRTY, &node0()->flags);
	current->flags = saved;
}

struct evict : ktest_pw_file {
	struct reclaim_request rr = direct_request();
	struct folio_pass_stats stat = {};
	struct list_head list;

	static void SetUpTestSuite()
	{
		ktest_pc_file::SetUpTestSuite();
		ktest_buffer_boot();
		ktest_process_boot();
	}
	void SetUp() override
	{
		ktest_pw_file::SetUp();
		INIT_LIST_HEAD(&list);
		mapping->a_ops = &recording_aops;
		seen_wbc = {};
		seen_writepages = 0;
	}
	void TearDown() override
	{
		// Survivors leave the batch first, while the file behind them still exists: the list head
		// is a member of this fixture, and the base teardown must not meet folios still linked to
		// it.
		put_back();
		ktest_pw_end_in_flight();
		ktest_pw_file::TearDown();
	}
	// Off its list and onto the batch, as a scanner isolates it.
	void take(struct folio *f)
	{
		// A folio just added to the cache may still wait in the processor's local batch. Draining
		// puts it on an LRU list, without which the isolation below would fail.
		lru_drain_local();
		ASSERT_TRUE(folio_isolate_from_lru(f));
		list_add(&f->page.lru, &list);
	}
	unsigned long run() { return evict_folio_list(&list, node0(), &rr, &stat, false); }
	bool kept(struct folio *f)
	{
		// Compares addresses along the batch and never reads through f, so asking about a folio
		// that eviction already freed is fine.
		struct page *p;
		list_for_each_entry(p, &list, lru)
			if (p == &f->page)
				return true;
		return false;
	}
	void put_back()
	{
		while (!list_empty(&list)) {
			auto *f = (struct folio *)list_last_entry(&list, struct page, lru);
			// The same lru link serves the batch and the LRU list, so the folio must be unlinked
			// here before it is returned there.
			list_del(&f->page.lru);
			folio_return_to_lru(f);
		}
		lru_drain_local();
	}
};

TEST_F(evict, a_folio_locked_elsewhere_is_kept_and_not_scanned)
{
	struct folio *f = cache(0);
	take(f);
	// The test itself plays the other lock holder. Eviction passes over the folio without waiting
	// for the lock, which is why even the scanned count stays at zero.
	ASSERT_TRUE(folio_trylock(f));
	EXPECT_EQ(run(), 0u);
	EXPECT_EQ(rr.scanned, 0u);
	EXPECT_TRUE(kept(f));
	EXPECT_EQ(cached(0), f);
	folio_unlock(f);
}

TEST_F(evict, a_clean_unmapped_folio_is_freed_leaving_a_shadow_unless_referenced_elsewhere)
{
	struct folio *f = cache(0), *g = cache(1);
	take(f);
	EXPECT_EQ(run(), 1u);
	EXPECT_EQ(rr.scanned, 1u);
	EXPECT_TRUE(list_empty(&list));
	EXPECT_TRUE(xa_is_value(xa_load(&mapping->i_pages, 0))) << "a shadow entry in its slot";

	take(g);
	// This reference is on top of those held by the cache and the isolation, so the folio cannot
	// be detached from the mapping. It is dropped again before teardown.
	get_page(&g->page);
	EXPECT_EQ(run(), 0u);
	EXPECT_TRUE(kept(g));
	EXPECT_EQ(cached(1), g);
	EXPECT_FALSE(page_flag_test(&g->page, PG_active)) << "kept, not activated";
	put_page(&g->page);
}

TEST_F(evict, a_dirty_file_folio_is_left_to_the_flushers_under_direct_reclaim)
{
	struct folio *f = dirty(0);
	// The node counter outlives a single test, so its change is checked and not its value.
	long immediate = node_count(NR_VMSCAN_IMMEDIATE);
	take(f);
	EXPECT_EQ(run(), 0u);
	EXPECT_TRUE(kept(f));
	EXPECT_TRUE(page_flag_test(&f->page, PG_reclaim));
	EXPECT_TRUE(page_flag_test(&f->page, PG_active));
	// Index 1 counts file folios; the anonymous case at the end of the file checks index 0.
	EXPECT_EQ(stat.activated[1], 1u);
	EXPECT_EQ(stat.dirty, 1u);
	EXPECT_EQ(stat.dirty_unqueued, 1u);
	EXPECT_EQ(node_count(NR_VMSCAN_IMMEDIATE) - immediate, 1);
	// The request allows writepage, yet nothing is written: the running task is not marked as
	// kswapd.
	EXPECT_EQ(seen_writepages, 0);
}

TEST_F(evict, kswapd_writes_a_marked_dirty_folio_and_frees_it_once_clean)
{
	struct folio *f = dirty(0);
	long writes = node_count(NR_VMSCAN_WRITE);
	// Read long ago: a recent access would only let it go clean.
	page_flag_clear(&f->page, PG_referenced);
	take(f);
	// PG_reclaim stands for an earlier pass that already met the folio dirty, the mark the direct
	// reclaim test sees being set. Together with the kswapd task flag and PGDAT_DIRTY it lets the
	// folio be written instead of activated.
	page_flag_set(&f->page, PG_reclaim);
	as_kswapd([&] { EXPECT_EQ(run(), 1u); });
	EXPECT_EQ(stat.written, 1u);
	ASSERT_EQ(seen_writepages, 1);
	EXPECT_EQ(seen_wbc.sync_mode, WB_SYNC_NONE);
	EXPECT_EQ(seen_wbc.nr_to_write, 32);
	EXPECT_EQ(seen_wbc.range_start, 0);
	EXPECT_EQ(seen_wbc.range_end, LLONG_MAX);
	EXPECT_TRUE(seen_wbc.flags & WBC_FOR_RECLAIM);
	EXPECT_EQ(node_count(NR_VMSCAN_WRITE) - writes, 1);
	EXPECT_EQ(mapping->nrpages, 0u) << "written synchronously, then dropped";
}

TEST_F(evict, kswapd_keeps_a_folio_still_under_write_back)
{
	struct folio *f = dirty(0);
	// The write is started but not completed, so written becomes 1 while nothing is freed: the
	// count covers writes handed over, not writes finished.
	ktest_pw.keep_in_flight = true;
	page_flag_clear(&f->page, PG_referenced);
	take(f);
	page_flag_set(&f->page, PG_reclaim);
	as_kswapd([&] { EXPECT_EQ(run(), 0u); });
	EXPECT_EQ(stat.written, 1u);
	EXPECT_TRUE(kept(f));
	EXPECT_TRUE(page_flag_test(&f->page, PG_reclaim)) << "its end of write-back rotates it";
	EXPECT_FALSE(page_flag_test(&f->page, PG_locked));
}

TEST_F(evict, pageout_outcomes)
{
	struct folio *f = dirty(0);
	take(f);
	// pageout() is called here without evict_folio_list() around it, so the test takes the folio
	// lock that the caller would hold.
	folio_lock(f);

	get_page(&f->page);
	EXPECT_EQ(pageout(f, mapping, nullptr), PAGEOUT_KEEP) << "referenced by someone else";
	put_page(&f->page);

	mapping->a_ops = &ktest_pc_aops;
	EXPECT_EQ(pageout(f, mapping, nullptr), PAGEOUT_ACTIVATE) << "no writepage";
	mapping->a_ops = &recording_aops;

	// A failed write is recorded on the mapping for the next fsync to see.
	ktest_pw.errors[0] = -ENOSPC;
	// PAGEOUT_WRITTEN says the folio was handed to writepage, not that the data arrived. The error
	// shows up on the mapping alone.
	EXPECT_EQ(pageout(f, mapping, nullptr), PAGEOUT_WRITTEN);
	EXPECT_TRUE(test_bit(AS_ENOSPC, &mapping->flags));
	EXPECT_NE(mapping->wb_err, 0u);
	EXPECT_FALSE(page_flag_test(&f->page, PG_reclaim)) << "not under write-back: nothing to rotate";

	// The write released the folio lock, so it is taken again for the next call. PAGEOUT_CLEAN
	// leaves the lock held, hence the explicit unlock after it.
	folio_lock(f);
	EXPECT_EQ(pageout(f, mapping, nullptr), PAGEOUT_CLEAN) << "cleaned by the failed write";
	folio_unlock(f);
	mapping->flags &= ~(1UL << AS_ENOSPC);
}

TEST_F(evict, an_orphaned_dirty_folio_with_clean_buffers_is_cleaned_logged_and_freed)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct folio *f = page_folio(page);
	struct buffer_head *bh = alloc_buffer_head(GFP_KERNEL);
	// The buffers of a folio form a ring, and a walk ends when it is back at the first one. A
	// single buffer therefore has to point to itself.
	bh->b_folio_next = bh;
	folio_set_bh(bh, f, 0);
	page->private_ = (unsigned long)bh;
	page_flag_set(page, PG_private);
	// This second reference belongs to the attached buffers; the one from alloc_page() plays the
	// isolation reference. Stripping the buffers takes the count from 2 to 1, as checked below.
	get_page(page);
	page_flag_set(page, PG_dirty);
	page_flag_set(page, PG_reclaim);
	// Linked by hand and not through take(), because this page was never on an LRU list.
	list_add(&page->lru, &list);

	KlogCapture log;
	as_kswapd([&] { EXPECT_EQ(run(), 0u); });
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, LOGLEVEL_INFO);
	EXPECT_EQ(lines[0].text, "vmscan: pageout: orphaned folio");
	EXPECT_FALSE(page_flag_test(page, PG_dirty));
	EXPECT_FALSE(page_flag_test(page, PG_private));
	EXPECT_EQ(page_ref_count(page), 1) << "only the isolation reference is left";

	// Putting it back drops that reference: the folio goes to the free list.
	spin_lock_irq(&node0()->lruvec.lock);
	// Called with the lruvec lock held. A folio whose last reference goes here is left on the
	// batch with a count of zero, and freeing it is up to the caller.
	lru_return_batch(&node0()->lruvec, &list);
	spin_unlock_irq(&node0()->lruvec.lock);
	ASSERT_TRUE(kept(f));
	EXPECT_EQ(page_ref_count(page), 0);
	page_flag_clear(page, PG_reclaim);
	free_unreferenced_page_list(&list);
	// The head is reset so that put_back() in teardown finds an empty batch and not the page just
	// freed.
	INIT_LIST_HEAD(&list);
}

TEST_F(evict, page_out_advice_frees_a_clean_file_page_and_keeps_anonymous_memory_without_swap)
{
	struct mm_struct *mm = mm_struct_alloc(), *saved = current->mm;
	ASSERT_NE(mm, nullptr);
	mm->map_base = 0x40000000;
	const unsigned long file_at = 0x30000000, anon_at = 0x31000000;
	open(&file, FMODE_READ | FMODE_WRITE);
	current->mm = mm;
	down_write(&mm->mmap_lock);
	unsigned long populate;
	EXPECT_EQ(mm_do_mmap(&file, file_at, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0, 0, &populate), file_at);
	EXPECT_EQ(mm_do_mmap(nullptr, anon_at, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
			     0, 0, &populate),
		  anon_at);
	up_write(&mm->mmap_lock);
	// The file page is only read, while the anonymous one needs a write fault: a read could map
	// the shared zero page and leave no folio to reclaim.
	for (auto [addr, flags] : { std::pair{ file_at, 0u }, std::pair{ anon_at, (unsigned int)FF_WRITE } }) {
		down_read(&mm->mmap_lock);
		vm_fault_t r = handle_mm_fault(vma_lookup(mm, addr), addr, flags, nullptr);
		// On FR_RETRY the fault handler has already dropped mmap_lock, so releasing it again would
		// unbalance the lock.
		if (!(r & FR_RETRY))
			up_read(&mm->mmap_lock);
		EXPECT_FALSE(r & FR_ERROR);
	}
	// The space is current only while it is being built: reclaim may yield.
	current->mm = saved;
	lru_drain_local();
	// An anonymous page has no cache slot to look it up by, so its folio is found through the page
	// table entry, before the advice can change that entry.
	struct folio *anon = page_folio(pfn_to_page(pte_pfn(*pte_map_nolock(pmd_offset_of(mm, anon_at), anon_at, nullptr))));
	ASSERT_NE(cached(0), nullptr);

	EXPECT_EQ(madvise_range(mm, file_at, PAGE_SIZE, ADV_PAGE_OUT), 0);
	EXPECT_EQ(cached(0), nullptr) << "unmapped and dropped";
	// The advice returns 0 even when nothing could be reclaimed, so the folio's own state is
	// checked next.
	EXPECT_EQ(madvise_range(mm, anon_at, PAGE_SIZE, ADV_PAGE_OUT), 0);
	lru_drain_local();
	EXPECT_TRUE(folio_mapped(anon)) << "no swap: kept in memory";
	EXPECT_TRUE(page_flag_test(&anon->page, PG_lru)) << "back on its list";

	mmput(mm);
	rcu_test_end_grace_period();
}

// A hand-made address space for folios the reverse map must unmap.
struct evict_mapped : ::testing::Test {
	struct mm_struct *mm = nullptr;
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_process_boot();
	}
	void SetUp() override { mm = ktest_bare_mm_new(); }
	void TearDown() override
	{
		ktest_bare_mm_delete(mm);
		rcu_test_end_grace_period();
	}
};

TEST_F(evict_mapped, a_lazily_freed_page_written_again_counts_as_a_failed_lazy_free)
{
	struct vm_area_struct *a = vm_area_struct_alloc(mm);
	a->start = 0x10000;
	a->end = 0x20000;
	a->vm_flags = VM_READ | VM_WRITE | VM_MAYWRITE;
	// The reverse map turns a page index back into an address through this offset. It is 0x10
	// here; the page at 0x11000 has index 0x11, one page past the start, which gives 0x10000 +
	// 0x1000.
	a->page_offset = a->start >> PAGE_SHIFT;
	ASSERT_EQ(area_tree_link(mm, a), 0);
	ASSERT_EQ(anon_vma_prepare_area(a), 0);
	struct page *page = alloc_page(GFP_KERNEL);
	struct folio *f = page_folio(page);
	rmap_add_new_anon_folio(f, a, 0x11000);
	pmd_t *pmd = pmd_offset_of(mm, 0x11000);
	ASSERT_EQ(pte_table_alloc(mm, pmd), 0);
	// The page table entry written below owns this reference, and the one from alloc_page() plays
	// the isolation reference.
	get_page(page);
	// Written again after the advice: the entry is dirty.
	*pte_map_nolock(pmd, 0x11000, nullptr) = (page_to_pfn(page) << PAGE_SHIFT) | PTE_PRESENT | PTE_USER | PTE_RW | PTE_DIRTY;
	// The entry was stored without a fault, so the resident count that a fault would have raised
	// is raised by hand.
	atomic_long_inc(&mm->rss_counters[MM_ANONPAGES]);
	// An anonymous folio without PG_swapbacked counts as lazily freed. The flag is cleared after
	// the reverse map call, which sets it for a new anonymous folio.
	page_flag_clear(page, PG_swapbacked);

	struct reclaim_request rr = direct_request();
	struct folio_pass_stats stat;
	LIST_HEAD(list);
	list_add(&page->lru, &list);
	EXPECT_EQ(evict_folio_list(&list, node0(), &rr, &stat, false), 0u);
	EXPECT_EQ(stat.unmap_failed, 1u);
	EXPECT_EQ(stat.lazyfree_failed, 1u);
	EXPECT_EQ(stat.activated[0], 1u);
	// Finding the dirty entry gives the folio its swap backing again: it is ordinary anonymous
	// memory once more and stays mapped.
	EXPECT_TRUE(page_flag_test(page, PG_swapbacked));
	EXPECT_TRUE(folio_mapped(f));

	list_del(&page->lru);
	// Drops the isolation reference. The page table's reference still keeps the page alive while
	// its flags are cleared.
	put_page(page);
	page_flag_clear(page, PG_active);
	page_flag_clear(page, PG_dirty);
}
