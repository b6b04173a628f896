// Device mappings before the slab allocator: handed out top-down below the
// fixed-mapping area, each followed by a guard page, never released. This
// program never starts the allocators.
#include "ktest.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/io.h>
#include <zelvo/mm.h>
#include <zelvo/vmalloc.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>
#include <vector>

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

TEST(ioremap_early, fixed_slots)
{
	ktest_expect_warning("mm/early_ioremap.cpp:");
	early_ioremap_tables_init();
	KlogCapture log;
	// 100 bytes from 16 before a page end span two pages.
	char *v = (char *)early_ioremap(0xe0004ff0, 100);
	EXPECT_EQ((unsigned long)v, early_ioremap_slot_base(0) + 0xff0);
	EXPECT_EQ(early_ioremap_slot_base(0), 0xffbe0000UL);
	EXPECT_EQ(early_ioremap_slot_base(15), 0xfffff000UL - 95 * 4096UL);
	pte_t *pte = __find_zelvo_pte(kernel_page_directory, early_ioremap_slot_base(0), nullptr, nullptr);
	ASSERT_NE(pte, nullptr);
	EXPECT_EQ(pte[0], 0xe0004000ul | PAGE_KERNEL_NCG);
	EXPECT_EQ(pte[1], 0xe0005000ul | PAGE_KERNEL_NCG) << "the next page, one index down";

	EXPECT_EQ(early_ioremap(0xe0000000, 65 * 4096), nullptr) << "more than 64 pages";
	std::vector<void *> maps = { v };
	for (int i = 1; i < 16; i++)
		maps.push_back(early_ioremap(0xe0000000 + i * 4096, 4096));
	for (void *m : maps)
		EXPECT_NE(m, nullptr);
	log.clear();
	EXPECT_EQ(early_ioremap(0xe0100000, 4096), nullptr);
	EXPECT_TRUE(log.contains("__early_ioremap(0xe0100000, 00001000) not found slot")) << log.joined();

	// A size other than the one mapped is refused and keeps the mapping.
	early_iounmap(v, 99);
	EXPECT_TRUE(log.contains("size not consistent 00000064"));
	EXPECT_EQ(pte[0], 0xe0004000ul | PAGE_KERNEL_NCG);
	EXPECT_EQ(early_ioremap_leak_check(), 1);
	EXPECT_TRUE(log.contains("Debug warning: early ioremap leak of 16 areas detected."));
	early_iounmap(v, 100);
	EXPECT_EQ(pte[0], 0ul);
	EXPECT_EQ(pte[1], 0ul);
	for (size_t i = 1; i < maps.size(); i++)
		early_iounmap(maps[i], 4096);
	EXPECT_EQ(early_ioremap_leak_check(), 0);
}
