// Memory pools over an element allocator the test can make fail: the
// reserve, kernel threads waiting for a returned element or for the
// allocator's retry, resizing, set-up failures and the ready-made slab,
// kmalloc and page element functions.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/mempool.h>
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/jiffies.h>

// The allocator fails while `failing` is set or once `budget` elements
// (when not negative) are handed out.
struct test_allocator {
	bool failing = false;
	int budget = -1;
	unsigned int calls = 0;
	unsigned int frees = 0;
	unsigned int live = 0;
	gfp_t last_gfp = 0;
};

static void *test_alloc(gfp_t gfp, void *data)
{
	auto *a = (test_allocator *)data;
	a->calls++;
	a->last_gfp = gfp;
	if (a->failing || a->budget == 0)
		return nullptr;
	if (a->budget > 0)
		a->budget--;
	a->live++;
	return kmalloc(32, GFP_KERNEL);
}

static void test_free(void *element, void *data)
{
	auto *a = (test_allocator *)data;
	a->frees++;
	a->live--;
	kfree(element);
}

class mempool_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(mempool_test, the_reserve_serves_when_the_allocator_fails)
{
	test_allocator a;
	mempool_t *pool = mempool_create(4, test_alloc, test_free, &a);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(pool->curr_nr, 4);
	EXPECT_EQ(a.last_gfp, GFP_KERNEL) << "filled with the caller's flags";

	// The allocator comes first, with one plain try.
	void *e = mempool_alloc(pool, GFP_KERNEL);
	EXPECT_EQ(a.last_gfp, (GFP_KERNEL | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN) &
				      ~(__GFP_DIRECT_RECLAIM | __GFP_IO));
	EXPECT_EQ(pool->curr_nr, 4);
	mempool_free(e, pool);
	EXPECT_EQ(a.frees, 1u) << "a full reserve passes the element on";

	a.failing = true;
	void *taken[4];
	for (auto &t : taken) {
		t = mempool_alloc(pool, GFP_KERNEL);
		EXPECT_NE(t, nullptr);
	}
	EXPECT_EQ(pool->curr_nr, 0);
	unsigned int calls = a.calls;
	EXPECT_EQ(mempool_alloc(pool, GFP_NOWAIT), nullptr) << "cannot wait";
	EXPECT_EQ(a.calls, calls + 1) << "nothing to relax in the flags: one try";
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);

	// Frees refill the reserve before anything goes back.
	a.failing = false;
	for (auto t : taken)
		mempool_free(t, pool);
	EXPECT_EQ(pool->curr_nr, 4);
	EXPECT_EQ(a.frees, 1u);
	mempool_free(nullptr, pool);
	mempool_destroy(pool);
	EXPECT_EQ(a.live, 0u);
	mempool_destroy(nullptr);
}

TEST_F(mempool_test, a_caller_that_may_sleep_waits_for_an_element)
{
	ktest_sched_boot();
	// The tick device runs, so that the retry timer of the wait fires.
	ktest_tick(6);
	test_allocator a;
	mempool_t *pool = mempool_create(1, test_alloc, test_free, &a);
	ASSERT_NE(pool, nullptr);
	a.failing = true;
	void *only = mempool_alloc(pool, GFP_KERNEL);
	ASSERT_NE(only, nullptr);

	// A kernel thread sleeps on the empty pool until an element is returned.
	void *got = nullptr;
	struct task_struct *t = ktest_task_create("waiter", [&] { got = mempool_alloc(pool, GFP_KERNEL); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "asleep";
	EXPECT_EQ(READ_ONCE(t->state), (unsigned int)TASK_UNINTERRUPTIBLE);
	EXPECT_TRUE(t->iowait) << "counted as waiting for I/O";
	EXPECT_TRUE(waitqueue_active(&pool->wait));
	mempool_free(only, pool);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(got, only) << "woken by the returned element";
	EXPECT_FALSE(waitqueue_active(&pool->wait));
	ktest_task_put(t);

	// Memory comes back but no element does: the allocator is tried again
	// when 500 ticks have passed, not before.
	got = nullptr;
	t = ktest_task_create("waiter", [&] { got = mempool_alloc(pool, GFP_KERNEL); });
	ktest_run_tasks();
	a.failing = false;
	ktest_busy_ns(499ULL * TICK_NSEC);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "499 ticks";
	// A timer that far ahead sits in a bucket of 8 ticks: it fires within
	// one such granule after its time, never before.
	ktest_busy_ns(9 * TICK_NSEC);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t)) << "500 ticks and the bucket's granule";
	ASSERT_NE(got, nullptr);
	EXPECT_NE(got, only) << "from the allocator";
	ktest_task_put(t);
	mempool_free(got, pool);
	EXPECT_EQ(pool->curr_nr, 1) << "it refilled the reserve";

	// The test itself waits, and a kernel thread returns the element.
	a.failing = true;
	EXPECT_EQ(mempool_alloc(pool, GFP_KERNEL), got);
	t = ktest_task_create("returner", [&] { mempool_free(only, pool); });
	unsigned long long t0 = ktest_clock_ns();
	EXPECT_EQ(mempool_alloc(pool, GFP_KERNEL), only);
	EXPECT_EQ(ktest_clock_ns(), t0) << "woken, not timed out";
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_put(t);

	mempool_free(only, pool);
	mempool_free(got, pool);
	mempool_destroy(pool);
	EXPECT_EQ(a.live, 0u);
}

