// LRU vectors: the list kinds and their counts, isolating batches from a
// list tail (skipped zones, rotated folios) and putting them back, the
// rescue of folios that became evictable, the inactive/active balance, the
// reclaim request's bit-field word, and the reclaim throttle with real
// kernel threads on the test clock.
#include <vector>
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/swap.h>
#include <zelvo/memcontrol.h>
#include <zelvo/folio_batch.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/gfp.h>
#include <zelvo/jiffies.h>
#include <zelvo/string.h>

#include "../../mm/internal.h"

// Thin accessors for node 0. The counter helpers take int because the tests compute an item as a
// base plus a list kind, and C++ does not turn that sum back into an enum by itself.
static struct pglist_data *node0() { return NODE_DATA(0); }
static struct lruvec *vec() { return memcg_lruvec(nullptr, node0()); }
static long node_count(int item) { return node_page_state(node0(), (enum node_stat_item)item); }
static long zone_count(int zid, int item) { return zone_page_state(&node0()->zones[zid], (enum zone_stat_item)item); }
// Event counts carry over from one test to the next, so tests compare differences, not totals.
static unsigned long event(enum vm_event_item e) { return vm_event_states.event[e]; }

// Owns the folios a test creates and takes them off the shared vector afterwards. Many checks
// compare the full content of a list, so a folio left behind by one test would break the next.
struct lru_vectors : ::testing::Test {
	static void SetUpTestSuite() { ktest_sched_boot(); }
	// TearDown drops one reference for each entry; a test that gives up a folio's last reference
	// itself must erase it from here.
	std::vector<struct folio *> made;

	struct folio *new_folio(std::initializer_list<int> flags = {})
	{
		struct page *p = alloc_page(GFP_KERNEL);
		EXPECT_NE(p, nullptr);
		// Set before the folio goes on a list, because the flags decide which list it joins.
		for (int f : flags)
			page_flag_set(p, f);
		made.push_back(page_folio(p));
		return page_folio(p);
	}
	// Off its list (if on one), flags the test set cleared, the reference dropped.
	void release(struct folio *folio)
	{
		struct page *p = &folio->page;
		// A clear flag means the folio is on no list, either never added or isolated, and
		// unlinking it would corrupt the counts.
		if (page_flag_test(p, PG_lru)) {
			unsigned long flags;
			struct lruvec *lruvec = folio_lruvec_lock_saving_irq(folio, &flags);
			page_flag_clear(p, PG_lru);
			lru_list_del_folio(lruvec, folio);
			lruvec_unlock_irqrestore(lruvec, flags);
		}
		// Only after the removal, which takes no list argument and has just the folio's flags to
		// tell which counts to lower.
		for (int f : {PG_active, PG_unevictable, PG_swapbacked, PG_mlocked, PG_workingset, PG_referenced})
			page_flag_clear(p, f);
		// Undoes the zone bit one test sets by hand. It must follow the removal, so the Movable
		// counts drop, and precede the put, so the page goes back to its real zone.
		p->flags &= ~(1UL << PAGE_ZONE_SHIFT);
		put_page(p);
	}
	void TearDown() override
	{
		for (auto *f : made)
			release(f);
	}
	// Isolates from the tail of a kind's list, as a scanner would.
	unsigned long isolate(unsigned long count, struct list_head *dst, unsigned long *scanned, enum lru_list lru,
			      int highest_zone = ZONE_MOVABLE, bool allow_unmap = true)
	{
		struct reclaim_request rr = {};
		// The zeroed request leaves the other options off; only the zone limit and the unmap
		// permission vary between tests.
		rr.highest_zone = (s8)highest_zone;
		rr.allow_unmap = allow_unmap;
		// The scan relinks folios and changes the list counts, so the vector's lock is held around
		// it.
		spin_lock_irq(&vec()->lock);
		unsigned long taken = lru_isolate_batch(count, vec(), dst, scanned, &rr, lru);
		spin_unlock_irq(&vec()->lock);
		return taken;
	}
	// The folios of a kind's list, head first.
	static std::vector<struct folio *> list_of(enum lru_list lru)
	{
		std::vector<struct folio *> v;
		struct page *p;
		// The two uses of lru differ: the index is the parameter, the last argument is the link
		// member of struct page.
		list_for_each_entry(p, &vec()->lists[lru], lru)
			v.push_back(page_folio(p));
		return v;
	}
};

