// Virtually contiguous allocations: pages taken one by one and mapped
// together in the vmalloc range, each area followed by an unmapped guard
// page. Busy areas are kept in address order; the architecture maps and
// unmaps the pages (arch_vmap_page) until kernel page tables exist.
#include <zelvo/vmalloc.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/workqueue.h>
#include <zelvo/fault_inject.h>

#include <zelvo/bug.h>
#include <arch/pgtable.h>
#include <arch/tlbflush.h>

#include "internal.h"

unsigned long vmalloc_start;
unsigned long vmalloc_end;
// The bottom of the I/O mapping area; early I/O mappings move it down.
unsigned long ioremap_bot = 0xffbdf000UL;

// Maps one page at a kernel address of the vmalloc range; 0 or -ENOMEM.
int arch_vmap_page(unsigned long addr, struct page *page);
void arch_vunmap_page(unsigned long addr);
// The architecture may narrow the range to what it can map.
void arch_vmalloc_range(unsigned long *start, unsigned long *end);

// Busy areas in address order.
static struct vm_struct *vmap_busy;

void vmalloc_init(void)
{
	unsigned long start = ((unsigned long)high_memory + 0x1000000UL) & ~0xffffffUL;
	unsigned long end = ioremap_bot;
	arch_vmalloc_range(&start, &end);
	vmalloc_start = start;
	vmalloc_end = end;
}

bool is_vmalloc_addr(const void *addr)
{
	unsigned long a = (unsigned long)addr;
	return a >= vmalloc_start && a < vmalloc_end;
}

bool is_vmalloc_or_module_addr(const void *addr) { return is_vmalloc_addr(addr); }

// First fit of size bytes aligned to align within [start, end).
static unsigned long vmap_find_gap(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
				   struct vm_struct ***link)
{
	unsigned long addr = ALIGN(start, align);
	struct vm_struct **pp = &vmap_busy;
	for (; *pp; pp = &(*pp)->next) {
		unsigned long a_start = (unsigned long)(*pp)->addr;
		unsigned long a_end = a_start + (*pp)->size;
		if (a_end <= addr)
			continue;
		if (addr + size <= a_start && addr + size > addr)
			break;
		addr = ALIGN(a_end, align);
	}
	if (addr < start || addr + size < addr || addr + size > end)
		return 0;
	*link = pp;
	return addr;
}

struct vm_struct *vmap_reserve_area(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
				   unsigned long end, int node, gfp_t gfp, const void *caller)
{
	struct vm_struct *area = (struct vm_struct *)kzalloc_node(sizeof(*area), gfp & 0xbece0, node);
	if (!area)
		return nullptr;
	// I/O mappings are aligned to their size, up to 512 KiB.
	if (flags & VMAP_F_IOREMAP)
		align = 1UL << clamp((unsigned int)(32 - __builtin_clzl(size - 1)), (unsigned int)PAGE_SHIFT, 19U);
	if (!(flags & VMAP_F_NO_GUARD))
		size += PAGE_SIZE;
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct vm_struct **link;
	unsigned long addr = vmap_find_gap(size, max(align, PAGE_SIZE), start, end, &link);
	if (!addr) {
		local_irq_restore(irqflags);
		kfree(area);
		return nullptr;
	}
	area->addr = (void *)addr;
	area->size = size;
	area->area_flags = flags;
	area->caller = caller;
	area->next = *link;
	*link = area;
	local_irq_restore(irqflags);
	return area;
}

static struct vm_struct *vmap_find_area(unsigned long addr, struct vm_struct ***link)
{
	for (struct vm_struct **pp = &vmap_busy; *pp; pp = &(*pp)->next) {
		unsigned long a_start = (unsigned long)(*pp)->addr;
		if (addr >= a_start && addr < a_start + (*pp)->size) {
			if (link)
				*link = pp;
			return *pp;
		}
	}
	return nullptr;
}

struct vm_struct *find_vm_area(const void *addr) { return vmap_find_area((unsigned long)addr, nullptr); }

static unsigned long area_usable_size(const struct vm_struct *area)
{
	return (area->area_flags & VMAP_F_NO_GUARD) ? area->size : area->size - PAGE_SIZE;
}

