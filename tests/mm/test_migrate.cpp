// Folio migration: the batch and pass rules, write-back and lock waits by
// mode, the reference counts the move needs, cache slots, movable pages of
// non-LRU owners, buffer heads, and mappings restored from migration
// entries onto the new folio.
#include <algorithm>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include <zelvo/migrate.h>
#include <zelvo/swap.h>
#include <zelvo/compaction.h>
#include <zelvo/sysctl.h>
#include <zelvo/buffer_head.h>
#include <zelvo/writeback.h>
#include <zelvo/swap.h>
#include <zelvo/fs.h>
#include <zelvo/maple_tree.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/vmstat.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

// Destinations come from here; the test sees every call.
struct target_source {
	int calls = 0;
	int fail_on = 0; // this call returns null (1-based), 0: never
	unsigned int order = 0;
	std::string *log = nullptr;
};

// Stands in for the caller's allocator: priv is the address of a target_source, cast back here, so
// it must outlive the migration call. A failing call is also counted and logged.
struct folio *test_alloc(struct folio *src, unsigned long priv)
{
	auto *ts = (target_source *)priv;
	// Counted before the test against fail_on, which makes fail_on 1-based: with fail_on = 3 the
	// first two calls return a folio and the third returns null.
	ts->calls++;
	if (ts->log)
		*ts->log += 'a';
	if (ts->calls == ts->fail_on)
		return nullptr;
	// The pages are zeroed so that a test can tell a copied destination from one the migration
	// left uncopied, as the no-copy mode does.
	struct page *p = alloc_pages(GFP_KERNEL | __GFP_ZERO | (ts->order ? __GFP_COMP : 0), ts->order);
	return p ? page_folio(p) : nullptr;
}

// Movable pages of a test owner: it holds one reference on each of its pages.
std::vector<struct page *> owner_dsts;
// Points at a string local to one test, so it has to be null again before that string goes out of
// scope; null turns logging off.
std::string *owner_log;
bool owner_refuses;
int owner_putbacks;
// Declared ahead of its definition because owner_migrate marks the destination with the address of
// this table, while the table itself holds owner_migrate.
extern const struct movable_page_ops owner_ops;

bool owner_isolate(struct page *, unsigned int) { return !owner_refuses; }
// Hands ownership from src to dst: the owner gains a reference on dst and gives up its one on src.
// The source is freed only when the isolation reference goes too. Each dst is recorded so that
// TearDown can release it.
int owner_migrate(struct page *dst, struct page *src, int)
{
	if (owner_log)
		*owner_log += 'm';
	// Copies the whole compound page, not just its head: for an order 2 source that is PAGE_SIZE
	// << 2, or four pages. The destination must therefore have at least the source's order.
	memcpy(page_address(dst), page_address(src), PAGE_SIZE << compound_order(src));
	get_page(dst);
	__SetPageMovable(dst, &owner_ops);
	__ClearPageMovable(src);
	put_page(src);
	owner_dsts.push_back(dst);
	return 0;
}
void owner_putback(struct page *) { owner_putbacks++; }
const struct movable_page_ops owner_ops = { owner_isolate, owner_migrate, owner_putback };

// The reference from the allocation serves as the owner's, so a fresh page has a count of 1, and
// owner_release brings it back to 0.
struct page *owner_page(unsigned int order = 0)
{
	struct page *p = alloc_pages(GFP_KERNEL | (order ? __GFP_COMP : 0), order);
	__SetPageMovable(p, &owner_ops);
	return p;
}

// Takes the owner's page off the owner: the page is freed.
void owner_release(struct page *p)
{
	__ClearPageMovable(p);
	put_page(p);
}

// Adds the file and anonymous counters, so a caller can compare before and after without knowing
// which of the two isolate_lru chose.
long isolated_pages() { return node_page_state(&contig_page_data, NR_ISOLATED_FILE) + node_page_state(&contig_page_data, NR_ISOLATED_ANON); }

// As the compaction scanner isolates an LRU folio.
void isolate_lru(struct folio *folio, struct list_head *list)
{
	folio_add_lru(folio);
	// A newly added folio waits in a per-CPU batch and is not on a list yet; without the drain the
	// isolation on the next line would find nothing to take off.
	lru_drain_local();
	// Leaves the isolation reference on the folio. A failed assertion returns from this helper
	// only, not from the test that called it.
	ASSERT_TRUE(folio_isolate_from_lru(folio));
	// Isolation does not count itself here, so it is done by hand with the folio's page count.
	// Migration or migrate_return_isolated_list takes the same amount off again, and an imbalance
	// would show in isolated_pages.
	mod_node_page_state(&contig_page_data,
			    page_flag_test(&folio->page, PG_swapbacked) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE,
			    (long)folio_nr_pages(folio));
	// The link is the one the LRU list used, which is free now that the folio is isolated; a folio
	// can be on the LRU or on such a list, not on both.
	list_add_tail(&folio->page.lru, list);
}

size_t list_count(struct list_head *list)
{
	size_t n = 0;
	struct list_head *pos;
	list_for_each(pos, list)
		n++;
	return n;
}

