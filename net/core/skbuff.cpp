/*
 * Socket buffers: heads, data areas and their shared records. Buffers are
 * allocated for general use, for device receive and in NAPI context,
 * cloned (fast clones take the companion head of their pair), queued and
 * freed with a drop reason; heads are recycled through the processor's
 * NAPI cache and freed in bulk. Protocols move data and tail over their
 * headers, give buffers larger or private data areas, pull paged bytes
 * in, trim, copy and carve buffers, and push and pop VLAN tags, MPLS
 * labels and Ethernet headers. Running past the data area is a caller's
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
#include <zelvo/unaligned.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/scatterlist.h>
#include <zelvo/splice.h>
#include <zelvo/textsearch.h>
#include <zelvo/uio.h>
#include <zelvo/pagefault.h>
#include "skb_walk.h"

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

void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, unsigned int len)
{
	if (tail != skb) {
		skb->data_len += len;
		skb->len += len;
	}
	return skb_put(tail, len);
}

void *skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	if (unlikely(skb->data < skb->head))
		skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
	return skb->data;
}

void *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	skb->len -= len;
	// The linear part cannot be shorter than nothing.
	BUG_ON(skb->len < skb->data_len);
	return skb->data += len;
}

void *skb_pull_data(struct sk_buff *skb, size_t len)
{
	void *data = skb->data;

	if (len > skb->len)
		return nullptr;
	skb_pull(skb, (unsigned int)len);
	return data;
}

// The linear buffer ends len bytes after data.
static inline void skb_set_linear_len(struct sk_buff *skb, unsigned int len)
{
	skb->len = len;
	skb->tail = skb->data + len;
}

void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len <= len)
		return;
	// Paged data needs the full trim.
	if (WARN_ON(skb->data_len))
		return;
	skb_set_linear_len(skb, len);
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
 * A fixed span of whole words, zeroed by inline stores: for the few dozen
 * bytes a new head clears, the processor's general fill spends about as
 * long finding its way as storing.
 */
template <unsigned int bytes> static __always_inline void skb_zero_words(void *p)
{
	static_assert(bytes % sizeof(u32) == 0);
	u32 *w = (u32 *)p;

#pragma GCC unroll 64
	for (unsigned int i = 0; i < bytes / sizeof(u32); i++)
		w[i] = 0;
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
	skb_zero_words<offsetof(struct skb_shared_info, dataref)>(shinfo);
	atomic_set(&shinfo->dataref, 1);
}

static inline void skb_zero_head(struct sk_buff *skb) { skb_zero_words<offsetof(struct sk_buff, tail)>(skb); }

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

struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int order, int *errcode,
				     gfp_t gfp)
{
	*errcode = -EMSGSIZE;
	if (data_len > (unsigned long)SKB_MAX_FRAGS * (PAGE_SIZE << order))
		return nullptr;
	*errcode = -ENOBUFS;
	struct sk_buff *skb = __alloc_skb((unsigned int)header_len, gfp, 0, NUMA_NO_NODE);
	if (!skb)
		return nullptr;
	while (data_len) {
		struct skb_shared_info *sh = skb_shinfo(skb);
		struct page *page;

		if (sh->nr_frags == SKB_MAX_FRAGS)
			goto failure;
		// No larger page than the rest needs.
		while (order && PAGE_ALIGN(data_len) < (PAGE_SIZE << order))
			order--;
		if (order) {
			page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN, (unsigned int)order);
			if (!page) {
				order--;
				continue;
			}
		} else {
			page = alloc_page(gfp);
			if (!page)
				goto failure;
		}
		unsigned long chunk = min(data_len, PAGE_SIZE << order);
		skb_frag_fill(&sh->frags[sh->nr_frags], page, 0, (unsigned int)chunk);
		sh->nr_frags++;
		data_len -= chunk;
		skb->truesize += PAGE_SIZE << order;
	}
	return skb;
failure:
	kfree_skb(skb);
	return nullptr;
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

struct sk_buff *skb_clone_sk(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (!sk || !refcount_inc_not_zero(&sk->skc_refcnt))
		return nullptr;
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone) {
		sock_put(sk);
		return nullptr;
	}
	clone->sk = sk;
	clone->destructor = sock_efree;
	return clone;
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
	// Unset headers stay unset: moving them would make them look set, at a wrong place.
	if (skb->transport_header != SKB_HEADER_UNSET)
		skb->transport_header += off;
	skb->network_header += off;
	if (skb->mac_header != SKB_HEADER_UNSET)
		skb->mac_header += off;
	skb->inner_transport_header += off;
	skb->inner_network_header += off;
	skb->inner_mac_header += off;
}

static int skb_frags_to_kernel_pages(struct skb_shared_info *sh, gfp_t gfp, struct skb_frag *old);

// The shared record's fixed fields and its used fragment slots.
static inline size_t skb_shinfo_used(const struct skb_shared_info *sh)
{
	return offsetof(struct skb_shared_info, frags) + sh->nr_frags * sizeof(struct skb_frag);
}

/*
 * A new record nsh, copied from skb's, takes references of its own on
 * what it shares with the old one: its fragments (or private copies of
 * user pages the zerocopy record does not let clones share: *copied), the
 * zerocopy record and the list members. 0, or -ENOMEM with nothing taken.
 */
static int skb_record_take_refs(struct sk_buff *skb, struct skb_shared_info *nsh, gfp_t gfp, bool *copied)
{
	struct skb_frag old_frags[SKB_MAX_FRAGS];

	*copied = false;
	if (skb_zcopy(skb) && !(skb_shinfo(skb)->flags & SKB_ZC_DONT_ORPHAN)) {
		if (skb_frags_to_kernel_pages(nsh, gfp, old_frags))
			return -ENOMEM;
		*copied = true;
	} else {
		for (unsigned int i = 0; i < nsh->nr_frags; i++)
			get_page(nsh->frags[i].page);
	}
	if (skb_zcopy(skb) && !skb_zcopy_is_nouarg(skb))
		refcount_inc(&skb_zcopy(skb)->refcnt);
	for (struct sk_buff *list = nsh->frag_list; list; list = list->next)
		skb_get(list);
	return 0;
}

/*
 * Moves skb's data over to the new record nsh: a cloned area stays with
 * the other heads, so the new record takes references of its own and this
 * head's reference on the old area goes; a private area is freed, and
 * everything it referenced now belongs to the new record.
 */
static int skb_record_handover(struct sk_buff *skb, struct skb_shared_info *nsh, gfp_t gfp, bool *copied)
{
	*copied = false;
	if (!skb_cloned(skb)) {
		skb_free_data_area(skb, false);
		return 0;
	}
	if (skb_record_take_refs(skb, nsh, gfp, copied))
		return -ENOMEM;
	skb_drop_data(skb, DROP_REASON_CONSUMED, false);
	return 0;
}

/*
 * The head owns the private area now (usable bytes before its record);
 * the caller has moved data and tail. Header offsets move by shift.
 */
static void skb_install_area(struct sk_buff *skb, unsigned char *area, unsigned int usable, int shift, bool copied)
{
	skb->head = area;
	skb->head_frag = 0;
	skb->end = area + usable;
	skb_headers_offset_update(skb, shift);
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	// The user pages were copied: the record hears of it, and the new area lets it go.
	if (copied)
		skb_zcopy_finish(skb, false);
}

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp)
{
	unsigned int osize = skb_end_offset(skb);
	unsigned int size = osize + nhead + ntail;
	bool copied;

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

	struct skb_shared_info *nsh = (struct skb_shared_info *)(data + size);
	memcpy(data + nhead, skb->head, (size_t)(skb->tail - skb->head));
	memcpy(nsh, skb_shinfo(skb), skb_shinfo_used(skb_shinfo(skb)));
	if (skb_record_handover(skb, nsh, gfp, &copied)) {
		skb_head_unreserve(data, full);
		return -ENOMEM;
	}

	long off = (data + nhead) - skb->head;
	skb->data += off;
	skb->tail += off;
	skb_install_area(skb, data, size, nhead, copied);
	nsh->meta_len = 0;
	// A buffer charged to a socket keeps the charge its owner made.
	if (!skb->sk || skb->destructor == sock_edemux)
		skb->truesize += size - osize;
	return 0;
}

