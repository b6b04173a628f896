/*
 * Page tables of the e500: two levels of 1024 32-bit words. A directory
 * entry holds the kernel virtual address of a page-table page (0: none), so
 * the TLB-miss handlers follow it without translation; a page-table entry
 * holds the physical page number and the attribute bits below. The
 * handlers (head_85xx.S) load TLB0 from these entries; everything else
 * builds them through this interface.
 */
#pragma once

#include <e500/mmu.h>
#include <zelvo/pfn.h>

#define PTE_PRESENT 0x001
#define PTE_USER 0x002
#define PTE_RW 0x004
#define PTE_DIRTY 0x008
#define PTE_EXEC 0x010
#define PTE_ACCESSED 0x020
#define PTE_ENDIAN 0x040
#define PTE_GUARDED 0x080
#define PTE_COHERENT 0x100
#define PTE_NO_CACHE 0x200
#define PTE_WRITETHRU 0x400
#define PTE_SPECIAL 0x800

#define PTE_RPN_MASK 0xfffff000
#define PTE_ATTR_MASK 0x00000fff
/* W, I, M, G, E sit in the entry as in MAS2, six bits higher. */
#define PTE_WIMGE_SHIFT 6

/* Kernel protections. */
#define PAGE_KERNEL (PTE_PRESENT | PTE_RW | PTE_DIRTY | PTE_ACCESSED)
#define PAGE_KERNEL_X (PAGE_KERNEL | PTE_EXEC)
#define PAGE_KERNEL_ROX (PTE_PRESENT | PTE_EXEC | PTE_ACCESSED)
#define PAGE_KERNEL_NCG (PAGE_KERNEL | PTE_NO_CACHE | PTE_GUARDED)
#define PAGE_KERNEL_NC (PAGE_KERNEL | PTE_NO_CACHE)
#define PAGE_KERNEL_WT (PAGE_KERNEL | PTE_WRITETHRU | PTE_COHERENT)

/* What a TLB miss requires of an entry. */
#define TLB_MISS_DATA_BITS (PTE_PRESENT | PTE_ACCESSED)
#define TLB_MISS_STORE_BITS PTE_RW
#define TLB_MISS_INSN_BITS (PTE_PRESENT | PTE_ACCESSED | PTE_EXEC)

#define PGDIR_SHIFT 22
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024
#define PGDIR_SIZE (1UL << PGDIR_SHIFT)

/*
 * Fixed mappings: slot i maps at FIXADDR_TOP - i * 4096, for i up to 1055,
 * so the area runs from FIXADDR_START to FIXADDR_TOP. Their two page-table
 * pages are static and sit in the last two directory entries. The early
 * I/O mapping slots (16 of 64 pages) use indices 1055 down to 32; early
 * ioremap() mappings grow down from FIXADDR_START.
 */
#define FIXADDR_TOP 0xfffff000UL
#define NR_FIX_ADDRESSES 1056
#define FIXADDR_START (FIXADDR_TOP - NR_FIX_ADDRESSES * 4096UL)
#define FIXMAP_PGD_FIRST 1022
#define FIXMAP_PGD_COUNT 2
#define FIX_BTMAP_BEGIN (NR_FIX_ADDRESSES - 1)
#define FIX_BTMAPS_SLOTS 16
#define NR_FIX_BTMAPS 64

#ifndef __ASSEMBLY__
#include <zelvo/types.h>

static_assert(PAGE_KERNEL == 0x2d && PAGE_KERNEL_X == 0x3d && PAGE_KERNEL_ROX == 0x31, "kernel protections");
static_assert(PAGE_KERNEL_NCG == 0x2ad && PAGE_KERNEL_NC == 0x22d && PAGE_KERNEL_WT == 0x52d, "I/O protections");
static_assert(TLB_MISS_DATA_BITS == 0x21 && TLB_MISS_INSN_BITS == 0x31, "TLB-miss requirements");
static_assert((PTE_ENDIAN | PTE_GUARDED | PTE_COHERENT | PTE_NO_CACHE | PTE_WRITETHRU) >> PTE_WIMGE_SHIFT ==
		      MAS2_WIMGE_MASK,
	      "the storage attributes map onto MAS2 by a shift");
