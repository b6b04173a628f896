// Memory locking: the mlock family sets the locked area flags, charges the
// locked-memory limit and faults pages in; folios reach the unevictable
// list through a per-CPU batch so that the LRU vector is locked once per
// batch. Shared-memory locking charges the user's count here as well.
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/irqflags.h>
#include <zelvo/list.h>
#include <zelvo/bitops.h>
#include <zelvo/mm.h>
#include <zelvo/swap.h>
#include <zelvo/lru_gen.h>
#include <zelvo/mman.h>
#include <zelvo/mmzone.h>
#include <zelvo/memcontrol.h>
#include <zelvo/vmstat.h>
#include <zelvo/rmap.h>
#include <zelvo/pgtable.h>
#include <zelvo/fs.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/capability.h>
#include <zelvo/cpumask.h>
#include <zelvo/user_namespace.h>
#include <zelvo/maple_tree.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>

#include "internal.h"

/* ---- The folio batch ------------------------------------------------------ */

#define MLOCK_BATCH_SIZE 15
// Tags in the low bits of a queued folio pointer; neither means munlock.
#define MLOCK_TAG_LRU 0x1UL
// Marks a folio that is on no LRU list yet, so that processing goes to mlock_fresh_folio, which
// adds it without first taking it off a list.
#define MLOCK_TAG_NEW 0x2UL
// The tags fit because a folio pointer is aligned to at least 4 bytes, which leaves its two low
// bits zero.
#define MLOCK_TAG_MASK 0x3UL

// Queued folios in slots 0 to nr - 1. Each slot owns a page reference taken by mlock_batch_add,
// and its pointer stays tagged until mlock_process_folio_batch strips it.
struct mlock_folio_batch {
	// Below 15 whenever interrupts are on again: the add that fills the last slot also empties the
	// batch, so the next add has a free slot.
	unsigned char nr;
	struct folio *folios[MLOCK_BATCH_SIZE];
};
// With 4-byte pointers the one-byte count is padded to 4, so the batch takes 4 + 15 * 4 = 64
// bytes.
static_assert(sizeof(struct mlock_folio_batch) == 4 + MLOCK_BATCH_SIZE * sizeof(void *), "a count, then 15 folios");

// One processor: one batch.
static struct mlock_folio_batch mlock_batch;

/* The mlock count shares the second word of the LRU link while on the unevictable list. */
static unsigned long &folio_mlock_count(struct folio *folio) { return folio->page.lru_second_word; }
static bool folio_flag(struct folio *folio, int bit) { return page_flag_test(&folio->page, bit); }
// Clears the bit and tells whether it was set before. Both happen in one atomic step, so of two
// callers racing for PG_lru just one gets true and may move the folio.
static bool folio_test_clear_flag(struct folio *folio, int bit)
{
	return __atomic_fetch_and(&folio->page.flags, ~(1UL << bit), __ATOMIC_RELAXED) & (1UL << bit);
}

// With the generation lists on, folios join and leave them in these two
// steps; the classic lists take the rest (unevictable folios among them).
bool mlock_lru_gen_add(struct lruvec *lruvec, struct folio *folio)
{
	// False sends the caller on to the classic lists.
	if (!lru_gen_enabled())
		return false;
	return lru_gen_insert_folio(lruvec, folio, false);
}

// Asked even with the generation lists off; a false result makes mlock_lru_del use the classic
// lists.
bool mlock_lru_gen_remove(struct lruvec *lruvec, struct folio *folio)
{
	return lru_gen_remove_folio(lruvec, folio, false);
}

static void mlock_lru_add(struct lruvec *lruvec, struct folio *folio)
{
	if (!mlock_lru_gen_add(lruvec, folio))
		lru_list_add_folio(lruvec, folio);
}

static void mlock_lru_del(struct lruvec *lruvec, struct folio *folio)
{
	if (!mlock_lru_gen_remove(lruvec, folio))
		lru_list_del_folio(lruvec, folio);
}

