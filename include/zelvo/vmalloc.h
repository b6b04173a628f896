/*
 * Virtually contiguous allocations (mm/vmalloc.cpp): pages allocated one by
 * one and mapped together in the vmalloc range.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>

struct page;

#define VMAP_F_IOREMAP 0x1UL
#define VMAP_F_ALLOC 0x2UL
#define VMAP_F_MAP 0x4UL
#define VMAP_F_USERMAP 0x8UL
#define VMAP_F_DMA_COHERENT 0x10UL
#define VMAP_F_UNINITIALIZED 0x20UL
#define VMAP_F_NO_GUARD 0x40UL
#define VMAP_F_FLUSH_RESET_PERMS 0x100UL
#define VMAP_F_MAP_PUT_PAGES 0x200UL
#define VMAP_F_ALLOW_HUGE 0x400UL

struct vm_struct {
	struct vm_struct *next;
	void *addr;
	/* Bytes of the range including the trailing guard page. */
	unsigned long size;
	unsigned long area_flags;
	struct page **pages;
	unsigned int page_count;
	phys_addr_t phys_base;
	const void *caller;
};

/* The range [vmalloc_start, vmalloc_end), fixed by vmalloc_init. */
extern unsigned long vmalloc_start;
extern unsigned long vmalloc_end;
#define VMALLOC_START vmalloc_start
#define VMALLOC_END vmalloc_end

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *__vmalloc(unsigned long size, gfp_t gfp);
void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp, int node, const void *caller);
void *vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
			 unsigned long end, gfp_t gfp, unsigned long prot, unsigned long vm_flags,
			 int node, const void *caller);
void *vmalloc_array(size_t n, size_t size);
void *__vmalloc_array(size_t n, size_t size, gfp_t gfp);
void *vcalloc(size_t n, size_t size);
void vfree(const void *addr);
struct vm_struct *find_vm_area(const void *addr);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_addr(const void *addr);
bool is_vmalloc_or_module_addr(const void *addr);
void vmalloc_init(void);

/* Reserving ranges without mapping them (I/O mappings, the text-poke area). */
struct vm_struct *vmap_reserve_area(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
				   unsigned long end, int node, gfp_t gfp, const void *caller);
/* Unlinks the range that starts at addr and returns its record, or null. */
struct vm_struct *vmap_remove_area(const void *addr);
void vunmap(const void *addr);
void free_vm_area(struct vm_struct *area);

/* Kernel page-table entries for a physical range, and their removal with a flush. */
int kernel_map_phys_range(unsigned long start, unsigned long end, phys_addr_t phys, unsigned long prot);
void kernel_unmap_range(unsigned long start, unsigned long end);

/* Enters a range the platform maps itself, before start-up, at its own address. */
void vmap_early_add(struct vm_struct *vm);

/* The bottom of the platform's I/O mapping area; the vmalloc range ends there. */
extern unsigned long ioremap_bot;