// A file mapping made by hand; writes of one page are recorded.
int writes;
// Kept as a copy, since the caller's structure may be gone by the time the test looks at it.
struct writeback_control last_wbc;
// Stands for a write that completes at once: it never sets PG_writeback, so there is nothing to
// wait for afterwards. It must unlock the folio, because writepage is entered with the lock held
// and the callee gives it up.
int test_writepage(struct page *page, struct writeback_control *wbc)
{
	writes++;
	last_wbc = *wbc;
	folio_unlock(page_folio(page));
	return 0;
}

} // namespace

// Gives each test a fresh mapping with an empty operations table; a test fills in just the
// operation it wants to see used. The helpers keep one rule: a folio in the mapping carries one
// reference for the cache, which uncache drops.
struct migrate : ::testing::Test {
	struct address_space mapping;
	struct address_space_operations aops = {};
	static void SetUpTestSuite()
	{
		// Runs once per suite, and again for migrate_mapped, which inherits it, so both boot calls
		// have to bear being repeated in one process.
		ktest_process_boot();
		ktest_buffer_boot();
	}
	void SetUp() override
	{
		address_space_init_once(&mapping);
		mapping.a_ops = &aops;
		// The owner's state is global, not part of the fixture, so what an earlier test left there
		// has to be reset here.
		owner_log = nullptr;
		owner_refuses = false;
		owner_putbacks = 0;
		writes = 0;
	}
	void TearDown() override
	{
		// Each recorded destination has only the owner's reference left once migration has dropped
		// its own, so releasing it frees the page.
		for (struct page *p : owner_dsts)
			owner_release(p);
		owner_dsts.clear();
	}
	// A cached page of the mapping: the cache's reference only.
	struct folio *cached(unsigned long index)
	{
		// No further reference is taken for the slot: the one from the allocation becomes the
		// cache's.
		struct page *p = alloc_page(GFP_KERNEL);
		p->mapping = &mapping;
		p->index = index;
		// A null result also proves the slot was empty, so a table-driven test that reuses an
		// index fails here if the case before it did not clean up.
		EXPECT_EQ(xa_store(&mapping.i_pages, index, p, GFP_KERNEL), nullptr);
		page_flag_set(p, PG_uptodate);
		return page_folio(p);
	}
	// Drops a cached folio: off the LRU, out of the cache.
	void uncache(struct folio *f)
	{
		// Isolation succeeds only for a folio on an LRU list and then adds a reference, which is
		// dropped at once. A folio that was never listed skips this.
		if (folio_isolate_from_lru(f))
			put_page(&f->page);
		xa_erase(&mapping.i_pages, f->page.index);
		f->page.mapping = nullptr;
		// The flags go before the last reference does, so the page is not freed still marked dirty
		// or active. PG_private is not cleared here; a test that sets it has to undo it first.
		f->page.flags &= ~((1UL << PG_dirty) | (1UL << PG_uptodate) | (1UL << PG_active));
		put_page(&f->page);
	}
	// Hands back what a failed migration left on the list, then uncaches.
	void give_back(struct list_head *list)
	{
		// The folios are remembered first because returning them relinks the very entries this
		// list runs through; afterwards the list can no longer be walked.
		std::vector<struct folio *> folios;
		struct list_head *pos;
		list_for_each(pos, list)
			folios.push_back((struct folio *)list_entry(pos, struct page, lru));
		// Puts the folios back on the LRU and drops the isolation references, which leaves the
		// cache's reference for uncache.
		migrate_return_isolated_list(list);
		for (auto *f : folios)
			uncache(f);
	}
};

TEST_F(migrate, a_folio_freed_under_us_counts_as_migrated_without_allocating)
{
	struct page *p = alloc_page(GFP_KERNEL);
	LIST_HEAD(list);
	isolate_lru(page_folio(p), &list);
	put_page(p); // the owner let go: only the isolation reference is left
	// Read after isolate_lru has raised the counter, so a correct run ends exactly one page below
	// this value.
	long isolated = isolated_pages();
	unsigned long freed = vm_event_states.event[PGMIGRATE_SUCCESS];
	target_source ts;
	// Starts at a value the call cannot produce for one page, so the check for 1 proves that the
	// count was written.
	unsigned int moved = 99;

	EXPECT_EQ(migrate_folio_list(&list, test_alloc, nullptr, (unsigned long)&ts, MIGRATE_MODE_ASYNC, MR_COMPACTION,
				     &moved),
		  0);
	// The count was 2 after isolation and 1 after put_page. A lone isolation reference means
	// nobody uses the contents, so a destination would be wasted.
	EXPECT_EQ(ts.calls, 0);
	EXPECT_EQ(moved, 1u);
	EXPECT_TRUE(list_empty(&list));
	EXPECT_EQ(isolated_pages(), isolated - 1);
	EXPECT_EQ(vm_event_states.event[PGMIGRATE_SUCCESS], freed + 1);
	// The struct page outlives the memory it describes, so its count can still be read after the
	// free.
	EXPECT_EQ(page_ref_count(p), 0) << "freed";
}

