/*
 * References and pins on user pages: the lockless walk of the page tables
 * with interrupts masked, the slow walk under the mmap lock that calls the
 * fault handler for what is missing, the retry loop around lock drops, and
 * long-term pins that must not stay in movable memory. The fault-in helpers
 * and the population of ranges sit on the same walk.
 */
#include <zelvo/gup.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/mmzone.h>
#include <zelvo/migrate.h>
#include <zelvo/pgtable.h>
#include <zelvo/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/dump_stack.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/rwsem.h>
#include <zelvo/vmstat.h>
#include <arch/cacheflush.h>

/* ---- Pin accounting ------------------------------------------------------ */

static bool is_zero_page(const struct page *page) { return page_to_pfn(page) == zero_page_pfn(); }

// The zero page's descriptor may not exist at all (the host keeps the page
// outside its RAM): only its frame number is relied on.
static struct page *zero_page(void) { return pfn_to_page(zero_page_pfn()); }

// page_folio of the zero page would read its descriptor: it is its own folio.
static struct folio *gup_page_folio(struct page *page)
{
	// The zero page stands in as its own folio by a plain cast, so callers may compare folio
	// pointers and pass the result to gup_release_folio, which recognises the zero page by frame
	// number.
	return is_zero_page(page) ? (struct folio *)page : page_folio(page);
}

// The pin count lives in the folio's second page, so it exists only for a large folio. Test
// folio_test_large before calling this; on a single page it would address the next page's
// descriptor, which belongs to another folio.
static atomic_t *folio_pincount(struct folio *folio) { return (atomic_t *)&folio_page(folio, 1)->private_; }

static void pin_stat(enum node_stat_item item, long nr) { mod_node_page_state(&contig_page_data, item, nr); }

// Takes a reference only while the count is still positive. The lockless walk may reach a folio
// whose last reference is just being dropped, and raising such a count from zero would revive
// memory that is on its way to the allocator.
static bool folio_try_get(struct folio *folio)
{
	int old = page_ref_count(&folio->page);

	// A failed exchange reloads old with the current count, so the test for zero or less is
	// repeated before each new attempt.
	do {
		if (old <= 0)
			return false;
	} while (!__atomic_compare_exchange_n(&folio->page._refcount.counter, &old, old + 1, false, __ATOMIC_ACQUIRE,
					      __ATOMIC_RELAXED));
	return true;
}

// A reference already held becomes a pin.
static void folio_ref_to_pin(struct folio *folio)
{
	// For a large folio the reference stays and the separate pin count goes up by one. A single
	// page has no such field: the reference of 1 plus GUP_PIN_BIAS - 1 makes one pin worth exactly
	// GUP_PIN_BIAS references, which is what gup_release_folio takes back.
	if (folio_test_large(folio))
		atomic_inc(folio_pincount(folio));
	else
		__atomic_fetch_add(&folio->page._refcount.counter, GUP_PIN_BIAS - 1, __ATOMIC_RELAXED);
	pin_stat(NR_FOLL_PIN_ACQUIRED, 1);
}

// Takes the reference or pin the request asks for on a page found under
// the table lock.
static int gup_grab_page(struct page *page, unsigned int flags)
{
	struct folio *folio;

	// With neither flag set the caller only wants the page found or faulted in, so the counts are
	// left alone.
	if (!(flags & (GUP_GET | GUP_PIN)))
		return 0;
	if (is_zero_page(page)) {
		// Pins leave the zero page alone; a reference needs its descriptor.
		if ((flags & GUP_GET) && pfn_valid(zero_page_pfn()))
			page_ref_inc(page);
		return 0;
	}
	folio = page_folio(page);
	// The page is mapped and the table lock is held, so the mapping's own reference must still be
	// there. A count of zero or less means the accounting is already broken, and the page is
	// refused instead of revived.
	if (WARN_ON_ONCE(page_ref_count(&folio->page) <= 0))
		return -ENOMEM;
	page_ref_inc(&folio->page);
	if (flags & GUP_PIN)
		folio_ref_to_pin(folio);
	return 0;
}

// The inverse of taking refs references or pins on one folio; flags must carry the same GUP_PIN
// choice they were taken with. Three pins on a single page drop 3 * GUP_PIN_BIAS references; three
// on a large folio drop 3 from the pin count and 3 references.
static void gup_release_folio(struct folio *folio, int refs, unsigned int flags)
{
	if (is_zero_page(&folio->page)) {
		if (!(flags & GUP_PIN) && pfn_valid(zero_page_pfn()))
			folio_put_refs(folio, refs);
		return;
	}
	if (flags & GUP_PIN) {
		pin_stat(NR_FOLL_PIN_RELEASED, refs);
		// The pin count goes down before the references do: the final put below may free the
		// folio, and its second page must not be touched after that.
		if (folio_test_large(folio))
			atomic_sub(refs, folio_pincount(folio));
		else
			refs *= GUP_PIN_BIAS;
	}
	folio_put_refs(folio, refs);
}

// Adds one more pin to a folio the caller has already pinned. The warnings check that
// precondition: at least one counted pin on a large folio, or at least GUP_PIN_BIAS references on
// a single page.
void folio_add_pin_ref(struct folio *folio)
{
	if (is_zero_page(&folio->page))
		return;
	if (folio_test_large(folio)) {
		WARN_ON_ONCE(atomic_read(folio_pincount(folio)) < 1);
		page_ref_inc(&folio->page);
		atomic_inc(folio_pincount(folio));
	} else {
		WARN_ON_ONCE(page_ref_count(&folio->page) < GUP_PIN_BIAS);
		__atomic_fetch_add(&folio->page._refcount.counter, GUP_PIN_BIAS, __ATOMIC_RELAXED);
	}
	pin_stat(NR_FOLL_PIN_ACQUIRED, 1);
}

void unpin_user_page(struct page *page) { gup_release_folio(gup_page_folio(page), 1, GUP_PIN); }

// Consecutive entries of one folio, from index i: the folio and their number.
static struct folio *pages_next_folio(struct page **pages, unsigned long npages, unsigned long i, int *nr)
{
	// Only neighbouring entries are merged. For pages of folios A, A, B, A the successive calls
	// yield A with 2, B with 1 and A with 1, so a folio may come up more than once and each run
	// releases its own share.
	struct folio *folio = gup_page_folio(pages[i]);
	unsigned long j = i + 1;

