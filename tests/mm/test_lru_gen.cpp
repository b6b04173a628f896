// The multi-generation LRU: generations and aging with the classic
// counters kept in step, folio placement, the mode switch, the initial
// priority and the minimum age; eviction's type and tier choice,
// protection, the second pass and the aging budget; look-around through
// the reverse map on a hand-made address space, the address-space list
// and walk buffers; mlock with the generations on; the control files and
// the debug file's commands.
#include <vector>
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kfs.h"
#include "support/kmm.h"
#include "support/ksysfs.h"
#include <zelvo/lru_gen.h>
#include <zelvo/swap.h>
#include <zelvo/rmap.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/pgtable.h>
#include <zelvo/vmstat.h>
#include <zelvo/memcontrol.h>
#include <zelvo/backing-dev.h>
#include <zelvo/jiffies.h>
#include <zelvo/errno.h>


// Drives the generation lists on node 0's vector, the one used without a cgroup. The fixture
// resets it before each test to sequences 0 to 3 with empty lists; folio() then places pages
// according to their flags, and the test ages, isolates or evicts and compares sequences, per-slot
// page counts and the classic node counters. Index 0 of a per-type array is the anonymous side and
// index 1 the file side. Swap space, swappiness and minimum age are globals, which TearDown() puts
// back for the next test.
static struct pglist_data *node0() { return NODE_DATA(0); }
static struct lruvec *vec() { return memcg_lruvec(nullptr, node0()); }
// Relies on the node counters following NR_INACTIVE_ANON in the same order as enum lru_list; a
// reordering of either enum would make this read the wrong counter.
static long kind_count(enum lru_list lru)
{
	return node_page_state(node0(), (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru));
}
static long evictable_total()
{
	return kind_count(LRU_INACTIVE_ANON) + kind_count(LRU_ACTIVE_ANON) + kind_count(LRU_INACTIVE_FILE) +
	       kind_count(LRU_ACTIVE_FILE);
}
static int slot(unsigned long seq) { return (int)(seq % LRU_GEN_SLOTS); }

static struct reclaim_request request(int priority = DEF_PRIORITY)
{
	struct reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	rr.allow_writepage = 1;
	rr.allow_unmap = 1;
	rr.allow_swap = 1;
	rr.priority = (s8)priority;
	rr.highest_zone = ZONE_MOVABLE;
	return rr;
}

// A fresh vector with the generation lists on, and folios made on it.
struct lru_gen : ::testing::Test {
	std::vector<struct folio *> made;
	struct lru_gen_state *g = nullptr;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_process_boot();
	}
	void SetUp() override
	{
		lru_drain_local();
		lru_gen_switch(true);
		// Must hold before the setup call below, which starts the vector afresh: a folio still
		// linked at that point would be lost from its list.
		for (auto &s : vec()->gen.gen_lists)
			for (auto &t : s)
				for (auto &l : t)
					ASSERT_TRUE(list_empty(&l));
		lru_gen_setup_lruvec(vec());
		g = &vec()->gen;
	}
	void TearDown() override
	{
		for (auto *f : made)
			release(f);
		lru_gen_switch(false);
		atomic_long_set(&nr_swap_pages, 0);
		vm_swappiness = 60;
		min_ttl_jiffies = 0;
	}
	// A folio with the flags, put on the vector (at the tail when reclaiming).
	struct folio *folio(std::initializer_list<int> flags = {}, bool reclaiming = false)
	{
		struct page *p = alloc_page(GFP_KERNEL);
		// The flags go on before the folio is listed, because the insertion reads them to choose
		// the generation.
		for (int f : flags)
			page_flag_set(p, f);
		made.push_back(page_folio(p));
		spin_lock_irq(&vec()->lock);
		page_flag_set(p, PG_lru);
		if (reclaiming)
			lru_list_add_folio_tail(vec(), page_folio(p));
		else
			lru_list_add_folio(vec(), page_folio(p));
		spin_unlock_irq(&vec()->lock);
		return page_folio(p);
	}
	static void release(struct folio *folio)
	{
		struct page *p = &folio->page;
		if (page_flag_test(p, PG_lru)) {
			spin_lock_irq(&vec()->lock);
			page_flag_clear(p, PG_lru);
			lru_list_del_folio(vec(), folio);
			spin_unlock_irq(&vec()->lock);
		}
		for (int f : { PG_active, PG_unevictable, PG_swapbacked, PG_swapcache, PG_mlocked, PG_workingset,
			       PG_referenced, PG_reclaim, PG_dirty })
			page_flag_clear(p, f);
		// The generation and reference bits live in the page's flags word and have to be gone
		// before the page goes back to the allocator.
		p->flags &= ~(LRU_REFS_MASK | LRU_GEN_MASK);
		put_page(p);
	}
	// Adds up the first two zone indexes of one generation and type. Sequence 4 reads slot 0, so
	// an old sequence number shows whichever generation now uses its slot.
	long pages(unsigned long seq, int type) { return g->gen_pages[slot(seq)][type][0] + g->gen_pages[slot(seq)][type][1]; }
	// Isolates under the lock; the type taken out.
	unsigned long isolate(struct reclaim_request *rr, int swappiness, struct list_head *list, int *type)
	{
		spin_lock_irq(&vec()->lock);
		unsigned long n = lru_gen_isolate(vec(), rr, swappiness, list, type);
		spin_unlock_irq(&vec()->lock);
		return n;
	}
	void put_back(struct list_head *list)
	{
		spin_lock_irq(&vec()->lock);
		lru_return_batch(vec(), list);
		spin_unlock_irq(&vec()->lock);
		EXPECT_TRUE(list_empty(list));
	}
};

