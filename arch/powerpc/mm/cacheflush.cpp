// Instruction-cache coherence. The e500's caches are not coherent with
// each other: code written through the data cache reaches instruction
// fetch only after its blocks are written back (dcbst) and the stale
// instruction blocks invalidated (icbi). User pages are cleaned lazily,
// once per folio, tracked by the folio's data-cache-clean flag.
#include <zelvo/bug.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <arch/barrier.h>
#include <arch/cache.h>
#include <arch/cacheflush.h>

void flush_icache_range(unsigned long start, unsigned long stop)
{
	unsigned long first = start & ~(unsigned long)(L1_CACHE_BYTES - 1);
	unsigned long lines = (stop + L1_CACHE_BYTES - 1 - first) / L1_CACHE_BYTES;

	if (stop <= start)
		lines = 0;
	for (unsigned long i = 0; i < lines; i++)
		dcache_line_store(first + i * L1_CACHE_BYTES);
	mb();
	for (unsigned long i = 0; i < lines; i++)
		icache_line_invalidate(first + i * L1_CACHE_BYTES);
	mb();
	isync();
}

static void page_icache_flush(void *addr)
{
	unsigned long a = (unsigned long)addr;

	for (unsigned long off = 0; off < PAGE_SIZE; off += L1_CACHE_BYTES)
		dcache_line_store(a + off);
	mb();
	for (unsigned long off = 0; off < PAGE_SIZE; off += L1_CACHE_BYTES)
		icache_line_invalidate(a + off);
	mb();
	isync();
}

void flush_dcache_icache_folio(struct folio *folio)
{
	unsigned long pages = 1UL << folio_order(folio);

	for (unsigned long i = 0; i < pages; i++)
		page_icache_flush(page_address(folio_page(folio, i)));
}

void flush_dcache_page(struct page *page) { page_flag_clear(&page_folio(page)->page, PG_arch_1); }

void clear_user_page(void *addr, unsigned long vaddr, struct page *pg)
{
	WARN_ON((unsigned long)addr & (L1_CACHE_BYTES - 1));
	for (unsigned long off = 0; off < PAGE_SIZE; off += L1_CACHE_BYTES)
		dcache_line_zero((unsigned long)addr + off);
	page_flag_clear(&page_folio(pg)->page, PG_arch_1);
}

void copy_user_page(void *to, void *from, unsigned long vaddr, struct page *pg)
{
	copy_page(to, from);
	page_flag_clear(&page_folio(pg)->page, PG_arch_1);
}

void user_page_icache_flush(struct vm_area_struct *vma, struct page *page, unsigned long addr, int len)
{
	unsigned long start = (unsigned long)page_address(page) + (addr & ~PAGE_MASK);

	flush_icache_range(start, start + len);
}