	while (j < npages && gup_page_folio(pages[j]) == folio)
		j++;
	*nr = (int)(j - i);
	return folio;
}

static void folio_dirty_locked(struct folio *folio)
{
	if (!page_flag_test(&folio->page, PG_dirty))
		set_page_dirty_lock(&folio->page);
}

static void unpin_pages_batched(struct page **pages, unsigned long npages, bool make_dirty)
{
	int nr;

	// A negative error passed as the count.
	if (WARN_ON_ONCE(npages > 0xfffff000UL))
		return;
	// The step is the run length just found, so each entry is released once, with a single counter
	// update per run.
	for (unsigned long i = 0; i < npages; i += nr) {
		struct folio *folio = pages_next_folio(pages, npages, i, &nr);

		// Dirtying comes before the release, because after the last pin is gone nothing here keeps
		// the folio from being freed.
		if (make_dirty && !is_zero_page(&folio->page))
			folio_dirty_locked(folio);
		gup_release_folio(folio, nr, GUP_PIN);
	}
}

void unpin_user_pages(struct page **pages, unsigned long npages) { unpin_pages_batched(pages, npages, false); }

void unpin_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty)
{
	unpin_pages_batched(pages, npages, make_dirty);
}

// Works on physically consecutive pages from one starting page instead of an array, so the run
// length can be computed from the folio size without looking at each page.
void unpin_user_page_range_dirty_lock(struct page *page, unsigned long npages, bool make_dirty)
{
	for (unsigned long i = 0; i < npages;) {
		struct folio *folio = gup_page_folio(page + i);
		// What remains of the folio from this page on. If page + i is the fifth page of a 16-page
		// folio, its offset is 4 and left is 12; with 10 pages still to release, nr becomes 10.
		// The zero page counts as a run of one because its descriptor cannot be asked for a size.
		unsigned long left = is_zero_page(page + i) ? 1 : folio_nr_pages(folio) - (unsigned long)(page + i - &folio->page);
		int nr = (int)(left < npages - i ? left : npages - i);

		if (make_dirty && !is_zero_page(&folio->page))
			folio_dirty_locked(folio);
		gup_release_folio(folio, nr, GUP_PIN);
		i += nr;
	}
}

/* ---- Areas --------------------------------------------------------------- */

static bool area_accessible(const struct vm_area_struct *area) { return area->vm_flags & VM_ACCESS_FLAGS; }

// An address below a stack is not grown into any more; the rare caller that
// relied on it hears about it, at most hourly.
static struct vm_area_struct *gup_find_area(struct mm_struct *mm, unsigned long addr)
{
	static DEFINE_RATELIMIT_STATE(stack_warning, 360000, 1);
	struct vm_area_struct *area;

	if (!mm)
		return nullptr;
	// The lookup may return an area that begins above addr, so the start has to be compared before
	// the area counts as a hit.
	area = find_vma(mm, addr);
	if (!area || area->start <= addr)
		return area;
	if ((area->vm_flags & VM_GROWSDOWN) && area->start - addr <= 65536 && __ratelimit(&stack_warning)) {
		pr_warn("GUP no longer grows the stack in %s (%d): %lx-%lx (%lx)\n", current->command_name,
			current->pid, area->start, area->end, addr);
		dump_stack();
	}
	return nullptr;
}

// Decides once per area whether the request is allowed at all; gup_follow_pte still judges every
// single entry. Returns 0 or -EFAULT.
static int gup_check_area_flags(struct vm_area_struct *area, unsigned int flags)
{
	unsigned long vm_flags = area->vm_flags;
	bool write = flags & GUP_WRITE;
	bool longterm_pin = (flags & (GUP_PIN | GUP_LONGTERM)) == (GUP_PIN | GUP_LONGTERM);

	if (vm_flags & (VM_IO | VM_PFNMAP))
		return -EFAULT;
	if ((flags & GUP_ANON) && !vma_is_anonymous(area))
		return -EFAULT;
	// A long-term writer could change file pages long after the file's dirty tracking has looked
	// at them, so areas that depend on such tracking refuse the combination. Short pins and
	// read-only pins pass this test.
	if (write && longterm_pin && !vma_is_anonymous(area) && area_needs_dirty_tracking(area))
		return -EFAULT;
	if (write) {
		// GUP_FORCE lets a write into an area without VM_WRITE only when the area is
		// copy-on-write, where the change ends up in a private copy. A forced read needs
		// VM_MAYREAD instead.
		if (!(vm_flags & VM_WRITE) && !((flags & GUP_FORCE) && area_is_cow(area)))
			return -EFAULT;
	} else if (!(vm_flags & VM_READ) && !((flags & GUP_FORCE) && (vm_flags & VM_MAYREAD))) {
		return -EFAULT;
	}
	return 0;
}

/* ---- Following one entry ------------------------------------------------- */

// A read-only entry of a page that a pin may not share: the fault makes it
// exclusive first, so that the pin and the mapping see the same page.
static bool gup_must_unshare(struct vm_area_struct *area, unsigned int flags, struct page *page)
{
	// Only pins that do not write are examined. A pin for writing has already passed the
	// writability test of its walk, which demands a writable entry or, when forced, an exclusive
	// anonymous page.
	if ((flags & (GUP_PIN | GUP_WRITE)) != GUP_PIN)
		return false;
	// An anonymous page not marked exclusive may also be mapped elsewhere. A later write through
	// this mapping would then copy it, leaving the pin on the old page while the process sees the
	// new one.
	if (!is_zero_page(page) && folio_test_anon(page_folio(page)))
		return !page_flag_test(page, PG_anon_exclusive);
	if (!(flags & GUP_LONGTERM))
		return false;
	// Without the area (the lockless walk) the page cannot be judged.
	return !area || area_is_cow(area);
}