/* ---- Generations, placement and aging -------------------------------------------- */

TEST_F(lru_gen, one_aging_retires_the_oldest_generation_and_opens_the_next_slot)
{
	EXPECT_EQ(g->newest_seq, 3u);
	EXPECT_EQ(g->oldest_seq[0], 0u);
	EXPECT_EQ(g->oldest_seq[1], 0u);
	atomic_long_set(&nr_swap_pages, 64);
	struct folio *file = folio({}, true), *anon = folio({ PG_swapbacked, PG_swapcache }, true);
	struct folio *young_anon = folio({ PG_swapbacked });
	ASSERT_EQ(folio_lru_gen(file), 0);
	ASSERT_EQ(folio_lru_gen(anon), 0);
	ASSERT_EQ(folio_lru_gen(young_anon), 2);
	long active_anon = kind_count(LRU_ACTIVE_ANON), inactive_anon = kind_count(LRU_INACTIVE_ANON);
	long total = evictable_total();

	ktest_tick(5);
	ASSERT_TRUE(lru_gen_try_age(vec(), true));
	// Four generations fill all four slots, so sequence 4 can open only once slot 0 is empty. Both
	// sides give up generation 0, and its folios move on to generation 1.
	EXPECT_EQ(g->newest_seq, 4u);
	EXPECT_EQ(g->oldest_seq[0], 1u);
	EXPECT_EQ(g->oldest_seq[1], 1u);
	EXPECT_EQ(folio_lru_gen(file), 1);
	EXPECT_EQ(folio_lru_gen(anon), 1);
	EXPECT_EQ(pages(1, 1), 1);
	EXPECT_EQ(pages(0, 1), 0);
	EXPECT_EQ(g->birth[0], jiffies) << "generation 4 opened in slot 0";
	// Generation 2 stopped being one of the two youngest.
	EXPECT_EQ(kind_count(LRU_ACTIVE_ANON), active_anon - 1);
	// The two youngest generations count as active. They were 3 and 2 and are now 4 and 3, so
	// young_anon in generation 2 changes sides in the counters without moving between lists.
	EXPECT_EQ(kind_count(LRU_INACTIVE_ANON), inactive_anon + 1);
	EXPECT_EQ(evictable_total(), total);
	EXPECT_EQ(vec()->walk_state.walk_seq, 3u);

	// An aging pass already recorded for this youngest generation is not repeated.
	vec()->walk_state.walk_seq = g->newest_seq;
	EXPECT_FALSE(lru_gen_try_age(vec(), true));
	EXPECT_EQ(g->newest_seq, 4u);
}

TEST_F(lru_gen, anonymous_generations_are_not_moved_without_swap)
{
	struct folio *anon = folio({ PG_swapbacked, PG_swapcache }, true);
	ASSERT_TRUE(lru_gen_try_age(vec(), false));
	// The oldest sequence advances even though the folio was not moved. Its slot 0 now belongs to
	// sequence 4, so an unswappable folio ends up among the youngest.
	EXPECT_EQ(g->oldest_seq[0], 1u);
	EXPECT_EQ(folio_lru_gen(anon), 0) << "left in the slot that now holds the youngest";
}