TEST_F(migrate, async_mode_never_waits_for_a_lock_or_for_write_back)
{
	// The results are the same, one folio left over; the allocation counts tell the cases apart. A
	// locked folio is retried and asks for a destination in each pass, while one under write-back
	// is given up in the first.
	struct {
		const char *what;
		int flag;
		int result;
		int allocations; // one per pass tried
	} cases[] = {
		{ "locked: tried again on each of the 10 passes", PG_locked, 1, 10 },
		{ "under write-back: fails at once", PG_writeback, 1, 1 },
	};
	for (auto &c : cases) {
		struct folio *f = cached(1);
		LIST_HEAD(list);
		isolate_lru(f, &list);
		// The bit is set directly and no task stands behind it, so nothing would ever clear it. If
		// async mode waited, the test would hang instead of failing.
		page_flag_set(&f->page, c.flag);
		unsigned long failed = vm_event_states.event[PGMIGRATE_FAIL];
		target_source ts;
		EXPECT_EQ(migrate_folio_list(&list, test_alloc, nullptr, (unsigned long)&ts, MIGRATE_MODE_ASYNC,
					     MR_COMPACTION, nullptr),
			  c.result)
			<< c.what;
		EXPECT_EQ(ts.calls, c.allocations) << c.what;
		EXPECT_EQ(list_count(&list), 1u) << c.what << ": left for the caller";
		EXPECT_EQ(vm_event_states.event[PGMIGRATE_FAIL], failed + 1) << c.what;
		EXPECT_EQ(xa_load(&mapping.i_pages, 1), &f->page) << c.what;
		// The flag has to go before the folio is handed back and uncached; nothing else in the
		// test would release it.
		page_flag_clear(&f->page, c.flag);
		give_back(&list);
	}
}

TEST_F(migrate, a_locked_source_is_waited_for_in_the_synchronous_modes)
{
	// The lock holder lets go once it runs.
	struct folio *f = cached(2);
	LIST_HEAD(list);
	isolate_lru(f, &list);
	// The test takes the lock before the other task exists, so the migration is sure to meet a
	// locked folio.
	ASSERT_TRUE(folio_trylock(f));
	// The lambda captures the pointer by value and runs while the migration sleeps on the lock.
	// The move cannot finish before it has run, so f is not yet freed when it is unlocked.
	struct task_struct *t = ktest_task_create("unlocker", [f] { folio_unlock(f); });
	target_source ts;
	EXPECT_EQ(migrate_folio_list(&list, test_alloc, nullptr, (unsigned long)&ts, MIGRATE_MODE_SYNC, MR_COMPACTION,
				     nullptr),
		  0);
	EXPECT_TRUE(list_empty(&list));
	// The slot is the way to find the destination, since test_alloc does not keep it. From here on
	// f serves for comparison only.
	struct folio *dst = (struct folio *)xa_load(&mapping.i_pages, 2);
	EXPECT_NE(dst, f);
	ktest_task_finish(t);
	uncache(dst);
}

TEST_F(migrate, a_dirty_folio_without_a_migrate_operation_by_mode)
{
	// Sets writepage but leaves migrate_folio null, which forces the fallback: a dirty folio has
	// to be written before it may move, and only the two full sync modes may start that write.
	aops.writepage = test_writepage;
	struct {
		int mode;
		int result;
		bool written;
	} cases[] = {
		{ MIGRATE_MODE_ASYNC, 1, false },
		{ MIGRATE_MODE_SYNC_LIGHT, 1, false },
		{ MIGRATE_MODE_SYNC, 0, true },
		{ MIGRATE_MODE_SYNC_NO_COPY, 0, true },
	};
	for (auto &c : cases) {
		writes = 0;
		struct folio *f = cached(3);
		// Any nonzero pattern would do: test_alloc zeroes the destination, so 0x5a there means
		// copied and 0 means not copied.
		memset(folio_address(f), 0x5a, PAGE_SIZE);
		page_flag_set(&f->page, PG_dirty);
		LIST_HEAD(list);
		isolate_lru(f, &list);
		target_source ts;
		EXPECT_EQ(migrate_folio_list(&list, test_alloc, nullptr, (unsigned long)&ts, c.mode, MR_COMPACTION,
					     nullptr),
			  c.result)
			<< "mode " << c.mode;
		EXPECT_EQ(writes, c.written ? 1 : 0) << "mode " << c.mode;
		// A refused folio must come back still dirty, or its data would be lost; it is then
		// returned and uncached so that the next case can use index 3.
		if (!c.written) {
			EXPECT_TRUE(page_flag_test(&f->page, PG_dirty));
			give_back(&list);
			continue;
		}
		// The write asks for this one page without waiting. The end of the range is the largest
		// signed 64-bit value, so the range excludes no page.
		EXPECT_TRUE(last_wbc.flags & WBC_FOR_RECLAIM);
		EXPECT_EQ(last_wbc.nr_to_write, 1);
		EXPECT_EQ(last_wbc.sync_mode, WB_SYNC_NONE);
		EXPECT_EQ(last_wbc.range_end, 0x7fffffffffffffffLL);
		// Written out, then moved once clean: copied unless the mode says not to.
		struct folio *dst = (struct folio *)xa_load(&mapping.i_pages, 3);
		ASSERT_NE(dst, f);
		// test_writepage does not touch PG_dirty, so the mark was cleared on the way to it, and
		// the destination must not get it back.
		EXPECT_FALSE(page_flag_test(&dst->page, PG_dirty));
		EXPECT_TRUE(page_flag_test(&dst->page, PG_uptodate));
		EXPECT_EQ(*(unsigned char *)folio_address(dst), c.mode == MIGRATE_MODE_SYNC ? 0x5a : 0) << "mode " << c.mode;
		uncache(dst);
	}
}