// A forced write may go through a read-only entry only of a private page
// that this mapping owns alone.
static bool gup_can_write(pte_t pte, struct vm_area_struct *area, struct page *page, unsigned int flags)
{
	unsigned long vm_flags = area->vm_flags;

	if (pte & PTE_RW)
		return true;
	if (!(flags & GUP_FORCE))
		return false;
	// Force is for private mappings that could be made writable but currently are not. If the area
	// already has VM_WRITE, the ordinary write fault can do the work, so this answers no and lets
	// the fault happen.
	if (vm_flags & (VM_WRITE | VM_SHARED | VM_MAYSHARE) || !(vm_flags & VM_MAYWRITE))
		return false;
	return page && !is_zero_page(page) && folio_test_anon(page_folio(page)) &&
	       page_flag_test(page, PG_anon_exclusive);
}

// Nothing mapped: a dump does not fault in memory that was never touched.
static struct page *gup_no_page(struct vm_area_struct *area, unsigned int flags)
{
	if ((flags & GUP_DUMP) && (vma_is_anonymous(area) || !area->ops->fault))
		return (struct page *)ERR_PTR(-EFAULT);
	// Null asks the caller to run the fault handler; the error above ends the walk instead, so a
	// dump allocates nothing for holes.
	return nullptr;
}

// The page mapped at addr with the requested reference: the page, null when
// a fault is needed, or an error pointer (-EMLINK: unshare first; -EEXIST: a
// frame without a page).
static struct page *gup_follow_pte(struct vm_area_struct *area, unsigned long addr, unsigned int flags)
{
	struct mm_struct *mm = area->mm;
	pmd_t *pmd = pmd_offset_of(mm, addr);
	spinlock_t *ptl;
	pte_t *ptep;
	struct page *page;
	pte_t pte;

	// The lock pointer is set only when a table was mapped, so the null case must return directly
	// and not go through the unlock at the end.
	ptep = pgd_none(READ_ONCE(*pmd)) ? nullptr : pte_map_lock(mm, pmd, addr, &ptl);
	if (!ptep)
		return gup_no_page(area, flags);
	// The entry is read once under the table lock, and all the decisions below use that copy. The
	// reference is taken before the lock is dropped, so the page cannot be unmapped and freed in
	// between.
	pte = *ptep;
	if (!pte_present(pte)) {
		// Never touched is as good as no table; a swap-style entry needs the fault.
		page = pte_none(pte) ? gup_no_page(area, flags) : nullptr;
		goto out;
	}
	page = area_normal_page(area, addr, pte);
	// Null here makes gup_walk_range raise a write fault and then look again; the entry is never
	// used for writing as it stands.
	if ((flags & GUP_WRITE) && !gup_can_write(pte, area, page, flags)) {
		page = nullptr;
		goto out;
	}
	if (!page) {
		// A dump gets an error for any frame without a normal page, the zero page included when it
		// is reported that way, so this test comes before the zero page is recognised.
		if (flags & GUP_DUMP) {
			page = (struct page *)ERR_PTR(-EFAULT);
			goto out;
		}
		if (pte_pfn(pte) == zero_page_pfn()) {
			page = zero_page();
		} else {
			// There is no page descriptor whose flags could record the access, so it is recorded
			// in the entry itself. -EEXIST then tells the walk that something is mapped although
			// no page can be returned.
			if (flags & GUP_TOUCH)
				WRITE_ONCE(*ptep, pte | PTE_ACCESSED | ((flags & GUP_WRITE) ? PTE_DIRTY : 0));
			page = (struct page *)ERR_PTR(-EEXIST);
			goto out;
		}
	}
	// The unshare test precedes the grab, so the -EMLINK exit holds no reference that would have
	// to be given back.
	if (!(pte & PTE_RW) && gup_must_unshare(area, flags, page)) {
		page = (struct page *)ERR_PTR(-EMLINK);
		goto out;
	}
	if (int err = gup_grab_page(page, flags)) {
		page = (struct page *)ERR_PTR(err);
		goto out;
	}
	if ((flags & GUP_TOUCH) && !is_zero_page(page)) {
		struct folio *folio = page_folio(page);

		// The entry of a write request that is still clean will not show the coming change, so the
		// folio is marked dirty now, unless either place records it already.
		if ((flags & GUP_WRITE) && !(pte & PTE_DIRTY) && !page_flag_test(&folio->page, PG_dirty))
			set_page_dirty(page);
		page_flag_set(&folio->page, PG_referenced);
	}
out:
	pte_unmap_unlock(ptep, ptl);
	return page;
}

/* ---- The slow walk ------------------------------------------------------- */

static int gup_fault(struct vm_area_struct *area, unsigned long addr, unsigned int flags, bool unshare, int *locked)
{
	unsigned int fault_flags = 0;
	vm_fault_t ret;

	if (flags & GUP_NOFAULT)
		return -EFAULT;
	if (flags & GUP_WRITE)
		fault_flags |= FF_WRITE;
	if (flags & GUP_REMOTE)
		fault_flags |= FF_REMOTE;
	// Only a caller prepared to lose the mmap lock lets the handler drop it and wait. Without
	// GUP_UNLOCKABLE or GUP_NOWAIT the handler gets no permission to ask for a retry.
	if (flags & GUP_UNLOCKABLE) {
		fault_flags |= FF_ALLOW_RETRY | FF_KILLABLE;
		if (flags & GUP_INTERRUPTIBLE)
			fault_flags |= FF_INTERRUPTIBLE;
	}
	if (flags & GUP_NOWAIT)
		fault_flags |= FF_ALLOW_RETRY | FF_RETRY_NOWAIT;
	if (flags & GUP_TRIED)
		fault_flags |= FF_TRIED;
	if (unshare)
		fault_flags |= FF_UNSHARE;

	ret = handle_mm_fault(area, addr, fault_flags, nullptr);
	if (ret & FR_COMPLETED) {
		// The handler finished and dropped the lock: the caller looks again.
		WARN_ON_ONCE(fault_flags & FF_RETRY_NOWAIT);
		if (locked)
			*locked = 0;
		return -EAGAIN;
	}
	if (ret & FR_ERROR) {
		if (ret & FR_OOM)
			return -ENOMEM;
		// Only callers that passed GUP_HWPOISON can tell a poisoned page from a bad address; the
		// others get the plain -EFAULT.
		if (ret & (FR_HWPOISON | FR_HWPOISON_LARGE))
			return (flags & GUP_HWPOISON) ? -EHWPOISON : -EFAULT;
		return -EFAULT;
	}
	if (ret & FR_RETRY) {
		// With FF_RETRY_NOWAIT the handler gives up without dropping the lock, so *locked must
		// stay as it is. In the other retry case the lock is already released and the caller has
		// to learn of it.
		if (!(fault_flags & FF_RETRY_NOWAIT) && locked)
			*locked = 0;
		return -EBUSY;
	}
	return 0;
}

