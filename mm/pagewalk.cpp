// Page-table walkers: the range walker with a table of callbacks (areas,
// holes, directory and table entries), and the walker that finds every
// entry of one area mapping a range of frames (reverse map, migration).
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pgtable.h>
#include <arch/layout.h>

// Walks page tables in two ways: by callbacks over an address range, and by resumable search for
// entries that map given frames. page_walk_range splits its range into areas and holes, then
// walk_page_tables cuts each area at directory boundaries and walk_pgd_unit descends to the
// entries. Callbacks steer the descent through walk->action, and a nonzero return normally ends
// the walk. folio_area_pte_walk keeps its position in the caller's state and returns each match
// with the page-table lock held, so repeated calls continue from there.
static bool walk_below_pmd(const struct page_walk_ops *ops) { return ops->on_pmd || ops->on_pte; }

static int walk_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct page_walk_state *walk)
{
	const struct page_walk_ops *ops = walk->ops;
	spinlock_t *ptl = nullptr;
	pte_t *pte;
	int err = 0;

	// Kernel tables and walks without an area are read without a lock, leaving ptl null. The other
	// case holds the table lock across the whole loop, so on_pte must not sleep there.
	if (walk->no_vma && (walk->mm == &kernel_mm || addr >= TASK_SIZE))
		pte = pte_offset_kernel(pmd, addr);
	else if (walk->no_vma)
		pte = pte_map_nolock(pmd, addr, nullptr);
	else
		pte = pte_map_lock(walk->mm, pmd, addr, &ptl);
	if (!pte) {
		// The table went away after the directory entry was read. WALK_AGAIN makes walk_pgd_unit
		// read that entry afresh, where it may now be a hole.
		walk->action = WALK_AGAIN;
		return 0;
	}
	for (; addr < end; addr += PAGE_SIZE, pte++) {
		err = ops->on_pte(pte, addr, addr + PAGE_SIZE, walk);
		if (err)
			break;
	}
	if (ptl)
		spin_unlock(ptl);
	return err;
}

// One 4 MiB unit: the folded upper levels, then the directory entry.
static int walk_pgd_unit(pgd_t *pgd, unsigned long addr, unsigned long next, struct page_walk_state *walk)
{
	const struct page_walk_ops *ops = walk->ops;
	int err;

	if (ops->on_pgd) {
		err = ops->on_pgd(pgd, addr, next, walk);
		if (err)
			return err;
	}
	if (ops->on_p4d || ops->on_pud || walk_below_pmd(ops)) {
		if (ops->on_p4d) {
			err = ops->on_p4d(pgd, addr, next, walk);
			if (err)
				return err;
		}
	}
	if (ops->on_pud || walk_below_pmd(ops)) {
		// The action is reset on each pass, so on_pud must ask again each time it wants a retry.
		do {
			walk->action = WALK_DESCEND;
			if (ops->on_pud) {
				err = ops->on_pud(pgd, addr, next, walk);
				if (err)
					return err;
			}
		} while (walk->action == WALK_AGAIN);
		if (walk->action == WALK_SKIP)
			return 0;
	}
	if (!walk_below_pmd(ops))
		return 0;
	for (;;) {
		// Read anew on every retry, because a callback or another task may have changed the entry
		// since the last pass.
		pmd_t val = READ_ONCE(*pgd);

		if (!val) {
			// Passes depth 0 for an empty directory entry; holes found at area level pass -1.
			if (ops->on_hole)
				return ops->on_hole(addr, next, 0, walk);
			return 0;
		}
		walk->action = WALK_DESCEND;
		if (ops->on_pmd) {
			err = ops->on_pmd(pgd, addr, next, walk);
			if (err)
				return err;
		}
		if (walk->action == WALK_AGAIN)
			continue;
		if (walk->action == WALK_SKIP || !ops->on_pte)
			return 0;
		// on_pmd has just run and the entry may have changed. A value below PAGE_SIZE holds no
		// table address, so there is nothing to descend into.
		if (walk->no_vma && READ_ONCE(*pgd) < PAGE_SIZE)
			return 0;
		err = walk_pte_range(pgd, addr, next, walk);
		if (err)
			return err;
		if (walk->action == WALK_AGAIN)
			continue;
		return 0;
	}
}

