// The reverse map: anon_vmas at first fault and fork, adoption of an
// anon_vma whose area is gone, the referenced check, cleaning for
// write-back, unmapping (to swap entries too) and migration entries.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include "support/kswap.h"
#include "support/kwarn.h"
#include <zelvo/fs.h>
#include <zelvo/maple_tree.h>
#include <zelvo/mm.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>

// Address spaces made by hand; each area is linked directly.
struct rmap : ::testing::Test {
	// Spaces made through space(), in order of creation; the fixture owns them and TearDown
	// deletes them, so a test must not delete one itself.
	std::vector<struct mm_struct *> spaces;
	struct address_space mapping;
	struct file f = {};
	void SetUp() override
	{
		// Areas made with f join this mapping when they are linked, and a page whose mapping word
		// points here is found through it. mkclean_skips_private_areas depends on that path.
		address_space_init_once(&mapping);
		f.f_mapping = &mapping;
		// The fixture's own reference: the areas' puts never free it.
		atomic_long_set(&f.f_count, 1);
	}
	static void SetUpTestSuite() { ktest_process_boot(); }
	struct mm_struct *space()
	{
		auto *mm = ktest_bare_mm_new();
		spaces.push_back(mm);
		return mm;
	}
	void TearDown() override
	{
		// Spaces go before the grace period ends, so that frees they put off through RCU can run
		// before the next test starts.
		for (auto *mm : spaces)
			ktest_bare_mm_delete(mm);
		rcu_test_end_grace_period();
	}
	// The defaults describe a private writable area. If f is given, the area takes over the
	// caller's reference to it, which is why callers pass get_file(&f).
	struct vm_area_struct *area(struct mm_struct *mm, unsigned long start, unsigned long end,
				    unsigned long flags = VM_READ | VM_WRITE | VM_MAYWRITE, struct file *f = nullptr)
	{
		struct vm_area_struct *a = vm_area_struct_alloc(mm);
		a->start = start;
		a->end = end;
		a->vm_flags = flags;
		a->ops = f ? &vma_dummy_ops : nullptr;
		// An anonymous area is indexed by its own address: start 0x10000 gives page offset 0x10,
		// and address 0x11000 gives 0x11. File areas here start at page 0 of the file, whatever
		// their address.
		a->page_offset = f ? 0 : start >> PAGE_SHIFT;
		a->file = f;
		EXPECT_EQ(area_tree_link(mm, a), 0);
		return a;
	}
	// The child's copy of an area, as fork makes it.
	struct vm_area_struct *fork_area(struct mm_struct *child, struct vm_area_struct *parent)
	{
		struct vm_area_struct *a = vm_area_struct_dup(parent);
		// The copy still names the parent's space, so this must change before the area is tied to
		// its anon_vmas and linked into the child's tree.
		a->mm = child;
		EXPECT_EQ(anon_vma_fork_area(a, parent), 0);
		EXPECT_EQ(area_tree_link(child, a), 0);
		return a;
	}
	// Returns the slot itself, so tests can read, write and clear entries directly. A missing
	// table is allocated on first use; no page table lock is taken, as a test has no concurrent
	// walker.
	pte_t *entry(struct mm_struct *mm, unsigned long addr)
	{
		pmd_t *pmd = pmd_offset_of(mm, addr);
		if (!*pmd)
			EXPECT_EQ(pte_table_alloc(mm, pmd), 0);
		return pte_map_nolock(pmd, addr, nullptr);
	}
	// Maps a page at addr as the fault path would, with the mapping's reference.
	void map(struct vm_area_struct *a, struct page *page, unsigned long addr, pte_t bits)
	{
		// After this a fresh page has two references, the allocation's and the mapping's. A test
		// that clears the entry by hand must also drop this one.
		get_page(page);
		*entry(a->mm, addr) = (page_to_pfn(page) << PAGE_SHIFT) | PTE_PRESENT | PTE_USER | bits;
	}
	// A new exclusive anonymous page mapped writable at addr, and counted.
	struct page *anon_page(struct vm_area_struct *a, unsigned long addr)
	{
		// The area needs its anon_vma before the folio can be tied to it, so this comes first. A
		// second page in the same area reuses the one already there.
		EXPECT_EQ(anon_vma_prepare_area(a), 0);
		struct page *page = alloc_page(GFP_KERNEL);
		rmap_add_new_anon_folio(page_folio(page), a, addr);
		map(a, page, addr, PTE_RW);
		// Neither the rmap call nor map() is relied on for this count. It is raised by hand so
		// that a later unmap, which lowers it, ends at zero.
		atomic_long_inc(&a->mm->rss_counters[MM_ANONPAGES]);
		return page;
	}
};