int __skb_unclone_keeptruesize(struct sk_buff *skb, gfp_t gfp)
{
	unsigned int saved_end = skb_end_offset(skb), saved_truesize = skb->truesize;
	int err = pskb_expand_head(skb, 0, 0, gfp);

	if (err)
		return err;
	skb->truesize = saved_truesize;
	unsigned int new_end = skb_end_offset(skb);
	if (likely(new_end == saved_end))
		return 0;
	// A small-cache area is known by its end offset: that layout cannot be changed.
	if (saved_end == SKB_SMALL_HEAD_USABLE || new_end == SKB_SMALL_HEAD_USABLE) {
		pr_err_once("skbuff: __skb_unclone_keeptruesize() skb_end_offset() %u -> %u\n", saved_end, new_end);
		WARN_ON_ONCE(1);
		return 0;
	}
	struct skb_shared_info *sh = skb_shinfo(skb);
	memmove(skb->head + saved_end, sh, skb_shinfo_used(sh));
	skb->end = skb->head + saved_end;
	return 0;
}

// Buffers whose truesize their socket's write memory counts.
static inline bool skb_charged_to_write_memory(const struct sk_buff *skb)
{
	return skb->destructor == sock_wfree || skb->destructor == __sock_wfree;
}

struct sk_buff *skb_expand_head(struct sk_buff *skb, unsigned int headroom)
{
	int delta = (int)headroom - (int)skb_headroom(skb);
	unsigned int osize = skb_end_offset(skb);
	struct sock *sk = skb->sk;

	if (WARN_ONCE(delta <= 0, "%s is expecting an increase in the headroom", __func__))
		return skb;
	delta = (int)skb_align((unsigned int)delta);
	if (skb_shared(skb) || !skb_charged_to_write_memory(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		if (unlikely(!nskb))
			goto fail;
		if (sk)
			skb_set_owner_w(nskb, sk);
		consume_skb(skb);
		skb = nskb;
	}
	if (pskb_expand_head(skb, delta, 0, GFP_ATOMIC))
		goto fail;
	if (sk && skb_charged_to_write_memory(skb)) {
		unsigned int grown = skb_end_offset(skb) - osize;

		refcount_add((int)grown, &sk->sk_wmem_alloc);
		skb->truesize += grown;
	}
	return skb;
fail:
	kfree_skb(skb);
	return nullptr;
}

struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
	int delta = (int)headroom - (int)skb_headroom(skb);

	if (delta <= 0)
		return __pskb_copy_fclone(skb, (int)skb_headroom(skb), GFP_ATOMIC, false);
	struct sk_buff *n = skb_clone(skb, GFP_ATOMIC);
	if (n && pskb_expand_head(n, (int)skb_align((unsigned int)delta), 0, GFP_ATOMIC)) {
		kfree_skb(n);
		n = nullptr;
	}
	return n;
}

/* ---- Copies -------------------------------------------------------------------------------- */

// Flags for a copy's allocation: the receive flag keeps reserve memory available to reserve buffers.
static inline int skb_copy_alloc_flags(const struct sk_buff *skb)
{
	return skb->pfmemalloc ? SKB_ALLOC_RECEIVE : 0;
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp)
{
	// Segments that are the list members cannot be made into one buffer.
	if (WARN_ON_ONCE(skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
		return nullptr;
	int headroom = (int)skb_headroom(skb);
	struct sk_buff *n = __alloc_skb(skb_end_offset(skb) + skb->data_len, gfp, skb_copy_alloc_flags(skb),
					NUMA_NO_NODE);
	if (!n)
		return nullptr;
	skb_reserve(n, headroom);
	skb_put(n, skb->len);
	BUG_ON(skb_copy_bits(skb, -headroom, n->head, headroom + (int)skb->len));
	skb_copy_header(n, skb);
	return n;
}

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp)
{
	if (WARN_ON_ONCE(skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST))
		return nullptr;
	int oldheadroom = (int)skb_headroom(skb);
	struct sk_buff *n = __alloc_skb((unsigned int)(newheadroom + (int)skb->len + newtailroom), gfp,
					skb_copy_alloc_flags(skb), NUMA_NO_NODE);
	if (!n)
		return nullptr;
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);
	// Only the headroom the copy keeps is copied.
	int head_copy = min(oldheadroom, newheadroom);
	BUG_ON(skb_copy_bits(skb, -head_copy, n->data - head_copy, head_copy + (int)skb->len));
	skb_copy_header(n, skb);
	skb_headers_offset_update(n, newheadroom - oldheadroom);
	return n;
}

// A further reference on each list member, for a second record that shares the list.
static void skb_get_list(struct sk_buff *list)
{
	for (; list; list = list->next)
		skb_get(list);
}

struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp, bool fclone)
{
	int flags = skb_copy_alloc_flags(skb) | (fclone ? SKB_ALLOC_FAST_CLONE : 0);
	struct sk_buff *n = __alloc_skb(skb_headlen(skb) + (unsigned int)headroom, gfp, flags, NUMA_NO_NODE);

	if (!n)
		return nullptr;
	skb_reserve(n, headroom);
	skb_put_data(n, skb->data, skb_headlen(skb));
	n->truesize += skb->data_len;
	n->data_len = skb->data_len;
	n->len = skb->len;

	struct skb_shared_info *sh = skb_shinfo(skb), *nsh = skb_shinfo(n);
	if (sh->nr_frags) {
		if (skb_unshare_user_frags(skb, gfp) || skb_zerocopy_clone(n, skb, gfp)) {
			kfree_skb(n);
			return nullptr;
		}
		// Copying user pages may have replaced the record.
		sh = skb_shinfo(skb);
		for (unsigned int i = 0; i < sh->nr_frags; i++) {
			nsh->frags[i] = sh->frags[i];
			get_page(sh->frags[i].page);
		}
		nsh->nr_frags = sh->nr_frags;
	}
	if (sh->frag_list) {
		nsh->frag_list = sh->frag_list;
		skb_get_list(sh->frag_list);
	}
	skb_copy_header(n, skb);
	return n;
}

/* ---- Pulling paged data in, trimming ---------------------------------------------------------- */

// A fragment's page reference goes, unless the zerocopy owner manages the references.
static void skb_frag_release(struct sk_buff *skb, unsigned int i)
{
	if (!skb_zcopy_managed(skb))
		skb_frag_drop_page(skb_shinfo(skb)->frags[i].page, skb->pp_recycle, false);
}

/*
 * The first eat bytes of skb's fragment list are gone: members they cover
 * whole are freed from the front, a member they cut has them removed (by
 * cut: a pull or a carve), on a private clone when it is shared, which
 * takes its place. 0, or -ENOMEM with the list as it was; -EFAULT when the
 * list holds fewer bytes.
 */
static int skb_frag_list_eat(struct sk_buff *skb, struct skb_shared_info *sh, int eat, gfp_t gfp,
			     int (*cut)(struct sk_buff *member, int eat, gfp_t gfp))
{
	struct sk_buff *list = sh->frag_list, *clone = nullptr, *keep = list;

	while (eat) {
		if (!list) {
			pr_err("skbuff: Not enough bytes to eat. Want %d\n", eat);
			return -EFAULT;
		}
		if ((int)list->len <= eat) {
			eat -= (int)list->len;
			list = list->next;
			keep = list;
			continue;
		}
		// Pulls of a segmentation buffer's list reach data the segmentation took apart.
		if (skb && skb_is_gso(skb) && !list->head_frag && skb_headlen(list))
			skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
		if (skb_shared(list)) {
			clone = skb_clone(list, gfp);
			if (!clone)
				return -ENOMEM;
			keep = list->next;
			list = clone;
		} else {
			keep = list;
		}
		if (cut(list, eat, gfp)) {
			kfree_skb(clone);
			return -ENOMEM;
		}
		break;
	}
	while ((list = sh->frag_list) != keep) {
		sh->frag_list = list->next;
		consume_skb(list);
	}
	if (clone) {
		clone->next = list;
		sh->frag_list = clone;
	}
	return 0;
}