TEST_F(lru_vectors, kinds_from_the_flags)
{
	struct {
		std::initializer_list<int> flags;
		enum lru_list kind;
	} cases[] = {
		{{PG_swapbacked}, LRU_INACTIVE_ANON},
		{{PG_swapbacked, PG_active}, LRU_ACTIVE_ANON},
		{{}, LRU_INACTIVE_FILE},
		{{PG_active}, LRU_ACTIVE_FILE},
		{{PG_unevictable, PG_swapbacked, PG_active}, LRU_UNEVICTABLE},
	};
	// The last case carries all three flags and still counts as unevictable, so that flag wins
	// over the anonymous and active ones.
	for (auto &c : cases) {
		SCOPED_TRACE(c.kind);
		struct folio *f = new_folio(c.flags);
		EXPECT_EQ(folio_lru_list(f), c.kind);
		// Node and zone counters follow the order of the list kinds, so base plus kind selects the
		// matching one.
		long node_before = node_count(NR_INACTIVE_ANON + (int)c.kind);
		long zone_before = zone_count(ZONE_NORMAL, NR_ZONE_INACTIVE_ANON + (int)c.kind);
		long global_before = global_zone_page_state((enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)c.kind));
		spin_lock_irq(&vec()->lock);
		lru_list_add_folio(vec(), f);
		// Adding directly to the vector bypasses the batch that would set this flag. Without it
		// release would leave the folio linked while freeing its page.
		page_flag_set(&f->page, PG_lru);
		spin_unlock_irq(&vec()->lock);
		EXPECT_EQ(node_count(NR_INACTIVE_ANON + (int)c.kind), node_before + 1);
		EXPECT_EQ(zone_count(ZONE_NORMAL, NR_ZONE_INACTIVE_ANON + (int)c.kind), zone_before + 1);
		EXPECT_EQ(global_zone_page_state((enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)c.kind)),
			  global_before + 1);
		// Unevictable folios are counted, never linked.
		if (c.kind == LRU_UNEVICTABLE)
			EXPECT_TRUE(list_empty(&vec()->lists[LRU_UNEVICTABLE]));
		else
			EXPECT_EQ(list_of(c.kind).front(), f);
	}
}

