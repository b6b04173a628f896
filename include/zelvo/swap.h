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
