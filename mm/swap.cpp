// The LRU lists' way in and out: folios join the lists, and move between
// them outside reclaim, through small per-processor batches, so that the
// vector's lock is taken once per batch; accesses age folios toward the
// active list; the reclaim cost that balances the two sides is kept here;
// and a folio whose last reference goes leaves its list and is freed.
// The list is chosen by the unevictable, swap-backing and active flags;
// the unevictable list is only counted, its folios keep their mlock count
// in the link.
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/list.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/irqflags.h>
#include <zelvo/bitops.h>
#include <zelvo/fs.h>
#include <zelvo/memcontrol.h>
#include <zelvo/folio_batch.h>
#include <zelvo/bug.h>

#include "internal.h"

// Swap read-ahead clusters 2^3 pages; nothing larger than 2^31 is meaningful.
int page_cluster = 3;
const int page_cluster_max = 31;

bool folio_evictable(struct folio *folio)
{
	if (page_flag_test(&folio->page, PG_mlocked))
		return false;
	struct address_space *mapping = folio_mapping(folio);
	return !mapping || !test_bit(AS_UNEVICTABLE, &mapping->flags);
}

static void lru_list_link_folio(struct lruvec *lruvec, struct folio *folio, bool tail)
{
	enum lru_list lru = folio_lru_list(folio);

	if (lru_gen_insert_folio(lruvec, folio, tail))
		return;
	lru_account_size(lruvec, lru, folio_zonenum(folio), (long)folio_nr_pages(folio));
	// The unevictable list is only counted: the link's second word is the mlock count.
	if (lru == LRU_UNEVICTABLE)
		folio->page.lru.next = LIST_POISON1;
	else if (tail)
		list_add_tail(&folio->page.lru, &lruvec->lists[lru]);
	else
		list_add(&folio->page.lru, &lruvec->lists[lru]);
}

void lru_list_add_folio(struct lruvec *lruvec, struct folio *folio) { lru_list_link_folio(lruvec, folio, false); }

void lru_list_add_folio_tail(struct lruvec *lruvec, struct folio *folio) { lru_list_link_folio(lruvec, folio, true); }

void lru_list_del_folio(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);

	if (lru_gen_remove_folio(lruvec, folio, false))
		return;
	if (lru == LRU_UNEVICTABLE) {
		folio->page.lru.next = LIST_POISON1;
		folio->page.lru.prev = LIST_POISON2;
	} else {
		list_del_init(&folio->page.lru);
	}
	lru_account_size(lruvec, lru, folio_zonenum(folio), -(long)folio_nr_pages(folio));
}

/* ---- The per-processor batches ------------------------------------------- */

// One set on this one-processor build. Each batch holds a reference on
// every folio in it. The rotate batch is filled from interrupts (the end of
// write-back) and is only touched with them disabled; the others only
// from tasks, which are not preempted in the kernel.
struct lru_cpu_batches {
	struct folio_batch add;
	struct folio_batch deactivate_file;
	struct folio_batch deactivate;
	struct folio_batch lazyfree;
	struct folio_batch rotate;
};
static struct lru_cpu_batches lru_batches;

typedef void (*lru_step_t)(struct lruvec *lruvec, struct folio *folio);

static struct lruvec *lruvec_relock_saving_irq(struct folio *folio, struct lruvec *locked, unsigned long *flags)
{
	struct lruvec *lruvec = folio_lruvec(folio);

	if (lruvec == locked)
		return locked;
	if (locked)
		lruvec_unlock_irqrestore(locked, *flags);
	return folio_lruvec_lock_saving_irq(folio, flags);
}

static void lru_add_step(struct lruvec *lruvec, struct folio *folio)
{
	struct page *page = &folio->page;
	unsigned long nr = folio_nr_pages(folio);
	bool was_unevictable = page_flag_test_clear(page, PG_unevictable);

	if (folio_evictable(folio)) {
		if (was_unevictable)
			__count_vm_events(UNEVICTABLE_PGRESCUED, nr);
	} else {
		page_flag_clear(page, PG_active);
		page_flag_set(page, PG_unevictable);
		// The mlock count lives in the link of an unevictable folio.
		page->lru_second_word = 0;
		if (!was_unevictable)
			__count_vm_events(UNEVICTABLE_PGCULLED, nr);
	}
	lru_list_add_folio(lruvec, folio);
}

