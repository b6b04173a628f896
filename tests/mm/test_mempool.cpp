#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/mempool.h>
#include <zelvo/percpu.h>
#include <zelvo/slab.h>

class mempool_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(mempool_test, the_reserve_serves_when_the_allocator_fails)
{
	struct kmem_cache *c = kmem_cache_create("test_pool", 40, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	unsigned long live = ktest_slab_live_objects();
	mempool_t *pool = mempool_create(2, mempool_alloc_slab, mempool_free_slab, c);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(ktest_slab_live_objects(), live + 2 + 2) << "two elements, the pool and its array";
	void *a, *b, *d;
	{
		auto f = ScopedAllocFailure::all();
		a = mempool_alloc(pool, GFP_KERNEL);
		b = mempool_alloc(pool, GFP_KERNEL);
		d = mempool_alloc(pool, GFP_KERNEL);
	}
	EXPECT_TRUE(a && b);
	EXPECT_EQ(d, nullptr) << "reserve used up";
	mempool_free(a, pool);
	mempool_free(b, pool);
	EXPECT_EQ(pool->curr_nr, 2);
	void *e = mempool_alloc(pool, GFP_KERNEL);
	EXPECT_NE(e, nullptr);
	EXPECT_EQ(pool->curr_nr, 2) << "the allocator came first";
	mempool_free(e, pool);
	mempool_destroy(pool);
	EXPECT_EQ(ktest_slab_live_objects(), live);
	kmem_cache_destroy(c);
	mempool_destroy(nullptr);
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
