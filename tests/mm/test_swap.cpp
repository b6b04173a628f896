// The LRU batches and folio release: when the add batch flushes, large
// folios at once, isolation between queueing and flushing, the accessed
// rule in both LRU modes, the deactivation and lazy-free steps, the cost
// record's halving, and release_pages, put_pages_list and the batch
// release with its one drain.
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/swap.h>
#include <zelvo/folio_batch.h>
#include <zelvo/memcontrol.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/rmap.h>
#include <zelvo/list.h>

namespace {

// The lists and counters the tests look at are those of node 0 with no memory cgroup. They are
// shared with whatever ran before, so the tests compare differences or the ends of a list, not
// absolute sizes.
struct lruvec *vec() { return memcg_lruvec(nullptr, NODE_DATA(0)); }
unsigned long events(enum vm_event_item item) { return vm_event_states.event[item]; }
bool flag(struct folio *f, int bit) { return page_flag_test(&f->page, bit); }
int refs(struct folio *f) { return page_ref_count(&f->page); }
struct page *head_of(enum lru_list lru) { return list_first_entry(&vec()->lists[lru], struct page, lru); }
struct page *tail_of(enum lru_list lru) { return list_last_entry(&vec()->lists[lru], struct page, lru); }

} // namespace

// The fixture keeps one reference on each folio in made, which is the 1 that the refs() checks
// start from; a batch or an isolation adds one more. A test that gives that last reference away
// itself must clear made, or TearDown would touch freed pages.
struct lru_batches : ::testing::Test {
	std::vector<struct folio *> made;
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override { lru_drain_local(); }
	void TearDown() override
	{
		// Flushing first takes away the batches' references and puts queued folios on their lists,
		// where the isolation below can find them.
		lru_drain_local();
		lru_gen_on = false;
		for (struct folio *f : made) {
			// A successful isolation takes a reference of its own, dropped on the next line. The
			// put at the end of the loop then drops the one made stands for.
			if (folio_isolate_from_lru(f))
				put_page(&f->page);
			// The flags go only after the folio is off its list: PG_active and PG_swapbacked
			// decide which list it belongs to, so clearing them earlier would take it off the
			// wrong counter.
			f->page.flags &= ~((1UL << PG_active) | (1UL << PG_referenced) | (1UL << PG_workingset) |
					   (1UL << PG_reclaim) | (1UL << PG_dirty) | (1UL << PG_swapbacked) | LRU_REFS_MASK);
			// The lazy-free test leaves a tagged anon_vma pointer here, and the page must not go
			// back to the allocator with it.
			f->page.mapping = nullptr;
			put_page(&f->page);
		}
	}
	struct folio *folio(unsigned int order = 0)
	{
		// Above order 0 the pages need __GFP_COMP to form one folio, so that a single reference
		// count and a single put cover them.
		struct page *p = alloc_pages(GFP_KERNEL | (order ? __GFP_COMP : 0), order);
		EXPECT_NE(p, nullptr);
		made.push_back(page_folio(p));
		return page_folio(p);
	}
	// A folio on an LRU list (the batch flushed).
	struct folio *on_lru(bool active = false)
	{
		struct folio *f = folio();
		// The flag has to be set before the add, because the flush picks the list from it.
		if (active)
			page_flag_set(&f->page, PG_active);
		folio_add_lru(f);
		lru_drain_local();
		EXPECT_TRUE(flag(f, PG_lru));
		return f;
	}
};

// The add batch takes 15 folios. After 14 adds nothing has reached a list and each folio has two
// references, the test's and the batch's; the 15th fills the batch, which puts them all on the
// list and drops its references. This relies on SetUp's drain leaving the batch empty.
TEST_F(lru_batches, the_fifteenth_add_flushes)
{
	std::vector<struct folio *> fs;
	for (int i = 0; i < 14; i++) {
		fs.push_back(folio());
		folio_add_lru(fs.back());
	}
	for (struct folio *f : fs) {
		EXPECT_FALSE(flag(f, PG_lru));
		EXPECT_EQ(refs(f), 2) << "the batch holds one";
	}
	fs.push_back(folio());
	folio_add_lru(fs.back());
	for (struct folio *f : fs) {
		EXPECT_TRUE(flag(f, PG_lru));
		EXPECT_EQ(refs(f), 1);
	}
	// The flush adds in queueing order, each folio at the head, so the last one queued ends up in
	// front.
	EXPECT_EQ(head_of(LRU_INACTIVE_FILE), &fs.back()->page);
}