// Handles a queued lock of a folio that should be on a list: moves it to the unevictable list,
// counts one more lock if it is there already, or moves it back if it has become evictable since
// it was queued. The caller holds the lock of lruvec.
static void mlock_listed_folio(struct lruvec *lruvec, struct folio *folio)
{
	long nr = (long)folio_nr_pages(folio);

	// A folio that is being isolated elsewhere is off the lists.
	if (!folio_test_clear_flag(folio, PG_lru))
		return;
	// The state is judged now and not at queueing time, as the folio may have been unlocked while
	// it waited in the batch.
	if (folio_evictable(folio)) {
		if (folio_flag(folio, PG_unevictable)) {
			// Removal comes before the flag change and insertion after it, so each list step sees
			// the flags that match the list it works on.
			mlock_lru_del(lruvec, folio);
			page_flag_clear(&folio->page, PG_unevictable);
			mlock_lru_add(lruvec, folio);
			count_vm_events(UNEVICTABLE_PGRESCUED, (unsigned long)nr);
		}
	} else if (folio_flag(folio, PG_unevictable)) {
		// An unevictable folio need not be mlocked; its count is then left alone.
		if (folio_flag(folio, PG_mlocked))
			folio_mlock_count(folio)++;
	} else {
		mlock_lru_del(lruvec, folio);
		page_flag_clear(&folio->page, PG_active);
		page_flag_set(&folio->page, PG_unevictable);
		// Written after the removal, because until then the same word belongs to a live list link.
		// The count starts at 1 for this lock, or at 0 if the folio is unevictable for another
		// reason.
		folio_mlock_count(folio) = folio_flag(folio, PG_mlocked) ? 1 : 0;
		mlock_lru_add(lruvec, folio);
		count_vm_events(UNEVICTABLE_PGCULLED, (unsigned long)nr);
	}
	// Gives up the claim taken by clearing PG_lru; others may isolate the folio again.
	page_flag_set(&folio->page, PG_lru);
}

// No PG_lru claim is needed, as the folio is on no list yet. The flag is set last, once the folio
// can be found on its list.
static void mlock_fresh_folio(struct lruvec *lruvec, struct folio *folio)
{
	if (!folio_evictable(folio)) {
		page_flag_set(&folio->page, PG_unevictable);
		folio_mlock_count(folio) = folio_flag(folio, PG_mlocked) ? 1 : 0;
		count_vm_events(UNEVICTABLE_PGCULLED, folio_nr_pages(folio));
	}
	mlock_lru_add(lruvec, folio);
	page_flag_set(&folio->page, PG_lru);
}

// Undoes one lock. With a count of 2 it drops to 1 and the folio stays mlocked; with a count of 1
// it drops to 0, PG_mlocked is cleared and the folio may return to an evictable list. A folio
// isolated elsewhere has no readable count, so its PG_mlocked is cleared at once.
static void munlock_queued_folio(struct lruvec *lruvec, struct folio *folio)
{
	long nr = (long)folio_nr_pages(folio);
	bool isolated = folio_test_clear_flag(folio, PG_lru);

	if (isolated && folio_flag(folio, PG_unevictable)) {
		// Another locked area still maps it.
		if (folio_mlock_count(folio))
			folio_mlock_count(folio)--;
		if (folio_mlock_count(folio))
			goto out;
	}
	// The zone counter falls just when the bit was really set, which keeps it paired with the
	// increment made at queueing.
	if (folio_test_clear_flag(folio, PG_mlocked)) {
		mod_zone_page_state(page_zone(&folio->page), NR_MLOCK, -nr);
		// Stranded means that the folio is still flagged unevictable but is held by someone else,
		// so it can't be moved to another list here.
		if (isolated || !folio_flag(folio, PG_unevictable))
			count_vm_events(UNEVICTABLE_PGMUNLOCKED, (unsigned long)nr);
		else
			count_vm_events(UNEVICTABLE_PGSTRANDED, (unsigned long)nr);
	}
	// Must follow the clearing of PG_mlocked, since a folio that is still mlocked does not count
	// as evictable.
	if (isolated && folio_flag(folio, PG_unevictable) && folio_evictable(folio)) {
		mlock_lru_del(lruvec, folio);
		page_flag_clear(&folio->page, PG_unevictable);
		mlock_lru_add(lruvec, folio);
		count_vm_events(UNEVICTABLE_PGRESCUED, (unsigned long)nr);
	}
out:
	if (isolated)
		page_flag_set(&folio->page, PG_lru);
}

