/*
 * Socket buffers: heads, data areas and their shared records. Buffers are
 * allocated for general use, for device receive and in NAPI context,
 * cloned (fast clones take the companion head of their pair), queued and
 * freed with a drop reason; heads are recycled through the processor's
 * NAPI cache and freed in bulk. Running past the data area is a caller's
 * programming error and stops the system.
 */
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <net/dst.h>
#include <net/page_pool.h>
#include <net/sock.h>
#include <zelvo/bottom_half.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

struct kmem_cache *skbuff_head_cache;
struct kmem_cache *skbuff_fclone_cache;
struct kmem_cache *skbuff_small_head_cache;
struct kmem_cache *skbuff_ext_cache;

struct napi_alloc_cache napi_alloc_cache;
struct frag_cache netdev_alloc_cache;

/* Headroom of device and NAPI receive buffers, and the IP alignment after an Ethernet header. */
#define SKB_RX_PAD 64u
#define SKB_IP_ALIGN 2u
/* Small receive areas are 1 KiB pieces of single pages; larger ones up to a page come from page fragments. */
#define SKB_SMALL_PIECE 1024u
#define SKB_RX_SMALL_MAX (SKB_SMALL_PIECE - SKB_SHINFO_SIZE)
#define SKB_RX_FRAG_MAX (PAGE_SIZE - SKB_SHINFO_SIZE)
static_assert(SKB_RX_SMALL_MAX == 768 && SKB_RX_FRAG_MAX == 3840);

static __noreturn void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[])
{
	pr_emerg("skbuff: %s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n", msg, addr,
		 skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end,
		 skb->dev ? skb->dev->name : "<NULL>");
	BUG();
}

void *skb_put(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb->tail;

	BUG_ON(skb_is_nonlinear(skb));
	skb->tail += len;
	skb->len += len;
	if (unlikely(skb->tail > skb->end))
		skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
	return tmp;
}