TEST_F(lru_gen, placement)
{
	struct {
		// With sequences 0 to 3, an active folio goes to 3. Anonymous pages outside the swap
		// cache, and pages marked for reclaim but still dirty or under writeback, go to 2. Others
		// go to 1, or to the oldest, 0, when inserted for reclaim. If the file side starts at 1,
		// only three generations exist and the oldest itself is used.
		std::initializer_list<int> flags;
		bool reclaiming;
		unsigned long oldest_file;
		int seq; // -1: declined
	} cases[] = {
		{ { PG_active }, false, 0, 3 },
		{ { PG_swapbacked }, false, 0, 2 },
		{ { PG_swapbacked, PG_swapcache }, false, 0, 1 },
		{ { PG_reclaim, PG_dirty }, false, 0, 2 },
		{ { PG_reclaim, PG_writeback }, false, 0, 2 },
		{ {}, false, 0, 1 },
		{ {}, true, 0, 0 },
		{ {}, false, 1, 1 }, // three generations: the oldest
		{ { PG_unevictable }, false, 0, -1 },
	};
	for (auto &c : cases) {
		g->oldest_seq[1] = c.oldest_file;
		g->oldest_seq[0] = 0;
		struct page *p = alloc_page(GFP_KERNEL);
		struct folio *f = page_folio(p);
		for (int fl : c.flags)
			page_flag_set(p, fl);
		spin_lock_irq(&vec()->lock);
		bool taken = lru_gen_insert_folio(vec(), f, c.reclaiming);
		int gen = folio_lru_gen(f);
		bool active_after = page_flag_test(p, PG_active);
		// Taken off again within the same lock hold, so that the next case can change oldest_seq
		// on an empty vector.
		if (taken)
			lru_gen_remove_folio(vec(), f, true);
		spin_unlock_irq(&vec()->lock);
		EXPECT_EQ(taken, c.seq >= 0) << c.seq;
		EXPECT_EQ(gen, c.seq >= 0 ? slot((unsigned long)c.seq) : -1) << c.seq;
		if (taken)
			EXPECT_FALSE(active_after) << "the active flag goes into the generation";
		for (int fl : c.flags)
			page_flag_clear(p, fl);
		page_flag_clear(p, PG_active);
		put_page(p);
	}
	g->oldest_seq[1] = 0;

	// A vector not using the generation lists declines everything.
	g->active = false;
	struct page *p = alloc_page(GFP_KERNEL);
	spin_lock_irq(&vec()->lock);
	EXPECT_FALSE(lru_gen_insert_folio(vec(), page_folio(p), false));
	spin_unlock_irq(&vec()->lock);
	g->active = true;
	put_page(p);
}

TEST_F(lru_gen, switching_off_and_on_moves_every_folio_and_keeps_the_totals)
{
	std::vector<struct folio *> fs = { folio(), folio({ PG_active }), folio({ PG_swapbacked }), folio({}, true) };
	long total = evictable_total();
	long young_file = kind_count(LRU_ACTIVE_FILE);

	lru_gen_switch(false);
	EXPECT_FALSE(lru_gen_enabled());
	for (auto *f : fs)
		EXPECT_EQ(folio_lru_gen(f), -1);
	EXPECT_EQ(evictable_total(), total);
	EXPECT_EQ(kind_count(LRU_ACTIVE_FILE), young_file) << "the young generations became the active list";
	EXPECT_FALSE(list_empty(&vec()->lists[LRU_INACTIVE_FILE]));

	lru_gen_switch(true);
	for (auto *f : fs)
		EXPECT_GE(folio_lru_gen(f), 0);
	EXPECT_EQ(evictable_total(), total);
	for (int lru = 0; lru < NR_EVICTABLE_LRU_LISTS; lru++)
		EXPECT_TRUE(list_empty(&vec()->lists[lru]));
}

TEST_F(lru_gen, initial_priority)
{
	struct {
		// The priority is the bit length of the reclaimable count, less 1, less the target's
		// base-2 logarithm. For 1 << 16 that is 17 - 1 - 5 = 11. 1 << 10 gives 11 - 1 - 5 = 5,
		// which is raised to 6, half of the default.
		long reclaimable;
		unsigned long target;
		int priority_in, priority_out;
	} cases[] = {
		{ 1000000, 32, 12, 12 }, // 20 - 1 - 5 = 14, clamped
		{ 1 << 16, 32, 12, 11 },
		{ 1 << 10, 32, 12, 6 }, // 5, clamped
		{ 1 << 16, 31, 12, 12 }, // too small a target: left
		{ 1 << 16, 32, 11, 11 }, // not a first pass: left
	};
	long had = kind_count(LRU_INACTIVE_FILE);
	for (auto &c : cases) {
		// Adds just the difference that brings the counter to the wanted value; the original value
		// is put back after the loop.
		mod_node_page_state(node0(), NR_INACTIVE_FILE, c.reclaimable - kind_count(LRU_INACTIVE_FILE));
		struct reclaim_request rr = request(c.priority_in);
		rr.target_pages = c.target;
		lru_gen_initial_priority(node0(), &rr);
		EXPECT_EQ(rr.priority, c.priority_out) << c.reclaimable << " / " << c.target;
	}
	mod_node_page_state(node0(), NR_INACTIVE_FILE, had - kind_count(LRU_INACTIVE_FILE));
}