static int skb_member_pull(struct sk_buff *member, int eat, gfp_t)
{
	return skb_pull_paged(member, (unsigned int)eat) ? 0 : -ENOMEM;
}

void *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	int eat = (int)((skb->tail + delta) - skb->end);

	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return nullptr;
	}
	BUG_ON(skb_copy_bits(skb, (int)skb_headlen(skb), skb_tail_pointer(skb), delta));

	struct skb_shared_info *sh = skb_shinfo(skb);
	if (sh->frag_list) {
		// What the fragments cannot give comes from the list.
		eat = delta;
		for (unsigned int i = 0; i < sh->nr_frags && eat > 0; i++)
			eat -= (int)sh->frags[i].len;
		if (eat > 0 && skb_frag_list_eat(skb, sh, eat, GFP_ATOMIC, skb_member_pull))
			return nullptr;
	}

	eat = delta;
	unsigned int kept = 0;
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		struct skb_frag *frag = &sh->frags[i];

		if ((int)frag->len <= eat) {
			eat -= (int)frag->len;
			skb_frag_release(skb, i);
			continue;
		}
		sh->frags[kept] = *frag;
		if (eat) {
			sh->frags[kept].offset += (u32)eat;
			sh->frags[kept].len -= (u32)eat;
			// Cut into the first fragment: nothing before it went, nothing moves.
			if (!i)
				goto done;
			eat = 0;
		}
		kept++;
	}
	sh->nr_frags = (u8)kept;
done:
	skb->tail += delta;
	skb->data_len -= (unsigned int)delta;
	if (!skb->data_len)
		skb_zcopy_finish(skb, false);
	return skb_tail_pointer(skb);
}

int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
	unsigned int offset = skb_headlen(skb);
	int err;

	if (skb_cloned(skb) && (err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC)))
		return err;

	struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned int nfrags = sh->nr_frags, i = 0;
	bool in_list = false;
	if (offset < len) {
		// The fragment in which len falls keeps its share, later ones go; past them all, len falls in the list.
		in_list = true;
		for (; i < nfrags; i++) {
			unsigned int end = offset + sh->frags[i].len;

			if (end < len) {
				offset = end;
				continue;
			}
			sh->frags[i++].len = len - offset;
			in_list = false;
			break;
		}
	}
	if (!in_list) {
		sh->nr_frags = (u8)i;
		for (; i < nfrags; i++)
			skb_frag_release(skb, i);
		kfree_skb_list(sh->frag_list);
		sh->frag_list = nullptr;
	} else {
		struct sk_buff **fragp = &sh->frag_list, *frag;

		for (; (frag = *fragp); fragp = &frag->next) {
			unsigned int end = offset + frag->len;

			// A shared member is trimmed on a private clone.
			if (skb_shared(frag)) {
				struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);

				if (unlikely(!nfrag))
					return -ENOMEM;
				nfrag->next = frag->next;
				consume_skb(frag);
				frag = nfrag;
				*fragp = frag;
			}
			if (end < len) {
				offset = end;
				continue;
			}
			if (end > len && (err = skb_trim_paged(frag, len - offset)))
				return err;
			kfree_skb_list(frag->next);
			frag->next = nullptr;
			break;
		}
	}

	if (len > skb_headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->data_len = 0;
		skb_set_linear_len(skb, len);
	}
	if (!skb->sk || skb->destructor == sock_edemux)
		skb_condense(skb);
	return 0;
}

void skb_condense(struct sk_buff *skb)
{
	if (skb->data_len) {
		// Only paged data that fits into the tailroom of a private area is pulled in.
		if (skb->data_len > (unsigned int)(skb->end - skb->tail) || skb_cloned(skb))
			return;
		__pskb_pull_tail(skb, (int)skb->data_len);
	}
	skb->truesize = skb_truesize_of(skb_end_offset(skb));
}

// Whether a clone may write its first len bytes: only its own header part is its own.
static inline bool skb_clone_writable(const struct sk_buff *skb, unsigned int len)
{
	return !skb_header_cloned(skb) && skb_headroom(skb) + len <= skb->hdr_len;
}

int skb_ensure_writable(struct sk_buff *skb, unsigned int write_len)
{
	if (!skb_may_pull(skb, write_len))
		return -ENOMEM;
	if (!skb_cloned(skb) || skb_clone_writable(skb, write_len))
		return 0;
	return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error)
{
	int err;

	if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, (size_t)pad);
		return 0;
	}
	int ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
	if (skb_cloned(skb) || ntail > 0) {
		err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
		if (err)
			goto fail;
	}
	err = skb_linearise(skb);
	if (err)
		goto fail;
	memset(skb->data + skb->len, 0, (size_t)pad);
	return 0;
fail:
	if (free_on_error)
		kfree_skb(skb);
	return err;
}

int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
	struct skb_shared_info *sh = skb_shinfo(skb);

	if (skb_cloned(skb) || sh->nr_frags) {
		int pagelen = 0;

		for (unsigned int i = 0; i < sh->nr_frags; i++)
			pagelen += (int)sh->frags[i].len;
		if (!__pskb_pull_tail(skb, pagelen))
			return -ENOMEM;
	}
	if (!skb_has_frag_list(skb)) {
		if (skb_tailroom(skb) < tailbits &&
		    pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*trailer = skb;
		return 1;
	}

	// Every member the transform cannot write in place is replaced by a copy.
	struct sk_buff **link = &skb_shinfo(skb)->frag_list, *member;
	bool copy_rest = false;
	int count = 1;
	while ((member = *link) != nullptr) {
		int ntail = 0;

		if (skb_shared(member))
			copy_rest = true;
		if (!member->next && tailbits &&
		    (skb_shinfo(member)->nr_frags || skb_has_frag_list(member) || skb_tailroom(member) < tailbits))
			ntail = tailbits + 128;
		if (copy_rest || skb_cloned(member) || ntail || skb_shinfo(member)->nr_frags ||
		    skb_has_frag_list(member)) {
			struct sk_buff *copy = ntail ? skb_copy_expand(member, (int)skb_headroom(member), ntail, GFP_ATOMIC)
						     : skb_copy(member, GFP_ATOMIC);
			if (!copy)
				return -ENOMEM;
			if (member->sk)
				skb_set_owner_w(copy, member->sk);
			copy->next = member->next;
			*link = copy;
			kfree_skb(member);
			member = copy;
		}
		count++;
		*trailer = member;
		link = &member->next;
	}
	return count;
}

/* ---- Carving the front off a buffer ------------------------------------------------------------ */

static int pskb_carve(struct sk_buff *skb, unsigned int off, gfp_t gfp);

static int skb_member_carve(struct sk_buff *member, int eat, gfp_t gfp)
{
	return pskb_carve(member, (unsigned int)eat, gfp);
}

// A carve's new area: as large as the old one, with reserves when the buffer may use them.
struct skb_carve_area {
	unsigned char *data;
	unsigned int full, usable;
	struct skb_shared_info *sh;
};

static bool skb_carve_area_get(struct sk_buff *skb, gfp_t gfp, struct skb_carve_area *a)
{
	a->full = skb_end_offset(skb);
	if (skb->pfmemalloc)
		gfp |= __GFP_MEMALLOC;
	a->data = (unsigned char *)skb_head_reserve(&a->full, gfp, NUMA_NO_NODE, nullptr);
	if (!a->data)
		return false;
	a->usable = a->full - SKB_SHINFO_SIZE;
	a->sh = (struct skb_shared_info *)(a->data + a->usable);
	return true;
}