void skb_init(void)
{
	skbuff_head_cache = kmem_cache_create_usercopy("skbuff_head_cache", sizeof(struct sk_buff), 0,
						       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_NO_MERGE,
						       offsetof(struct sk_buff, cb), sizeof(((struct sk_buff *)nullptr)->cb),
						       nullptr);
	skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct sk_buff_fclones), 0,
						SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// Only the usable part of a small area may be copied to or from user space.
	skbuff_small_head_cache = kmem_cache_create_usercopy("skbuff_small_head", SKB_SMALL_HEAD_SIZE, 0,
							     SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0,
							     SKB_SMALL_HEAD_USABLE, nullptr);
	skbuff_ext_cache = kmem_cache_create("skbuff_ext_cache", sizeof(struct skb_ext), 0,
					     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

/* ---- Data areas ----------------------------------------------------------------- */

/*
 * A data area for at least *size usable bytes: *size becomes the full size
 * (usable + the shared record), which may exceed the request. The first
 * try never dips into the emergency reserves; a caller that may use them
 * gets a second try, reported through pfmemalloc.
 */
static void *skb_head_reserve(unsigned int *size, gfp_t gfp, int node, bool *pfmemalloc)
{
	unsigned int obj_size = skb_align(*size) + SKB_SHINFO_SIZE;
	bool emergency = false;
	void *obj;

	if (obj_size <= SKB_SMALL_HEAD_SIZE && !(gfp & (__GFP_RECLAIMABLE | __GFP_ACCOUNT))) {
		*size = SKB_SMALL_HEAD_SIZE;
		obj = kmem_cache_alloc_node(skbuff_small_head_cache, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, node);
		if (!obj && gfp_may_use_reserves(gfp)) {
			emergency = true;
			obj = kmem_cache_alloc_node(skbuff_small_head_cache, gfp, node);
		}
	} else {
		obj_size = (unsigned int)kmalloc_size_roundup(obj_size);
		*size = obj_size;
		obj = kmalloc_node(obj_size, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, node);
		if (!obj && gfp_may_use_reserves(gfp)) {
			emergency = true;
			obj = kmalloc_node(obj_size, gfp, node);
		}
	}
	if (pfmemalloc)
		*pfmemalloc = emergency;
	return obj;
}

// A data area of full size `size` from skb_head_reserve goes back where it came from.
static void skb_head_unreserve(void *data, unsigned int size)
{
	if (size == SKB_SMALL_HEAD_SIZE)
		kmem_cache_free(skbuff_small_head_cache, data);
	else
		kfree(data);
}

/*
 * Sets a zeroed head up around a data area of full size `size`. The head
 * fields before tail must already be zero.
 */
static void skb_init_around(struct sk_buff *skb, void *data, unsigned int size)
{
	unsigned int usable = size - SKB_SHINFO_SIZE;

	skb->truesize = skb_truesize_of(usable);
	refcount_set(&skb->users, 1);
	skb->head = (unsigned char *)data;
	skb->data = (unsigned char *)data;
	skb->tail = (unsigned char *)data;
	skb->end = skb->tail + usable;
	skb->mac_header = SKB_HEADER_UNSET;
	skb->transport_header = SKB_HEADER_UNSET;
	skb->alloc_cpu = raw_smp_processor_id();
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	memset(shinfo, 0, offsetof(struct skb_shared_info, dataref));
	atomic_set(&shinfo->dataref, 1);
}

static inline void skb_zero_head(struct sk_buff *skb) { memset(skb, 0, offsetof(struct sk_buff, tail)); }

// A slab object used whole as a data area: its real size.
static void *skb_slab_area(void *data, unsigned int *size)
{
	*size = (unsigned int)ksize(data);
	void *resized = krealloc(data, *size, GFP_ATOMIC);
	WARN_ON_ONCE(resized != data);
	return resized;
}

static void skb_init_around_area(struct sk_buff *skb, void *data, unsigned int frag_size)
{
	unsigned int size = frag_size;

	if (WARN_ONCE(size == 0, "Use slab_build_skb() instead"))
		data = skb_slab_area(data, &size);
	skb_init_around(skb, data, size);
}

static inline bool skb_data_page_pfmemalloc(const void *data)
{
	return page_is_pfmemalloc(compound_head(virt_to_page(data)));
}

/* ---- The NAPI head cache --------------------------------------------------------- */

static struct sk_buff *napi_skb_cache_get(void)
{
	struct napi_alloc_cache *nc = this_cpu_ptr(&napi_alloc_cache);

	if (unlikely(!nc->skb_count)) {
		nc->skb_count = (unsigned int)kmem_cache_alloc_bulk(skbuff_head_cache, GFP_ATOMIC, NAPI_SKB_CACHE_BULK,
								    nc->skb_cache);
		if (unlikely(!nc->skb_count))
			return nullptr;
	}
	return (struct sk_buff *)nc->skb_cache[--nc->skb_count];
}

static void napi_skb_cache_put(struct sk_buff *skb)
{
	struct napi_alloc_cache *nc = this_cpu_ptr(&napi_alloc_cache);

	nc->skb_cache[nc->skb_count++] = skb;
	if (unlikely(nc->skb_count == NAPI_SKB_CACHE_SIZE)) {
		kmem_cache_free_bulk(skbuff_head_cache, NAPI_SKB_CACHE_HALF, nc->skb_cache + NAPI_SKB_CACHE_HALF);
		nc->skb_count = NAPI_SKB_CACHE_HALF;
	}
}

/* ---- Allocation --------------------------------------------------------------------- */

struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node)
{
	struct kmem_cache *cache = (flags & SKB_ALLOC_FAST_CLONE) ? skbuff_fclone_cache : skbuff_head_cache;
	struct sk_buff *skb;
	bool pfmemalloc;

	if (sk_memalloc_socks() && (flags & SKB_ALLOC_RECEIVE))
		gfp |= __GFP_MEMALLOC;
	if ((flags & (SKB_ALLOC_IN_NAPI | SKB_ALLOC_FAST_CLONE)) == SKB_ALLOC_IN_NAPI &&
	    (node == NUMA_NO_NODE || node == 0))
		skb = napi_skb_cache_get();
	else
		skb = (struct sk_buff *)kmem_cache_alloc_node(cache, gfp & ~__GFP_DMA, node);
	if (unlikely(!skb))
		return nullptr;
	__builtin_prefetch(skb, 1);

	void *data = skb_head_reserve(&size, gfp, node, &pfmemalloc);
	if (unlikely(!data)) {
		kmem_cache_free(cache, skb);
		return nullptr;
	}
	__builtin_prefetch((char *)data + size - SKB_SHINFO_SIZE, 1);

	skb_zero_head(skb);
	skb_init_around(skb, data, size);
	skb->pfmemalloc = pfmemalloc;
	if (flags & SKB_ALLOC_FAST_CLONE) {
		struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

		skb->fclone = SKB_FCLONE_FIRST;
		refcount_set(&fclones->fclone_ref, 1);
	}
	return skb;
}

struct sk_buff *slab_build_skb(void *data)
{
	struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC);
	unsigned int size;

	if (unlikely(!skb))
		return nullptr;
	skb_zero_head(skb);
	data = skb_slab_area(data, &size);
	// An object without room for the shared record cannot be a data area.
	BUG_ON(size < SKB_SHINFO_SIZE);
	skb_init_around(skb, data, size);
	return skb;
}