TEST_F(lru_vectors, folios_above_the_highest_zone_are_skipped_to_the_head)
{
	// Folios of the Movable zone (the zone bit set by hand: the test RAM has none).
	std::vector<struct folio *> movable;
	for (int i = 0; i < 3; i++) {
		struct folio *f = new_folio();
		// Set before the add, so the folio is counted in the Movable zone from the start.
		f->page.flags |= 1UL << PAGE_ZONE_SHIFT;
		folio_add_lru(f);
		// Adds wait in a per-CPU batch until drained. Each folio then goes to the head, so
		// movable[0] ends up at the tail, where scanning starts.
		lru_drain_local();
		movable.push_back(f);
	}
	ASSERT_EQ(list_of(LRU_INACTIVE_FILE).size(), 3u);
	unsigned long skipped = event(PGSKIP_MOVABLE);
	long zone_before = zone_count(ZONE_MOVABLE, NR_ZONE_INACTIVE_FILE);
	LIST_HEAD(dst);
	unsigned long scanned = 0;
	EXPECT_EQ(isolate(32, &dst, &scanned, LRU_INACTIVE_FILE, ZONE_NORMAL), 0u);
	EXPECT_TRUE(list_empty(&dst));
	// All three are looked at and then the list is exhausted, well before the 32 requested.
	EXPECT_EQ(scanned, 3u);
	EXPECT_EQ(event(PGSKIP_MOVABLE) - skipped, 3u);
	// Skipped folios never left the list, so its size must not change.
	EXPECT_EQ(zone_count(ZONE_MOVABLE, NR_ZONE_INACTIVE_FILE), zone_before);
	// Spliced back to the head, in their order.
	EXPECT_EQ(list_of(LRU_INACTIVE_FILE), (std::vector<struct folio *>{movable[2], movable[1], movable[0]}));

	// Allowed, they are taken from the tail, and the zone's list size drops.
	EXPECT_EQ(isolate(2, &dst, &scanned, LRU_INACTIVE_FILE), 2u);
	EXPECT_EQ(zone_count(ZONE_MOVABLE, NR_ZONE_INACTIVE_FILE), zone_before - 2);
	// Isolation clears the flag. With 2 requested, movable[0] and movable[1] go and movable[2]
	// stays.
	EXPECT_FALSE(page_flag_test(&movable[0]->page, PG_lru));
	EXPECT_EQ(list_of(LRU_INACTIVE_FILE), (std::vector<struct folio *>{movable[2]}));
	spin_lock_irq(&vec()->lock);
	// The result counts the folios put back on a list, and the emptied batch shows that none was
	// left for the caller to free.
	EXPECT_EQ(lru_return_batch(vec(), &dst), 2u);
	spin_unlock_irq(&vec()->lock);
	EXPECT_TRUE(list_empty(&dst));
	EXPECT_EQ(zone_count(ZONE_MOVABLE, NR_ZONE_INACTIVE_FILE), zone_before);
}

TEST_F(lru_vectors, folios_that_cannot_be_taken_are_rotated)
{
	// From the tail: a folio already on its way to be freed, one whose lru
	// flag someone else cleared, a mapped one while unmapping is not
	// allowed, and one that is taken.
	struct folio *dying = new_folio();
	struct folio *unflagged = new_folio();
	struct folio *mapped = new_folio();
	struct folio *fine = new_folio();
	for (auto *f : {dying, unflagged, mapped, fine})
		folio_add_lru(f);
	lru_drain_local();
	// With a count of zero no new reference can be taken, so isolation has to pass this folio
	// over.
	set_page_count(&dying->page, 0);
	page_flag_clear(&unflagged->page, PG_lru);
	// The map count is -1 for an unmapped page, so 0 means one mapping.
	atomic_set(&mapped->page.mapcount, 0);

	LIST_HEAD(dst);
	unsigned long scanned = 0;
	long before = node_count(NR_INACTIVE_FILE);
	// All 4 are scanned, but only the folio at the head of the list passes every check.
	EXPECT_EQ(isolate(4, &dst, &scanned, LRU_INACTIVE_FILE, ZONE_MOVABLE, false), 1u);
	EXPECT_EQ(scanned, 4u);
	EXPECT_EQ(node_count(NR_INACTIVE_FILE), before - 1);
	// Each rejected folio moves to the head in scan order: dying, then unflagged, then mapped. The
	// last one rejected is therefore first, and dying is back at the tail.
	EXPECT_EQ(list_of(LRU_INACTIVE_FILE), (std::vector<struct folio *>{mapped, unflagged, dying}));
	EXPECT_EQ(dst.next, &fine->page.lru);
	// One reference belongs to the test, the other was taken by the isolation.
	EXPECT_EQ(page_ref_count(&fine->page), 2);
	EXPECT_EQ(page_ref_count(&dying->page), 0);

	// Restores the states faked above, because release needs the lru flag to unlink a folio and a
	// count of 1 to free it.
	set_page_count(&dying->page, 1);
	page_flag_set(&unflagged->page, PG_lru);
	atomic_set(&mapped->page.mapcount, -1);
	spin_lock_irq(&vec()->lock);
	EXPECT_EQ(lru_return_batch(vec(), &dst), 1u);
	spin_unlock_irq(&vec()->lock);
	lru_drain_local();
	EXPECT_EQ(page_ref_count(&fine->page), 1);
}

