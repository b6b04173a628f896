/*
 * Page pools (net/core/page_pool.cpp): recycling allocators of receive
 * pages for one device queue. A pool page carries the signature 0x40 in
 * its first word, its pool and a count of the fragments still out; the
 * socket-buffer code returns such pages to their pool. The record holds
 * what the return path uses so far; the pool's allocation side grows it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/refcount.h>
#include <zelvo/mm_types.h>
#include <zelvo/bug.h>

struct device;
struct napi_struct;

#define PP_SIGNATURE 0x40UL
/* The bit of the signature word that marks a page from the emergency reserves. */
#define PP_RESERVE_MARK 0x2UL

#define POOL_DMA_MAP 0x1
#define POOL_DMA_SYNC_DEV 0x2
#define POOL_FRAG 0x4

#define PP_CACHE_SIZE 128

struct pool_params {
	u32 flags;
	u32 order;
	u32 ring_size;
	int node;
	struct device *device;
	/* Pages may be recycled straight into the cache only from this context. */
	struct napi_struct *napi;
	u32 dma_direction;
	u32 max_sync_len;
	u32 dma_offset;
	void (*page_init)(struct page *page, void *arg);
	void *page_init_arg;
};

struct page_pool {
	struct pool_params params;
	/* Pages ever allocated into the pool (wraps). */
	u32 hold_count;
	/* Recycled pages, used only from the pool's NAPI context. */
	struct {
		u32 count;
		struct page *pages[PP_CACHE_SIZE];
	} cache;
	/* Pages that left the pool for good (wraps). */
	atomic_t release_count;
	refcount_t user_count;
};

static inline bool page_is_pool_page(const struct page *page) { return (page->pp_magic & ~0x3UL) == PP_SIGNATURE; }

/*
 * Drops nr uses of a pool page's fragment count: the uses left, 0 for the
 * last user (the count is then reset to 1 for the page's next life). A
 * count below zero warns and leaves the page alone.
 */
static inline long page_pool_frag_put(struct page *page, long nr)
{
	long ret;

	// The only user needs no atomic operation.
	if (__atomic_load_n(&page->pp_frag_count, __ATOMIC_RELAXED) == nr)
		ret = 0;
	else
		ret = __atomic_sub_fetch(&page->pp_frag_count, nr, __ATOMIC_ACQ_REL);
	if (WARN_ON(ret < 0))
		return ret;
	if (ret == 0)
		__atomic_store_n(&page->pp_frag_count, 1, __ATOMIC_RELAXED);
	return ret;
}

/* Returns a page whose last fragment use went to its pool, or drops it from the pool. */
void page_pool_put_defragged_page(struct page_pool *pool, struct page *page, unsigned int dma_sync_size,
				  bool allow_direct);
