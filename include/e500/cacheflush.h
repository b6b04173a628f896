/*
 * Keeping the instruction cache coherent with code written through the data
 * cache (32-byte blocks), and clearing or copying user pages so that the
 * lazy cleaning of set_ptes sees them as not yet clean.
 */
#pragma once

struct page;
struct folio;
struct vm_area_struct;

#define L1_CACHE_BYTES 32

/* Copies a page; the destination must be line aligned. */
extern "C" void copy_page(void *to, void *from);

void flush_icache_range(unsigned long start, unsigned long stop);
void flush_dcache_icache_folio(struct folio *folio);
/* A page the kernel wrote (a driver's read into it): its next executable mapping makes the instruction cache coherent. */
void flush_dcache_page(struct page *page);
void clear_user_page(void *addr, unsigned long vaddr, struct page *pg);
void copy_user_page(void *to, void *from, unsigned long vaddr, struct page *pg);
void user_page_icache_flush(struct vm_area_struct *vma, struct page *page, unsigned long addr, int len);