// A parent that has had no anonymous fault has no anon_vma, so fork has nothing to clone or
// allocate and still succeeds.
TEST_F(rmap, fork_without_anon_vma_makes_no_chain)
{
	auto *p = area(space(), 0x10000, 0x20000);
	auto *c = fork_area(space(), p);
	EXPECT_EQ(c->anon_vma, nullptr);
	EXPECT_TRUE(list_empty(&c->anon_vma_chain));
}

TEST_F(rmap, fork_under_an_active_anon_vma)
{
	auto *p = area(space(), 0x10000, 0x20000);
	ASSERT_EQ(anon_vma_prepare_area(p), 0);
	// With no earlier fork, the first anon_vma is the root of its own tree. It also counts itself
	// as a child, so a root with one forked child shows 2.
	struct anon_vma *root = p->anon_vma;
	EXPECT_EQ(root->root, root);
	EXPECT_EQ(root->child_count, 1u) << "a root counts itself";
	EXPECT_EQ(root->active_area_count, 1u);
	// Taken as a baseline, because the test cares about the one reference that the child's
	// anon_vma adds to its root, not about how many the root began with.
	int refs = atomic_read(&root->refs);

	auto *c = fork_area(space(), p);
	ASSERT_NE(c->anon_vma, nullptr);
	ASSERT_NE(c->anon_vma, root);
	EXPECT_EQ(c->anon_vma->parent, root);
	EXPECT_EQ(c->anon_vma->root, root);
	EXPECT_EQ(root->child_count, 2u);
	EXPECT_EQ(atomic_read(&root->refs), refs + 1);
	EXPECT_EQ(c->anon_vma->active_area_count, 1u);
	// An area has one link for each anon_vma its pages may belong to. The child may still map
	// pages from before the fork, found through the root, and new ones of its own.
	size_t links = 0;
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &c->anon_vma_chain, area_link)
		links++;
	EXPECT_EQ(links, 2u) << "the parent's anon_vma and its own";

	// The child's link is found under the root by page offset.
	avc = anon_chain_tree_first(&root->chain_tree, 0x10, 0x10);
	ASSERT_NE(avc, nullptr);
	EXPECT_TRUE(avc->area == p || avc->area == c);
	EXPECT_NE(anon_chain_tree_next(avc, 0x10, 0x10), nullptr);
}

TEST_F(rmap, an_intermediate_anon_vma_whose_area_is_gone_is_adopted)
{
	auto *p = area(space(), 0x10000, 0x20000);
	ASSERT_EQ(anon_vma_prepare_area(p), 0);
	auto *cmm = space();
	auto *c = fork_area(cmm, p);
	auto *g = fork_area(space(), c);
	// Saved now because the unmap below frees c, while mid lives on. Unlike a root, mid does not
	// count itself, so the grandchild's anon_vma makes 1.
	struct anon_vma *mid = c->anon_vma;
	EXPECT_EQ(mid->child_count, 1u) << "the grandchild's anon_vma";
	// The child exits: its anon_vma stays, as the grandchild's links use it.
	mapping_unmap(cmm, 0, TASK_SIZE);
	EXPECT_EQ(mid->active_area_count, 0u);
	// Forking g walks its links to the root, mid and its own anon_vma. The root still has p and
	// g's own still has g, so mid, with no area and one child, is the one taken over instead of a
	// new allocation.
	auto *gg = fork_area(space(), g);
	EXPECT_EQ(gg->anon_vma, mid);
	EXPECT_EQ(mid->active_area_count, 1u);
}