static void lru_move_tail_step(struct lruvec *lruvec, struct folio *folio)
{
	if (page_flag_test(&folio->page, PG_unevictable))
		return;
	lru_list_del_folio(lruvec, folio);
	page_flag_clear(&folio->page, PG_active);
	lru_list_add_folio_tail(lruvec, folio);
	__count_vm_events(PGROTATED, folio_nr_pages(folio));
}

static void lru_deactivate_file_step(struct lruvec *lruvec, struct folio *folio)
{
	struct page *page = &folio->page;
	unsigned long nr = folio_nr_pages(folio);

	if (page_flag_test(page, PG_unevictable) || folio_mapped(folio))
		return;
	bool active = page_flag_test(page, PG_active);
	lru_list_del_folio(lruvec, folio);
	page_flag_clear(page, PG_active);
	page_flag_clear(page, PG_referenced);
	if (page_flag_test(page, PG_writeback) || page_flag_test(page, PG_dirty)) {
		// The end of its write-back rotates it to the tail.
		lru_list_add_folio(lruvec, folio);
		page_flag_set(page, PG_reclaim);
	} else {
		lru_list_add_folio_tail(lruvec, folio);
		__count_vm_events(PGROTATED, nr);
	}
	if (active) {
		__count_vm_events(PGDEACTIVATE, nr);
		count_memcg_folio_events(folio, PGDEACTIVATE, nr);
	}
}

static void lru_deactivate_step(struct lruvec *lruvec, struct folio *folio)
{
	struct page *page = &folio->page;
	unsigned long nr = folio_nr_pages(folio);

	if (page_flag_test(page, PG_unevictable) || !(page_flag_test(page, PG_active) || lru_gen_enabled()))
		return;
	lru_list_del_folio(lruvec, folio);
	page_flag_clear(page, PG_active);
	page_flag_clear(page, PG_referenced);
	lru_list_add_folio(lruvec, folio);
	__count_vm_events(PGDEACTIVATE, nr);
	count_memcg_folio_events(folio, PGDEACTIVATE, nr);
}

static bool folio_lazyfree_candidate(struct folio *folio)
{
	struct page *page = &folio->page;

	return folio_test_anon(folio) && page_flag_test(page, PG_swapbacked) && !page_flag_test(page, PG_swapcache) &&
	       !page_flag_test(page, PG_unevictable);
}

// An anonymous folio without swap backing is one reclaim may drop unwritten.
static void lru_lazyfree_step(struct lruvec *lruvec, struct folio *folio)
{
	struct page *page = &folio->page;
	unsigned long nr = folio_nr_pages(folio);

	if (!folio_lazyfree_candidate(folio))
		return;
	lru_list_del_folio(lruvec, folio);
	page_flag_clear(page, PG_active);
	page_flag_clear(page, PG_referenced);
	page_flag_clear(page, PG_swapbacked);
	lru_list_add_folio(lruvec, folio);
	__count_vm_events(PGLAZYFREE, nr);
	count_memcg_folio_events(folio, PGLAZYFREE, nr);
}

// Applies the step to every folio of the batch under its vector's lock,
// kept across folios of one vector, then drops the batch's references. A
// folio that someone isolated meanwhile (its lru flag gone) is skipped by
// the move steps.
static void lru_batch_flush(struct folio_batch *fbatch, lru_step_t step)
{
	struct lruvec *lruvec = nullptr;
	unsigned long flags = 0;

	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->entries[i];

		if (step != lru_add_step && !folio_test_clear_lru(folio))
			continue;
		lruvec = lruvec_relock_saving_irq(folio, lruvec, &flags);
		step(lruvec, folio);
		page_flag_set(&folio->page, PG_lru);
	}
	if (lruvec)
		lruvec_unlock_irqrestore(lruvec, flags);
	release_pages((struct page **)fbatch->entries, folio_batch_count(fbatch));
	folio_batch_reinit(fbatch);
}

