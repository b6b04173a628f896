// Locked folios as the reverse map meets them: the mlocked flag and its
// counters change at once. The per-CPU batches and the unevictable list
// come with memory locking.
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/rmap.h>

void mlock_folio_queue(struct folio *folio)
{
	unsigned long was = __atomic_fetch_or(&folio->page.flags, 1UL << PG_mlocked, __ATOMIC_RELAXED);
	long nr = (long)folio_nr_pages(folio);

	if (was & (1UL << PG_mlocked))
		return;
	mod_zone_page_state(page_zone(&folio->page), NR_MLOCK, nr);
	count_vm_events(UNEVICTABLE_PGMLOCKED, (unsigned long)nr);
}

void munlock_folio_queue(struct folio *folio)
{
	unsigned long was = __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_mlocked), __ATOMIC_RELAXED);
	long nr = (long)folio_nr_pages(folio);

	if (!(was & (1UL << PG_mlocked)))
		return;
	mod_zone_page_state(page_zone(&folio->page), NR_MLOCK, -nr);
	count_vm_events(UNEVICTABLE_PGMUNLOCKED, (unsigned long)nr);
}

// Nothing is batched yet.
void mlock_drain_local(void) {}