// A caller's page fragment (frag_size set) marks the head as such.
static void skb_mark_head_frag(struct sk_buff *skb, void *data, unsigned int frag_size)
{
	if (frag_size) {
		skb->head_frag = 1;
		if (skb_data_page_pfmemalloc(data))
			skb->pfmemalloc = 1;
	}
}

struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
	struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC);

	if (unlikely(!skb))
		return nullptr;
	skb_zero_head(skb);
	skb_init_around_area(skb, data, frag_size);
	skb_mark_head_frag(skb, data, frag_size);
	return skb;
}

struct sk_buff *build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size)
{
	if (unlikely(!skb))
		return nullptr;
	skb_init_around_area(skb, data, frag_size);
	skb_mark_head_frag(skb, data, frag_size);
	return skb;
}

struct sk_buff *napi_build_skb(void *data, unsigned int frag_size)
{
	struct sk_buff *skb = napi_skb_cache_get();

	if (unlikely(!skb))
		return nullptr;
	skb_zero_head(skb);
	skb_init_around_area(skb, data, frag_size);
	skb_mark_head_frag(skb, data, frag_size);
	return skb;
}

// Interrupt context, or interrupts off: only the hard-interrupt cache may be used.
static inline bool skb_irq_frag_context(void) { return in_hardirq() || irqs_disabled(); }

void *__netdev_alloc_frag_align(unsigned int fragsz, unsigned int align_mask)
{
	void *data;

	fragsz = skb_align(fragsz);
	if (skb_irq_frag_context())
		return page_frag_alloc_align(&netdev_alloc_cache, fragsz, GFP_ATOMIC, align_mask);
	local_bh_disable();
	data = page_frag_alloc_align(&this_cpu_ptr(&napi_alloc_cache)->page, fragsz, GFP_ATOMIC, align_mask);
	local_bh_enable();
	return data;
}

void *__napi_alloc_frag_align(unsigned int fragsz, unsigned int align_mask)
{
	fragsz = skb_align(fragsz);
	return page_frag_alloc_align(&this_cpu_ptr(&napi_alloc_cache)->page, fragsz, GFP_ATOMIC, align_mask);
}

/*
 * A receive head around a page-fragment area of len bytes (or null: a
 * missing area, or no head, whose area then goes back), marked as using
 * reserve memory when its cache said so.
 */
static struct sk_buff *skb_rx_frag_head(void *data, unsigned int len, bool pfmemalloc, bool in_napi)
{
	if (unlikely(!data))
		return nullptr;
	struct sk_buff *skb = in_napi ? napi_build_skb(data, len) : build_skb(data, len);
	if (unlikely(!skb)) {
		page_frag_free(data);
		return nullptr;
	}
	if (pfmemalloc)
		skb->pfmemalloc = 1;
	skb->head_frag = 1;
	return skb;
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp)
{
	struct sk_buff *skb;
	bool pfmemalloc;
	void *data;

	len += SKB_RX_PAD;
	// A small or a large area, or a caller that may sleep or wants DMA memory, takes the general path.
	if (len <= SKB_RX_SMALL_MAX || len > SKB_RX_FRAG_MAX || (gfp & (__GFP_DIRECT_RECLAIM | __GFP_DMA))) {
		skb = __alloc_skb(len, gfp, SKB_ALLOC_RECEIVE, NUMA_NO_NODE);
		if (!skb)
			return nullptr;
		goto done;
	}

	len = skb_align(len) + SKB_SHINFO_SIZE;
	if (sk_memalloc_socks())
		gfp |= __GFP_MEMALLOC;
	if (skb_irq_frag_context()) {
		data = page_frag_alloc(&netdev_alloc_cache, len, gfp);
		pfmemalloc = netdev_alloc_cache.pfmemalloc;
	} else {
		struct frag_cache *nc = &this_cpu_ptr(&napi_alloc_cache)->page;

		local_bh_disable();
		data = page_frag_alloc(nc, len, gfp);
		pfmemalloc = nc->pfmemalloc;
		local_bh_enable();
	}
	skb = skb_rx_frag_head(data, len, pfmemalloc, false);
	if (unlikely(!skb))
		return nullptr;
done:
	skb_reserve(skb, SKB_RX_PAD);
	skb->dev = dev;
	return skb;
}

struct sk_buff *__netdev_alloc_skb_ip_align(struct net_device *dev, unsigned int len, gfp_t gfp)
{
	struct sk_buff *skb = __netdev_alloc_skb(dev, len + SKB_IP_ALIGN, gfp);