// Applies the queued operations in order, then drops their references and empties the batch.
// Callers keep interrupts off or otherwise make sure that nothing adds to the batch meanwhile.
static void mlock_process_folio_batch(struct mlock_folio_batch *batch)
{
	struct lruvec *lruvec = nullptr;
	unsigned long flags = 0;

	for (unsigned int i = 0; i < batch->nr; i++) {
		unsigned long tagged = (unsigned long)batch->folios[i];
		struct folio *folio = (struct folio *)(tagged & ~MLOCK_TAG_MASK);

		// The untagged pointer is stored back for the loop below that drops the references.
		batch->folios[i] = folio;
		// The vector's lock is kept while the next folio shares it.
		if (folio_lruvec(folio) != lruvec) {
			if (lruvec)
				lruvec_unlock_irqrestore(lruvec, flags);
			lruvec = folio_lruvec_lock_saving_irq(folio, &flags);
		}
		if (tagged & MLOCK_TAG_LRU)
			mlock_listed_folio(lruvec, folio);
		else if (tagged & MLOCK_TAG_NEW)
			mlock_fresh_folio(lruvec, folio);
		else
			munlock_queued_folio(lruvec, folio);
	}
	if (lruvec)
		lruvec_unlock_irqrestore(lruvec, flags);
	// The references go after the lock is released, because dropping a last one may itself need
	// the lock to take the folio off its list.
	for (unsigned int i = 0; i < batch->nr; i++)
		put_page(&batch->folios[i]->page);
	batch->nr = 0;
}

// The common way into the batch for the three queue functions.
static void mlock_batch_add(struct folio *folio, unsigned long tag)
{
	struct mlock_folio_batch *batch = &mlock_batch;
	unsigned long flags;

	// Keeps the folio alive while it waits, even if its last mapping goes away.
	get_page(&folio->page);
	// An interrupt that queued a folio between the store and the count update would corrupt the
	// batch.
	local_irq_save(flags);
	batch->folios[batch->nr++] = (struct folio *)((unsigned long)folio | tag);
	// A large folio does not wait for the batch to fill, so its many pages are not pinned by a
	// queued reference.
	if (batch->nr == MLOCK_BATCH_SIZE || folio_test_large(folio))
		mlock_process_folio_batch(batch);
	local_irq_restore(flags);
}

// Sets PG_mlocked and the statistics at once and leaves the list move to the batch.
void mlock_folio_queue(struct folio *folio)
{
	long nr = (long)folio_nr_pages(folio);

	// The atomic OR returns the old flags, so a second lock of the same folio adds nothing to
	// NR_MLOCK; it is still queued to raise the mlock count.
	if (!(__atomic_fetch_or(&folio->page.flags, 1UL << PG_mlocked, __ATOMIC_RELAXED) & (1UL << PG_mlocked))) {
		mod_zone_page_state(page_zone(&folio->page), NR_MLOCK, nr);
		count_vm_events(UNEVICTABLE_PGMLOCKED, (unsigned long)nr);
	}
	mlock_batch_add(folio, MLOCK_TAG_LRU);
}

// For a folio that is neither on a list nor mlocked: the statistics are raised without looking at
// the old flag.
void mlock_new_folio_queue(struct folio *folio)
{
	long nr = (long)folio_nr_pages(folio);

	page_flag_set(&folio->page, PG_mlocked);
	mod_zone_page_state(page_zone(&folio->page), NR_MLOCK, nr);
	count_vm_events(UNEVICTABLE_PGMLOCKED, (unsigned long)nr);
	mlock_batch_add(folio, MLOCK_TAG_NEW);
}

// PG_mlocked stays set until the batch is processed, as the mlock count that decides about it is
// known only under the LRU lock.
void munlock_folio_queue(struct folio *folio) { mlock_batch_add(folio, 0); }

// Makes queued changes visible on the lists now instead of when the batch fills.
void mlock_drain_local_batch(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (mlock_batch.nr)
		mlock_process_folio_batch(&mlock_batch);
	local_irq_restore(flags);
}