TEST_F(lru_vectors, returned_folios_go_back_or_to_the_caller_to_free)
{
	// Two active folios and one inactive, so the isolation from the active list takes 2 and the
	// third has to be isolated on its own.
	struct folio *last = new_folio({PG_active});
	struct folio *kept = new_folio({PG_active});
	struct folio *locked = new_folio();
	for (auto *f : {last, kept, locked})
		folio_add_lru(f);
	lru_drain_local();
	LIST_HEAD(dst);
	unsigned long scanned = 0;
	ASSERT_EQ(isolate(3, &dst, &scanned, LRU_ACTIVE_FILE), 2u);
	ASSERT_TRUE(folio_isolate_from_lru(locked));
	// Joined by hand, so one return call meets all three outcomes: back on its list, moved to the
	// unevictable one, or left for the caller.
	list_add(&locked->page.lru, &dst);
	// While isolated: the owner of one lets go; another gets mlocked.
	put_page(&last->page);
	// Set after isolation, so the return has to test evictability again and cannot rely on the
	// list the folio came from.
	page_flag_set(&locked->page, PG_mlocked);

	long unevictable = node_count(NR_UNEVICTABLE);
	unsigned long culled = event(UNEVICTABLE_PGCULLED);
	long clock = atomic_long_read(&vec()->nonresident_clock);
	spin_lock_irq(&vec()->lock);
	// Only kept counts as returned. The mlocked folio goes through the add batch, and last drops
	// to zero references.
	EXPECT_EQ(lru_return_batch(vec(), &dst), 1u);
	spin_unlock_irq(&vec()->lock);
	// The mlocked folio sits in the per-CPU batch until this drain, so its flags and counts can be
	// checked only afterwards.
	lru_drain_local();

	// The active folio back on its list advanced the non-resident clock.
	EXPECT_EQ(list_of(LRU_ACTIVE_FILE), (std::vector<struct folio *>{kept}));
	EXPECT_EQ(atomic_long_read(&vec()->nonresident_clock), clock + 1);
	// The mlocked one went to the unevictable list, through the add step.
	EXPECT_TRUE(page_flag_test(&locked->page, PG_unevictable));
	EXPECT_TRUE(page_flag_test(&locked->page, PG_lru));
	EXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable + 1);
	EXPECT_EQ(event(UNEVICTABLE_PGCULLED) - culled, 1u);
	// The one whose last reference went is the caller's to free.
	ASSERT_EQ(dst.next, &last->page.lru);
	// Together with the line above: the list holds this one folio and nothing else.
	ASSERT_EQ(dst.next->next, &dst);
	EXPECT_EQ(page_ref_count(&last->page), 0);
	for (int f : {PG_lru, PG_active, PG_unevictable})
		EXPECT_FALSE(page_flag_test(&last->page, f)) << f;
	// Its references are gone, so TearDown must not put it a second time.
	std::erase(made, last);
	free_unreferenced_page_list(&dst);
}

TEST_F(lru_vectors, isolation_for_a_caller_and_return)
{
	struct folio *f = new_folio({PG_swapbacked});
	folio_add_lru(f);
	lru_drain_local();
	long before = node_count(NR_INACTIVE_ANON);
	ASSERT_TRUE(folio_isolate_from_lru(f));
	// The first call cleared the lru flag, so a second caller cannot isolate the same folio.
	EXPECT_FALSE(folio_isolate_from_lru(f));
	EXPECT_EQ(page_ref_count(&f->page), 2);
	EXPECT_EQ(node_count(NR_INACTIVE_ANON), before - 1);
	// Drops the reference taken by the isolation and queues the folio for its list; the drain
	// below completes the move.
	folio_return_to_lru(f);
	lru_drain_local();
	EXPECT_EQ(page_ref_count(&f->page), 1);
	EXPECT_EQ(node_count(NR_INACTIVE_ANON), before);
	EXPECT_EQ(list_of(LRU_INACTIVE_ANON).front(), f);
}