static void vmap_area_free(struct vm_struct *area)
{
	unsigned long addr = (unsigned long)area->addr;
	for (unsigned int i = 0; i < area->page_count; i++) {
		arch_vunmap_page(addr + i * PAGE_SIZE);
		__free_pages(area->pages[i], 0);
	}
	kvfree(area->pages);
	kfree(area);
}

void *vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end, gfp_t gfp,
			 unsigned long prot, unsigned long vm_flags, int node, const void *caller)
{
	(void)prot;
	unsigned long real_size = size;
	size = PAGE_ALIGN(size);
	if (!size || (size >> PAGE_SHIFT) > totalram_pages()) {
		if (!(gfp & __GFP_NOWARN))
			pr_warn("vmalloc error: size %lu, exceeds total pages\n", real_size);
		return nullptr;
	}
	if (alloc_fault_inject_check(gfp, 0))
		return nullptr;

	struct vm_struct *area = vmap_reserve_area(size, align, VMAP_F_ALLOC | VMAP_F_UNINITIALIZED | vm_flags, start,
						   end, node, gfp, caller);
	if (!area) {
		if (!(gfp & __GFP_NOWARN))
			pr_warn("vmalloc error: size %lu, vm_struct allocation failed\n", real_size);
		return nullptr;
	}

	unsigned int nr_pages = (unsigned int)(size >> PAGE_SHIFT);
	unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);
	gfp_t nested = (gfp & 0xbece0) | __GFP_ZERO;
	if (array_size > PAGE_SIZE)
		area->pages = (struct page **)vmalloc_node_range(array_size, 1, start, end, nested, prot, 0, node, caller);
	else
		area->pages = (struct page **)kmalloc_node(array_size, nested, node);
	if (!area->pages) {
		pr_warn("vmalloc error: size %lu, failed to allocated page array size %lu\n", size, array_size);
		goto fail;
	}

	for (unsigned int i = 0; i < nr_pages; i++) {
		struct page *page = page_alloc_take(gfp & ~__GFP_COMP, 0);
		if (!page) {
			pr_warn("vmalloc error: size %lu, failed to allocate pages\n", (unsigned long)i * PAGE_SIZE);
			goto fail;
		}
		unsigned long addr = (unsigned long)area->addr + i * PAGE_SIZE;
		if (arch_vmap_page(addr, page)) {
			__free_pages(page, 0);
			if (!(gfp & __GFP_NOWARN))
				pr_warn("vmalloc error: size %lu, failed to map pages\n", size);
			goto fail;
		}
		area->pages[i] = page;
		area->page_count = i + 1;
	}
	area->area_flags &= ~VMAP_F_UNINITIALIZED;
	return area->addr;

fail: {
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct vm_struct **link;
	if (vmap_find_area((unsigned long)area->addr, &link))
		*link = area->next;
	local_irq_restore(irqflags);
	vmap_area_free(area);
	return nullptr;
}
}

void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp, int node, const void *caller)
{
	return vmalloc_node_range(size, align, vmalloc_start, vmalloc_end, gfp, 0, 0, node, caller);
}

void *__vmalloc(unsigned long size, gfp_t gfp)
{
	return __vmalloc_node(size, 1, gfp, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc(unsigned long size) { return __vmalloc_node(size, 1, GFP_KERNEL, NUMA_NO_NODE, __builtin_return_address(0)); }

void *vzalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL, node, __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, node, __builtin_return_address(0));
}

void *__vmalloc_array(size_t n, size_t size, gfp_t gfp)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __vmalloc(bytes, gfp);
}

void *vmalloc_array(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL); }
void *vcalloc(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL | __GFP_ZERO); }

// Frees that came from interrupt context, drained by a work item.
static void *vfree_deferred_list;

static void vfree_irq_drain(struct work_struct *work)
{
	(void)work;
	unsigned long irqflags;
	local_irq_save(irqflags);
	void *list = vfree_deferred_list;
	vfree_deferred_list = nullptr;
	local_irq_restore(irqflags);
	while (list) {
		void *next = *(void **)list;
		vfree(list);
		list = next;
	}
}

static DECLARE_WORK(vfree_deferred_work, vfree_irq_drain);