// Walks the range page by page under the mmap lock and returns the number of pages handled, or an
// error only when that number is 0. A return of 0 with *locked cleared is no failure: the lock was
// dropped before the first page and the caller may resume at the same address.
static long gup_walk_range(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int flags,
			   struct page **pages, int *locked)
{
	struct vm_area_struct *area = nullptr;
	long done = 0;
	int ret = 0;

	while (nr_pages) {
		struct page *page;

		// The area is kept across pages and looked up again only at its end, which is valid only
		// while the lock stays held. That is why the loop leaves at once after a fault that
		// dropped it.
		if (!area || start >= area->end) {
			// Population reports its own errors: -ENOMEM for a hole in the range and -EINVAL for
			// an area that does not permit the access, where other callers get -EFAULT for both.
			if (flags & GUP_POPULATE) {
				area = vma_lookup(mm, start);
				if (!area) {
					ret = -ENOMEM;
					break;
				}
				if (gup_check_area_flags(area, flags)) {
					ret = -EINVAL;
					break;
				}
			} else {
				area = gup_find_area(mm, start);
				if (!area) {
					ret = -EFAULT;
					break;
				}
				ret = gup_check_area_flags(area, flags);
				if (ret)
					break;
			}
		}
	retry:
		// Tested before each lookup, also after a fault, so a killed task can leave a long range
		// or a page that keeps faulting.
		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		cond_resched();
		page = gup_follow_pte(area, start, flags);
		if (!page || PTR_ERR(page) == -EMLINK) {
			// A null page asks for a normal fault, -EMLINK for one that unshares. After success
			// the same address is looked up again, since another thread may have changed the entry
			// before the table lock is retaken.
			ret = gup_fault(area, start, flags, page != nullptr, locked);
			if (!ret)
				goto retry;
			// Both codes only say that this walk has to stop, so they become 0 and the pages done
			// so far, perhaps none, are reported.
			if (ret == -EBUSY || ret == -EAGAIN)
				ret = 0;
			break;
		}
		if (PTR_ERR(page) == -EEXIST) {
			// A frame without a page: nothing to hand back in an array.
			if (pages) {
				ret = -EFAULT;
				break;
			}
		} else if (IS_ERR(page)) {
			ret = (int)PTR_ERR(page);
			break;
		} else if (pages) {
			if (!is_zero_page(page))
				page_flag_clear(&page_folio(page)->page, PG_arch_1);
			pages[done] = page;
		}
		done++;
		// The first address may lie inside a page; from then on the walk is page-aligned. With 4
		// KiB pages 0x5234 is followed by 0x6000.
		start = (start & PAGE_MASK) + PAGE_SIZE;
		nr_pages--;
	}
	// Progress hides the error. A caller that continues from the page where the walk stopped meets
	// the error there, this time with nothing done before it.
	return done ? done : ret;
}

static bool gup_signal_pending(unsigned int flags)
{
	if (fatal_signal_pending(current))
		return true;
	return (flags & GUP_INTERRUPTIBLE) && signal_pending(current);
}

// The walk, continued one page at a time whenever a fault dropped the lock.
static long gup_range_with_retry(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
				 struct page **pages, int *locked, unsigned int flags)
{
	bool must_unlock = false;
	long ret, done = 0;

	// A caller without the lock has it taken here, and must_unlock makes sure it is released again
	// at the end. Being killed while waiting gives -EAGAIN, as nothing has been attempted yet.
	if (!*locked) {
		if (down_read_killable(&mm->mmap_lock))
			return -EAGAIN;
		must_unlock = true;
		*locked = 1;
	}
	// The address space is marked before the first pin is taken, and the mark stays even if no
	// page gets pinned.
	if (flags & GUP_PIN)
		__atomic_fetch_or(&mm->mm_flags, 1UL << MMF_HAS_PINNED, __ATOMIC_RELAXED);
	if (pages && !(flags & GUP_PIN))
		flags |= GUP_GET;

	// For 5 pages where the third fault drops the lock after 2, ret is 2, so done is 2 and 3 pages
	// remain. The lock is retaken, the third page is walked alone with GUP_TRIED, and the next
	// round walks the last 2 together.
	for (;;) {
		ret = gup_walk_range(mm, start, nr_pages, flags, pages, locked);
		if (!(flags & GUP_UNLOCKABLE)) {
			done = ret;
			break;
		}
		// The lock is dropped only on the way to a page not yet obtained, so an error or a
		// complete count together with a lost lock would contradict the walk's contract.
		if (!*locked)
			BUG_ON(ret < 0 || (unsigned long)ret >= nr_pages);
		if (ret > 0) {
			nr_pages -= ret;
			done += ret;
			if (!nr_pages)
				break;
		}
		// Still locked but short means a real stop, not a retry. Pages already obtained take
		// precedence over the error.
		if (*locked) {
			if (!done)
				done = ret;
			break;
		}
		if (pages)
			pages += ret;
		start += ret << PAGE_SHIFT;
		// The lock held at the end will be one taken here, not the caller's. It is therefore
		// released on the way out with *locked left at 0, and the caller must neither unlock nor
		// trust its old area pointers.
		must_unlock = true;
	retry:
		// Checked before sleeping on the lock, and again each time the single-page walk loses it,
		// so a page that keeps asking for retries cannot hold a dying task.
		if (gup_signal_pending(flags)) {
			if (!done)
				done = -EINTR;
			break;
		}
		if (down_read_killable(&mm->mmap_lock)) {
			if (!done)
				done = -EINTR;
			break;
		}
		*locked = 1;
		// One page only, since GUP_TRIED describes the fault that was interrupted and not the
		// pages after it. If the lock is lost again, no page was obtained and the same address is
		// tried once more.
		ret = gup_walk_range(mm, start, 1, flags | GUP_TRIED, pages, locked);
		if (!*locked) {
			BUG_ON(ret != 0);
			goto retry;
		}
		if (ret != 1) {
			BUG_ON(ret > 1);
			if (!done)
				done = ret;
			break;
		}
		nr_pages--;
		done++;
		if (!nr_pages)
			break;
		if (pages)
			pages++;
		start += PAGE_SIZE;
	}
	if (must_unlock && *locked) {
		up_read(&mm->mmap_lock);
		*locked = 0;
	}
	return done;
}