TEST_F(lru_batches, a_large_folio_flushes_at_once)
{
	struct folio *small = folio();
	folio_add_lru(small);
	struct folio *large = folio(2);
	// The small folio is still in the batch here and not yet counted. The difference of 5 is
	// therefore its one page plus the four of the order-2 folio.
	unsigned long before = lruvec_page_state(vec(), NR_INACTIVE_FILE);
	folio_add_lru(large);
	EXPECT_TRUE(flag(large, PG_lru));
	EXPECT_TRUE(flag(small, PG_lru)) << "the batch goes with it";
	EXPECT_EQ(lruvec_page_state(vec(), NR_INACTIVE_FILE) - before, 5u);
}

// A folio isolated after it was queued: the step leaves it alone, the
// batch's reference still goes.
TEST_F(lru_batches, an_isolated_folio_is_skipped_but_loses_the_batch_reference)
{
	// The folio has to be active, since lru_deactivate_folio queues no inactive one.
	struct folio *f = on_lru(true);
	unsigned long deactivated = events(PGDEACTIVATE);
	lru_deactivate_folio(f);
	EXPECT_EQ(refs(f), 2);
	// Isolation clears PG_lru and brings the count to 3. The drain sees the missing flag, skips
	// the deactivation and still drops the batch's reference, which leaves 2.
	ASSERT_TRUE(folio_isolate_from_lru(f));
	lru_drain_local();
	EXPECT_EQ(refs(f), 2) << "ours and the isolation's";
	EXPECT_TRUE(flag(f, PG_active));
	EXPECT_FALSE(flag(f, PG_lru));
	EXPECT_EQ(events(PGDEACTIVATE), deactivated);
	// Ends the isolation, so that TearDown finds the folio in the same state as the others.
	folio_return_to_lru(f);
}

// The first access sets PG_referenced; the second finds it set, activates the folio and clears it
// again. A third access starts over with PG_referenced and counts no further activation.
TEST_F(lru_batches, two_accesses_activate_an_inactive_folio)
{
	struct folio *f = on_lru();
	// The event counters and the clock run on across tests, so their values are taken here and
	// only the growth is checked.
	unsigned long activated = events(PGACTIVATE);
	long clock = atomic_long_read(&vec()->nonresident_clock);
	folio_mark_accessed(f);
	EXPECT_TRUE(flag(f, PG_referenced));
	EXPECT_FALSE(flag(f, PG_active));
	folio_mark_accessed(f);
	EXPECT_TRUE(flag(f, PG_active));
	EXPECT_FALSE(flag(f, PG_referenced));
	EXPECT_EQ(head_of(LRU_ACTIVE_FILE), &f->page);
	EXPECT_EQ(events(PGACTIVATE) - activated, 1u);
	EXPECT_EQ(atomic_long_read(&vec()->nonresident_clock) - clock, 1) << "an activation ages the shadows";
	folio_mark_accessed(f);
	EXPECT_TRUE(flag(f, PG_referenced));
	EXPECT_EQ(events(PGACTIVATE) - activated, 1u);

	// Still in the add batch: it goes on the list active.
	struct folio *g = folio();
	// The folio is not on a list yet, so the second access can only set PG_active on it. The later
	// flush reads the flag and files the folio as active.
	folio_add_lru(g);
	folio_mark_accessed(g);
	folio_mark_accessed(g);
	EXPECT_TRUE(flag(g, PG_active));
	lru_drain_local();
	EXPECT_EQ(head_of(LRU_ACTIVE_FILE), &g->page);
}

// With generations on, an access never sets PG_active here. The first sets PG_referenced, the
// second PG_workingset, and later ones count up the field under LRU_REFS_MASK.
TEST_F(lru_batches, with_generations_accesses_raise_the_tier)
{
	lru_gen_on = true;
	struct folio *f = on_lru();
	folio_mark_accessed(f);
	EXPECT_TRUE(flag(f, PG_referenced));
	EXPECT_FALSE(flag(f, PG_workingset));
	folio_mark_accessed(f);
	EXPECT_TRUE(flag(f, PG_workingset));
	// The 3 stands twice because the field stops there: a fourth counted access leaves it at 3
	// instead of spilling into the neighbouring flags.
	for (unsigned long tier : { 1UL, 2UL, 3UL, 3UL }) {
		folio_mark_accessed(f);
		EXPECT_EQ((f->page.flags & LRU_REFS_MASK) >> LRU_REFS_SHIFT, tier);
	}
	EXPECT_FALSE(flag(f, PG_active));
}