// The cut lies in the linear part: its bytes after off move to a new area, fragments and list stay.
static int pskb_carve_inside_header(struct sk_buff *skb, unsigned int off, unsigned int headlen, gfp_t gfp)
{
	struct skb_carve_area a;
	bool copied;

	if (!skb_carve_area_get(skb, gfp, &a))
		return -ENOMEM;
	memcpy(a.data, skb->data + off, headlen - off);
	memcpy(a.sh, skb_shinfo(skb), skb_shinfo_used(skb_shinfo(skb)));
	if (skb_record_handover(skb, a.sh, gfp, &copied)) {
		skb_head_unreserve(a.data, a.full);
		return -ENOMEM;
	}
	skb->len -= off;
	skb->data = a.data;
	skb->tail = a.data + skb_headlen(skb);
	skb_install_area(skb, a.data, a.usable, 0, copied);
	return 0;
}

/*
 * The cut lies in the paged data: the new area holds no linear bytes, the
 * fragments that end after off stay (the first of them cut at off) and the
 * list is shared; with no fragment kept the cut lies in the list.
 */
static int pskb_carve_inside_nonlinear(struct sk_buff *skb, unsigned int off, unsigned int pos, gfp_t gfp)
{
	struct skb_carve_area a;
	bool copied;

	if (!skb_carve_area_get(skb, gfp, &a))
		return -ENOMEM;
	struct skb_shared_info *sh = skb_shinfo(skb), *nsh = a.sh;
	memcpy(nsh, sh, offsetof(struct skb_shared_info, frags));
	unsigned int kept = 0;
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		unsigned int fsize = sh->frags[i].len;

		if (pos + fsize > off) {
			nsh->frags[kept] = sh->frags[i];
			if (pos < off) {
				nsh->frags[0].offset += off - pos;
				nsh->frags[0].len -= off - pos;
			}
			kept++;
		}
		pos += fsize;
	}
	nsh->nr_frags = (u8)kept;
	if (skb_record_take_refs(skb, nsh, gfp, &copied)) {
		skb_head_unreserve(a.data, a.full);
		return -ENOMEM;
	}
	if (!kept && skb_frag_list_eat(nullptr, nsh, (int)(off - pos), gfp, skb_member_carve)) {
		// No fragment was kept, so the new record holds only list references.
		kfree_skb_list(nsh->frag_list);
		skb_head_unreserve(a.data, a.full);
		return -ENOMEM;
	}
	skb_drop_data(skb, DROP_REASON_CONSUMED, false);
	skb->data = a.data;
	skb->tail = a.data;
	skb->len -= off;
	skb->data_len = skb->len;
	skb_install_area(skb, a.data, a.usable, 0, copied);
	return 0;
}

static int pskb_carve(struct sk_buff *skb, unsigned int off, gfp_t gfp)
{
	unsigned int headlen = skb_headlen(skb);

	if (off < headlen)
		return pskb_carve_inside_header(skb, off, headlen, gfp);
	return pskb_carve_inside_nonlinear(skb, off, headlen, gfp);
}

struct sk_buff *pskb_extract(struct sk_buff *skb, int off, int to_copy, gfp_t gfp)
{
	struct sk_buff *clone = skb_clone(skb, gfp);

	if (!clone)
		return nullptr;
	if (pskb_carve(clone, (unsigned int)off, gfp) < 0 || skb_trim_paged(clone, (unsigned int)to_copy)) {
		kfree_skb(clone);
		return nullptr;
	}
	return clone;
}

/* ---- The byte walk ----------------------------------------------------------------------------- */

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	if (offset > (int)skb->len - len)
		return -EFAULT;
	u8 *dst = (u8 *)to;
	return skb_walk(
		skb, offset, len, [&](const u8 *bytes, int n, int pos, bool) { memcpy(dst + pos, bytes, (size_t)n); },
		[&](const struct sk_buff *member, int moff, int n, int pos) {
			return skb_copy_bits(member, moff, dst + pos, n);
		});
}

int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
	if (offset > (int)skb->len - len)
		return -EFAULT;
	const u8 *src = (const u8 *)from;
	return skb_walk(
		skb, offset, len, [&](u8 *bytes, int n, int pos, bool) { memcpy(bytes, src + pos, (size_t)n); },
		[&](struct sk_buff *member, int moff, int n, int pos) { return skb_store_bits(member, moff, src + pos, n); });
}

/* ---- Page fragments ------------------------------------------------------------------------------ */

void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize)
{
	skb_fill_page_desc(skb, i, page, off, size);
	skb->len += (unsigned int)size;
	skb->data_len += (unsigned int)size;
	skb->truesize += truesize;
}

void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
	skb_shinfo(skb)->frags[i].len += (unsigned int)size;
	skb->len += (unsigned int)size;
	skb->data_len += (unsigned int)size;
	skb->truesize += truesize;
}

// A head that is no page fragment, or that other heads share, cannot be handed on as a page.
static inline bool skb_head_is_locked(const struct sk_buff *skb) { return !skb->head_frag || skb_cloned(skb); }

// The page holding a page-fragment head's linear part, and where the part starts in it.
static struct page *skb_head_page(const struct sk_buff *skb, unsigned int *offset)
{
	struct page *page = compound_head(virt_to_page(skb->head));

	*offset = (unsigned int)(skb->data - (unsigned char *)page_address(page));
	return page;
}

// The bytes and charge a buffer gains or loses with its fragments.
static inline void skb_paged_len_add(struct sk_buff *skb, int delta)
{
	skb->len += (unsigned int)delta;
	skb->data_len += (unsigned int)delta;
	skb->truesize += (unsigned int)delta;
}

bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize)
{
	int len = (int)from->len, delta;

	*fragstolen = false;
	if (skb_cloned(to))
		return false;
	// Pool pages and ordinary pages are released differently: they cannot share a buffer.
	if (to->pp_recycle != from->pp_recycle || (from->pp_recycle && skb_cloned(from)))
		return false;
	if (len <= skb_tailroom(to)) {
		if (len)
			BUG_ON(skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len));
		*delta_truesize = 0;
		return true;
	}

	struct skb_shared_info *to_sh = skb_shinfo(to), *from_sh = skb_shinfo(from);
	if (to_sh->frag_list || from_sh->frag_list || skb_zcopy(to) || skb_zcopy(from))
		return false;
	if (skb_headlen(from)) {
		// The head becomes one more fragment of to.
		if (to_sh->nr_frags + from_sh->nr_frags >= SKB_MAX_FRAGS || skb_head_is_locked(from))
			return false;
		delta = (int)(from->truesize - SKB_HEAD_SIZE);
		unsigned int offset;
		struct page *page = skb_head_page(from, &offset);
		skb_fill_page_desc(to, to_sh->nr_frags, page, (int)offset, (int)skb_headlen(from));
		*fragstolen = true;
	} else {
		if (to_sh->nr_frags + from_sh->nr_frags > SKB_MAX_FRAGS)
			return false;
		delta = (int)(from->truesize - skb_truesize_of(skb_end_offset(from)));
	}
	WARN_ON_ONCE(delta < len);
	if (WARN_ON(to_sh->nr_frags + from_sh->nr_frags > SKB_MAX_FRAGS))
		return false;
	memcpy(to_sh->frags + to_sh->nr_frags, from_sh->frags, from_sh->nr_frags * sizeof(struct skb_frag));
	to_sh->nr_frags = (u8)(to_sh->nr_frags + from_sh->nr_frags);
	// A clone's pages stay referenced by the other heads; a private buffer's references move.
	if (skb_cloned(from))
		for (unsigned int i = 0; i < from_sh->nr_frags; i++)
			get_page(from_sh->frags[i].page);
	else
		from_sh->nr_frags = 0;
	to->truesize += (unsigned int)delta;
	to->len += (unsigned int)len;
	to->data_len += (unsigned int)len;
	*delta_truesize = delta;
	return true;
}