TEST_F(migrate, a_mapping_with_its_own_operation_is_moved_by_it)
{
	aops.migrate_folio = filemap_migrate_folio;
	struct folio *f = cached(4);
	page_flag_set(&f->page, PG_dirty);
	page_flag_set(&f->page, PG_active);
	memset(folio_address(f), 0x33, PAGE_SIZE);
	// Private data holds a reference of its own.
	get_page(&f->page);
	// With this the source holds four claims to keep apart: the cache's reference, the private
	// data's, the isolation's, and the dirty mark, which does not force a write here because the
	// mapping can move dirty folios itself.
	page_flag_set(&f->page, PG_private);
	f->page.private_ = 0x1234;
	LIST_HEAD(list);
	isolate_lru(f, &list);
	target_source ts;
	EXPECT_EQ(migrate_folio_list(&list, test_alloc, nullptr, (unsigned long)&ts, MIGRATE_MODE_ASYNC, MR_COMPACTION,
				     nullptr),
		  0);
	// The destination waits in the add batch, which holds a reference. Without the drain PG_lru
	// would not be set yet and the count below would be 3 instead of 2.
	lru_drain_local();
	struct folio *dst = (struct folio *)xa_load(&mapping.i_pages, 4);
	ASSERT_NE(dst, f);
	EXPECT_EQ(page_ref_count(&f->page), 0) << "the source is freed";
	EXPECT_EQ(dst->page.private_, 0x1234u);
	EXPECT_TRUE(page_flag_test(&dst->page, PG_private));
	EXPECT_TRUE(page_flag_test(&dst->page, PG_dirty));
	EXPECT_TRUE(page_flag_test(&dst->page, PG_active));
	EXPECT_TRUE(page_flag_test(&dst->page, PG_lru));
	EXPECT_EQ(*(unsigned char *)folio_address(dst), 0x33);
	EXPECT_EQ(page_ref_count(&dst->page), 2) << "the cache and the private data";
	// Takes the private data off by hand, with its reference, so that uncache is left with the
	// cache's reference alone.
	page_flag_clear(&dst->page, PG_private);
	dst->page.private_ = 0;
	put_page(&dst->page);
	uncache(dst);
}

TEST_F(migrate, references_the_move_needs)
{
	// The move goes ahead only when the count equals what it can account for. Without a mapping
	// that is 1 + extra, so 3 for an extra of 2; with one it is 1 plus a reference per cached
	// page, so 1 + 4 = 5 at order 2. One reference more gives -EAGAIN.
	struct {
		const char *what;
		bool mapped;
		int order;
		bool swapcache;
		int extra;
		int refs; // on the source
		int result;
		int slots; // of the mapping that point at the destination
	} cases[] = {
		{ "anonymous: 1 + extra", false, 0, false, 2, 3, 0, 0 },
		{ "anonymous: one more held elsewhere", false, 0, false, 2, 4, -EAGAIN, 0 },
		{ "cached: 1 + its pages", true, 2, false, 0, 5, 0, 1 },
		{ "cached: one more held elsewhere", true, 2, false, 0, 6, -EAGAIN, 0 },
		{ "swap cache: one slot per page", true, 2, true, 0, 5, 0, 4 },
	};
	for (auto &c : cases) {
		struct address_space m;
		address_space_init_once(&m);
		struct page *src = alloc_pages(GFP_KERNEL | __GFP_COMP, c.order);
		struct page *dst = alloc_pages(GFP_KERNEL | __GFP_COMP, c.order);
		int nr = 1 << c.order;
		int dst_refs = page_ref_count(dst);
		src->index = 8;
		page_flag_set(src, PG_swapbacked);
		if (c.swapcache) {
			page_flag_set(src, PG_swapcache);
			src->private_ = 0x77;
		}
		if (c.mapped) {
			src->mapping = &m;
			// An ordinary large folio is stored in one slot here, a swap cache folio in one per
			// page, which is why the expected slot counts are 1 and 4.
			for (int i = 0; i < (c.swapcache ? nr : 1); i++)
				xa_store(&m.i_pages, 8 + i, src, GFP_KERNEL);
		} else {
			// Never followed by the test; it only has to turn up unchanged in dst->mapping.
			src->mapping = (struct address_space *)0x1001;
		}
		// The count is set outright instead of being built from real holders, so it has to be
		// reset before the pages are freed.
		set_page_count(src, c.refs);
		EXPECT_EQ(folio_migrate_mapping(c.mapped ? &m : nullptr, page_folio(dst), page_folio(src), c.extra),
			  c.result)
			<< c.what;
		int slots = 0;
		for (int i = 0; i < nr; i++)
			slots += xa_load(&m.i_pages, 8 + i) == dst;
		EXPECT_EQ(slots, c.slots) << c.what;
		if (!c.result) {
			EXPECT_EQ(dst->mapping, src->mapping) << c.what;
			EXPECT_EQ(dst->index, 8u) << c.what;
			EXPECT_TRUE(page_flag_test(dst, PG_swapbacked)) << c.what;
			EXPECT_EQ(page_flag_test(dst, PG_swapcache), c.swapcache) << c.what;
			// The cache's references travel with the slots. At order 2 the destination goes from 1
			// to 5 and the source from 5 to 1; without a mapping neither count changes.
			EXPECT_EQ(page_ref_count(dst), dst_refs + (c.mapped ? nr : 0)) << c.what;
			EXPECT_EQ(page_ref_count(src), c.refs - (c.mapped ? nr : 0)) << c.what;
		} else {
			EXPECT_EQ(page_ref_count(src), c.refs) << c.what << ": unfrozen";
		}
		xa_destroy(&m.i_pages);
		// Puts both pages back into the state of a fresh allocation, whatever the outcome was;
		// __free_pages then drops the single reference and frees the whole order.
		for (struct page *p : { src, dst }) {
			p->mapping = nullptr;
			p->private_ = 0;
			p->flags &= ~((1UL << PG_swapbacked) | (1UL << PG_swapcache));
			set_page_count(p, 1);
			__free_pages(p, c.order);
		}
	}
}