TEST_F(lru_vectors, evictable_folios_are_rescued_from_the_unevictable_list)
{
	struct folio *f = new_folio({PG_mlocked});
	struct folio *off = new_folio();
	folio_add_lru(f);
	lru_drain_local();
	ASSERT_TRUE(page_flag_test(&f->page, PG_unevictable));
	// Clearing the flag alone moves nothing: the folio stays on the unevictable list until the
	// check below looks at it.
	page_flag_clear(&f->page, PG_mlocked);

	struct folio_batch batch;
	folio_batch_init(&batch);
	folio_batch_add(&batch, f);
	folio_batch_add(&batch, off);
	unsigned long scanned = event(UNEVICTABLE_PGSCANNED), rescued = event(UNEVICTABLE_PGRESCUED);
	long unevictable = node_count(NR_UNEVICTABLE), inactive = node_count(NR_INACTIVE_FILE);
	check_move_unevictable_folios(&batch);
	EXPECT_EQ(event(UNEVICTABLE_PGSCANNED) - scanned, 2u);
	// Both folios were scanned, but off is on no list, so only one can be rescued.
	EXPECT_EQ(event(UNEVICTABLE_PGRESCUED) - rescued, 1u);
	EXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable - 1);
	EXPECT_EQ(node_count(NR_INACTIVE_FILE), inactive + 1);
	EXPECT_FALSE(page_flag_test(&f->page, PG_unevictable));
	EXPECT_TRUE(page_flag_test(&f->page, PG_lru));

	// Folios on no list are only counted as scanned.
	folio_batch_reinit(&batch);
	folio_batch_add(&batch, off);
	folio_batch_add(&batch, off);
	rescued = event(UNEVICTABLE_PGRESCUED);
	check_move_unevictable_folios(&batch);
	// The scan baseline dates from before the first batch, so this is 2 + 2, while the rescue
	// baseline was read again.
	EXPECT_EQ(event(UNEVICTABLE_PGSCANNED) - scanned, 4u);
	EXPECT_EQ(event(UNEVICTABLE_PGRESCUED), rescued);
	EXPECT_FALSE(page_flag_test(&off->page, PG_lru));
}

TEST_F(lru_vectors, inactive_list_balance)
{
	// The cases fit the rule that the list is low when inactive * ratio < active. At 2 GiB the
	// ratio is 4: 65536 * 4 = 262144 is below 458752, so low; 131072 * 4 = 524288 is not below
	// 393216. For the small lists the ratio must be smaller, since 100 * 4 would exceed 300 and
	// the first case would not be low.
	struct {
		long inactive, active;
		bool low;
	} cases[] = {
		{100, 300, true},
		{300, 100, false},
		{0, 0, false},
		// 2 GiB in all: the inactive list may be 4 times smaller.
		{262144, 262144, false},
		{65536, 458752, true},
		{131072, 393216, false},
	};
	long base_inactive = node_count(NR_INACTIVE_FILE), base_active = node_count(NR_ACTIVE_FILE);
	for (auto &c : cases) {
		SCOPED_TRACE(c.inactive);
		// Only the counters move, no folios are made. The delta brings the count to the exact
		// value of the case, and the opposite delta below restores the base for the next one.
		mod_node_page_state(node0(), NR_INACTIVE_FILE, c.inactive - base_inactive);
		mod_node_page_state(node0(), NR_ACTIVE_FILE, c.active - base_active);
		EXPECT_EQ(inactive_list_is_low(vec(), LRU_INACTIVE_FILE), c.low);
		mod_node_page_state(node0(), NR_INACTIVE_FILE, base_inactive - c.inactive);
		mod_node_page_state(node0(), NR_ACTIVE_FILE, base_active - c.active);
	}
}