// The case above had one child. Here two grandchildren hang below mid, and adoption must wait
// until one is gone, even though mid has no area left.
TEST_F(rmap, adoption_needs_at_most_one_child_and_no_area)
{
	auto *p = area(space(), 0x10000, 0x20000);
	ASSERT_EQ(anon_vma_prepare_area(p), 0);
	auto *cmm = space(), *g2mm = space();
	auto *c = fork_area(cmm, p);
	struct anon_vma *mid = c->anon_vma;
	auto *g1 = fork_area(space(), c);
	fork_area(g2mm, c);
	EXPECT_EQ(mid->child_count, 2u);
	mapping_unmap(cmm, 0, TASK_SIZE);
	ASSERT_EQ(mid->active_area_count, 0u);
	// This fork hangs its new anon_vma below g1's, not below mid, so mid's count stays at 2 and
	// falls to 1 when the second grandchild exits.
	EXPECT_NE(fork_area(space(), g1)->anon_vma, mid) << "two children: not adopted";
	// The second grandchild exits: its emptied anon_vma leaves the count.
	mapping_unmap(g2mm, 0, TASK_SIZE);
	EXPECT_EQ(mid->child_count, 1u);
	EXPECT_EQ(fork_area(space(), g1)->anon_vma, mid);
}

// Sharing needs areas that touch and whose page offsets run on: a covers offsets 0x10 to 0x1f and
// b starts at 0x20. One anon_vma then serves both and counts two active areas.
TEST_F(rmap, prepare_shares_a_neighbours_anon_vma)
{
	auto *mm = space();
	auto *a = area(mm, 0x10000, 0x20000, VM_READ | VM_WRITE);
	auto *b = area(mm, 0x20000, 0x30000, VM_READ);
	ASSERT_EQ(anon_vma_prepare_area(a), 0);
	ASSERT_EQ(anon_vma_prepare_area(b), 0);
	EXPECT_EQ(b->anon_vma, a->anon_vma) << "flags differing only in access share it";
	EXPECT_EQ(a->anon_vma->active_area_count, 2u);
	// Unlinking one keeps the shared anon_vma for the other.
	struct anon_vma *av = a->anon_vma;
	mapping_unmap(mm, 0x10000, 0x10000);
	EXPECT_EQ(b->anon_vma, av);
	EXPECT_EQ(av->active_area_count, 1u);
	EXPECT_EQ(anon_chain_tree_first(&av->chain_tree, 0, ULONG_MAX)->area, b);
}

TEST_F(rmap, a_failed_fork_copy_leaves_no_links)
{
	auto *p = area(space(), 0x10000, 0x20000);
	ASSERT_EQ(anon_vma_prepare_area(p), 0);
	struct anon_vma *root = p->anon_vma;
	// The copy is made before allocations start to fail, so the failure falls inside
	// anon_vma_fork_area and not in duplicating the area.
	struct vm_area_struct *c = vm_area_struct_dup(p);
	{
		// The braces limit the failure to this one call; the checks and the free below run with
		// allocation working again.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(anon_vma_fork_area(c, p), -ENOMEM);
	}
	// A copy starts out with the parent's anon_vma pointer. It must be cleared on failure, or
	// freeing the copy would act on an anon_vma it holds no link to.
	EXPECT_EQ(c->anon_vma, nullptr);
	EXPECT_TRUE(list_empty(&c->anon_vma_chain));
	EXPECT_EQ(root->child_count, 1u);
	// The root's tree must hold p's link and no second one, so links made before the failure were
	// taken out again.
	EXPECT_EQ(anon_chain_tree_first(&root->chain_tree, 0, ULONG_MAX)->area, p);
	EXPECT_EQ(anon_chain_tree_next(anon_chain_tree_first(&root->chain_tree, 0, ULONG_MAX), 0, ULONG_MAX),
		  nullptr);
	// This area was not linked into a space, so TearDown will not find it and the test frees it.
	vm_area_struct_free(c);
}

TEST_F(rmap, stale_mapping_words_yield_nothing)
{
	auto *a = area(space(), 0x10000, 0x20000);
	ASSERT_EQ(anon_vma_prepare_area(a), 0);
	struct page *page = alloc_page(GFP_KERNEL);
	struct folio *folio = page_folio(page);
	rmap_add_new_anon_folio(folio, a, 0x11000);
	EXPECT_EQ(folio_anon_vma(folio), a->anon_vma);
	// The index is the area's page offset plus the distance into it: 0x10 + (0x11000 - 0x10000 >>
	// 12) = 0x11.
	EXPECT_EQ(page->index, 0x11u);
	struct anon_vma *held = folio_hold_anon_vma(folio);
	EXPECT_EQ(held, a->anon_vma);
	// The hold took a reference, which must be given back. The plain folio_anon_vma above only
	// decodes the word and takes none.
	anon_vma_put(held);
	rmap_remove_page(page, a, false);
	EXPECT_TRUE(rmap_folio_unmapped(folio));
	EXPECT_EQ(folio_anon_vma(folio), a->anon_vma) << "the word stays until the page is freed";
	// With the folio unmapped, the anon_vma behind the word may already be freed, so the calls
	// that hold or lock it check the map count and return null.
	EXPECT_EQ(folio_hold_anon_vma(folio), nullptr);
	EXPECT_EQ(rmap_lock_anon_vma_read(folio, nullptr), nullptr);
	page->mapping = nullptr;
	__free_page(page);
}