TEST_F(lru_batches, deactivate_file_by_state)
{
	struct folio *dirty = on_lru(true), *clean = on_lru(true), *mapped = on_lru(true);
	page_flag_set(&dirty->page, PG_dirty);
	// A mapcount of -1 means unmapped, so 0 stands for one mapping. It is put back at the end,
	// before TearDown frees the page.
	atomic_set(&mapped->page.mapcount, 0);
	unsigned long rotated = events(PGROTATED), deactivated = events(PGDEACTIVATE);
	for (struct folio *f : { dirty, clean, mapped })
		lru_deactivate_file_folio(f);
	lru_drain_local();
	// A dirty folio cannot be reclaimed yet, so it goes to the head with PG_reclaim set, while the
	// clean one goes straight to the tail to be taken next.
	EXPECT_EQ(head_of(LRU_INACTIVE_FILE), &dirty->page);
	EXPECT_TRUE(flag(dirty, PG_reclaim));
	EXPECT_EQ(tail_of(LRU_INACTIVE_FILE), &clean->page);
	EXPECT_FALSE(flag(clean, PG_reclaim));
	EXPECT_TRUE(flag(mapped, PG_active)) << "a mapped folio is left where it is";
	// Only the clean folio counts as rotated; the dirty and the clean one both count as
	// deactivated, the mapped one as neither.
	EXPECT_EQ(events(PGROTATED) - rotated, 1u);
	EXPECT_EQ(events(PGDEACTIVATE) - deactivated, 2u);
	atomic_set(&mapped->page.mapcount, -1);
}

TEST_F(lru_batches, rotate_deactivate_and_lazyfree_steps)
{
	// Rotation: to the tail, only for a clean, unlocked folio on a list.
	struct folio *r = on_lru(true), *busy = on_lru();
	page_flag_set(&busy->page, PG_dirty);
	lru_rotate_folio(busy);
	EXPECT_EQ(refs(busy), 1) << "not queued";
	// The folio starts out active, so the step must also clear PG_active and move it across to the
	// inactive list's tail.
	lru_rotate_folio(r);
	lru_drain_local();
	EXPECT_EQ(tail_of(LRU_INACTIVE_FILE), &r->page);
	EXPECT_FALSE(flag(r, PG_active));

	// Deactivation: only active folios, to the inactive head.
	struct folio *d = on_lru(true), *inactive = on_lru();
	lru_deactivate_folio(inactive);
	EXPECT_EQ(refs(inactive), 1) << "not queued";
	// Set on purpose, to show that deactivation forgets the earlier access too.
	page_flag_set(&d->page, PG_referenced);
	lru_deactivate_folio(d);
	lru_drain_local();
	EXPECT_EQ(head_of(LRU_INACTIVE_FILE), &d->page);
	EXPECT_FALSE(flag(d, PG_referenced));

	// Lazy free: a swap-backed anonymous folio becomes file-like.
	static struct anon_vma av;
	struct folio *a = folio();
	// The low bits of mapping mark the folio as anonymous. Together with PG_swapbacked this is
	// what lazy free asks for; clearing PG_swapbacked then moves the folio from the anonymous to
	// the file list.
	a->page.mapping = (struct address_space *)((unsigned long)&av | PAGE_MAPPING_ANON);
	page_flag_set(&a->page, PG_swapbacked);
	folio_add_lru(a);
	lru_drain_local();
	EXPECT_EQ(head_of(LRU_INACTIVE_ANON), &a->page);
	unsigned long lazy = events(PGLAZYFREE);
	lru_lazyfree_folio(a);
	lru_drain_local();
	EXPECT_FALSE(flag(a, PG_swapbacked));
	EXPECT_EQ(head_of(LRU_INACTIVE_FILE), &a->page);
	EXPECT_EQ(events(PGLAZYFREE) - lazy, 1u);
}

TEST_F(lru_batches, reclaim_cost_halves_above_a_quarter_of_the_lists)
{
	struct lruvec *v = vec();
	unsigned long size = 0;
	// The four list sizes lie in the same order as the lists, so adding the list number to
	// NR_INACTIVE_ANON gives each one's counter.
	for (int lru = LRU_INACTIVE_ANON; lru <= LRU_ACTIVE_FILE; lru++)
		size += lruvec_page_state_local(v, (enum node_stat_item)(NR_INACTIVE_ANON + lru));
	// Two costs of size + 1000 are far above a quarter of size, so the record halves both, once.
	// The call adds 1 * 32 + 3 = 35 to the file side first: with empty lists that is (1000 + 35) /
	// 2 = 517 for file and 500 for anon.
	unsigned long big = size + 1000;
	v->anon_reclaim_cost = big;
	v->file_reclaim_cost = big;
	lru_record_reclaim_cost(v, true, 1, 3);
	EXPECT_EQ(v->file_reclaim_cost, (big + 35) / 2) << "I/O counts 32";
	EXPECT_EQ(v->anon_reclaim_cost, big / 2);
	v->anon_reclaim_cost = 0;
	v->file_reclaim_cost = 0;
	lru_record_reclaim_cost(v, false, 0, 1);
	// A cost of 1 stays if the quarter is at least 1. With fewer than four pages on the lists the
	// quarter is 0, so the 1 is halved to 0.
	EXPECT_EQ(v->anon_reclaim_cost, size / 4 >= 1 ? 1u : 0u);
	v->anon_reclaim_cost = 0;
}

