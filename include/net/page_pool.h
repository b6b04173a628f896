/*
 * Page pools (net/core/page_pool.cpp): recycling allocators of receive
 * pages for one device queue. A pool page carries the signature 0x40 in
 * its first word, its pool, its DMA address and a count of the fragment
 * uses still out; the socket-buffer and XDP code return such pages to
 * their pool. A pool keeps a lock-free cache for its own NAPI context and
 * a ring of pages any context gives back.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/refcount.h>
#include <zelvo/mm_types.h>
#include <zelvo/workqueue.h>
#include <zelvo/bug.h>

struct device;
struct napi_struct;
struct xdp_memory_model;

#define PP_SIGNATURE 0x40UL
/* The bit of the signature word that marks a page from the emergency reserves. */
#define PP_RESERVE_MARK 0x2UL

#define POOL_DMA_MAP 0x1
#define POOL_DMA_SYNC_DEV 0x2
#define POOL_FRAG 0x4
#define POOL_FLAGS_ALL 0x7u

#define PP_CACHE_SIZE 128
/* Pages moved per refill, from the ring or from the page allocator. */
#define PP_REFILL 64
#define PP_RING_DEFAULT 1024
#define PP_RING_MAX 32768
/* A fragment page starts with this many uses so that handing fragments out needs no atomic. */
#define PP_FRAG_BIAS 0x7fffffffL
/* Mapped for the pool's whole life without CPU syncs on unmap; weakly ordered. */
#define PP_DMA_ATTRS 0x22UL
/* Release retries every second; a stalled pool is reported once a minute. */
#define PP_RETRY_JIFFIES 100
#define PP_WARN_JIFFIES 6000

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

/* Returned pages any context produces into; consumed slots are cleared in batches. */
struct pool_ring {
	u32 producer;
	u32 consumer_head;
	u32 consumer_tail;
	u32 size;
	u32 batch;
	struct page **slots;
};

struct page_pool {
	struct pool_params params;
	/* Fragments handed out from the current fragment page. */
	long frag_refs;
	struct page *current_frag_page;
	u32 frag_next;
	/* Pages ever allocated into the pool (wraps). */
	u32 hold_count;
	struct delayed_work release_work;
	void (*on_free)(struct page_pool *pool);
	unsigned long retry_start;
	unsigned long next_warning;
	u32 xdp_id;
	/* Recycled pages, used only from the pool's NAPI context. */
	struct {
		u32 count;
		struct page *pages[PP_CACHE_SIZE];
	} cache;
	struct pool_ring ring;
	/* Pages that left the pool for good (wraps). */
	atomic_t release_count;
	refcount_t user_count;
	u64 release_attempts;
};

static_assert(sizeof(struct pool_params) == 11 * 4);
static_assert(offsetof(struct page_pool, params) == 0);
static_assert(sizeof(((struct page_pool *)nullptr)->cache.pages) == PP_CACHE_SIZE * sizeof(struct page *));

static inline bool page_is_pool_page(const struct page *page) { return (page->pp_magic & ~0x3UL) == PP_SIGNATURE; }

/* Pages handed out and not yet back for good. */
static inline int page_pool_inflight(const struct page_pool *pool)
{
	return (int)(pool->hold_count - (u32)atomic_read(&pool->release_count));
}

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

/* A new pool, or an error pointer: -ENOMEM, -EINVAL (flags, direction, sync length), -E2BIG (ring). */
struct page_pool *page_pool_create(const struct pool_params *params);
struct page *page_pool_alloc_pages(struct page_pool *pool, gfp_t gfp);
struct page *page_pool_alloc_frag(struct page_pool *pool, unsigned int *offset, unsigned int size, gfp_t gfp);
/* Returns a page whose last fragment use went to its pool, or drops it from the pool. */
void page_pool_put_defragged_page(struct page_pool *pool, struct page *page, unsigned int dma_sync_size,
				  bool allow_direct);
/* Returns count data pointers' pages in one pass. */
void page_pool_put_page_bulk(struct page_pool *pool, void **data, int count);
void page_pool_destroy(struct page_pool *pool);
void page_pool_update_nid(struct page_pool *pool, int new_nid);
void page_pool_unlink_napi(struct page_pool *pool);
/* The XDP registry's use of a pool: one more user, its on_free and its allocator id. */
void page_pool_link_xdp(struct page_pool *pool, void (*on_free)(struct page_pool *pool),
			const struct xdp_memory_model *mem);
/* A pool page's DMA address. */
static inline dma_addr_t page_pool_get_dma_addr(const struct page *page) { return (dma_addr_t)page->pp_dma_addr; }