TEST_F(rmap, count_references)
{
	auto *mm = space();
	auto *a = area(mm, 0x10000, 0x20000);
	ASSERT_EQ(anon_vma_prepare_area(a), 0);
	struct page *anon = alloc_page(GFP_KERNEL), *filep = alloc_page(GFP_KERNEL);
	unsigned long flags;

	EXPECT_EQ(folio_count_references(page_folio(anon), false, nullptr, &flags), 0) << "unmapped";

	rmap_add_new_anon_folio(page_folio(anon), a, 0x11000);
	map(a, anon, 0x11000, PTE_ACCESSED);
	EXPECT_EQ(folio_count_references(page_folio(anon), false, nullptr, &flags), 1);
	EXPECT_EQ(flags, a->vm_flags);
	EXPECT_FALSE(*entry(mm, 0x11000) & PTE_ACCESSED) << "the young bit was cleared";
	EXPECT_EQ(folio_count_references(page_folio(anon), false, nullptr, &flags), 0) << "not referenced since";

	// A busy anon_vma lock: the walk gives up.
	*entry(mm, 0x11000) |= PTE_ACCESSED;
	// The lock lives in the root and is shared by the whole tree. Held for writing here, it makes
	// the walk's attempt fail, and -1 tells the caller that nothing was learned.
	down_write(&a->anon_vma->root->rwsem);
	EXPECT_EQ(folio_count_references(page_folio(anon), false, nullptr, &flags), -1);
	up_write(&a->anon_vma->root->rwsem);

	// A file folio whose lock someone else holds.
	atomic_set(&filep->mapcount, 0);
	filep->mapping = &mapping;
	page_flag_set(filep, PG_locked);
	// No entry maps this page, so the 1 cannot come from a walk: a folio whose lock is unavailable
	// is reported as referenced.
	EXPECT_EQ(folio_count_references(page_folio(filep), false, nullptr, &flags), 1);
	page_flag_clear(filep, PG_locked);
	atomic_set(&filep->mapcount, -1);
	filep->mapping = nullptr;
	__free_page(filep);

	*entry(mm, 0x11000) = 0;
	rmap_remove_page(anon, a, false);
	anon->mapping = nullptr;
	// Drops the reference map() took; the free below drops the allocation's.
	put_page(anon);
	__free_page(anon);
}

TEST_F(rmap, mkclean_skips_private_areas)
{
	ktest_expect_warning("mm/rmap.cpp:");
	auto *mm = space();
	auto *shared = area(mm, 0x10000, 0x11000, VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE, get_file(&f));
	auto *priv = area(mm, 0x20000, 0x21000, VM_READ | VM_WRITE | VM_MAYWRITE, get_file(&f));
	auto *clean = area(mm, 0x30000, 0x31000, VM_READ | VM_SHARED, get_file(&f));
	struct page *page = alloc_page(GFP_KERNEL);
	page->mapping = &mapping;
	page->index = 0;
	// One page is mapped three times at file page 0: shared and dirty, private and dirty, shared
	// and read-only.
	for (auto *a : { shared, priv, clean }) {
		rmap_add_file_page(page, a, false);
		map(a, page, a->start, a == clean ? 0 : PTE_RW | PTE_DIRTY);
	}
	page_flag_set(page, PG_locked);
	// The result counts entries that were changed. The private one is skipped, and the read-only
	// one has neither a write nor a dirty bit to clear, leaving 1.
	EXPECT_EQ(folio_mkclean(page_folio(page)), 1);
	EXPECT_EQ(*entry(mm, 0x10000) & (PTE_RW | PTE_DIRTY), 0ul);
	EXPECT_TRUE(*entry(mm, 0x10000) & PTE_PRESENT);
	EXPECT_EQ(*entry(mm, 0x20000) & (PTE_RW | PTE_DIRTY), (pte_t)(PTE_RW | PTE_DIRTY)) << "private: left alone";
	page_flag_clear(page, PG_locked);
	EXPECT_TRUE(ktest_catch_panic([&] { folio_mkclean(page_folio(page)); })) << "the folio lock is required";

	for (auto *a : { shared, priv, clean }) {
		*entry(mm, a->start) = 0;
		rmap_remove_page(page, a, false);
		put_page(page);
	}
	page->mapping = nullptr;
	__free_page(page);
}