/* ---- Long-term pins ------------------------------------------------------ */

static bool folio_longterm_pinnable(struct folio *folio)
{
	// Long-term pins are kept out of ZONE_MOVABLE, where a page that cannot move would defeat the
	// zone's purpose. The zero page is tested first, so its descriptor is not read for a zone
	// number.
	return is_zero_page(&folio->page) || page_zonenum(&folio->page) != ZONE_MOVABLE;
}

// A folio leaves its LRU list with the isolation reference; one the fault
// path put on no list yet takes the reference alone.
static void folio_isolate_for_migration(struct folio *folio, struct list_head *list)
{
	if (!folio_isolate_from_lru(folio))
		page_ref_inc(&folio->page);
	list_add_tail(&folio->page.lru, list);
	pin_stat(folio_test_anon(folio) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, (long)folio_nr_pages(folio));
}

// 0 when every pinned folio may stay where it is; -EAGAIN after moving the
// others (the caller pins again); -ENOMEM when they could not be moved.
static long gup_migrate_unpinnable(struct page **pages, unsigned long nr_pages)
{
	LIST_HEAD(movable);
	struct folio *prev = nullptr;
	int drained = 0;

	for (unsigned long i = 0; i < nr_pages; i++) {
		struct folio *folio = gup_page_folio(pages[i]);

		// Neighbouring pages of one folio need a single check, as the zone is judged per folio.
		if (folio == prev)
			continue;
		prev = folio;
		if (folio_longterm_pinnable(folio))
			continue;
		if (!folio_test_large(folio)) {
			int expected = folio_test_anon(folio) ? 0 : (int)folio_nr_pages(folio);

			if (page_flag_test(&folio->page, PG_swapcache))
				expected = (int)folio_nr_pages(folio);
			if (page_flag_test(&folio->page, PG_private))
				expected++;
			expected += page_mapcount_raw(&folio->page) + 1;
			if (drained == 0 && page_ref_count(&folio->page) != expected + 1) {
				lru_drain_local();
				drained = 1;
			}
			if (drained == 1 && page_ref_count(&folio->page) != expected + 1) {
				lru_drain_local();
				drained = 2;
			}
		}
		folio_isolate_for_migration(folio, &movable);
	}
	if (list_empty(&movable))
		return 0;

	// All pins go, including those on folios that could have stayed, because a pinned folio cannot
	// be migrated. The isolation references were taken before this point and keep the listed
	// folios alive once the pins are gone.
	unpin_user_pages(pages, nr_pages);
	struct migrate_alloc_control mtc = {.nid = -1, .nmask = nullptr, .gfp_mask = 0x102cc0};
	if (migrate_folio_list(&movable, migrate_alloc_target, nullptr, (unsigned long)&mtc, MIGRATE_MODE_SYNC,
			       MR_LONGTERM_PIN, nullptr)) {
		// Folios that did not move are handed back from the isolation list. No pins are left at
		// this point, so the caller must not unpin the array after -ENOMEM.
		migrate_return_isolated_list(&movable);
		return -ENOMEM;
	}
	return -EAGAIN;
}

static long gup_pin_range_longterm(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
				   struct page **pages, int *locked, unsigned int flags)
{
	long pinned, ret;

	// Ordinary requests go straight to the retry loop; only long-term ones pay for checking and
	// moving the pages.
	if (!(flags & GUP_LONGTERM))
		return gup_range_with_retry(mm, start, nr_pages, pages, locked, flags);
	// Pages allocated by the faults below stay out of movable memory.
	unsigned int was_pinning = current->flags & TASKF_ALLOC_PINNABLE;
	current->flags |= TASKF_ALLOC_PINNABLE;
	// Each round pins the range from its start, because a round that moved folios has dropped
	// every pin and the entries now lead to other pages. If an earlier round lost the lock,
	// gup_range_with_retry takes it again itself.
	do {
		pinned = gup_range_with_retry(mm, start, nr_pages, pages, locked, flags);
		if (pinned <= 0) {
			ret = pinned;
			break;
		}
		ret = gup_migrate_unpinnable(pages, (unsigned long)pinned);
	} while (ret == -EAGAIN);
	// Clearing the flag and adding the saved bit leaves it set if it was set on entry, so an outer
	// section that relies on it is not ended early.
	current->flags = (current->flags & ~TASKF_ALLOC_PINNABLE) | was_pinning;
	return ret ? ret : pinned;
}

/* ---- The lockless walk --------------------------------------------------- */

static struct folio *gup_fast_grab_folio(struct page *page, unsigned int flags)
{
	struct folio *folio = page_folio(page);

	// Refusing a movable folio ends the fast walk, and the slow path can then pin it and migrate
	// it.
	if ((flags & (GUP_PIN | GUP_LONGTERM)) == (GUP_PIN | GUP_LONGTERM) && !folio_longterm_pinnable(folio))
		return nullptr;
	if (!folio_try_get(folio))
		return nullptr;
	// Split or freed and reused meanwhile.
	if (page_folio(page) != folio) {
		folio_put_refs(folio, 1);
		return nullptr;
	}
	if (flags & GUP_PIN)
		folio_ref_to_pin(folio);
	// The folio is returned with one reference or pin held, which the caller has to release if its
	// later checks fail.
	return folio;
}

