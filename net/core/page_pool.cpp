// Page pools: receive pages recycled for one device queue. The queue's
// NAPI context allocates from a small lock-free cache and recycles into it
// directly; every other context gives pages back through a ring. A page
// keeps its DMA mapping for as long as it belongs to the pool. Destroying
// a pool waits, retrying every second, until every page it handed out is
// back.
#include <net/page_pool.h>
#include <net/xdp.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/preempt.h>
#include <zelvo/bottom_half.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/device.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/netdevice.h>

// Hands out pages, takes them back and frees the pool once none is outstanding. Allocation pops
// the cache, refills it from the ring and turns to the page allocator last; a returned page goes
// to the cache or the ring if it is reusable and fits, and otherwise leaves through
// page_pool_drop_page. Pages are counted in hold_count on entering and in release_count on
// leaving, so those resting in the cache or ring still count as held. The cache, hold_count and
// the fragment state have no lock and depend on a single allocating context.
static int page_pool_init(struct page_pool *pool, const struct pool_params *params)
{
	memcpy(&pool->params, params, sizeof(pool->params));
	if (params->flags & ~POOL_FLAGS_ALL)
		return -EINVAL;
	if (!pool->params.ring_size)
		pool->params.ring_size = PP_RING_DEFAULT;
	if (pool->params.ring_size > PP_RING_MAX)
		return -E2BIG;
	if (params->flags & POOL_DMA_MAP) {
		if (params->dma_direction != DMA_BIDIRECTIONAL && params->dma_direction != DMA_FROM_DEVICE)
			return -EINVAL;
		if ((params->flags & POOL_DMA_SYNC_DEV) && !params->max_sync_len)
			return -EINVAL;
	} else if (params->flags & POOL_DMA_SYNC_DEV) {
		return -EINVAL;
	}

	u32 size = pool->params.ring_size;
	// The slots must start zeroed, because a null slot is how the ring recognises a free place.
	pool->ring.slots = (struct page **)kvzalloc(size * sizeof(struct page *), GFP_KERNEL);
	if (!pool->ring.slots)
		return -ENOMEM;
	pool->ring.size = size;
	// Producer and consumer stay off each other's memory by clearing slots in batches.
	pool->ring.batch = size >= 32 ? 16 : 1;
	atomic_set(&pool->release_count, 0);
	refcount_set(&pool->user_count, 1);
	// Taken after the last point of failure, so the error path has no device reference to drop. It
	// keeps the device for unmapping late pages until page_pool_try_free puts it.
	if (params->flags & POOL_DMA_MAP)
		get_device(params->device);
	return 0;
}

struct page_pool *page_pool_create(const struct pool_params *params)
{
	struct page_pool *pool = (struct page_pool *)kzalloc_node(sizeof(*pool), GFP_KERNEL, params->node);
	int err;

	if (!pool) {
		err = -ENOMEM;
		goto fail;
	}
	err = page_pool_init(pool, params);
	if (err) {
		// Init may fail before the slots exist; the pool was allocated zeroed, so the pointer is
		// then null and kvfree ignores it.
		kvfree(pool->ring.slots);
		kfree(pool);
		goto fail;
	}
	return pool;
fail:
	pr_warn("%s() gave up with errno %d\n", "page_pool_create", err);
	return (struct page_pool *)ERR_PTR(err);
}

/* ---- The ring ---- */

static bool pool_ring_produce(struct pool_ring *r, struct page *page)
{
	// A non-null slot at the producer index means full. Slots already consumed but not yet cleared
	// look full as well, so with a batch of 16 up to 15 places can be unavailable.
	if (!r->size || r->slots[r->producer])
		return false;
	r->slots[r->producer] = page;
	if (++r->producer >= r->size)
		r->producer = 0;
	return true;
}

// Returns the oldest page, or null when none waits. consumer_head is the next slot to read,
// consumer_tail the first one not yet cleared. With 1024 slots and a batch of 16, the first
// fifteen calls only move the head; the sixteenth brings it to 16, clears slots 15 down to 0 and
// moves the tail to 16.
static struct page *pool_ring_consume(struct pool_ring *r)
{
	if (!r->size)
		return nullptr;
	struct page *page = r->slots[r->consumer_head];
	if (!page)
		return nullptr;
	u32 head = ++r->consumer_head;

	// Slots are cleared lazily so the producer does not see them change one at a time.
	if (head - r->consumer_tail >= r->batch || head >= r->size) {
		// Clearing runs downwards so that the lowest slot, the one a full ring's producer waits
		// for, opens last, when the rest of the batch is already free.
		for (u32 i = head; i-- > r->consumer_tail;)
			r->slots[i] = nullptr;
		r->consumer_tail = head;
	}
	// Reaching the end also forced the clearing above, so no stale pointer survives the wrap. With
	// 40 slots, the last call clears 39 down to 32 although that is only half a batch.
	if (head >= r->size)
		r->consumer_head = r->consumer_tail = 0;
	return page;
}