TEST_F(lru_vectors, reclaimable_pages_of_a_zone)
{
	struct zone *zone = &node0()->zones[ZONE_NORMAL];
	struct folio *anon = new_folio({PG_swapbacked});
	struct folio *file = new_folio();
	folio_add_lru(anon);
	folio_add_lru(file);
	lru_drain_local();
	unsigned long files = (unsigned long)(zone_count(ZONE_NORMAL, NR_ZONE_INACTIVE_FILE) +
					      zone_count(ZONE_NORMAL, NR_ZONE_ACTIVE_FILE));
	unsigned long anons = (unsigned long)(zone_count(ZONE_NORMAL, NR_ZONE_INACTIVE_ANON) +
					      zone_count(ZONE_NORMAL, NR_ZONE_ACTIVE_ANON));
	// Without swap anonymous pages cannot be reclaimed.
	EXPECT_EQ(zone_reclaimable_page_count(zone), files);
	// One free swap page is enough for all anonymous pages to count; the sum is not capped by the
	// swap available. The anonymous folio above keeps the two expectations apart.
	atomic_long_set(&nr_swap_pages, 1);
	EXPECT_EQ(zone_reclaimable_page_count(zone), files + anons);
	// The swap count is global, so it goes back to zero for later tests.
	atomic_long_set(&nr_swap_pages, 0);
}

TEST(reclaim_request, bit_field_word_from_the_most_significant_bit)
{
	struct {
		// A bit-field has no address and no member pointer, so each case sets its field through a
		// captureless lambda.
		void (*set)(struct reclaim_request *);
		unsigned char first, second;
	} cases[] = {
		{[](struct reclaim_request *r) { r->deactivate_mask = 2; }, 0x80, 0},
		{[](struct reclaim_request *r) { r->deactivate_mask = 1; }, 0x40, 0},
		{[](struct reclaim_request *r) { r->deactivate_forced = 1; }, 0x20, 0},
		{[](struct reclaim_request *r) { r->allow_swap = 1; }, 0x02, 0},
		{[](struct reclaim_request *r) { r->user_requested = 1; }, 0x01, 0},
		{[](struct reclaim_request *r) { r->cgroup_low_reclaim = 1; }, 0, 0x80},
		{[](struct reclaim_request *r) { r->cache_trim = 1; }, 0, 0x08},
		{[](struct reclaim_request *r) { r->demotion_off = 1; }, 0, 0x02},
	};
	for (auto &c : cases) {
		struct reclaim_request rr;
		// Clears padding and unnamed bits too, so a byte shows nothing but the one field set.
		memset(&rr, 0, sizeof(rr));
		c.set(&rr);
		// offsetof cannot name a bit-field, so the word is located as the two bytes just before
		// order. Fields fill each byte from the top: deactivate_mask takes 0x80 and 0x40, the next
		// field 0x20, and after 0x01 the second byte starts at 0x80.
		const unsigned char *bytes = (const unsigned char *)&rr + offsetof(struct reclaim_request, order) - 2;
		EXPECT_EQ(bytes[0], c.first);
		EXPECT_EQ(bytes[1], c.second);
	}
}

TEST(reclaim_progress, one_record_at_a_time)
{
	ktest_boot();
	struct reclaim_progress rp = {};
	KlogCapture log;
	task_set_reclaim_progress(current, &rp);
	EXPECT_EQ(current->reclaim_progress, &rp);
	EXPECT_EQ(log.joined(), "");
	// Installing a record over one already present warns, even when it is the same record.
	task_set_reclaim_progress(current, &rp);
	EXPECT_TRUE(log.contains("WARNING"));
	// Needed before returning, as the record lives on this stack frame and the task outlives it.
	task_set_reclaim_progress(current, nullptr);
	EXPECT_EQ(current->reclaim_progress, nullptr);
}