// A writable long-term pin of file memory would write behind the file
// system's back; only anonymous and shared memory may be pinned so.
static bool gup_fast_file_pin_allowed(struct folio *folio, unsigned int flags)
{
	if ((flags & (GUP_PIN | GUP_LONGTERM | GUP_WRITE)) != (GUP_PIN | GUP_LONGTERM | GUP_WRITE))
		return true;
	// The mapping can vanish while no lock is held, so it is read once. A null mapping gives no
	// proof of the kind of memory and counts as refusal, which leaves the decision to the slow
	// path.
	struct address_space *mapping = READ_ONCE(folio->page.mapping);
	if (!mapping)
		return false;
	// For anonymous memory the mapping word carries a tag bit and is not a plain pointer to an
	// address_space, so it is only tested here and never followed.
	if ((unsigned long)mapping & PAGE_MAPPING_ANON)
		return true;
	return page_flag_test(&folio->page, PG_swapbacked);
}

static unsigned long gup_fast_walk(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned int flags,
				   struct page **pages)
{
	unsigned long nr = 0, irqflags;
	unsigned int seq = 0;

	if (flags & GUP_PIN) {
		// The counter is sampled before any entry is read and compared after the last one. An odd
		// value means a write-protecting pass is under way; a changed value means one started or
		// finished during the walk.
		seq = READ_ONCE(mm->write_protect_seq);
		// Fork is write-protecting the space: leave it to the slow path.
		if (seq & 1)
			return 0;
	}
	// No lock is held from here on and nothing in the loop may sleep. All exits from the loop pass
	// through done, where the interrupt state is restored.
	local_irq_save(irqflags);
	for (unsigned long addr = start; addr < end;) {
		pmd_t *pmd = pmd_offset_of(mm, addr);
		pmd_t pmdval = READ_ONCE(*pmd);
		unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);

		if (pmdval <= 4095)
			break;
		// At the top of the address space the addition wraps and next becomes 0; the end of the
		// request then takes its place.
		if (!next || next > end)
			next = end;
		pte_t *ptep = pgd_page_table(pmdval) + pte_index(addr);
		for (; addr < next; addr += PAGE_SIZE, ptep++) {
			pte_t pte = READ_ONCE(*ptep);

			// Only a present user entry with the needed write permission and an ordinary page
			// behind it is handled here. For anything else the walk stops, and the slow path
			// continues from this address.
			if ((pte & (PTE_PRESENT | PTE_USER)) != (PTE_PRESENT | PTE_USER) ||
			    ((flags & GUP_WRITE) && !(pte & PTE_RW)) || (pte & PTE_SPECIAL) || !pfn_valid(pte_pfn(pte)))
				goto done;
			struct page *page = pfn_to_page(pte_pfn(pte));
			struct folio *folio = gup_fast_grab_folio(page, flags);
			if (!folio)
				goto done;
			// The reference is taken first and the entries are read again afterwards. If either
			// changed, the page may have been unmapped and reused before the reference took hold,
			// so it is given back. Unchanged entries show that it was still mapped here with the
			// reference held.
			if (READ_ONCE(*pmd) != pmdval || READ_ONCE(*ptep) != pte || !gup_fast_file_pin_allowed(folio, flags) ||
			    (!(pte & PTE_RW) && gup_must_unshare(nullptr, flags, page))) {
				gup_release_folio(folio, 1, flags);
				goto done;
			}
			page_flag_set(&folio->page, PG_referenced);
			pages[nr++] = page;
		}
	}
done:
	local_irq_restore(irqflags);
	// One collision discards the whole result, not just the last page, since there is no record of
	// which entries the fork had already passed.
	if ((flags & GUP_PIN) && READ_ONCE(mm->write_protect_seq) != seq) {
		// Fork ran meanwhile: what was pinned may be shared with the child now.
		unpin_user_pages(pages, nr);
		return 0;
	}
	return nr;
}

// Tries the lockless walk first and sends only the remainder to the slow path. If 3 of 8 pages
// were found, the slow path starts 3 pages further on, asks for 5 and fills the array from index
// 3.
static int gup_fast_range(unsigned long start, unsigned long nr_pages, unsigned int flags, struct page **pages)
{
	struct mm_struct *mm = current->mm;
	unsigned long len, end, nr_fast;
	int locked = 0;
	long ret;

	if (WARN_ON_ONCE(flags & ~GUP_FAST_ALLOWED))
		return -EINVAL;
	if (!nr_pages)
		return 0;
	if ((flags & GUP_PIN) && mm)
		__atomic_fetch_or(&mm->mm_flags, 1UL << MMF_HAS_PINNED, __ATOMIC_RELAXED);
	start &= PAGE_MASK;
	// Both the byte length and the end address can wrap for a large page count, and they must be
	// known good before the limit below is compared.
	if (__builtin_mul_overflow(nr_pages, PAGE_SIZE, &len) || __builtin_add_overflow(start, len, &end))
		return -EOVERFLOW;
	if (end > TASK_SIZE || !access_ok((void __user *)start, len))
		return -EFAULT;
	if (!mm || !mm->page_dir)
		return -EFAULT;

	nr_fast = gup_fast_walk(mm, start, end, flags, pages);
	// GUP_FAST_ONLY callers get whatever the lockless walk found, possibly 0, and never reach code
	// that can sleep on the mmap lock.
	if (nr_fast == nr_pages || (flags & GUP_FAST_ONLY))
		return (int)nr_fast;
	ret = gup_pin_range_longterm(mm, start + (nr_fast << PAGE_SHIFT), nr_pages - nr_fast, pages + nr_fast, &locked,
				     flags | GUP_TOUCH | GUP_UNLOCKABLE);
	// Pages from the fast walk are already referenced and the caller has to release them, so their
	// count is returned and the slow path's error is dropped.
	if (ret < 0)
		return nr_fast ? (int)nr_fast : (int)ret;
	return (int)(ret + nr_fast);
}

/* ---- Entry points -------------------------------------------------------- */