// A large folio never waits in a batch.
static void lru_batch_queue(struct folio_batch *fbatch, struct folio *folio, lru_step_t step)
{
	get_page(&folio->page);
	if (!folio_batch_add(fbatch, folio) || folio_test_large(folio))
		lru_batch_flush(fbatch, step);
}

void folio_add_lru(struct folio *folio)
{
	WARN_ON_ONCE(page_flag_test(&folio->page, PG_lru));
	lru_batch_queue(&lru_batches.add, folio, lru_add_step);
}

// A new folio of a locked area goes to the unevictable list through the
// mlock batch; others to the add batch.
void folio_add_lru_for_area(struct folio *folio, struct vm_area_struct *area)
{
	if ((area->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
		mlock_new_folio_queue(folio);
	else
		folio_add_lru(folio);
}

void lru_rotate_folio(struct folio *folio)
{
	struct page *page = &folio->page;
	unsigned long flags;

	if (page_flag_test(page, PG_locked) || page_flag_test(page, PG_dirty) || page_flag_test(page, PG_unevictable) ||
	    !page_flag_test(page, PG_lru))
		return;
	local_irq_save(flags);
	lru_batch_queue(&lru_batches.rotate, folio, lru_move_tail_step);
	local_irq_restore(flags);
}

void lru_deactivate_file_folio(struct folio *folio)
{
	if (page_flag_test(&folio->page, PG_unevictable))
		return;
	lru_batch_queue(&lru_batches.deactivate_file, folio, lru_deactivate_file_step);
}

void lru_deactivate_folio(struct folio *folio)
{
	struct page *page = &folio->page;

	if (page_flag_test(page, PG_lru) && !page_flag_test(page, PG_unevictable) &&
	    (page_flag_test(page, PG_active) || lru_gen_enabled()))
		lru_batch_queue(&lru_batches.deactivate, folio, lru_deactivate_step);
}

void lru_lazyfree_folio(struct folio *folio)
{
	if (page_flag_test(&folio->page, PG_lru) && folio_lazyfree_candidate(folio))
		lru_batch_queue(&lru_batches.lazyfree, folio, lru_lazyfree_step);
}

void lru_drain_cpu(unsigned int cpu)
{
	struct lru_cpu_batches *b = &lru_batches;

	(void)cpu;
	if (folio_batch_count(&b->add))
		lru_batch_flush(&b->add, lru_add_step);
	if (folio_batch_count(&b->rotate)) {
		unsigned long flags;
		local_irq_save(flags);
		lru_batch_flush(&b->rotate, lru_move_tail_step);
		local_irq_restore(flags);
	}
	if (folio_batch_count(&b->deactivate_file))
		lru_batch_flush(&b->deactivate_file, lru_deactivate_file_step);
	if (folio_batch_count(&b->deactivate))
		lru_batch_flush(&b->deactivate, lru_deactivate_step);
	if (folio_batch_count(&b->lazyfree))
		lru_batch_flush(&b->lazyfree, lru_lazyfree_step);
}

void lru_drain_local(void)
{
	lru_drain_cpu(0);
	mlock_drain_local_batch();
}

void lru_drain_local_and_zone(struct zone *zone)
{
	lru_drain_cpu(0);
	pcp_drain_zone_or_all(zone);
	mlock_drain_local_batch();
}

void lru_drain_all_cpus(void) { lru_drain_local(); }

/* ---- Activation and accesses ----------------------------------------------- */

void folio_move_to_active(struct folio *folio)
{
	struct page *page = &folio->page;

	if (!folio_test_clear_lru(folio))
		return;
	struct lruvec *lruvec = folio_lruvec_lock(folio);
	if (!page_flag_test(page, PG_active) && !page_flag_test(page, PG_unevictable)) {
		unsigned long nr = folio_nr_pages(folio);
		lru_list_del_folio(lruvec, folio);
		page_flag_set(page, PG_active);
		lru_list_add_folio(lruvec, folio);
		__count_vm_events(PGACTIVATE, nr);
		count_memcg_folio_events(folio, PGACTIVATE, nr);
	}
	lruvec_unlock_irq(lruvec);
	page_flag_set(page, PG_lru);
}

// A folio still in this processor's add batch goes on the list active.
static void lru_add_batch_activate(struct folio *folio)
{
	struct folio_batch *fbatch = &lru_batches.add;

	for (unsigned int i = folio_batch_count(fbatch); i-- > 0;)
		if (fbatch->entries[i] == folio) {
			page_flag_set(&folio->page, PG_active);
			break;
		}
}

// The generation lists count accesses: referenced, then workingset, then
// the reference tier up to 3.
static void lru_gen_count_access(struct folio *folio)
{
	struct page *page = &folio->page;

	if (page_flag_test(page, PG_unevictable))
		return;
	if (!page_flag_test(page, PG_referenced)) {
		page_flag_set(page, PG_referenced);
		return;
	}
	if (!page_flag_test(page, PG_workingset)) {
		page_flag_set(page, PG_workingset);
		return;
	}
	unsigned long old = __atomic_load_n(&page->flags, __ATOMIC_RELAXED);
	unsigned long nw;
	do {
		if ((old & LRU_REFS_MASK) == LRU_REFS_MASK)
			return;
		nw = old + (1UL << LRU_REFS_SHIFT);
	} while (!__atomic_compare_exchange_n(&page->flags, &old, nw, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

atomic_t lru_disable_count;

void folio_mark_accessed(struct folio *folio)
{
	struct page *page = &folio->page;

	if (lru_gen_enabled()) {
		lru_gen_count_access(folio);
		return;
	}
	// Two accesses activate an inactive folio; the first is only remembered.
	if (!page_flag_test(page, PG_referenced)) {
		page_flag_set(page, PG_referenced);
		return;
	}
	if (page_flag_test(page, PG_unevictable) || page_flag_test(page, PG_active))
		return;
	if (page_flag_test(page, PG_lru))
		folio_move_to_active(folio);
	else
		lru_add_batch_activate(folio);
	page_flag_clear(page, PG_referenced);
	// An activation ages the non-resident pages as an eviction does.
	if (!mem_cgroup_disabled() && !page->charge)
		return;
	workingset_advance_clock(folio_lruvec(folio), folio_nr_pages(folio));
}

/* ---- Isolation ------------------------------------------------------------- */

bool folio_isolate_from_lru(struct folio *folio)
{
	unsigned long flags;

	if (!folio_test_clear_lru(folio))
		return false;
	get_page(&folio->page);
	struct lruvec *lruvec = folio_lruvec_lock_saving_irq(folio, &flags);
	lru_list_del_folio(lruvec, folio);
	lruvec_unlock_irqrestore(lruvec, flags);
	return true;
}

void folio_return_to_lru(struct folio *folio)
{
	folio_add_lru(folio);
	put_page(&folio->page);
}

/* ---- Release --------------------------------------------------------------- */

// No other user can see a folio whose last reference went: plain stores.
// Active together with unevictable is a corrupt state: left as it is, the
// free path's flag check reports it.
static void folio_clear_lru_flags_on_release(struct folio *folio)
{
	unsigned long f = folio->page.flags & ~(1UL << PG_lru);
	unsigned long pair = (1UL << PG_active) | (1UL << PG_unevictable);

	if ((f & pair) != pair)
		f &= ~pair;
	folio->page.flags = f;
}

static void folio_release_from_lru(struct folio *folio)
{
	unsigned long flags;
	struct lruvec *lruvec = folio_lruvec_lock_saving_irq(folio, &flags);

	lru_list_del_folio(lruvec, folio);
	folio_clear_lru_flags_on_release(folio);
	lruvec_unlock_irqrestore(lruvec, flags);
}

void __folio_put(struct folio *folio)
{
	if (page_flag_test(&folio->page, PG_lru))
		folio_release_from_lru(folio);
	// The large-folio free routine uncharges it itself.
	if (folio_test_large(folio)) {
		folio_free_large(folio);
		return;
	}
	if (!mem_cgroup_disabled())
		mem_cgroup_uncharge_folio(folio);
	pages_free_to_pcp(&folio->page, 0);
}

// At most this many folios are taken off their lists under one hold of a vector's lock.
#define RELEASE_LOCK_BATCH 32

void release_pages(struct page **entries, unsigned int nr)
{
	LIST_HEAD(pages_to_free);
	struct lruvec *lruvec = nullptr;
	unsigned long flags = 0;
	unsigned int lock_batch = 0;

	for (unsigned int i = 0; i < nr; i++) {
		// Callers may keep tags in the two low bits.
		struct folio *folio = page_folio((struct page *)((unsigned long)entries[i] & ~3UL));

		if (lruvec && ++lock_batch == RELEASE_LOCK_BATCH) {
			lruvec_unlock_irqrestore(lruvec, flags);
			lruvec = nullptr;
		}
		if (!page_ref_dec_and_test(&folio->page))
			continue;
		if (folio_test_large(folio)) {
			if (lruvec) {
				lruvec_unlock_irqrestore(lruvec, flags);
				lruvec = nullptr;
			}
			if (page_flag_test(&folio->page, PG_lru))
				folio_release_from_lru(folio);
			folio_free_large(folio);
			continue;
		}
		if (page_flag_test(&folio->page, PG_lru)) {
			struct lruvec *held = lruvec;
			lruvec = lruvec_relock_saving_irq(folio, lruvec, &flags);
			if (lruvec != held)
				lock_batch = 0;
			lru_list_del_folio(lruvec, folio);
			folio_clear_lru_flags_on_release(folio);
		}
		list_add(&folio->page.lru, &pages_to_free);
	}
	if (lruvec)
		lruvec_unlock_irqrestore(lruvec, flags);
	if (!mem_cgroup_disabled())
		mem_cgroup_uncharge_list(&pages_to_free);
	free_unreferenced_page_list(&pages_to_free);
}

void put_pages_list(struct list_head *pages)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, pages, lru) {
		struct folio *folio = page_folio(page);

		if (!page_ref_dec_and_test(page)) {
			list_del(&page->lru);
			continue;
		}
		if (folio_test_large(folio)) {
			list_del(&page->lru);
			if (page_flag_test(page, PG_lru))
				folio_release_from_lru(folio);
			folio_free_large(folio);
		}
		// A small folio reaching 0 stays on the list: such lists are never LRU folios.
	}
	if (!mem_cgroup_disabled())
		mem_cgroup_uncharge_list(pages);
	free_unreferenced_page_list(pages);
	INIT_LIST_HEAD(pages);
}

void __folio_batch_release(struct folio_batch *fbatch)
{
	// Folios still in this processor's batches hold references there.
	if (!fbatch->drained) {
		lru_drain_cpu(0);
		mlock_drain_local_batch();
		fbatch->drained = true;
	}
	release_pages((struct page **)fbatch->entries, folio_batch_count(fbatch));
	folio_batch_reinit(fbatch);
}

void folio_batch_drop_value_entries(struct folio_batch *fbatch)
{
	unsigned int kept = 0;

	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
		if (!((unsigned long)fbatch->entries[i] & 1))
			fbatch->entries[kept++] = fbatch->entries[i];
	fbatch->count = (u8)kept;
}

// Reclaim cost balances anonymous against file scanning: I/O costs 32
// rotations. Both sides halve once their sum passes a quarter of the lists,
// so recent costs weigh most.
void lru_record_reclaim_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated)
{
	unsigned long cost = (unsigned long)nr_io * 32 + nr_rotated;

	for (; lruvec; lruvec = parent_lruvec(lruvec)) {
		spin_lock_irq(&lruvec->lock);
		if (file)
			lruvec->file_reclaim_cost += cost;
		else
			lruvec->anon_reclaim_cost += cost;
		unsigned long size = 0;
		for (int lru = LRU_INACTIVE_ANON; lru <= LRU_ACTIVE_FILE; lru++)
			size += lruvec_page_state_local(lruvec, (enum node_stat_item)(NR_INACTIVE_ANON + lru));
		if (lruvec->file_reclaim_cost + lruvec->anon_reclaim_cost > size / 4) {
			lruvec->file_reclaim_cost /= 2;
			lruvec->anon_reclaim_cost /= 2;
		}
		spin_unlock_irq(&lruvec->lock);
	}
}

void lru_record_refault_cost(struct folio *folio)
{
	lru_record_reclaim_cost(folio_lruvec(folio), folio_is_file_lru(folio), (unsigned int)folio_nr_pages(folio), 0);
}
