// The BPF object allocator: size classes, watermarks and prefill, the
// refill work's trim, a nested user meeting the busy guard, the RCU chain
// of deferred frees and destruction while callbacks are still pending.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/bpf_mem_alloc.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/gfp.h>

namespace {

// Moves objects between the lists of a cache and checks where they end up. Interrupts decide when
// the refill work runs: the tests turn them off to hold the lists still, change them, then turn
// them on and read the result. A caller's pointer lies one header past the list node, so list
// checks step back by LLIST_NODE_SZ. The grace-period thread kept here is started once for the
// suite, since settle() needs it to carry deferred frees to their end.
struct task_struct *gp_thread;

unsigned int list_len(const struct llist_head *h)
{
	unsigned int n = 0;
	for (struct llist_node *p = h->first; p; p = p->next)
		n++;
	return n;
}

// Expects the address of the list node, not the pointer a caller received, which lies
// LLIST_NODE_SZ higher.
bool on_list(const struct llist_head *h, const void *obj)
{
	for (struct llist_node *p = h->first; p; p = p->next)
		if (p == obj)
			return true;
	return false;
}

// The header names the cache only while the object is handed out. On a list the same word links to
// the next node, so this must be read before a free.
struct bpf_mem_cache *cache_of(void *obj) { return *(struct bpf_mem_cache **)((char *)obj - LLIST_NODE_SZ); }

class memalloc : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_workers_boot();
		local_irq_enable();
		rcu_scheduler_start();
		rcu_tasks_trace_start_up();
		gp_thread = ktest_task_create("rcu_tasks_trace_kthread", [] { rcu_tasks_trace_kthread(nullptr); });
		// Gives the new thread its first run before a test can queue a callback.
		ktest_run_tasks();
	}
	void SetUp() override
	{
		local_irq_enable();
		bpf_mem_guard_hook = nullptr;
	}
	void TearDown() override
	{
		bpf_mem_guard_hook = nullptr;
		// The condition never holds, so exactly five rounds run and pending callbacks get a chance
		// to finish before the next test.
		settle([] { return false; }, 5);
	}
	// Grace periods of both flavours, the work queues and the clock, until cond holds.
	static bool settle(const std::function<bool()> &cond, int rounds = 200)
	{
		// The condition is tested before each round, so one that already holds moves neither clock
		// nor grace periods, and once more after the last round.
		for (int i = 0; i < rounds; i++) {
			if (cond())
				return true;
			ktest_run_tasks();
			ktest_run_work();
			rcu_test_end_grace_period();
			ktest_tick(1);
		}
		return cond();
	}
};

