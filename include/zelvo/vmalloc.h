/*
 * Virtually contiguous mappings (mm/vmalloc.cpp): ranges of kernel virtual
 * space reserved in the vmalloc range, filled with separately allocated
 * pages (vmalloc), an existing page array (vmap), small short-lived
 * mappings carved from shared 4 MiB blocks (vm_map_ram) or device
 * addresses (the I/O mappings). Freed ranges are unmapped at once but
 * flushed lazily, many at a time.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <stddef.h>

struct page;
struct notifier_block;
struct seq_operations;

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

/* Range kinds of a vmap_area. */
#define VMAP_AREA_RAM 0x1UL
#define VMAP_AREA_BLOCK 0x2UL

/* Pages of one vm_map_ram block, and the largest request served from blocks. */
#define VMAP_BLOCK_PAGES 1024
#define VMAP_MAX_ALLOC 32
/* Lazily freed pages above which the drain work is queued. */
#define VMAP_LAZY_MAX 8192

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
static_assert(sizeof(struct vm_struct) == 32, "vm_struct layout");

/* A reserved, lazily freed or free range of kernel virtual space. */
struct vmap_area {
	unsigned long start;
	unsigned long end;
	struct rb_node tree_node;
	struct list_head list_link;
	union {
		/* Free tree: the largest range length in this subtree. */
		unsigned long subtree_max_free;
		/* Busy tree: the area using the range, if any. */
		struct vm_struct *vm;
	};
	unsigned long range_flags;
};
static_assert(offsetof(struct vmap_area, tree_node) == 8 && offsetof(struct vmap_area, list_link) == 20 &&
		      offsetof(struct vmap_area, range_flags) == 32 && sizeof(struct vmap_area) == 36,
	      "vmap_area layout");

/* The range [vmalloc_start, vmalloc_end), fixed by vmap_setup. */
extern unsigned long vmalloc_start;
extern unsigned long vmalloc_end;
#define VMALLOC_START vmalloc_start
#define VMALLOC_END vmalloc_end

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *__vmalloc(unsigned long size, gfp_t gfp);
void *vmalloc_huge(unsigned long size, gfp_t gfp);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp, int node, const void *caller);
void *vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
			 unsigned long end, gfp_t gfp, unsigned long prot, unsigned long vm_flags,
			 int node, const void *caller);
void *vmalloc_array(size_t n, size_t size);
void *__vmalloc_array(size_t n, size_t size, gfp_t gfp);
void *__vcalloc(size_t n, size_t size, gfp_t gfp);
void *vcalloc(size_t n, size_t size);
/* Frees a vmalloc or vmap area; from interrupt context the free is deferred to a work item. */
void vfree(const void *addr);
void *vmap(struct page **pages, unsigned int count, unsigned long flags, unsigned long prot);
void vunmap(const void *addr);
void *vm_map_ram(struct page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *addr, unsigned int count);
void vm_unmap_aliases(void);

/* The area holding addr, its range record, and what is mapped there. */
struct vm_struct *vmap_find_area(const void *addr);
struct vmap_area *vmap_find_busy(unsigned long addr);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_addr(const void *addr);
bool is_vmalloc_or_module_addr(const void *addr);
/* Prints where a vmalloc address was allocated, as a continuation line; false if it is in no area. */
bool vmalloc_describe_addr(const void *addr);
/* Pages backing vmalloc areas, for the memory report. */
unsigned long vmalloc_page_count_read(void);

/* Makes the free space and the area cache; the ranges entered early become busy. */
void vmap_setup(void);
/* Before vmap_setup: ranges the platform maps itself, at their own address or placed. */
void vmap_early_add(struct vm_struct *vm);
void vmap_early_place(struct vm_struct *vm, unsigned long align);

/* Reserving ranges without mapping them (I/O mappings, the text-poke area). */
struct vm_struct *vmap_reserve_area(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
				   unsigned long end, int node, gfp_t gfp, const void *caller);
struct vm_struct *vmap_reserve_area_between(unsigned long size, unsigned long flags, unsigned long start,
					   unsigned long end, const void *caller);
struct vm_struct *vmap_reserve_area_any(unsigned long size, unsigned long flags);
/* Unmaps and unlinks the range holding addr and returns its record for the caller to free, or null. */
struct vm_struct *vmap_remove_area(const void *addr);
void free_vm_area(struct vm_struct *area);

int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);

/* Kernel page-table entries of the vmalloc range. */
int kernel_map_phys_range(unsigned long start, unsigned long end, phys_addr_t phys, unsigned long prot);
int kernel_map_pages_range(unsigned long start, unsigned long end, unsigned long prot, struct page **pages,
			   unsigned int page_shift);
void kernel_unmap_range(unsigned long start, unsigned long end);
void kernel_unmap_range_noflush(unsigned long start, unsigned long end);

/*
 * User areas over pages of a user-mappable range (vmalloc_user): size bytes
 * from pgoff pages into the range at kaddr go to uaddr, or the whole area.
 * 0, -EINVAL or the page insertion's error.
 */
struct vm_area_struct;
int vmalloc_map_to_user_range(struct vm_area_struct *area, unsigned long uaddr, void *kaddr, unsigned long pgoff,
			      unsigned long size);
int remap_vmalloc_range(struct vm_area_struct *area, void *addr, unsigned long pgoff);

/* The text of /proc/vmallocinfo, over the busy ranges and then the lazy ones. */
extern const struct seq_operations vmallocinfo_seq_ops;

/* The bottom of the platform's I/O mapping area; the vmalloc range ends there. */
extern unsigned long ioremap_bot;