struct reclaim_throttle : ::testing::Test {
	static void SetUpTestSuite() { ktest_sched_boot(); }
	// A kernel thread that throttles (as kswapd when asked) and records how long it slept.
	struct task_struct *throttled(int reason, bool kswapd, unsigned long *slept)
	{
		// The lambda copies the pointer, not the value, so the caller's variable has to live until
		// finish has seen the thread end.
		return ktest_task_create("throttled", [=] {
			if (kswapd)
				current->flags |= TASKF_KSWAPD;
			unsigned long start = jiffies;
			reclaim_throttle_node(node0(), reason);
			*slept = jiffies - start;
			current->flags &= ~TASKF_KSWAPD;
		});
	}
	// Ticks until the task ended; the ticks it took.
	unsigned long finish(struct task_struct *t)
	{
		unsigned long ticks = 0;
		// Runs the thread once before any tick, so one that never sleeps finishes with a count of
		// 0.
		ktest_run_tasks();
		// The cap turns a thread that is never woken into a failed check instead of an endless
		// loop.
		while (!ktest_task_done(t) && ticks < 200) {
			ktest_tick(1);
			ticks++;
			ktest_run_tasks();
		}
		EXPECT_TRUE(ktest_task_done(t));
		// Gives up the task, so t must not be used after finish returns.
		ktest_task_put(t);
		return ticks;
	}
};

TEST_F(reclaim_throttle, kernel_threads_other_than_kswapd_never_sleep)
{
	// Starts at a value no sleep can produce, so a later 0 proves that the thread ran and stored
	// its result.
	unsigned long slept = ~0UL;
	struct task_struct *t = throttled(RECLAIM_THROTTLE_WRITEBACK, false, &slept);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(finish(t), 0u);
	EXPECT_EQ(slept, 0u);
	// The thread was turned away before it was counted as a waiter.
	EXPECT_EQ(atomic_read(&node0()->nr_writeback_throttled), 0);
}

TEST_F(reclaim_throttle, time_outs_by_reason)
{
	struct {
		int reason;
		unsigned long ticks;
	} cases[] = {{RECLAIM_THROTTLE_ISOLATED, 2}, {RECLAIM_THROTTLE_WRITEBACK, 10}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.reason);
		unsigned long slept = 0;
		struct task_struct *t = throttled(c.reason, true, &slept);
		unsigned long ticks = finish(t);
		EXPECT_GE(ticks, c.ticks);
		// One tick of leeway for where in the tick the sleep begins; the lower bound has none.
		EXPECT_LE(ticks, c.ticks + 1);
		EXPECT_GE(slept, c.ticks);
	}
	// No progress is not waited for while write-back cannot be the cause.
	unsigned long slept = ~0UL;
	struct task_struct *t = throttled(RECLAIM_THROTTLE_NOPROGRESS, true, &slept);
	EXPECT_EQ(finish(t), 0u);
	EXPECT_EQ(slept, 0u);
}

TEST_F(reclaim_throttle, write_back_wakes_the_throttled_early)
{
	struct page *p = alloc_page(GFP_KERNEL);
	struct folio *folio = page_folio(p);
	unsigned long slept = ~0UL;
	struct task_struct *t = throttled(RECLAIM_THROTTLE_WRITEBACK, true, &slept);
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t));
	EXPECT_EQ(atomic_read(&node0()->nr_writeback_throttled), 1);
	// The written-page count is noted when the first waiter arrives, and progress is measured from
	// there.
	EXPECT_EQ(node0()->nr_reclaim_start, (unsigned long)node_count(NR_THROTTLED_WRITTEN));
	// 32 pages per waiter are not enough; the 33rd wakes it.
	for (int i = 0; i < 32; i++)
		account_reclaim_writeback(node0(), folio, 1);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	// One waiter needs more than 32 pages written since the note above, so this call is the one
	// that wakes it.
	account_reclaim_writeback(node0(), folio, 1);
	// No tick has passed since the thread went to sleep, so the wake-up came from write-back and
	// not from the 10-tick time-out.
	EXPECT_EQ(finish(t), 0u);
	EXPECT_EQ(slept, 0u);
	EXPECT_EQ(atomic_read(&node0()->nr_writeback_throttled), 0);
	put_page(p);
}
