/*
 * Allocation flags (the GFP mask every allocator takes) and the page
 * allocator's interface (mm/page_alloc.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mm_types.h>

#define ___GFP_DMA 0x1u
#define ___GFP_HIGHMEM 0x2u
#define ___GFP_DMA32 0x4u
#define ___GFP_MOVABLE 0x8u
#define ___GFP_RECLAIMABLE 0x10u
#define ___GFP_HIGH 0x20u
#define ___GFP_IO 0x40u
#define ___GFP_FS 0x80u
#define ___GFP_ZERO 0x100u
#define ___GFP_DIRECT_RECLAIM 0x400u
#define ___GFP_KSWAPD_RECLAIM 0x800u
#define ___GFP_WRITE 0x1000u
#define ___GFP_NOWARN 0x2000u
#define ___GFP_RETRY_MAYFAIL 0x4000u
#define ___GFP_NOFAIL 0x8000u
#define ___GFP_NORETRY 0x10000u
#define ___GFP_MEMALLOC 0x20000u
#define ___GFP_COMP 0x40000u
#define ___GFP_NOMEMALLOC 0x80000u
#define ___GFP_HARDWALL 0x100000u
#define ___GFP_THISNODE 0x200000u
#define ___GFP_ACCOUNT 0x400000u
#define ___GFP_ZEROTAGS 0x800000u

#define GFP_DMA ((gfp_t)___GFP_DMA)
#define __GFP_HIGHMEM ((gfp_t)___GFP_HIGHMEM)
#define GFP_DMA32 ((gfp_t)___GFP_DMA32)
#define __GFP_DMA GFP_DMA
#define __GFP_DMA32 GFP_DMA32
#define __GFP_MOVABLE ((gfp_t)___GFP_MOVABLE)
#define __GFP_RECLAIMABLE ((gfp_t)___GFP_RECLAIMABLE)
#define __GFP_HIGH ((gfp_t)___GFP_HIGH)
#define __GFP_IO ((gfp_t)___GFP_IO)
#define __GFP_FS ((gfp_t)___GFP_FS)
#define __GFP_ZERO ((gfp_t)___GFP_ZERO)
#define __GFP_DIRECT_RECLAIM ((gfp_t)___GFP_DIRECT_RECLAIM)
#define __GFP_KSWAPD_RECLAIM ((gfp_t)___GFP_KSWAPD_RECLAIM)
#define __GFP_WRITE ((gfp_t)___GFP_WRITE)
#define __GFP_NOWARN ((gfp_t)___GFP_NOWARN)
#define __GFP_RETRY_MAYFAIL ((gfp_t)___GFP_RETRY_MAYFAIL)
#define __GFP_NOFAIL ((gfp_t)___GFP_NOFAIL)
#define __GFP_NORETRY ((gfp_t)___GFP_NORETRY)
#define __GFP_MEMALLOC ((gfp_t)___GFP_MEMALLOC)
#define __GFP_COMP ((gfp_t)___GFP_COMP)
#define __GFP_NOMEMALLOC ((gfp_t)___GFP_NOMEMALLOC)
#define __GFP_HARDWALL ((gfp_t)___GFP_HARDWALL)
#define __GFP_THISNODE ((gfp_t)___GFP_THISNODE)
#define __GFP_ACCOUNT ((gfp_t)___GFP_ACCOUNT)
#define __GFP_ZEROTAGS ((gfp_t)___GFP_ZEROTAGS)

/* The low 26 bits are valid. */
#define __GFP_BITS_MASK ((gfp_t)0x3ffffff)
/* Allowed while the system boots: no reclaim, I/O or file-system bits. */
#define GFP_BOOT_MASK ((gfp_t)0x3fff33f)
/* Every request is ANDed with this first; start-up widens it to all 26 bits. */
extern gfp_t gfp_allowed_bits;

