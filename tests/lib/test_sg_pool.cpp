/*
 * Checks the chained scatterlist tables, whose entry arrays come from slab-backed pools of 8, 16,
 * 32, 64 and 128 entries. The first test creates the pools while making allocations fail one by
 * one; the others call pools_ready and then allocate, inspect and free tables. An array's origin
 * is read from the name of its slab cache, and IovLeakCheck compares allocations around each
 * round. The pools outlive the tests, so a leak check has to start after they exist.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "iov_env.h"
#include "../../mm/slab.h"
#include "support/kwarn.h"
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

// The pool an entry array came from: the name of its slab cache.
std::string pool_of(const struct scatterlist *array)
{
	struct slab *slab = virt_to_slab(array);
	return slab ? slab->slab_cache->name : "(not a slab object)";
}

struct kmem_cache *cache_named(const char *name)
{
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_cache_list, list)
		if (!strcmp(s->name, name))
			return s;
	return nullptr;
}

class sg_pool_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	// The pools as the start-up call makes them: the first test makes them
	// itself; any other may run without it.
	static void pools_ready()
	{
		// The cache list itself tells whether the pools exist, so init runs again only when the
		// first test was skipped. A failed ASSERT leaves just this helper, not the calling test.
		if (!cache_named("sgpool-8"))
			ASSERT_EQ(sg_pool_init(), 0);
	}
};

} // namespace

// Runs first: set-up fails at every allocation in turn, each failure
// reported by name and fully undone, until it succeeds.
TEST_F(sg_pool_test, init_failures_clean_up_then_init_succeeds)
{
	bool slab_msg = false, pool_msg = false;
	// Non-zero so that the loop is entered; the bound of 100 stops it if init never succeeds.
	int ret = -1;
	for (unsigned long nth = 1; nth < 100 && ret; nth++) {
		IovLeakCheck leak;
		KlogCapture log;
		{
			// The injected failure ends with this inner block, before the checks below run.
			auto fail = ScopedAllocFailure::nth(nth);
			ret = sg_pool_init();
		}
		// Success leaves the pools allocated, so the leak and absence checks apply to failed
		// rounds only.
		if (!ret)
			break;
		EXPECT_EQ(ret, -ENOMEM);
		leak.expect_none();
		EXPECT_EQ(cache_named("sgpool-8"), nullptr);
		// Each round fails at one place, so the two messages are gathered over all rounds and
		// checked after the loop.
		slab_msg |= log.contains("SG_POOL: can't init sg slab sgpool-");
		pool_msg |= log.contains("SG_POOL: can't init sg mempool sgpool-");
	}
	ASSERT_EQ(ret, 0);
	EXPECT_TRUE(slab_msg);
	EXPECT_TRUE(pool_msg);
	for (const char *name : { "sgpool-8", "sgpool-16", "sgpool-32", "sgpool-64", "sgpool-128" }) {
		struct kmem_cache *c = cache_named(name);
		ASSERT_NE(c, nullptr) << name;
		EXPECT_EQ(ktest_slab_cache_objects(c), 2u) << name << ": two arrays in reserve";
	}
	EXPECT_EQ(cache_named("sgpool-16")->object_size, 16 * sizeof(struct scatterlist));
}

TEST_F(sg_pool_test, arrays_come_from_the_pool_of_their_size)
{
	pools_ready();
	IovLeakCheck leak;
	struct sg_table t;
	ASSERT_EQ(sg_alloc_table_chained(&t, 9, nullptr, 0), 0);
	EXPECT_EQ(pool_of(t.sgl), "sgpool-16");
	EXPECT_EQ(t.orig_nents, 9u);
	EXPECT_TRUE(sg_is_last(&t.sgl[8]));
	sg_free_table_chained(&t, 0);

	ASSERT_EQ(sg_alloc_table_chained(&t, 129, nullptr, 0), 0);
	EXPECT_EQ(pool_of(t.sgl), "sgpool-128");
	// A full array of 128 that needs a successor gives its last slot to the link: 127 entries here
	// and 2 in the next array, which therefore comes from the smallest pool.
	ASSERT_TRUE(sg_is_chain(&t.sgl[127]));
	struct scatterlist *second = sg_chain_ptr(&t.sgl[127]);
	EXPECT_EQ(pool_of(second), "sgpool-8");
	EXPECT_EQ(sg_nents(t.sgl), 129);
	EXPECT_TRUE(sg_is_last(&second[1]));
	sg_free_table_chained(&t, 0);

	// Sizes on both sides of the pool limits; 128 entries still fit one array because no link is
	// needed.
	for (int n : { 1, 8, 17, 33, 64, 65, 128 }) {
		ASSERT_EQ(sg_alloc_table_chained(&t, n, nullptr, 0), 0);
		const char *want = n <= 8 ? "sgpool-8" : n <= 16 ? "sgpool-16" : n <= 32 ? "sgpool-32" : n <= 64 ? "sgpool-64" : "sgpool-128";
		EXPECT_EQ(pool_of(t.sgl), want) << n;
		sg_free_table_chained(&t, 0);
	}
	leak.expect_none();
}

TEST_F(sg_pool_test, caller_first_chunk)
{
	ktest_expect_warning("lib/sg_pool.cpp:");
	pools_ready();
	IovLeakCheck leak;
	struct scatterlist first[8];
	// The table points at the caller's array before the call, and the same array is passed as
	// first chunk.
	struct sg_table t = { first, 0, 0 };
	ASSERT_EQ(sg_alloc_table_chained(&t, 5, first, 8), 0);
	EXPECT_EQ(t.sgl, first);
	EXPECT_EQ(t.orig_nents, 5u);
	EXPECT_TRUE(sg_is_last(&first[4]));
	// The free gets the same first-chunk size as the allocation, so the stack array is not handed
	// to a pool.
	sg_free_table_chained(&t, 8);
	leak.expect_none();

	ASSERT_EQ(sg_alloc_table_chained(&t, 20, first, 8), 0);
	EXPECT_EQ(t.sgl, first);
	ASSERT_TRUE(sg_is_chain(&first[7]));
	EXPECT_EQ(pool_of(sg_chain_ptr(&first[7])), "sgpool-16") << "13 entries after 7 in the first chunk";
	EXPECT_EQ(sg_nents(t.sgl), 20);
	sg_free_table_chained(&t, 8);
	leak.expect_none();

	// A one-entry first chunk is no first chunk.
	ASSERT_EQ(sg_alloc_table_chained(&t, 3, first, 1), 0);
	EXPECT_NE(t.sgl, first);
	sg_free_table_chained(&t, 1);
	leak.expect_none();

	// A table of zero entries is a caller error that panics instead of returning a code.
	EXPECT_TRUE(ktest_catch_panic([&] { (void)sg_alloc_table_chained(&t, 0, nullptr, 0); }));
}

TEST_F(sg_pool_test, thousands_of_entries_and_the_reserve)
{
	pools_ready();
	IovLeakCheck leak;
	struct sg_table t;
	// Each linked array carries 127 entries: 39 of them hold 4953, and the last 47 go into a
	// fortieth.
	ASSERT_EQ(sg_alloc_table_chained(&t, 5000, nullptr, 0), 0);
	EXPECT_EQ(sg_nents(t.sgl), 5000);
	EXPECT_EQ(t.orig_nents, 5000u);
	sg_free_table_chained(&t, 0);
	leak.expect_none();

	// With the allocator failing, the two reserve arrays of a size still
	// serve; a request that runs dry part-way gives back what it took.
	struct sg_table a, b, c;
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(sg_alloc_table_chained(&a, 100, nullptr, 0), 0);
		// One reserve array is already held by a. This request takes the other for 127 entries,
		// then needs a second of the same pool for the remaining 73.
		EXPECT_EQ(sg_alloc_table_chained(&c, 200, nullptr, 0), -ENOMEM) << "its second array finds the reserve empty";
		EXPECT_EQ(sg_alloc_table_chained(&b, 100, nullptr, 0), 0) << "the second reserve array came back";
		EXPECT_EQ(sg_alloc_table_chained(&c, 100, nullptr, 0), -ENOMEM);
	}
	// Only a and b hold arrays; the failed requests for c left nothing to free.
	sg_free_table_chained(&a, 0);
	sg_free_table_chained(&b, 0);
	EXPECT_EQ(ktest_slab_cache_objects(cache_named("sgpool-128")), 2u) << "the reserve is full again";
	leak.expect_none();
}
