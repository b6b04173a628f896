// Page tables of an address space: entries with their lock, installation
// of table pages (re-checked under the lock, so two faults never install
// two tables), corrupt directory entries, the classification of an entry
// and the rate-limited report of a bad one, and applying a callback to
// every entry of a range.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pgtable.h>
#include <zelvo/fs.h>
#include <zelvo/sched.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/mmdebug.h>
#include <zelvo/dump_stack.h>
#include <zelvo/bug.h>
#include <arch/layout.h>
#include <arch/tlbflush.h>
#include "internal.h"

// Zeroing the entry makes the table look absent, so a creating caller can install a new one
// instead of following a bad pointer.
void pgtable_clear_bad_entry(pmd_t *pmd)
{
	pr_err("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", __LINE__, (unsigned long)*pmd);
	WRITE_ONCE(*pmd, 0);
}

// Reads the entry once, so the checks and the table address use the same value. *pmdvalp is filled
// in even when null is returned.
pte_t *pte_map_nolock(pmd_t *pmd, unsigned long addr, pmd_t *pmdvalp)
{
	pmd_t val = READ_ONCE(*pmd);

	if (pmdvalp)
		*pmdvalp = val;
	if (!val)
		return nullptr;
	if (pmd_bad(val)) {
		pgtable_clear_bad_entry(pmd);
		return nullptr;
	}
	return pgd_page_table(val) + pte_index(addr);
}

// Hands back the lock without taking it. *ptlp stays untouched when there is no table.
pte_t *pte_map_nolock_ptl(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp)
{
	pte_t *pte = pte_map_nolock(pmd, addr, nullptr);

	if (pte)
		*ptlp = pte_lockptr(mm);
	return pte;
}

// Returns with the lock held, or null without it. The entry is compared with the value read before
// locking; if it changed, the mapped table may be stale, so the lookup starts over.
pte_t *pte_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp)
{
	for (;;) {
		pmd_t val;
		pte_t *pte = pte_map_nolock(pmd, addr, &val);

		if (!pte)
			return nullptr;
		spin_lock(pte_lockptr(mm));
		// The table may have been freed or replaced while unlocked.
		if (likely(READ_ONCE(*pmd) == val)) {
			*ptlp = pte_lockptr(mm);
			return pte;
		}
		spin_unlock(pte_lockptr(mm));
	}
}

// On success *table becomes null, which tells the caller that the table now belongs to mm. Left
// non-null, it still belongs to the caller, who must free it.
void pmd_install_table(struct mm_struct *mm, pmd_t *pmd, pte_t **table)
{
	spinlock_t *ptl = pte_lockptr(mm);

	spin_lock(ptl);
	if (!READ_ONCE(*pmd)) {
		// Counted only when installed, so a table that lost the race does not inflate the total.
		atomic_long_add(PAGE_SIZE, &mm->page_table_bytes);
		WRITE_ONCE(*pmd, (pmd_t)(unsigned long)*table);
		*table = nullptr;
	}
	spin_unlock(ptl);
}

// Returns 0 whether this table or another one was installed, since either way the entry is filled.
int pte_table_alloc(struct mm_struct *mm, pmd_t *pmd)
{
	pte_t *table = pte_fragment_alloc(mm, 0);

	if (!table)
		return -ENOMEM;
	pmd_install_table(mm, pmd, &table);
	// Someone else's table got there first.
	if (table)
		pte_fragment_free(table, 0);
	return 0;
}

int pte_alloc_kernel_table(pgd_t *pgd, unsigned long addr)
{
	pte_t *table = pte_fragment_alloc(&kernel_mm, 1);
	unsigned long flags;

	(void)addr;
	if (!table)
		return -ENOMEM;
	// Allocated unlocked: an entry filled meanwhile keeps its table.
	local_irq_save(flags);
	if (pgd_none(*pgd)) {
		pgd_populate_kernel(pgd, table);
		table = nullptr;
	}
	local_irq_restore(flags);
	if (table)
		pte_fragment_free(table, 1);
	return 0;
}

// Tells whether the entry had been accessed. Once the bit is cleared, the cached translation must
// go too, or accesses through it could leave the bit clear.
bool pte_clear_young_flush(struct vm_area_struct *area, unsigned long addr, pte_t *ptep)
{
	pte_t old = READ_ONCE(*ptep);

	if (!(old & PTE_ACCESSED))
		return false;
	WRITE_ONCE(*ptep, old & ~(pte_t)PTE_ACCESSED);
	local_flush_tlb_page(area, addr);
	return true;
}

pte_t pte_get_and_clear_flush(struct vm_area_struct *area, unsigned long addr, pte_t *ptep)
{
	pte_t old = READ_ONCE(*ptep);

	// Clearing comes before the flush; the other way round, the processor could reload the
	// translation from the entry in between.
	WRITE_ONCE(*ptep, 0);
	local_flush_tlb_page(area, addr);
	return old;
}

/* ---- Classifying entries ------------------------------------------------- */

static struct bad_report_burst bad_page_map_burst;

void report_bad_page_map_reset(void) { bad_page_map_burst = {}; }