/* ---- Pages entering and leaving the pool ---- */

static bool page_pool_map_page(struct page_pool *pool, struct page *page)
{
	dma_addr_t dma = dma_map_page_attrs(pool->params.device, page, 0, PAGE_SIZE << pool->params.order,
					    (enum dma_data_direction)pool->params.dma_direction, PP_DMA_ATTRS);

	if (dma == DMA_MAPPING_ERROR)
		return false;
	page->pp_dma_addr = dma;
	if (pool->params.flags & POOL_DMA_SYNC_DEV)
		dma_sync_single_for_device(pool->params.device, dma + pool->params.dma_offset, pool->params.max_sync_len,
					   (enum dma_data_direction)pool->params.dma_direction);
	return true;
}

static void page_pool_set_pp_info(struct page_pool *pool, struct page *page)
{
	page->pp = pool;
	// ORed in, so that bits already present survive, such as the PP_RESERVE_MARK that
	// page_pool_recyclable tests.
	page->pp_magic |= PP_SIGNATURE;
	page->pp_frag_count = 1;
	if (pool->params.page_init)
		pool->params.page_init(page, pool->params.page_init_arg);
}

// A page leaves the pool for good: it is an ordinary page again. The pool
// may be freed by another context as soon as the release is counted.
static void page_pool_drop_page(struct page_pool *pool, struct page *page)
{
	if (pool->params.flags & POOL_DMA_MAP) {
		dma_unmap_page_attrs(pool->params.device, (dma_addr_t)page->pp_dma_addr, PAGE_SIZE << pool->params.order,
				     (enum dma_data_direction)pool->params.dma_direction, PP_DMA_ATTRS);
		page->pp_dma_addr = 0;
	}
	page->pp_magic = 0;
	page->pp = nullptr;
	atomic_inc(&pool->release_count);
	put_page(page);
}

static struct page *page_pool_alloc_slow(struct page_pool *pool, gfp_t gfp)
{
	int node = pool->params.node < 0 ? 0 : pool->params.node;

	if (pool->params.order) {
		struct page *page = alloc_pages_node(node, gfp | __GFP_COMP, pool->params.order);

		if (!page)
			return nullptr;
		// A page that cannot be mapped goes straight back and enters neither count.
		if ((pool->params.flags & POOL_DMA_MAP) && !page_pool_map_page(pool, page)) {
			put_page(page);
			return nullptr;
		}
		page_pool_set_pp_info(pool, page);
		pool->hold_count++;
		return page;
	}

	if (pool->cache.count)
		return pool->cache.pages[--pool->cache.count];
	// The bulk allocator fills only null entries, and the array still holds pointers to pages
	// popped earlier, so it has to be zeroed first.
	memset(pool->cache.pages, 0, PP_REFILL * sizeof(struct page *));
	if (!__alloc_pages_bulk(gfp, node, nullptr, PP_REFILL, nullptr, pool->cache.pages))
		return nullptr;
	for (u32 i = 0; i < PP_REFILL; i++) {
		struct page *page = pool->cache.pages[i];

		if (!page)
			continue;
		// Compacts in place: count never exceeds i, so the store below cannot overwrite an entry
		// not yet visited. If entry 1 fails to map, entry 2 lands in slot 1.
		pool->cache.pages[i] = nullptr;
		if ((pool->params.flags & POOL_DMA_MAP) && !page_pool_map_page(pool, page)) {
			put_page(page);
			continue;
		}
		page_pool_set_pp_info(pool, page);
		pool->cache.pages[pool->cache.count++] = page;
		pool->hold_count++;
	}
	return pool->cache.count ? pool->cache.pages[--pool->cache.count] : nullptr;
}

struct page *page_pool_alloc_pages(struct page_pool *pool, gfp_t gfp)
{
	if (pool->cache.count)
		return pool->cache.pages[--pool->cache.count];

	struct page *page;
	// The count is tested first, so no page is taken from the ring without a place to put it.
	while (pool->cache.count < PP_REFILL && (page = pool_ring_consume(&pool->ring)))
		pool->cache.pages[pool->cache.count++] = page;
	if (pool->cache.count)
		return pool->cache.pages[--pool->cache.count];
	return page_pool_alloc_slow(pool, gfp);
}

