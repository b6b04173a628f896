/*
 * Swap as the memory code meets it (mm/swap_state.cpp). No swap area can
 * be enabled yet: every slot is unused, so taking a use of one fails.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/pgtable.h>
#include <zelvo/atomic.h>

/* In the swap cache (the folio's private word is its first slot). */
#define PG_swapcache PG_owner_priv_1

/* Free swap pages over all areas (none while no area is enabled). */
extern atomic_long_t nr_swap_pages;
static inline long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }
/* Usable slots over every writable swap area (mm/swapfile.cpp). */
extern long total_swap_pages;

/* Adds a use to a swap slot: 0, or a negative error when the slot is not in use. */
int swap_duplicate(swp_entry_t entry);
/* Drops a use of a swap slot. */
void swap_free(swp_entry_t entry);

struct folio;
struct mm_struct;
/* A reference on the swap area of an entry: true when the area exists. */
bool get_swap_device(swp_entry_t entry);
void put_swap_device(swp_entry_t entry);
/* Frees the swap slot of a locked swap-cache folio: the cache's reference goes with it. */
void folio_release_swap_slot(struct folio *folio);
/* Waits until the migration behind a migration entry at addr has ended. */
void migration_entry_wait_pte(struct mm_struct *mm, pgd_t *pmd, unsigned long addr);

/*
 * The LRU lists of the node (mm/swap.cpp). Folios go on at once, so the
 * only per-processor batch to drain is the mlock batch. The unevictable
 * list is only counted: its folios keep their mlock count in the link.
 */
void folio_add_lru(struct folio *folio);
/* The same for a folio newly mapped into area: unevictable in a locked area. */
struct vm_area_struct;
void folio_add_lru_for_area(struct folio *folio, struct vm_area_struct *area);
/* Empties this processor's LRU batches. */
void lru_drain_local(void);
/* The same for one zone; the zone's per-CPU free pages go back to its free lists too. */
struct zone;
void lru_drain_local_zone(struct zone *zone);
void lru_drain_all_cpus(void);
/* A folio joins or leaves the list its flags name, with the list sizes; interrupts masked. */
struct lruvec;
void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio);
void lruvec_del_folio(struct folio *folio);
/* Takes a folio off its LRU list with a reference for the caller; false when it was not on one. */
bool folio_isolate_from_lru(struct folio *folio);
/* Takes a folio that is being freed off its LRU list. */
void folio_lru_release(struct folio *folio);
/* Puts an isolated folio back and drops the isolation reference. */
void folio_return_to_lru(struct folio *folio);