/* The supervisor permissions share their bit with the entry bit that grants them. */
static_assert(PTE_PRESENT == MAS3_SR && PTE_RW == MAS3_SW && PTE_EXEC == MAS3_SX, "permission bits");
static_assert(FIXADDR_START == 0xffbdf000UL, "the fixed-mapping area");
static_assert(FIXADDR_START >> PGDIR_SHIFT >= FIXMAP_PGD_FIRST, "the fixed mappings fit their two tables");
static_assert(FIX_BTMAP_BEGIN - FIX_BTMAPS_SLOTS * NR_FIX_BTMAPS + 1 == 32, "early slots end at index 32");

static inline unsigned long fix_to_virt(unsigned int idx) { return FIXADDR_TOP - ((unsigned long)idx << 12); }

/*
 * MAS3 permissions of a TLB entry loaded from a page-table entry:
 * supervisor read and execute as the entry says, supervisor write only once
 * the page is dirty (a clean page's first store faults and marks it); a user
 * page gets the user copies of them and never supervisor execute.
 */
constexpr u32 tlb_entry_perms(u32 pte)
{
	u32 perms = pte & (PTE_PRESENT | PTE_EXEC | ((pte & PTE_DIRTY) ? PTE_RW : 0));
	if (pte & PTE_USER)
		perms = (perms | (perms << 1)) & ~(u32)MAS3_SX;
	return perms;
}

/* The handlers look the permissions up by the low five entry bits. */
extern "C" const u8 tlb_entry_perm_table[32];

/* A page of zeroes, never written. */
extern "C" u8 empty_zero_page[];

/* The kernel's directory, at the start of zero-initialised data. */
extern "C" pgd_t kernel_page_directory[PTRS_PER_PGD];

struct mm_struct;
struct vm_area_struct;
struct page;
struct file;

static inline unsigned long pgd_index(unsigned long addr) { return addr >> PGDIR_SHIFT; }
static inline unsigned long pte_index(unsigned long addr) { return (addr >> 12) & (PTRS_PER_PTE - 1); }
static inline pgd_t *pgd_offset_k(unsigned long addr) { return &kernel_page_directory[pgd_index(addr)]; }
static inline bool pgd_none(pgd_t entry) { return !(entry & PTE_RPN_MASK); }
static inline pte_t *pgd_page_table(pgd_t entry) { return (pte_t *)(entry & PTE_RPN_MASK); }
static inline pte_t *pte_offset_kernel(pgd_t *pgd, unsigned long addr) { return pgd_page_table(*pgd) + pte_index(addr); }
static inline bool pte_present(pte_t pte) { return pte & PTE_PRESENT; }
static inline unsigned long pte_pfn(pte_t pte) { return pte >> 12; }

/* The entry of addr under directory, or null when it has no table. */
pte_t *__find_zelvo_pte(pgd_t *directory, unsigned long addr, bool *is_huge, unsigned int *shift);

/* Kernel mappings of single pages: 0, or -ENOMEM without a table page. */
int kernel_page_map(unsigned long va, phys_addr_t pa, unsigned long prot);
void kernel_page_unmap(unsigned long va);
/* Before the slab allocator: the table under a directory entry, from boot memory. */
pte_t *early_kernel_pte_alloc(pgd_t *pgd, unsigned long va);

void set_ptes(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte, unsigned int nr);
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep, pte_t entry, int dirty);

phys_addr_t vmalloc_to_phys(void *addr);
unsigned long vm_get_page_prot(unsigned long vm_flags);
unsigned long phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size, unsigned long prot);

/* Attribute changes of existing kernel entries. */
enum memory_attr_action {
	MEMORY_ATTR_RO = 0,
	MEMORY_ATTR_RW = 1,
	MEMORY_ATTR_NX = 2,
	MEMORY_ATTR_X = 3,
	MEMORY_ATTR_NP = 4,
	MEMORY_ATTR_P = 5,
};
int change_memory_attr(unsigned long addr, int numpages, long action);
void init_text_make_nx(void);
void kernel_text_make_ro(void);
void init_memory_free(void);

/* Page-table pages and the page-table caches. */
pte_t *pte_fragment_alloc(struct mm_struct *mm, int kernel);
void pte_fragment_free(pte_t *table, int kernel);
void pgtable_cache_add(unsigned int shift);
void pgtable_caches_init(void);
struct kmem_cache;
extern struct kmem_cache *pgtable_cache_slots[16];

/* The static fixed-mapping tables go into the directory. */
void early_ioremap_tables_init(void);

/* Installing a kernel page-table page under a directory entry. */
static inline void pgd_populate_kernel(pgd_t *pgd, pte_t *table) { *pgd = (pgd_t)(unsigned long)table; }
#endif