TEST_F(lru_batches, release_pages_frees_only_what_reaches_zero)
{
	struct folio *a = on_lru(), *b = on_lru();
	// With a second reference on both, the first release_pages only brings the counts back to 1
	// and must leave the folios on their list.
	get_page(&a->page);
	get_page(&b->page);
	unsigned long size = lruvec_page_state(vec(), NR_INACTIVE_FILE);
	// The second entry carries a tag in bit 0. release_pages has to mask it off before using the
	// pointer.
	struct page *entries[] = { &a->page, (struct page *)((unsigned long)&b->page | 1) };
	release_pages(entries, 2);
	EXPECT_EQ(refs(a), 1);
	EXPECT_EQ(refs(b), 1);
	EXPECT_TRUE(flag(a, PG_lru) && flag(b, PG_lru));
	EXPECT_EQ(lruvec_page_state(vec(), NR_INACTIVE_FILE), size);

	// The last references: off the list and freed.
	release_pages(entries, 2);
	// Both folios are freed now, so TearDown must not see them.
	made.clear();
	EXPECT_EQ(lruvec_page_state(vec(), NR_INACTIVE_FILE), size - 2);
}

TEST_F(lru_batches, put_pages_list_leaves_its_head_empty)
{
	LIST_HEAD(list);
	// This folio has a reference to spare and survives with one. The others on the list have a
	// single reference and are freed, the order-1 page through its head as one entry.
	struct folio *kept = folio();
	get_page(&kept->page);
	list_add_tail(&kept->page.lru, &list);
	for (int i = 0; i < 3; i++) {
		struct page *p = alloc_page(GFP_KERNEL);
		list_add_tail(&p->lru, &list);
	}
	struct page *large = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	list_add_tail(&large->lru, &list);
	put_pages_list(&list);
	EXPECT_TRUE(list_empty(&list));
	EXPECT_EQ(refs(kept), 1);
}

// The drained mark belongs to the batch: the first release drains this CPU's LRU batches and sets
// it, later releases of the same batch skip the drain.
TEST_F(lru_batches, batch_release_drains_once_per_batch)
{
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	struct folio *queued = folio();
	folio_add_lru(queued);
	struct folio *x = folio();
	// The batch takes over this extra reference and its release drops it, so x returns to 1.
	get_page(&x->page);
	folio_batch_add(&fbatch, x);
	__folio_batch_release(&fbatch);
	EXPECT_TRUE(fbatch.drained);
	EXPECT_EQ(folio_batch_count(&fbatch), 0u);
	EXPECT_TRUE(flag(queued, PG_lru)) << "drained first";
	EXPECT_EQ(refs(x), 1);

	// Queued after the drain and before the second release. It would be on a list if that release
	// drained again.
	struct folio *later = folio();
	folio_add_lru(later);
	get_page(&x->page);
	folio_batch_add(&fbatch, x);
	folio_batch_release(&fbatch);
	EXPECT_FALSE(flag(later, PG_lru)) << "not drained again for the same batch";
	EXPECT_EQ(refs(x), 1);

	// Value entries leave a batch, folios keep their order.
	folio_batch_init(&fbatch);
	// Bit 0 is set in 0x11 and 0x21, which marks them as xarray values, not pointers. They must be
	// gone before anything treats the entries as folios.
	folio_batch_add(&fbatch, (struct folio *)0x11);
	folio_batch_add(&fbatch, x);
	folio_batch_add(&fbatch, (struct folio *)0x21);
	folio_batch_add(&fbatch, later);
	// The entries are moved together in place: x goes from index 1 to 0 and later from 3 to 1.
	// This batch is not released, so no references were taken for it.
	folio_batch_drop_value_entries(&fbatch);
	ASSERT_EQ(folio_batch_count(&fbatch), 2u);
	EXPECT_EQ(fbatch.entries[0], x);
	EXPECT_EQ(fbatch.entries[1], later);
}
