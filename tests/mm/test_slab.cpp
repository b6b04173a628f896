// The slab allocator: size classes and large blocks, cache creation with
// merging and flags, the slab geometry, the per-CPU and partial-list paths,
// bulk operations, shrinking and shutdown, the user-copy check, the attribute
// files and the start-up state.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../mm/slab.h"
#include "../../mm/internal.h"
#include "support/kwarn.h"
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/mm.h>
#include <zelvo/rcupdate.h>
#include <zelvo/panic.h>
#include <zelvo/vmstat.h>
#include <zelvo/uaccess.h>
#include <zelvo/jump_label.h>
#include <zelvo/vmalloc.h>
#include <zelvo/sprintf.h>

// Exercises the slab allocator both through its public calls and by reading its internal records:
// caches, slabs, per-CPU state, lists and page counters. The fixture boots the test kernel once
// for the suite, so the tests share one allocator, its size-class table and its global switches.
// For that reason a test samples counters just before the step it measures, and puts back a switch
// or table slot it has changed. Tests that need a known layout own a private cache through
// TestCache, take objects grouped by slab with fill_slabs, free chosen ones, and then compare
// lists and page counts. Attribute values are read and written through the allocator's own show
// and store routines.
class slabs : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(slabs, zero_size_requests_get_the_zero_size_pointer)
{
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	// The marker is not null, so a caller that tests for null does not mistake an empty request
	// for a failed one. No block lies behind it, which is why ksize must answer 0 and kfree must
	// let it pass.
	EXPECT_EQ((unsigned long)ZERO_SIZE_PTR, 16UL);
	EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
	EXPECT_EQ(ksize(nullptr), 0u);
	kfree(ZERO_SIZE_PTR);
	kfree(nullptr);
	void *p = kmalloc(40, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// Sampled after the 40-byte block exists, so the drop of one below can only be that block.
	unsigned long live = ktest_slab_live_objects();
	EXPECT_EQ(krealloc(p, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	EXPECT_EQ(ktest_slab_live_objects(), live - 1) << "krealloc to 0 frees the block";
}

TEST_F(slabs, requests_land_in_their_size_class)
{
	// Sizes on both sides of the class edges. 96 and 192 sit between the powers of two, so 65 gets
	// 96 rather than 128, and 129 gets 192. From 8193 up there is no class and the answer is a
	// whole page block: 16384, then 32768.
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
		// The rounding helper must predict what the allocation really gives, because a caller may
		// size its buffer by it before asking for the memory.
		EXPECT_EQ(kmalloc_size_roundup(c.request), c.usable) << c.request;
		// Power-of-two classes are naturally aligned.
		if ((c.usable & (c.usable - 1)) == 0 && c.usable <= 8192)
			EXPECT_EQ((unsigned long)p % c.usable, 0u) << c.request;
		// Writes up to the usable size and not just the request: for a request of 9 this touches
		// 16 bytes, so a class smaller than ksize claims would spill into a neighbour.
		memset(p, 0xa5, ksize(p));
		kfree(p);
	}
}

// A size known when the caller is built picks its class there: it must
// land in the very cache the same size picks at run time, for every kind,
// and answer NULL like it while the class does not exist.
template <size_t... N> static void expect_build_time_classes(gfp_t flags, std::index_sequence<N...>)
{
	(
		[&] {
			// The volatile read hides the value from the compiler, so the second kmalloc has to
			// choose its class at run time while the first can do so during the build.
			volatile size_t runtime = N;
			void *a = kmalloc(N, flags), *b = kmalloc(runtime, flags);
			// A failed ASSERT returns from the lambda only, so the remaining sizes of the sequence
			// are still tried.
			ASSERT_TRUE(a && b) << N;
			struct slab *sa = virt_to_slab(a), *sb = virt_to_slab(b);
			if (N <= KMALLOC_MAX_CACHE_SIZE) {
				ASSERT_TRUE(sa && sb) << N;
				EXPECT_EQ(sa->slab_cache, sb->slab_cache) << N << " flags " << std::hex << flags;
				// Comparing the two caches with each other is not enough: both paths could agree
				// on the same wrong class. The table entry for this kind and index settles it.
				EXPECT_EQ(sa->slab_cache, kmalloc_caches[kmalloc_type(flags)][kmalloc_index(N)]) << N;
			} else {
				// Of the sizes used below only 8193 comes here. A page block has no slab record,
				// so both lookups must give null.
				EXPECT_FALSE(sa || sb) << N << " is a page block either way";
			}
			EXPECT_EQ(ksize(a), ksize(b)) << N;
			kfree(a);
			kfree(b);
		}(),
		...);
}

TEST_F(slabs, build_time_sizes_pick_the_run_time_class)
{
	using sizes = std::index_sequence<1, 8, 9, 64, 65, 96, 97, 128, 192, 193, 256, 4097, 8192, 8193>;
	expect_build_time_classes(GFP_KERNEL, sizes{});
	expect_build_time_classes(GFP_KERNEL | __GFP_RECLAIMABLE, sizes{});
	expect_build_time_classes(GFP_KERNEL | __GFP_ACCOUNT, sizes{});
	expect_build_time_classes(GFP_KERNEL | __GFP_ZERO, sizes{});

	// Empties the table slot of the 64-byte class for two allocations to imitate the time before
	// it exists. The slot is filled again before the results are checked, since other 64-byte
	// requests depend on it.
	struct kmem_cache *saved = kmalloc_caches[KMALLOC_NORMAL][kmalloc_index(64)];
	kmalloc_caches[KMALLOC_NORMAL][kmalloc_index(64)] = nullptr;
	volatile size_t runtime = 64;
	void *a = kmalloc(64, GFP_KERNEL), *b = kmalloc(runtime, GFP_KERNEL);
	kmalloc_caches[KMALLOC_NORMAL][kmalloc_index(64)] = saved;
	EXPECT_EQ(a, nullptr) << "no class yet";
	EXPECT_EQ(b, nullptr);
}

TEST_F(slabs, roundup_of_sizes_no_request_can_get)
{
	// Rounding 0 gives 0 although kmalloc(0) succeeds with the marker. At the top, 8388608 (8 MiB)
	// is the largest size that can be served; one byte more comes back unrounded, and the
	// allocation of that size fails.
	EXPECT_EQ(kmalloc_size_roundup(0), 0u);
	EXPECT_EQ(kmalloc_size_roundup(70), 96u);
	EXPECT_EQ(kmalloc_size_roundup(8000), 8192u);
	EXPECT_EQ(kmalloc_size_roundup(8193), 16384u);
	EXPECT_EQ(kmalloc_size_roundup(8388608), 8388608u);
	EXPECT_EQ(kmalloc_size_roundup(8388609), 8388609u);
	EXPECT_EQ(kmalloc(8388609, GFP_KERNEL | __GFP_NOWARN), nullptr);
}

TEST_F(slabs, allocation_kinds_follow_the_flags)
{
	// With both the reclaimable and the account flag set, reclaimable decides the kind. A DMA
	// request has no kind of its own here and uses the normal classes.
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
	// Kernel-memory accounting is on: charged requests have classes of their own.
	for (unsigned int i = 1; i <= KMALLOC_SHIFT_HIGH; i++) {
		// If two kinds shared a cache, charged or reclaimable objects would be mixed with ordinary
		// ones in the same slabs.
		EXPECT_NE(kmalloc_caches[KMALLOC_CGROUP][i], kmalloc_caches[KMALLOC_NORMAL][i]) << i;
		EXPECT_TRUE(kmalloc_caches[KMALLOC_CGROUP][i]->flags & SLAB_ACCOUNT) << i;
		EXPECT_NE(kmalloc_caches[KMALLOC_RECLAIM][i], kmalloc_caches[KMALLOC_NORMAL][i]) << i;
	}
	// Index 0 stands for no class, which is why the loop above starts at 1; a request for 0 bytes
	// is answered with the marker instead.
	EXPECT_EQ(kmalloc_caches[KMALLOC_NORMAL][0], nullptr);
}

TEST_F(slabs, zeroing_and_fresh_memory)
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
	// One nonzero byte in the plain block is enough. It shows that the zeros in the other block
	// come from kzalloc and not from memory that was clear anyway.
	EXPECT_GT(nonzero, 0u);
	kfree(raw);
	kfree(zeroed);

	int *a = (int *)kcalloc(100, sizeof(int), GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	for (int i = 0; i < 100; i++)
		EXPECT_EQ(a[i], 0);
	kfree(a);
	// 0x40000000 times 8 is 2 to the power 33, which wraps to 0 in a 32-bit size. Unchecked, the
	// call would become a request for 0 bytes and hand back a non-null pointer for an array of 8
	// GiB.
	EXPECT_EQ(kcalloc(0x40000000, 8, GFP_KERNEL), nullptr) << "count x size overflows";
}

TEST_F(slabs, krealloc_keeps_contents_and_zeroes_a_shrunk_tail)
{
	// 50 bytes land in the 64-byte class. Shrinking to 20 can therefore stay in place, while
	// growing to 3000 needs a block of the 4096-byte class.
	char *p = (char *)kmalloc(50, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// The slot beyond the 50 bytes asked for is only usable after ksize.
	memset(p, 'x', ksize(p));
	char *q = (char *)krealloc(p, 20, GFP_KERNEL | __GFP_ZERO);
	EXPECT_EQ(q, p) << "shrinking keeps the block";
	EXPECT_EQ(q[19], 'x');
	ASSERT_EQ(ksize(q), 64u);
	// The cleared tail runs from the new size to the end of the slot, 20 to 63, and not just to
	// the 50 bytes first asked for. Bytes 50 to 63 were filled with 'x' above, so leftovers would
	// show.
	for (int i = 20; i < 64; i++)
		EXPECT_EQ(q[i], 0) << i;
	// The contents move to a new block and the old one is released, so q may only be compared from
	// here on, not read.
	char *r = (char *)krealloc(q, 3000, GFP_KERNEL);
	ASSERT_NE(r, nullptr);
	EXPECT_NE(r, q);
	EXPECT_EQ(r[0], 'x');
	EXPECT_EQ(ksize(r), 4096u);
	{
		// The request for 10000 bytes cannot fit in the 4096-byte block and has to allocate, which
		// the injection refuses. Ownership of r stays with the caller, who still has to free it.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(krealloc(r, 10000, GFP_KERNEL), nullptr);
	}
	EXPECT_EQ(r[0], 'x') << "a failed krealloc leaves the old block";
	kfree(r);
}

static int ctor_calls;
// Fills exactly the 24 bytes of the object, so a test can look at byte 23, the last one, to see
// that the whole object was constructed before it was handed out.
static void count_ctor(void *obj)
{
	ctor_calls++;
	memset(obj, 0x3c, 24);
}

TEST_F(slabs, caches_hand_out_constructed_objects)
{
	// The counter is a static shared by the whole program, so it starts from 0 here even if the
	// test is repeated.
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
	// A lower bound and not an exact count: slots of a slab may be constructed without being
	// handed out. Slots here are 32 bytes, 128 to a page, and only 100 are taken.
	EXPECT_GE(ctor_calls, 100);
	for (auto &o : objs)
		kmem_cache_free(c, o);
	kmem_cache_destroy(c);
	kmem_cache_destroy(nullptr);
}

TEST_F(slabs, bad_cache_flags_are_refused)
{
	KlogCapture log;
	// The same refused flag is used twice. Without SLAB_PANIC the caller gets null and a log line
	// with -22 (EINVAL); with it the failure becomes a panic, for caches the system cannot run
	// without.
	EXPECT_EQ(kmem_cache_create("test_bad", 32, 0, 0x200, nullptr), nullptr);
	EXPECT_TRUE(log.contains("kmem_cache_create_usercopy(test_bad) failed with error -22"));
	std::string msg;
	EXPECT_TRUE(ktest_catch_panic([] { kmem_cache_create("test_bad_panic", 32, 0, 0x200 | SLAB_PANIC, nullptr); },
				      &msg));
	EXPECT_EQ(msg, "kmem_cache_create_usercopy: Failed to create slab 'test_bad_panic'. Error -22");
	// Debugging requests are accepted and discarded.
	struct kmem_cache *c =
		kmem_cache_create("test_debug", 32, 0, SLAB_RED_ZONE | SLAB_POISON | SLAB_NO_MERGE, nullptr);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->flags, SLAB_NO_MERGE);
	kmem_cache_destroy(c);
}

TEST_F(slabs, destroying_a_busy_cache_warns_and_keeps_it)
{
	// Never merged: a busy cache stays forever and must not serve later tests.
	struct kmem_cache *c = kmem_cache_create("test_busy", 64, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(c, nullptr);
	// One object out leaves its slab partly used, the state that destruction notices. A completely
	// full slab would not be counted, as the shutdown test further down shows.
	void *obj = kmem_cache_zalloc(c, GFP_KERNEL);
	ASSERT_NE(obj, nullptr);
	KlogCapture log;
	kmem_cache_destroy(c);
	EXPECT_TRUE(log.contains("kmem_cache_destroy test_busy: Slab cache still has objects when called from"));
	// The cache still works for the object it holds.
	kmem_cache_free(c, obj);
}

TEST_F(slabs, rcu_caches_are_released_after_the_barrier)
{
	struct kmem_cache *c = kmem_cache_create("test_rcu", 100, 0, SLAB_TYPESAFE_BY_RCU, nullptr);
	ASSERT_NE(c, nullptr);
	char *obj = (char *)kmem_cache_alloc(c, GFP_KERNEL);
	ASSERT_NE(obj, nullptr);
	// An object of this kind may still be read after it was freed, so the free pointer cannot
	// overlap it. It is stored behind the 100 bytes, and ksize must not offer that space to the
	// caller.
	EXPECT_EQ(ksize(obj), 100u) << "usable size excludes the outside free pointer";
	kmem_cache_free(c, obj);
	// Sampled after the object itself was freed, so the later drop comes from the cache's own
	// records and not from the object.
	unsigned long live = ktest_slab_live_objects();
	kmem_cache_destroy(c);
	// The destroy work waits for RCU, then frees the record (a kmem_cache object).
	EXPECT_EQ(ktest_run_work(), 1u);
	EXPECT_LT(ktest_slab_live_objects(), live);
}

TEST_F(slabs, injected_failures_hit_the_chosen_allocation)
{
	{
		// The count starts with the scope: a and b succeed, c is refused, and d succeeds again
		// because only the third allocation is hit. That is why c is missing from the frees below.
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
		// GFP_ATOMIC carries __GFP_HIGH and GFP_KERNEL does not, so only the first of the two
		// requests matches the filter.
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

TEST_F(slabs, bulk_allocation_is_all_or_nothing)
{
	struct kmem_cache *c = kmem_cache_create("test_bulk", 48, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	void *objs[8];
	EXPECT_EQ(kmem_cache_alloc_bulk(c, GFP_KERNEL, 8, objs), 8);
	kmem_cache_free_bulk(c, 8, objs);
	unsigned long live = ktest_slab_live_objects();
	{
		// The failure comes part of the way through the eight objects. The answer is 0 and not the
		// number obtained so far, so the call itself must return what it took; the unchanged live
		// count proves it did.
		auto f = ScopedAllocFailure::nth(5);
		EXPECT_EQ(kmem_cache_alloc_bulk(c, GFP_KERNEL, 8, objs), 0);
	}
	EXPECT_EQ(ktest_slab_live_objects(), live);
	kmem_cache_destroy(c);
}

TEST_F(slabs, dump_obj_describes_a_slab_object)
{
	char *p = (char *)kmalloc(64, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	KlogCapture log;
	// The pointer lies 8 bytes inside the object. The dump has to find the start of the slot and
	// report the distance from it.
	EXPECT_TRUE(kmem_dump_obj(p + 8));
	char expected[128];
	snprintf(expected, sizeof(expected), " slab kmalloc-64 start %08lx pointer offset 8 size 64", (unsigned long)p);
	// One line, continued from the caller's.
	auto text = [&] {
		// Drops the one trailing newline of the captured log so that the comparison covers the
		// text alone. Any further output would still make it differ.
		std::string t = log.joined();
		if (!t.empty() && t.back() == '\n')
			t.pop_back();
		return t;
	};
	EXPECT_EQ(text(), expected);
	// Three addresses that are no slab object: one near zero, one in the vmalloc area and one in a
	// plain page. Each must be refused without a dump or a log line, so the caller can try another
	// explanation.
	EXPECT_FALSE(kmem_dump_obj((void *)100));
	void *v = vmalloc(PAGE_SIZE);
	ASSERT_NE(v, nullptr);
	EXPECT_FALSE(kmem_dump_obj(v));
	vfree(v);
	EXPECT_EQ(text(), expected) << "nothing printed for what is not a slab object";
	void *page = (void *)__get_free_page(GFP_KERNEL);
	EXPECT_FALSE(kmem_dump_obj(page));
	free_page((unsigned long)page);
	kfree(p);
}

TEST_F(slabs, duplication_helpers)
{
	static const char lit[] = "constant";
	// The literal lies in the read-only image, so it can be shared instead of copied, and
	// kfree_const must then leave it alone. The heap string d below may change or go away, so it
	// is really copied.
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
	// A length of 0 still allocates room for the terminator, so the result is a valid empty string
	// that must be freed.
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

/* ---- Helpers ------------------------------------------------------------------ */

namespace {

// Looks an attribute up by its file name and gives null when there is none, which attr_read turns
// into a text of its own.
const struct slab_attribute *find_attr(const char *name)
{
	for (unsigned int i = 0; i < slab_attrs_count; i++)
		if (!strcmp(slab_attrs[i]->name, name))
			return slab_attrs[i];
	return nullptr;
}

// What reading /sys/kernel/slab/<cache>/<name> gives, or "error N".
std::string attr_read(struct kmem_cache *s, const char *name)
{
	// One page is the room a sysfs show routine may fill. The routine returns the length it wrote,
	// and the string is cut by that, not by a terminator.
	std::vector<char> buf(PAGE_SIZE);
	const struct slab_attribute *a = find_attr(name);
	if (!a)
		return "no such attribute";
	ssize_t n = slab_attr_show(&s->kobj, a, buf.data());
	if (n < 0)
		return "error " + std::to_string(n);
	return std::string(buf.data(), (size_t)n);
}

ssize_t attr_write(struct kmem_cache *s, const char *name, const char *text)
{
	// The lookup result is passed on unchecked, so the name must exist. The return value is the
	// number of bytes consumed, for example 3 for "100", or a negative error.
	return slab_attr_store(&s->kobj, find_attr(name), text, strlen(text));
}

// A cache of its own, never merged, destroyed at the end of the scope.
struct TestCache {
	// Null when creation failed, so tests check it before use. The destructor may still run then,
	// because kmem_cache_destroy accepts null.
	struct kmem_cache *s;
	TestCache(const char *name, unsigned int size, slab_flags_t flags = 0, void (*ctor)(void *) = nullptr)
		: s(kmem_cache_create(name, size, 0, flags | SLAB_NO_MERGE, ctor))
	{
	}
	// Chosen when the fourth argument is a number such as 16, which cannot convert to a
	// constructor pointer. The last two arguments give the offset and length of the part of each
	// object that user copies may touch.
	TestCache(const char *name, unsigned int size, unsigned int useroffset, unsigned int usersize)
		: s(kmem_cache_create_usercopy(name, size, 0, SLAB_NO_MERGE, useroffset, usersize, nullptr))
	{
	}
	~TestCache()
	{
		// The flag has to be read before the destroy call, which may release the record. An RCU
		// cache is finished by queued work, which is run at once so that it does not show up in
		// the work count of a later test.
		bool rcu = s && (s->flags & SLAB_TYPESAFE_BY_RCU);
		kmem_cache_destroy(s);
		if (rcu)
			ktest_run_work();
	}
	void *alloc() { return kmem_cache_alloc(s, GFP_KERNEL); }
	// n objects, grouped by the slab they came from, in slab order of first use.
	std::vector<std::vector<void *>> fill_slabs(unsigned int slabs)
	{
		// Takes slabs times objects-per-slab objects, for example 3 x 8 = 24. They make up exactly
		// that many full slabs only if the cache has no live objects beforehand, so callers check
		// the number of groups.
		std::vector<std::vector<void *>> out;
		std::map<struct slab *, size_t> index;
		for (unsigned int i = 0; i < slabs * oo_objects(s->oo); i++) {
			void *p = alloc();
			struct slab *slab = virt_to_slab(p);
			// The map only finds the group of a slab. The groups themselves are kept in a vector
			// so that they stay in order of first use and not in address order.
			if (!index.count(slab)) {
				index[slab] = out.size();
				out.emplace_back();
			}
			out[index[slab]].push_back(p);
		}
		return out;
	}
	struct kmem_cache_node *node() { return s->node[0]; }
};

unsigned long slab_pages_of(struct kmem_cache *s)
{
	// Walks the whole page map instead of asking the cache, so the result does not depend on the
	// lists under test. A slab adds its full page count: 2 for a slab of eight 1024-byte objects.
	unsigned long pages = 0;
	for (unsigned long pfn = 0; pfn < max_mapnr; pfn++) {
		struct page *page = pfn_to_page(pfn);
		if (PageSlab(page) && ((struct slab *)page)->slab_cache == s)
			pages += 1UL << compound_order(page);
	}
	return pages;
}

void ctor_mark(void *obj) { memset(obj, 0x3c, 8); }

} // namespace

/* ---- Start-up --------------------------------------------------------------- */

TEST_F(slabs, start_up_bootstraps_the_record_caches)
{
	EXPECT_EQ(slab_boot_stage, UP);
	EXPECT_TRUE(slab_allocator_ready());
	// The records of both boot caches are objects of "kmem_cache" now, and
	// the node record of "kmem_cache_node" one of its own objects.
	for (struct kmem_cache *s : {kmem_cache, kmem_cache_node}) {
		// The first caches must exist before there is a cache to allocate their records from.
		// Finding the records inside ordinary slabs shows that they were moved out of their
		// provisional place.
		ASSERT_NE(virt_to_slab(s), nullptr) << s->name;
		EXPECT_EQ(virt_to_slab(s)->slab_cache, kmem_cache) << s->name;
		EXPECT_EQ(virt_to_slab(s->node[0])->slab_cache, kmem_cache_node) << s->name;
		EXPECT_EQ(s->refcount, -1) << "boot caches never merge";
		EXPECT_TRUE(slab_cache_never_merges(s));
		EXPECT_NE(s->random_seq, nullptr) << "random order built once the size classes exist";
	}
	EXPECT_STREQ(kmem_cache->name, "kmem_cache");
	EXPECT_EQ(kmem_cache->object_size, sizeof(struct kmem_cache));
	EXPECT_STREQ(kmem_cache_node->name, "kmem_cache_node");
	EXPECT_EQ(kmem_cache_node->object_size, sizeof(struct kmem_cache_node));

	// Creation order, oldest first: the boot caches, then each kind's
	// classes with 96 after 64 and 192 after 128.
	std::vector<std::string> oldest;
	struct kmem_cache *s;
	// New caches are put at the head of the list, so the reverse walk meets the oldest first.
	// Stopping at 16 keeps caches made by later code or other tests out of the comparison.
	list_for_each_entry_reverse(s, &slab_cache_list, list) {
		if (oldest.size() == 16)
			break;
		oldest.push_back(s->name);
	}
	std::vector<std::string> expected = {
		"kmem_cache",  "kmem_cache_node", "kmalloc-8",   "kmalloc-16",  "kmalloc-32",    "kmalloc-64",
		"kmalloc-96",  "kmalloc-128",     "kmalloc-192", "kmalloc-256", "kmalloc-512",   "kmalloc-1k",
		"kmalloc-2k",  "kmalloc-4k",      "kmalloc-8k",  "kmalloc-rcl-8",
	};
	EXPECT_EQ(oldest, expected);
	// Indexes 1 and 2 are used for 96 and 192; from 3 up, index n stands for 2 to the power n
	// bytes. Index 2 is therefore a 192-byte class, and index 10 below is the 1k one.
	EXPECT_STREQ(kmalloc_caches[KMALLOC_RECLAIM][2]->name, "kmalloc-rcl-192");
	EXPECT_TRUE(kmalloc_caches[KMALLOC_RECLAIM][2]->flags & SLAB_RECLAIM_ACCOUNT);
	EXPECT_TRUE(kmalloc_caches[KMALLOC_NORMAL][10]->flags & SLAB_NO_MERGE);
	EXPECT_STREQ(kmalloc_caches[KMALLOC_CGROUP][2]->name, "kmalloc-cg-192");
}

TEST_F(slabs, size_classes_get_their_geometry)
{
	// An order is raised until the slab holds enough objects: eight 1k objects need order 1, eight
	// 4k objects order 3. 8k would need order 4, but the limit is 3, so it gets four. 96 does not
	// divide a page: 42 x 96 = 4032 leaves 64 bytes over.
	struct {
		unsigned int index;
		const char *name;
		unsigned int order, objects;
		unsigned long min_partial;
	} cases[] = {
		{3, "kmalloc-8", 0, 512, 5},   {4, "kmalloc-16", 0, 256, 5},  {5, "kmalloc-32", 0, 128, 5},
		{6, "kmalloc-64", 0, 64, 5},   {1, "kmalloc-96", 0, 42, 5},   {7, "kmalloc-128", 0, 32, 5},
		{2, "kmalloc-192", 0, 21, 5},  {8, "kmalloc-256", 0, 16, 5},  {9, "kmalloc-512", 0, 8, 5},
		{10, "kmalloc-1k", 1, 8, 5},   {11, "kmalloc-2k", 2, 8, 5},   {12, "kmalloc-4k", 3, 8, 6},
		{13, "kmalloc-8k", 3, 4, 6},
	};
	for (auto &c : cases) {
		struct kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][c.index];
		ASSERT_NE(s, nullptr) << c.name;
		EXPECT_STREQ(s->name, c.name);
		EXPECT_EQ(oo_order(s->oo), c.order) << c.name;
		EXPECT_EQ(oo_objects(s->oo), c.objects) << c.name;
		EXPECT_EQ(s->min_partial, c.min_partial) << c.name;
		// A power of two has a single bit set, so this test is true for 64 but not for 96 or 192,
		// which promise no natural alignment.
		if (!(s->size & (s->size - 1)))
			EXPECT_EQ(s->align, s->size) << c.name << ": naturally aligned";
		EXPECT_EQ(attr_read(s, "order"), std::to_string(c.order) + "\n") << c.name;
		EXPECT_EQ(attr_read(s, "objs_per_slab"), std::to_string(c.objects) + "\n") << c.name;
		EXPECT_EQ(s->usersize, s->size) << c.name << ": the whole object may be copied";
	}
}

/* ---- Large blocks ------------------------------------------------------------- */

TEST_F(slabs, large_blocks_come_from_the_page_allocator)
{
	ktest_expect_warning("mm/slab_common.cpp:");
	struct {
		size_t size;
		unsigned int order;
	} cases[] = {{8193, 2}, {16384, 2}, {16385, 3}, {100000, 5}};
	for (auto &c : cases) {
		// In spite of its _B ending the counter moves in pages here: 8193 bytes take an order 2
		// block and add 4, and 100000 bytes take order 5 and add 32.
		long before = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);
		void *p = kmalloc(c.size, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << c.size;
		EXPECT_EQ(folio_order(virt_to_folio(p)), c.order) << c.size;
		EXPECT_EQ(ksize(p), PAGE_SIZE << c.order) << c.size;
		EXPECT_EQ(global_node_page_state(NR_SLAB_UNRECLAIMABLE_B) - before, 1L << c.order) << c.size;
		kfree(p);
		EXPECT_EQ(global_node_page_state(NR_SLAB_UNRECLAIMABLE_B), before) << c.size;
	}

	KlogCapture log;
	// Node 1 does not exist, and the request insists on it. The allocator logs that and serves the
	// block all the same, so the caller still has to free it.
	void *p = kmalloc_node(20000, GFP_KERNEL | __GFP_THISNODE | __GFP_NOWARN, 1);
	EXPECT_NE(p, nullptr) << "the request goes on after the warning";
	EXPECT_TRUE(log.contains("allocation from offline node 1")) << log.joined();
	// Only the first byte of a large block identifies it. An address 8 bytes in gives 0 here,
	// whereas kmem_dump_obj accepts such an address within a slab object.
	EXPECT_EQ(ksize((char *)p + 8), 0u) << "not the block's first byte";
	kfree(p);
	// Memory that needs a temporary mapping is no use to kmalloc, so the flag is reported and
	// removed, and the request then goes on without it.
	p = kmalloc(20000, GFP_KERNEL | __GFP_HIGHMEM);
	EXPECT_NE(p, nullptr);
	EXPECT_TRUE(log.contains("Unexpected gfp: 0x2 (")) << log.joined();
	EXPECT_TRUE(log.contains(". Fixing up to gfp: 0xcc0 (")) << log.joined();
	kfree(p);

	// A plain page is neither a slab object nor a large block: ksize
	// refuses it, kfree warns and frees the one page.
	unsigned long in_use = ktest_pages_in_use();
	void *page = (void *)__get_free_page(GFP_KERNEL);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(ksize(page), 0u);
	kfree(page);
	EXPECT_GT(ktest_warning_count(), warnings);
	EXPECT_TRUE(log.contains("object pointer: 0x"));
	// The page count is back to its start although free_page was never called: kfree released the
	// page, and releasing it again here would be a double free.
	EXPECT_EQ(ktest_pages_in_use(), in_use);
}

TEST_F(slabs, reclaimable_requests_pick_the_reclaimable_classes)
{
	void *p = kmalloc(100, GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT);
	void *q = kmalloc(100, GFP_KERNEL | __GFP_ACCOUNT);
	ASSERT_TRUE(p && q);
	EXPECT_STREQ(virt_to_slab(p)->slab_cache->name, "kmalloc-rcl-128");
	EXPECT_STREQ(virt_to_slab(q)->slab_cache->name, "kmalloc-cg-128");
	long before = global_node_page_state(NR_SLAB_RECLAIMABLE_B);
	// At eight 4k objects to a slab, 200 objects need 25 slabs, more than can be expected to lie
	// around partly used from earlier.
	std::vector<void *> objs;
	// Enough for fresh slabs: reclaimable slab pages are counted apart.
	for (int i = 0; i < 200; i++)
		objs.push_back(kmalloc(4000, GFP_KERNEL | __GFP_RECLAIMABLE));
	EXPECT_GT(global_node_page_state(NR_SLAB_RECLAIMABLE_B), before);
	for (void *o : objs)
		kfree(o);
	kfree(p);
	kfree(q);
}

/* ---- Creation ----------------------------------------------------------------- */

TEST_F(slabs, compatible_caches_share_one)
{
	struct kmem_cache *a = kmem_cache_create("test_merge_60", 60, 0, 0, nullptr);
	ASSERT_NE(a, nullptr);
	ASSERT_EQ(a->refcount, 1) << "a new cache, not an alias of an older one";
	EXPECT_EQ(a->size, 64u);

	// 62 bytes round up to the same 64-byte slot as 60, so the existing cache is returned and
	// takes over the larger object size. Its name stays that of the first creator; the second name
	// lives on only as an alias.
	struct kmem_cache *b = kmem_cache_create("test_merge_62", 62, 0, 0, nullptr);
	EXPECT_EQ(b, a);
	EXPECT_EQ(a->object_size, 62u);
	EXPECT_EQ(kmem_cache_size(a), 62u);
	EXPECT_EQ(a->inuse, 64u);
	EXPECT_EQ(a->refcount, 2);
	EXPECT_STREQ(a->name, "test_merge_60");
	EXPECT_EQ(attr_read(a, "aliases"), "1\n");
	ASSERT_NE(slab_pending_aliases, nullptr) << "the alias waits for sysfs";
	EXPECT_EQ(slab_pending_aliases->s, a);
	EXPECT_STREQ(slab_pending_aliases->name, "test_merge_62");

	static auto ctor = [](void *) {};
	// Each entry asks for something the shared cache cannot give, so it gets a record of its own
	// with a count of 1. The count on the shared cache must not move.
	struct kmem_cache *not_merged[] = {
		kmem_cache_create("test_merge_56", 56, 0, 0, nullptr),     // slots 8 bytes smaller
		kmem_cache_create("test_merge_ctor", 62, 0, 0, ctor),     // a constructor of its own
		kmem_cache_create("test_merge_rcl", 62, 0, SLAB_RECLAIM_ACCOUNT, nullptr),
		kmem_cache_create("test_merge_rcu", 62, 0, SLAB_TYPESAFE_BY_RCU, nullptr),
		kmem_cache_create_usercopy("test_merge_ucopy", 62, 0, 0, 0, 8, nullptr),
		kmem_cache_create("test_merge_align", 62, 128, 0, nullptr), // 64 is not a multiple of 128
	};
	for (struct kmem_cache *c : not_merged) {
		ASSERT_NE(c, nullptr);
		EXPECT_NE(c, a) << c->name;
		EXPECT_EQ(c->refcount, 1) << c->name;
	}
	// The cache with a constructor is never a target either.
	struct kmem_cache *plain = kmem_cache_create("test_merge_plain", 62, 0, 0, nullptr);
	EXPECT_EQ(plain, a);
	EXPECT_EQ(a->refcount, 3);

	// Turns merging off for one creation that would otherwise match. The switch is global and is
	// turned on again at once, or later tests would find no merging.
	EXPECT_EQ(setup_slab_nomerge(nullptr), 1);
	struct kmem_cache *apart = kmem_cache_create("test_merge_off", 62, 0, 0, nullptr);
	EXPECT_NE(apart, a);
	EXPECT_EQ(setup_slab_merge(nullptr), 1);
	kmem_cache_destroy(apart);

	// A merged creator's destroy only drops its reference.
	kmem_cache_destroy(plain);
	kmem_cache_destroy(b);
	EXPECT_EQ(a->refcount, 1);
	void *obj = kmem_cache_alloc(a, GFP_KERNEL);
	ASSERT_NE(obj, nullptr);
	kmem_cache_free(a, obj);
	// Counts cache records, which are objects of kmem_cache. Here the last reference goes, so
	// exactly one record must return; the two destroys above merely lowered the count from 3 to 1.
	unsigned long objects = ktest_slab_cache_objects(kmem_cache);
	kmem_cache_destroy(a);
	EXPECT_EQ(ktest_slab_cache_objects(kmem_cache), objects - 1) << "the record went back";
	// The list keeps pointers to caches for later use, so an entry left behind would refer to a
	// freed record.
	for (struct saved_alias *al = slab_pending_aliases; al; al = al->next)
		EXPECT_NE(al->s, a) << "no alias may name a released cache";
	for (struct kmem_cache *c : not_merged)
		kmem_cache_destroy(c);
	// The list above includes an RCU cache, whose destruction is completed by queued work. Left
	// pending, it would be counted by the next test that runs the queue.
	ktest_run_work();
}

TEST_F(slabs, geometry_of_created_caches)
{
	static auto ctor = [](void *) {};
	// The free pointer normally sits near the middle of the object: 60 / 2 = 30, cut to 28 for a
	// 4-byte pointer. With a constructor or RCU the contents must survive, so it goes behind the
	// object, at 60. The order weighs wasted space: 456-byte slots fill order 0 with 8 and leave
	// 448 bytes, while order 1 holds 17 and leaves 440.
	struct {
		unsigned int object_size;
		slab_flags_t flags;
		bool with_ctor;
		unsigned int size, offset, order, objects;
		unsigned long min_partial;
	} cases[] = {
		{60, 0, false, 64, 28, 0, 64, 5},
		{60, 0, true, 64, 60, 0, 64, 5},
		{60, SLAB_TYPESAFE_BY_RCU, false, 64, 60, 0, 64, 5},
		{24, SLAB_HWCACHE_ALIGN, false, 32, 12, 0, 128, 5},
		{452, 0, false, 456, 224, 1, 17, 5},
		{700, 0, false, 704, 348, 1, 11, 5},
		{40000, 0, false, 40000, 20000, 4, 1, 7},
		{4096, 0, false, 4096, 2048, 3, 8, 6},
		{16376, 0, false, 16376, 8188, 3, 2, 6},
		{16384, 0, false, 16384, 8192, 3, 2, 7},
		{65528, 0, false, 65528, 32764, 4, 1, 7},
		{65536, 0, false, 65536, 32768, 4, 1, 8},
		{262144, 0, false, 262144, 131072, 6, 1, 9},
		{1048576, 0, false, 1048576, 524288, 8, 1, 10},
		{4194304, 0, false, 4194304, 2097152, 10, 1, 10},
	};
	for (auto &c : cases) {
		std::string name = "test_geo_" + std::to_string(c.object_size);
		// The unary plus turns the lambda into a plain function pointer, so that it and nullptr
		// give the conditional one common type.
		TestCache t(name.c_str(), c.object_size, c.flags, c.with_ctor ? +ctor : nullptr);
		ASSERT_NE(t.s, nullptr) << name;
		EXPECT_EQ(t.s->size, c.size) << name;
		EXPECT_EQ(t.s->offset, c.offset) << name;
		EXPECT_EQ(oo_order(t.s->oo), c.order) << name;
		EXPECT_EQ(oo_objects(t.s->oo), c.objects) << name;
		// The expected values follow half the base-2 logarithm of the slot size, kept between 5
		// and 10: 4096 gives 12 / 2 = 6, 65536 gives 8, 60 is raised to 5, and 4194304 would give
		// 11 but is held at 10.
		EXPECT_EQ(t.s->min_partial, c.min_partial) << name;
		unsigned int fallback = 0;
		// Finds the smallest order that fits one object. For 40000, order 3 has only 32768 bytes,
		// so the loop ends at 4. The allocator falls back on this order when the preferred one is
		// not to be had.
		while ((PAGE_SIZE << fallback) < c.size)
			fallback++;
		EXPECT_EQ(oo_order(t.s->min), fallback) << name << ": the fallback holds one object";
		EXPECT_EQ(!!(t.s->allocflags & __GFP_COMP), c.order > 0) << name;
	}
	KlogCapture log;
	// One byte above 8 MiB, the largest size a cache may have.
	EXPECT_EQ(kmem_cache_create("test_geo_too_big", (8u << 20) + 1, 0, 0, nullptr), nullptr);
	EXPECT_TRUE(log.contains("kmem_cache_create_usercopy(test_geo_too_big) failed with error -22"));
}

TEST_F(slabs, size_switches_change_the_geometry)
{
	char twenty[] = "20", one[] = "1", junk[] = "x";
	EXPECT_EQ(setup_slub_max_order(twenty), 1);
	EXPECT_EQ(slub_max_order, 11u) << "cut to the largest page-allocator order";
	{
		TestCache t("test_switch_8k", 8192);
		// Eight objects of 8192 bytes need 65536 bytes, which is order 4. With the usual limit of
		// 3 the same size gets only four objects.
		EXPECT_EQ(oo_order(t.s->oo), 4u) << "eight objects now fit within the largest order";
		EXPECT_EQ(oo_objects(t.s->oo), 8u);
	}
	// The switches are globals that outlive the test caches. They are set back by hand, because
	// other tests expect the geometry of the default values.
	slub_max_order = 3;
	EXPECT_EQ(setup_slub_min_objects(one), 1);
	for (unsigned int size : {452u, 4000u, 40000u}) {
		TestCache t("test_switch_min", size);
		EXPECT_EQ(oo_order(t.s->oo), oo_order(t.s->min)) << size << ": the smallest order that holds it";
	}
	slub_min_objects = 0;
	EXPECT_EQ(setup_slub_min_order(junk), 1) << "handled, nothing changed";
	EXPECT_EQ(slub_min_order, 0u);
	char two[] = "2";
	EXPECT_EQ(setup_slub_min_order(two), 1);
	{
		// A minimum order of 2 wins even though one page would do: 16384 / 64 = 256 objects.
		TestCache t("test_switch_min_order", 64);
		EXPECT_EQ(oo_order(t.s->oo), 2u);
		EXPECT_EQ(oo_objects(t.s->oo), 256u);
	}
	slub_min_order = 0;
}

/* ---- Per-CPU and partial slabs -------------------------------------------------- */

TEST_F(slabs, cpu_slab_and_partial_list_transitions)
{
	TestCache t("test_states", 1024);
	ASSERT_EQ(oo_objects(t.s->oo), 8u);
	ASSERT_EQ(t.s->min_partial, 5u);
	struct slab_cpu_cache *c = t.s->cpu_slab;

	// A free into the CPU's slab goes onto the CPU's list: the slab
	// descriptor is not touched, and the object comes back first.
	void *p = t.alloc();
	struct slab *cpu = virt_to_slab(p);
	ASSERT_EQ(c->slab, cpu);
	// Snapshots of the slab's own list and counters. They must be the same after the free, since
	// the CPU's private list takes the object without touching the shared descriptor.
	void *fl = cpu->freelist;
	unsigned long counters = cpu->counters;
	unsigned long tid = c->tid;
	kmem_cache_free(t.s, p);
	EXPECT_EQ(cpu->freelist, fl);
	EXPECT_EQ(cpu->counters, counters);
	EXPECT_EQ(c->freelist, p);
	// The free moves tid on by exactly 1, which marks the change even if the head of the list
	// later looks the same as before.
	EXPECT_EQ(c->tid, tid + 1);
	EXPECT_EQ(t.alloc(), p);
	kmem_cache_free(t.s, p);

	// Full slabs are on no list; the first free puts one at the tail of
	// the partial list.
	auto slabs = t.fill_slabs(3);
	ASSERT_EQ(slabs.size(), 3u);
	EXPECT_EQ(t.node()->nr_partial, 0u);
	kmem_cache_free(t.s, slabs[0][0]);
	kmem_cache_free(t.s, slabs[1][0]);
	EXPECT_EQ(attr_read(t.s, "partial"), "2\n");
	// Two slabs of eight with one object freed from each leave 2 x 7 = 14 in use.
	EXPECT_EQ(attr_read(t.s, "objects_partial"), "14\n");
	EXPECT_EQ(list_last_entry(&t.node()->partial, struct slab, slab_list), virt_to_slab(slabs[1][1]));
	EXPECT_EQ(attr_read(t.s, "cpu_slabs"), "1\n");
	slab_cpu_dead(0);
	EXPECT_EQ(attr_read(t.s, "cpu_slabs"), "0\n") << "a dead CPU's slab goes back";
	// Slabs 0 and 1 already gave up their first object, so they start at 1. Slab 2 has lost none
	// and starts at 0.
	for (auto &v : slabs)
		for (size_t i = (&v == &slabs[2]) ? 0 : 1; i < v.size(); i++)
			kmem_cache_free(t.s, v[i]);
	EXPECT_EQ(ktest_slab_cache_objects(t.s), 0u);
}

TEST_F(slabs, empty_slabs_beyond_min_partial_go_back)
{
	TestCache t("test_min_partial", 1024);
	ASSERT_EQ(t.s->min_partial, 5u);
	auto slabs = t.fill_slabs(7);
	ASSERT_EQ(slabs.size(), 7u);
	// Takes the last slab away from the CPU. Otherwise frees into it would go to the CPU's list
	// and would not change the partial list as counted here.
	slab_flush_all(t.s);
	ASSERT_EQ(t.node()->nr_partial, 0u) << "every slab full";
	unsigned long pages = slab_pages_of(t.s);

	// Three partial slabs, then a fourth emptied: four on the list
	// counting itself, so it stays.
	for (int i = 0; i < 3; i++)
		kmem_cache_free(t.s, slabs[i][0]);
	for (void *o : slabs[3])
		kmem_cache_free(t.s, o);
	EXPECT_EQ(t.node()->nr_partial, 4u);
	EXPECT_EQ(slab_pages_of(t.s), pages) << "the empty slab stays with 4 on the list";
	// A fifth emptied: five on the list counting itself, exactly the
	// minimum, so it goes.
	for (void *o : slabs[4])
		kmem_cache_free(t.s, o);
	EXPECT_EQ(t.node()->nr_partial, 4u);
	EXPECT_EQ(slab_pages_of(t.s), pages - 2) << "the empty slab went back at once";

	// Slabs 3 and 4 were emptied above and are left out. Slabs 0 to 2 have already lost object 0,
	// so their loop starts at 1; freeing any of these again would corrupt the lists.
	for (int i : {0, 1, 2})
		for (size_t j = 1; j < slabs[i].size(); j++)
			kmem_cache_free(t.s, slabs[i][j]);
	for (int i : {5, 6})
		for (void *o : slabs[i])
			kmem_cache_free(t.s, o);
	EXPECT_EQ(ktest_slab_cache_objects(t.s), 0u);
}

TEST_F(slabs, new_slabs_hand_out_every_object_once_in_random_order)
{
	TestCache t("test_random", 64);
	unsigned int n = oo_objects(t.s->oo);
	ASSERT_NE(t.s->random_seq, nullptr);
	// The sequence holds byte offsets, not slot numbers: 64 slots of 64 bytes give 0, 64 and so on
	// up to 4032. A multiset is used so that a repeated offset shows as a count of 2.
	std::multiset<unsigned int> offsets(t.s->random_seq, t.s->random_seq + n);
	for (unsigned int i = 0; i < n; i++)
		EXPECT_EQ(offsets.count(i * t.s->size), 1u) << "a permutation of the slots";

	auto slabs = t.fill_slabs(1);
	ASSERT_EQ(slabs.size(), 1u) << "one slab, full";
	std::set<void *> distinct(slabs[0].begin(), slabs[0].end());
	EXPECT_EQ(distinct.size(), n);
	EXPECT_FALSE(std::is_sorted(slabs[0].begin(), slabs[0].end())) << "not in address order";
	for (void *o : slabs[0])
		kmem_cache_free(t.s, o);

	TestCache single("test_random_single", 40000);
	// A single slot has only one possible order, so a sequence would be wasted memory.
	EXPECT_EQ(single.s->random_seq, nullptr) << "one object per slab: no random order";
}

// A word of a free object, read past the sanitizer's poisoning as the
// allocator's own free-pointer reads are.
slab_freelist_access static void *free_object_word(const void *p) { return *(void *const *)p; }

TEST_F(slabs, init_on_free_clears_the_free_pointer_too)
{
	TestCache t("test_init_free", 64);
	// The key is global and acts when an object is freed. It is switched off again before the
	// second half, which needs a free that leaves the pointer in place.
	static_key_enable(&init_on_free);
	unsigned char *p = (unsigned char *)t.alloc();
	// Fills the slot with ones, so a byte that the free did not clear is visible. The word holding
	// the free pointer is the critical one: it is written by the free itself and has to be cleared
	// before the object is handed out again.
	memset(p, 0xff, 64);
	kmem_cache_free(t.s, p);
	unsigned char *q = (unsigned char *)t.alloc();
	EXPECT_EQ(q, p);
	static_key_disable(&init_on_free);
	int nonzero = 0;
	for (int i = 0; i < 64; i++)
		nonzero += q[i] != 0;
	EXPECT_EQ(nonzero, 0) << "free pointer at " << t.s->offset;

	// Without it the slot keeps the encoded pointer of the next object.
	void *next = t.alloc();
	kmem_cache_free(t.s, next);
	// q is freed last, so it heads the list and its free pointer leads to next. The raw word need
	// only differ from null, as it is stored encoded; get_freepointer decodes it to the real
	// address.
	kmem_cache_free(t.s, q);
	EXPECT_NE(free_object_word(q + t.s->offset), nullptr);
	EXPECT_EQ(get_freepointer(t.s, q), next);
}

/* ---- Freeing to the wrong place ------------------------------------------------- */

TEST_F(slabs, frees_go_to_the_owning_cache)
{
	TestCache a("test_owner_a", 32), b("test_owner_b", 32);
	void *obj = a.alloc();
	KlogCapture log;
	// The owner is found from the slab the object lies in, not from the cache the caller names.
	// The mismatch is logged, and the object returns to its own cache, so neither count goes
	// wrong.
	kmem_cache_free(b.s, obj);
	EXPECT_TRUE(log.contains("cache_from_obj: Wrong slab cache. test_owner_b but object is from test_owner_a"));
	EXPECT_EQ(ktest_slab_cache_objects(a.s), 0u) << "freed into its owner";

	void *page = (void *)__get_free_page(GFP_KERNEL);
	// Sampled with the page already taken. Unlike kfree, which releases a stray page,
	// kmem_cache_free leaves it alone, so the test must still free it.
	unsigned long in_use = ktest_pages_in_use();
	kmem_cache_free(a.s, page);
	EXPECT_TRUE(log.contains("virt_to_cache: Object is not a Slab page!"));
	EXPECT_EQ(ktest_pages_in_use(), in_use) << "nothing freed";
	free_page((unsigned long)page);
}

/* ---- Bulk operations ------------------------------------------------------------ */

TEST_F(slabs, bulk_allocation_failing_halfway_frees_what_it_took)
{
	TestCache t("test_bulk_oom", 40000);
	// Sampled after the cache exists, so that its records do not count as a difference at the end.
	unsigned long in_use = ktest_pages_in_use();
	// One 64 KiB slab per object: more than the arena holds.
	std::vector<void *> objs(2048);
	EXPECT_EQ(kmem_cache_alloc_bulk(t.s, GFP_KERNEL | __GFP_NOWARN, objs.size(), objs.data()), 0);
	EXPECT_EQ(ktest_slab_cache_objects(t.s), 0u);
	EXPECT_EQ(kmem_cache_alloc_bulk(t.s, GFP_KERNEL, 0, objs.data()), 0);
	// The objects taken before the failure were freed, but some of their empty slabs may stay on
	// the partial list. The shrink returns those pages, which the comparison with the start
	// depends on.
	kmem_cache_shrink(t.s);
	EXPECT_EQ(ktest_pages_in_use(), in_use);
}

TEST_F(slabs, bulk_free_groups_objects_by_slab)
{
	TestCache t("test_bulk_free", 1024);
	auto slabs = t.fill_slabs(2);
	ASSERT_EQ(slabs.size(), 2u);
	slab_flush_all(t.s);
	std::vector<void *> objs;
	// Interleaves the two slabs as a0, b0, a1, b1 and so on, so neighbours in the array never
	// share a slab and the call has to gather each group itself.
	for (int i = 0; i < 8; i++) {
		objs.push_back(slabs[0][i]);
		objs.push_back(slabs[1][i]);
	}
	// The call reorders the caller's array, so a copy is kept. Sorted, both must hold the same
	// pointers, which shows that none was lost or doubled while swapping.
	std::vector<void *> before = objs;
	kmem_cache_free_bulk(t.s, objs.size(), objs.data());
	EXPECT_EQ(ktest_slab_cache_objects(t.s), 0u);
	EXPECT_EQ(t.node()->nr_partial, 2u) << "both empty, kept below min_partial";
	EXPECT_EQ(attr_read(t.s, "objects_partial"), "0\n");
	EXPECT_NE(objs, before) << "groups were swapped to the array's end";
	std::sort(objs.begin(), objs.end());
	std::sort(before.begin(), before.end());
	EXPECT_EQ(objs, before);

	// Without a cache each object finds its own, large blocks included.
	void *mixed[] = {kmalloc(64, GFP_KERNEL), kmalloc(20000, GFP_KERNEL), t.alloc(), kmalloc(64, GFP_KERNEL)};
	unsigned long live = ktest_slab_live_objects(), in_use = ktest_pages_in_use();
	kmem_cache_free_bulk(nullptr, 4, mixed);
	// Three of the four are slab objects. The fourth, 20000 bytes, is an order 3 page block and
	// accounts for the 8 pages; the slabs of the others remain allocated.
	EXPECT_EQ(ktest_slab_live_objects(), live - 3);
	EXPECT_EQ(ktest_pages_in_use(), in_use - 8);
}

/* ---- Shrinking and shutdown ---------------------------------------------------- */

TEST_F(slabs, shrink_orders_partial_slabs_by_free_count)
{
	TestCache t("test_shrink", 64);
	ASSERT_EQ(oo_objects(t.s->oo), 64u);
	// With the default of 5, emptied slabs would be released during the setup below. The return
	// value 3 is the length of "100".
	ASSERT_EQ(attr_write(t.s, "min_partial", "100"), 3) << "keep empty slabs until the shrink";
	auto slabs = t.fill_slabs(35);
	ASSERT_EQ(slabs.size(), 35u);
	slab_flush_all(t.s);
	// Free counts 1 to 32, 40 and 64 (empty), the slabs taken in a mixed order.
	std::vector<unsigned int> frees;
	for (unsigned int i = 1; i <= 32; i++)
		frees.push_back(i);
	frees.push_back(40);
	frees.push_back(64);
	frees.push_back(0);
	std::vector<size_t> order(slabs.size());
	// 11 and 35 share no factor, so i * 11 modulo 35 visits each slab once, in the order 0, 11,
	// 22, 33, 9 and so on. The list is therefore unsorted before the shrink.
	for (size_t i = 0; i < order.size(); i++)
		order[i] = (i * 11) % order.size();
	for (size_t i : order)
		for (unsigned int j = 0; j < frees[i]; j++)
			kmem_cache_free(t.s, slabs[i][j]);
	// 34 and not 35: the slab from which nothing was freed is full and is on no list.
	ASSERT_EQ(t.node()->nr_partial, 34u);
	unsigned long pages = slab_pages_of(t.s);

	EXPECT_EQ(attr_write(t.s, "shrink", "1"), 1);
	std::vector<unsigned int> seen;
	struct slab *slab;
	list_for_each_entry(slab, &t.node()->partial, slab_list)
		seen.push_back(slab_objects(slab) - slab_inuse(slab));
	// The first 33 entries are 1 to 32 and then 40. The entry of 64 is the empty slab, which the
	// shrink releases, and the 0 is the full slab.
	std::vector<unsigned int> expected(frees.begin(), frees.begin() + 33);
	EXPECT_EQ(seen, expected) << "fullest first, then the slabs with more than 32 free";
	EXPECT_EQ(slab_pages_of(t.s), pages - 1) << "the empty slab went back";
	EXPECT_EQ(attr_write(t.s, "shrink", "0"), -EINVAL);

	// Starts at the number already freed from each slab. For the released slab that is 64, so the
	// loop does not touch it.
	for (size_t i = 0; i < slabs.size(); i++)
		for (unsigned int j = frees[i]; j < 64; j++)
			kmem_cache_free(t.s, slabs[i][j]);
}

TEST_F(slabs, shutdown_counts_only_partial_slabs_as_busy)
{
	ktest_expect_warning("mm/slub.cpp:");
	TestCache t("test_shutdown", 1024);
	auto slabs = t.fill_slabs(1);
	// A result of 0 does not prove that nothing is live: all eight objects are still out here.
	// Freeing one makes the slab partial, and the next call reports 1.
	EXPECT_EQ(slab_cache_shutdown(t.s), 0) << "objects in a full slab are on no list";
	kmem_cache_free(t.s, slabs[0][0]);
	EXPECT_EQ(slab_cache_shutdown(t.s), 1);
	for (size_t i = 1; i < slabs[0].size(); i++)
		kmem_cache_free(t.s, slabs[0][i]);
	EXPECT_EQ(slab_cache_shutdown(t.s), 0);
	std::string msg;
	// Shutdown insists on being entered with interrupts enabled and panics otherwise, even for a
	// cache that is already empty.
	EXPECT_TRUE(ktest_catch_panic(
		[&] {
			local_irq_disable();
			slab_cache_shutdown(t.s);
		},
		&msg))
		<< "entered with interrupts masked";
}

/* ---- User copies ----------------------------------------------------------------- */

TEST_F(slabs, user_copies_stay_inside_the_object_region)
{
	ktest_expect_warning("mm/usercopy.cpp:");
	char *p = (char *)kmalloc(96, GFP_KERNEL);
	struct slab *slab = virt_to_slab(p);
	char *base = (char *)slab_address(slab);
	ASSERT_EQ(slab_objects(slab), 42u);
	// User copies may touch bytes 8 to 23 of each 64-byte object, and nothing else.
	TestCache region("test_ucopy", 64, 8, 16);
	char *r = (char *)region.alloc();

	// Each range ends on a limit: slot 41 from byte 10 has 96 - 10 = 86 bytes left, r + 8 covers
	// the whole permitted window of 16, and r + 20 with 4 bytes stops at its end, 24.
	for (auto ok : std::vector<std::pair<char *, unsigned long>>{{p, 96}, {base, 96}, {base + 41 * 96 + 10, 86},
								       {r + 8, 16}, {r + 20, 4}}) {
		KlogCapture log;
		EXPECT_FALSE(ktest_catch_panic([&] { __check_object_size(ok.first, ok.second, true); }))
			<< log.joined();
	}
	// The region cases break one limit each: offset 4 starts before the window at 8, and offset 16
	// with 16 bytes runs to 32, past its end at 24. The direction flag decides between the
	// exposure and the overwrite wording.
	struct {
		const void *ptr;
		unsigned long n;
		bool to_user;
		const char *report;
	} bad[] = {
		// Past the last of the 42 objects, where offset 0 of a slot
		// would otherwise pass: 32 bytes beyond the slab.
		{base + 42 * 96, 96, true,
		 "usercopy: Kernel memory exposure attempt detected from SLUB object 'kmalloc-96' (offset 0, size 96)!"},
		{base + 42 * 96 + 8, 8, false,
		 "usercopy: Kernel memory overwrite attempt detected to SLUB object 'kmalloc-96' (offset 8, size 8)!"},
		{p, 97, true,
		 "usercopy: Kernel memory exposure attempt detected from SLUB object 'kmalloc-96' (offset 0, size 97)!"},
		{r + 4, 8, false,
		 "usercopy: Kernel memory overwrite attempt detected to SLUB object 'test_ucopy' (offset 4, size 8)!"},
		{r + 16, 16, true,
		 "usercopy: Kernel memory exposure attempt detected from SLUB object 'test_ucopy' (offset 16, size 16)!"},
	};
	for (auto &c : bad) {
		KlogCapture log;
		EXPECT_TRUE(ktest_catch_panic([&] { __check_object_size(c.ptr, c.n, c.to_user); })) << c.report;
		EXPECT_TRUE(log.contains(c.report)) << log.joined();
	}
	KlogCapture log;
	// Calls the slab check directly with a slab that does not contain the address. The general
	// entry would look up the slab from the address itself and so never reach this report.
	EXPECT_TRUE(ktest_catch_panic([&] { slab_usercopy_check(base - 1, 1, slab, true); }));
	EXPECT_TRUE(log.contains("usercopy: Kernel memory exposure attempt detected from SLUB object not in SLUB "
				 "page?! (offset 0, size 1)!"))
		<< log.joined();
	kmem_cache_free(region.s, r);
	kfree(p);
}

/* ---- Attribute files and names ---------------------------------------------------- */

TEST_F(slabs, attribute_files_show_and_store)
{
	const char *names[] = {"slab_size", "object_size", "objs_per_slab",  "order",          "min_partial",
			       "cpu_partial", "objects_partial", "partial",   "cpu_slabs",     "ctor",
			       "aliases",   "align",       "hwcache_align", "reclaim_account", "destroy_by_rcu",
			       "shrink",    "slabs_cpu_partial", "usersize"};
	ASSERT_EQ(slab_attrs_count, 18u);
	for (unsigned int i = 0; i < slab_attrs_count; i++) {
		EXPECT_STREQ(slab_attrs[i]->name, names[i]);
		bool writable = slab_attrs[i]->store != nullptr;
		// The mode follows from the presence of a store routine: 0600 with one, 0400 without. The
		// show routine is required in both cases.
		EXPECT_EQ(slab_attrs[i]->mode, writable ? 0600 : 0400) << names[i];
		EXPECT_NE(slab_attrs[i]->show, nullptr) << names[i];
	}

	struct kmem_cache *k64 = kmalloc_caches[KMALLOC_NORMAL][6];
	// 15 of the 18 files. The missing three, objects_partial, partial and cpu_slabs, change with
	// what other code has allocated from this shared class.
	std::pair<const char *, const char *> k64_files[] = {
		{"slab_size", "64\n"},      {"object_size", "64\n"},    {"objs_per_slab", "64\n"}, {"order", "0\n"},
		{"min_partial", "5\n"},     {"cpu_partial", "0\n"},     {"ctor", ""},              {"aliases", "0\n"},
		{"align", "64\n"},          {"hwcache_align", "0\n"},   {"reclaim_account", "0\n"},
		{"destroy_by_rcu", "0\n"},  {"shrink", ""},             {"slabs_cpu_partial", "0(0)\n"},
		{"usersize", "64\n"},
	};
	for (auto &f : k64_files)
		EXPECT_EQ(attr_read(k64, f.first), f.second) << f.first;
	EXPECT_EQ(attr_read(kmalloc_caches[KMALLOC_RECLAIM][6], "reclaim_account"), "1\n");
	EXPECT_EQ(attr_read(kmem_cache, "aliases"), "0\n") << "a negative count shows 0";
	EXPECT_EQ(attr_read(kmem_cache, "hwcache_align"), "1\n");

	TestCache t("test_attrs", 1024, SLAB_TYPESAFE_BY_RCU, ctor_mark);
	EXPECT_EQ(attr_read(t.s, "destroy_by_rcu"), "1\n");
	EXPECT_NE(attr_read(t.s, "ctor"), "") << "the constructor's address";
	EXPECT_EQ(attr_read(t.s, "cpu_slabs"), "0\n");
	void *o = t.alloc();
	EXPECT_EQ(attr_read(t.s, "cpu_slabs"), "1\n");
	// Only 0 is accepted, and storing it has a side effect: the CPU's slab is flushed to the
	// partial list, where it then shows as one slab with one object in use.
	EXPECT_EQ(attr_write(t.s, "cpu_partial", "5"), -EINVAL);
	EXPECT_EQ(attr_write(t.s, "cpu_partial", "x"), -EINVAL);
	EXPECT_EQ(attr_write(t.s, "cpu_partial", "0"), 1);
	EXPECT_EQ(attr_read(t.s, "cpu_slabs"), "0\n") << "writing 0 flushes the CPU slabs";
	EXPECT_EQ(attr_read(t.s, "partial"), "1\n");
	EXPECT_EQ(attr_read(t.s, "objects_partial"), "1\n");
	EXPECT_EQ(attr_write(t.s, "min_partial", "12"), 2);
	EXPECT_EQ(attr_read(t.s, "min_partial"), "12\n");
	EXPECT_EQ(attr_write(t.s, "min_partial", "-1"), -EINVAL);
	// The file has no store routine, so the error is -EIO and not the -EINVAL given for a bad
	// value.
	EXPECT_EQ(attr_write(t.s, "order", "1"), -EIO) << "read-only";
	kmem_cache_free(t.s, o);
	{
		auto fail = ScopedAllocFailure::all();
		// Reading this file needs memory of its own, so it can fail where plain fields cannot.
		EXPECT_EQ(attr_read(t.s, "partial"), "error " + std::to_string(-ENOMEM));
	}
}

TEST_F(slabs, unique_ids_name_the_shared_directory)
{
	// The number is the slot size and not the object size, in seven digits: 100 becomes 104. Flags
	// that keep caches apart add letters and a dash before it, so caches that may not merge do not
	// share a name.
	struct {
		unsigned int size;
		slab_flags_t flags;
		const char *id;
	} cases[] = {
		{60, 0, ":0000064"},
		{100, SLAB_RECLAIM_ACCOUNT, ":a-0000104"},
		{190, SLAB_ACCOUNT, ":A-0000192"},
		{8, SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, ":dDaA-0000008"},
	};
	for (auto &c : cases) {
		TestCache t("test_id", c.size, c.flags);
		// The result is either an encoded error or a heap string that the caller must free.
		char *id = slab_unique_id(t.s);
		ASSERT_FALSE(IS_ERR(id));
		EXPECT_STREQ(id, c.id);
		EXPECT_EQ(ksize(id), 32u);
		kfree(id);
	}
}