TEST_F(lru_gen, old_enough_only_strictly_after_the_minimum_age)
{
	folio({}, true);
	// Priority 0 does not scale the vector's size down, so one folio is enough and only the age
	// decides. At priority 1 a single page is halved to nothing, and even an age limit of 0 does
	// not help.
	struct reclaim_request rr = request(0);
	g->birth[0] = jiffies - 10;
	EXPECT_FALSE(lru_gen_old_enough(vec(), &rr, 10)) << "at equality";
	EXPECT_TRUE(lru_gen_old_enough(vec(), &rr, 9));
	rr.priority = 1;
	EXPECT_FALSE(lru_gen_old_enough(vec(), &rr, 0)) << "too small for the priority";
}

/* ---- Eviction and tier control ------------------------------------------------ */

TEST_F(lru_gen, swappiness_decides_the_type_taken)
{
	atomic_long_set(&nr_swap_pages, 64);
	struct folio *file = folio({}, true), *anon = folio({ PG_swapbacked, PG_swapcache }, true);
	for (int swappiness : { 0, 200 }) {
		struct reclaim_request rr = request();
		LIST_HEAD(list);
		int type = -1;
		EXPECT_EQ(isolate(&rr, swappiness, &list, &type), 1u) << swappiness;
		EXPECT_EQ(type, swappiness ? 0 : 1);
		ASSERT_FALSE(list_empty(&list));
		EXPECT_EQ(list_first_entry(&list, struct page, lru), swappiness ? &anon->page : &file->page);
		// The folio goes back before the next round, so that both types are on offer each time and
		// swappiness alone makes the choice.
		put_back(&list);
	}
}

TEST_F(lru_gen, the_controller_takes_the_file_side_while_its_refaults_are_noise)
{
	struct {
		// 31 file refaults are below the threshold of 32 and count as noise, even in the first
		// case, where every evicted file page came back. With 5000 of 10000 refaulting against
		// none on the anonymous side, the choice turns to anonymous pages.
		long anon_refaulted, anon_evicted, file_refaulted, file_evicted;
		int type;
	} cases[] = {
		{ 10000, 10000, 31, 31, 1 },
		{ 0, 10000, 31, 1000, 1 },
		{ 0, 10000, 5000, 10000, 0 }, // file refaults a lot, anonymous not at all
	};
	for (auto &c : cases) {
		lru_gen_setup_lruvec(vec());
		atomic_long_set(&g->refaulted_pages[0][0], c.anon_refaulted);
		atomic_long_set(&g->evicted_pages[0][0], c.anon_evicted);
		atomic_long_set(&g->refaulted_pages[1][0], c.file_refaulted);
		atomic_long_set(&g->evicted_pages[1][0], c.file_evicted);
		int tier = -1;
		EXPECT_EQ(lru_gen_choose_type(vec(), 60, &tier), c.type) << c.file_refaulted;
		EXPECT_GE(tier, 0);
	}
}

TEST_F(lru_gen, tier_comparison_is_exact_beyond_32_bits)
{
	struct {
		unsigned long sp_refaulted, sp_total, pv_refaulted, pv_total;
		int sp_gain, pv_gain;
	} cases[] = {
		{ 0, 0, 31, 0, 1, 2 },
		{ 100000, 100000, 100000, 100000, 200, 200 },
		{ 10, 100000, 100000, 100000, 200, 1 },
		{ 100000, 300000, 90000, 100000, 199, 1 },
		{ 1, 1, 32, 0, 1, 1 },
	};
	for (auto &c : cases) {
		struct tier_ctrl_pos sp = { c.sp_refaulted, c.sp_total, c.sp_gain };
		struct tier_ctrl_pos pv = { c.pv_refaulted, c.pv_total, c.pv_gain };
		// Exact in a long double's 64-bit mantissa for these sizes.
		long double lhs = (long double)c.pv_refaulted * (c.sp_total + 32) * c.sp_gain;
		// Example from the second case: 100000 * 100032 * 200 is about 2.00064e12 on the left and
		// 100001 * 100000 * 200 about 2.00002e12 on the right, so pv is not favoured. Both are far
		// above 32 bits, where a cut-off product could reverse the answer.
		long double rhs = (long double)(c.sp_refaulted + 1) * c.pv_total * c.pv_gain;
		bool want = c.pv_refaulted < 32 || lhs <= rhs;
		EXPECT_EQ(tier_ctrl_favours(&sp, &pv), want) << c.pv_refaulted << " " << c.pv_total;
	}
}

TEST_F(lru_gen, a_folio_with_four_references_is_protected_into_the_next_generation)
{
	struct folio *f = folio({ PG_workingset }, true);
	// The workingset flag and a stored count of 3 together make the four references, which put the
	// folio in tier 2, the second index checked below.
	f->page.flags |= 3UL << LRU_REFS_SHIFT;
	struct reclaim_request rr = request();
	LIST_HEAD(list);
	int type;
	isolate(&rr, 0, &list, &type);
	EXPECT_TRUE(list_empty(&list));
	EXPECT_EQ(folio_lru_gen(f), 1);
	EXPECT_EQ(g->protected_pages[1][2], 1u);
	EXPECT_EQ(folio_lru_refs(f), 0) << "its history starts again";
}