	if (skb && !(dev && (dev->priv_flags & PRIV_NO_IP_ALIGN)))
		skb_reserve(skb, SKB_IP_ALIGN);
	return skb;
}

/*
 * A 1 KiB piece of a single page, cut from the top down: a new page holds
 * four, so it starts with three extra references, one per further piece.
 */
static void *napi_small_frag_alloc(struct napi_small_frag_cache *nc, gfp_t gfp)
{
	int offset = (int)nc->offset - (int)SKB_SMALL_PIECE;

	if (unlikely(offset < 0)) {
		struct page *page = alloc_pages_node(NUMA_NO_NODE, gfp, 0);

		if (!page)
			return nullptr;
		nc->va = page_address(page);
		nc->pfmemalloc = page_is_pfmemalloc(page);
		page_ref_add(page, PAGE_SIZE / SKB_SMALL_PIECE - 1);
		offset = PAGE_SIZE - SKB_SMALL_PIECE;
	}
	nc->offset = (u16)offset;
	return (char *)nc->va + offset;
}

struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int len, gfp_t gfp)
{
	struct napi_alloc_cache *nc;
	struct sk_buff *skb;
	bool pfmemalloc;
	void *data;

	len += SKB_RX_PAD + SKB_IP_ALIGN;
	if (len > SKB_RX_FRAG_MAX || (gfp & (__GFP_DIRECT_RECLAIM | __GFP_DMA))) {
		skb = __alloc_skb(len, gfp, SKB_ALLOC_RECEIVE | SKB_ALLOC_IN_NAPI, NUMA_NO_NODE);
		if (!skb)
			return nullptr;
		goto done;
	}

	nc = this_cpu_ptr(&napi_alloc_cache);
	if (sk_memalloc_socks())
		gfp |= __GFP_MEMALLOC;
	if (len <= SKB_RX_SMALL_MAX) {
		data = napi_small_frag_alloc(&nc->page_small, gfp);
		pfmemalloc = nc->page_small.pfmemalloc;
		len = SKB_SMALL_PIECE;
	} else {
		len = skb_align(len) + SKB_SHINFO_SIZE;
		data = page_frag_alloc(&nc->page, len, gfp);
		pfmemalloc = nc->page.pfmemalloc;
	}
	skb = skb_rx_frag_head(data, len, pfmemalloc, true);
	if (unlikely(!skb))
		return nullptr;
done:
	skb_reserve(skb, SKB_RX_PAD + SKB_IP_ALIGN);
	skb->dev = napi->dev;
	return skb;
}

struct sk_buff *alloc_skb_for_msg(struct sk_buff *first)
{
	struct sk_buff *n = alloc_skb(0, GFP_ATOMIC);

	if (!n)
		return nullptr;
	n->len = first->len;
	n->data_len = first->len;
	n->truesize = first->truesize;
	skb_shinfo(n)->frag_list = first;
	skb_copy_header_fields(n, first);
	n->destructor = nullptr;
	return n;
}

/* ---- Header copies and clones ----------------------------------------------------- */

void skb_copy_header_fields(struct sk_buff *n, const struct sk_buff *old)
{
	n->tstamp = old->tstamp;
	n->dev = old->dev;
	memcpy(n->cb, old->cb, sizeof(old->cb));
	n->refdst = old->refdst;
	// A route the old head counts is counted again; one being freed cannot be.
	if (old->refdst && !(old->refdst & SKB_DST_NOREF))
		WARN_ON(!dst_hold_live(skb_dst(old)));
	skb_ext_copy(n, old);
	n->nfct = old->nfct;
	nf_conntrack_get(skb_nfct(old));
	n->queue_mapping = old->queue_mapping;
	memcpy(n->headers_start, old->headers_start,
	       offsetof(struct sk_buff, headers_end) - offsetof(struct sk_buff, headers_start));
	if (n->refdst)
		n->slow_gro = 1;
}