// Does not turn interrupts off itself; the processor named must already be offline.
void mlock_drain_offline_batch(unsigned int cpu)
{
	WARN_ON_ONCE(cpu_online(cpu));
	if (mlock_batch.nr)
		mlock_process_folio_batch(&mlock_batch);
}

/* ---- Area flags ------------------------------------------------------------ */

static int mlock_walk_pte(pte_t *pte, unsigned long addr, unsigned long next, struct page_walk_state *walk)
{
	(void)next;
	struct vm_area_struct *area = walk->vma;
	pte_t entry = READ_ONCE(*pte);

	if (!pte_present(entry))
		return 0;
	// Null when the entry maps no ordinary folio; large folios are passed over too.
	struct folio *folio = area_normal_folio(area, addr, entry);
	if (!folio || folio_test_large(folio))
		return 0;
	// The direction comes from the area's flags, so mlock_apply_area must store the new flags
	// before it starts the walk.
	if (area->vm_flags & VM_LOCKED)
		mlock_folio_queue(folio);
	else
		munlock_folio_queue(folio);
	return 0;
}

// A rescheduling point per page table, before its lock is taken.
static int mlock_walk_pmd(pmd_t *pmd, unsigned long addr, unsigned long next, struct page_walk_state *walk)
{
	(void)pmd;
	(void)addr;
	(void)next;
	(void)walk;
	cond_resched();
	return 0;
}

static const struct page_walk_ops mlock_walk_ops = {
	.on_pmd = mlock_walk_pmd,
	.on_pte = mlock_walk_pte,
	.lock_mode = PGWALK_WRLOCK,
};

// Changes the lock flags of [start, end) inside one area, adjusts locked_pages and queues the
// mapped folios. On return *pprev is the area that now covers the range, or the unchanged one on
// failure, and callers continue from it. Needs the mmap lock for writing.
int mlock_apply_area(struct ma_state *mas, struct vm_area_struct *area, struct vm_area_struct **pprev,
		     unsigned long start, unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = area->mm;
	unsigned long oldflags = area->vm_flags;

	// Special mappings are skipped with success and are not charged.
	if (newflags == oldflags || (oldflags & VM_SPECIAL)) {
		*pprev = area;
		return 0;
	}
	// May split or merge areas, so the old pointer must not be used after success.
	struct vm_area_struct *changed = area_modify_flags(mas, *pprev, area, start, end, newflags);
	*pprev = IS_ERR(changed) ? area : changed;
	if (IS_ERR(changed))
		return (int)PTR_ERR(changed);
	area = changed;

	// Counts the range alone, as a merged area can be larger.
	unsigned long npages = (end - start) >> PAGE_SHIFT;
	if (!(newflags & VM_LOCKED))
		mm->locked_pages -= npages;
	else if (!(oldflags & VM_LOCKED))
		mm->locked_pages += npages;

	// Only the fault-time mode changes: the pages are locked already.
	if ((oldflags & VM_LOCKED) && (newflags & VM_LOCKED)) {
		area->vm_flags = newflags;
		return 0;
	}
	// The marker keeps reverse-map walkers from locking these folios a second time.
	area->vm_flags = (newflags & VM_LOCKED) ? newflags | VM_IO : newflags;
	// Folios still waiting in a batch have no PG_lru and would be missed; the drain before the
	// walk puts them on lists, and the one after it finishes what the walk queued.
	lru_drain_local();
	page_walk_range(mm, start, end, &mlock_walk_ops, nullptr);
	lru_drain_local();
	area->vm_flags = newflags;
	return 0;
}