TEST_F(rmap, a_redirtied_lazy_free_folio_is_restored)
{
	auto *mm = space();
	auto *a = area(mm, 0x10000, 0x20000);
	struct page *page = anon_page(a, 0x11000);
	struct folio *folio = page_folio(page);
	pte_t before = *entry(mm, 0x11000);
	// Marked lazily freeable, then written again.
	page_flag_clear(page, PG_swapbacked);
	page_flag_set(page, PG_dirty);
	// The dirty flag shows that the contents matter again, so dropping the page would lose data.
	// The entry is put back unchanged and the folio becomes swap-backed once more.
	rmap_unmap_folio(folio, 0);
	EXPECT_EQ(*entry(mm, 0x11000), before);
	EXPECT_TRUE(page_flag_test(page, PG_swapbacked));
	EXPECT_FALSE(rmap_folio_unmapped(folio));

	// Clean and unreferenced otherwise: it simply goes.
	page_flag_clear(page, PG_swapbacked);
	page_flag_clear(page, PG_dirty);
	rmap_unmap_folio(folio, 0);
	// A discarded lazy-free page leaves an empty entry, not a swap entry, so a later access would
	// start from a new page.
	EXPECT_EQ(*entry(mm, 0x11000), 0ul);
	EXPECT_TRUE(rmap_folio_unmapped(folio));
	EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_ANONPAGES]), 0);
	page->mapping = nullptr;
	page->flags &= ~(1UL << PG_anon_exclusive);
	__free_page(page);
}

// A swap-cached folio leaves its swap entry behind, one more user of the
// slot; a possibly pinned exclusive page stays mapped and gives the use back.
TEST_F(rmap, a_swap_cached_folio_unmaps_to_its_entry)
{
	kswap_boot();
	struct swap_info_struct *si = kswap_area_add({ .slots = 64 });
	auto *mm = space();
	auto *a = area(mm, 0x10000, 0x20000);
	struct page *page = anon_page(a, 0x11000);
	struct folio *folio = page_folio(page);
	swp_entry_t e;
	ASSERT_EQ(swap_slots_allocate(1, &e), 1);
	// Puts the folio in the swap cache under e, which sets SWAP_HAS_CACHE in the slot's use_map
	// byte. The remaining bits count users such as page table entries.
	kswap_cache_insert(folio, e);
	pte_t before = *entry(mm, 0x11000);

	// A pin is recognised by a reference count of at least GUP_PIN_COUNTING_BIAS, so this many
	// plain references look like one. Unmapping an exclusive pinned page could leave the pin
	// holder and the process with different pages.
	for (int i = 0; i < GUP_PIN_COUNTING_BIAS; i++)
		get_page(page);
	rmap_unmap_folio(folio, 0);
	EXPECT_EQ(*entry(mm, 0x11000), before) << "maybe pinned: left mapped";
	EXPECT_EQ(si->use_map[swp_offset(e)], SWAP_HAS_CACHE) << "the use taken is given back";
	for (int i = 0; i < GUP_PIN_COUNTING_BIAS; i++)
		put_page(page);

	rmap_unmap_folio(folio, 0);
	pte_t now = *entry(mm, 0x11000);
	ASSERT_TRUE(is_swap_pte(now));
	EXPECT_EQ(pte_to_swp_entry(now).val, e.val);
	// Exclusivity moves into the swap entry, so that a later swap-in can know the page was not
	// shared.
	EXPECT_TRUE(pte_swp_exclusive(now));
	EXPECT_EQ(si->use_map[swp_offset(e)], SWAP_HAS_CACHE | 1);
	EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_SWAPENTS]), 1);
	EXPECT_FALSE(list_empty(&mm->mm_list)) << "on the list of spaces holding swap entries";

	// The entry is zapped: its use goes, the cache's claim stays (the folio
	// is locked, so the zap cannot take the cached copy with it).
	ASSERT_TRUE(folio_trylock(folio));
	zap_area_range(a, 0x10000, 0x10000, nullptr);
	EXPECT_EQ(*entry(mm, 0x11000), 0ul);
	EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_SWAPENTS]), 0);
	// The space is taken off the swap list by hand before TearDown deletes it.
	list_del_init(&mm->mm_list);
	EXPECT_EQ(si->use_map[swp_offset(e)], SWAP_HAS_CACHE);
	// The zap removed the last user, leaving the cache's claim, so the slot can be released and
	// its use byte falls to 0 before the swap area is removed.
	EXPECT_TRUE(folio_release_swap_slot(folio));
	folio_unlock(folio);
	EXPECT_EQ(si->use_map[swp_offset(e)], 0);
	kswap_area_remove(si);
	page->mapping = nullptr;
	page->flags &= ~(1UL << PG_anon_exclusive | 1UL << PG_swapbacked | 1UL << PG_dirty);
	__free_page(page);
}