void skb_copy_header(struct sk_buff *n, const struct sk_buff *old)
{
	skb_copy_header_fields(n, old);
	skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

// Fills head n as a further head of skb's data area.
static struct sk_buff *skb_clone_fill(struct sk_buff *n, struct sk_buff *skb)
{
	n->next = n->prev = nullptr;
	n->sk = nullptr;
	skb_copy_header_fields(n, skb);
	n->len = skb->len;
	n->data_len = skb->data_len;
	n->mac_len = skb->mac_len;
	n->hdr_len = skb->nohdr ? (u16)skb_headroom(skb) : skb->hdr_len;
	n->cloned = 1;
	n->nohdr = 0;
	n->peeked = 0;
	n->pfmemalloc = skb->pfmemalloc;
	n->pp_recycle = skb->pp_recycle;
	n->head_frag = skb->head_frag;
	n->destructor = nullptr;
	n->tail = skb->tail;
	n->end = skb->end;
	n->head = skb->head;
	n->data = skb->data;
	n->truesize = skb->truesize;
	refcount_set(&n->users, 1);
	atomic_inc(&skb_shinfo(skb)->dataref);
	skb->cloned = 1;
	return n;
}

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp)
{
	struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);
	struct sk_buff *n;

	if (skb_unshare_user_frags(skb, gfp))
		return nullptr;
	if (skb->fclone == SKB_FCLONE_FIRST && refcount_read(&fclones->fclone_ref) == 1) {
		n = &fclones->skb2;
		refcount_set(&fclones->fclone_ref, 2);
		n->fclone = SKB_FCLONE_COMPANION;
	} else {
		if (skb->pfmemalloc)
			gfp |= __GFP_MEMALLOC;
		n = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp);
		if (!n)
			return nullptr;
		n->fclone = SKB_FCLONE_PLAIN;
	}
	return skb_clone_fill(n, skb);
}

/* ---- Releasing a head's state and data ---------------------------------------------- */

void skb_orphan(struct sk_buff *skb)
{
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
	} else {
		// Whoever attached a socket attached the destructor that lets it go.
		BUG_ON(skb->sk);
	}
}

static inline void skb_nfct_reset(struct sk_buff *skb)
{
	nf_conntrack_put(skb_nfct(skb));
	skb->nfct = 0;
}

void skb_drop_head_state(struct sk_buff *skb)
{
	skb_dst_drop(skb);
	if (skb->destructor)
		skb->destructor(skb);
	nf_conntrack_put(skb_nfct(skb));
	skb_ext_put(skb);
}

bool napi_pp_put_page(struct page *page, bool napi_safe)
{
	bool allow_direct = false;

	page = compound_head(page);
	if (!page_is_pool_page(page))
		return false;
	struct page_pool *pp = page->pp;
	// Straight into the cache only from the pool's own NAPI context, on its processor.
	if (napi_safe || in_softirq()) {
		const struct napi_struct *napi = READ_ONCE(pp->params.napi);

		allow_direct = napi && READ_ONCE(napi->sched_cpu) == (int)smp_processor_id();
	}
	if (page_pool_frag_put(page, 1) == 0)
		page_pool_put_defragged_page(pp, page, (unsigned int)-1, allow_direct);
	return true;
}

static void skb_frag_drop_page(struct page *page, bool recycle, bool napi_safe)
{
	if (recycle && napi_pp_put_page(page, napi_safe))
		return;
	put_page(page);
}

static void skb_free_data_area(struct sk_buff *skb, bool napi_safe)
{
	unsigned char *head = skb->head;

	if (skb->head_frag) {
		if (skb->pp_recycle && napi_pp_put_page(virt_to_page(head), napi_safe))
			return;
		page_frag_free(head);
	} else if (skb_end_offset(skb) == SKB_SMALL_HEAD_USABLE) {
		kmem_cache_free(skbuff_small_head_cache, head);
	} else {
		kfree(head);
	}
}

// The head's reference on its data area; the last one frees the area.
static void skb_drop_data(struct sk_buff *skb, enum skb_drop_reason reason, bool napi_safe)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	if (skb->cloned && atomic_sub_return(skb->nohdr ? (1 << 16) + 1 : 1, &shinfo->dataref))
		goto exit;
	if (skb_zcopy(skb)) {
		bool managed = shinfo->flags & SKB_ZC_MANAGED;

		skb_zcopy_finish(skb, true);
		if (managed)
			goto free_head;
	}
	for (unsigned int i = 0; i < shinfo->nr_frags; i++)
		skb_frag_drop_page(shinfo->frags[i].page, skb->pp_recycle, napi_safe);
free_head:
	if (shinfo->frag_list)
		kfree_skb_list_reason(shinfo->frag_list, reason);
	skb_free_data_area(skb, napi_safe);
exit:
	// Only the last user of the data recycles its pages.
	skb->pp_recycle = 0;
}

static void skb_free_head_record(struct sk_buff *skb)
{
	struct sk_buff_fclones *fclones;

	switch (skb->fclone) {
	case SKB_FCLONE_PLAIN:
		kmem_cache_free(skbuff_head_cache, skb);
		return;
	case SKB_FCLONE_FIRST:
		fclones = container_of(skb, struct sk_buff_fclones, skb1);
		// The companion was never handed out: nobody else can hold the pair.
		if (refcount_read(&fclones->fclone_ref) == 1)
			goto free_pair;
		break;
	default:
		fclones = container_of(skb, struct sk_buff_fclones, skb2);
		break;
	}
	if (!refcount_dec_and_test(&fclones->fclone_ref))
		return;
free_pair:
	kmem_cache_free(skbuff_fclone_cache, fclones);
}

