// User memory behind the page tables: faults that fill entries (anonymous
// pages, the zero page, pages of an area's fault operation, copy-on-write
// and swap-style entries), the batched removal of entries with the TLB
// gather, freeing of page-table pages, copying tables at fork, inserting
// driver pages and raw frames, and reaching another space's memory.
#include <zelvo/errno.h>
#include <zelvo/gup.h>
#include <zelvo/irqflags.h>
#include <zelvo/mm.h>
#include <zelvo/memcontrol.h>
#include <zelvo/bug.h>
#include <zelvo/fs.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/pagemap.h>
#include <zelvo/vmstat.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmstat.h>
#include <arch/layout.h>
#include <arch/pgtable.h>
#include <arch/tlbflush.h>
#include <arch/cacheflush.h>
#include <zelvo/init.h>
#include <zelvo/pgtable.h>
#include <zelvo/io.h>
#include <zelvo/mman.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched/task.h>
#include <zelvo/debugfs.h>
#include <zelvo/init.h>

// Cleared by "norandmaps": address-space layouts are not randomised.
int randomize_va_space = 2;

// The argument text is not read: the presence of the word is enough to turn randomisation off.
static int randomize_va_space_setup(char *str)
{
	randomize_va_space = 0;
	return 1;
}
boot_switch(norandmaps, randomize_va_space_setup);

/* ---- Resident-page counters ---------------------------------------------- */

static void mm_counter_add(struct mm_struct *mm, int member, long value)
{
	unsigned long flags;

	local_irq_save(flags);
	atomic_long_add(value, &mm->rss_counters[member]);
	local_irq_restore(flags);
}