// The rules every entry point applies to what its caller asked; false
// (with a one-time warning) for a request that makes no sense.
static bool gup_check_args(struct page **pages, int *locked, unsigned int *flagsp, unsigned int add)
{
	unsigned int flags = *flagsp;

	// Flags reserved for this code, such as those added below, must not come from outside; they
	// are tested before the entry point's own flags are merged in.
	if (WARN_ON_ONCE(flags & GUP_INTERNAL_FLAGS))
		return false;
	flags |= add;
	if (locked) {
		// Passing locked means that the mmap lock is held now and may be dropped during the call,
		// so any starting value but 1 is a mistake by the caller.
		if (WARN_ON_ONCE(*locked != 1))
			return false;
		flags |= GUP_UNLOCKABLE;
	}
	if (WARN_ON_ONCE((flags & (GUP_PIN | GUP_GET)) == (GUP_PIN | GUP_GET)))
		return false;
	if (WARN_ON_ONCE((flags & GUP_LONGTERM) && !(flags & GUP_PIN)))
		return false;
	// A reference or pin that is not returned in an array could never be released.
	if (WARN_ON_ONCE((flags & (GUP_GET | GUP_PIN)) && !pages))
		return false;
	if (WARN_ON_ONCE((flags & (GUP_LONGTERM | GUP_P2PDMA)) == (GUP_LONGTERM | GUP_P2PDMA)))
		return false;
	*flagsp = flags;
	return true;
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages)
{
	// The caller holds the mmap lock and keeps it: without GUP_UNLOCKABLE the faults are not
	// allowed to drop it, and the local variable only tells the loop not to take it.
	int locked = 1;

	if (!gup_check_args(pages, nullptr, &gup_flags, GUP_TOUCH))
		return -EINVAL;
	return gup_pin_range_longterm(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			   struct page **pages, int *locked)
{
	int local_locked = 1;

	if (!gup_check_args(pages, locked, &gup_flags, GUP_TOUCH | GUP_REMOTE))
		return -EINVAL;
	return gup_pin_range_longterm(mm, start, nr_pages, pages, locked ? locked : &local_locked, gup_flags);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages, unsigned int gup_flags)
{
	// Starting from 0 makes the retry loop take the mmap lock itself and release it before
	// returning, so the caller must not hold it.
	int locked = 0;

	if (!gup_check_args(pages, nullptr, &gup_flags, GUP_TOUCH | GUP_UNLOCKABLE))
		return -EINVAL;
	return gup_pin_range_longterm(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	if (nr_pages < 0)
		return -EINVAL;
	if (!gup_check_args(pages, nullptr, &gup_flags, GUP_GET))
		return -EINVAL;
	return gup_fast_range(start, (unsigned long)nr_pages, gup_flags, pages);
}

int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	if (nr_pages < 0)
		return -EINVAL;
	if (!gup_check_args(pages, nullptr, &gup_flags, GUP_GET | GUP_FAST_ONLY))
		return -EINVAL;
	return gup_fast_range(start, (unsigned long)nr_pages, gup_flags, pages);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	if (nr_pages < 0)
		return -EINVAL;
	if (!gup_check_args(pages, nullptr, &gup_flags, GUP_PIN))
		return -EINVAL;
	return gup_fast_range(start, (unsigned long)nr_pages, gup_flags, pages);
}

long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages)
{
	int locked = 1;

	if (!gup_check_args(pages, nullptr, &gup_flags, GUP_PIN))
		return 0;
	return gup_pin_range_longterm(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			   struct page **pages, int *locked)
{
	int local_locked = 1;

	if (!gup_check_args(pages, locked, &gup_flags, GUP_PIN | GUP_TOUCH | GUP_REMOTE))
		return 0;
	return gup_pin_range_longterm(mm, start, nr_pages, pages, locked ? locked : &local_locked, gup_flags);
}

long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages, unsigned int gup_flags)
{
	int locked = 0;

	if (!gup_check_args(pages, nullptr, &gup_flags, GUP_PIN | GUP_TOUCH | GUP_UNLOCKABLE))
		return 0;
	return gup_pin_range_longterm(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

/* ---- Faulting in --------------------------------------------------------- */

// The page-aligned end of a range; one that wraps means the top of the space.
static unsigned long fault_in_end(unsigned long start, size_t size)
{
	// With 4 KiB pages, 8 bytes at 0x1ffc end at 0x3000, so the pages at 0x1000 and 0x2000 are
	// both covered. An end of 0 suits the callers' loops, whose start also wraps to 0 after the
	// last page.
	unsigned long end = (start + size + PAGE_SIZE - 1) & PAGE_MASK;

	return end < start ? 0 : end;
}

// Touches one byte per page and returns how many bytes were not reached, 0 when the whole range is
// accessible. The write variant really stores a zero, so it suits only buffers whose contents are
// about to be overwritten.
static size_t fault_in_touch(unsigned long uaddr, size_t size, bool write)
{
	unsigned long start = uaddr, end;

	if (!size)
		return 0;
	if (!access_ok((const void __user *)uaddr, size))
		return size;
	end = fault_in_end(start, size);
	allow_user_access();
	do {
		bool ok;
		if (write) {
			u8 zero = 0;
			ok = !__copy_tofrom_user((void __user *)start, (const void __user *)&zero, 1);
		} else {
			u8 v;
			ok = !__arch_get_user_u8(&v, (const void __user *)start);
		}
		if (!ok)
			break;
		// The first touch is at the exact start, the later ones at page starts.
		start = (start + PAGE_SIZE) & PAGE_MASK;
	} while (start != end);
	prevent_user_access();
	// For 8 bytes at 0x1ffc with the second page failing, start is 0x2000, so 4 bytes were covered
	// and 4 are returned. After full success start lies at or beyond the end of the range and the
	// result is 0.
	return size > start - uaddr ? size - (start - uaddr) : 0;
}

size_t fault_in_writeable(char __user *uaddr, size_t size) { return fault_in_touch((unsigned long)uaddr, size, true); }

size_t fault_in_subpage_writeable(char __user *uaddr, size_t size) { return fault_in_writeable(uaddr, size); }

size_t fault_in_readable(const char __user *uaddr, size_t size)
{
	return fault_in_touch((unsigned long)uaddr, size, false);
}

// Makes pages writable without writing to them: the fault handler alone.
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size)
{
	unsigned long start = (unsigned long)uaddr, end;
	struct mm_struct *mm = current->mm;
	bool unlocked = false;

	if (!size)
		return 0;
	if (!mm)
		return size;
	end = fault_in_end(start, size);
	down_read(&mm->mmap_lock);
	do {
		// The lock may have been dropped and retaken inside, but no area is kept between pages, so
		// the unlocked result needs no attention here.
		if (fixup_user_fault(mm, start, FF_WRITE, &unlocked))
			break;
		start = (start + PAGE_SIZE) & PAGE_MASK;
	} while (start != end);
	up_read(&mm->mmap_lock);
	return size > start - (unsigned long)uaddr ? size - (start - (unsigned long)uaddr) : 0;
}

// Resolves a fault at one address without taking a reference to the page. The mmap lock is held on
// entry and on every return, even if it was dropped in between; *unlocked then becomes true and
// the caller's area pointers are stale.
int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked)
{
	struct vm_area_struct *area;
	vm_fault_t ret;

	// Only a caller that can be told about a dropped lock permits one. This also keeps the stores
	// through unlocked below away from a null pointer, as long as the caller does not pass the
	// retry flag itself.
	if (unlocked)
		fault_flags |= FF_ALLOW_RETRY | FF_KILLABLE;
	for (;;) {
		area = gup_find_area(mm, address);
		if (!area)
			return -EFAULT;
		if (!(area->vm_flags & ((fault_flags & FF_WRITE) ? VM_WRITE : VM_READ)))
			return -EFAULT;
		if ((fault_flags & FF_KILLABLE) && fatal_signal_pending(current))
			return -EINTR;
		ret = handle_mm_fault(area, address, fault_flags, nullptr);
		// The handler has finished the fault but released the lock, so it is only retaken for the
		// caller and no further attempt is made.
		if (ret & FR_COMPLETED) {
			down_read(&mm->mmap_lock);
			*unlocked = true;
			return 0;
		}
		if (ret & FR_ERROR)
			return (ret & FR_OOM) ? -ENOMEM : -EFAULT;
		if (!(ret & FR_RETRY))
			return 0;
		down_read(&mm->mmap_lock);
		*unlocked = true;
		// The next round looks the area up again, since it may have changed while the lock was
		// free, and tells the handler that one attempt was already made.
		fault_flags |= FF_TRIED;
	}
}