TEST_F(lru_gen, a_folio_kept_for_a_passing_reason_is_retried_once_then_marked_active)
{
	// No mapping to detach it from: every pass keeps it.
	struct folio *f = folio({}, true);
	folio(); // keeps the next generation from being trimmed away
	struct reclaim_request rr = request();
	// The first pass keeps the folio and tries it once more; the second marks it active, which
	// sends it to the youngest generation. Generation 0 is then empty and trimmed. The result adds
	// that trim to the page, while rr.scanned holds the page alone.
	EXPECT_EQ(lru_gen_evict(vec(), &rr, 0), 2u) << "one page, and one generation trimmed";
	EXPECT_EQ(rr.scanned, 1u) << "the first pass's count was taken back";
	EXPECT_EQ(rr.reclaimed, 0u);
	EXPECT_TRUE(page_flag_test(&f->page, PG_lru));
	EXPECT_EQ(folio_lru_gen(f), slot(g->newest_seq)) << "active after the second pass";
}

TEST_F(lru_gen, two_generations_wait_at_the_first_priority_and_age_below_it)
{
	struct reclaim_request rr = request(DEF_PRIORITY);
	// Sequences 2 and 3 leave two generations, both counted as young, so there is nothing to evict
	// before an aging.
	g->oldest_seq[0] = g->oldest_seq[1] = 2;
	EXPECT_EQ(lru_gen_scan_budget(vec(), &rr, false), 0);
	EXPECT_EQ(g->newest_seq, 3u);
	EXPECT_EQ(lru_gen_evict(vec(), &rr, 0), 0u) << "nothing to take with two generations";

	// One priority lower, the same shortage starts an aging: newest_seq goes from 3 to 4, and -1
	// comes back instead of a scan budget.
	rr.priority = DEF_PRIORITY - 1;
	EXPECT_EQ(lru_gen_scan_budget(vec(), &rr, false), -1);
	EXPECT_EQ(g->newest_seq, 4u);
	g->oldest_seq[0] = g->oldest_seq[1] = 3;
	vec()->walk_state.walk_seq = 4;
	EXPECT_EQ(lru_gen_scan_budget(vec(), &rr, false), 0) << "aged once for this sequence already";
	EXPECT_EQ(g->newest_seq, 4u);
}

TEST_F(lru_gen, reclaim_stops_at_its_target_or_once_kswapd_sees_the_zones_balanced)
{
	struct {
		bool kswapd;
		int order;
		unsigned long reclaimed;
		bool raise_watermark, stop;
	} cases[] = {
		{ false, 0, 32, false, true },
		{ false, 0, 31, false, false },
		{ false, 5, 32, false, false }, // an order-5 request wants 64 pages
		{ true, 0, 0, false, true },	// free memory is above every high watermark
		{ true, 0, 0, true, false },
		{ true, 1, 0, false, false },	// higher orders are left to compaction's checks
	};
	struct zone *zone = &node0()->zones[ZONE_NORMAL];
	unsigned long high = zone->watermark[WMARK_HIGH];
	unsigned int saved = current->flags;
	for (auto &c : cases) {
		struct reclaim_request rr = request();
		rr.target_pages = 32;
		rr.order = (s8)c.order;
		rr.reclaimed = c.reclaimed;
		if (c.kswapd)
			current->flags |= TASKF_KSWAPD;
		// Twice the zone's pages can never be free, so the zone is sure to look unbalanced.
		// Watermark and task flags are restored inside the loop, before the next case.
		if (c.raise_watermark)
			zone->watermark[WMARK_HIGH] = zone_managed_pages(zone) * 2;
		EXPECT_EQ(lru_gen_should_stop(vec(), &rr), c.stop) << c.kswapd << " " << c.order << " " << c.reclaimed;
		zone->watermark[WMARK_HIGH] = high;
		current->flags = saved;
	}
}

/* ---- Look-around, address-space lists and walk buffers ------------------------------ */

