// Start-up of the memory core: the descriptor array over all memory, then
// the hand-over of free boot memory to the page allocator and the start of
// the slab allocator and the vmalloc range.
#include <zelvo/mm.h>
#include <zelvo/memblock.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/list.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <arch/pgtable.h>

#include "internal.h"

struct page *mem_map;
unsigned long max_mapnr;
void *high_memory;
unsigned int dma_zone_bits;
// The highest page frame of directly mapped memory (exclusive).
static unsigned long max_low_pfn_limit;

static void init_page_descriptor(struct page *page, bool reserved)
{
	page->flags = reserved ? 1UL << PG_reserved : 0;
	INIT_LIST_HEAD(&page->lru);
	page->mapping = nullptr;
	page->index = 0;
	page->private_ = 0;
	page->mapcount.counter = -1;
	page->_refcount.counter = 1;
	page->charge = 0;
}

void mm_init_zones_and_nodes(unsigned long highest_pfn)
{
	unsigned long end_pfn = PFN_UP(memblock_memory_end());
	if (!memblock_memory_total())
		end_pfn = 0;
	max_low_pfn_limit = min(highest_pfn, end_pfn);
	high_memory = __va(max_low_pfn_limit << PAGE_SHIFT);

	pr_info("Zone ranges:\n");
	pr_info("  %-8s [mem %#018llx-%#018llx]\n", "Normal", (unsigned long long)PFN_PHYS(PFN_DOWN(memblock_memory_start())),
		(unsigned long long)PFN_PHYS(max_low_pfn_limit) - 1);

	// The array covers the node rounded out to whole page blocks.
	unsigned long span = ALIGN(end_pfn, 2048UL);
	if (!span)
		return;
	size_t size = span * sizeof(struct page);
	mem_map = (struct page *)memblock_alloc_try_nid_raw(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
	if (!mem_map)
		panic("Failed to allocate %ld bytes for node %d memory map\n", (long)size, 0);
	max_mapnr = end_pfn;

	// Every frame starts reserved; the release step frees what is free.
	for (unsigned long pfn = 0; pfn < span; pfn++)
		init_page_descriptor(&mem_map[pfn], true);
}

unsigned long memblock_release_free_memory(void)
{
	u64 i;
	phys_addr_t start, end;
	unsigned long released = 0;

	for_each_free_mem_range(i, -1, MEMBLOCK_NONE, &start, &end, nullptr) {
		unsigned long spfn = PFN_UP(start);
		unsigned long epfn = min((unsigned long)PFN_DOWN(end), max_low_pfn_limit);
		while (spfn < epfn) {
			unsigned int order = spfn ? min((unsigned int)__builtin_ctzl(spfn), (unsigned int)MAX_ORDER)
						  : (unsigned int)MAX_ORDER;
			while (spfn + (1UL << order) > epfn)
				order--;
			pages_free_boot(pfn_to_page(spfn), order);
			released += 1UL << order;
			spfn += 1UL << order;
		}
	}
	_totalram_pages += released;
	return released;
}

void mm_core_init_boot(void)
{
	// The platform's memory start-up releases boot memory.
	memory_init_final();
	pr_info("Memory: %luK/%luK available\n", nr_free_pages() << (PAGE_SHIFT - 10),
		(unsigned long)(memblock_memory_total() >> 10));
	slab_init();
	pgtable_caches_init();
	vmalloc_init();
}

unsigned long free_reserved_pages_range(void *start, void *end, int poison, const char *s)
{
	unsigned long pos = PAGE_ALIGN((unsigned long)start);
	unsigned long stop = (unsigned long)end & PAGE_MASK;
	unsigned long pages = 0;
	for (; pos < stop; pos += PAGE_SIZE, pages++) {
		struct page *page = virt_to_page((void *)pos);
		if (poison >= 0 && poison <= 255)
			memset((void *)pos, poison, PAGE_SIZE);
		page_flag_clear(page, PG_reserved);
		set_page_count(page, 1);
		__free_pages(page, 0);
		zone_managed_pages++;
		_totalram_pages++;
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
	return pages;
}
