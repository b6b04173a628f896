// Kernel page tables and page-table entries: writing entries (with the
// lazy instruction-cache cleaning of user pages), mapping single kernel
// pages, changing the attributes of kernel pages, read-only text and the
// release of init memory.
#include <zelvo/bug.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <arch/cacheflush.h>
#include <arch/machdep.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>
#include <arch/ptrace.h>
#include <arch/sections.h>
#include <arch/tlbflush.h>

extern "C" {
alignas(4096) pgd_t kernel_page_directory[PTRS_PER_PGD] __attribute__((section(".bss..kernel_page_directory")));
}

// The fixed mappings' tables, present from the first instruction on.
alignas(4096) static pte_t fixmap_tables[FIXMAP_PGD_COUNT][PTRS_PER_PTE];

void early_ioremap_tables_init(void)
{
	for (unsigned int i = 0; i < FIXMAP_PGD_COUNT; i++)
		pgd_populate_kernel(&kernel_page_directory[FIXMAP_PGD_FIRST + i], fixmap_tables[i]);
	early_ioremap_setup();
}

// A null result means that no second-level table exists for addr. A non-null one may still point
// at an entry that is not present, so callers have to check the entry itself. Huge mappings are
// not reported: both optional outputs are reset.
pte_t *__find_zelvo_pte(pgd_t *directory, unsigned long addr, bool *is_huge, unsigned int *shift)
{
	pgd_t *pgd = directory + pgd_index(addr);

	if (is_huge)
		*is_huge = false;
	if (shift)
		*shift = 0;
	if (pgd_none(*pgd))
		return nullptr;
	return pte_offset_kernel(pgd, addr);
}

// Used before the slab allocator is up. Running out of boot memory ends in a panic, so callers get
// no error to handle.
pte_t *early_kernel_pte_alloc(pgd_t *pgd, unsigned long va)
{
	if (pgd_none(*pgd)) {
		pte_t *table = (pte_t *)memblock_alloc(PAGE_SIZE, PAGE_SIZE);

		if (!table)
			panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "early_alloc_pgtable", PAGE_SIZE,
			      PAGE_SIZE);
		pgd_populate_kernel(pgd, table);
	}
	return pte_offset_kernel(pgd, va);
}

// The current task is resolving an instruction-storage fault.
static bool in_exec_fault(void)
{
	const struct pt_regs *regs = current->thread.regs;

	return regs && TRAP(regs) == 0x400;
}

// The folio behind a frame, or null for frames without a managed descriptor.
static struct folio *pte_folio(pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	// pfn_valid() has to come first, because a device frame may have no page descriptor to look
	// at.
	if (!pfn_valid(pfn) || PageReserved(pfn_to_page(pfn)))
		return nullptr;
	return page_folio(pfn_to_page(pfn));
}

static void folio_icache_clean(struct folio *folio)
{
	flush_dcache_icache_folio(folio);
	// The flag is set after the flush, so a folio that carries it has clean caches and later
	// mappings skip the work.
	page_flag_set(&folio->page, PG_arch_1);
}

// A user page becomes executable only once its caches are clean: until
// then the entry goes in without PTE_EXEC, and the first instruction fetch
// faults and cleans it (ptep_set_access_flags).
static pte_t set_pte_filter(pte_t pte)
{
	// One masked compare tests five bits: present, exec and user must be set, special and no-cache
	// must be clear. Kernel entries lack PTE_USER and pass through unchanged.
	if ((pte & (PTE_PRESENT | PTE_EXEC | PTE_USER | PTE_SPECIAL | PTE_NO_CACHE)) !=
	    (PTE_PRESENT | PTE_EXEC | PTE_USER))
		return pte;
	struct folio *folio = pte_folio(pte);
	if (!folio || page_flag_test(&folio->page, PG_arch_1))
		return pte;
	if (in_exec_fault()) {
		folio_icache_clean(folio);
		return pte;
	}
	return pte & ~(pte_t)PTE_EXEC;
}

void set_ptes(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte, unsigned int nr)
{
	// The filter looks at the first page alone and its verdict holds for the whole run, so the nr
	// pages should belong to one folio.
	pte = set_pte_filter(pte);
	for (unsigned int i = 0; i < nr; i++) {
		WRITE_ONCE(ptep[i], pte);
		// The frame number sits above the page offset bits, so adding PAGE_SIZE steps to the next
		// frame and keeps the attributes.
		pte += PAGE_SIZE;
	}
}

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep, pte_t entry, int dirty)
{
	// This is the second half of set_pte_filter()'s scheme: an entry without PTE_EXEC hit by an
	// instruction fetch gets its folio cleaned and then the permission.
	if (!dirty && !(entry & PTE_EXEC) && in_exec_fault()) {
		struct folio *folio = pte_folio(entry);

		if (folio && !page_flag_test(&folio->page, PG_arch_1))
			folio_icache_clean(folio);
		entry |= PTE_EXEC;
	}
	// Permissions are only added to the live entry here, none are removed. The stale translation
	// is dropped from the TLB, or the access would fault again.
	int changed = *ptep != entry;
	if (changed) {
		*ptep |= entry & (PTE_ACCESSED | PTE_EXEC | PTE_DIRTY | PTE_RW);
		local_flush_tlb_page(vma, addr);
	}
	return changed;
}

extern "C" {
alignas(PAGE_SIZE) u8 empty_zero_page[PAGE_SIZE];
}