// One reference means the pool's own is the only one left. With more, someone else still uses the
// memory and it must not be handed out again.
static bool page_pool_recyclable(const struct page *page)
{
	return page_ref_count(page) == 1 && !(page->pp_magic & PP_RESERVE_MARK);
}

static void page_pool_sync_for_device(struct page_pool *pool, struct page *page, unsigned int dma_sync_size)
{
	if (!(pool->params.flags & POOL_DMA_SYNC_DEV))
		return;
	// Callers that do not know how much was used pass -1, which as an unsigned value is the
	// largest possible and is cut to max_sync_len.
	unsigned int len = dma_sync_size < pool->params.max_sync_len ? dma_sync_size : pool->params.max_sync_len;
	dma_sync_single_for_device(pool->params.device, (dma_addr_t)page->pp_dma_addr + pool->params.dma_offset, len,
				   (enum dma_data_direction)pool->params.dma_direction);
}

void page_pool_put_defragged_page(struct page_pool *pool, struct page *page, unsigned int dma_sync_size,
				  bool allow_direct)
{
	if (!page_pool_recyclable(page)) {
		// This gives up only the pool's mapping and reference; other holders keep the memory until
		// they drop theirs.
		page_pool_drop_page(pool, page);
		return;
	}
	page_pool_sync_for_device(pool, page, dma_sync_size);
	// allow_direct is the caller's word that it runs in the context owning this cache; in_softirq
	// alone cannot tell one pool's poll loop from another's. A full cache falls through to the
	// ring.
	if (allow_direct && in_softirq() && pool->cache.count < PP_CACHE_SIZE) {
		pool->cache.pages[pool->cache.count++] = page;
		return;
	}
	// One processor: with softirqs off nobody else touches the ring.
	bool in_bh = in_softirq();
	if (!in_bh)
		local_bh_disable();
	bool kept = pool_ring_produce(&pool->ring, page);
	if (!in_bh)
		local_bh_enable();
	if (!kept)
		page_pool_drop_page(pool, page);
}

// Works in two passes: the first takes one use off each page and packs the reusable ones at the
// front of data, the second puts those into the ring within one stretch of disabled softirqs. The
// caller's array is overwritten.
void page_pool_put_page_bulk(struct page_pool *pool, void **data, int count)
{
	int kept = 0;

	for (int i = 0; i < count; i++) {
		struct page *page = compound_head(virt_to_page(data[i]));

		// Other fragments of this page are still in use; whoever gives up the last one returns it.
		if (page_pool_frag_put(page, 1) != 0)
			continue;
		if (!page_pool_recyclable(page)) {
			page_pool_drop_page(pool, page);
			continue;
		}
		page_pool_sync_for_device(pool, page, (unsigned int)-1);
		data[kept++] = page;
	}

	int done = 0;
	bool in_bh = in_softirq();
	if (!in_bh)
		local_bh_disable();
	while (done < kept && pool_ring_produce(&pool->ring, (struct page *)data[done]))
		done++;
	if (!in_bh)
		local_bh_enable();
	// What the ring had no room for leaves the pool.
	for (; done < kept; done++)
		page_pool_drop_page(pool, (struct page *)data[done]);
}

/* ---- Fragments ---- */

// Gives up the uses of a fragment page that were never handed out: true
// when nobody holds a fragment of it any more.
static bool page_pool_drain_frag(struct page_pool *pool, struct page *page)
{
	// After three fragments frag_refs is 3, so PP_FRAG_BIAS - 3 uses are taken off, leaving 3 less
	// those already returned.
	return page_pool_frag_put(page, PP_FRAG_BIAS - pool->frag_refs) == 0;
}

// A fresh page is booked with PP_FRAG_BIAS uses at once, so handing out a fragment only bumps
// frag_refs and leaves the page's own count alone. With a 4096-byte page and 1500-byte fragments
// the offsets are 0 and 1500; a third would end at 4500, so the page is drained and then either
// restarted, if nobody holds it, or replaced.
struct page *page_pool_alloc_frag(struct page_pool *pool, unsigned int *offset, unsigned int size, gfp_t gfp)
{
	unsigned int max = PAGE_SIZE << pool->params.order;
	struct page *page = pool->current_frag_page;

	if (WARN_ON(size > max))
		return nullptr;
	*offset = pool->frag_next;
	if (page && *offset + size <= max) {
		pool->frag_refs++;
		pool->frag_next = *offset + size;
		return page;
	}
	if (page) {
		if (!page_pool_drain_frag(pool, page)) {
			page = nullptr;
		} else if (page_pool_recyclable(page)) {
			page_pool_sync_for_device(pool, page, (unsigned int)-1);
		} else {
			page_pool_drop_page(pool, page);
			page = nullptr;
		}
	}
	if (!page) {
		page = page_pool_alloc_pages(pool, gfp);
		// Stored even when null, so a failed allocation does not leave a pointer to the page given
		// up above.
		pool->current_frag_page = page;
		if (!page)
			return nullptr;
	}
	pool->frag_refs = 1;
	*offset = 0;
	pool->frag_next = size;
	page->pp_frag_count = PP_FRAG_BIAS;
	return page;
}