/* ---- Populating ranges --------------------------------------------------- */

long populate_area_range(struct vm_area_struct *area, unsigned long start, unsigned long end, int *locked)
{
	unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
	unsigned int flags = GUP_TOUCH;
	long ret;

	// Locked on fault: the pages come when they are touched.
	if (area->vm_flags & VM_LOCKONFAULT)
		return (long)nr_pages;
	// Private writable areas are faulted for writing at once, so their copies are made now and not
	// at the first store. Shared areas are only read, which avoids dirtying them.
	if ((area->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
		flags |= GUP_WRITE;
	// Readable pages are faulted in even when the area's access forbids it (PROT_NONE locked areas).
	if (area_accessible(area))
		flags |= GUP_FORCE;
	if (locked)
		flags |= GUP_UNLOCKABLE;
	ret = gup_walk_range(area->mm, start, nr_pages, flags, nullptr, locked);
	lru_drain_local();
	return ret;
}

// Populates every area in the range, passing over holes. It takes the mmap lock itself, and takes
// it again whenever populate_area_range comes back without it.
int mm_populate_range(unsigned long start, unsigned long len, bool ignore_errors)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len, nstart, nend;
	struct vm_area_struct *area = nullptr;
	int locked = 0;
	long ret = 0;

	for (nstart = start; nstart < end; nstart = nend) {
		// Whenever the lock was lost, the old area pointer is discarded and the lookup starts
		// again from the current address.
		if (!locked) {
			locked = 1;
			down_read(&mm->mmap_lock);
			area = find_vma_intersection(mm, nstart, end);
		} else if (nstart >= area->end) {
			area = find_vma_intersection(mm, area->end, end);
		}
		if (!area)
			break;
		nend = end < area->end ? end : area->end;
		if (area->vm_flags & (VM_IO | VM_PFNMAP))
			continue;
		if (nstart < area->start)
			nstart = area->start;
		ret = populate_area_range(area, nstart, nend, &locked);
		if (ret < 0) {
			// The rest of this area is skipped and the loop goes on with the next one, because
			// nend already points to the area's end or the end of the range.
			if (ignore_errors) {
				ret = 0;
				continue;
			}
			break;
		}
		// Advances only by what was done. If 3 of 10 pages came before the lock was dropped, the
		// next round starts at the fourth; with 0 pages it repeats the same address under a new
		// lock.
		nend = nstart + ((unsigned long)ret << PAGE_SHIFT);
		ret = 0;
	}
	if (locked)
		up_read(&mm->mmap_lock);
	return (int)ret;
}

long fault_in_range_populate(struct mm_struct *mm, unsigned long start, unsigned long end, bool write, int *locked)
{
	unsigned int flags = GUP_TOUCH | GUP_HWPOISON | GUP_UNLOCKABLE | GUP_POPULATE;
	long ret;

	if (write)
		flags |= GUP_WRITE;
	// No array is passed, so no references are taken and pages are only made present. The lock may
	// be dropped on the way, which *locked reports.
	ret = gup_range_with_retry(mm, start, (end - start) >> PAGE_SHIFT, nullptr, locked, flags);
	lru_drain_local();
	return ret;
}

struct page *coredump_get_page(unsigned long addr)
{
	struct page *page;
	int locked = 0;

	// The page variable is written only when exactly one page was obtained, so every other result,
	// errors included, becomes null.
	if (gup_range_with_retry(current->mm, addr, 1, &page, &locked, GUP_FORCE | GUP_DUMP | GUP_GET) != 1)
		return nullptr;
	return page;
}

struct page *follow_user_page(struct vm_area_struct *area, unsigned long addr, unsigned int gup_flags)
{
	if (WARN_ON_ONCE(gup_flags & GUP_PIN))
		return nullptr;
	// A single lookup without any fault. The result may be null or an error pointer, and unless
	// GUP_GET was passed the page comes back without a reference to keep it alive.
	return gup_follow_pte(area, addr, gup_flags);
}
