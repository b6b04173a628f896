/*
 * A small batch of folios handed between the page cache, truncation,
 * write-back and the LRU code, so that a lock is taken once per batch.
 * Entries are used in order; lookups that also return value entries store
 * them beside folios (bit 0 of the pointer set).
 */
#pragma once

#include <zelvo/types.h>

struct folio;

#define FOLIO_BATCH_SIZE 15

struct folio_batch {
	u8 count;
	/* This processor's LRU batches were flushed on this batch's behalf. */
	bool drained;
	struct folio *entries[FOLIO_BATCH_SIZE];
};

static inline void folio_batch_init(struct folio_batch *fbatch)
{
	fbatch->count = 0;
	fbatch->drained = false;
}
/* Resets the count only. */
static inline void folio_batch_reinit(struct folio_batch *fbatch) { fbatch->count = 0; }
static inline unsigned int folio_batch_count(const struct folio_batch *fbatch) { return fbatch->count; }
static inline unsigned int folio_batch_space(const struct folio_batch *fbatch)
{
	return FOLIO_BATCH_SIZE - fbatch->count;
}
/* Appends an entry: the room left, 0 when the batch is now full. */
static inline unsigned int folio_batch_add(struct folio_batch *fbatch, struct folio *folio)
{
	fbatch->entries[fbatch->count++] = folio;
	return folio_batch_space(fbatch);
}

/* Drops the batch's references (mm/swap.cpp) and empties it. */
void __folio_batch_release(struct folio_batch *fbatch);
static inline void folio_batch_release(struct folio_batch *fbatch)
{
	if (folio_batch_count(fbatch))
		__folio_batch_release(fbatch);
}
