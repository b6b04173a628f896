// Device mappings after start-up: RAM is refused, device ranges go to the
// ioremap window with their page offset kept, one page per page touched.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/vmalloc.h>
#include <zelvo/mm.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>

// The set-up runs once for the suite, so mappings, resources and warnings already given carry over
// from one case to the next.
struct ioremap_test : testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		system_ram_resources_add();
	}
	// Gives 0 both for an empty entry and for an address without a page table, so 0 reads as "not
	// mapped" in either case.
	static pte_t pte_of(unsigned long va)
	{
		pte_t *p = __find_zelvo_pte(kernel_page_directory, va, nullptr, nullptr);
		return p ? *p : 0;
	}
};

static void caller_marker() {}

TEST_F(ioremap_test, ram_is_refused_once_the_allocators_run)
{
	KlogCapture log;
	EXPECT_EQ(__ioremap_caller(0x100000, 0x1000, PAGE_KERNEL_NCG, (const void *)caller_marker), nullptr);
	EXPECT_NE(log.joined().find("__ioremap_caller(): phys addr 0x100000 is RAM lr "), std::string::npos)
		<< log.joined();
}

TEST_F(ioremap_test, device_ranges_keep_their_offset_and_map_the_pages_touched)
{
	// The page count follows from the offset as well as the size: 0xf80 + 0x100 = 0x1080 runs past
	// the first page, so 0x100 bytes take 2 pages. The last row starts on a page, and 0x40000 /
	// 0x1000 gives 64.
	struct {
		unsigned long phys, size, pages;
	} cases[] = { { 0xe0004500, 0x100, 1 }, { 0xe0004f80, 0x100, 2 }, { 0xe0040000, 0x40000, 64 } };
	for (auto &c : cases) {
		char *v = (char *)__ioremap_caller(c.phys, c.size, PAGE_KERNEL_NCG, (const void *)caller_marker);
		ASSERT_NE(v, nullptr) << std::hex << c.phys;
		unsigned long va = (unsigned long)v;
		struct vm_struct *area = vmap_find_area((void *)(va & PAGE_MASK));
		ASSERT_NE(area, nullptr);
		EXPECT_EQ(area->caller, (const void *)caller_marker) << "the mapping's requester, for vmallocinfo";
		EXPECT_EQ(va & 0xfff, c.phys & 0xfff);
		EXPECT_TRUE(va >= vmalloc_start && va < ioremap_bot);
		unsigned long base = va & PAGE_MASK;
		for (unsigned long i = 0; i < c.pages; i++)
			EXPECT_EQ(pte_of(base + i * PAGE_SIZE), ((c.phys & PAGE_MASK) + i * PAGE_SIZE) | 0x2ad) << i;
		EXPECT_EQ(pte_of(base + c.pages * PAGE_SIZE), 0ul) << "nothing beyond, a guard page";

		// Takes the pointer as it was returned, page offset included, and must clear both the page
		// entry and the area.
		ioremap_window_unmap(v);
		EXPECT_EQ(pte_of(base), 0ul);
		EXPECT_EQ(vmap_find_area((void *)base), nullptr);
	}
}

TEST_F(ioremap_test, empty_ranges_and_isa_addresses)
{
	EXPECT_EQ(__ioremap_caller(0xe0000000, 0, PAGE_KERNEL_NCG, nullptr), nullptr);

	// Addresses below 16 MiB lie in ISA memory space, at isa_mem_base.
	isa_mem_base = 0xe0000000;
	char *v = (char *)__ioremap_caller(0x4500, 0x100, PAGE_KERNEL_NC, nullptr);
	// Put back before the first assertion, so that a failure cannot leave the base set for later
	// cases. The address asked for, 0x4500, became 0xe0004500, hence the page 0xe0004000 below.
	isa_mem_base = 0;
	ASSERT_NE(v, nullptr);
	unsigned long base = (unsigned long)v & PAGE_MASK;
	EXPECT_EQ(pte_of(base), 0xe0004000ul | 0x22d);

	// Outside the window there is nothing to release.
	ioremap_window_unmap((void *)0xc0001000);
	ioremap_window_unmap((void *)(FIXADDR_START + 0x1000));
	EXPECT_EQ(pte_of(base), 0xe0004000ul | 0x22d);
	ioremap_window_unmap(v);
	EXPECT_EQ(pte_of(base), 0ul);
}

TEST_F(ioremap_test, memremap_uses_the_linear_map_for_ram)
{
	KlogCapture log;
	EXPECT_EQ(memremap(0x100000, 0x1000, MEMREMAP_WB), (void *)0xc0100000) << "no new mapping";
	memunmap((void *)0xc0100000);
	EXPECT_EQ(memremap(0x100000, 0x1000, MEMREMAP_WT), nullptr);
	EXPECT_EQ(memremap(0x100000, 0x1000, MEMREMAP_WT), nullptr);
	// The first and the last match are at the same place when the message occurs once. They would
	// also agree if it were missing, as both searches would then give npos, so the check that
	// follows is needed as well.
	EXPECT_EQ(log.joined().find("memremap attempted on ram 0x00100000 size: 0x1000") !=
			  log.joined().rfind("memremap attempted on ram"),
		  false)
		<< "once: " << log.joined();
	EXPECT_TRUE(log.contains("memremap attempted on ram"));
	unsigned long ram_end = (unsigned long)__pa(high_memory);
	// A device right after RAM: a range across the boundary is mixed.
	static struct resource dev = { .start = ram_end, .end = ram_end + 0xffff, .name = "dev", .flags = IORESOURCE_MEM };
	// The resource is never released, so it stays linked in the tree after the case ends; that is
	// why dev is static.
	ASSERT_EQ(request_resource(&iomem_resource, &dev), 0);
	// One page of RAM and one page of the device just added.
	EXPECT_EQ(memremap(ram_end - 0x1000, 0x2000, MEMREMAP_WB), nullptr);
	EXPECT_TRUE(log.contains("memremap attempted on mixed range"));
	// Emptied so that the check below sees only what the second attempt logs.
	log.clear();
	EXPECT_EQ(memremap(ram_end - 0x1000, 0x2000, MEMREMAP_WB), nullptr);
	EXPECT_FALSE(log.contains("memremap attempted")) << "the warning is given once";
	// With no flag there is no kind of mapping to try, even for RAM.
	EXPECT_EQ(memremap(0x100000, 0x1000, 0), nullptr);
	// Outside RAM write-back takes a mapping.
	EXPECT_NE(memremap(0xe0004000, 0x100, MEMREMAP_WB), nullptr);
}