static void skb_release_all(struct sk_buff *skb, enum skb_drop_reason reason, bool napi_safe)
{
	skb_drop_head_state(skb);
	if (likely(skb->head))
		skb_drop_data(skb, reason, napi_safe);
}

/* ---- Freeing ---------------------------------------------------------------------------- */

void __kfree_skb(struct sk_buff *skb)
{
	skb_release_all(skb, DROP_REASON_NOT_SPECIFIED, false);
	skb_free_head_record(skb);
}

void kfree_skb_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
	// The reason serves diagnostics only.
	(void)reason;
	if (!skb_unref(skb))
		return;
	__kfree_skb(skb);
}

void kfree_skb_partial(struct sk_buff *skb, bool head_stolen)
{
	if (head_stolen) {
		// The data now belongs to another buffer.
		skb_drop_head_state(skb);
		kmem_cache_free(skbuff_head_cache, skb);
	} else {
		__kfree_skb(skb);
	}
}

#define SKB_FREE_BULK 16

void kfree_skb_list_reason(struct sk_buff *segs, enum skb_drop_reason reason)
{
	void *heads[SKB_FREE_BULK];
	size_t count = 0;

	while (segs) {
		struct sk_buff *next = segs->next;

		if (skb_unref(segs)) {
			if (segs->fclone != SKB_FCLONE_PLAIN) {
				__kfree_skb(segs);
			} else {
				skb_release_all(segs, reason, false);
				heads[count++] = segs;
				if (count == SKB_FREE_BULK) {
					kmem_cache_free_bulk(skbuff_head_cache, count, heads);
					count = 0;
				}
			}
		}
		segs = next;
	}
	if (count)
		kmem_cache_free_bulk(skbuff_head_cache, count, heads);
}

void napi_consume_skb(struct sk_buff *skb, int budget)
{
	// Budget 0: called outside NAPI polling (netpoll, or a driver's cleanup).
	if (unlikely(!budget)) {
		if (in_hardirq() || irqs_disabled())
			dev_kfree_skb_irq_reason(skb, DROP_REASON_CONSUMED);
		else
			kfree_skb_reason(skb, DROP_REASON_CONSUMED);
		return;
	}
	if (!skb_unref(skb))
		return;
	if (skb->fclone != SKB_FCLONE_PLAIN) {
		__kfree_skb(skb);
		return;
	}
	skb_release_all(skb, DROP_REASON_CONSUMED, true);
	napi_skb_cache_put(skb);
}

void __napi_kfree_skb(struct sk_buff *skb, enum skb_drop_reason reason)
{
	skb_release_all(skb, reason, true);
	napi_skb_cache_put(skb);
}

void napi_skb_free_stolen_head(struct sk_buff *skb)
{
	if (unlikely(skb->slow_gro)) {
		skb_nfct_reset(skb);
		skb_dst_drop(skb);
		skb_ext_put(skb);
		skb->active_extensions = 0;
		skb_orphan(skb);
		skb->slow_gro = 0;
	}
	napi_skb_cache_put(skb);
}

void skb_free_stateless(struct sk_buff *skb)
{
	skb_drop_data(skb, DROP_REASON_CONSUMED, false);
	skb_free_head_record(skb);
}

void skb_attempt_defer_free(struct sk_buff *skb)
{
	// One processor allocates every buffer: a head from another is corrupt.
	WARN_ON_ONCE(skb->alloc_cpu >= 1);
	__kfree_skb(skb);
}

struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
	skb_release_all(dst, DROP_REASON_CONSUMED, false);
	return skb_clone_fill(dst, src);
}

void napi_frags_check(struct napi_struct *napi)
{
	local_bh_disable();
	kfree_skb(napi_get_frags(napi));
	napi->frag_skb = nullptr;
	local_bh_enable();
}

/* ---- Queues --------------------------------------------------------------------------- */

// A queue's lock has no state on one processor: holding it is masking interrupts.

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	irqsave_guard queue_lock;
	__skb_queue_head(list, newsk);
}

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	irqsave_guard queue_lock;
	__skb_queue_tail(list, newsk);
}

void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	irqsave_guard queue_lock;
	__skb_queue_after(list, old, newsk);
}

void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	irqsave_guard queue_lock;
	__skb_unlink(skb, list);
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	irqsave_guard queue_lock;
	return __skb_dequeue(list);
}

struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
	irqsave_guard queue_lock;
	return __skb_dequeue_tail(list);
}