TEST_F(migrate, batches_unmap_all_their_folios_before_moving_any)
{
	// 513 pages run as a batch of 512 and one of 1: 512 allocations, 512
	// moves, then one of each.
	std::string log;
	owner_log = &log;
	std::vector<struct page *> pages;
	LIST_HEAD(list);
	for (int i = 0; i < 513; i++) {
		struct page *p = owner_page();
		// Adds the isolation reference to the owner's, so each page goes into the migration with a
		// count of 2.
		ASSERT_TRUE(migrate_isolate_movable_page(p, 0));
		list_add_tail(&p->lru, &list);
		pages.push_back(p);
	}
	target_source ts;
	ts.log = &log;
	unsigned int moved = 0;
	EXPECT_EQ(migrate_folio_list(&list, test_alloc, nullptr, (unsigned long)&ts, MIGRATE_MODE_ASYNC, MR_COMPACTION,
				     &moved),
		  0);
	EXPECT_EQ(moved, 513u);
	// The order of the letters is the proof: had folios been moved one by one, the log would read
	// "amam" from the start.
	EXPECT_EQ(log, std::string(512, 'a') + std::string(512, 'm') + "am");
	owner_log = nullptr;
	// The owner now holds the destinations; the sources are gone (a freed
	// one may have come back as the last destination).
	for (struct page *p : pages)
		EXPECT_TRUE(page_ref_count(p) == 0 ||
			    std::find(owner_dsts.begin(), owner_dsts.end(), p) != owner_dsts.end());
	// One call per page: the second batch did not ask again for pages the first had already moved.
	EXPECT_EQ(ts.calls, 513);
}

TEST_F(migrate, no_memory_ends_the_unmapping_but_unmapped_folios_still_move)
{
	struct page *p[3];
	LIST_HEAD(list);
	// Bound by reference, so that the array is filled for the checks after the move.
	for (auto &pg : p) {
		pg = owner_page();
		memset(page_address(pg), 0x11, PAGE_SIZE);
		ASSERT_TRUE(migrate_isolate_movable_page(pg, 0));
		list_add_tail(&pg->lru, &list);
	}
	target_source ts;
	// The first two pages have their destinations when the third call fails. The call then returns
	// -ENOMEM, yet moved is 2, so a caller must look at both the result and the count.
	ts.fail_on = 3;
	unsigned int moved = 0;
	EXPECT_EQ(migrate_folio_list(&list, test_alloc, nullptr, (unsigned long)&ts, MIGRATE_MODE_ASYNC, MR_COMPACTION,
				     &moved),
		  -ENOMEM);
	EXPECT_EQ(moved, 2u);
	ASSERT_EQ(list_count(&list), 1u);
	EXPECT_EQ(list.next, &p[2]->lru) << "the one without a destination is left for the caller";
	EXPECT_EQ(page_ref_count(p[0]), 0);
	EXPECT_EQ(page_ref_count(p[1]), 0);
	// Gives the remaining page back to its owner through owner_putback and drops the isolation
	// reference, which leaves the owner's for owner_release.
	migrate_return_isolated_list(&list);
	EXPECT_EQ(owner_putbacks, 1);
	EXPECT_FALSE(page_flag_test(p[2], PG_isolated));
	owner_release(p[2]);
}

