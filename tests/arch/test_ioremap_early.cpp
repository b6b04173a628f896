// Device mappings before the slab allocator: handed out top-down below the
// fixed-mapping area, each followed by a guard page, never released. This
// program never starts the allocators.
#include "ktest.h"
#include "support/klog.h"
#include <zelvo/io.h>
#include <zelvo/mm.h>
#include <zelvo/vmalloc.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>

TEST(ioremap_early, mappings_stack_down_below_the_fixed_mappings)
{
	// Boot memory over the host's RAM, for the page-table pages.
	memory_pfn_limits_init();
	ASSERT_EQ(ioremap_bot, FIXADDR_START);

	KlogCapture log;
	void *first = __ioremap_caller(0xe0004500, 0x100, PAGE_KERNEL_NCG, nullptr);
	void *second = __ioremap_caller(0xe0100000, 0x1000, PAGE_KERNEL_NCG, nullptr);
	EXPECT_EQ(first, (void *)(FIXADDR_START - 0x2000 + 0x500));
	EXPECT_EQ((char *)first - 0x500 - (char *)second, 0x2000) << "a page and its guard page apart";
	EXPECT_EQ(ioremap_bot, FIXADDR_START - 0x4000);
	EXPECT_NE(log.joined().find("ioremap() called early from "), std::string::npos);
	EXPECT_NE(log.joined().find("Use early_ioremap() instead"), std::string::npos);

	pte_t *pte = __find_zelvo_pte(kernel_page_directory, FIXADDR_START - 0x2000, nullptr, nullptr);
	ASSERT_NE(pte, nullptr);
	EXPECT_EQ(pte[0], 0xe0004000ul | PAGE_KERNEL_NCG);
	EXPECT_EQ(pte[1], 0ul) << "the guard page";
	EXPECT_EQ(pte[-2], 0xe0100000ul | PAGE_KERNEL_NCG);

	// RAM cannot be told from devices yet: it is mapped like one.
	EXPECT_NE(__ioremap_caller(0x100000, 0x1000, PAGE_KERNEL_NCG, nullptr), nullptr);

	// Early mappings lie outside the window: unmapping them does nothing.
	ioremap_window_unmap(second);
	EXPECT_EQ(pte[-2], 0xe0100000ul | PAGE_KERNEL_NCG);
}