// A folio must fall under the same counter when it is mapped and when it is unmapped, or the
// resident counts drift. Swap-backed folios that are not anonymous count as shared memory, the
// rest as file pages.
static int folio_mm_counter(struct folio *folio)
{
	if (folio_test_anon(folio))
		return MM_ANONPAGES;
	return page_flag_test(&folio->page, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

static unsigned long mm_resident_pages(struct mm_struct *mm)
{
	return (unsigned long)(atomic_long_read(&mm->rss_counters[MM_FILEPAGES]) +
			       atomic_long_read(&mm->rss_counters[MM_ANONPAGES]) +
			       atomic_long_read(&mm->rss_counters[MM_SHMEMPAGES]));
}

// The peak is raised on request and not with each added page, so it has to be sampled before
// counts fall. zap_area_range does this ahead of its unmapping.
void mm_rss_peak_update(struct mm_struct *mm)
{
	unsigned long rss = mm_resident_pages(mm);

	if (rss > mm->rss_peak)
		mm->rss_peak = rss;
}

// Applies the changes a table walk has summed up, so a walk over many entries costs at most one
// atomic operation per counter.
static void mm_counters_add(struct mm_struct *mm, const long *deltas)
{
	unsigned long flags;

	local_irq_save(flags);
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		if (deltas[i])
			atomic_long_add(deltas[i], &mm->rss_counters[i]);
	local_irq_restore(flags);
}

/* ---- The TLB gather ------------------------------------------------------ */

// Table pages wait for a grace period here, so lock-free walkers never see
// a freed table.
struct mmu_table_batch {
	struct rcu_head rcu;
	unsigned int count;
	pte_t *tables[MMU_GATHER_TABLE_SLOTS];
};
// The batch comes from __get_free_page and goes back through free_page, so the header and its
// slots must fill exactly one page.
static_assert(sizeof(struct mmu_table_batch) == PAGE_SIZE, "a table batch is one page");

// An empty range starts at the top and ends at 0, so the first mmu_gather_widen sets both bounds
// by min and max. Widening by 0x1000 at 0x5000 gives 0x5000 to 0x6000. A full-space gather keeps
// ~0UL in both, as widening skips it.
static void mmu_gather_range_reset(struct mmu_gather *tlb)
{
	if (tlb->fullmm) {
		tlb->start = tlb->end = ~0UL;
	} else {
		tlb->start = TASK_SIZE;
		tlb->end = 0;
	}
	tlb->freed_tables = tlb->cleared_ptes = tlb->cleared_pmds = tlb->cleared_puds = tlb->cleared_p4ds = 0;
}

// Begins with the built-in batch, so the first pages can be gathered without an allocation. The
// pending count raised here is dropped in mmu_gather_finish; each begin therefore needs its
// finish, or later gathers on this space would keep taking the full-flush path.
static void mmu_gather_init(struct mmu_gather *tlb, struct mm_struct *mm, bool fullmm)
{
	*tlb = {};
	tlb->mm = mm;
	tlb->fullmm = fullmm;
	tlb->active = &tlb->local;
	tlb->local.capacity = MMU_GATHER_BUNDLE;
	mmu_gather_range_reset(tlb);
	atomic_inc(&mm->tlb_flush_pending);
}

void mmu_gather_begin(struct mmu_gather *tlb, struct mm_struct *mm) { mmu_gather_init(tlb, mm, false); }
void mmu_gather_begin_full(struct mmu_gather *tlb, struct mm_struct *mm) { mmu_gather_init(tlb, mm, true); }

static void mmu_gather_widen(struct mmu_gather *tlb, unsigned long address, unsigned long size)
{
	if (tlb->fullmm)
		return;
	tlb->start = min(tlb->start, address);
	tlb->end = max(tlb->end, address + size);
}

// The slots lie directly behind the batch header. For a batch made from a page they fill the rest
// of the page; for the built-in one, the room for MMU_GATHER_BUNDLE slots has to follow the local
// member in the gather.
static struct page **batch_slots(struct mmu_gather_batch *batch) { return (struct page **)(batch + 1); }

// Stores the page first and then says whether room is left. True means that the gather is full and
// must be flushed before the next add; the page just passed is already held, so the caller must
// step past its entry and not add it again.
bool mmu_gather_add_page(struct mmu_gather *tlb, struct page *page, unsigned int size)
{
	struct mmu_gather_batch *batch = tlb->active;

	(void)size;
	batch_slots(batch)[batch->count++] = page;
	if (batch->count < batch->capacity)
		return false;
	// Batches chained by an earlier round stay linked after a flush with their counts at zero, so
	// they are used again before a new one is allocated.
	if (batch->next) {
		tlb->active = batch->next;
		return false;
	}
	if (tlb->batch_count == MMU_GATHER_MAX_BATCHES)
		return true;
	// The unmap path calls this with the page-table lock held, so the allocation must not sleep.
	// Failure is harmless: the caller flushes and goes on with the batches it has.
	auto *next = (struct mmu_gather_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
	if (!next)
		return true;
	tlb->batch_count++;
	next->next = nullptr;
	next->count = 0;
	next->capacity = MMU_GATHER_BATCH_SLOTS;
	batch->next = next;
	tlb->active = next;
	return false;
}

// Runs after the grace period, when no lock-free walker can still be inside one of these tables.
// The batch page itself goes last, since it holds the list.
static void table_batch_free_rcu(struct rcu_head *head)
{
	auto *batch = container_of(head, struct mmu_table_batch, rcu);

	for (unsigned int i = 0; i < batch->count; i++)
		pte_fragment_free(batch->tables[i], 0);
	free_page((unsigned long)batch);
}

// Once passed to call_rcu the batch belongs to the callback. The pointer is cleared so that the
// next table starts a fresh batch and does not write into one that may be freed.
static void mmu_gather_tables_to_rcu(struct mmu_gather *tlb)
{
	if (tlb->table_batch && tlb->table_batch->count) {
		call_rcu(&tlb->table_batch->rcu, table_batch_free_rcu);
		tlb->table_batch = nullptr;
	}
}

// The caller has already cleared the directory entry that led to the table. Full batches are sent
// off at once, so a batch stored in the gather has at least one free slot on entry.
void mmu_gather_add_table(struct mmu_gather *tlb, pte_t *table)
{
	if (!tlb->table_batch) {
		tlb->table_batch = (struct mmu_table_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
		if (!tlb->table_batch) {
			// No batch: the TLB must forget the table before it goes.
			tlb_flush(tlb);
			pte_fragment_free(table, 0);
			return;
		}
		tlb->table_batch->count = 0;
	}
	tlb->table_batch->tables[tlb->table_batch->count++] = table;
	if (tlb->table_batch->count == MMU_GATHER_TABLE_SLOTS)
		mmu_gather_tables_to_rcu(tlb);
}

// A gather that cleared nothing needs no flush. After a flush the range is emptied, so that later
// entries do not drag the old addresses into the next one.
static void mmu_gather_flush_tlb(struct mmu_gather *tlb)
{
	if (!(tlb->freed_tables || tlb->cleared_ptes || tlb->cleared_pmds || tlb->cleared_puds || tlb->cleared_p4ds))
		return;
	tlb_flush(tlb);
	mmu_gather_range_reset(tlb);
}

// Gathered pages drop their references in chunks, offering the processor
// between chunks.
static void mmu_gather_release_pages(struct mmu_gather *tlb)
{
	// Batches fill in list order, so the first empty one ends the walk. Their pages are kept for
	// the next round; mmu_gather_finish frees them.
	for (struct mmu_gather_batch *batch = &tlb->local; batch && batch->count; batch = batch->next) {
		struct page **slots = batch_slots(batch);

		for (unsigned int done = 0; done < batch->count;) {
			unsigned int chunk = min(batch->count - done, 512u);

			for (unsigned int i = 0; i < chunk; i++)
				put_page(slots[done + i]);
			done += chunk;
			cond_resched();
		}
		batch->count = 0;
	}
	tlb->active = &tlb->local;
}

// The order matters. While a stale translation remains, another thread can still reach a gathered
// page, so the TLB forgets the entries before the tables are handed to RCU and before the pages
// lose their references and can be reused. It may reschedule, so no spinlock may be held.
void mmu_gather_flush(struct mmu_gather *tlb)
{
	mmu_gather_flush_tlb(tlb);
	mmu_gather_tables_to_rcu(tlb);
	mmu_gather_release_pages(tlb);
}

// Ends the gather: flushes what is left, frees the chained batch pages and lowers the pending
// count last, so that overlapping gathers see this one until its flush is done.
void mmu_gather_finish(struct mmu_gather *tlb)
{
	// Another gather may have cleared entries whose flush is still to come.
	if (atomic_read(&tlb->mm->tlb_flush_pending) > 1) {
		tlb->fullmm = 1;
		// Setting this mark makes the flush happen even if this gather cleared nothing itself;
		// without it mmu_gather_flush_tlb would return early and the other gather's stale entries
		// could outlive this call.
		tlb->freed_tables = 1;
		tlb->start = tlb->end = ~0UL;
	}
	mmu_gather_flush(tlb);
	for (struct mmu_gather_batch *batch = tlb->local.next, *next; batch; batch = next) {
		next = batch->next;
		free_page((unsigned long)batch);
	}
	tlb->local.next = nullptr;
	atomic_dec(&tlb->mm->tlb_flush_pending);
}

static void mmu_gather_page_size(struct mmu_gather *tlb)
{
	if (tlb->page_size && tlb->page_size != PAGE_SIZE && !tlb->fullmm && !tlb->need_flush_all)
		mmu_gather_flush(tlb);
	tlb->page_size = PAGE_SIZE;
}

/* ---- Removing entries ---------------------------------------------------- */

static bool area_skips_accessed_mark(struct vm_area_struct *area)
{
	// For areas with a sequential or random read hint, and files opened for no reuse, an accessed
	// bit is dropped at unmap and not carried over to the folio as a sign of use.
	return (area->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) || (area->file && (area->file->f_mode & FMODE_NOREUSE));
}

// Clears the entries of one table's part of [addr, end); returns where it
// stopped (end when done).
static unsigned long unmap_table_range(struct mmu_gather *tlb, struct vm_area_struct *area, pmd_t *pmd,
				       unsigned long addr, unsigned long end, const struct unmap_selector *sel)
{
	struct mm_struct *mm = area->mm;
	// With a selector that does not ask for private pages, anonymous folios, swap entries and
	// poison markers stay; dropping them would lose data that exists nowhere in the file.
	bool keep_private = sel && !sel->also_private;
	long deltas[NR_MM_COUNTERS] = {};
	bool force_flush = false;
	spinlock_t *ptl;
	pte_t *pte = pte_map_lock(mm, pmd, addr, &ptl);

	if (!pte)
		return end;
	for (; addr < end; addr += PAGE_SIZE, pte++) {
		pte_t entry = *pte;

		if (pte_none(entry))
			continue;
		// The break leaves addr at an entry not yet handled. The caller sees a value below its
		// end, reschedules and calls again from there.
		if (need_resched())
			break;
		if (pte_present(entry)) {
			// No page means a frame without counting, such as the zero page or a raw device frame:
			// its entry is cleared below, but no counter, reverse mapping or reference changes.
			struct page *page = area_normal_page(area, addr, entry);

			if (sel && sel->only_folio && (!page || page_folio(page) != sel->only_folio))
				continue;
			if (keep_private && page && folio_test_anon(page_folio(page)))
				continue;
			*pte = 0;
			mmu_gather_widen(tlb, addr, PAGE_SIZE);
			tlb->cleared_ptes = 1;
			if (!page)
				continue;
			struct folio *folio = page_folio(page);
			if (!folio_test_anon(folio)) {
				// The entry was the last place that knew of writes and reads through this mapping,
				// so its bits move to the folio before the reference goes. Losing the dirty bit
				// here would lose file data.
				if (entry & PTE_DIRTY)
					page_flag_set(&folio->page, PG_dirty);
				if ((entry & PTE_ACCESSED) && !area_skips_accessed_mark(area))
					page_flag_set(&folio->page, PG_referenced);
			}
			deltas[folio_mm_counter(folio)]--;
			rmap_remove_page(page, area, false);
			// The raw count is -1 for a page with no mapping, so a value below that means more
			// removals than mappings.
			if (page_mapcount_raw(page) < -1)
				report_bad_page_map(area, addr, entry, page);
			// The entry's reference passes to the gather, which drops it after the TLB flush. When
			// the gather is full, addr moves past this entry first, because it is already cleared
			// and its page stored.
			if (mmu_gather_add_page(tlb, page, PAGE_SIZE)) {
				force_flush = true;
				addr += PAGE_SIZE;
				break;
			}
			continue;
		}
		swp_entry_t swp = pte_to_swp_entry(entry);
		unsigned int type = swp_type(swp);
		if (type < MAX_SWAPFILES) {
			if (keep_private)
				continue;
			deltas[MM_SWAPENTS]--;
			if (!swap_free_entry_and_cache(swp))
				report_bad_page_map(area, addr, entry, nullptr);
		} else if (is_migration_entry(swp)) {
			// A migration entry still counts as resident, so the counter falls, but no reverse
			// mapping or page reference is dropped here. The folio must be locked for as long as
			// such entries point to it.
			struct page *page = pfn_to_page(swp_offset_pfn(swp));
			struct folio *folio = page_folio(page);

			BUG_ON(!page_flag_test(&folio->page, PG_locked));
			if (keep_private && folio_test_anon(folio))
				continue;
			deltas[folio_mm_counter(folio)]--;
		} else {
			bool poisoned = swp_offset(swp) == PTE_MARKER_POISONED;

			if (poisoned && keep_private)
				continue;
			WARN_ON_ONCE(!poisoned);
		}
		*pte = 0;
	}
	// The counters change before the table lock is released, so whoever takes the lock next finds
	// entries and counts in step.
	mm_counters_add(mm, deltas);
	pte_unmap_unlock(pte, ptl);
	// Flushing waits until the table lock is gone, as releasing the pages may reschedule.
	if (force_flush)
		mmu_gather_flush(tlb);
	return addr;
}

void unmap_area_page_range(struct mmu_gather *tlb, struct vm_area_struct *area, unsigned long start,
			   unsigned long end, const struct unmap_selector *sel)
{
	BUG_ON(start >= end);
	if (!tlb->fullmm) {
		tlb->area_exec = !!(area->vm_flags & VM_EXEC);
		tlb->area_pfn = !!(area->vm_flags & (VM_PFNMAP | VM_MIXEDMAP));
	}
	for (unsigned long addr = start; addr < end;) {
		// The end of the part that one directory entry covers. In the topmost part the sum wraps
		// to 0, which the test below turns into end.
		unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		pmd_t *pmd = pmd_offset_of(area->mm, addr);

		if (!next || next > end)
			next = end;
		// Repeats until the table's part is done: unmap_table_range may stop early for a
		// reschedule or a full gather. The directory entry is read again each time round.
		while (addr < next && !pgd_none(*pmd)) {
			mmu_gather_page_size(tlb);
			addr = unmap_table_range(tlb, area, pmd, addr, next, sel);
			if (addr < next)
				cond_resched();
		}
		addr = next;
		cond_resched();
	}
	// Raw frames are not held by the gather, so nothing would keep them from being reused until a
	// later flush. The TLB forgets them before this returns.
	if (!tlb->fullmm && tlb->area_pfn && tlb->cleared_ptes)
		mmu_gather_flush_tlb(tlb);
}

// Starts at the given area and follows the tree up to tree_end. Each area is clipped to [start,
// end), so the first and last may be unmapped in part, and the areas themselves stay in the tree.
void unmap_areas(struct mmu_gather *tlb, struct maple_tree *areas, struct vm_area_struct *first, unsigned long start,
		 unsigned long end, unsigned long tree_end)
{
	unsigned long index = first->start;

	for (struct vm_area_struct *area = first; area && area->start < end;
	     area = (struct vm_area_struct *)mt_find_after(areas, &index, tree_end - 1)) {
		unsigned long s = max(start, area->start), e = min(end, area->end);

		if (s < e)
			unmap_area_page_range(tlb, area, s, e, nullptr);
		index = area->end;
	}
}

// Clips the range to the area and runs one complete gather over it, so on return the TLB is
// flushed and the pages released. A range outside the area clears nothing.
void zap_area_range(struct vm_area_struct *area, unsigned long address, unsigned long size,
		    const struct unmap_selector *sel)
{
	unsigned long s = max(address, area->start), e = min(address + size, area->end);
	struct mmu_gather tlb;

	lru_drain_local();
	mmu_gather_begin(&tlb, area->mm);
	mm_rss_peak_update(area->mm);
	if (s < e)
		unmap_area_page_range(&tlb, area, s, e, sel);
	mmu_gather_finish(&tlb);
}

// Meant for raw-frame areas: a range that is not wholly inside the area, or an area of another
// kind, is silently left alone.
void zap_vma_ptes(struct vm_area_struct *area, unsigned long address, unsigned long size)
{
	if (!(area->vm_flags & VM_PFNMAP) || address < area->start || address + size > area->end)
		return;
	zap_area_range(area, address, size, nullptr);
}

void unmap_mapping_pages(struct address_space *mapping, unsigned long first, unsigned long nr, bool even_cows)
{
	unsigned long last = first + nr - 1;
	struct unmap_selector sel = { nullptr, even_cows };

	// An nr of 0 gives a last page below first and means up to the end of the file. The same test
	// catches a sum that wraps.
	if (last < first)
		last = ULONG_MAX;
	down_read(&mapping->i_mmap_rwsem);
	for (struct vm_area_struct *area = area_file_tree_first(&mapping->i_mmap, first, last); area;
	     area = area_file_tree_next(area, first, last)) {
		// Turns file pages into addresses. For an area that maps 8 pages from file page 10, a
		// request for pages 12 to 13 gives s = 12 and e = 13: two pages, beginning two pages into
		// the area.
		unsigned long a_first = area->page_offset, a_last = a_first + vma_pages(area) - 1;
		unsigned long s = max(first, a_first), e = min(last, a_last);

		zap_area_range(area, area->start + ((s - a_first) << PAGE_SHIFT), (e - s + 1) << PAGE_SHIFT, &sel);
	}
	up_read(&mapping->i_mmap_rwsem);
}

void unmap_mapping_range(struct address_space *mapping, loff_t start, loff_t length, bool even_cows)
{
	// Computed in 64 bits, since a file offset can be wider than an unsigned long, and a page
	// number cut short would unmap the wrong part.
	u64 first = (u64)start >> PAGE_SHIFT;
	u64 nr = ((u64)length + PAGE_SIZE - 1) >> PAGE_SHIFT;
	u64 end = ((u64)start + (u64)length + PAGE_SIZE - 1) >> PAGE_SHIFT;

	// An end past the offset space means: to its end.
	if (end > ULONG_MAX || end < first)
		nr = 0;
	unmap_mapping_pages(mapping, (unsigned long)first, (unsigned long)nr, even_cows);
}

void folio_unmap_from_mappings(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);
	unsigned long first = folio->page.index, last = first + folio_nr_pages(folio) - 1;
	// The folio test applies to present entries alone. Leaving private pages out as well keeps the
	// swap entries and poison markers that lie in the same range.
	struct unmap_selector sel = { folio, false };

	if (!mapping)
		return;
	down_read(&mapping->i_mmap_rwsem);
	for (struct vm_area_struct *area = area_file_tree_first(&mapping->i_mmap, first, last); area;
	     area = area_file_tree_next(area, first, last)) {
		unsigned long s = max(first, area->page_offset);
		unsigned long e = min(last, area->page_offset + vma_pages(area) - 1);

		zap_area_range(area, area->start + ((s - area->page_offset) << PAGE_SHIFT), (e - s + 1) << PAGE_SHIFT,
			       &sel);
	}
	up_read(&mapping->i_mmap_rwsem);
}

/* ---- Freeing page-table pages -------------------------------------------- */

void free_page_tables_range(struct mmu_gather *tlb, unsigned long start, unsigned long end, unsigned long floor,
			    unsigned long ceiling)
{
	// Tables are freed in whole PGDIR_SIZE units. With 4 MiB units, start 0x00c02000 rounds down
	// to 0x00c00000; a floor of 0x00c01000 lies above that, so the unit is shared with something
	// below and start moves up to 0x01000000. A sum of 0 means it ran off the top.
	start &= ~(PGDIR_SIZE - 1);
	if (start < floor) {
		start += PGDIR_SIZE;
		if (!start)
			return;
	}
	// A ceiling of 0 means no limit: ceiling - 1 then wraps to the highest address and the test
	// against end lets everything through.
	if (ceiling) {
		ceiling &= ~(PGDIR_SIZE - 1);
		if (!ceiling)
			return;
	}
	// A unit the ceiling reaches into is shared with what lies above.
	if (end - 1 > ceiling - 1)
		end -= PGDIR_SIZE;
	// After both adjustments nothing may be left. Comparing with end - 1 also works when end is 0,
	// meaning the top of the address space.
	if (start > end - 1)
		return;
	mmu_gather_page_size(tlb);
	for (unsigned long addr = start; addr - 1 < end - 1; addr += PGDIR_SIZE) {
		pmd_t *pmd = pmd_offset_of(tlb->mm, addr);

		if (!*pmd)
			goto next;
		if (pmd_bad(*pmd)) {
			pgtable_clear_bad_entry(pmd);
			goto next;
		}
		{
			pte_t *table = pgd_page_table(*pmd);

			*pmd = 0;
			// Clearing the directory entry comes first, so that no new walk finds the table. These
			// marks then make the gather flush even if no page entry was cleared, since the
			// processor may have cached the path to the table.
			tlb->freed_tables = 1;
			tlb->cleared_pmds = 1;
			mmu_gather_widen(tlb, addr, PAGE_SIZE);
			mmu_gather_add_table(tlb, table);
			atomic_long_sub(PAGE_SIZE, &tlb->mm->page_table_bytes);
		}
next:
		// At the top of the address space the next step would wrap to 0 and begin again at the
		// bottom.
		if (addr + PGDIR_SIZE < addr)
			break;
	}
}

void free_area_page_tables(struct mmu_gather *tlb, struct maple_tree *areas, struct vm_area_struct *first,
			   unsigned long floor, unsigned long ceiling)
{
	unsigned long index = first->start;
	struct vm_area_struct *area = first;

	while (area) {
		unsigned long start = area->start, end;
		struct vm_area_struct *next;

		for (;;) {
			// The area leaves the reverse mappings before its tables are freed, so a walk from a
			// page or a file can no longer reach tables that are about to go.
			anon_vma_unlink_area(area);
			if (area->file)
				area_file_unlink(area);
			end = area->end;
			index = area->end;
			next = (struct vm_area_struct *)mt_find_after(areas, &index, ULONG_MAX);
			// Areas close together share their teardown pass.
			if (!next || next->start > end + PGDIR_SIZE)
				break;
			area = next;
		}
		// The next area's start is the ceiling, so a unit shared with it survives this pass. The
		// floor stays the original one, which lets the next pass round down into that shared unit
		// and free it.
		free_page_tables_range(tlb, start, end, floor, next ? next->start : ceiling);
		area = next;
	}
}

/* ---- Copying page tables at fork ----------------------------------------- */

static bool page_maybe_pinned(struct folio *folio)
{
	if (folio_test_large(folio))
		return atomic_read(folio_pincount_ptr(folio)) > 0;
	// Pins on a small folio are added to its ordinary reference count in large steps, so a folio
	// with very many plain references looks pinned too. The mistake costs fork an early copy and
	// nothing else.
	return page_ref_count(&folio->page) >= GUP_PIN_COUNTING_BIAS;
}

// Copies one parent table's part of [addr, end); returns where it stopped
// (end when done) or a negative error through *err.
static unsigned long copy_table_range(struct vm_area_struct *dst, struct vm_area_struct *src, pmd_t *dst_pmd,
				      pmd_t *src_pmd, unsigned long addr, unsigned long end, struct page **prealloc,
				      bool *need_page, swp_entry_t *cont_entry)
{
	struct mm_struct *dst_mm = dst->mm, *src_mm = src->mm;
	bool cow = area_is_cow(src);
	long deltas[NR_MM_COUNTERS] = {};
	// Measures work between reschedule checks: an empty entry costs 1 and a filled one 8, so the
	// check comes after 32 empty entries or 4 filled ones.
	int progress = 0;
	spinlock_t *ptl;
	pte_t *src_pte = pte_map_lock(src_mm, src_pmd, addr, &ptl);
	pte_t *dst_pte = pte_offset_kernel(dst_pmd, addr);

	// One lock guards the tables of each space; the child is not yet
	// reachable, so the parent's lock covers the walk.
	for (; addr < end; addr += PAGE_SIZE, src_pte++, dst_pte++) {
		if (progress >= 32) {
			progress = 0;
			if (need_resched())
				break;
		}
		pte_t entry = *src_pte;

		if (pte_none(entry)) {
			progress++;
			continue;
		}
		progress += 8;
		if (!pte_present(entry)) {
			swp_entry_t swp = pte_to_swp_entry(entry);
			unsigned int type = swp_type(swp);

			if (type < MAX_SWAPFILES) {
				if (swap_entry_duplicate(swp) < 0) {
					// The count needs a continuation page: stop here, and
					// the caller adds one with a sleeping allocation.
					*cont_entry = swp;
					break;
				}
				// A space that holds swap entries must be on the list of such spaces. The child
				// joins next to its parent when it gets its first one.
				if (list_empty(&dst_mm->mm_list))
					list_add(&dst_mm->mm_list, &src_mm->mm_list);
				// Parent and child now share the slot, so neither may take the page as its own
				// when it is read back. The mark is removed from the parent's entry and from the
				// copy.
				if (pte_swp_exclusive(entry)) {
					entry &= ~(pte_t)PTE_RW;
					*src_pte = entry;
				}
				deltas[MM_SWAPENTS]++;
			} else if (is_migration_entry(swp)) {
				struct folio *folio = page_folio(pfn_to_page(swp_offset_pfn(swp)));

				deltas[folio_mm_counter(folio)]++;
				// A writable migration entry would come back as a writable page in both spaces. In
				// a copy-on-write area both get the read kind; the type field in bits 3 to 7 is
				// replaced and the remaining bits are kept.
				if (cow && type != SWP_MIGRATION_READ) {
					pte_t marks = entry & ~(pte_t)(0x1f << 3);

					entry = marks | ((pte_t)SWP_MIGRATION_READ << 3);
					*src_pte = entry;
				}
			} else {
				// Only a poisoned marker goes with the child.
				if (swp_offset(swp) != PTE_MARKER_POISONED)
					continue;
				entry = make_poisoned_marker_pte();
			}
			*dst_pte = entry;
			continue;
		}
		struct page *page = area_normal_page(src, addr, entry);
		if (page) {
			struct folio *folio = page_folio(page);

			if (folio_test_anon(folio)) {
				// A shared page would be copied at the next write, and the parent could then move
				// to a new page while a device still uses the old one. Exclusive pages that may be
				// pinned therefore stay with the parent.
				if (page_flag_test(page, PG_anon_exclusive) && (src_mm->mm_flags & (1UL << MMF_HAS_PINNED)) &&
				    page_maybe_pinned(folio)) {
					// The parent may be doing I/O into the page: the child gets its own copy now.
					if (!*prealloc) {
						*need_page = true;
						// An allocation could sleep and the table lock is held, so the walk stops
						// at this entry. The caller allocates and charges a page, and the next
						// call resumes here.
						break;
					}
					struct page *copy = *prealloc;

					*prealloc = nullptr;
					copy_user_page(page_address(copy), page_address(page), addr, copy);
					page_flag_set(copy, PG_uptodate);
					rmap_add_new_anon_folio(page_folio(copy), dst, addr);
					folio_add_lru_for_area(page_folio(copy), dst);
					deltas[MM_ANONPAGES]++;
					// The entry is marked dirty because the copy exists in memory alone.
					pte_t child = ((pte_t)page_to_pfn(copy) << PAGE_SHIFT) | dst->page_prot | PTE_DIRTY;
					if (dst->vm_flags & VM_WRITE)
						child |= PTE_RW;
					*dst_pte = child;
					continue;
				}
				get_page(page);
				// From here on two spaces map the page. Without clearing the mark,
				// fault_write_protected would reuse the page in place and one process would see
				// the other's writes.
				page_flag_clear(page, PG_anon_exclusive);
				atomic_inc(&page->mapcount);
				deltas[MM_ANONPAGES]++;
			} else {
				get_page(page);
				atomic_inc(&page->mapcount);
				deltas[folio_mm_counter(folio)]++;
			}
		}
		// The write bit goes from the parent's entry as well as the child's, so the first write on
		// either side faults and gets its own copy. The caller flushes the parent's TLB
		// afterwards.
		if (cow && (entry & PTE_RW)) {
			entry &= ~(pte_t)PTE_RW;
			*src_pte = entry;
		}
		// In a shared area the parent's entry still carries the dirty state, so the child's starts
		// clean. The accessed bit is dropped for the child in both cases, as it has touched
		// nothing yet.
		if (src->vm_flags & VM_SHARED)
			entry &= ~(pte_t)PTE_DIRTY;
		*dst_pte = entry & ~(pte_t)PTE_ACCESSED;
	}
	spin_unlock(ptl);
	mm_counters_add(dst_mm, deltas);
	return addr;
}

int fork_copy_page_tables(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct page *prealloc = nullptr;
	bool cow = area_is_cow(src);
	int ret = 0;

	// An ordinary area without private pages can be filled again by faults in the child, so
	// copying is skipped. Raw-frame and mixed areas are copied, as a fault might not be able to
	// rebuild their entries.
	if (!(src->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !src->anon_vma)
		return 0;
	// The count is odd while the parent's entries are losing their write bits and even again after
	// the second step below. A lock-free reader that finds it odd or changed can tell that its
	// view may be stale.
	if (cow)
		src->mm->write_protect_seq++;
	for (unsigned long addr = src->start; addr < src->end;) {
		unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		pmd_t *src_pmd = pmd_offset_of(src->mm, addr), *dst_pmd = pmd_offset_of(dst->mm, addr);

		if (!next || next > src->end)
			next = src->end;
		if (pgd_none(*src_pmd)) {
			addr = next;
			continue;
		}
		if (pmd_bad(*src_pmd)) {
			pgtable_clear_bad_entry(src_pmd);
			addr = next;
			continue;
		}
		if (pgd_none(*dst_pmd) && pte_table_alloc(dst->mm, dst_pmd)) {
			ret = -ENOMEM;
			break;
		}
		// copy_table_range returns early for three reasons: a swap count that needs another page,
		// a pinned page that needs a copy, or a reschedule. Each is dealt with here without the
		// table lock, and the walk goes on at the address where it stopped.
		while (addr < next) {
			bool need_page = false;
			swp_entry_t cont_entry = { 0 };

			addr = copy_table_range(dst, src, dst_pmd, src_pmd, addr, next, &prealloc, &need_page,
						&cont_entry);
			if (cont_entry.val) {
				if (swap_add_count_continuation(cont_entry, GFP_KERNEL) < 0) {
					ret = -ENOMEM;
					goto out;
				}
			} else if (need_page) {
				prealloc = alloc_page(GFP_HIGHUSER_MOVABLE);
				if (!prealloc) {
					ret = -ENOMEM;
					goto out;
				}
				// The child has no cgroup of its own until fork ends, and
				// then joins the parent's: charge the copy there.
				if (mem_cgroup_charge_folio(page_folio(prealloc), src->mm, GFP_KERNEL)) {
					put_page(prealloc);
					prealloc = nullptr;
					ret = -ENOMEM;
					goto out;
				}
			} else if (addr < next) {
				cond_resched();
			}
		}
		cond_resched();
	}
out:
	// A page is still here when the entry it was meant for changed before the retry. The parent's
	// flush below also runs after a failure, as some of its entries may already have lost their
	// write bit.
	if (prealloc)
		put_page(prealloc);
	if (cow) {
		src->mm->write_protect_seq++;
		// The parent's entries lost their write bit.
		local_flush_tlb_mm(src->mm);
	}
	return ret;
}

/* ---- Faults -------------------------------------------------------------- */

// Pages mapped around a read fault of an area with a map_pages operation.
static unsigned long fault_around_pages = 16;

unsigned long fault_around_bytes_get(void) { return fault_around_pages << PAGE_SHIFT; }

// Stores a power of two, which fault_around needs for its mask, rounding down. With 4 KiB pages,
// 0xb000 bytes are 11 pages and become 8. Less than one page becomes 1, which switches the mapping
// of neighbours off in fault_read.
int fault_around_bytes_set(u64 value)
{
	if ((value >> 32) || value > 0x400fff)
		return -EINVAL;
	unsigned long pages = (unsigned long)value >> PAGE_SHIFT;

	fault_around_pages = pages ? 1UL << (31 - __builtin_clz(pages)) : 1;
	return 0;
}

static int fault_around_bytes_read(void *data, u64 *val)
{
	*val = fault_around_bytes_get();
	return 0;
}
static int fault_around_bytes_write(void *data, u64 val) { return fault_around_bytes_set(val); }
DEFINE_DEBUGFS_ATTRIBUTE(fault_around_bytes_fops, fault_around_bytes_read, fault_around_bytes_write, "%llu\n");

static int fault_around_debugfs(void)
{
	debugfs_create_file_unsafe("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops);
	return 0;
}
late_initcall(fault_around_debugfs);

// A space with this mark takes no new private pages: the fault paths that would map one answer
// FR_SIGBUS.
static bool mm_unstable(struct mm_struct *mm) { return mm->mm_flags & (1UL << MMF_UNSTABLE); }

// Whether the entry changed since the fault began.
static bool fault_entry_changed(struct vm_fault *vmf)
{
	// If an entry was read at the start, it must still be the same one; otherwise the slot was
	// empty then and must be empty now. Callers hold the table lock, or the answer could be
	// outdated at once.
	if (vmf->flags & FF_ENTRY_VALID)
		return *vmf->entry != vmf->entry_seen;
	return !pte_none(*vmf->entry);
}

// Fails when the table is no longer there. Callers then give up without an error, and the access
// faults again if it still has to.
static bool fault_map_entry_lock(struct vm_fault *vmf)
{
	vmf->entry = pte_map_lock(vmf->area->mm, vmf->dir_entry, vmf->address, &vmf->table_lock);
	return vmf->entry != nullptr;
}

static void fault_unmap_entry_unlock(struct vm_fault *vmf)
{
	pte_unmap_unlock(vmf->entry, vmf->table_lock);
	vmf->entry = nullptr;
}

// Null stands for a failed allocation as well as a refused charge; callers report both as FR_OOM.
// Without zero the page holds old contents, so the caller must overwrite it before mapping it.
static struct page *fault_new_anon_page(struct vm_fault *vmf, bool zero)
{
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);

	if (!page)
		return nullptr;
	// Charged before it is mapped: a cgroup at its limit fails the fault instead.
	if (mem_cgroup_charge_folio(page_folio(page), vmf->area->mm, GFP_KERNEL)) {
		put_page(page);
		return nullptr;
	}
	if (zero)
		clear_user_page(page_address(page), vmf->address, page);
	return page;
}

static vm_fault_t fault_anonymous(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;
	struct mm_struct *mm = area->mm;

	if (area->vm_flags & VM_SHARED)
		return FR_SIGBUS;
	if (pgd_none(*vmf->dir_entry) && pte_table_alloc(mm, vmf->dir_entry))
		return FR_OOM;
	if (!(vmf->flags & FF_WRITE)) {
		// Reading untouched memory maps the shared zero page without write permission. The special
		// bit keeps it out of the page counts, and the first write replaces it through fault_copy.
		pte_t entry = ((pte_t)zero_page_pfn() << PAGE_SHIFT) | area->page_prot | PTE_SPECIAL;

		if (!fault_map_entry_lock(vmf))
			return 0;
		vm_fault_t ret = 0;
		if (fault_entry_changed(vmf))
			;
		else if (mm_unstable(mm))
			ret = FR_SIGBUS;
		else
			set_ptes(mm, vmf->address, vmf->entry, entry, 1);
		fault_unmap_entry_unlock(vmf);
		return ret;
	}
	// This and the allocation below may sleep, so they come before the table lock. The entry is
	// then checked again under the lock.
	if (anon_vma_prepare_area(area))
		return FR_OOM;
	struct page *page = fault_new_anon_page(vmf, true);
	if (!page)
		return FR_OOM;
	page_flag_set(page, PG_uptodate);
	pte_t entry = ((pte_t)page_to_pfn(page) << PAGE_SHIFT) | area->page_prot;
	if (area->vm_flags & VM_WRITE)
		entry |= PTE_RW | PTE_DIRTY;
	if (!fault_map_entry_lock(vmf)) {
		put_page(page);
		return 0;
	}
	vm_fault_t ret = 0;
	// Another thread filled the entry first: the new page is dropped and 0 returned, as the access
	// can now succeed with that thread's page.
	if (fault_entry_changed(vmf)) {
		put_page(page);
	} else if (mm_unstable(mm)) {
		put_page(page);
		ret = FR_SIGBUS;
	} else {
		mm_counter_add(mm, MM_ANONPAGES, 1);
		// Counter, reverse mapping and LRU are set up under the lock before the entry becomes
		// visible, so nobody finds a mapped page without an owner.
		rmap_add_new_anon_folio(page_folio(page), area, vmf->address);
		folio_add_lru_for_area(page_folio(page), area);
		set_ptes(mm, vmf->address, vmf->entry, entry, 1);
	}
	fault_unmap_entry_unlock(vmf);
	return ret;
}

// Needs vmf->entry mapped and locked, and the slots empty. A write to a private area installs the
// copy as a new anonymous page; other cases add file mappings. The caller's page reference becomes
// the mapping's.
void fault_install_folio_ptes(struct vm_fault *vmf, struct folio *folio, struct page *page, unsigned int count,
			      unsigned long address)
{
	struct vm_area_struct *area = vmf->area;
	bool write = vmf->flags & FF_WRITE;
	pte_t entry = ((pte_t)page_to_pfn(page) << PAGE_SHIFT) | area->page_prot;

	if (write) {
		entry |= PTE_DIRTY;
		if (area->vm_flags & VM_WRITE)
			entry |= PTE_RW;
	}
	if (write && !(area->vm_flags & VM_SHARED)) {
		mm_counter_add(area->mm, MM_ANONPAGES, count);
		rmap_add_new_anon_folio(folio, area, address);
		folio_add_lru_for_area(folio, area);
	} else {
		mm_counter_add(area->mm, page_flag_test(&folio->page, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES,
			       count);
		rmap_add_file_pages(folio, page, count, area, false);
	}
	set_ptes(area->mm, address, vmf->entry, entry, count);
}

static vm_fault_t fault_finish_install(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;
	bool private_write = (vmf->flags & FF_WRITE) && !(area->vm_flags & VM_SHARED);
	struct page *page = private_write ? vmf->private_copy : vmf->page;

	if (!(area->vm_flags & VM_SHARED) && mm_unstable(area->mm))
		return FR_SIGBUS;
	// Uses the table allocated before the handler ran, so nothing has to be allocated while the
	// folio is locked. If another thread installed one meanwhile, the spare stays in
	// vmf->new_table and fault_missing_entry frees it.
	if (pgd_none(*vmf->dir_entry)) {
		if (vmf->new_table)
			pmd_install_table(area->mm, vmf->dir_entry, &vmf->new_table);
		else if (pte_table_alloc(area->mm, vmf->dir_entry))
			return FR_OOM;
	}
	if (!fault_map_entry_lock(vmf))
		return FR_NOPAGE;
	vm_fault_t ret = 0;
	if (fault_entry_changed(vmf))
		ret = FR_NOPAGE;
	else
		fault_install_folio_ptes(vmf, page_folio(page), page, 1, vmf->address);
	fault_unmap_entry_unlock(vmf);
	return ret;
}

// When none of the bits tested below is set, the handler has returned a referenced but unlocked
// page. It is locked here, so callers that get past the error, no-page and retry bits find it
// locked, unless the handler finished the copy itself.
static vm_fault_t fault_call_area_handler(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;

	if (pgd_none(*vmf->dir_entry) && !vmf->new_table) {
		vmf->new_table = pte_fragment_alloc(area->mm, 0);
		if (!vmf->new_table)
			return FR_OOM;
	}
	vm_fault_t ret = area->ops->fault(vmf);
	if (ret & (FR_ERROR | FR_NOPAGE | FR_RETRY | FR_DONE_COW | FR_LOCKED))
		return ret;
	folio_lock(page_folio(vmf->page));
	return ret;
}

static vm_fault_t fault_around(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;
	unsigned long n = fault_around_pages;
	unsigned long p = pte_index(vmf->address);
	unsigned long o = vmf->page_offset - area->page_offset;
	// Picks an aligned window that stays inside the area and inside one table. With n = 16, slot p
	// = 37, fault page o = 3 of a 10-page area: from = max(32, 34) = 34 and to = min(50, 44) = 44.
	// The handler gets file pages from 3 before the fault to 6 after it, the last one included.
	unsigned long from = max(p & ~(n - 1), p - min(p, o));
	unsigned long to = min(min(from + n, (unsigned long)PTRS_PER_PTE), p + vma_pages(area) - o);

	if (pgd_none(*vmf->dir_entry)) {
		vmf->new_table = pte_fragment_alloc(area->mm, 0);
		if (!vmf->new_table)
			return FR_OOM;
	}
	return area->ops->map_pages(vmf, vmf->page_offset - p + from, vmf->page_offset - p + to - 1);
}

static void fault_release_folio(struct vm_fault *vmf, bool unlock)
{
	struct folio *folio = page_folio(vmf->page);

	if (unlock)
		folio_unlock(folio);
	put_page(&folio->page);
}

static vm_fault_t fault_read(struct vm_fault *vmf)
{
	const struct vm_operations_struct *ops = vmf->area->ops;

	if (ops->map_pages && fault_around_pages > 1) {
		// Any result bit means that the neighbour mapping has settled the fault. With 0 the
		// faulting page was not among those found, and the slower handler has to bring it in.
		vm_fault_t ret = fault_around(vmf);
		if (ret)
			return ret;
	}
	vm_fault_t ret = fault_call_area_handler(vmf);
	if (ret & (FR_ERROR | FR_NOPAGE | FR_RETRY))
		return ret;
	ret |= fault_finish_install(vmf);
	folio_unlock(page_folio(vmf->page));
	// On success the handler's reference now belongs to the entry. In the other cases nothing was
	// mapped and it must be dropped here.
	if (ret & (FR_ERROR | FR_NOPAGE | FR_RETRY))
		put_page(vmf->page);
	return ret;
}

static vm_fault_t fault_cow(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;

	// The reverse-map anchor and the copy are made before the handler runs, so no allocation for
	// them is needed while the file's folio is locked.
	if (anon_vma_prepare_area(area))
		return FR_OOM;
	vmf->private_copy = fault_new_anon_page(vmf, false);
	if (!vmf->private_copy)
		return FR_OOM;
	vm_fault_t ret = fault_call_area_handler(vmf);
	if (ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)) {
		put_page(vmf->private_copy);
		return ret;
	}
	if (ret & FR_DONE_COW)
		return ret;
	copy_user_page(page_address(vmf->private_copy), page_address(vmf->page), vmf->address, vmf->private_copy);
	page_flag_set(vmf->private_copy, PG_uptodate);
	ret |= fault_finish_install(vmf);
	// The file's page served as the source of the copy and is released whatever the result. The
	// private copy is dropped just when it was not mapped.
	fault_release_folio(vmf, true);
	if (ret & (FR_ERROR | FR_NOPAGE | FR_RETRY))
		put_page(vmf->private_copy);
	return ret;
}

// Asks the file system to allow a write. The callback sees flags that hold the write request
// alone, and the old ones are put back after it. A result of 0 tells callers to drop the page and
// let the access fault again; success returns with the folio locked.
static vm_fault_t fault_call_mkwrite(struct vm_fault *vmf)
{
	unsigned int old_flags = vmf->flags;

	vmf->flags = FF_WRITE | FF_MKWRITE;
	vm_fault_t ret = vmf->area->ops->page_mkwrite(vmf);
	vmf->flags = old_flags;
	if (ret & (FR_ERROR | FR_NOPAGE))
		return ret;
	struct folio *folio = page_folio(vmf->page);
	if (!(ret & FR_LOCKED))
		folio_lock(folio);
	// The folio was unlocked for a while, and a truncation may have taken it out of the file.
	// Mapping it would let writes go to a page that belongs to no file.
	if (!folio->page.mapping) {
		folio_unlock(folio);
		return 0;
	}
	return ret | FR_LOCKED;
}

// The folio is locked on entry and unlocked on return.
static vm_fault_t fault_dirty_shared_folio(struct vm_fault *vmf)
{
	struct folio *folio = page_folio(vmf->page);
	bool newly_dirty = !page_flag_test(&folio->page, PG_dirty);

	page_flag_set(&folio->page, PG_dirty);
	folio_unlock(folio);
	(void)newly_dirty;
	// Dirty throttling comes with write-back; nothing waits here.
	return 0;
}

static vm_fault_t fault_shared(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;
	vm_fault_t ret = fault_call_area_handler(vmf);

	if (ret & (FR_ERROR | FR_NOPAGE | FR_RETRY))
		return ret;
	if (area->ops->page_mkwrite) {
		// The callback may need the folio lock itself, so it is entered unlocked.
		// fault_call_mkwrite hands the lock back on success, which fault_finish_install and the
		// dirty marking rely on.
		folio_unlock(page_folio(vmf->page));
		vm_fault_t tmp = fault_call_mkwrite(vmf);
		if (!tmp || (tmp & (FR_ERROR | FR_NOPAGE))) {
			put_page(vmf->page);
			return tmp;
		}
	}
	ret |= fault_finish_install(vmf);
	if (ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)) {
		fault_release_folio(vmf, true);
		return ret;
	}
	ret |= fault_dirty_shared_folio(vmf);
	return ret;
}

static vm_fault_t fault_missing_entry(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;
	vm_fault_t ret;

	if (!area->ops)
		return fault_anonymous(vmf);
	if (!area->ops->fault) {
		// With no handler there is nothing to fill the entry with. It is checked once more under
		// the lock, because a driver may have inserted it since the fault began; then the access
		// is simply repeated.
		if (pgd_none(*vmf->dir_entry) || !fault_map_entry_lock(vmf))
			return FR_SIGBUS;
		ret = pte_none(*vmf->entry) ? FR_SIGBUS : FR_NOPAGE;
		fault_unmap_entry_unlock(vmf);
		return ret;
	}
	if (!(vmf->flags & FF_WRITE))
		ret = fault_read(vmf);
	else if (!(area->vm_flags & VM_SHARED))
		ret = fault_cow(vmf);
	else
		ret = fault_shared(vmf);
	// A table allocated ahead and not installed is freed here, in one place for the three kinds of
	// fault.
	if (vmf->new_table) {
		pte_fragment_free(vmf->new_table, 0);
		vmf->new_table = nullptr;
	}
	return ret;
}

/* Write-protected entries: reuse the page in place or give the mapping a copy. */

static vm_fault_t fault_reuse(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;

	// A request to unshare asks that the page belong to this mapping, not that it be writable, so
	// the entry is left as it is. Either way the table lock held on entry is released.
	if (!(vmf->flags & FF_UNSHARE)) {
		pte_t entry = *vmf->entry | PTE_ACCESSED | PTE_DIRTY;

		if (area->vm_flags & VM_WRITE)
			entry |= PTE_RW;
		ptep_set_access_flags(area, vmf->address, vmf->entry, entry, 1);
		count_vm_event(PGREUSE);
	}
	fault_unmap_entry_unlock(vmf);
	return 0;
}

vm_fault_t fault_finish_mkwrite(struct vm_fault *vmf)
{
	WARN_ON_ONCE(!(vmf->area->vm_flags & (VM_SHARED | VM_MAYSHARE)));
	if (!fault_map_entry_lock(vmf))
		return FR_NOPAGE;
	// The lock was dropped for the driver's or file system's callback, so the entry must still be
	// the one that faulted; otherwise write permission could go to a different page.
	if (*vmf->entry != vmf->entry_seen) {
		fault_unmap_entry_unlock(vmf);
		return FR_NOPAGE;
	}
	return fault_reuse(vmf);
}

// Entered with the table lock held; the old page (if any) is referenced.
static vm_fault_t fault_copy(struct vm_fault *vmf, struct page *old)
{
	struct vm_area_struct *area = vmf->area;
	struct mm_struct *mm = area->mm;
	bool zero = pte_pfn(vmf->entry_seen) == zero_page_pfn() && (vmf->entry_seen & PTE_SPECIAL);
	struct page *page;

	// Once the lock is dropped another thread may unmap the page. The extra reference keeps it
	// alive as the source of the copy.
	if (old)
		get_page(old);
	fault_unmap_entry_unlock(vmf);
	if (anon_vma_prepare_area(area))
		goto oom;
	page = fault_new_anon_page(vmf, zero);
	if (!page)
		goto oom;
	if (!zero) {
		if (old) {
			copy_user_page(page_address(page), page_address(old), vmf->address, page);
		} else {
			// A raw frame: read it through the user mapping.
			if (copy_from_user(page_address(page), (const void __user *)vmf->address, PAGE_SIZE)) {
				WARN_ONCE(1, "a raw frame could not be copied at %lx\n", vmf->address);
				clear_user_page(page_address(page), vmf->address, page);
			}
		}
	}
	page_flag_set(page, PG_uptodate);
	if (!fault_map_entry_lock(vmf)) {
		put_page(page);
		goto out;
	}
	if (*vmf->entry != vmf->entry_seen) {
		fault_unmap_entry_unlock(vmf);
		put_page(page);
		goto out;
	}
	{
		struct folio *old_folio = old ? page_folio(old) : nullptr;
		pte_t entry = ((pte_t)page_to_pfn(page) << PAGE_SHIFT) | area->page_prot;

		// Replacing a file page moves one count from its kind to the anonymous one; replacing the
		// zero page or a raw frame adds one. An anonymous page replaced by another changes
		// nothing.
		if (old_folio && !folio_test_anon(old_folio)) {
			mm_counter_add(mm, folio_mm_counter(old_folio), -1);
			mm_counter_add(mm, MM_ANONPAGES, 1);
		} else if (!old_folio) {
			mm_counter_add(mm, MM_ANONPAGES, 1);
		}
		if (!(vmf->flags & FF_UNSHARE)) {
			entry |= PTE_DIRTY;
			if (area->vm_flags & VM_WRITE)
				entry |= PTE_RW;
		}
		// The old entry is cleared and flushed before the new one is set. Otherwise one processor
		// could write to the new page while another still reads the old one through its TLB.
		pte_get_and_clear_flush(area, vmf->address, vmf->entry);
		rmap_add_new_anon_folio(page_folio(page), area, vmf->address);
		folio_add_lru_for_area(page_folio(page), area);
		BUG_ON((vmf->flags & FF_UNSHARE) && (entry & PTE_RW));
		set_ptes(mm, vmf->address, vmf->entry, entry, 1);
		// The old page loses its mapping after the switch. Doing it earlier could make the page
		// look unshared to another process, which would then write to it while this mapping still
		// showed it.
		if (old)
			rmap_remove_page(old, area, false);
		fault_unmap_entry_unlock(vmf);
		// This drops the reference the old entry held; the one taken at the start of the function
		// goes at the end.
		if (old)
			put_page(old);
	}
out:
	if (old)
		put_page(old);
	return 0;
oom:
	if (old)
		put_page(old);
	return FR_OOM;
}

vm_fault_t fault_write_protected(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;
	// Entered with the table lock held, which each path releases. Shared areas get write
	// permission on the same page, after asking the driver or file system where it wants to be
	// asked; private ones reuse the page if nobody else has it and copy it otherwise.
	struct page *page = area_normal_page(area, vmf->address, vmf->entry_seen);

	if (area->vm_flags & (VM_SHARED | VM_MAYSHARE)) {
		if (!page) {
			if (area->ops && area->ops->pfn_mkwrite) {
				fault_unmap_entry_unlock(vmf);
				vmf->flags |= FF_MKWRITE;
				vm_fault_t ret = area->ops->pfn_mkwrite(vmf);
				if (ret & (FR_ERROR | FR_NOPAGE))
					return ret;
				return fault_finish_mkwrite(vmf);
			}
			return fault_reuse(vmf);
		}
		get_page(page);
		vmf->page = page;
		if (area->ops && area->ops->page_mkwrite) {
			fault_unmap_entry_unlock(vmf);
			vm_fault_t ret = fault_call_mkwrite(vmf);
			if (!ret || (ret & (FR_ERROR | FR_NOPAGE))) {
				put_page(page);
				return ret;
			}
			ret = fault_finish_mkwrite(vmf);
			if (ret & (FR_ERROR | FR_NOPAGE)) {
				fault_release_folio(vmf, true);
				return ret;
			}
		} else {
			// This releases the table lock, and the folio lock, which may sleep, can be taken
			// after that. The reference taken above keeps the page alive in between.
			fault_reuse(vmf);
			folio_lock(page_folio(page));
		}
		fault_dirty_shared_folio(vmf);
		put_page(page);
		return 0;
	}
	if (page && folio_test_anon(page_folio(page))) {
		struct folio *folio = page_folio(page);

		if (page_flag_test(page, PG_anon_exclusive))
			return fault_reuse(vmf);
		// Up to three references can still turn out to be harmless: this entry's, the swap cache's
		// and that of a batch waiting for the LRU. With more than that the page is shared, and the
		// steps below would be wasted.
		if (page_ref_count(&folio->page) > 3)
			return fault_copy(vmf, page);
		if (!page_flag_test(&folio->page, PG_lru))
			lru_drain_local();
		if (page_ref_count(&folio->page) > 1 + (page_flag_test(&folio->page, PG_swapcache) ? 1 : 0))
			return fault_copy(vmf, page);
		// The table lock is held, so waiting for the folio is not possible. If someone else has
		// it, a copy is the simple way out.
		if (!folio_trylock(folio))
			return fault_copy(vmf, page);
		if (page_flag_test(&folio->page, PG_swapcache))
			folio_release_swap_slot(folio);
		// Counted again under the folio lock and after the swap cache let go: a single reference
		// is this entry's own, so no one else can see the page being written.
		if (page_ref_count(&folio->page) != 1) {
			folio_unlock(folio);
			return fault_copy(vmf, page);
		}
		// The page may still be tied to an ancestor's reverse mapping from before a fork. As its
		// one user, this area takes it over, which lets later write faults reuse it at once.
		anon_rmap_move_to_area(page, area);
		folio_unlock(folio);
		return fault_reuse(vmf);
	}
	return fault_copy(vmf, page);
}

/* Swap-style entries: markers, migrations, and pages in a swap area. */
vm_fault_t fault_swap_entry(struct vm_fault *vmf)
{
	swp_entry_t entry = pte_to_swp_entry(vmf->entry_seen);
	struct vm_area_struct *area = vmf->area;
	vm_fault_t ret = 0;

	if (is_pte_marker_entry(entry)) {
		unsigned long marker = swp_offset(entry);

		if (marker & PTE_MARKER_POISONED)
			return FR_HWPOISON;
		WARN_ON_ONCE(!marker);
		return FR_SIGBUS;
	}
	if (is_migration_entry(entry)) {
		// Waits for the migration to finish and returns 0, so the access is repeated and finds the
		// final entry.
		migration_entry_wait_pte(area->mm, vmf->dir_entry, vmf->address);
		return 0;
	}
	// Holds the swap area so that it cannot be removed during the fault; each later way out gives
	// it back. Without an area the entry is outdated, and the access is simply tried again.
	struct swap_info_struct *si = get_swap_device(entry);
	if (!si)
		return 0;
	struct folio *folio = swap_cache_lookup_folio(entry, area, vmf->address);
	if (!folio) {
		struct page *page = swap_readahead_for_fault(entry, GFP_HIGHUSER_MOVABLE, vmf);
		folio = page ? page_folio(page) : nullptr;
		if (!folio) {
			// Out of memory, unless the entry changed meanwhile.
			if (fault_map_entry_lock(vmf)) {
				if (!fault_entry_changed(vmf))
					ret = FR_OOM;
				fault_unmap_entry_unlock(vmf);
			}
			put_swap_device(si);
			return ret;
		}
		ret = FR_MAJOR;
		count_vm_event(PGMAJFAULT);
	}
	// A non-zero result means that the folio is not locked, so the reference and the swap area are
	// given up here and the result bits are passed on.
	unsigned int locked = folio_lock_or_fault_retry(folio, vmf);
	if (locked) {
		put_page(&folio->page);
		put_swap_device(si);
		return ret | locked;
	}
	// It left the swap cache, or serves another slot now: start over.
	if (!page_flag_test(&folio->page, PG_swapcache) || folio->page.private_ != entry.val)
		goto out_unlock;
	if ((vmf->flags & FF_WRITE) && !page_flag_test(&folio->page, PG_lru))
		lru_drain_local();
	if (!fault_map_entry_lock(vmf))
		goto out_unlock;
	if (fault_entry_changed(vmf)) {
		fault_unmap_entry_unlock(vmf);
		goto out_unlock;
	}
	// The read from swap failed. The process gets a bus error, as mapping the page would show it
	// wrong contents.
	if (!page_flag_test(&folio->page, PG_uptodate)) {
		fault_unmap_entry_unlock(vmf);
		ret = FR_SIGBUS;
		goto out_unlock;
	}
	{
		bool exclusive = pte_swp_exclusive(vmf->entry_seen);
		// The swap device needs the page to stay unchanged while it is written out. Treating the
		// page as shared keeps it read-only here, so a write goes through fault_write_protected.
		if (exclusive && page_flag_test(&folio->page, PG_writeback) && (si->flags & SWP_STABLE_WRITES))
			exclusive = false;
		swap_entry_release(entry);
		// The slot is given up when swap is full, when the page is to stay in memory, or on a
		// write where the swap cache and this fault hold the sole two references. In that last
		// case the count can drop to 1, and the test below then makes the page exclusive.
		if (swap_space_full() || (area->vm_flags & VM_LOCKED) || page_flag_test(&folio->page, PG_mlocked) ||
		    ((vmf->flags & FF_WRITE) && page_ref_count(&folio->page) == 2))
			folio_release_swap_slot(folio);
		mm_counter_add(area->mm, MM_ANONPAGES, 1);
		mm_counter_add(area->mm, MM_SWAPENTS, -1);
		pte_t pte = ((pte_t)folio_pfn(folio) << PAGE_SHIFT) | area->page_prot;
		if (exclusive || page_ref_count(&folio->page) == 1) {
			if (vmf->flags & FF_WRITE) {
				pte |= PTE_DIRTY;
				if (area->vm_flags & VM_WRITE)
					pte |= PTE_RW;
				// The write has been settled by this entry, so the separate copy-on-write step
				// further down is skipped.
				vmf->flags &= ~FF_WRITE;
			}
			exclusive = true;
		}
		rmap_add_anon_page(&folio->page, area, vmf->address, exclusive ? RMAP_ADD_EXCLUSIVE : 0);
		set_ptes(area->mm, vmf->address, vmf->entry, pte, 1);
		// fault_write_protected works from entry_seen and expects the table lock to be held, so it
		// must see the entry just installed and not the swap entry.
		vmf->entry_seen = pte;
		folio_unlock(folio);
		if (vmf->flags & FF_WRITE) {
			vm_fault_t wp = fault_write_protected(vmf);
			if (wp & FR_ERROR)
				ret |= wp & FR_ERROR;
		} else {
			fault_unmap_entry_unlock(vmf);
		}
		put_swap_device(si);
		return ret;
	}
// Nothing was mapped, so the folio reference is dropped. On the successful path it is kept,
// because it has become the new entry's.
out_unlock:
	folio_unlock(folio);
	put_page(&folio->page);
	put_swap_device(si);
	return ret;
}

static bool fault_flags_bad(struct vm_area_struct *area, unsigned int *flags)
{
	if ((*flags & FF_UNSHARE) && (*flags & FF_WRITE))
		return true;
	// Pages of areas that are not copy-on-write have nothing to unshare, so the request becomes an
	// ordinary read.
	if ((*flags & FF_UNSHARE) && !area_is_cow(area))
		*flags &= ~FF_UNSHARE;
	if (*flags & FF_WRITE) {
		if (!(area->vm_flags & VM_MAYWRITE))
			return true;
		// A write to an area without write permission is let through if it is copy-on-write: it
		// changes a private copy, and the entry stays read-only because the paths add PTE_RW for
		// VM_WRITE alone.
		if (!(area->vm_flags & VM_WRITE) && !area_is_cow(area))
			return true;
	}
	return false;
}

// Reads the entry without the lock to choose a path, and that path checks it again under the lock.
// A return of 0 without a change means that something moved meanwhile and the access should be
// repeated.
static vm_fault_t fault_resolve(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;
	struct mm_struct *mm = area->mm;

	vmf->dir_entry = vmf->upper_entry = pmd_offset_of(mm, vmf->address);
	if (pgd_none(*vmf->dir_entry))
		return fault_missing_entry(vmf);
	pte_t *pte = pte_map_nolock(vmf->dir_entry, vmf->address, nullptr);
	if (!pte)
		return 0;
	vmf->entry_seen = READ_ONCE(*pte);
	vmf->flags |= FF_ENTRY_VALID;
	if (pte_none(vmf->entry_seen))
		return fault_missing_entry(vmf);
	if (!pte_present(vmf->entry_seen))
		return fault_swap_entry(vmf);
	if (!fault_map_entry_lock(vmf))
		return 0;
	if (*vmf->entry != vmf->entry_seen) {
		fault_unmap_entry_unlock(vmf);
		return 0;
	}
	if ((vmf->flags & (FF_WRITE | FF_UNSHARE)) && !(vmf->entry_seen & PTE_RW))
		return fault_write_protected(vmf);
	pte_t entry = vmf->entry_seen | PTE_ACCESSED;
	if (vmf->flags & FF_WRITE)
		entry |= PTE_DIRTY;
	// No change means the entry already allowed the access.
	if (!ptep_set_access_flags(area, vmf->address, vmf->entry, entry, vmf->flags & FF_WRITE)) {
		// A spurious fault: the TLB still holds the old entry.
		if ((vmf->flags & FF_WRITE) && !(vmf->flags & FF_TRIED))
			local_flush_tlb_page(area, vmf->address);
	}
	fault_unmap_entry_unlock(vmf);
	return 0;
}

vm_fault_t handle_mm_fault(struct vm_area_struct *area, unsigned long address, unsigned int flags,
			   struct pt_regs *regs)
{
	vm_fault_t ret;

	(void)regs;
	__set_current_state(TASK_RUNNING);
	if (fault_flags_bad(area, &flags)) {
		WARN_ON_ONCE(1);
		ret = FR_SIGSEGV;
		goto account;
	}
	{
		struct vm_fault vmf = {};

		vmf.area = area;
		// File mappings keep no allocation mask of their own yet: both kinds use the kernel's.
		vmf.alloc_flags = GFP_KERNEL;
		vmf.page_offset = area->page_offset + ((address - area->start) >> PAGE_SHIFT);
		vmf.address = address & PAGE_MASK;
		vmf.fault_address = address;
		vmf.flags = flags;
		// A cgroup at its limit may then park the task at the fault's end instead of killing.
		if (flags & FF_USER)
			current->in_user_fault = 1;
		ret = fault_resolve(&vmf);
		if (flags & FF_USER) {
			current->in_user_fault = 0;
			// Only a fault that ran out of memory waits for the cgroup's OOM to end.
			if (!(ret & FR_OOM))
				memcg_oom_synchronize(false);
		}
	}
account:
	// A fault to be retried is not counted yet; the repeated call counts it. That call carries
	// FF_TRIED, which books it as a major fault even when the page is there by then.
	if (ret & FR_RETRY)
		return ret;
	count_vm_event(PGFAULT);
	count_memcg_event_mm(area->mm, PGFAULT);
	if (!(ret & FR_ERROR)) {
		if ((ret & FR_MAJOR) || (flags & FF_TRIED))
			current->maj_faults++;
		else
			current->min_faults++;
	}
	return ret;
}

/* ---- Inserting pages and raw frames -------------------------------------- */

pte_t *pte_lookup_or_alloc_locked(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	// On success the entry is returned with the table lock held, and the caller must release it
	// with pte_unmap_unlock. Null means that no table could be allocated or found.
	pmd_t *pmd = pmd_offset_of(mm, addr);

	if (pgd_none(READ_ONCE(*pmd)) && pte_table_alloc(mm, pmd))
		return nullptr;
	return pte_map_lock(mm, pmd, addr, ptl);
}

// Pages inserted by a driver are counted and reverse-mapped as file pages;
// the area is marked so that the fault and unmap paths expect them.
static void area_mark_mixedmap(struct vm_area_struct *area)
{
	if (area->vm_flags & VM_MIXEDMAP)
		return;
	// Setting the mark changes the area: the caller must hold the lock for writing.
	if (down_read_trylock(&area->mm->mmap_lock)) {
		up_read(&area->mm->mmap_lock);
		BUG();
	}
	BUG_ON(area->vm_flags & VM_PFNMAP);
	area->vm_flags |= VM_MIXEDMAP;
}

// Anonymous, slab and typed pages belong to their owners' own mappings.
static int insert_page_check(struct page *page)
{
	struct folio *folio = page_folio(page);

	// A page without references is free or about to be, and taking a new reference could not bring
	// it back.
	if (!page_ref_count(page))
		return -EINVAL;
	if (folio_test_anon(folio) || PageSlab(page) || page_mapcount_raw(page) < -128)
		return -EINVAL;
	page_flag_clear(&folio->page, PG_arch_1);
	return 0;
}

static int insert_page_locked(struct vm_area_struct *area, pte_t *ptep, unsigned long addr, struct page *page)
{
	struct folio *folio = page_folio(page);

	// An occupied slot is refused and not replaced, as the old page's reference and count would be
	// lost. The caller holds the table lock, so the slot cannot fill between the test and the
	// store.
	if (!pte_none(*ptep))
		return -EBUSY;
	get_page(page);
	mm_counter_add(area->mm, folio_mm_counter(folio), 1);
	rmap_add_file_page(page, area, false);
	set_ptes(area->mm, addr, ptep, ((pte_t)page_to_pfn(page) << PAGE_SHIFT) | area->page_prot, 1);
	return 0;
}

int vm_insert_page(struct vm_area_struct *area, unsigned long addr, struct page *page)
{
	spinlock_t *ptl;
	pte_t *ptep;
	int err;

	if (addr < area->start || addr >= area->end)
		return -EFAULT;
	if (!page_ref_count(page))
		return -EINVAL;
	area_mark_mixedmap(area);
	err = insert_page_check(page);
	if (err)
		return err;
	ptep = pte_lookup_or_alloc_locked(area->mm, addr, &ptl);
	if (!ptep)
		return -ENOMEM;
	err = insert_page_locked(area, ptep, addr, page);
	pte_unmap_unlock(ptep, ptl);
	return err;
}

// At most this many entries per hold of the table lock.
#define INSERT_PAGES_BATCH 8

// On return *num holds how many pages were not inserted, and those before them stay mapped. With
// 10 pages and a failure at the tenth, the first batch of 8 leaves 2, the failure at i = 1 leaves
// 1, and the caller knows that 9 are in place.
int vm_insert_pages(struct vm_area_struct *area, unsigned long addr, struct page **pages, unsigned long *num)
{
	struct mm_struct *mm = area->mm;
	unsigned long left = *num, idx = 0;
	int ret = 0;

	if (addr < area->start || !left || left > (area->end - addr) >> PAGE_SHIFT) {
		if (left)
			return -EFAULT;
		return 0;
	}
	area_mark_mixedmap(area);
	while (left) {
		// The slots left in the current table, so a batch does not run past its end; the next
		// round looks up the following table.
		unsigned long in_table = PTRS_PER_PTE - pte_index(addr);
		pmd_t *pmd = pmd_offset_of(mm, addr);

		if (in_table > left)
			in_table = left;
		if (pgd_none(READ_ONCE(*pmd)) && pte_table_alloc(mm, pmd)) {
			ret = -ENOMEM;
			goto out;
		}
		while (in_table) {
			unsigned long batch = in_table < INSERT_PAGES_BATCH ? in_table : INSERT_PAGES_BATCH;
			spinlock_t *ptl;
			pte_t *ptep = pte_map_lock(mm, pmd, addr, &ptl);

			if (!ptep) {
				ret = -EFAULT;
				goto out;
			}
			for (unsigned long i = 0; i < batch; i++, ptep++, addr += PAGE_SIZE, idx++) {
				int err = insert_page_check(pages[idx]);
				if (!err)
					err = insert_page_locked(area, ptep, addr, pages[idx]);
				if (err) {
					pte_unmap_unlock(ptep, ptl);
					left -= i;
					ret = err;
					goto out;
				}
			}
			pte_unmap_unlock(ptep, ptl);
			in_table -= batch;
			left -= batch;
		}
	}
out:
	*num = left;
	return ret;
}

static int map_pages_from(struct vm_area_struct *area, struct page **pages, unsigned long num, unsigned long offset)
{
	unsigned long count = vma_pages(area), uaddr = area->start;

	// Written as a subtraction, with offset checked first, because offset + count could wrap. The
	// area has to be covered in full.
	if (offset >= num || count > num - offset)
		return -ENXIO;
	for (unsigned long i = 0; i < count; i++, uaddr += PAGE_SIZE) {
		int err = vm_insert_page(area, uaddr, pages[offset + i]);
		if (err)
			return err;
	}
	return 0;
}

int vm_map_pages(struct vm_area_struct *area, struct page **pages, unsigned long num)
{
	// The area's file offset is taken as an index into the array, so user space can choose where
	// the mapping starts; vm_map_pages_zero ignores it.
	return map_pages_from(area, pages, num, area->page_offset);
}

int vm_map_pages_zero(struct vm_area_struct *area, struct page **pages, unsigned long num)
{
	return map_pages_from(area, pages, num, 0);
}

static int remap_pfn_range_entries(struct vm_area_struct *area, unsigned long addr, unsigned long pfn,
				   unsigned long size, unsigned long prot)
{
	struct mm_struct *mm = area->mm;
	unsigned long end = addr + ((size + PAGE_SIZE - 1) & PAGE_MASK);

	if (WARN_ON_ONCE(addr & ~PAGE_MASK))
		return -EINVAL;
	// Copy-on-write copies are told apart from the range's frames by the offset.
	if (area_is_cow(area)) {
		// In a copy-on-write area the first frame is stored as the page offset, and the frame
		// expected at each address follows from it. That works for one unbroken range over the
		// whole area, so a part is refused.
		if (addr != area->start || end != area->end)
			return -EINVAL;
		area->page_offset = pfn;
	}
	// The marks are set before the first entry, so that unmapping after a failure already treats
	// the entries as raw frames.
	area->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
	BUG_ON(addr >= end);
	while (addr < end) {
		unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		spinlock_t *ptl;
		pte_t *ptep = pte_lookup_or_alloc_locked(mm, addr, &ptl);

		if (!ptep)
			return -ENOMEM;
		if (!next || next > end)
			next = end;
		for (; addr < next; addr += PAGE_SIZE, ptep++, pfn++) {
			BUG_ON(!pte_none(*ptep));
			set_ptes(mm, addr, ptep, ((pte_t)pfn << PAGE_SHIFT) | prot | PTE_SPECIAL, 1);
		}
		pte_unmap_unlock(ptep, ptl);
	}
	return 0;
}

int remap_pfn_range(struct vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long size,
		    unsigned long prot)
{
	int err = remap_pfn_range_entries(area, addr, pfn, size, prot);

	// A failure may leave some entries set, and this takes them out again, so the caller gets the
	// whole range or nothing.
	if (err)
		zap_area_range(area, addr, size, nullptr);
	return err;
}

int vm_iomap_memory(struct vm_area_struct *area, phys_addr_t start, unsigned long len)
{
	unsigned long pfn, pages, area_len;

	if (start + len < start)
		return -EINVAL;
	// The length grows by the part of the first page before start. With 4 KiB pages, start
	// 0x10000400 and len 0x1000 give 0x1400 bytes, hence 2 pages from frame 0x10000.
	len += start & ~PAGE_MASK;
	pfn = start >> PAGE_SHIFT;
	pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (pfn + pages < pfn)
		return -EINVAL;
	// The area's offset skips that many pages of the device range, and what remains must cover the
	// area. Testing it first keeps the subtraction below from wrapping.
	if (area->page_offset > pages)
		return -EINVAL;
	pfn += area->page_offset;
	pages -= area->page_offset;
	area_len = area->end - area->start;
	if (area_len >> PAGE_SHIFT > pages)
		return -EINVAL;
	return remap_pfn_range(area, area->start, pfn, area_len, area->page_prot);
}

static vm_fault_t insert_pfn(struct vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long prot,
			     bool mkwrite)
{
	pte_t write_bits = PTE_DIRTY | PTE_ACCESSED | ((area->vm_flags & VM_WRITE) ? PTE_RW : 0);
	spinlock_t *ptl;
	pte_t *ptep = pte_lookup_or_alloc_locked(area->mm, addr, &ptl);

	if (!ptep)
		return FR_OOM;
	// A filled slot usually means that another thread was faster, which is fine: FR_NOPAGE lets
	// the access run again. For mkwrite the entry gains write access if it holds the same frame; a
	// different frame is left untouched.
	if (!pte_none(*ptep)) {
		if (mkwrite) {
			if (pte_pfn(*ptep) == pfn)
				ptep_set_access_flags(area, addr & PAGE_MASK, ptep, *ptep | write_bits, 1);
			else
				WARN_ON_ONCE(pte_pfn(*ptep) != zero_page_pfn());
		}
	} else {
		set_ptes(area->mm, addr & PAGE_MASK, ptep,
			 ((pte_t)pfn << PAGE_SHIFT) | prot | PTE_SPECIAL | (mkwrite ? write_bits : 0), 1);
	}
	pte_unmap_unlock(ptep, ptl);
	return FR_NOPAGE;
}

vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long prot)
{
	unsigned long kind = area->vm_flags & (VM_PFNMAP | VM_MIXEDMAP);

	// The area must carry exactly one of the two marks. They decide how a frame is later told from
	// a counted page, so a wrong mix would make the unmap path drop references that were never
	// taken.
	BUG_ON(!kind || kind == (VM_PFNMAP | VM_MIXEDMAP));
	BUG_ON((area->vm_flags & VM_PFNMAP) && area_is_cow(area));
	BUG_ON((area->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
	if (addr < area->start || addr >= area->end)
		return FR_SIGBUS;
	return insert_pfn(area, addr, pfn, prot, false);
}

vm_fault_t vmf_insert_pfn(struct vm_area_struct *area, unsigned long addr, unsigned long pfn)
{
	return vmf_insert_pfn_prot(area, addr, pfn, area->page_prot);
}

static vm_fault_t insert_mixed(struct vm_area_struct *area, unsigned long addr, struct frame_desc frame, bool mkwrite)
{
	BUG_ON(!(area->vm_flags & VM_MIXEDMAP) && !(frame.flags & FRAME_DESC_SPECIAL) && frame.pfn != zero_page_pfn());
	if (addr < area->start || addr >= area->end)
		return FR_SIGBUS;
	return insert_pfn(area, addr, frame.pfn, area->page_prot, mkwrite);
}

vm_fault_t vmf_insert_mixed(struct vm_area_struct *area, unsigned long addr, struct frame_desc frame)
{
	return insert_mixed(area, addr, frame, false);
}

vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *area, unsigned long addr, struct frame_desc frame)
{
	return insert_mixed(area, addr, frame, true);
}

/* ---- Another address space's memory -------------------------------------- */

// Copies with the I/O accessors between buf and the frame behind one entry
// of an io or pfnmap area. The access ends at the entry's page: the next
// page of the area may map any other frame, so the caller continues there.
int generic_access_phys(struct vm_area_struct *area, unsigned long addr, void *buf, int len, int write)
{
	unsigned long offset = addr & ~PAGE_MASK;
	spinlock_t *ptl;
	pte_t *ptep, pte;
	void *maddr;

	if (!(area->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	if (len <= 0)
		return 0;
	if ((unsigned long)len > PAGE_SIZE - offset)
		len = (int)(PAGE_SIZE - offset);
	// Mapping the frame may sleep, so the table lock is dropped for it. The entry is then read
	// again: if it changed, the mapping points to the wrong frame and the loop starts over. The
	// copy runs with the lock held, so the entry cannot be removed during it.
	for (;;) {
		if (follow_pte(area->mm, addr, &ptep, &ptl))
			return -EINVAL;
		pte = *ptep;
		pte_unmap_unlock(ptep, ptl);
		if (write && !(pte & PTE_RW))
			return -EINVAL;
		maddr = ioremap_prot((phys_addr_t)pte_pfn(pte) << PAGE_SHIFT, PAGE_SIZE, pte & PTE_ATTR_MASK);
		if (!maddr)
			return -ENOMEM;
		if (follow_pte(area->mm, addr, &ptep, &ptl)) {
			iounmap(maddr);
			return -EINVAL;
		}
		if (*ptep == pte)
			break;
		pte_unmap_unlock(ptep, ptl);
		iounmap(maddr);
	}
	if (write)
		_memcpy_toio((u8 *)maddr + offset, buf, (unsigned long)len);
	else
		_memcpy_fromio(buf, (const u8 *)maddr + offset, (unsigned long)len);
	pte_unmap_unlock(ptep, ptl);
	iounmap(maddr);
	return len;
}

// The lock is held throughout but where the stack grows, which may drop it.
static int remote_vm_copy(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	bool write = gup_flags & GUP_WRITE;
	int done = 0;

	if (down_read_killable(&mm->mmap_lock))
		return 0;
	// The returns after a failed expansion skip up_read, as they rely on stack_area_expand having
	// released the lock in that case.
	if (!vma_lookup(mm, addr) && !stack_area_expand(mm, addr))
		return 0;
	while (len > 0) {
		struct page *page = nullptr;
		int bytes;

		if (get_user_pages_remote(mm, addr, 1, gup_flags, &page, nullptr) == 1) {
			unsigned long offset = addr & ~PAGE_MASK;
			u8 *maddr = (u8 *)page_address(page) + offset;

			// One page per round: with 4 KiB pages, an access of 0x300 bytes at offset 0xf00
			// copies 0x100 bytes first and 0x200 from the next page.
			bytes = len < (int)(PAGE_SIZE - offset) ? len : (int)(PAGE_SIZE - offset);
			if (write) {
				memcpy(maddr, (u8 *)buf + done, (size_t)bytes);
				// The bytes may be instructions, such as a breakpoint set by a debugger. Without
				// this the processor could go on running the old ones from its instruction cache.
				flush_icache_range((unsigned long)maddr, (unsigned long)maddr + bytes);
				set_page_dirty_lock(page);
			} else {
				memcpy((u8 *)buf + done, maddr, (size_t)bytes);
			}
			if (pfn_valid(page_to_pfn(page)))
				put_page(page);
		} else {
			struct vm_area_struct *area = vma_lookup(mm, addr);

			if (!area) {
				// Below a stack: grow it and try the page again.
				if (!stack_area_expand(mm, addr))
					return done;
				continue;
			}
			bytes = 0;
			// Device memory has no page to look up, so the area's own operation does the copy. It
			// may handle fewer bytes than asked, as generic_access_phys does at a page's end, and
			// the loop continues with the rest.
			if (area->ops && area->ops->access)
				bytes = area->ops->access(area, addr, (u8 *)buf + done, len, write);
			if (bytes <= 0)
				break;
		}
		len -= bytes;
		done += bytes;
		addr += bytes;
	}
	up_read(&mm->mmap_lock);
	// The result is the number of bytes copied, which may be less than asked. Errors are not told
	// apart: a failure at the first byte gives 0.
	return done;
}

int mm_access_remote(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int flags)
{
	return remote_vm_copy(mm, addr, buf, len, flags);
}

int access_process_vm(struct task_struct *task, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	// Takes a reference, so the address space outlives the copy even if the task exits meanwhile.
	// A task without one, such as a kernel thread, gives 0 bytes.
	struct mm_struct *mm = get_task_mm(task);
	int ret;

	if (!mm)
		return 0;
	ret = remote_vm_copy(mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}
