#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/vmalloc.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

class vmalloc_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(vmalloc_test, areas_are_virtually_contiguous_aliases_of_pages)
{
	EXPECT_EQ(VMALLOC_START, 0xd1000000UL);
	EXPECT_EQ(VMALLOC_END, 0xe1000000UL);
	// Warm the caches of the area records first.
	vfree(vzalloc(PAGE_SIZE));
	vfree(vmalloc(3 * PAGE_SIZE + 1));
	void *k = kmalloc(8, GFP_KERNEL);
	EXPECT_FALSE(is_vmalloc_addr(k));
	unsigned long before = nr_free_pages();
	char *p = (char *)vmalloc(3 * PAGE_SIZE + 1);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(is_vmalloc_addr(p));
	EXPECT_EQ(before - nr_free_pages(), 4u) << "one page per 4 KiB";
	for (int i = 0; i < 4; i++) {
		memset(p + i * PAGE_SIZE, 'a' + i, PAGE_SIZE);
		struct page *page = vmalloc_to_page(p + i * PAGE_SIZE + 100);
		ASSERT_NE(page, nullptr);
		// The linear address of the backing page sees the same bytes.
		EXPECT_EQ(*(char *)page_address(page), 'a' + i);
	}
	EXPECT_EQ(vmalloc_to_page(p + 4 * PAGE_SIZE), nullptr) << "the guard page is not mapped";
	char *q = (char *)vzalloc(PAGE_SIZE);
	ASSERT_NE(q, nullptr);
	EXPECT_GE(q, p + 5 * PAGE_SIZE) << "areas keep a guard page apart";
	EXPECT_EQ(q[PAGE_SIZE - 1], 0);
	vfree(p);
	vfree(q);
	vfree(nullptr);
	EXPECT_EQ(before, nr_free_pages());
	kfree(k);
}

TEST_F(vmalloc_test, bad_frees_are_reported)
{
	char *p = (char *)vmalloc(2 * PAGE_SIZE);
	ASSERT_NE(p, nullptr);
	KlogCapture log;
	vfree(p + 1);
	EXPECT_TRUE(log.contains("Trying to vfree() bad address ("));
	EXPECT_TRUE(log.contains("Trying to vfree() nonexistent vm area ("));
	EXPECT_NE(vmalloc_to_page(p), nullptr) << "nothing was freed";
	log.clear();
	vfree(p + PAGE_SIZE);
	EXPECT_EQ(vmalloc_to_page(p), nullptr) << "an address inside frees the whole area";
	vfree(p);
	EXPECT_TRUE(log.contains("Trying to vfree() nonexistent vm area ("));
}

TEST_F(vmalloc_test, kvmalloc_chooses_by_size_and_flags)
{
	void *small = kvmalloc(100, GFP_KERNEL);
	ASSERT_NE(small, nullptr);
	EXPECT_FALSE(is_vmalloc_addr(small));
	kvfree(small);

	void *big = kvzalloc(5 * PAGE_SIZE, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_FALSE(is_vmalloc_addr(big)) << "contiguous memory first";
	kvfree(big);

	{
		// The size-class allocator fails: sleeping callers get vmalloc memory.
		auto f = ScopedAllocFailure::nth(1);
		void *v = kvmalloc(4097, GFP_KERNEL);
		ASSERT_NE(v, nullptr);
		EXPECT_TRUE(is_vmalloc_addr(v));
		kvfree(v);
	}
	{
		auto f = ScopedAllocFailure::nth(1);
		EXPECT_EQ(kvmalloc(4097, GFP_ATOMIC), nullptr) << "no vmalloc without direct reclaim";
	}
	EXPECT_EQ(kvmalloc_array(0x10000000, 0x20, GFP_KERNEL), nullptr);
	kvfree(nullptr);
}

TEST_F(vmalloc_test, dump_obj_tells_the_kinds_of_memory)
{
	KlogCapture log;
	mem_dump_obj(ZERO_SIZE_PTR);
	mem_dump_obj(nullptr);
	void *v = vmalloc(100);
	mem_dump_obj(v);
	unsigned long page = __get_free_page(GFP_KERNEL);
	mem_dump_obj((void *)page);
	auto t = log.joined();
	EXPECT_NE(t.find(" zero-size pointer"), std::string::npos) << t;
	EXPECT_NE(t.find(" NULL pointer"), std::string::npos);
	EXPECT_NE(t.find(" vmalloc memory"), std::string::npos);
	EXPECT_NE(t.find(" non-slab/vmalloc memory"), std::string::npos);
	vfree(v);
	free_page(page);
}