int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen)
{
	int from = 0, to, merge, todo = shiftlen;
	struct skb_frag *fragfrom, *fragto;

	BUG_ON(shiftlen > (int)skb->len);
	if (skb_headlen(skb) || skb_zcopy(tgt) || skb_zcopy(skb))
		return 0;

	to = skb_shinfo(tgt)->nr_frags;
	fragfrom = &skb_shinfo(skb)->frags[from];
	if (!to || !skb_can_coalesce(tgt, to, fragfrom->page, (int)fragfrom->offset)) {
		merge = -1;
	} else {
		merge = to - 1;
		todo -= (int)fragfrom->len;
		if (todo < 0) {
			// Only part of the first fragment moves: the two fragments meet at a new place.
			if (skb_unclone_keeptruesize(skb, GFP_ATOMIC) || skb_unclone_keeptruesize(tgt, GFP_ATOMIC))
				return 0;
			// Making the buffers private moved their records.
			fragfrom = &skb_shinfo(skb)->frags[from];
			fragto = &skb_shinfo(tgt)->frags[merge];
			fragto->len += (unsigned int)shiftlen;
			fragfrom->len -= (unsigned int)shiftlen;
			fragfrom->offset += (unsigned int)shiftlen;
			goto onlymerged;
		}
		from++;
	}

	// A whole buffer whose fragments cannot all fit is not worth making private.
	if (shiftlen == (int)skb->len && skb_shinfo(skb)->nr_frags - from > SKB_MAX_FRAGS - to)
		return 0;
	if (skb_unclone_keeptruesize(skb, GFP_ATOMIC) || skb_unclone_keeptruesize(tgt, GFP_ATOMIC))
		return 0;

	// Slots are filled past tgt's count and only counted below, so an early return leaves both as they were.
	while (todo > 0 && from < skb_shinfo(skb)->nr_frags) {
		if (to == SKB_MAX_FRAGS)
			return 0;
		fragfrom = &skb_shinfo(skb)->frags[from];
		fragto = &skb_shinfo(tgt)->frags[to];
		if (todo >= (int)fragfrom->len) {
			*fragto = *fragfrom;
			todo -= (int)fragfrom->len;
			from++;
			to++;
		} else {
			get_page(fragfrom->page);
			skb_frag_fill(fragto, fragfrom->page, fragfrom->offset, (unsigned int)todo);
			fragfrom->offset += (unsigned int)todo;
			fragfrom->len -= (unsigned int)todo;
			todo = 0;
			to++;
			break;
		}
	}

	skb_shinfo(tgt)->nr_frags = (u8)to;
	if (merge >= 0) {
		fragfrom = &skb_shinfo(skb)->frags[0];
		skb_shinfo(tgt)->frags[merge].len += fragfrom->len;
		skb_frag_drop_page(fragfrom->page, skb->pp_recycle, false);
	}
	to = 0;
	while (from < skb_shinfo(skb)->nr_frags)
		skb_shinfo(skb)->frags[to++] = skb_shinfo(skb)->frags[from++];
	skb_shinfo(skb)->nr_frags = (u8)to;
	BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);

onlymerged:
	// Whatever sums the buffers carried no longer cover their bytes.
	tgt->ip_summed = CSUM_PARTIAL;
	skb->ip_summed = CSUM_PARTIAL;
	skb_paged_len_add(skb, -shiftlen);
	skb_paged_len_add(tgt, shiftlen);
	return shiftlen;
}

void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len)
{
	struct skb_shared_info *sh = skb_shinfo(skb), *sh1 = skb_shinfo(skb1);
	u32 pos = skb_headlen(skb);

	skb_zcopy_downgrade_managed(skb);
	sh1->flags |= sh->flags & (SKB_ZC_USER_SHARED | SKB_ZC_PURE);
	// Without an allocation the record can only be shared, which cannot fail for a fresh buffer.
	(void)skb_zerocopy_clone(skb1, skb, 0);

	if (len < pos) {
		// The cut lies in the linear part: its tail and every fragment move.
		memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
		memcpy(sh1->frags, sh->frags, sh->nr_frags * sizeof(struct skb_frag));
		sh1->nr_frags = sh->nr_frags;
		sh->nr_frags = 0;
		skb1->data_len = skb->data_len;
		skb1->len += skb1->data_len;
		skb->data_len = 0;
		skb_set_linear_len(skb, len);
		return;
	}

	unsigned int nfrags = sh->nr_frags, k = 0;
	sh->nr_frags = 0;
	skb1->len = skb1->data_len = skb->len - len;
	skb->len = len;
	skb->data_len = len - pos;
	for (unsigned int i = 0; i < nfrags; i++) {
		u32 size = sh->frags[i].len;

		if (pos + size > len) {
			sh1->frags[k] = sh->frags[i];
			if (pos < len) {
				// The fragment that straddles the cut is kept by both, each with a reference.
				get_page(sh->frags[i].page);
				sh1->frags[0].offset += len - pos;
				sh1->frags[0].len -= len - pos;
				sh->frags[i].len = len - pos;
				sh->nr_frags++;
			}
			k++;
		} else {
			sh->nr_frags++;
		}
		pos += size;
	}
	sh1->nr_frags = (u8)k;
}

/* Nested fragment lists deeper than this are refused. */
#define SKB_SGVEC_MAX_DEPTH 24

static int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len, unsigned int depth)
{
	int elt = 0, err = 0;

	if (unlikely(depth >= SKB_SGVEC_MAX_DEPTH))
		return -EMSGSIZE;
	// The array ends at an entry marked as the last: a part that finds it there is refused.
	auto array_ended = [&] { return err || (elt && sg_is_last(&sg[elt - 1])); };
	int walked = skb_walk(
		skb, offset, len,
		[&](u8 *bytes, int n, int, bool) {
			if (array_ended())
				err = -EMSGSIZE;
			else
				sg_set_buf(&sg[elt++], bytes, (unsigned int)n);
		},
		[&](struct sk_buff *member, int moff, int n, int) {
			if (array_ended())
				return err = -EMSGSIZE;
			int ret = __skb_to_sgvec(member, sg + elt, moff, n, depth + 1);
			if (ret < 0)
				return ret;
			elt += ret;
			return 0;
		});
	if (walked)
		return walked;
	return err ? err : elt;
}

int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	int nsg = __skb_to_sgvec(skb, sg, offset, len, 0);

	if (nsg <= 0)
		return nsg;
	sg_mark_end(&sg[nsg - 1]);
	return nsg;
}

int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	return __skb_to_sgvec(skb, sg, offset, len, 0);
}

/* ---- Sequential reads and text search ------------------------------------------------------------ */

void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st)
{
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = st->cur_skb = skb;
	st->frag_idx = st->stepped_offset = 0;
	st->frag_data = nullptr;
	st->frag_off = 0;
}

// A fragment is reached with page faults disabled while it is mapped.
static inline void skb_seq_unmap(struct skb_seq_state *st)
{
	if (st->frag_data) {
		pagefault_enable();
		st->frag_data = nullptr;
	}
}

unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st)
{
	unsigned int block_limit, abs_offset = consumed + st->lower_offset;

	if (unlikely(abs_offset >= st->upper_offset)) {
		skb_seq_unmap(st);
		return 0;
	}
next_skb:
	block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
	if (abs_offset < block_limit && !st->frag_data) {
		*data = st->cur_skb->data + (abs_offset - st->stepped_offset);
		return block_limit - abs_offset;
	}
	if (st->frag_idx == 0 && !st->frag_data)
		st->stepped_offset += skb_headlen(st->cur_skb);

	const struct skb_shared_info *sh = skb_shinfo(st->cur_skb);
	while (st->frag_idx < sh->nr_frags) {
		const struct skb_frag *frag = &sh->frags[st->frag_idx];

		block_limit = frag->len + st->stepped_offset;
		if (abs_offset < block_limit) {
			if (!st->frag_data) {
				pagefault_disable();
				st->frag_data = (u8 *)skb_frag_address(frag);
			}
			*data = st->frag_data + (abs_offset - st->stepped_offset);
			return block_limit - abs_offset;
		}
		skb_seq_unmap(st);
		st->frag_idx++;
		st->stepped_offset += frag->len;
	}
	skb_seq_unmap(st);

	if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
		st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
		st->frag_idx = 0;
		goto next_skb;
	} else if (st->cur_skb != st->root_skb && st->cur_skb->next) {
		st->cur_skb = st->cur_skb->next;
		st->frag_idx = 0;
		goto next_skb;
	}
	return 0;
}

void skb_abort_seq_read(struct skb_seq_state *st) { skb_seq_unmap(st); }

static_assert(sizeof(struct skb_seq_state) <= sizeof(((struct textsearch_state *)nullptr)->cb));

static unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, struct textsearch_config *conf,
					  struct textsearch_state *state)
{
	return skb_seq_read(offset, text, (struct skb_seq_state *)state->cb);
}

static void skb_ts_finish(struct textsearch_config *conf, struct textsearch_state *state)
{
	skb_abort_seq_read((struct skb_seq_state *)state->cb);
}

unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct textsearch_config *config)
{
	unsigned int patlen = config->ops->pattern_length(config);
	struct textsearch_state state;

	config->next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;
	skb_prepare_seq_read(skb, from, to, (struct skb_seq_state *)state.cb);
	state.offset = 0;
	unsigned int ret = config->ops->find(config, &state);
	config->finish(config, &state);
	// A match that runs past to is no match.
	if (ret == UINT_MAX || ret + patlen > to - from)
		return UINT_MAX;
	return ret;
}

/* ---- Splicing into pipes and from iterators -------------------------------------------------------- */

static void skb_spd_release(struct splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

// Copies linear bytes into the socket's page fragment, as many as fit: their page, or null.
static struct page *skb_linear_to_page(struct page *page, unsigned int *len, unsigned int *offset, struct sock *sk)
{
	struct page_fragment *pfrag = &sk->sk_frag;

	if (!sk_page_frag_refill(sk, pfrag))
		return nullptr;
	*len = min(*len, (unsigned int)(pfrag->size - pfrag->offset));
	memcpy((u8 *)page_address(pfrag->page) + pfrag->offset, (u8 *)page_address(page) + *offset, *len);
	*offset = pfrag->offset;
	pfrag->offset = (u16)(pfrag->offset + *len);
	return pfrag->page;
}

static bool skb_spd_can_coalesce(const struct splice_pipe_desc *spd, struct page *page, unsigned int offset)
{
	return spd->nr_pages && spd->pages[spd->nr_pages - 1] == page &&
	       spd->partial[spd->nr_pages - 1].offset + spd->partial[spd->nr_pages - 1].len == offset;
}

// Adds one piece: true when no more can be taken.
static bool skb_spd_fill_page(struct splice_pipe_desc *spd, struct page *page, unsigned int *len,
			      unsigned int offset, bool linear, struct sock *sk)
{
	if (unlikely(spd->nr_pages == SKB_MAX_FRAGS))
		return true;
	if (linear) {
		page = skb_linear_to_page(page, len, &offset, sk);
		if (!page)
			return true;
	}
	if (skb_spd_can_coalesce(spd, page, offset)) {
		spd->partial[spd->nr_pages - 1].len += *len;
		return false;
	}
	get_page(page);
	spd->pages[spd->nr_pages] = page;
	spd->partial[spd->nr_pages].len = *len;
	spd->partial[spd->nr_pages].offset = offset;
	spd->nr_pages++;
	return false;
}

// One part of the buffer (plen bytes at poff of page): its share of [*off, *off + *len).
static bool skb_splice_segment(struct page *page, unsigned int poff, unsigned int plen, unsigned int *off,
			       unsigned int *len, struct splice_pipe_desc *spd, bool linear, struct sock *sk)
{
	if (!*len)
		return true;
	if (*off >= plen) {
		*off -= plen;
		return false;
	}
	poff += *off;
	plen -= *off;
	*off = 0;
	do {
		unsigned int flen = min(*len, plen);

		if (skb_spd_fill_page(spd, page, &flen, poff, linear, sk))
			return true;
		poff += flen;
		plen -= flen;
		*len -= flen;
	} while (*len && plen);
	return false;
}

static bool __skb_splice_bits(struct sk_buff *skb, unsigned int *offset, unsigned int *len,
			      struct splice_pipe_desc *spd, struct sock *sk)
{
	struct page *head_page = virt_to_page(skb->data);
	unsigned int head_off = (unsigned int)((unsigned long)skb->data & ~PAGE_MASK);

	if (skb_splice_segment(head_page, head_off, skb_headlen(skb), offset, len, spd, skb_head_is_locked(skb), sk))
		return true;
	const struct skb_shared_info *sh = skb_shinfo(skb);
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		const struct skb_frag *f = &sh->frags[i];

		if (skb_splice_segment(f->page, f->offset, f->len, offset, len, spd, false, sk))
			return true;
	}
	for (struct sk_buff *member = sh->frag_list; member; member = member->next) {
		if (*offset >= member->len) {
			*offset -= member->len;
			continue;
		}
		if (__skb_splice_bits(member, offset, len, spd, sk))
			return true;
	}
	return false;
}

int skb_splice_bits(struct sk_buff *skb, struct sock *sk, unsigned int offset, struct pipe_inode_info *pipe,
		    unsigned int tlen, unsigned int flags)
{
	struct partial_page partial[SKB_MAX_FRAGS];
	struct page *pages[SKB_MAX_FRAGS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = SKB_MAX_FRAGS,
		.ops = &nosteal_pipe_buf_ops,
		.spd_release = skb_spd_release,
	};

	(void)flags;
	__skb_splice_bits(skb, &offset, &tlen, &spd, sk);
	if (!spd.nr_pages)
		return 0;
	return (int)splice_to_pipe(pipe, &spd);
}

int skb_append_pagefrags(struct sk_buff *skb, struct page *page, int offset, size_t size, size_t max_frags)
{
	int i = skb_shinfo(skb)->nr_frags;

	if (skb_can_coalesce(skb, i, page, offset)) {
		skb_shinfo(skb)->frags[i - 1].len += (unsigned int)size;
	} else if ((size_t)i < max_frags) {
		skb_zcopy_downgrade_managed(skb);
		get_page(page);
		skb_frag_fill(&skb_shinfo(skb)->frags[i], page, (unsigned int)offset, (unsigned int)size);
		skb_shinfo(skb)->nr_frags = (u8)(i + 1);
	} else {
		return -EMSGSIZE;
	}
	return 0;
}

// Slab memory, or a page nobody holds, must not be lent to a packet.
static inline bool skb_page_may_send(struct page *page)
{
	return !PageSlab(page) && page_ref_count(compound_head(page)) >= 1;
}

#define SKB_SPLICE_PAGES 8