struct look_around : lru_gen {
	struct mm_struct *mm = nullptr;
	std::vector<struct folio *> mapped;
	void SetUp() override
	{
		lru_gen::SetUp();
		mm = ktest_bare_mm_new();
	}
	void TearDown() override
	{
		ktest_bare_mm_delete(mm);
		rcu_test_end_grace_period();
		lru_gen::TearDown();
	}
	struct vm_area_struct *area(unsigned long start, unsigned long pages, unsigned long extra = 0)
	{
		struct vm_area_struct *a = vm_area_struct_alloc(mm);
		a->start = start;
		a->end = start + pages * PAGE_SIZE;
		a->vm_flags = VM_READ | VM_WRITE | VM_MAYWRITE | extra;
		// The reverse map works out a page's address from this offset and the area's start, so the
		// offset has to match the one rmap_add_new_anon_folio() derives from the address.
		a->page_offset = start >> PAGE_SHIFT;
		EXPECT_EQ(area_tree_link(mm, a), 0);
		EXPECT_EQ(anon_vma_prepare_area(a), 0);
		return a;
	}
	pte_t *entry(unsigned long addr)
	{
		pmd_t *pmd = pmd_offset_of(mm, addr);
		if (!*pmd)
			EXPECT_EQ(pte_table_alloc(mm, pmd), 0);
		return pte_map_nolock(pmd, addr, nullptr);
	}
	// An anonymous folio on the vector mapped young at addr.
	struct folio *young(struct vm_area_struct *a, unsigned long addr)
	{
		struct folio *f = folio({ PG_swapbacked });
		rmap_add_new_anon_folio(f, a, addr);
		// A reference for the page table entry, beside the one from alloc_page() that release()
		// drops.
		get_page(&f->page);
		*entry(addr) = (page_to_pfn(&f->page) << PAGE_SHIFT) | PTE_PRESENT | PTE_USER | PTE_RW | PTE_ACCESSED;
		atomic_long_inc(&mm->rss_counters[MM_ANONPAGES]);
		return f;
	}
	int references(struct folio *f)
	{
		unsigned long flags;
		folio_lock(f);
		int n = folio_count_references(f, true, nullptr, &flags);
		folio_unlock(f);
		return n;
	}
};

TEST_F(look_around, a_young_entry_promotes_its_young_neighbours_within_a_window)
{
	struct {
		// The window is at most 32 pages and reaches 16 to each side of the entry: 40 gives 24 to
		// 56. Near an edge it is shifted rather than shortened, so 3 gives 0 to 32 and 62 gives 32
		// to 64. In the special area only the entry itself loses its accessed bit.
		unsigned long pages, trigger, first, last; // window [first, last) in pages of the area
		unsigned long extra;
	} cases[] = {
		{ 8, 7, 0, 8, 0 },	    // a small area: all of it
		{ 64, 40, 24, 56, 0 },	    // centred on the entry
		{ 64, 3, 0, 32, 0 },	    // cut at the area's start
		{ 64, 62, 32, 64, 0 },	    // and at its end
		{ 8, 2, 2, 3, VM_IO },	    // special areas: nothing
	};
	unsigned long base = 0x400000;
	for (auto &c : cases) {
		struct vm_area_struct *a = area(base, c.pages, c.extra);
		std::vector<struct folio *> fs;
		for (unsigned long i = 0; i < c.pages; i++)
			fs.push_back(young(a, base + i * PAGE_SIZE));
		int newest = slot(g->newest_seq);
		EXPECT_EQ(references(fs[c.trigger]), 1);
		for (unsigned long i = 0; i < c.pages; i++) {
			bool inside = i >= c.first && i < c.last;
			EXPECT_EQ(!(*entry(base + i * PAGE_SIZE) & PTE_ACCESSED), inside) << c.pages << "/" << c.trigger << ": " << i;
			// The folio whose references are counted is left out, since look-around moves its
			// neighbours and not the folio itself.
			if (i != c.trigger)
				EXPECT_EQ(folio_lru_gen(fs[i]) == newest, inside) << c.pages << "/" << c.trigger << ": " << i;
		}
		// Earlier areas stay mapped, so each case gets its own page table and no window can meet
		// another case's entries.
		base += PGDIR_SIZE;
	}
}

TEST_F(look_around, with_a_walk_buffer_the_counts_wait_for_the_flush)
{
	struct vm_area_struct *a = area(0x400000, 4);
	std::vector<struct folio *> fs;
	for (unsigned long i = 0; i < 4; i++)
		fs.push_back(young(a, 0x400000 + i * PAGE_SIZE));
	int newest = slot(g->newest_seq), second = slot(g->newest_seq - 1);
	long before = pages(g->newest_seq, 0);
	struct reclaim_progress rp = {};
	task_set_reclaim_progress(current, &rp);
	struct lru_gen_walk *walk = lru_gen_walk_attach(nullptr, true);
	ASSERT_NE(walk, nullptr);

	EXPECT_EQ(references(fs[0]), 1);
	EXPECT_EQ(walk->walk_batched, 3);
	// Three neighbours leave the second-youngest generation for the youngest, noted as -3 and +3
	// in the buffer. The folios' own generation bits change at once, so until the flush the
	// vector's counts lag behind them.
	EXPECT_EQ(walk->walk_pending[second][0][0], -3);
	EXPECT_EQ(walk->walk_pending[newest][0][0], 3);
	EXPECT_EQ(folio_lru_gen(fs[1]), newest);
	EXPECT_EQ(pages(g->newest_seq, 0), before) << "not applied yet";
	spin_lock_irq(&vec()->lock);
	lru_gen_walk_flush(vec());
	spin_unlock_irq(&vec()->lock);
	EXPECT_EQ(pages(g->newest_seq, 0), before + 3);
	EXPECT_EQ(walk->walk_batched, 0);

	lru_gen_walk_detach();
	EXPECT_EQ(rp.walk, nullptr);
	task_set_reclaim_progress(current, nullptr);
}