// Applies flags to [start, start + len), splitting the first and last areas where needed. Areas
// changed before an error stay changed.
int mlock_apply_range(unsigned long start, size_t len, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len;

	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	struct vm_area_struct *prev;
	struct vm_area_struct *area = area_find_with_prev(mm, start, &prev);
	if (!area || area->start > start)
		return -ENOMEM;
	// When the range starts inside an area, that area itself is the predecessor of the part split
	// off.
	if (start > area->start)
		prev = area;

	unsigned long nstart = start;
	while (area && area->start < end) {
		// A gap between areas ends the call, with the part before it already done.
		if (area->start > nstart)
			return -ENOMEM;
		// Just the lock bits are replaced, so flags of 0 means unlock.
		unsigned long newflags = (area->vm_flags & ~VM_LOCKED_MASK) | flags;
		unsigned long tmp = min(end, area->end);
		MA_STATE(mas, &mm->area_tree, nstart, nstart);
		int err = mlock_apply_area(&mas, area, &prev, nstart, tmp, newflags);
		if (err)
			return err;
		nstart = tmp;
		if (nstart >= end)
			break;
		area = find_vma(mm, nstart);
	}
	// Reached with nstart short of end when the areas run out early.
	return nstart < end ? -ENOMEM : 0;
}

// Pages of [start, start + len) that lie in locked areas already.
static unsigned long locked_pages_in_range(struct mm_struct *mm, unsigned long start, size_t len)
{
	unsigned long end = start + len, count = 0;

	for (struct vm_area_struct *area = find_vma_intersection(mm, start, end); area && area->start < end;
	     area = find_vma(mm, area->end))
		if (area->vm_flags & VM_LOCKED)
			count += (min(end, area->end) - max(start, area->start)) >> PAGE_SHIFT;
	return count;
}

// The limit is in bytes and is turned into pages, except for the infinity value, which must
// survive unshifted.
static unsigned long locked_limit_pages(void)
{
	unsigned long limit = rlimit(RLIMIT_MEMLOCK);
	return limit == RLIM_INFINITY ? limit : limit >> PAGE_SHIFT;
}

// Checks the limit, sets the flags under the write lock, then faults the pages in with the lock
// released.
int mlock_range_locked(unsigned long start, size_t len, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	int err;

	if (!can_do_mlock())
		return -EPERM;
	// Widens to whole pages: start 0x1800 with len 0x1000 becomes start 0x1000 with len 0x2000.
	// The length must be computed before start loses its offset.
	len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;

	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	// Example: limit 16, 10 pages locked, 8 asked for, 4 of them locked already. 10 + 8 = 18 is
	// over, but 18 - 4 = 14 passes.
	unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_pages;
	unsigned long limit = locked_limit_pages();
	bool cap = capable(CAP_IPC_LOCK);
	// Pages already locked are not charged twice.
	if (locked > limit && !cap)
		locked -= locked_pages_in_range(mm, start, len);
	if (locked <= limit || cap)
		err = mlock_apply_range(start, len, flags);
	else
		err = -ENOMEM;
	up_write(&mm->mmap_lock);
	if (err)
		return err;

	err = mm_populate_range(start, len, false);
	// Turns fault-in errors into the codes mlock reports: unmapped memory is ENOMEM, a shortage of
	// memory EAGAIN. The area flags stay set in both cases.
	if (err == -EFAULT)
		return -ENOMEM;
	if (err == -ENOMEM)
		return -EAGAIN;
	return err < 0 ? err : 0;
}

long sys_mlock_entry(unsigned long start, size_t len) { return mlock_range_locked(start, len, VM_LOCKED); }

long sys_mlock2_entry(unsigned long start, size_t len, int flags)
{
	if (flags & ~LOCKRANGE_ON_FAULT)
		return -EINVAL;
	return mlock_range_locked(start, len, (flags & LOCKRANGE_ON_FAULT) ? VM_LOCKED | VM_LOCKONFAULT : VM_LOCKED);
}

// Needs neither privilege nor a limit check, since it can just lower the locked count.
long sys_munlock_entry(unsigned long start, size_t len)
{
	struct mm_struct *mm = current->mm;

	len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int err = mlock_apply_range(start, len, 0);
	up_write(&mm->mmap_lock);
	return err;
}