TEST_F(migrate, a_large_folio_set_aside_for_want_of_memory_is_tried_again)
{
	struct page *p = owner_page(2);
	LIST_HEAD(list);
	ASSERT_TRUE(migrate_isolate_movable_page(p, 0));
	list_add_tail(&p->lru, &list);
	target_source ts;
	// Unlike the single pages of the test before, a large folio that finds no memory does not end
	// the call: it is set aside and tried again, and the second allocation succeeds.
	ts.fail_on = 1;
	ts.order = 2;
	unsigned int moved = 0;
	EXPECT_EQ(migrate_folio_list(&list, test_alloc, nullptr, (unsigned long)&ts, MIGRATE_MODE_ASYNC, MR_COMPACTION,
				     &moved),
		  0);
	// Counted in base pages, not folios: one folio of order 2 counts as 1 << 2 = 4.
	EXPECT_EQ(moved, 4u);
	EXPECT_EQ(ts.calls, 2);
	EXPECT_TRUE(list_empty(&list));
	EXPECT_EQ(page_ref_count(p), 0);
}

TEST_F(migrate, isolating_movable_pages)
{
	struct page *p = owner_page();
	ASSERT_TRUE(migrate_isolate_movable_page(p, 0));
	EXPECT_TRUE(page_flag_test(p, PG_isolated));
	EXPECT_EQ(page_ref_count(p), 2) << "the caller's reference";
	// The refused attempt must also drop whatever reference it took to look at the page, so the
	// count stays at 2.
	EXPECT_FALSE(migrate_isolate_movable_page(p, 0)) << "already isolated";
	EXPECT_EQ(page_ref_count(p), 2);
	LIST_HEAD(list);
	list_add(&p->lru, &list);
	// Undoes the isolation completely: the owner is told, the mark is cleared and the reference
	// dropped, so the page could be isolated again.
	migrate_return_isolated_list(&list);
	EXPECT_EQ(owner_putbacks, 1);
	EXPECT_FALSE(page_flag_test(p, PG_isolated));
	EXPECT_EQ(page_ref_count(p), 1);

	owner_refuses = true;
	EXPECT_FALSE(migrate_isolate_movable_page(p, 0)) << "the owner keeps it";
	owner_refuses = false;
	__ClearPageMovable(p);
	EXPECT_FALSE(page_has_movable_ops(p));
	EXPECT_FALSE(migrate_isolate_movable_page(p, 0)) << "operations withdrawn";
	// Covers both refusals above, by the owner and for want of operations: neither may leave a
	// reference behind.
	EXPECT_EQ(page_ref_count(p), 1);
	// A plain put_page, because the page was already taken out of the owner's hands above.
	put_page(p);
}

TEST_F(migrate, buffer_heads_follow_their_folio)
{
	struct {
		const char *what;
		bool norefs;
		int busy_count;
		int result;
	} cases[] = {
		{ "idle buffers", false, 0, 0 },
		{ "a buffer in use, not checked", false, 1, 0 },
		{ "a buffer in use, checked", true, 1, -EAGAIN },
	};
	for (auto &c : cases) {
		struct folio *src = cached(5);
		struct folio *dst = page_folio(alloc_page(GFP_KERNEL));
		struct buffer_head *bh[4];
		for (int i = 0; i < 4; i++) {
			bh[i] = alloc_buffer_head(GFP_KERNEL);
			bh[i]->b_size = 1024;
			folio_set_bh(bh[i], src, 1024 * i);
		}
		// Closes the ring 0, 1, 2, 3, 0 that code walking a folio's buffers relies on to know
		// where to stop.
		for (int i = 0; i < 4; i++)
			bh[i]->b_folio_next = bh[(i + 1) % 4];
		atomic_set(&bh[2]->b_users, c.busy_count);
		// The buffers' own reference. With the cache's and the isolation's the source stands at 3,
		// the count the move expects for a folio with private data.
		get_page(&src->page);
		src->page.private_ = (unsigned long)bh[0];
		page_flag_set(&src->page, PG_private);
		get_page(&src->page); // isolation
		// Calls the operation directly, without migrate_folio_list, so the steps the list code
		// does around it are left to the test.
		int rc = c.norefs ? buffer_migrate_folio_norefs(&mapping, dst, src, MIGRATE_MODE_ASYNC)
				  : buffer_migrate_folio(&mapping, dst, src, MIGRATE_MODE_ASYNC);
		EXPECT_EQ(rc, c.result) << c.what;
		// The move is all or nothing: after -EAGAIN every buffer must still belong to the source,
		// after 0 every one to the destination.
		struct folio *owner = rc ? src : dst;
		EXPECT_EQ(folio_first_buffer(owner), bh[0]) << c.what;
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(bh[i]->b_host_folio, owner) << c.what;
			// The offset within the folio is kept and only the base changes: bh[2] lies 2048 bytes
			// into whichever folio owns it.
			EXPECT_EQ(bh[i]->b_addr, (char *)folio_address(owner) + 1024 * i) << c.what;
			// The buffers are locked while the move looks at them, so the failure path has to
			// unlock them as well.
			EXPECT_FALSE(buffer_locked(bh[i])) << c.what;
		}
		EXPECT_EQ(xa_load(&mapping.i_pages, 5), &owner->page) << c.what;
		// A buffer in use cannot be freed, so the count goes back to 0 before try_to_free_buffers,
		// which also drops the buffers' reference on the folio.
		atomic_set(&bh[2]->b_users, 0);
		folio_lock(owner);
		EXPECT_TRUE(try_to_free_buffers(owner));
		folio_unlock(owner);
		if (!rc) {
			// The slot already points at dst, so only the source's own link to the mapping is left
			// to clear. Its last reference is the isolation's.
			src->page.mapping = nullptr;
			put_page(&src->page);
			put_page(&dst->page); // the allocation's; the cache's stays
			uncache(dst);
		} else {
			put_page(&src->page);
			put_page(&dst->page);
			uncache(src);
		}
	}
}