/* ---- Destruction ---- */

static int page_pool_try_free(struct page_pool *pool)
{
	struct page *page;

	// The cache is emptied on the first attempt only, the ring on every one, since pages still out
	// can come back through it in between.
	if (!pool->release_attempts)
		while (pool->cache.count)
			page_pool_drop_page(pool, pool->cache.pages[--pool->cache.count]);
	pool->release_attempts++;

	local_bh_disable();
	while ((page = pool_ring_consume(&pool->ring))) {
		int refs = page_ref_count(page);

		if (refs != 1)
			pr_crit("%s() page_pool refcnt %d violation\n", "page_pool_empty_ring", refs);
		page_pool_drop_page(pool, page);
	}
	local_bh_enable();

	int inflight = page_pool_inflight(pool);
	WARN(inflight < 0, "Negative(%d) inflight packet-pages", inflight);
	if (inflight == 0) {
		if (pool->on_free)
			pool->on_free(pool);
		kvfree(pool->ring.slots);
		if (pool->params.flags & POOL_DMA_MAP)
			put_device(pool->params.device);
		kfree(pool);
	}
	// Zero tells the caller that the pool no longer exists.
	return inflight;
}

static void page_pool_release_retry(struct work_struct *work)
{
	struct delayed_work *dwork = container_of(work, struct delayed_work, work);
	struct page_pool *pool = container_of(dwork, struct page_pool, release_work);
	int inflight = page_pool_try_free(pool);
	unsigned long flags;

	// At zero the pool is freed, and this work item with it, so nothing of either may be touched.
	if (inflight <= 0)
		return;
	// Pages parked in NAPI contexts come back when their softirq runs.
	local_irq_save(flags);
	softirq_raise_irqoff(NET_RX_SOFTIRQ);
	local_irq_restore(flags);
	if (time_after_eq(jiffies, pool->next_warning)) {
		pr_warn("%s() stalled pool shutdown %d inflight %d sec\n", "page_pool_release_retry", inflight,
			(int)((jiffies - pool->retry_start) / HZ));
		pool->next_warning = jiffies + PP_WARN_JIFFIES;
	}
	schedule_delayed_work(&pool->release_work, PP_RETRY_JIFFIES);
}

void page_pool_unlink_napi(struct page_pool *pool)
{
	struct napi_struct *napi = pool->params.napi;

	if (!napi)
		return;
	// Only a disabled context may lose its pool: it is marked scheduled and sits on no list.
	WARN_ON(!(napi->state & NAPIF(SCHED)) || READ_ONCE(napi->sched_cpu) != -1);
	WRITE_ONCE(pool->params.napi, nullptr);
}

// Drops one user. page_pool_link_xdp adds one, so a linked pool needs a further call before
// teardown starts.
void page_pool_destroy(struct page_pool *pool)
{
	if (!pool)
		return;
	if (!refcount_dec_and_test(&pool->user_count))
		return;
	page_pool_unlink_napi(pool);
	// Has to precede page_pool_try_free: the current page still carries uses never handed out, and
	// its holders alone could not bring the count to zero.
	if (pool->current_frag_page) {
		if (page_pool_drain_frag(pool, pool->current_frag_page))
			page_pool_drop_page(pool, pool->current_frag_page);
		pool->current_frag_page = nullptr;
	}
	if (page_pool_try_free(pool) <= 0)
		return;
	pool->retry_start = jiffies;
	pool->next_warning = jiffies + PP_WARN_JIFFIES;
	INIT_DELAYED_WORK(&pool->release_work, page_pool_release_retry);
	schedule_delayed_work(&pool->release_work, PP_RETRY_JIFFIES);
}

// Touches the unlocked cache, so it belongs in the allocating context.
void page_pool_update_nid(struct page_pool *pool, int new_nid)
{
	pool->params.node = new_nid;
	// The next refill takes pages from the new node.
	while (pool->cache.count)
		page_pool_drop_page(pool, pool->cache.pages[--pool->cache.count]);
}

void page_pool_link_xdp(struct page_pool *pool, void (*on_free)(struct page_pool *pool),
			const struct xdp_memory_model *mem)
{
	refcount_inc(&pool->user_count);
	pool->on_free = on_free;
	pool->xdp_id = mem->id;
}