void vfree(const void *addr)
{
	if (!addr)
		return;
	if (in_interrupt()) {
		unsigned long irqflags;
		local_irq_save(irqflags);
		*(void **)addr = vfree_deferred_list;
		bool first = !vfree_deferred_list;
		vfree_deferred_list = (void *)addr;
		local_irq_restore(irqflags);
		if (first)
			schedule_work(&vfree_deferred_work);
		return;
	}
	unsigned long a = (unsigned long)addr;
	if (a & (PAGE_SIZE - 1)) {
		pr_warn("Trying to vfree() bad address (%p)\n", addr);
		pr_err("Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct vm_struct **link;
	struct vm_struct *area = vmap_find_area(a, &link);
	if (area)
		*link = area->next;
	local_irq_restore(irqflags);
	if (!area) {
		pr_err("Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	vmap_area_free(area);
}

struct page *vmalloc_to_page(const void *addr)
{
	unsigned long a = (unsigned long)addr;
	struct vm_struct *area = vmap_find_area(a, nullptr);
	if (!area || a - (unsigned long)area->addr >= area_usable_size(area))
		return nullptr;
	unsigned long idx = (a - (unsigned long)area->addr) >> PAGE_SHIFT;
	return idx < area->page_count ? area->pages[idx] : nullptr;
}

unsigned long vmalloc_to_pfn(const void *addr) { return page_to_pfn(vmalloc_to_page(addr)); }

struct vm_struct *vmap_remove_area(const void *addr)
{
	unsigned long a = (unsigned long)addr;
	unsigned long irqflags;
	struct vm_struct **link;

	if (a & (PAGE_SIZE - 1)) {
		WARN(1, "Trying to vfree() bad address (%p)\n", addr);
		return nullptr;
	}
	local_irq_save(irqflags);
	struct vm_struct *area = vmap_find_area(a, &link);
	if (area && (unsigned long)area->addr == a)
		*link = area->next;
	else
		area = nullptr;
	local_irq_restore(irqflags);
	return area;
}

// Removes a mapping of pages the caller still owns: the entries go, the pages stay.
void vunmap(const void *addr)
{
	if (!addr)
		return;
	struct vm_struct *area = vmap_remove_area(addr);
	if (!area) {
		pr_err("Trying to vunmap() nonexistent vm area (%p)\n", addr);
		return;
	}
	kernel_unmap_range((unsigned long)area->addr, (unsigned long)area->addr + area->size);
	kfree(area);
}

void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = vmap_remove_area(area->addr);

	BUG_ON(ret != area);
	kfree(area);
}

int kernel_map_phys_range(unsigned long start, unsigned long end, phys_addr_t phys, unsigned long prot)
{
	BUG_ON(start >= end);
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, phys += PAGE_SIZE) {
		pgd_t *pgd = pgd_offset_k(addr);

		if (pgd_none(*pgd) && pte_alloc_kernel_table(pgd, addr))
			return -ENOMEM;
		pte_t *pte = pte_offset_kernel(pgd, addr);
		BUG_ON(*pte);
		WRITE_ONCE(*pte, (phys & PTE_RPN_MASK) | prot);
	}
	return 0;
}

void kernel_unmap_range(unsigned long start, unsigned long end)
{
	BUG_ON(start >= end);
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		pgd_t *pgd = pgd_offset_k(addr);

		if (pgd_none(*pgd)) {
			addr |= PGDIR_SIZE - PAGE_SIZE;
			continue;
		}
		pte_t *pte = pte_offset_kernel(pgd, addr);
		WARN_ON(*pte && !pte_present(*pte));
		WRITE_ONCE(*pte, 0);
	}
	flush_tlb_kernel_range(start, end);
}

void vmap_early_add(struct vm_struct *vm)
{
	unsigned long start = (unsigned long)vm->addr, end = start + vm->size;
	struct vm_struct **pp = &vmap_busy;

	for (; *pp && (unsigned long)(*pp)->addr < start; pp = &(*pp)->next)
		BUG_ON((unsigned long)(*pp)->addr + (*pp)->size > start);
	BUG_ON(*pp && (unsigned long)(*pp)->addr < end);
	vm->next = *pp;
	*pp = vm;
}