// Anonymous folios mapped in a hand-made address space.
struct migrate_mapped : migrate {
	// Adds a bare address space with one writable anonymous area to the base fixture. Tests write
	// page table entries into it by hand, which gives migration real mappings to take down and
	// restore.
	struct mm_struct *mm = nullptr;
	struct vm_area_struct *a = nullptr;
	void SetUp() override
	{
		migrate::SetUp();
		mm = ktest_bare_mm_new();
		a = vm_area_struct_alloc(mm);
		a->start = 0x10000;
		a->end = 0x20000;
		a->vm_flags = VM_READ | VM_WRITE | VM_MAYWRITE;
		// Reverse mapping finds a page's address from its index relative to this offset; with any
		// other value it would look at the wrong entry.
		a->page_offset = a->start >> PAGE_SHIFT;
		area_set_page_prot(a);
		ASSERT_EQ(area_tree_link(mm, a), 0);
		// The anon_vma has to exist before map adds a page, since it is the way from an anonymous
		// folio back to the areas that map it.
		ASSERT_EQ(anon_vma_prepare_area(a), 0);
	}
	void TearDown() override
	{
		migrate::TearDown();
		ktest_bare_mm_delete(mm);
		// A global switch that the restoring test changes; it must not carry over into the next
		// test.
		swap_migration_ad_supported = false;
		rcu_test_end_grace_period();
	}
	pte_t *entry(unsigned long addr)
	{
		pmd_t *pmd = pmd_offset_of(mm, addr);
		// The page table is made on first use, so map can write to an address never touched
		// before; later calls find the same table and only read it.
		if (!*pmd)
			EXPECT_EQ(pte_table_alloc(mm, pmd), 0);
		return pte_map_nolock(pmd, addr, nullptr);
	}
	// A fresh anonymous page mapped at addr: the mapping holds its reference.
	struct page *map(unsigned long addr, pte_t bits, bool exclusive)
	{
		struct page *page = alloc_page(GFP_KERNEL);
		// Marks the page as anonymous memory for the LRU, which makes isolate_lru count it under
		// NR_ISOLATED_ANON.
		page_flag_set(page, PG_swapbacked);
		rmap_add_anon_page(page, a, addr, exclusive ? RMAP_ADD_EXCLUSIVE : 0);
		*entry(addr) = (page_to_pfn(page) << PAGE_SHIFT) | PTE_PRESENT | PTE_USER | bits;
		return page;
	}
};

TEST_F(migrate_mapped, mappings_are_restored_on_the_new_folio)
{
	// The accessed mark survives only if carry_ad is on and the entry had it. Rows three and four
	// start from the same bits and differ only in carry_ad, so the first ends old and the second
	// young.
	struct {
		const char *what;
		pte_t bits;
		bool exclusive;
		bool carry_ad;
		bool young_after;
	} cases[] = {
		{ "read-only shared (28)", PTE_ACCESSED, false, false, false },
		{ "read-only exclusive (29)", PTE_ACCESSED, true, false, false },
		{ "writable (30)", PTE_RW | PTE_ACCESSED, true, false, false },
		{ "writable, accessed mark carried", PTE_RW | PTE_ACCESSED, true, true, true },
		{ "writable, old and carried", PTE_RW, true, true, false },
	};
	for (auto &c : cases) {
		swap_migration_ad_supported = c.carry_ad;
		struct page *page = map(0x11000, c.bits, c.exclusive);
		memset(page_address(page), 0x42, PAGE_SIZE);
		LIST_HEAD(list);
		isolate_lru(page_folio(page), &list);
		target_source ts;
		EXPECT_EQ(migrate_folio_list(&list, test_alloc, nullptr, (unsigned long)&ts, MIGRATE_MODE_SYNC,
					     MR_COMPACTION, nullptr),
			  0)
			<< c.what;
		// Puts the new folio on its list and drops the batch's reference, so the count of 1 below
		// is the mapping's alone.
		lru_drain_local();
		pte_t pte = *entry(0x11000);
		ASSERT_TRUE(pte_present(pte)) << c.what;
		struct page *now = pfn_to_page(pte_pfn(pte));
		EXPECT_NE(now, page) << c.what;
		EXPECT_EQ(page_ref_count(page), 0) << c.what << ": the source is freed";
		EXPECT_EQ(*(unsigned char *)page_address(now), 0x42) << c.what;
		EXPECT_EQ((pte & PTE_RW) != 0, (c.bits & PTE_RW) != 0) << c.what;
		EXPECT_EQ((pte & PTE_ACCESSED) != 0, c.young_after) << c.what;
		EXPECT_EQ(page_flag_test(now, PG_anon_exclusive), c.exclusive) << c.what;
		EXPECT_TRUE(folio_test_anon(page_folio(now))) << c.what;
		EXPECT_EQ(folio_count_mappings(page_folio(now)), 1) << c.what;
		EXPECT_EQ(page_ref_count(now), 1) << c.what << ": the mapping's reference";
		EXPECT_TRUE(page_flag_test(now, PG_lru)) << c.what;
		// Drops the mapping's reference, which frees the page and empties the entry so that the
		// next case can map the same address.
		EXPECT_EQ(mapping_unmap(mm, 0x11000, PAGE_SIZE), 0);
	}
}