ssize_t skb_splice_from_iter(struct sk_buff *skb, struct iov_iter *iter, ssize_t maxsize, gfp_t gfp)
{
	size_t frag_limit = (size_t)READ_ONCE(sysctl_max_skb_frags);
	struct page *pages[SKB_SPLICE_PAGES], **ppages = pages;
	ssize_t spliced = 0, ret = 0;

	(void)gfp;
	while (iov_iter_count(iter) > 0) {
		ssize_t space, len;
		size_t off;

		ret = -EMSGSIZE;
		space = (ssize_t)frag_limit - skb_shinfo(skb)->nr_frags;
		if (space < 0)
			break;
		// Even a full buffer may take a page that continues its last fragment.
		unsigned int nr = (unsigned int)clamp(space, (ssize_t)1, (ssize_t)SKB_SPLICE_PAGES);
		len = iov_iter_extract_pages(iter, &ppages, (size_t)maxsize, nr, 0, &off);
		if (len <= 0) {
			ret = len ? len : -EIO;
			break;
		}
		unsigned int i = 0;
		do {
			struct page *page = pages[i++];
			size_t part = min((size_t)PAGE_SIZE - off, (size_t)len);

			ret = -EIO;
			if (WARN_ON_ONCE(!skb_page_may_send(page))) {
				// The bytes not appended stay in the iterator for the caller.
				iov_iter_revert(iter, (size_t)len);
				goto out;
			}
			ret = skb_append_pagefrags(skb, page, (int)off, part, frag_limit);
			if (ret < 0) {
				iov_iter_revert(iter, (size_t)len);
				goto out;
			}
			// The sum goes in at the part's place in the packet: after what this call already appended.
			if (skb->ip_summed == CSUM_NONE)
				skb->csum = csum_block_add(skb->csum,
							   __csum_partial((u8 *)page_address(page) + off, (int)part, 0),
							   skb->len + (unsigned int)spliced);
			off = 0;
			spliced += (ssize_t)part;
			maxsize -= (ssize_t)part;
			len -= (ssize_t)part;
		} while (len > 0);
		if (maxsize <= 0)
			break;
	}
out:
	skb_paged_len_add(skb, (int)spliced);
	return spliced ? spliced : ret;
}

/* ---- Zerocopy building ---------------------------------------------------------------------------- */

/* A linear part shorter than this is copied rather than referenced. */
#define SKB_ZEROCOPY_MIN_HEAD 32u

unsigned int skb_zerocopy_headlen(const struct sk_buff *from)
{
	unsigned int hlen = 0;

	if (!from->head_frag || skb_headlen(from) < SKB_ZEROCOPY_MIN_HEAD ||
	    skb_shinfo(from)->nr_frags >= SKB_MAX_FRAGS) {
		hlen = skb_headlen(from);
		if (!hlen)
			hlen = from->len;
	}
	if (skb_has_frag_list(from))
		hlen = from->len;
	return hlen;
}

int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen)
{
	int plen = 0, ret;
	unsigned int j = 0;

	BUG_ON(!from->head_frag && !hlen);
	if (len <= skb_tailroom(to))
		return skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len);

	if (hlen) {
		ret = skb_copy_bits(from, 0, skb_put(to, (unsigned int)hlen), hlen);
		if (unlikely(ret))
			return ret;
		len -= hlen;
	} else {
		plen = min((int)skb_headlen(from), len);
		if (plen) {
			unsigned int offset;
			struct page *page = skb_head_page(from, &offset);

			__skb_fill_page_desc(to, 0, page, (int)offset, plen);
			get_page(page);
			j = 1;
			len -= plen;
		}
	}
	skb_paged_len_add(to, len + plen);

	if (unlikely(skb_unshare_user_frags(from, GFP_ATOMIC))) {
		skb_tx_error(from);
		return -ENOMEM;
	}
	ret = skb_zerocopy_clone(to, from, GFP_ATOMIC);
	if (unlikely(ret))
		return ret;

	const struct skb_shared_info *from_sh = skb_shinfo(from);
	struct skb_shared_info *to_sh = skb_shinfo(to);
	for (unsigned int i = 0; i < from_sh->nr_frags && len; i++) {
		BUG_ON(j >= SKB_MAX_FRAGS);
		to_sh->frags[j] = from_sh->frags[i];
		int size = min((int)to_sh->frags[j].len, len);
		to_sh->frags[j].len = (unsigned int)size;
		len -= size;
		get_page(to_sh->frags[j].page);
		j++;
	}
	to_sh->nr_frags = (u8)j;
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

/* ---- VLAN tags, MPLS labels and Ethernet headers ------------------------------------------------ */

// Network-order fields as they lie in the packet (no alignment assumed).
static inline __be16 skb_load_be16(const u8 *p)
{
	__be16 v;

	memcpy(&v, p, sizeof(v));
	return v;
}
static inline void skb_store_be16(u8 *p, __be16 v) { memcpy(p, &v, sizeof(v)); }

/*
 * The protocol of what follows a tag whose encapsulated type field is at
 * byte offset type_off of the packet: a length below 0x0600 means 802.3
 * framing, raw when the two bytes after it are 0xFFFF, LLC otherwise
 * (also when the packet ends there).
 */
static __be16 skb_tag_encap_proto(const struct sk_buff *skb, int type_off)
{
	__be16 type, next;

	if (skb_copy_bits(skb, type_off, &type, sizeof(type)))
		return 0;
	if (be16_to_cpu(type) >= ETH_TYPE_MIN)
		return type;
	if (!skb_copy_bits(skb, type_off + ETH_TYPE_LEN, &next, sizeof(next)) && next == 0xFFFF)
		return cpu_to_be16(ETHERTYPE_8023);
	return cpu_to_be16(ETHERTYPE_8022);
}

static inline void skb_vlan_meta_set(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	skb->vlan_proto = vlan_proto;
	skb->vlan_tci = vlan_tci;
}

// An Ethernet header's type rewritten in place, a complete sum kept right.
static void skb_set_eth_type(struct sk_buff *skb, u8 *hdr, __be16 type)
{
	if (skb->ip_summed == CSUM_COMPLETE) {
		__be16 diff[2] = {(__be16)~skb_load_be16(hdr + 2 * ETH_ADDR_LEN), type};

		skb_rcsum_inserted(skb, diff, sizeof(diff), (unsigned int)(hdr + 2 * ETH_ADDR_LEN - skb->data));
	}
	skb_store_be16(hdr + 2 * ETH_ADDR_LEN, type);
}

int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	if (skb_vlan_tag_in_meta(skb)) {
		int offset = (int)(skb->data - skb_mac_header(skb));

		if (WARN_ONCE(offset, "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n", offset))
			return -EINVAL;
		// The held tag goes into the packet, after the addresses.
		if (skb_own_head(skb, VLAN_HDR_LEN))
			return -ENOMEM;
		skb_push(skb, VLAN_HDR_LEN);
		memmove(skb->data, skb->data + VLAN_HDR_LEN, 2 * ETH_ADDR_LEN);
		if (skb_has_mac_header(skb))
			skb->mac_header -= VLAN_HDR_LEN;
		u8 *tag = skb->data + 2 * ETH_ADDR_LEN;
		skb_store_be16(tag, skb->vlan_proto);
		put_unaligned_be16(skb->vlan_tci, tag + ETH_TYPE_LEN);
		skb->protocol = skb->vlan_proto;
		skb->mac_len += VLAN_HDR_LEN;
		skb_rcsum_inserted(skb, tag, VLAN_HDR_LEN, 2 * ETH_ADDR_LEN);
	}
	skb_vlan_meta_set(skb, vlan_proto, vlan_tci);
	return 0;
}

int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci)
{
	int offset = (int)(skb->data - skb_mac_header(skb));
	int err;

	if (WARN_ONCE(offset, "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", offset))
		return -EINVAL;
	err = skb_ensure_writable(skb, VLAN_ETH_HDR_LEN);
	if (err)
		return err;
	u8 *tag = skb->data + 2 * ETH_ADDR_LEN;
	skb_rcsum_removed(skb, tag, VLAN_HDR_LEN, 2 * ETH_ADDR_LEN);
	*vlan_tci = get_unaligned_be16(tag + ETH_TYPE_LEN);
	__be16 proto = skb_tag_encap_proto(skb, 2 * ETH_ADDR_LEN + VLAN_HDR_LEN);
	memmove(skb->data + VLAN_HDR_LEN, skb->data, 2 * ETH_ADDR_LEN);
	skb->protocol = proto;
	skb_pull(skb, VLAN_HDR_LEN);
	skb_partial_csum_check(skb);
	skb->mac_header += VLAN_HDR_LEN;
	if (skb_network_offset(skb) < ETH_HDR_LEN)
		skb_set_network_header(skb, ETH_HDR_LEN);
	skb_update_mac_len(skb);
	return 0;
}