void skb_queue_purge_reason(struct sk_buff_head *list, enum skb_drop_reason reason)
{
	struct sk_buff *skb;

	// Each buffer is freed outside the lock: its destructor may queue elsewhere.
	while ((skb = skb_dequeue(list)) != nullptr)
		kfree_skb_reason(skb, reason);
}

unsigned int skb_rbtree_purge(struct rb_root *root)
{
	struct rb_node *p = rb_first(root);
	unsigned int sum = 0;

	while (p) {
		struct sk_buff *skb = rb_entry(p, struct sk_buff, rbnode);

		p = rb_next(p);
		rb_erase(&skb->rbnode, root);
		sum += skb->truesize;
		kfree_skb(skb);
	}
	return sum;
}

/* ---- Making a head's data private -------------------------------------------------------- */

void skb_headers_offset_update(struct sk_buff *skb, int off)
{
	if (skb->ip_summed == CSUM_PARTIAL)
		skb->csum_start += off;
	// The transport header moves even when unset.
	skb->transport_header += off;
	skb->network_header += off;
	if (skb->mac_header != SKB_HEADER_UNSET)
		skb->mac_header += off;
	skb->inner_transport_header += off;
	skb->inner_network_header += off;
	skb->inner_mac_header += off;
}

static int skb_frags_to_kernel_pages(struct skb_shared_info *sh, gfp_t gfp, struct skb_frag *old);

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp)
{
	unsigned int osize = skb_end_offset(skb);
	unsigned int size = osize + nhead + ntail;
	struct skb_frag old_frags[SKB_MAX_FRAGS];

	BUG_ON(nhead < 0);
	BUG_ON(skb_shared(skb));
	if (skb_zcopy_managed(skb))
		__skb_zcopy_downgrade_managed(skb);
	if (skb->pfmemalloc)
		gfp |= __GFP_MEMALLOC;
	unsigned char *data = (unsigned char *)skb_head_reserve(&size, gfp, NUMA_NO_NODE, nullptr);
	if (!data)
		return -ENOMEM;
	unsigned int full = size;
	size -= SKB_SHINFO_SIZE;

	struct skb_shared_info *osh = skb_shinfo(skb);
	struct skb_shared_info *nsh = (struct skb_shared_info *)(data + size);
	memcpy(data + nhead, skb->head, (size_t)(skb->tail - skb->head));
	memcpy(nsh, osh, offsetof(struct skb_shared_info, frags) + osh->nr_frags * sizeof(struct skb_frag));

	bool copied = false;
	if (skb_cloned(skb)) {
		// The old area stays with the other heads: the new one takes references of its own,
		// or private copies of user pages the record does not let clones share.
		if (skb_zcopy(skb) && !(osh->flags & SKB_ZC_DONT_ORPHAN)) {
			if (skb_frags_to_kernel_pages(nsh, gfp, old_frags)) {
				skb_head_unreserve(data, full);
				return -ENOMEM;
			}
			copied = true;
		} else {
			for (unsigned int i = 0; i < nsh->nr_frags; i++)
				get_page(nsh->frags[i].page);
		}
		if (skb_zcopy(skb) && !skb_zcopy_is_nouarg(skb))
			refcount_inc(&skb_zcopy(skb)->refcnt);
		for (struct sk_buff *list = osh->frag_list; list; list = list->next)
			skb_get(list);
		skb_drop_data(skb, DROP_REASON_CONSUMED, false);
	} else {
		// Everything the old record referenced now belongs to the new one.
		skb_free_data_area(skb, false);
	}

	long off = (data + nhead) - skb->head;
	skb->head = data;
	skb->head_frag = 0;
	skb->data += off;
	skb->end = skb->head + size;
	skb->tail += off;
	skb_headers_offset_update(skb, nhead);
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	atomic_set(&nsh->dataref, 1);
	nsh->meta_len = 0;
	// The user pages were copied: the record hears of it, and the new area lets it go.
	if (copied)
		skb_zcopy_finish(skb, false);
	// A socket-owned buffer keeps the charge its owner made.
	if (!skb->sk)
		skb->truesize += size - osize;
	return 0;
}

/* ---- Zerocopy records on buffers ------------------------------------------------------------ */

void skb_zcopy_finish(struct sk_buff *skb, bool success)
{
	struct ubuf_info *uarg = skb_zcopy(skb);

	if (uarg) {
		if (!skb_zcopy_is_nouarg(skb))
			uarg->callback(skb, uarg, success);
		skb_shinfo(skb)->flags &= ~SKB_ZC_ALL;
	}
}