TEST_F(memalloc, sized_requests_pick_their_class)
{
	struct bpf_mem_alloc ma = {};
	// Size 0 asks for the whole set of size classes, reached through caches. Any other size below
	// makes a single cache, reached through cache.
	ASSERT_EQ(bpf_mem_alloc_init(&ma, 0, false), 0);

	// Request bytes, then the unit of the class that serves them (0: none).
	const struct {
		size_t n;
		int unit;
	} cases[] = {
		{0, 0}, {1, 16}, {12, 16}, {13, 32}, {60, 64}, {61, 96}, {92, 96}, {93, 128},
		{124, 128}, {125, 192}, {188, 192}, {189, 256}, {252, 256}, {253, 512}, {4092, 4096}, {4093, 0},
	};
	for (const auto &c : cases) {
		// The 4-byte header counts towards the class: 12 + 4 = 16 still fits the unit of 16, while
		// 13 + 4 = 17 needs 32. At the top, 4092 + 4 = 4096 fits and 4093 does not.
		void *p = bpf_mem_sized_alloc(&ma, c.n);
		if (!c.unit) {
			EXPECT_EQ(p, nullptr) << c.n;
			continue;
		}
		ASSERT_NE(p, nullptr) << c.n;
		EXPECT_EQ(cache_of(p)->unit_size, c.unit) << c.n;
		// Freed to the cache of its own class.
		int before = cache_of(p)->free_cnt;
		// Saved first, because the free may overwrite the header that names the cache.
		struct bpf_mem_cache *c0 = cache_of(p);
		bpf_mem_cache_free(&ma, p);
		EXPECT_EQ(c0->free_cnt, before + 1) << c.n;
	}
	// Sizes counted with the header: none for 0 or above 4096.
	EXPECT_EQ(bpf_mem_cache_idx(0), -1);
	// Index 10 is the last place in the order listed below.
	EXPECT_EQ(bpf_mem_cache_idx(4096), 10);
	EXPECT_EQ(bpf_mem_cache_idx(4097), -1);
	// The classes sit in the record in the order 96, 192, 16, ..., 4096.
	const int order[NUM_CACHES] = {96, 192, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
	for (int i = 0; i < NUM_CACHES; i++)
		EXPECT_EQ(ma.caches->cache[i].unit_size, order[i]);
	bpf_mem_alloc_destroy(&ma);
	EXPECT_EQ(ma.caches, nullptr);
}

TEST_F(memalloc, per_cpu_size_classes_are_refused_with_one_warning)
{
	ktest_expect_warning("kernel/bpf/memalloc.cpp:");
	struct bpf_mem_alloc ma = {};
	// The count runs on across tests, so the check compares with its value before the two calls.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(bpf_mem_alloc_init(&ma, 0, true), -EINVAL);
	EXPECT_EQ(bpf_mem_alloc_init(&ma, 0, true), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(ma.caches, nullptr);
}

TEST_F(memalloc, watermarks_and_prefill_follow_the_unit_size)
{
	// Object size (header added), then low, high, batch and the prefill.
	const struct {
		// The rows fit this arithmetic for units above 256: low is 8192 / unit and high 24576 /
		// unit, at least 1 and 3, and batch is (high - low) / 4 * 3, at least 1. For 253 the unit
		// is 257, giving 31, 95 and 64 / 4 * 3 = 48. Up to 256 the marks stay at 32 and 96. Four
		// objects are prefilled up to that unit, one above it.
		int size, low, high, batch, prefill;
	} cases[] = {
		{60, 32, 96, 48, 4},
		{252, 32, 96, 48, 4},
		{253, 31, 95, 48, 1},
		{508, 16, 48, 24, 1},
		{4092, 2, 6, 3, 1},
		{20000, 1, 3, 1, 1},
	};
	for (const auto &c : cases) {
		struct bpf_mem_alloc ma = {};
		ASSERT_EQ(bpf_mem_alloc_init(&ma, c.size, false), 0);
		struct bpf_mem_cache *mc = ma.cache;
		EXPECT_EQ(mc->unit_size, c.size + 4) << c.size;
		EXPECT_EQ(mc->low_watermark, c.low) << c.size;
		EXPECT_EQ(mc->high_watermark, c.high) << c.size;
		EXPECT_EQ(mc->batch, c.batch) << c.size;
		EXPECT_EQ(mc->free_cnt, c.prefill) << c.size;
		// The count is kept apart from the list, so both are checked to agree.
		EXPECT_EQ(list_len(&mc->free_llist), (unsigned)c.prefill) << c.size;
		bpf_mem_alloc_destroy(&ma);
	}
}

TEST_F(memalloc, a_give_back_past_the_high_mark_is_trimmed_and_reused_first)
{
	struct bpf_mem_alloc ma = {};
	ASSERT_EQ(bpf_mem_alloc_init(&ma, 60, false), 0);
	struct bpf_mem_cache *c = ma.cache;
	std::vector<void *> objs;
	for (int i = 0; i < 120; i++) {
		void *p = bpf_mem_cache_alloc(&ma);
		if (!p) {
			// Empty until the refill that the failed take queued has run.
			ASSERT_EQ(c->free_cnt, 0);
			continue;
		}
		objs.push_back(p);
	}
	// 97 objects could fill the list from empty, so the loop below cannot run past the end of
	// objs.
	ASSERT_GE(objs.size(), 97u);
	EXPECT_GE(c->free_cnt, c->low_watermark) << "each take below the low mark refilled at once";

	size_t next = 0;
	// The trim is asked for at 97, one above the high mark, but cannot run yet, so the untrimmed
	// list can be counted.
	local_irq_disable();
	while (c->free_cnt < 97)
		bpf_mem_cache_free(&ma, objs[next++]);
	EXPECT_EQ(c->free_cnt, 97);
	EXPECT_EQ(list_len(&c->free_llist), 97u);
	local_irq_enable();
	EXPECT_EQ(c->free_cnt, 64) << "trimmed to (96 + 32) / 2 once interrupts allow";
	EXPECT_EQ(list_len(&c->free_llist), 64u);
	EXPECT_EQ(list_len(&c->waiting_for_gp_ttrace), 33u) << "the rest waits for the tasks-trace grace period";

	// Taking below the low mark refills from those 33 before new memory.
	struct llist_node *waiting = c->waiting_for_gp_ttrace.first;
	// Keeps the refill away until the count is 31, so that a single refill accounts for the
	// result.
	local_irq_disable();
	while (c->free_cnt >= c->low_watermark)
		objs.push_back(bpf_mem_cache_alloc(&ma));
	local_irq_enable();
	EXPECT_EQ(list_len(&c->waiting_for_gp_ttrace), 0u);
	EXPECT_TRUE(on_list(&c->free_llist, waiting));
	// The batch of 48 takes the 33 waiting objects first, and the other 15 come from new memory.
	EXPECT_EQ(c->free_cnt, 31 + 48);

	// Objects below next were given back already, and starting at 0 would free them twice.
	for (size_t i = next; i < objs.size(); i++)
		bpf_mem_cache_free(&ma, objs[i]);
	bpf_mem_alloc_destroy(&ma);
}

// The refill trims only above the high mark, and a refill below the low
// mark takes one batch (48) from memory given back during a running wait.
TEST_F(memalloc, a_refill_trims_above_the_high_mark_and_reuses_one_batch)
{
	struct bpf_mem_alloc ma = {};
	ASSERT_EQ(bpf_mem_alloc_init(&ma, 60, false), 0);
	struct bpf_mem_cache *c = ma.cache;
	std::vector<void *> objs;
	// The cap on attempts ends the loop even if takes keep failing. The assertion after it then
	// reports the shortage.
	for (int i = 0; i < 400 && objs.size() < 200; i++) {
		void *p = bpf_mem_cache_alloc(&ma);
		if (p)
			objs.push_back(p);
	}
	ASSERT_EQ(objs.size(), 200u);

	// Raised at 97, run at 96: the high mark itself is kept.
	local_irq_disable();
	// Each freed object is popped at once, so objs lists just what the test still holds and the
	// final loop frees nothing twice.
	while (c->free_cnt < 97)
		bpf_mem_cache_free(&ma, objs.back()), objs.pop_back();
	objs.push_back(bpf_mem_cache_alloc(&ma));
	EXPECT_EQ(c->free_cnt, 96);
	local_irq_enable();
	EXPECT_EQ(c->free_cnt, 96) << "not above the high mark";

	// One trim starts the wait (33 wait), a second gives back 50 during it.
	local_irq_disable();
	bpf_mem_cache_free(&ma, objs.back()), objs.pop_back();
	local_irq_enable();
	EXPECT_EQ(c->free_cnt, 64);
	EXPECT_EQ(list_len(&c->waiting_for_gp_ttrace), 33u);
	local_irq_disable();
	// From 64 to 114 is 50 frees. The first 33 objects are still in their wait, so the trim parks
	// these 50 on the list for the next one.
	while (c->free_cnt < 114)
		bpf_mem_cache_free(&ma, objs.back()), objs.pop_back();
	local_irq_enable();
	EXPECT_EQ(c->free_cnt, 64);
	EXPECT_EQ(list_len(&c->free_by_rcu_ttrace), 50u);

	local_irq_disable();
	while (c->free_cnt >= c->low_watermark)
		objs.push_back(bpf_mem_cache_alloc(&ma));
	local_irq_enable();
	EXPECT_EQ(c->free_cnt, 31 + 48);
	// The refill at 31 moves 48 of the 50 parked objects, which gives 79 free ones and leaves 2.
	EXPECT_EQ(list_len(&c->free_by_rcu_ttrace), 2u) << "one batch taken, no more";
	EXPECT_EQ(list_len(&c->waiting_for_gp_ttrace), 33u);

	for (void *p : objs)
		bpf_mem_cache_free(&ma, p);
	bpf_mem_alloc_destroy(&ma);
}

struct nested_state {
	struct bpf_mem_alloc *ma;
	// Starts as a non-null marker, so a null found later proves that the nested take ran and was
	// refused.
	void *inner_alloc = (void *)1;
	void *to_free = nullptr;
	int calls = 0;
} nested;

void nested_user(struct bpf_mem_cache *)
{
	// The take and the free below may reach the hook again. Only the first call acts, which stops
	// the recursion.
	if (nested.calls++)
		return;
	nested.inner_alloc = bpf_mem_cache_alloc(nested.ma);
	bpf_mem_cache_free(nested.ma, nested.to_free);
}

TEST_F(memalloc, a_nested_user_inside_the_guard_gets_null_and_frees_to_the_extra_list)
{
	struct bpf_mem_alloc ma = {};
	ASSERT_EQ(bpf_mem_alloc_init(&ma, 28, false), 0);
	struct bpf_mem_cache *c = ma.cache;
	void *held = bpf_mem_cache_alloc(&ma);
	ASSERT_NE(held, nullptr);
	// Keep the refill away: the lists stay as the two users left them.
	local_irq_disable();
	int before = c->free_cnt;
	// The node that the interrupted take is about to remove, noted before the nested user runs.
	void *top = c->free_llist.first;

	nested = {};
	nested.ma = &ma;
	nested.to_free = held;
	// Installed around this one take only, so the setup and the frees at the end run without a
	// nested user.
	bpf_mem_guard_hook = nested_user;
	void *outer = bpf_mem_cache_alloc(&ma);
	bpf_mem_guard_hook = nullptr;

	EXPECT_EQ(nested.inner_alloc, nullptr);
	EXPECT_EQ((char *)outer - LLIST_NODE_SZ, top) << "the outer take got the head it saw";
	// Only the outer take is counted. The nested free went to the extra list, which free_cnt
	// leaves out.
	EXPECT_EQ(c->free_cnt, before - 1);
	EXPECT_EQ(list_len(&c->free_llist), (unsigned)(before - 1));
	EXPECT_EQ(list_len(&c->free_llist_extra), 1u);
	EXPECT_TRUE(on_list(&c->free_llist_extra, (char *)held - LLIST_NODE_SZ));
	// Both users have left the guard. A count left above 0 would make later takes look nested.
	EXPECT_EQ(atomic_read(&c->active), 0);
	local_irq_enable();

	bpf_mem_cache_free(&ma, outer);
	bpf_mem_alloc_destroy(&ma);
}

TEST_F(memalloc, rcu_frees_pass_both_grace_periods_before_the_memory_goes)
{
	struct bpf_mem_alloc ma = {};
	ASSERT_EQ(bpf_mem_alloc_init(&ma, 28, false), 0);
	struct bpf_mem_cache *c = ma.cache;
	void *p = bpf_mem_cache_alloc(&ma);
	ASSERT_NE(p, nullptr);
	struct llist_node *node = (struct llist_node *)((char *)p - LLIST_NODE_SZ);

	// Interrupts are on, so the refill work runs within this call and the checks below already see
	// its result.
	bpf_mem_cache_free_rcu(&ma, p);
	EXPECT_TRUE(on_list(&c->waiting_for_gp, node)) << "the refill work handed it to RCU";
	EXPECT_EQ(atomic_read(&c->call_rcu_in_progress), 1);
	EXPECT_FALSE(on_list(&c->free_llist, node)) << "not reusable before the grace period";

	ASSERT_TRUE(settle([&] { return !on_list(&c->waiting_for_gp, node); }));
	EXPECT_EQ(atomic_read(&c->call_rcu_in_progress), 0);
	// After the first grace period the object waits for the second, unless a refill has already
	// taken it back for reuse.
	EXPECT_TRUE(on_list(&c->waiting_for_gp_ttrace, node) || on_list(&c->free_llist, node));
	ASSERT_TRUE(settle([&] { return atomic_read(&c->call_rcu_ttrace_in_progress) == 0; }));
	EXPECT_FALSE(on_list(&c->waiting_for_gp_ttrace, node));
	bpf_mem_alloc_destroy(&ma);
}

TEST_F(memalloc, destroying_with_rcu_frees_pending_returns_and_frees_later)
{
	// The first round warms what the layers below keep: the second is counted.
	for (int round = 0; round < 2; round++) {
		settle([] { return false; }, 3);
		unsigned long base = ktest_slab_live_objects();
		struct bpf_mem_alloc ma = {};
		ASSERT_EQ(bpf_mem_alloc_init(&ma, 28, false), 0);
		void *p = bpf_mem_cache_alloc(&ma);
		ASSERT_NE(p, nullptr);
		bpf_mem_cache_free_rcu(&ma, p);
		// Makes sure that the destroy below really meets a callback in flight.
		ASSERT_EQ(atomic_read(&ma.cache->call_rcu_in_progress), 1);

		bpf_mem_alloc_destroy(&ma);
		EXPECT_EQ(ma.cache, nullptr) << "the owner's record is cleared at once";
		EXPECT_GT(ktest_slab_live_objects(), base) << "the copy waits in the work item";
		// Waits in both rounds, so that the first leaves as little as possible behind for the
		// second to count.
		bool released = settle([&] { return ktest_slab_live_objects() == base; }, 500);
		if (round)
			EXPECT_TRUE(released) << ktest_slab_live_objects() << " objects, " << base << " before";
	}
}

TEST_F(memalloc, an_empty_cache_falls_back_to_the_general_allocator_only_when_it_may_sleep)
{
	struct bpf_mem_alloc ma = {};
	ASSERT_EQ(bpf_mem_alloc_init(&ma, 28, false), 0);
	struct bpf_mem_cache *c = ma.cache;
	std::vector<void *> objs;
	// With interrupts off no refill runs: the cache stays empty once drained.
	unsigned int warnings = ktest_warning_count();
	local_irq_disable();
	while (void *p = bpf_mem_cache_alloc(&ma))
		objs.push_back(p);
	EXPECT_EQ(c->free_cnt, 0);
	EXPECT_EQ(ktest_warning_count(), warnings) << "taking the last object is no inconsistency";
	// This request may not sleep, so the empty cache yields null instead of trying the general
	// allocator.
	EXPECT_EQ(bpf_mem_cache_alloc_flags(&ma, GFP_NOWAIT), nullptr);
	// The short window lets the refill run, so the cache has to be drained again before the next
	// request can meet it empty.
	local_irq_enable();
	local_irq_disable();
	while (void *p = bpf_mem_cache_alloc(&ma))
		objs.push_back(p);
	void *direct = bpf_mem_cache_alloc_flags(&ma, GFP_KERNEL);
	local_irq_enable();
	ASSERT_NE(direct, nullptr);
	EXPECT_EQ(cache_of(direct), c) << "its header names the cache it belongs to";
	// Writes all 28 requested bytes. With the header they make up the unit of 32.
	memset(direct, 0x5a, 28);
	// Given back directly and never added to objs, so the loop below does not free it again.
	bpf_mem_cache_raw_free(direct);
	bpf_mem_cache_raw_free(nullptr);
	for (void *p : objs)
		bpf_mem_cache_free(&ma, p);
	bpf_mem_alloc_destroy(&ma);
}

} // namespace