TEST_F(rmap, migration_entries)
{
	auto *mm = space();
	auto *a = area(mm, 0x10000, 0x20000);
	ASSERT_EQ(anon_vma_prepare_area(a), 0);
	// Each case gives a page's starting state and the entry type expected after the call. Writable
	// wins over exclusive, so the first case expects the write type.
	struct {
		const char *what;
		pte_t bits;
		bool exclusive;
		int refs; // besides the allocation's and the mapping's
		unsigned int type; // 0: left mapped
	} cases[] = {
		{ "writable, though exclusive", PTE_RW, true, 0, SWP_MIGRATION_WRITE },
		{ "read-only exclusive", 0, true, 0, SWP_MIGRATION_READ_EXCLUSIVE },
		{ "read-only shared", 0, false, 0, SWP_MIGRATION_READ },
		{ "1023 references", 0, true, 1021, SWP_MIGRATION_READ_EXCLUSIVE },
		{ "1024 references: possibly pinned", 0, true, 1022, 0 },
	};
	for (auto &c : cases) {
		struct page *page = alloc_page(GFP_KERNEL);
		struct folio *folio = page_folio(page);
		rmap_add_anon_page(page, a, 0x11000, c.exclusive ? RMAP_ADD_EXCLUSIVE : 0);
		map(a, page, 0x11000, c.bits | PTE_ACCESSED);
		// With the allocation's and the mapping's references, 1021 extra make 1023, just below the
		// pin threshold, and 1022 make 1024, which reaches it.
		set_page_count(page, page_ref_count(page) + c.refs);
		pte_t before = *entry(mm, 0x11000);
		rmap_install_migration_entries(folio, UNMAP_SYNC);
		pte_t after = *entry(mm, 0x11000);
		if (c.type) {
			ASSERT_TRUE(is_swap_pte(after)) << c.what;
			// A migration entry stores the page's frame number where a swap entry has its slot
			// offset, so a walker can find the page being moved.
			swp_entry_t e = pte_to_swp_entry(after);
			EXPECT_EQ(swp_type(e), c.type) << c.what;
			EXPECT_EQ(swp_offset_pfn(e), page_to_pfn(page)) << c.what;
			EXPECT_TRUE(rmap_folio_unmapped(folio)) << c.what;
			// The entry type now carries the exclusivity, so the page's own flag must be gone.
			EXPECT_FALSE(page_flag_test(page, PG_anon_exclusive)) << c.what;
		} else {
			EXPECT_EQ(after, before) << c.what;
			EXPECT_FALSE(rmap_folio_unmapped(folio)) << c.what;
			EXPECT_TRUE(page_flag_test(page, PG_anon_exclusive)) << c.what;
			// The refused page is still mapped, so the test undoes by hand the map count and the
			// reference that a successful call would have dropped.
			rmap_remove_page(page, a, false);
			set_page_count(page, page_ref_count(page) - 1);
		}
		*entry(mm, 0x11000) = 0;
		// Discards the extra references of the case, leaving the allocation's for the free below.
		set_page_count(page, 1);
		page->mapping = nullptr;
		page->flags &= ~(1UL << PG_anon_exclusive);
		__free_page(page);
	}
}