#define __GFP_RECLAIM ((gfp_t)0xc00)
#define GFP_NOWAIT ((gfp_t)0x800)
#define GFP_ATOMIC ((gfp_t)0x820)
#define GFP_NOIO ((gfp_t)0xc00)
#define GFP_NOFS ((gfp_t)0xc40)
#define GFP_KERNEL ((gfp_t)0xcc0)
#define GFP_KERNEL_ACCOUNT ((gfp_t)0x400cc0)
#define GFP_USER ((gfp_t)0x100cc0)
#define GFP_HIGHUSER ((gfp_t)0x100cc2)
#define GFP_HIGHUSER_MOVABLE ((gfp_t)0x100cca)
#define GFP_TRANSHUGE_LIGHT ((gfp_t)0x1c20ca)
#define GFP_TRANSHUGE ((gfp_t)0x1c24ca)

/* The largest buddy order: a block of 2048 pages (8 MiB). */
#define MAX_ORDER 11
#define NUMA_NO_NODE (-1)

static inline bool gfpflags_allow_blocking(gfp_t gfp) { return gfp & __GFP_DIRECT_RECLAIM; }
/* Whether a request with these flags, in this context, may dip into the emergency reserves. */
bool gfp_may_use_reserves(gfp_t gfp);

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, void *nodemask);
void __free_pages(struct page *page, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp);
void free_pages(unsigned long addr, unsigned int order);
/* Size rounded up to whole pages; the rest of the power-of-two block is freed at once. */
void *alloc_pages_exact(size_t size, gfp_t gfp);
void *alloc_pages_exact_node(int nid, size_t size, gfp_t gfp);
void free_pages_exact(void *virt, size_t size);
struct folio *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, void *nodemask);
/* Turns an allocated non-compound block into 2^order independent pages. */
void split_page(struct page *page, unsigned int order);
/*
 * Up to nr_pages order-0 pages onto the head of page_list, or into the
 * empty entries of page_array (filled entries are left alone): the pages
 * added to the list, or the array entries now filled.
 */
unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, void *nodemask, int nr_pages,
				 struct list_head *page_list, struct page **page_array);

/*
 * Fragments cut downwards out of 32 KiB blocks (single pages when none is
 * free). align_mask is ANDed into the offset: ~63 aligns to 64 bytes.
 */
void *page_frag_alloc_align(struct frag_cache *nc, unsigned int fragsz, gfp_t gfp, unsigned int align_mask);
static inline void *page_frag_alloc(struct frag_cache *nc, unsigned int fragsz, gfp_t gfp)
{
	return page_frag_alloc_align(nc, fragsz, gfp, ~0u);
}
/* Drops one reference on the block holding the fragment. */
void page_frag_free(void *addr);
/* Drops count references on a fragment block at once. */
void __page_frag_cache_drain(struct page *page, unsigned int count);

static inline struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
	return __alloc_pages(gfp, order, 0, nullptr);
}
static inline struct page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
static inline struct page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order)
{
	return __alloc_pages(gfp, order, nid < 0 ? 0 : nid, nullptr);
}
static inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
static inline void __free_page(struct page *page) { __free_pages(page, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }

/*
 * Always false unless a test armed allocation-failure injection
 * (mm/fault_inject.cpp); every allocation asks, so the unarmed answer is
 * one load here.
 */
extern bool alloc_fault_inject_armed;
bool alloc_fault_inject_fire(gfp_t gfp, unsigned int order);
static inline bool alloc_fault_inject_check(gfp_t gfp, unsigned int order)
{
	return __builtin_expect(READ_ONCE(alloc_fault_inject_armed), 0) && alloc_fault_inject_fire(gfp, order);
}

/* Pages handed to the page allocator, and those now free in it. */
extern unsigned long _totalram_pages;
unsigned long nr_free_pages(void);
static inline unsigned long totalram_pages(void) { return READ_ONCE(_totalram_pages); }
/* Pages of the Normal zone above its high watermark. */
unsigned long nr_free_buffer_pages(void);