static int walk_page_tables(unsigned long addr, unsigned long end, struct page_walk_state *walk)
{
	pgd_t *dir = walk->pgd ? walk->pgd : walk->mm->page_dir;

	while (addr < end) {
		// Rounds up to the next directory boundary: with 4 MiB units, 0x00401000 gives 0x00800000.
		// In the last unit of the address space the sum wraps to zero, which the next test turns
		// into end.
		unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);

		if (!next || next > end)
			next = end;
		int err = walk_pgd_unit(dir + pgd_index(addr), addr, next, walk);
		if (err)
			return err;
		addr = next;
	}
	return 0;
}

static int walk_hole(unsigned long addr, unsigned long next, struct page_walk_state *walk)
{
	return walk->ops->on_hole ? walk->ops->on_hole(addr, next, -1, walk) : 0;
}

// 0 walks the area, positive skips it, negative ends the walk.
static int walk_test_area(unsigned long addr, unsigned long next, struct page_walk_state *walk)
{
	const struct page_walk_ops *ops = walk->ops;

	if (ops->test_area)
		return ops->test_area(addr, next, walk);
	// Raw frame ranges have no page descriptors to show a walker.
	if (walk->vma->vm_flags & VM_PFNMAP) {
		int err = 1;
		if (ops->on_hole)
			err = ops->on_hole(addr, next, -1, walk);
		// A zero from on_hole becomes 1, so the caller skips the area rather than walking its
		// tables; a negative error passes through.
		return err ? err : 1;
	}
	return 0;
}

int page_walk_range(struct mm_struct *mm, unsigned long start, unsigned long end, const struct page_walk_ops *ops,
		    void *private_data)
{
	struct page_walk_state walk = {};
	struct vm_area_struct *area;
	int err = 0;

	if (start >= end || !mm)
		return -EINVAL;
	walk.ops = ops;
	walk.mm = mm;
	walk.private_data = private_data;
	// Returns the area holding start or the next one above it. For a range 0x1000-0x9000 with one
	// area at 0x3000-0x5000, the loop reports a hole up to 0x3000, walks the area, then reports a
	// hole from 0x5000 to 0x9000.
	area = find_vma(mm, start);
	while (start < end) {
		unsigned long next;

		if (!area) {
			walk.vma = nullptr;
			next = end;
			err = walk_hole(start, next, &walk);
		} else if (start < area->start) {
			walk.vma = nullptr;
			next = min(end, area->start);
			err = walk_hole(start, next, &walk);
		} else {
			walk.vma = area;
			next = min(end, area->end);
			area = find_vma(mm, area->end);
			err = walk_test_area(start, next, &walk);
			if (err > 0) {
				// Positive means skip this area only, so it must not reach the error return below.
				err = 0;
			} else if (!err) {
				if (ops->before_area)
					err = ops->before_area(start, next, &walk);
				if (!err)
					err = walk_page_tables(start, next, &walk);
				// Runs only if before_area and the table walk both succeeded; after an error it is
				// not called.
				if (!err && ops->after_area)
					ops->after_area(&walk);
			}
		}
		if (err)
			return err;
		start = next;
	}
	return 0;
}

/* ---- The folio walker --------------------------------------------------- */

static unsigned long folio_walk_end(struct folio_pte_walk_state *pvmw)
{
	struct vm_area_struct *area = pvmw->vma;
	unsigned long end;

	if (pvmw->nr_pages == 1)
		return pvmw->address + PAGE_SIZE;
	// The end of the frame range as seen through this area. With page_offset 16, pgoff 20 and
	// nr_pages 4, it lies eight pages past area->start. A result that wrapped or passes the area
	// is cut to area->end.
	end = area->start + ((pvmw->pgoff + pvmw->nr_pages - area->page_offset) << PAGE_SHIFT);
	if (end < area->start || end > area->end)
		end = area->end;
	return end;
}

