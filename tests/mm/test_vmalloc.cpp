/*
 * Checks the kernel's virtually contiguous allocator from the caller's side: where areas land,
 * which pages back them, what a bad free logs, and when freed address space becomes usable again.
 * Results are read back through vmalloc_to_page, the free-page count, the captured log and the
 * text of the area listing, which two helpers render and filter by line. Freed ranges stay pending
 * in state shared by the whole process, so tests that reserve address space directly call
 * vm_unmap_aliases to start from, or leave behind, an empty pending list. Deferred work runs only
 * when a test calls ktest_run_work, which makes the moment of a drain or a delayed free visible.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/vmalloc.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/preempt.h>

class vmalloc_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot_irq(); } // the block index needs the tree-node caches
};

TEST_F(vmalloc_test, areas_are_virtually_contiguous_aliases_of_pages)
{
	EXPECT_EQ(VMALLOC_START, 0xd1000000UL);
	EXPECT_EQ(VMALLOC_END, 0xe1000000UL);
	// Warm the caches of the area records first.
	vfree(vzalloc(PAGE_SIZE));
	// Same size as the measured allocation, so the bookkeeping it needs is already in place and
	// the later page count shows data pages only. 3 * 4096 + 1 = 12289 bytes round up to 4 pages.
	vfree(vmalloc(3 * PAGE_SIZE + 1));
	void *k = kmalloc(8, GFP_KERNEL);
	EXPECT_FALSE(is_vmalloc_addr(k));
	// Read after the kmalloc and compared again before the kfree, so a slab page taken for k
	// cannot shift the difference.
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
	// The first area spans 4 data pages and 1 guard page, so the next one can start at page 5 at
	// the earliest.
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
	// An unaligned address gives both messages: the alignment complaint first, then a lookup that
	// finds no area.
	vfree(p + 1);
	EXPECT_TRUE(log.contains("Trying to vfree() bad address ("));
	EXPECT_TRUE(log.contains("Trying to vfree() nonexistent vm area ("));
	EXPECT_NE(vmalloc_to_page(p), nullptr) << "nothing was freed";
	// Without this the last check could match the message left by the first bad free.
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
		// One byte over a page. Only the first allocation fails, so those the vmalloc fallback
		// makes for itself still succeed; the braces end the injection before the next case.
		void *v = kvmalloc(4097, GFP_KERNEL);
		ASSERT_NE(v, nullptr);
		EXPECT_TRUE(is_vmalloc_addr(v));
		kvfree(v);
	}
	{
		auto f = ScopedAllocFailure::nth(1);
		EXPECT_EQ(kvmalloc(4097, GFP_ATOMIC), nullptr) << "no vmalloc without direct reclaim";
	}
	// The product is 0x200000000, which cut to 32 bits would be 0. The overflow has to give null
	// instead of a block far smaller than the array.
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

#include <zelvo/seq_file.h>
#include <arch/pgtable.h>
#include <sstream>
#include <vector>

static std::string vmallocinfo()
{
	// Static to keep 1 MiB off the stack. Each call overwrites it, so the result is handed out as
	// a copy of the first m.count bytes.
	static char buf[1 << 20];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	EXPECT_EQ(seq_render(&m, &vmallocinfo_seq_ops), 0);
	return std::string(buf, m.count);
}

// Matching is by plain substring, which is why needles carry leading blanks: "12288" alone would
// also match inside "212288".
static std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		if (l.find(needle) != std::string::npos)
			out.push_back(l);
	return out;
}

// A window far into the range that no other test reaches.
static const unsigned long window = 0xd9000000UL;

TEST_F(vmalloc_test, aligned_reservation_splits_a_free_range)
{
	// The bounds begin one page past an 8192-byte boundary, so the first aligned address is window
	// + 0x2000. Without a guard each area takes exactly one page, which lets the next two land on
	// pages 1 and 3.
	struct vm_struct *a = vmap_reserve_area(PAGE_SIZE, 8192, VMAP_F_NO_GUARD, window + PAGE_SIZE,
						window + 64 * PAGE_SIZE, NUMA_NO_NODE, GFP_KERNEL, nullptr);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ((unsigned long)a->addr, window + 2 * PAGE_SIZE) << "one page up, to the alignment";
	// The page skipped stays free: the range was split, not clipped.
	struct vm_struct *b = vmap_reserve_area(PAGE_SIZE, 1, VMAP_F_NO_GUARD, window + PAGE_SIZE,
						window + 64 * PAGE_SIZE, NUMA_NO_NODE, GFP_KERNEL, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ((unsigned long)b->addr, window + PAGE_SIZE);
	struct vm_struct *c = vmap_reserve_area(PAGE_SIZE, 1, VMAP_F_NO_GUARD, window + PAGE_SIZE,
						window + 64 * PAGE_SIZE, NUMA_NO_NODE, GFP_KERNEL, nullptr);
	EXPECT_EQ((unsigned long)c->addr, window + 3 * PAGE_SIZE);
	// An address inside the area finds it too, not just its start.
	EXPECT_EQ(vmap_find_area((char *)a->addr + 100), a);
	EXPECT_EQ(vmap_find_busy(window + 3 * PAGE_SIZE)->vm, c);
	free_vm_area(a);
	free_vm_area(b);
	free_vm_area(c);
	// Frees only queue the ranges; this flush makes the window available again to the tests that
	// follow.
	vm_unmap_aliases();
	// A reservation that cannot fit its bounds fails without a trace.
	EXPECT_EQ(vmap_reserve_area(2 * PAGE_SIZE, 1, VMAP_F_NO_GUARD, window, window + PAGE_SIZE, NUMA_NO_NODE,
				    GFP_KERNEL | __GFP_NOWARN, nullptr),
		  nullptr);
}

TEST_F(vmalloc_test, freed_ranges_wait_unpurged_until_one_flush_merges_them)
{
	// Clears ranges left by earlier tests, since the listing below must show exactly one pending
	// line.
	vm_unmap_aliases();
	// Flags of 0 keep the guard page, so each area takes 2 pages and the second starts at window +
	// 2 pages.
	struct vm_struct *a = vmap_reserve_area(PAGE_SIZE, 1, 0, window, window + 64 * PAGE_SIZE, NUMA_NO_NODE,
						GFP_KERNEL, nullptr);
	struct vm_struct *b = vmap_reserve_area(PAGE_SIZE, 1, 0, window, window + 64 * PAGE_SIZE, NUMA_NO_NODE,
						GFP_KERNEL, nullptr);
	ASSERT_TRUE(a && b);
	ASSERT_EQ((unsigned long)b->addr, window + 2 * PAGE_SIZE);
	free_vm_area(a);
	free_vm_area(b);
	auto lazy = lines_with(vmallocinfo(), "unpurged vm_area");
	ASSERT_EQ(lazy.size(), 1u) << "adjacent lazy ranges merge";
	// Two areas of 2 pages each: 4 * 4096 = 16384 bytes in one range.
	EXPECT_NE(lazy[0].find("   16384 unpurged vm_area"), std::string::npos) << lazy[0];
	// While they wait, the space is not reusable.
	struct vm_struct *c = vmap_reserve_area(4 * PAGE_SIZE, 1, VMAP_F_NO_GUARD, window, window + 4 * PAGE_SIZE,
						NUMA_NO_NODE, GFP_KERNEL, nullptr);
	// The bounds are exactly the 4 pending pages, so only a purge inside the call can make room.
	ASSERT_NE(c, nullptr) << "a failed reservation purges and retries";
	EXPECT_EQ((unsigned long)c->addr, window) << "one merged free range";
	EXPECT_TRUE(lines_with(vmallocinfo(), "unpurged vm_area").empty());
	free_vm_area(c);
	vm_unmap_aliases();
}

TEST_F(vmalloc_test, frees_of_addresses_outside_every_area_and_null)
{
	KlogCapture log;
	// Page aligned, so unlike p + 1 above it passes the alignment check and fails only in the
	// lookup.
	vfree((void *)(window + 40 * PAGE_SIZE));
	EXPECT_FALSE(log.contains("bad address"));
	EXPECT_TRUE(log.contains("Trying to vfree() nonexistent vm area ("));
	vunmap((void *)(window + 40 * PAGE_SIZE));
	EXPECT_TRUE(log.contains("Trying to vunmap() nonexistent vm area ("));
	log.clear();
	vfree(nullptr);
	vunmap(nullptr);
	EXPECT_TRUE(log.texts().empty());
}

TEST_F(vmalloc_test, sizes_beyond_ram_and_large_page_arrays)
{
	// The number of lines with an address stands in for the number of listed areas; an equal count
	// afterwards shows the refused request left no entry.
	size_t busy = lines_with(vmallocinfo(), "0x").size();
	KlogCapture log;
	EXPECT_EQ(vmalloc((totalram_pages() + 1) * PAGE_SIZE), nullptr);
	EXPECT_TRUE(log.contains("vmalloc error: size ")) << log.joined();
	EXPECT_TRUE(log.contains(", exceeds total pages"));
	EXPECT_EQ(lines_with(vmallocinfo(), "0x").size(), busy) << "nothing reserved";

	// 1025 pages need a page array above 4096 bytes: it comes from vmalloc too.
	void *p = vmalloc(1025 * PAGE_SIZE);
	ASSERT_NE(p, nullptr);
	auto l = lines_with(vmallocinfo(), " pages=1025");
	ASSERT_EQ(l.size(), 1u);
	EXPECT_NE(l[0].find(" vmalloc vpages"), std::string::npos) << l[0];
	// 1025 pointers of 4 bytes are 4100 bytes, just over one page, so the array takes 2.
	EXPECT_EQ(lines_with(vmallocinfo(), " pages=2").size(), 1u) << "the array's own area";
	// 1025 data pages plus 2 for the array; other live areas may add to the total.
	EXPECT_EQ(vmalloc_page_count_read() >= 1027, true);
	vfree(p);
	EXPECT_TRUE(lines_with(vmallocinfo(), " pages=1025").empty());
}

TEST_F(vmalloc_test, small_mappings_share_blocks)
{
	// One more than the 32 pages that still fit the shared-block path, so both sides of the limit
	// are tried.
	struct page *pages[33];
	for (auto &pg : pages)
		pg = alloc_page(GFP_KERNEL);
	char *a = (char *)vm_map_ram(pages, 3, NUMA_NO_NODE);
	char *b = (char *)vm_map_ram(pages, 1, NUMA_NO_NODE);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(b - a, 4 * (long)PAGE_SIZE) << "3 pages take 4 of the block";
	memset(a, 0x5a, 3 * PAGE_SIZE);
	EXPECT_EQ(*(unsigned char *)page_address(pages[2]), 0x5a);
	EXPECT_EQ(vmalloc_to_page(a + 2 * PAGE_SIZE), pages[2]);
	vm_unmap_ram(a, 3);
	EXPECT_EQ(vmalloc_to_page(a), nullptr);

	char *c = (char *)vm_map_ram(pages, 32, NUMA_NO_NODE);
	char *d = (char *)vm_map_ram(pages, 33, NUMA_NO_NODE);
	ASSERT_TRUE(c && d);
	// 33 * 4096 = 135168: the range holds the pages alone, with no guard page.
	auto own = lines_with(vmallocinfo(), "  135168 vm_map_ram");
	EXPECT_EQ(own.size(), 1u) << "33 pages get their own range";
	auto blocks = lines_with(vmallocinfo(), " 4194304 vm_map_ram");
	EXPECT_EQ(blocks.size(), 1u) << "32 pages come from the same block";
	// A block is 4 MiB, or 1 << 22 bytes, so equal quotients mean the same block.
	EXPECT_EQ(((unsigned long)c - vmalloc_start) >> 22, ((unsigned long)b - vmalloc_start) >> 22);
	vm_unmap_ram(b, 1);
	vm_unmap_ram(c, 32);
	vm_unmap_ram(d, 33);
	vm_unmap_aliases();
	EXPECT_TRUE(lines_with(vmallocinfo(), "  135168 vm_map_ram").empty());
	// At most 4 + 1 + 32 = 37 of the block's 1024 pages were handed out, leaving 987.
	EXPECT_EQ(lines_with(vmallocinfo(), " 4194304 vm_map_ram").size(), 1u)
		<< "a released block with 256 or more free pages is kept";
	for (auto &pg : pages)
		__free_page(pg);
}

TEST_F(vmalloc_test, drain_runs_only_above_8192_lazy_pages)
{
	vm_unmap_aliases();
	// Runs work queued by earlier frees, so a drain seen later comes from this test.
	ktest_run_work();
	// 8191 pages and the guard page.
	struct vm_struct *a = vmap_reserve_area_any(8191 * PAGE_SIZE, 0);
	ASSERT_NE(a, nullptr);
	free_vm_area(a);
	ktest_run_work();
	EXPECT_EQ(lines_with(vmallocinfo(), "unpurged vm_area").size(), 1u) << "8192 pages wait";
	// No guard page, so this adds exactly one page and crosses the limit by the smallest step.
	struct vm_struct *b = vmap_reserve_area_any(PAGE_SIZE, VMAP_F_NO_GUARD);
	ASSERT_NE(b, nullptr);
	free_vm_area(b);
	ktest_run_work();
	EXPECT_TRUE(lines_with(vmallocinfo(), "unpurged vm_area").empty()) << "8193 pages were drained";
}

TEST_F(vmalloc_test, vmap_maps_existing_pages_with_a_guard)
{
	struct page *pages[2] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL) };
	KlogCapture log;
	char *v = (char *)vmap(pages, 2, VMAP_F_MAP | VMAP_F_NO_GUARD, PAGE_KERNEL);
	ASSERT_NE(v, nullptr);
	EXPECT_TRUE(log.contains("WARNING")) << "no-guard is refused once";
	struct vm_struct *vm = vmap_find_area(v);
	EXPECT_EQ(vm->size, 3 * PAGE_SIZE) << "the guard page stays";
	v[PAGE_SIZE] = 7;
	EXPECT_EQ(*(char *)page_address(pages[1]), 7);
	EXPECT_NE(lines_with(vmallocinfo(), " vmap")[0].find("   12288"), std::string::npos);
	// This flag, unlike the no-guard one, makes the whole call fail.
	EXPECT_EQ(vmap(pages, 2, VMAP_F_FLUSH_RESET_PERMS, PAGE_KERNEL), nullptr);
	vunmap(v);
	EXPECT_EQ(vmalloc_to_page(v), nullptr);
	EXPECT_EQ(*(char *)page_address(pages[1]), 7) << "the pages stay";
	__free_page(pages[0]);
	__free_page(pages[1]);
}

TEST_F(vmalloc_test, frees_from_interrupt_context_are_deferred)
{
	char *p = (char *)vmalloc(PAGE_SIZE);
	ASSERT_NE(p, nullptr);
	// Raising the count by hand makes vfree believe it runs in a hard interrupt. It is lowered
	// again before the queued work runs.
	preempt_count_add(HARDIRQ_OFFSET);
	vfree(p);
	preempt_count_sub(HARDIRQ_OFFSET);
	EXPECT_NE(vmap_find_area(p), nullptr) << "still there until the work runs";
	ktest_run_work();
	EXPECT_EQ(vmap_find_area(p), nullptr);
}