TEST_F(migrate_mapped, a_pinned_anonymous_folio_stays)
{
	struct page *page = map(0x12000, PTE_RW | PTE_ACCESSED, true);
	LIST_HEAD(list);
	isolate_lru(page_folio(page), &list);
	// Looks like a pin to the code that takes mappings down: a pin on a small folio is this bias
	// added to its count. An exclusive page that may be pinned cannot give up its exclusive mark,
	// so even the strongest mode leaves it in place.
	set_page_count(page, page_ref_count(page) + GUP_PIN_COUNTING_BIAS);
	target_source ts;
	EXPECT_EQ(migrate_folio_list(&list, test_alloc, nullptr, (unsigned long)&ts, MIGRATE_MODE_SYNC, MR_COMPACTION,
				     nullptr),
		  1);
	EXPECT_EQ(pte_pfn(*entry(0x12000)), page_to_pfn(page)) << "still mapped where it was";
	EXPECT_TRUE(page_flag_test(page, PG_anon_exclusive));
	migrate_return_isolated_list(&list);
	lru_drain_local();
	EXPECT_TRUE(page_flag_test(page, PG_lru));
	// The bias has to come off before the unmapping, or the count would not reach 0 and the page
	// would not be freed.
	set_page_count(page, page_ref_count(page) - GUP_PIN_COUNTING_BIAS);
	EXPECT_EQ(mapping_unmap(mm, 0x12000, PAGE_SIZE), 0);
}

TEST_F(migrate_mapped, compaction_never_isolates_a_pinned_anonymous_page)
{
	struct page *pinned = map(0x13000, PTE_RW | PTE_ACCESSED, true);
	struct page *other = map(0x14000, PTE_RW | PTE_ACCESSED, true);
	folio_add_lru(page_folio(pinned));
	folio_add_lru(page_folio(other));
	lru_drain_local();
	get_page(pinned); // more references than mappings + 1 once the scanner holds one
	long isolated = isolated_pages();
	// Needed for the end of the zone, which decides below whether the unpinned page could have
	// moved at all.
	struct zone *zone = page_zone(pinned);
	// The whole node, as a write of 1 to "compact_memory" asks.
	struct ctl_table *t = &vm_compaction[0];
	char one[] = "1";
	size_t len = 1;
	loff_t pos = 0;
	ASSERT_EQ(t->proc_handler(t, 1, one, &len, &pos), 0);

	EXPECT_EQ(pte_pfn(*entry(0x13000)), page_to_pfn(pinned));
	EXPECT_TRUE(page_flag_test(pinned, PG_lru)) << "never taken off its list";
	// The mapping's reference and the test's. With the scanner's it would be 3, more than one
	// mapping + 1 = 2, so the page is passed over; the other page comes to exactly 2 and
	// qualifies.
	EXPECT_EQ(page_ref_count(pinned), 2);
	// The free scanner starts in the last block; the migrate scanner stops below it.
	unsigned long last_block = (zone_end_pfn(zone) - 1) & ~(pageblock_nr_pages - 1);
	// With blocks of 512 pages and a zone ending at pfn 0x8000, last_block is 0x7fff & ~0x1ff =
	// 0x7e00. A page at or above that may rightly stay, so it is not checked.
	if (page_to_pfn(other) < last_block)
		EXPECT_NE(pte_pfn(*entry(0x14000)), page_to_pfn(other)) << "an unpinned one moves";
	// Whatever compaction isolated it either moved or put back, so the counters end where they
	// began.
	EXPECT_EQ(isolated_pages(), isolated);
	put_page(pinned);
	EXPECT_EQ(mapping_unmap(mm, 0x13000, 2 * PAGE_SIZE), 0);
}