void skb_zcopy_attach(struct sk_buff *skb, struct ubuf_info *uarg)
{
	if (!skb || !uarg || skb_zcopy(skb))
		return;
	refcount_inc(&uarg->refcnt);
	skb_shinfo(skb)->destructor_arg = uarg;
	skb_shinfo(skb)->flags |= uarg->flags;
}

/*
 * Copies the bytes of sh's fragments into new kernel pages, of the
 * smallest order with which 17 fragments hold them all, and installs those
 * as the fragments; the old fragments are left in old, their references
 * untouched.
 */
static int skb_frags_to_kernel_pages(struct skb_shared_info *sh, gfp_t gfp, struct skb_frag *old)
{
	unsigned int num_frags = sh->nr_frags, total = 0, order = 0;
	struct page *pages[SKB_MAX_FRAGS];

	for (unsigned int i = 0; i < num_frags; i++)
		total += sh->frags[i].len;
	while ((PAGE_SIZE << order) * SKB_MAX_FRAGS < total)
		if (++order > MAX_ORDER)
			return -ENOMEM;
	unsigned int psize = PAGE_SIZE << order;
	unsigned int new_frags = (total + psize - 1) / psize;

	for (unsigned int i = 0; i < new_frags; i++) {
		pages[i] = alloc_pages(gfp | __GFP_COMP, order);
		if (!pages[i]) {
			while (i)
				put_page(pages[--i]);
			return -ENOMEM;
		}
	}

	unsigned int d_page = 0, d_off = 0;
	for (unsigned int i = 0; i < num_frags; i++) {
		const struct skb_frag *f = &sh->frags[i];
		const char *src = (const char *)page_address(f->page) + f->offset;
		unsigned int copy = f->len;

		while (copy) {
			unsigned int chunk = min(copy, psize - d_off);

			memcpy((char *)page_address(pages[d_page]) + d_off, src, chunk);
			src += chunk;
			copy -= chunk;
			d_off += chunk;
			if (d_off == psize) {
				d_off = 0;
				d_page++;
			}
		}
	}

	memcpy(old, sh->frags, num_frags * sizeof(struct skb_frag));
	for (unsigned int i = 0; i < new_frags; i++)
		skb_frag_fill(&sh->frags[i], pages[i], 0, psize);
	if (new_frags)
		sh->frags[new_frags - 1].len = total - (new_frags - 1) * psize;
	sh->nr_frags = (u8)new_frags;
	return 0;
}

int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp)
{
	struct skb_frag old[SKB_MAX_FRAGS];

	if (skb_shared(skb) || skb_unclone(skb, gfp))
		return -EINVAL;
	// Making the area private may already have copied the user pages.
	if (!skb_zcopy(skb))
		return 0;
	struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned int num_frags = sh->nr_frags;
	if (num_frags) {
		if (skb_frags_to_kernel_pages(sh, gfp, old))
			return -ENOMEM;
		if (!skb_zcopy_managed(skb))
			for (unsigned int i = 0; i < num_frags; i++)
				put_page(old[i].page);
	}
	skb_zcopy_finish(skb, false);
	return 0;
}

int skb_zerocopy_clone(struct sk_buff *nskb, struct sk_buff *orig, gfp_t gfp)
{
	if (!skb_zcopy(orig))
		return 0;
	if (skb_zcopy(nskb)) {
		// The target's own user pages must be copied, which needs an allocation.
		if (!gfp) {
			WARN_ON_ONCE(1);
			return -ENOMEM;
		}
		if (skb_zcopy(nskb) == skb_zcopy(orig))
			return 0;
		if (skb_copy_ubufs(nskb, GFP_ATOMIC))
			return -EIO;
	}
	if (skb_zcopy_is_nouarg(orig)) {
		// A marked value is no counted record: it is shared as it is.
		skb_shinfo(nskb)->destructor_arg = skb_shinfo(orig)->destructor_arg;
		skb_shinfo(nskb)->flags |= skb_shinfo(orig)->flags & SKB_ZC_ALL;
		return 0;
	}
	skb_zcopy_attach(nskb, skb_zcopy(orig));
	return 0;
}

void __skb_zcopy_downgrade_managed(struct sk_buff *skb)
{
	struct skb_shared_info *sh = skb_shinfo(skb);

	sh->flags &= ~SKB_ZC_MANAGED;
	for (unsigned int i = 0; i < sh->nr_frags; i++)
		get_page(sh->frags[i].page);
}

void skb_tx_error(struct sk_buff *skb)
{
	if (!skb)
		return;
	if (skb_zcopy_managed(skb))
		__skb_zcopy_downgrade_managed(skb);
	skb_zcopy_finish(skb, true);
}
