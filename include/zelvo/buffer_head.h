/*
 * Buffer heads (fs/buffer.cpp): block-sized pieces of a folio, linked in a
 * ring from the folio's private word while its private flag is set.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/mm.h>

enum bh_state_bits {
	BH_Uptodate = 0,
	BH_Dirty = 1,
	BH_Lock = 2,
};

struct buffer_head {
	unsigned long b_state;
	struct buffer_head *b_this_page;
	struct folio *b_folio;
	u64 b_blocknr;
	size_t b_size;
	char *b_data;
	atomic_t b_count;
};

static inline bool buffer_uptodate(const struct buffer_head *bh) { return (bh->b_state >> BH_Uptodate) & 1; }
static inline bool buffer_locked(const struct buffer_head *bh) { return (bh->b_state >> BH_Lock) & 1; }
static inline bool buffer_busy(const struct buffer_head *bh)
{
	return atomic_read(&bh->b_count) || (bh->b_state & ((1UL << BH_Dirty) | (1UL << BH_Lock)));
}
static inline struct buffer_head *folio_buffers(const struct folio *folio)
{
	return page_flag_test(&folio->page, PG_private) ? (struct buffer_head *)folio->page.private_ : nullptr;
}
static inline bool trylock_buffer(struct buffer_head *bh)
{
	return !(__atomic_fetch_or(&bh->b_state, 1UL << BH_Lock, __ATOMIC_ACQUIRE) & (1UL << BH_Lock));
}
/* Sleeps until the buffer's lock bit is taken. */
void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
/* Points a buffer head at a folio and an offset inside it. */
void folio_set_bh(struct buffer_head *bh, struct folio *folio, unsigned long offset);
/* Frees a folio's buffer heads when none is busy. */
bool try_to_free_buffers(struct folio *folio);
/* 1 when more buffer heads are live than the limit reclaim reads: it then releases them early. */
extern int too_many_buffer_heads;
/* Empties every processor's buffer-head lookup cache. */
void invalidate_bh_lrus(void);
