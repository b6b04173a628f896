// The slab's memory as AddressSanitizer sees it: a use after free, a second
// free and a write past the size asked for are reported by the sanitizer
// itself, and sound use of the same memory is not.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/slab.h>
#include <zelvo/string.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#if !defined(TEST_ASAN) && defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#endif

namespace {

class slab_poison : public testing::Test {
protected:
	void SetUp() override
	{
#ifndef TEST_ASAN
		GTEST_SKIP() << "built without AddressSanitizer";
#endif
		// The child of a death test starts afresh: the kernel's RAM is a
		// shared mapping that a forked child would scribble on.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		ktest_boot();
	}
};

struct kmem_cache *test_cache()
{
	static struct kmem_cache *cache = kmem_cache_create("poison_test", 40, 0, 0, nullptr);
	return cache;
}

void read_byte(const void *p, size_t i) { (void)((volatile const char *)p)[i]; }
void write_byte(void *p, size_t i) { ((volatile char *)p)[i] = 1; }
// A size the compiler cannot see, so that only the slab's poisoning can
// know where the block ends.
size_t opaque(size_t n)
{
	volatile size_t v = n;
	return v;
}

TEST_F(slab_poison, faults_are_reported_by_the_sanitizer)
{
	struct {
		const char *what;
		void (*fault)();
		const char *report;
	} cases[] = {
		{"kmalloc use after free",
		 [] {
			 char *p = (char *)kmalloc(64, GFP_KERNEL);
			 kfree(p);
			 read_byte(p, 8);
		 },
		 "use-after-poison"},
		{"kmalloc free-list word after free",
		 [] {
			 char *p = (char *)kmalloc(64, GFP_KERNEL);
			 kfree(p);
			 read_byte(p, 32);
		 },
		 "use-after-poison"},
		{"cache object use after free",
		 [] {
			 char *p = (char *)kmem_cache_alloc(test_cache(), GFP_KERNEL);
			 kmem_cache_free(test_cache(), p);
			 write_byte(p, 0);
		 },
		 "use-after-poison"},
		{"write past the size asked for",
		 [] {
			 char *p = (char *)kmalloc(opaque(50), GFP_KERNEL);
			 write_byte(p, 50);
		 },
		 "use-after-poison"},
		{"cache object overflow into the slot's padding",
		 [] {
			 char *p = (char *)kmem_cache_alloc(test_cache(), GFP_KERNEL);
			 read_byte(p, 40);
		 },
		 "use-after-poison"},
		{"second free",
		 [] {
			 void *p = kmalloc(24, GFP_KERNEL);
			 kfree(p);
			 kfree(p);
		 },
		 "use-after-poison.*\n(.*\n)*.*in kfree"},
	};
	for (auto &c : cases)
		EXPECT_DEATH(c.fault(), c.report) << c.what;
}

TEST_F(slab_poison, sound_use_is_not_reported)
{
	// The whole size asked for, the whole slot once ksize said so, a block
	// shrunk in place, and memory that was freed and handed out again.
	char *p = (char *)kmalloc(50, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	memset(p, 1, 50);
	size_t ks = ksize(p);
	EXPECT_EQ(ks, 64u);
	memset(p, 2, ks);
	char *q = (char *)krealloc(p, opaque(10), GFP_KERNEL);
	ASSERT_EQ(q, p);
	memset(q, 3, 10);
	EXPECT_DEATH(write_byte(q, 10), "use-after-poison") << "shrunk in place: the rest is a red zone again";
	kfree(q);
	char *again = (char *)kzalloc(64, GFP_KERNEL);
	ASSERT_NE(again, nullptr);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(again[i], 0);
	kfree(again);

	void *objs[200];
	for (void *&o : objs) {
		o = kmem_cache_alloc(test_cache(), GFP_KERNEL);
		ASSERT_NE(o, nullptr);
		memset(o, 0x5a, 40);
	}
	for (void *o : objs)
		kmem_cache_free(test_cache(), o);
	// A slab emptied and returned to the page allocator is plain memory again.
	EXPECT_EQ(kmem_cache_shrink(test_cache()), 0);
	void *page = kmalloc(8192, GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	memset(page, 0, 8192);
	kfree(page);
}

} // namespace
