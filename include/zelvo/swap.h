/*
 * Swap as the memory code meets it (mm/swap_state.cpp). No swap area can
 * be enabled yet: every slot is unused, so taking a use of one fails.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/pgtable.h>

/* In the swap cache (the folio's private word is its first slot). */
#define PG_swapcache PG_owner_priv_1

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
