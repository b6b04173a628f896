/* Shared between the allocators of mm/. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mm.h>

/*
 * Takes 2^order pages without the failure-injection check: for allocators
 * that build on the page allocator (slabs, large blocks, vmalloc pages) and
 * made their own check for the request as a whole.
 */
struct page *page_alloc_take(gfp_t gfp, unsigned int order);
/* Hands a boot-memory block to the page allocator and counts it managed. */
void pages_free_boot(struct page *page, unsigned int order);
void warn_alloc(gfp_t gfp, void *nodemask, const char *fmt, ...) __printf(3, 4);
extern unsigned long zone_managed_pages;