static bool folio_walk_match(struct folio_pte_walk_state *pvmw, pte_t pte)
{
	unsigned long pfn;

	if (pvmw->flags & FOLIO_WALK_MIGRATION) {
		if (!is_swap_pte(pte))
			return false;
		swp_entry_t e = pte_to_swp_entry(pte);
		if (!is_migration_entry(e))
			return false;
		pfn = swp_offset_pfn(e);
	} else {
		if (!pte_present(pte))
			return false;
		pfn = pte_pfn(pte);
	}
	// The first test keeps the unsigned subtraction from wrapping. For pfn 0x100 and nr_pages 4,
	// frame 0x103 matches and 0x104 does not.
	return pfn >= pvmw->pfn && pfn - pvmw->pfn < pvmw->nr_pages;
}

// Unlocked look at the first entry: is it worth taking the lock?
static bool folio_walk_worth_locking(struct folio_pte_walk_state *pvmw, pte_t pte)
{
	if (pvmw->flags & FOLIO_WALK_MIGRATION)
		return is_swap_pte(pte);
	return pte_present(pte);
}

// A null pmd starts a new walk; a set one resumes after the last match. On true, address and pte
// describe the match and ptl is held, so a caller that stops early must call
// folio_area_pte_walk_done itself. False means that has already been done.
bool folio_area_pte_walk(struct folio_pte_walk_state *pvmw)
{
	struct mm_struct *mm = pvmw->vma->mm;
	unsigned long end = folio_walk_end(pvmw);

	if (pvmw->pmd) {
		// The previous match: step past it.
		pvmw->address += PAGE_SIZE;
		// end was computed before address moved, so a one-page walk always stops here on its
		// second call.
		if (pvmw->address >= end)
			goto not_found;
		if (pvmw->address & (PGDIR_SIZE - 1)) {
			pvmw->pte++;
			goto check;
		}
		// A new 4 MiB unit: start again from the directory.
		folio_area_pte_walk_done(pvmw);
	}
	for (;;) {
		pvmw->pmd = pmd_offset_of(mm, pvmw->address);
		if (READ_ONCE(*pvmw->pmd) < PAGE_SIZE) {
			unsigned long next = (pvmw->address + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
			if (!next || next >= end)
				goto not_found;
			pvmw->address = next;
			continue;
		}
		// With FOLIO_WALK_SYNC the lock is taken before any entry is read, so changes in progress
		// under that lock are waited for. Otherwise a first entry of the wrong kind is passed over
		// without locking.
		if (pvmw->flags & FOLIO_WALK_SYNC) {
			pvmw->pte = pte_map_lock(mm, pvmw->pmd, pvmw->address, &pvmw->ptl);
			if (!pvmw->pte) {
				pvmw->ptl = nullptr;
				goto next_unit;
			}
		} else {
			spinlock_t *ptl;
			pvmw->pte = pte_map_nolock_ptl(mm, pvmw->pmd, pvmw->address, &ptl);
			if (!pvmw->pte)
				goto next_unit;
			if (folio_walk_worth_locking(pvmw, READ_ONCE(*pvmw->pte))) {
				spin_lock(ptl);
				pvmw->ptl = ptl;
			}
		}
		goto check;
next_unit: {
		unsigned long next = (pvmw->address + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		if (!next || next >= end)
			goto not_found;
		pvmw->address = next;
		continue;
	}
check:
		for (;;) {
			if (folio_walk_match(pvmw, READ_ONCE(*pvmw->pte))) {
				if (!pvmw->ptl) {
					pvmw->ptl = pte_lockptr(mm);
					spin_lock(pvmw->ptl);
				}
				return true;
			}
			pvmw->address += PAGE_SIZE;
			if (pvmw->address >= end)
				goto not_found;
			// The next address belongs to another table, so advancing pte would run off the end of
			// this one. The outer loop looks up the new directory entry instead.
			if (!(pvmw->address & (PGDIR_SIZE - 1)))
				break;
			pvmw->pte++;
			// Entries of one table share the lock: take it for the rest.
			if (!pvmw->ptl) {
				pvmw->ptl = pte_lockptr(mm);
				spin_lock(pvmw->ptl);
			}
		}
		folio_area_pte_walk_done(pvmw);
	}
not_found:
	folio_area_pte_walk_done(pvmw);
	return false;
}