TEST_F(lru_gen, kswapd_keeps_its_embedded_walk_buffer)
{
	struct reclaim_progress rp = {};
	task_set_reclaim_progress(current, &rp);
	EXPECT_EQ(lru_gen_walk_attach(nullptr, false), nullptr) << "none without force";
	unsigned int saved = current->flags;
	current->flags |= TASKF_KSWAPD;
	// kswapd gets the buffer built into its node, without force and without an allocation;
	// detaching only clears the task's pointer to it.
	EXPECT_EQ(lru_gen_walk_attach(node0(), false), &node0()->kswapd_walk);
	lru_gen_walk_detach();
	current->flags = saved;
	EXPECT_EQ(rp.walk, nullptr);
	// Anyone else's is allocated and freed again.
	EXPECT_NE(lru_gen_walk_attach(node0(), true), nullptr);
	lru_gen_walk_detach();
	task_set_reclaim_progress(current, nullptr);
}

TEST_F(lru_gen, removing_an_address_space_moves_the_recorded_positions_off_it)
{
	struct lru_gen_mm_list *list = lru_gen_mm_list_of(nullptr);
	struct lru_gen_walk_state *ws = &vec()->walk_state;
	struct mm_struct *spaces[4];
	for (auto &mm : spaces) {
		mm = ktest_bare_mm_new();
		INIT_LIST_HEAD(&mm->gen_link);
	}
	ws->walk_tail = &list->fifo;
	for (int i = 0; i < 3; i++)
		lru_gen_track_mm(spaces[i]);
	// With nothing pending, walk_tail points at the list head. The first tracked space moves it to
	// itself, and the later two leave it there.
	EXPECT_EQ(ws->walk_tail, &spaces[0]->gen_link) << "the first added since the last aging";

	ws->walk_head = &spaces[1]->gen_link;
	lru_gen_remove_mm(spaces[1]);
	// The head position steps back to the entry before the removed one, here from space 1 to space
	// 0.
	EXPECT_EQ(ws->walk_head, &spaces[0]->gen_link);
	ws->walk_tail = &spaces[0]->gen_link;
	lru_gen_remove_mm(spaces[0]);
	// The tail position steps forward instead: the list held spaces 0 and 2, so 2 is next.
	EXPECT_EQ(ws->walk_tail, &spaces[2]->gen_link);
	EXPECT_TRUE(list_empty(&spaces[0]->gen_link));

	lru_gen_remove_mm(spaces[3]); // never tracked: nothing
	lru_gen_remove_mm(spaces[2]);
	// The positions are cleared before the spaces are deleted, so that the vector keeps no pointer
	// into freed memory.
	ws->walk_head = ws->walk_tail = nullptr;
	for (auto *mm : spaces)
		ktest_bare_mm_delete(mm);
	rcu_test_end_grace_period();
}

TEST_F(lru_gen, mlock_moves_a_folio_to_the_unevictable_list_and_munlock_back)
{
	struct folio *f = folio();
	long unevictable = kind_count(LRU_UNEVICTABLE);
	ASSERT_GE(folio_lru_gen(f), 0);

	mlock_folio_queue(f);
	// mlock_folio_queue() only queues the folio on this CPU; draining the queue is what changes
	// its list.
	lru_drain_local();
	EXPECT_EQ(folio_lru_gen(f), -1);
	EXPECT_TRUE(page_flag_test(&f->page, PG_unevictable));
	EXPECT_EQ(kind_count(LRU_UNEVICTABLE), unevictable + 1);

	munlock_folio_queue(f);
	lru_drain_local();
	EXPECT_FALSE(page_flag_test(&f->page, PG_unevictable));
	EXPECT_GE(folio_lru_gen(f), 0);
	EXPECT_EQ(kind_count(LRU_UNEVICTABLE), unevictable);
}

/* ---- Control files ------------------------------------------------------------------ */

