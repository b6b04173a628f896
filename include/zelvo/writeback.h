/*
 * Write-back of dirty folios (mm/filemap.cpp, mm/page-writeback.cpp): the
 * control record a write of pages takes, and the folio-level steps that
 * migration and reclaim need around it.
 */
#pragma once

#include <zelvo/types.h>

struct folio;

enum writeback_sync_modes {
	WB_SYNC_NONE,
	WB_SYNC_ALL,
};

struct writeback_control {
	long nr_to_write;
	long long range_start;
	long long range_end;
	enum writeback_sync_modes sync_mode;
	/* Written to free memory, not for integrity. */
	bool for_reclaim;
};

/* Sleeps until write-back of the folio ended. */
void folio_wait_writeback(struct folio *folio);
/* Ends write-back of the folio and wakes its waiters. */
void folio_end_writeback(struct folio *folio);
/* Clears the dirty state before a write; false when the folio was already clean. */
bool folio_clear_dirty_for_io(struct folio *folio);
/* Asks the mapping to drop the folio's private data; true when none remains. */
bool filemap_release_folio(struct folio *folio, gfp_t gfp);