TEST_F(mempool_test, resizing_frees_and_refills_the_reserve)
{
	test_allocator a;
	mempool_t *pool = mempool_create(4, test_alloc, test_free, &a);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(mempool_resize(pool, 2), 0);
	EXPECT_EQ(pool->min_nr, 2);
	EXPECT_EQ(pool->curr_nr, 2);
	EXPECT_EQ(a.frees, 2u);

	unsigned int calls = a.calls;
	EXPECT_EQ(mempool_resize(pool, 8), 0);
	EXPECT_EQ(pool->min_nr, 8);
	EXPECT_EQ(pool->curr_nr, 8);
	EXPECT_EQ(a.calls - calls, 6u);
	EXPECT_EQ(a.last_gfp, GFP_KERNEL);

	// An allocator that gives out leaves the reserve short, still a success.
	a.budget = 2;
	EXPECT_EQ(mempool_resize(pool, 12), 0);
	EXPECT_EQ(pool->min_nr, 12);
	EXPECT_EQ(pool->curr_nr, 10);
	// Only the larger slot array failing is an error.
	{
		auto f = ScopedAllocFailure::all();
		EXPECT_EQ(mempool_resize(pool, 20), -ENOMEM);
	}
	EXPECT_EQ(pool->min_nr, 12);
	EXPECT_EQ(mempool_resize(pool, 12), 0);
	EXPECT_EQ(pool->curr_nr, 10);
	mempool_destroy(pool);
	EXPECT_EQ(a.live, 0u);
}

TEST_F(mempool_test, set_up_failures_leave_nothing_behind)
{
	test_allocator a;
	a.budget = 2;
	EXPECT_EQ(mempool_create(4, test_alloc, test_free, &a), nullptr);
	EXPECT_EQ(a.frees, 2u) << "the two gathered elements went back";
	EXPECT_EQ(a.live, 0u);

	unsigned long objects = ktest_slab_live_objects();
	a = test_allocator();
	{
		auto f = ScopedAllocFailure::nth(2);
		EXPECT_EQ(mempool_create(4, test_alloc, test_free, &a), nullptr) << "no slot array";
	}
	EXPECT_EQ(a.calls, 0u);
	EXPECT_EQ(ktest_slab_live_objects(), objects);

	mempool_t embedded = {};
	a = test_allocator();
	EXPECT_EQ(mempool_init(&embedded, 0, test_alloc, test_free, &a), 0);
	EXPECT_EQ((unsigned long)embedded.elements, 16u) << "the zero-size block";
	mempool_exit(&embedded);
	EXPECT_EQ(embedded.elements, nullptr);
	EXPECT_EQ(mempool_init(&embedded, 0x40000000, test_alloc, test_free, &a), -ENOMEM)
		<< "a slot array larger than the address space";
	EXPECT_EQ(a.calls, 0u);
}

TEST_F(mempool_test, ready_made_element_functions)
{
	mempool_t *blocks = mempool_create(2, mempool_kmalloc, mempool_kfree, (void *)256);
	ASSERT_NE(blocks, nullptr);
	void *b = mempool_alloc(blocks, GFP_KERNEL);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(ksize(b), 256u);
	EXPECT_EQ(ksize(blocks->elements[1]), 256u);
	mempool_free(b, blocks);
	mempool_destroy(blocks);

	unsigned long free = nr_free_pages();
	mempool_t *pages = mempool_create(2, mempool_alloc_pages, mempool_free_pages, (void *)1);
	ASSERT_NE(pages, nullptr);
	struct page *p = (struct page *)mempool_alloc(pages, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_to_pfn(p) % 2, 0u) << "an order-1 block";
	EXPECT_EQ(page_ref_count(p), 1);
	mempool_free(p, pages);
	mempool_destroy(pages);
	EXPECT_EQ(nr_free_pages(), free);

	struct kmem_cache *c = kmem_cache_create("test_pool", 40, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	unsigned long live = ktest_slab_live_objects();
	mempool_t *objects = mempool_create(2, mempool_alloc_slab, mempool_free_slab, c);
	ASSERT_NE(objects, nullptr);
	EXPECT_EQ(ktest_slab_live_objects(), live + 2 + 2) << "two elements, the pool and its slot array";
	mempool_destroy(objects);
	EXPECT_EQ(ktest_slab_live_objects(), live);
	kmem_cache_destroy(c);
}

TEST_F(mempool_test, percpu_areas_are_zeroed_and_aligned)
{
	u32 *p = (u32 *)__alloc_percpu_gfp(4, 4, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(*per_cpu_ptr(p, 0), 0u);
	free_percpu(p);
	void *q = __alloc_percpu(70, 64);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ((unsigned long)q % 64, 0u);
	free_percpu(q);
	free_percpu(nullptr);
}