int skb_vlan_pop(struct sk_buff *skb)
{
	u16 vlan_tci;
	int err;

	if (likely(skb_vlan_tag_in_meta(skb))) {
		skb->vlan_all = 0;
	} else {
		if (!ethertype_is_vlan(skb->protocol))
			return 0;
		err = __skb_vlan_pop(skb, &vlan_tci);
		if (err)
			return err;
	}
	// A second tag in the packet becomes the held one.
	if (likely(!ethertype_is_vlan(skb->protocol)))
		return 0;
	__be16 vlan_proto = skb->protocol;
	err = __skb_vlan_pop(skb, &vlan_tci);
	if (err)
		return err;
	skb_vlan_meta_set(skb, vlan_proto, vlan_tci);
	return 0;
}

struct sk_buff *skb_vlan_untag(struct sk_buff *skb)
{
	if (unlikely(skb_vlan_tag_in_meta(skb)))
		return skb;
	if (skb_shared(skb)) {
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);

		kfree_skb(skb);
		skb = clone;
		if (!skb)
			return nullptr;
	}
	// The TCI, the encapsulated type and the two bytes that tell 802.3 framings apart.
	if (unlikely(!skb_may_pull(skb, VLAN_HDR_LEN + ETH_TYPE_LEN)))
		goto fail;
	skb_vlan_meta_set(skb, skb->protocol, get_unaligned_be16(skb->data));
	skb->protocol = skb_tag_encap_proto(skb, ETH_TYPE_LEN);
	skb_pull_rcsum(skb, VLAN_HDR_LEN);

	// The MAC header closes up over the tag; so does driver metadata in front of it.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		goto fail;
	{
		int mac_len = (int)(skb->data - skb_mac_header(skb));
		unsigned int meta_len = skb_shinfo(skb)->meta_len;

		if (mac_len > VLAN_HDR_LEN + ETH_TYPE_LEN)
			memmove(skb_mac_header(skb) + VLAN_HDR_LEN, skb_mac_header(skb),
				(size_t)(mac_len - VLAN_HDR_LEN - ETH_TYPE_LEN));
		if (meta_len) {
			u8 *meta = skb_mac_header(skb) - meta_len;

			memmove(meta + VLAN_HDR_LEN, meta, meta_len);
		}
		skb->mac_header += VLAN_HDR_LEN;
	}
	skb_set_network_header(skb, 0);
	if (!skb_has_transport_header(skb))
		skb_set_transport_header(skb, 0);
	skb_update_mac_len(skb);
	return skb;
fail:
	kfree_skb(skb);
	return nullptr;
}

int skb_eth_push(struct sk_buff *skb, const unsigned char *dst, const unsigned char *src)
{
	if (skb_network_offset(skb) || skb_vlan_tag_in_meta(skb))
		return -EPROTO;
	int err = skb_own_head(skb, ETH_HDR_LEN);
	if (err < 0)
		return err;
	skb_push(skb, ETH_HDR_LEN);
	skb_set_mac_header(skb, 0);
	skb_update_mac_len(skb);
	memcpy(skb->data, dst, ETH_ADDR_LEN);
	memcpy(skb->data + ETH_ADDR_LEN, src, ETH_ADDR_LEN);
	skb_store_be16(skb->data + 2 * ETH_ADDR_LEN, skb->protocol);
	skb_rcsum_inserted(skb, skb->data, ETH_HDR_LEN, 0);
	return 0;
}

int skb_eth_pop(struct sk_buff *skb)
{
	if (!skb_may_pull(skb, ETH_HDR_LEN) || skb_vlan_tagged(skb) || skb_network_offset(skb) < ETH_HDR_LEN)
		return -EPROTO;
	skb_pull_rcsum(skb, ETH_HDR_LEN);
	skb_set_mac_header(skb, 0);
	skb_update_mac_len(skb);
	return 0;
}

int skb_mpls_push(struct sk_buff *skb, __be32 mpls_lse, __be16 mpls_proto, int mac_len, bool ethernet)
{
	// Tunnel segmentation and MPLS segmentation cannot be combined.
	if (!ethertype_is_mpls(mpls_proto) || skb->encapsulation)
		return -EINVAL;
	int err = skb_own_head(skb, MPLS_LSE_LEN);
	if (err)
		return err;
	if (!skb->inner_protocol) {
		skb->inner_network_header = skb->network_header;
		skb->inner_protocol = skb->protocol;
		skb->inner_protocol_type = 0;
	}
	skb_push(skb, MPLS_LSE_LEN);
	memmove(skb_mac_header(skb) - MPLS_LSE_LEN, skb_mac_header(skb), (size_t)mac_len);
	skb_set_mac_header(skb, 0);
	skb_set_network_header(skb, mac_len);
	skb->mac_len = (u16)mac_len;
	u8 *lse = skb_network_header(skb);
	memcpy(lse, &mpls_lse, MPLS_LSE_LEN);
	skb_rcsum_inserted(skb, lse, MPLS_LSE_LEN, (unsigned int)mac_len);
	if (ethernet && mac_len >= ETH_HDR_LEN)
		skb_set_eth_type(skb, skb_mac_header(skb), mpls_proto);
	skb->protocol = mpls_proto;
	return 0;
}

int skb_mpls_pop(struct sk_buff *skb, __be16 next_proto, int mac_len, bool ethernet)
{
	if (!ethertype_is_mpls(skb->protocol))
		return 0;
	int err = skb_ensure_writable(skb, (unsigned int)mac_len + MPLS_LSE_LEN);
	if (err)
		return err;
	skb_rcsum_removed(skb, skb_network_header(skb), MPLS_LSE_LEN, (unsigned int)skb_network_offset(skb));
	memmove(skb_mac_header(skb) + MPLS_LSE_LEN, skb_mac_header(skb), (size_t)mac_len);
	skb_pull(skb, MPLS_LSE_LEN);
	skb_set_mac_header(skb, 0);
	skb_set_network_header(skb, mac_len);
	if (ethernet && mac_len >= ETH_HDR_LEN)
		skb_set_eth_type(skb, skb_network_header(skb) - ETH_HDR_LEN, next_proto);
	skb->protocol = next_proto;
	return 0;
}

int skb_mpls_update_lse(struct sk_buff *skb, __be32 mpls_lse)
{
	if (!ethertype_is_mpls(skb->protocol))
		return -EINVAL;
	int err = skb_ensure_writable(skb, skb->mac_len + MPLS_LSE_LEN);
	if (err)
		return err;
	u8 *lse = skb_network_header(skb);
	if (skb->ip_summed == CSUM_COMPLETE) {
		__be32 diff[2];

		memcpy(&diff[0], lse, MPLS_LSE_LEN);
		diff[0] = ~diff[0];
		diff[1] = mpls_lse;
		skb_rcsum_inserted(skb, diff, sizeof(diff), (unsigned int)skb_network_offset(skb));
	}
	memcpy(lse, &mpls_lse, MPLS_LSE_LEN);
	return 0;
}

int skb_mpls_dec_ttl(struct sk_buff *skb)
{
	if (!ethertype_is_mpls(skb->protocol))
		return -EINVAL;
	if (!skb_may_pull(skb, (unsigned int)(skb_network_offset(skb) + MPLS_LSE_LEN)))
		return -ENOMEM;
	u32 lse = get_unaligned_be32(skb_network_header(skb));
	u32 ttl = lse & MPLS_LSE_TTL_MASK;
	// A label whose TTL has run out is not forwarded: 1 cannot be decremented, and 0 must not wrap to 255.
	if (ttl <= 1)
		return -EINVAL;
	lse = (lse & ~MPLS_LSE_TTL_MASK) | (ttl - 1);
	return skb_mpls_update_lse(skb, cpu_to_be32(lse));
}