// Sets the default flags for future areas and the flags of present ones; flags of 0 clears both.
// The caller holds the mmap lock for writing.
int mlock_apply_all(int flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long to_add = 0;

	mm->default_area_flags &= ~VM_LOCKED_MASK;
	if (flags & MCL_FUTURE) {
		mm->default_area_flags |= VM_LOCKED;
		if (flags & LOCKALL_ON_FAULT)
			mm->default_area_flags |= VM_LOCKONFAULT;
		// With MCL_FUTURE alone the present areas keep their flags.
		if (!(flags & MCL_CURRENT))
			return 0;
	}
	if (flags & MCL_CURRENT) {
		to_add = VM_LOCKED;
		if (flags & LOCKALL_ON_FAULT)
			to_add |= VM_LOCKONFAULT;
	}

	struct vm_area_struct *prev = nullptr;
	// Steps on from prev, which mlock_apply_area sets on failure too, because the old area pointer
	// may be gone after a merge.
	for (struct vm_area_struct *area = find_vma(mm, 0); area; area = find_vma(mm, prev->end)) {
		unsigned long newflags = (area->vm_flags & ~VM_LOCKED_MASK) | to_add;
		MA_STATE(mas, &mm->area_tree, area->start, area->start);
		// A failing area keeps its flags; the others still change.
		(void)mlock_apply_area(&mas, area, &prev, area->start, area->end, newflags);
		cond_resched();
	}
	return 0;
}

long sys_mlockall_entry(int flags)
{
	struct mm_struct *mm = current->mm;
	int err = 0;

	// LOCKALL_ON_FAULT modifies the other two and means nothing alone.
	if (!flags || flags == LOCKALL_ON_FAULT || (flags & ~(MCL_CURRENT | MCL_FUTURE | LOCKALL_ON_FAULT)))
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	// The whole address space is held against the limit, as everything present is about to be
	// locked.
	if ((flags & MCL_CURRENT) && mm->total_vm > locked_limit_pages() && !capable(CAP_IPC_LOCK))
		err = -ENOMEM;
	else
		err = mlock_apply_all(flags);
	up_write(&mm->mmap_lock);
	// The result is ignored: the areas are marked locked even if some pages could not be faulted
	// in.
	if (!err && (flags & MCL_CURRENT))
		(void)mm_populate_range(0, TASK_SIZE);
	return err;
}

long sys_munlockall_entry(void)
{
	struct mm_struct *mm = current->mm;

	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	int err = mlock_apply_all(0);
	up_write(&mm->mmap_lock);
	return err;
}

long sys_mlock(struct pt_regs *regs) { return sys_mlock_entry(regs->gpr[3], regs->gpr[4]); }
long sys_munlock(struct pt_regs *regs) { return sys_munlock_entry(regs->gpr[3], regs->gpr[4]); }
long sys_mlockall(struct pt_regs *regs) { return sys_mlockall_entry((int)regs->gpr[3]); }
long sys_munlockall(struct pt_regs *regs)
{
	(void)regs;
	return sys_munlockall_entry();
}
long sys_mlock2(struct pt_regs *regs) { return sys_mlock2_entry(regs->gpr[3], regs->gpr[4], (int)regs->gpr[5]); }

/* ---- Shared memory ----------------------------------------------------------- */

bool shm_lock_charge_user(size_t size, struct ucounts *ucounts)
{
	// Rounded up, so a single byte is charged as one page; the uncharge repeats the same rounding
	// and must get the same size.
	long pages = (long)(PAGE_ALIGN(size) >> PAGE_SHIFT);
	unsigned long limit = locked_limit_pages();
	// Charged first and checked after, so that concurrent callers can't pass the check on the same
	// old value; the refusals below take the charge back.
	long memlock = ucounts_inc_rlimit(ucounts, UCOUNT_RLIMIT_MEMLOCK, pages);

	// LONG_MAX means a level overflowed.
	if ((memlock == LONG_MAX || (unsigned long)memlock > limit) && !capable(CAP_IPC_LOCK)) {
		ucounts_dec_rlimit(ucounts, UCOUNT_RLIMIT_MEMLOCK, pages);
		return false;
	}
	// The reference keeps the counts alive until shm_lock_uncharge_user drops it.
	if (!ucounts_get(ucounts)) {
		ucounts_dec_rlimit(ucounts, UCOUNT_RLIMIT_MEMLOCK, pages);
		return false;
	}
	return true;
}

void shm_lock_uncharge_user(size_t size, struct ucounts *ucounts)
{
	ucounts_dec_rlimit(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)(PAGE_ALIGN(size) >> PAGE_SHIFT));
	ucounts_put(ucounts);
}
