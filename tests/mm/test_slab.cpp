#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/mm.h>
#include <zelvo/rcupdate.h>
#include <zelvo/panic.h>

class slab : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(slab, zero_size_requests_get_the_zero_size_pointer)
{
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	EXPECT_EQ((unsigned long)ZERO_SIZE_PTR, 16UL);
	EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
	EXPECT_EQ(ksize(nullptr), 0u);
	kfree(ZERO_SIZE_PTR);
	kfree(nullptr);
	void *p = kmalloc(40, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	unsigned long live = ktest_slab_live_objects();
	EXPECT_EQ(krealloc(p, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	EXPECT_EQ(ktest_slab_live_objects(), live - 1) << "krealloc to 0 frees the block";
}

TEST_F(slab, requests_land_in_their_size_class)
{
	struct {
		size_t request;
		size_t usable;
	} cases[] = {
		{1, 8},      {8, 8},      {9, 16},     {64, 64},     {65, 96},     {96, 96},    {97, 128},
		{128, 128},  {129, 192},  {192, 192},  {193, 256},   {256, 256},   {1000, 1024}, {4097, 8192},
		{8192, 8192}, {8193, 16384}, {16384, 16384}, {16385, 32768},
	};
	for (auto &c : cases) {
		void *p = kmalloc(c.request, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << c.request;
		EXPECT_EQ(ksize(p), c.usable) << c.request;
		EXPECT_EQ(kmalloc_size_roundup(c.request), c.usable) << c.request;
		// Power-of-two classes are naturally aligned.
		if ((c.usable & (c.usable - 1)) == 0 && c.usable <= 8192)
			EXPECT_EQ((unsigned long)p % c.usable, 0u) << c.request;
		memset(p, 0xa5, ksize(p));
		kfree(p);
	}
}

TEST_F(slab, roundup_of_sizes_no_request_can_get)
{
	EXPECT_EQ(kmalloc_size_roundup(0), 0u);
	EXPECT_EQ(kmalloc_size_roundup(70), 96u);
	EXPECT_EQ(kmalloc_size_roundup(8000), 8192u);
	EXPECT_EQ(kmalloc_size_roundup(8193), 16384u);
	EXPECT_EQ(kmalloc_size_roundup(8388608), 8388608u);
	EXPECT_EQ(kmalloc_size_roundup(8388609), 8388609u);
	EXPECT_EQ(kmalloc(8388609, GFP_KERNEL | __GFP_NOWARN), nullptr);
}

TEST_F(slab, allocation_kinds_follow_the_flags)
{
	struct {
		gfp_t flags;
		int kind;
	} cases[] = {
		{GFP_KERNEL, KMALLOC_NORMAL},
		{GFP_KERNEL | __GFP_RECLAIMABLE, KMALLOC_RECLAIM},
		{GFP_KERNEL | __GFP_ACCOUNT, KMALLOC_CGROUP},
		{GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT, KMALLOC_RECLAIM},
		{GFP_KERNEL | __GFP_DMA, KMALLOC_NORMAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(kmalloc_type(c.flags), c.kind) << std::hex << c.flags;
	// Accounting is off: charged requests use the normal classes.
	for (unsigned int i = 1; i <= KMALLOC_SHIFT_HIGH; i++) {
		if (i == 1 || i == 2 || i >= 3) {
			EXPECT_EQ(kmalloc_caches[KMALLOC_CGROUP][i], kmalloc_caches[KMALLOC_NORMAL][i]) << i;
			EXPECT_NE(kmalloc_caches[KMALLOC_RECLAIM][i], kmalloc_caches[KMALLOC_NORMAL][i]) << i;
		}
	}
	EXPECT_EQ(kmalloc_caches[KMALLOC_NORMAL][0], nullptr);
}

TEST_F(slab, zeroing_and_fresh_memory)
{
	// Fresh arena memory is not zero: code must ask for zeroed blocks.
	unsigned char *raw = (unsigned char *)kmalloc(2048, GFP_KERNEL);
	unsigned char *zeroed = (unsigned char *)kzalloc(2048, GFP_KERNEL);
	ASSERT_TRUE(raw && zeroed);
	bool all_zero = true;
	for (int i = 0; i < 2048; i++)
		all_zero &= zeroed[i] == 0;
	EXPECT_TRUE(all_zero);
	unsigned long nonzero = 0;
	for (int i = 0; i < 2048; i++)
		nonzero += raw[i] != 0;
	EXPECT_GT(nonzero, 0u);
	kfree(raw);
	kfree(zeroed);

	int *a = (int *)kcalloc(100, sizeof(int), GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	for (int i = 0; i < 100; i++)
		EXPECT_EQ(a[i], 0);
	kfree(a);
	EXPECT_EQ(kcalloc(0x40000000, 8, GFP_KERNEL), nullptr) << "count x size overflows";
}

TEST_F(slab, krealloc_keeps_contents_and_zeroes_a_shrunk_tail)
{
	char *p = (char *)kmalloc(50, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// The slot beyond the 50 bytes asked for is only usable after ksize.
	memset(p, 'x', ksize(p));
	char *q = (char *)krealloc(p, 20, GFP_KERNEL | __GFP_ZERO);
	EXPECT_EQ(q, p) << "shrinking keeps the block";
	EXPECT_EQ(q[19], 'x');
	ASSERT_EQ(ksize(q), 64u);
	for (int i = 20; i < 64; i++)
		EXPECT_EQ(q[i], 0) << i;
	char *r = (char *)krealloc(q, 3000, GFP_KERNEL);
	ASSERT_NE(r, nullptr);
	EXPECT_NE(r, q);
	EXPECT_EQ(r[0], 'x');
	EXPECT_EQ(ksize(r), 4096u);
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(krealloc(r, 10000, GFP_KERNEL), nullptr);
	}
	EXPECT_EQ(r[0], 'x') << "a failed krealloc leaves the old block";
	kfree(r);
}

static int ctor_calls;
static void count_ctor(void *obj)
{
	ctor_calls++;
	memset(obj, 0x3c, 24);
}

TEST_F(slab, caches_hand_out_constructed_objects)
{
	ctor_calls = 0;
	struct kmem_cache *c = kmem_cache_create("test_ctor", 24, 0, SLAB_HWCACHE_ALIGN, count_ctor);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(kmem_cache_size(c), 24u);
	void *objs[100];
	for (auto &o : objs) {
		o = kmem_cache_alloc(c, GFP_KERNEL);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(((unsigned char *)o)[23], 0x3c);
		EXPECT_EQ((unsigned long)o % 32, 0u) << "hardware-cache alignment";
	}
	EXPECT_GE(ctor_calls, 100);
	for (auto &o : objs)
		kmem_cache_free(c, o);
	kmem_cache_destroy(c);
	kmem_cache_destroy(nullptr);
}

TEST_F(slab, bad_cache_flags_are_refused)
{
	KlogCapture log;
	EXPECT_EQ(kmem_cache_create("test_bad", 32, 0, 0x200, nullptr), nullptr);
	EXPECT_TRUE(log.contains("kmem_cache_create_usercopy(test_bad) failed with error -22"));
	std::string msg;
	EXPECT_TRUE(ktest_catch_panic([] { kmem_cache_create("test_bad_panic", 32, 0, 0x200 | SLAB_PANIC, nullptr); },
				      &msg));
	EXPECT_EQ(msg, "kmem_cache_create_usercopy: Failed to create slab 'test_bad_panic'. Error -22");
	// Debugging requests are accepted and discarded.
	struct kmem_cache *c = kmem_cache_create("test_debug", 32, 0, SLAB_RED_ZONE | SLAB_POISON, nullptr);
	ASSERT_NE(c, nullptr);
	kmem_cache_destroy(c);
}

TEST_F(slab, destroying_a_busy_cache_warns_and_keeps_it)
{
	struct kmem_cache *c = kmem_cache_create("test_busy", 64, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	void *obj = kmem_cache_zalloc(c, GFP_KERNEL);
	ASSERT_NE(obj, nullptr);
	KlogCapture log;
	kmem_cache_destroy(c);
	EXPECT_TRUE(log.contains("kmem_cache_destroy test_busy: Slab cache still has objects when called from"));
	// The cache still works for the object it holds.
	kmem_cache_free(c, obj);
}

TEST_F(slab, rcu_caches_are_released_after_the_barrier)
{
	struct kmem_cache *c = kmem_cache_create("test_rcu", 100, 0, SLAB_TYPESAFE_BY_RCU, nullptr);
	ASSERT_NE(c, nullptr);
	char *obj = (char *)kmem_cache_alloc(c, GFP_KERNEL);
	ASSERT_NE(obj, nullptr);
	EXPECT_EQ(ksize(obj), 100u) << "usable size excludes the outside free pointer";
	kmem_cache_free(c, obj);
	unsigned long live = ktest_slab_live_objects();
	kmem_cache_destroy(c);
	// The destroy work waits for RCU, then frees the record (a kmem_cache object).
	EXPECT_EQ(ktest_run_work(), 1u);
	EXPECT_LT(ktest_slab_live_objects(), live);
}

TEST_F(slab, injected_failures_hit_the_chosen_allocation)
{
	{
		auto f = ScopedAllocFailure::nth(3);
		void *a = kmalloc(10, GFP_KERNEL), *b = kmalloc(10, GFP_KERNEL), *c = kmalloc(10, GFP_KERNEL);
		void *d = kmalloc(10, GFP_KERNEL);
		EXPECT_TRUE(a && b && !c && d);
		EXPECT_EQ(f.failures(), 1u);
		kfree(a);
		kfree(b);
		kfree(d);
	}
	{
		auto f = ScopedAllocFailure::with_flags(__GFP_HIGH);
		void *atomic = kmalloc(10, GFP_ATOMIC);
		void *normal = kmalloc(10, GFP_KERNEL);
		EXPECT_EQ(atomic, nullptr);
		EXPECT_NE(normal, nullptr);
		kfree(normal);
	}
	void *after = kmalloc(10, GFP_ATOMIC);
	EXPECT_NE(after, nullptr) << "injection ends with its scope";
	kfree(after);
}

TEST_F(slab, bulk_allocation_is_all_or_nothing)
{
	struct kmem_cache *c = kmem_cache_create("test_bulk", 48, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	void *objs[8];
	EXPECT_EQ(kmem_cache_alloc_bulk(c, GFP_KERNEL, 8, objs), 8);
	kmem_cache_free_bulk(c, 8, objs);
	unsigned long live = ktest_slab_live_objects();
	{
		auto f = ScopedAllocFailure::nth(5);
		EXPECT_EQ(kmem_cache_alloc_bulk(c, GFP_KERNEL, 8, objs), 0);
	}
	EXPECT_EQ(ktest_slab_live_objects(), live);
	kmem_cache_destroy(c);
}

TEST_F(slab, dump_obj_describes_a_slab_object)
{
	char *p = (char *)kmalloc(64, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	KlogCapture log;
	EXPECT_TRUE(kmem_dump_obj(p + 8));
	std::string text = log.joined();
	EXPECT_NE(text.find(" slab kmalloc-64"), std::string::npos) << text;
	EXPECT_NE(text.find(" pointer offset 8 size 64"), std::string::npos) << text;
	EXPECT_FALSE(kmem_dump_obj((void *)100));
	void *page = (void *)__get_free_page(GFP_KERNEL);
	EXPECT_FALSE(kmem_dump_obj(page));
	free_page((unsigned long)page);
	kfree(p);
}

TEST_F(slab, duplication_helpers)
{
	static const char lit[] = "constant";
	EXPECT_EQ(kstrdup_const(lit, GFP_KERNEL), lit);
	kfree_const(lit);
	char *d = kstrdup("hello", GFP_KERNEL);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(std::string(d), "hello");
	const char *c = kstrdup_const(d, GFP_KERNEL);
	EXPECT_NE(c, d);
	kfree_const(c);
	kfree(d);
	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
	char *n = kstrndup("abcdef", 3, GFP_KERNEL);
	EXPECT_EQ(std::string(n), "abc");
	kfree(n);
	char *z = kmemdup_nul("xyz", 0, GFP_KERNEL);
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(z[0], 0);
	kfree(z);
	EXPECT_EQ(kmemdup_nul(nullptr, 3, GFP_KERNEL), nullptr);
	int src[4] = {1, 2, 3, 4};
	int *m = (int *)kmemdup(src, sizeof(src), GFP_KERNEL);
	EXPECT_EQ(m[3], 4);
	kfree(m);
}