struct lru_gen_files : lru_gen {
	static std::string dir;
	static void SetUpTestSuite()
	{
		lru_gen::SetUpTestSuite();
		if (!mm_kobj)
			ASSERT_EQ(mm_sysfs_init(), 0);
		ASSERT_EQ(lru_gen_setup(), 0);
		for (const char *d : { "kernel/mm/lru_gen/", "mm/lru_gen/" })
			if (ksysfs_node((std::string(d) + "enabled").c_str()))
				dir = d;
		ASSERT_FALSE(dir.empty());
	}
	static std::string read(const char *name) { return ksysfs_read((dir + name).c_str()); }
	static ssize_t write(const char *name, const char *text) { return ksysfs_write((dir + name).c_str(), text); }
	static int run(const char *text)
	{
		// The commands are parsed in a copy, so the parser may write into the text; string
		// literals could not be passed to it directly.
		std::string s(text);
		return (int)lru_gen_run_commands(s.data(), s.size());
	}
};
std::string lru_gen_files::dir;

TEST_F(lru_gen_files, enabled_and_min_ttl_ms)
{
	EXPECT_EQ(read("enabled"), "0x0001\n");
	EXPECT_EQ(write("enabled", "N"), 1);
	EXPECT_EQ(read("enabled"), "0x0000\n");
	EXPECT_FALSE(lru_gen_enabled());
	// Bits beyond the first are accepted but do not show when the file is read back.
	EXPECT_EQ(write("enabled", "0x7"), 3);
	EXPECT_EQ(read("enabled"), "0x0001\n");
	EXPECT_EQ(write("enabled", "n"), 1);
	EXPECT_EQ(write("enabled", "y"), 1);
	EXPECT_TRUE(lru_gen_enabled());
	EXPECT_EQ(write("enabled", "maybe"), -EINVAL);
	EXPECT_TRUE(lru_gen_enabled());

	EXPECT_EQ(write("min_ttl_ms", "15"), 2);
	// A jiffy is 10 ms here and the time is rounded up, so 15 ms becomes 2 jiffies and reads back
	// as 20.
	EXPECT_EQ(min_ttl_jiffies, 2u);
	EXPECT_EQ(read("min_ttl_ms"), "20\n");
	EXPECT_EQ(write("min_ttl_ms", "4294967295"), 10);
	// Dividing by ten would give 429496730 jiffies; the 1073741822 found here is a fixed ceiling
	// used for so large a value.
	EXPECT_EQ(min_ttl_jiffies, 0x3ffffffeu);
	EXPECT_EQ(write("min_ttl_ms", "0x10"), 4);
	EXPECT_EQ(min_ttl_jiffies, 2u);
	EXPECT_EQ(write("min_ttl_ms", "soon"), -EINVAL);
	EXPECT_EQ(min_ttl_jiffies, 2u);
}

TEST_F(lru_gen_files, age_commands)
{
	EXPECT_EQ(run("+ 0 0 2"), 7) << "an older sequence: nothing to do";
	EXPECT_EQ(g->newest_seq, 3u);
	// The last 0 withholds force, and sequences 0 to 3 already fill every slot. The same command
	// without that word succeeds below.
	EXPECT_EQ(run("+ 0 0 3 60 0"), -ERANGE) << "four generations already";
	atomic_long_set(&nr_swap_pages, 64);
	EXPECT_EQ(run("+ 0 0 3"), 7);
	EXPECT_EQ(g->newest_seq, 4u);
	// Commands run one after another, so the second may name sequence 5, which exists only once
	// the first has finished. The result is the length of the whole text.
	EXPECT_EQ(run("+ 0 0 4; + 0 0 5\n"), 17) << "in order";
	EXPECT_EQ(g->newest_seq, 6u);

	struct {
		const char *text;
		int err;
	} bad[] = {
		{ "- 0 0 5", -EINVAL },		// 5 + 2 > 6
		{ "+ 0 0 7", -EINVAL },		// beyond the youngest
		{ "+ 0 1 6", -EINVAL },		// node 1 has no memory
		{ "+ 1 0 6", -EINVAL },		// no such cgroup
		{ "+ 0 0 6 201", -EINVAL },	// swappiness
		{ "+ 0 0 6 60 1 more", -EINVAL }, // a trailing word
		{ "+ 0 0", -EINVAL },		// too few values
		{ "* 0 0 6", -EINVAL },		// no such command
	};
	for (auto &c : bad)
		EXPECT_EQ(run(c.text), c.err) << c.text;
	EXPECT_EQ(g->newest_seq, 6u);
	EXPECT_EQ(run(" , ;"), 4) << "empty pieces are skipped";
}

TEST_F(lru_gen_files, an_evict_command_stops_once_the_generation_is_gone)
{
	struct folio *f = folio({}, true);
	// Swappiness 0: the file side; the folio cannot be freed (no mapping) and ends active.
	EXPECT_EQ(run("- 0 0 0 0 64"), 12);
	EXPECT_EQ(folio_lru_gen(f), slot(g->newest_seq));
}