void report_bad_page_map(struct vm_area_struct *area, unsigned long addr, pte_t pte, struct page *page)
{
	struct address_space *mapping = area->file ? area->file->f_mapping : nullptr;
	pmd_t pmdval = area->mm ? *pmd_offset_of(area->mm, addr) : 0;
	// Offset in the mapped object, in pages: with page_offset 16, an address three pages into the
	// area gives 19.
	unsigned long index = area->page_offset + ((addr - area->start) >> PAGE_SHIFT);

	// The burst limit keeps a badly damaged table from flooding the log. A suppressed report also
	// skips the taint.
	if (!bad_report_burst_allow(&bad_page_map_burst, "Bad page map"))
		return;
	pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->command_name,
		 (unsigned long long)pte, (unsigned long long)pmdval);
	if (page)
		dump_page(page, "bad pte");
	pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)addr, area->vm_flags,
		 (void *)area->anon_vma, (void *)mapping, index);
	pr_alert("file:%pD fault:%ps mmap:%ps read_folio:%ps\n", area->file,
		 area->ops ? (void *)area->ops->fault : nullptr, nullptr,
		 mapping && mapping->a_ops ? (void *)mapping->a_ops->read_folio : nullptr);
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// Null means there is no ordinary page to work on. That is expected for special entries of PFN or
// mixed maps and for the zero page; other special entries and invalid frame numbers are reported
// first.
struct page *area_normal_page(struct vm_area_struct *area, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	if (pte & PTE_SPECIAL) {
		if (area->ops && area->ops->find_special_page)
			return area->ops->find_special_page(area, addr);
		if (area->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
			return nullptr;
		if (pfn == zero_page_pfn())
			return nullptr;
		report_bad_page_map(area, addr, pte, nullptr);
		return nullptr;
	}
	if (!pfn_valid(pfn)) {
		report_bad_page_map(area, addr, pte, nullptr);
		return nullptr;
	}
	return pfn_to_page(pfn);
}

struct folio *area_normal_folio(struct vm_area_struct *area, unsigned long addr, pte_t pte)
{
	struct page *page = area_normal_page(area, addr, pte);

	return page ? page_folio(page) : nullptr;
}

/* ---- Following an address ---------------------------------------------- */

int follow_pte(struct mm_struct *mm, unsigned long addr, pte_t **ptepp, spinlock_t **ptlp)
{
	spinlock_t *ptl;
	// On success the lock stays held and the caller must release it with pte_unmap_unlock. On
	// error nothing is locked and the outputs are not written.
	pte_t *pte = pte_map_lock(mm, pmd_offset_of(mm, addr), addr, &ptl);

	if (!pte)
		return -EINVAL;
	if (!pte_present(*pte)) {
		pte_unmap_unlock(pte, ptl);
		return -EINVAL;
	}
	*ptepp = pte;
	*ptlp = ptl;
	return 0;
}

int follow_pfn(struct vm_area_struct *area, unsigned long addr, unsigned long *pfn)
{
	spinlock_t *ptl;
	pte_t *ptep;

	// Refuses ordinary memory areas. For the others the number is copied under the lock, but the
	// mapping may change once it is released.
	if (!(area->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	if (follow_pte(area->mm, addr, &ptep, &ptl))
		return -EINVAL;
	*pfn = pte_pfn(*ptep);
	pte_unmap_unlock(ptep, ptl);
	return 0;
}

/* ---- Applying a callback to a range ------------------------------------ */

static int apply_to_table(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end, pte_fn_t fn,
			  void *data, bool create)
{
	bool kernel = mm == &kernel_mm;
	spinlock_t *ptl = nullptr;
	pte_t *pte;
	int err = 0;

	// Kernel entries are walked without a lock, and ptl stays null to show that there is nothing
	// to release. For other address spaces the callback runs under the spinlock and must not
	// sleep.
	if (kernel)
		pte = pte_offset_kernel(pmd, addr);
	else
		pte = pte_map_lock(mm, pmd, addr, &ptl);
	if (!pte)
		return create ? -ENOMEM : -EINVAL;
	// A null callback is allowed; with create set, the call then just builds the tables.
	if (fn) {
		for (; addr < end; addr += PAGE_SIZE, pte++) {
			// Without create, empty entries are passed over; with it the callback sees them and
			// can fill them in.
			if (!create && pte_none(READ_ONCE(*pte)))
				continue;
			err = fn(pte, addr, data);
			if (err)
				break;
		}
	}
	if (ptl)
		spin_unlock(ptl);
	return err;
}

static int apply_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data,
		       bool create)
{
	unsigned long end = addr + size;

	// Rejects an empty range and one whose end wraps past the top of the address space.
	if (end <= addr)
		return -EINVAL;
	while (addr < end) {
		// Works on one directory entry at a time. With a PGDIR_SIZE of 0x400000, address 0x401000
		// gives 0x800000 as the next boundary.
		unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		pmd_t *pmd = pmd_offset_of(mm, addr);

		// In the topmost entry the boundary wraps to 0, and end must be used instead.
		if (!next || next > end)
			next = end;
		if (create) {
			// A corrupt entry is cleared first, so that the next test sees it as empty and
			// allocates a table.
			if (pmd_bad(*pmd))
				pgtable_clear_bad_entry(pmd);
			if (!*pmd) {
				int err = mm == &kernel_mm ? pte_alloc_kernel_table(pmd, addr) : pte_table_alloc(mm, pmd);
				if (err)
					return -ENOMEM;
			}
		} else if (!*pmd || pmd_bad(*pmd)) {
			addr = next;
			continue;
		}
		// The first error ends the walk. Entries already handled keep their changes; nothing is
		// rolled back.
		int err = apply_to_table(mm, pmd, addr, next, fn, data, create);
		if (err)
			return err;
		addr = next;
	}
	return 0;
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
	return apply_range(mm, addr, size, fn, data, true);
}

// Allocates no tables, and directory entries that are empty or corrupt are skipped without an
// error.
int apply_to_existing_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
				 void *data)
{
	return apply_range(mm, addr, size, fn, data, false);
}