int kernel_page_map(unsigned long va, phys_addr_t pa, unsigned long prot)
{
	pgd_t *pgd = pgd_offset_k(va);
	pte_t *ptep;

	// Tables come from the page allocator once slab is ready and from boot memory before that,
	// which is why this works at any stage of start-up.
	if (slab_allocator_ready()) {
		if (pgd_none(*pgd) && pte_alloc_kernel_table(pgd, va))
			return -ENOMEM;
		ptep = pte_offset_kernel(pgd, va);
	} else {
		ptep = early_kernel_pte_alloc(pgd, va);
	}
	if (!ptep)
		return -ENOMEM;
	// Mapping over a live entry is a caller's error. A prot of 0 is exempt.
	BUG_ON(pte_present(*ptep) && prot);
	set_ptes(&kernel_mm, va, ptep, (pa & PTE_RPN_MASK) | prot, 1);
	return 0;
}

void kernel_page_unmap(unsigned long va)
{
	pte_t *ptep = __find_zelvo_pte(kernel_page_directory, va, nullptr, nullptr);

	if (!ptep)
		return;
	// Cleared before the flush, so that a TLB miss in between cannot reload the old translation.
	// The table itself stays allocated.
	WRITE_ONCE(*ptep, 0);
	flush_tlb_kernel_range(va, va + PAGE_SIZE);
}

phys_addr_t vmalloc_to_phys(void *addr)
{
	unsigned long pfn = vmalloc_to_pfn(addr);

	BUG_ON(!pfn);
	// With 4 KiB pages, frame 0x12345 and an address ending in 0x678 give 0x12345678.
	return ((phys_addr_t)pfn << PAGE_SHIFT) | ((unsigned long)addr & ~PAGE_MASK);
}

// Private writable mappings stay read-only until copy-on-write; execute
// implies read.
static const unsigned char user_page_prot[16] = {
	0x21, 0x23, 0x23, 0x23, 0x33, 0x33, 0x33, 0x33, 0x21, 0x23, 0x27, 0x27, 0x33, 0x33, 0x37, 0x37,
};

unsigned long vm_get_page_prot(unsigned long vm_flags) { return user_page_prot[vm_flags & 0xf]; }

unsigned long phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size, unsigned long prot)
{
	if (ppc_md.phys_mem_access_prot)
		return ppc_md.phys_mem_access_prot(file, pfn, size, prot);
	if (page_is_ram(pfn))
		return prot;
	// All four cache attributes are cleared first, so that no caching mode asked for in prot mixes
	// with the uncached, guarded one.
	return (prot & ~(unsigned long)(PTE_WRITETHRU | PTE_NO_CACHE | PTE_COHERENT | PTE_GUARDED)) | PTE_NO_CACHE |
	       PTE_GUARDED;
}

// What each attribute action clears and sets, by action number.
static const struct {
	pte_t clear, set;
} memory_attr_masks[] = {
	{ PTE_RW, 0 },			  // MEMORY_ATTR_RO
	{ 0, PTE_RW | PTE_DIRTY },	  // MEMORY_ATTR_RW
	{ PTE_EXEC, 0 },		  // MEMORY_ATTR_NX
	{ 0, PTE_EXEC },		  // MEMORY_ATTR_X
	{ PTE_PRESENT, 0 },		  // MEMORY_ATTR_NP
	{ 0, PTE_PRESENT },		  // MEMORY_ATTR_P
};

static int memory_attr_apply(pte_t *ptep, unsigned long addr, void *data)
{
	unsigned long action = (unsigned long)data;

	if (action >= ARRAY_SIZE(memory_attr_masks)) {
		WARN_ON_ONCE(1);
	} else {
		// Only the masked bits change. MEMORY_ATTR_NP therefore keeps the frame number, and
		// MEMORY_ATTR_P can bring the same mapping back.
		WRITE_ONCE(*ptep, (READ_ONCE(*ptep) & ~memory_attr_masks[action].clear) | memory_attr_masks[action].set);
	}
	flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
	return 0;
}

// The result is 0 even for an unknown action, which shows up just as a one-time warning from
// memory_attr_apply().
int change_memory_attr(unsigned long addr, int numpages, long action)
{
	if (!numpages)
		return 0;
	addr &= PAGE_MASK;
	apply_to_existing_page_range(&kernel_mm, addr, (unsigned long)numpages << PAGE_SHIFT, memory_attr_apply,
				     (void *)action);
	return 0;
}

void init_text_make_nx(void)
{
	unsigned long start = (unsigned long)_sinittext;
	// The end is rounded up: from 0xc0800000 to 0xc0812345 is 0x13000 bytes, or 19 pages of 4 KiB.
	int pages = (int)(PAGE_ALIGN((unsigned long)_einittext) - start) >> PAGE_SHIFT;

	if (block_mapped_virt_to_phys(start))
		return;
	// Execute permission goes before write permission is granted, so this call makes no page
	// writable while it is still executable.
	change_memory_attr(start, pages, MEMORY_ATTR_NX);
	change_memory_attr(start, pages, MEMORY_ATTR_RW);
}

void kernel_text_make_ro(void)
{
	unsigned long start = (unsigned long)_stext;

	// A result of 0 means "not block mapped". Text at physical address 0 would look like that,
	// hence the lookup one byte further on.
	if (block_mapped_virt_to_phys(start + 1)) {
		lowmem_cams_remap_final();
		return;
	}
	change_memory_attr(start, (int)(((unsigned long)__init_begin - start) >> PAGE_SHIFT), MEMORY_ATTR_RO);
}

void init_memory_free(void)
{
	// Permissions are changed while the range is still the kernel's own, before its pages are
	// handed back for reuse.
	init_text_make_nx();
	free_reserved_pages_range(__init_begin, __init_end, 0xcc, "unused kernel image (initmem)");
}
