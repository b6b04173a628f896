// XDP memory: receive-queue registration, the registry of memory models
// (which allocator a frame's memory goes back to), frame and buffer
// returns one by one or in batches, frames turned into socket buffers,
// and a device's XDP capability bits.
#include <net/xdp.h>
#include <net/page_pool.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/filter.h>
#include <zelvo/idr.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/err.h>
#include <zelvo/printk.h>

/* ---- The allocator registry ---- */

static DEFINE_MUTEX(mem_id_lock);
static DEFINE_IDA(mem_id_pool);
static u32 mem_id_next = 1;
static struct rhashtable *mem_id_ht;

// Ids are small and unique: the id is its own hash.
static u32 xdp_mem_id_hashfn(const void *data, u32 len, u32 seed)
{
	(void)len, (void)seed;
	return *(const u32 *)data;
}

static int xdp_mem_id_cmp(struct rhashtable_cmp_arg *arg, const void *ptr)
{
	const struct xdp_allocator_entry *entry = (const struct xdp_allocator_entry *)ptr;

	return entry->mem.id != *(const u32 *)arg->key;
}

static const struct rhashtable_params mem_id_rht_params = {
	.nelem_hint = 64,
	.key_len = sizeof(u32),
	.key_offset = offsetof(struct xdp_allocator_entry, mem.id),
	.head_offset = offsetof(struct xdp_allocator_entry, node),
	.max_size = 65534,
	.min_size = 8,
	.automatic_shrinking = true,
	.hashfn = xdp_mem_id_hashfn,
	.obj_hashfn = nullptr,
	.obj_cmpfn = xdp_mem_id_cmp,
};

static struct xdp_allocator_entry *xdp_allocator_lookup(u32 id)
{
	return (struct xdp_allocator_entry *)rhashtable_lookup(mem_id_ht, &id, mem_id_rht_params);
}

static void xdp_allocator_free_rcu(struct callback_head *rcu)
{
	struct xdp_allocator_entry *entry = container_of(rcu, struct xdp_allocator_entry, rcu);

	ida_free(&mem_id_pool, entry->mem.id);
	kfree(entry);
}

// A page pool is finally going away: forget every entry that names it.
static void xdp_mem_disconnect(struct page_pool *pool)
{
	struct rhashtable_iter iter;
	struct xdp_allocator_entry *entry;

	mutex_lock(&mem_id_lock);
	rhashtable_walk_enter(mem_id_ht, &iter);
	do {
		rhashtable_walk_start(&iter);
		while ((entry = (struct xdp_allocator_entry *)rhashtable_walk_next(&iter)) && !IS_ERR(entry)) {
			if (entry->allocator == pool &&
			    !rhashtable_remove_fast(mem_id_ht, &entry->node, mem_id_rht_params))
				call_rcu(&entry->rcu, xdp_allocator_free_rcu);
		}
		rhashtable_walk_stop(&iter);
	} while (entry == ERR_PTR(-EAGAIN));
	rhashtable_walk_exit(&iter);
	mutex_unlock(&mem_id_lock);
}

static int xdp_mem_id_alloc(void)
{
	int id;
again:
	id = mem_id_next <= XDP_ALLOCATOR_ID_MAX
		     ? ida_alloc_range(&mem_id_pool, mem_id_next, XDP_ALLOCATOR_ID_MAX, GFP_KERNEL)
		     : -ENOSPC;
	if (id == -ENOSPC && mem_id_next != 1) {
		// Ids wrap: look again from the bottom once.
		mem_id_next = 1;
		goto again;
	}
	if (id >= 0)
		mem_id_next = (u32)id + 1;
	return id;
}

static int xdp_allocator_table_create(void)
{
	if (READ_ONCE(mem_id_ht))
		return 0;
	mutex_lock(&mem_id_lock);
	int err = 0;
	if (!mem_id_ht) {
		struct rhashtable *ht = (struct rhashtable *)kzalloc(sizeof(*ht), GFP_KERNEL);

		if (!ht) {
			err = -ENOMEM;
		} else if ((err = rhashtable_init(ht, &mem_id_rht_params))) {
			kfree(ht);
		} else {
			WRITE_ONCE(mem_id_ht, ht);
		}
	}
	mutex_unlock(&mem_id_lock);
	return err;
}

static int xdp_register_allocator(struct xdp_memory_model *mem, void *allocator)
{
	int err = xdp_allocator_table_create();

	if (err)
		return err;
	struct xdp_allocator_entry *entry = (struct xdp_allocator_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry)
		return -ENOMEM;

	mutex_lock(&mem_id_lock);
	int id = xdp_mem_id_alloc();
	if (id < 0) {
		mutex_unlock(&mem_id_lock);
		kfree(entry);
		return id;
	}
	mem->id = (u32)id;
	entry->mem = *mem;
	entry->allocator = allocator;
	err = rhashtable_insert_fast(mem_id_ht, &entry->node, mem_id_rht_params);
	if (err) {
		ida_free(&mem_id_pool, (unsigned int)id);
		mem->id = 0;
		mutex_unlock(&mem_id_lock);
		kfree(entry);
		return err;
	}
	mutex_unlock(&mem_id_lock);
	if (mem->type == XDP_MEM_PAGE_POOL)
		page_pool_link_xdp((struct page_pool *)allocator, xdp_mem_disconnect, mem);
	return 0;
}

int xdp_reg_mem_model(struct xdp_memory_model *mem, enum xdp_mem_type type, void *allocator)
{
	if (type == XDP_MEM_PAGE_POOL && !allocator) {
		mem->type = type;
		return -EINVAL;
	}
	if ((unsigned int)type >= XDP_MEM_TYPE_COUNT)
		return -EOPNOTSUPP;
	mem->type = type;
	if (!allocator)
		return 0;
	return xdp_register_allocator(mem, allocator);
}

void xdp_unreg_mem_model(struct xdp_memory_model *mem)
{
	u32 type = mem->type, id = mem->id;

	mem->type = XDP_MEM_SHARED_FRAG;
	mem->id = 0;
	if (!id || type != XDP_MEM_PAGE_POOL || !mem_id_ht)
		return;
	rcu_read_lock();
	struct xdp_allocator_entry *entry = xdp_allocator_lookup(id);
	struct page_pool *pool = entry ? entry->page_pool : nullptr;
	rcu_read_unlock();
	if (pool)
		page_pool_destroy(pool);
}

/* ---- Receive queues ---- */

int __xdp_rxq_info_reg(struct xdp_rxq_info *xdp_rxq, struct net_device *dev, u32 queue_index,
		       unsigned int napi_id, u32 frag_size)
{
	if (!dev) {
		WARN(1, "Missing net_device from driver");
		return -ENODEV;
	}
	if (xdp_rxq->state == RXQ_STATE_UNUSED) {
		WARN(1, "Driver promised not to register this");
		return -EINVAL;
	}
	if (xdp_rxq->state == RXQ_STATE_REGISTERED) {
		WARN(1, "Missing unregister, handled but fix driver");
		xdp_unreg_mem_model(&xdp_rxq->memory);
	}
	memset(xdp_rxq, 0, sizeof(*xdp_rxq));
	xdp_rxq->device = dev;
	xdp_rxq->queue = queue_index;
	xdp_rxq->napi_id = napi_id;
	xdp_rxq->fragment_size = frag_size;
	xdp_rxq->state = RXQ_STATE_REGISTERED;
	return 0;
}

void xdp_rxq_info_unreg(struct xdp_rxq_info *xdp_rxq)
{
	if (xdp_rxq->state == RXQ_STATE_UNUSED)
		return;
	if (xdp_rxq->state == RXQ_STATE_REGISTERED)
		xdp_unreg_mem_model(&xdp_rxq->memory);
	else
		WARN(1, "Missing register, driver bug");
	xdp_rxq->state = RXQ_STATE_UNREGISTERED;
	xdp_rxq->device = nullptr;
}

void xdp_rxq_info_unused(struct xdp_rxq_info *xdp_rxq) { xdp_rxq->state = RXQ_STATE_UNUSED; }

bool xdp_rxq_info_is_reg(const struct xdp_rxq_info *xdp_rxq) { return xdp_rxq->state == RXQ_STATE_REGISTERED; }

int xdp_rxq_info_reg_mem_model(struct xdp_rxq_info *xdp_rxq, enum xdp_mem_type type, void *allocator)
{
	if (xdp_rxq->state != RXQ_STATE_REGISTERED) {
		WARN(1, "Missing register, driver bug");
		return -EFAULT;
	}
	int err = xdp_reg_mem_model(&xdp_rxq->memory, type, allocator);
	return err < 0 ? err : 0;
}

void xdp_rxq_info_unreg_mem_model(struct xdp_rxq_info *xdp_rxq)
{
	if (xdp_rxq->state != RXQ_STATE_REGISTERED) {
		WARN(1, "Missing register, driver bug");
		return;
	}
	xdp_unreg_mem_model(&xdp_rxq->memory);
}

/* ---- Returning memory ---- */

void __xdp_return(void *data, const struct xdp_memory_model *mem, bool napi_direct)
{
	struct page *page;

	switch (mem->type) {
	case XDP_MEM_SHARED_FRAG:
		page_frag_free(data);
		break;
	case XDP_MEM_ORDER0:
		put_page(compound_head(virt_to_page(data)));
		break;
	case XDP_MEM_PAGE_POOL:
		page = compound_head(virt_to_page(data));
		if (napi_direct && (bpf_redirect_info.kern_flags & BPF_RI_KF_NO_DIRECT))
			napi_direct = false;
		if (page_pool_frag_put(page, 1) == 0)
			page_pool_put_defragged_page(page->pp, page, (unsigned int)-1, napi_direct);
		break;
	case XDP_MEM_ZC_POOL:
		break;
	default:
		// Leaked rather than freed the wrong way.
		WARN(1, "Incorrect XDP memory type (%d) usage", mem->type);
		break;
	}
}

static void xdp_return_frags(struct skb_shared_info *sinfo, const struct xdp_memory_model *mem, bool direct)
{
	for (unsigned int i = 0; i < sinfo->nr_frags; i++)
		__xdp_return(page_address(skb_frag_page(&sinfo->frags[i])), mem, direct);
}

static void __xdp_return_frame(struct xdp_frame *xdpf, bool direct)
{
	if (xdpf->flags & XDP_FLAGS_HAS_FRAGS)
		xdp_return_frags(xdp_frame_shinfo(xdpf), &xdpf->memory, direct);
	__xdp_return(xdpf->data, &xdpf->memory, direct);
}

void xdp_return_frame(struct xdp_frame *xdpf) { __xdp_return_frame(xdpf, false); }
void xdp_return_frame_rx_napi(struct xdp_frame *xdpf) { __xdp_return_frame(xdpf, true); }

void xdp_return_buff(struct xdp_buff *xdp)
{
	if (xdp->flags & XDP_FLAGS_HAS_FRAGS)
		xdp_return_frags(xdp_buff_shinfo(xdp), &xdp->rx_queue->memory, true);
	__xdp_return(xdp->data, &xdp->rx_queue->memory, true);
}

void xdp_flush_frame_bulk(struct xdp_return_batch *bq)
{
	if (!bq->entry || !bq->count)
		return;
	page_pool_put_page_bulk(bq->entry->page_pool, bq->q, bq->count);
	bq->count = 0;
}

static void xdp_batch_add(struct xdp_return_batch *bq, void *data)
{
	if (bq->count == XDP_RETURN_BATCH)
		xdp_flush_frame_bulk(bq);
	bq->q[bq->count++] = data;
}

// The caller holds the RCU read lock from the first frame to the flush.
void xdp_return_frame_bulk(struct xdp_frame *xdpf, struct xdp_return_batch *bq)
{
	if (xdpf->memory.type != XDP_MEM_PAGE_POOL) {
		xdp_return_frame(xdpf);
		return;
	}
	if (!bq->entry) {
		bq->entry = xdp_allocator_lookup(xdpf->memory.id);
		bq->count = 0;
	}
	if (bq->count == XDP_RETURN_BATCH)
		xdp_flush_frame_bulk(bq);
	if (bq->entry->mem.id != xdpf->memory.id) {
		xdp_flush_frame_bulk(bq);
		bq->entry = xdp_allocator_lookup(xdpf->memory.id);
	}
	if (xdpf->flags & XDP_FLAGS_HAS_FRAGS) {
		struct skb_shared_info *sinfo = xdp_frame_shinfo(xdpf);

		for (unsigned int i = 0; i < sinfo->nr_frags; i++)
			xdp_batch_add(bq, skb_frag_address(&sinfo->frags[i]));
	}
	xdp_batch_add(bq, xdpf->data);
}

/* ---- Conversions ---- */

static struct page *xdp_frame_page_alloc(void)
{
	return alloc_page(GFP_ATOMIC | __GFP_NOWARN | __GFP_MEMALLOC);
}

struct xdp_frame *xdp_convert_zc_to_xdp_frame(struct xdp_buff *xdp)
{
	u32 meta_len = xdp->meta > xdp->data ? 0 : (u32)((u8 *)xdp->data - (u8 *)xdp->meta);
	u32 total = (u32)((u8 *)xdp->end - (u8 *)xdp->data) + meta_len;

	if (sizeof(struct xdp_frame) + total > PAGE_SIZE)
		return nullptr;
	struct page *page = xdp_frame_page_alloc();
	if (!page)
		return nullptr;
	u8 *addr = (u8 *)page_address(page);
	struct xdp_frame *xdpf = (struct xdp_frame *)addr;

	memset(xdpf, 0, sizeof(*xdpf));
	memcpy(addr + sizeof(*xdpf), meta_len ? xdp->meta : xdp->data, total);
	xdpf->data = addr + sizeof(*xdpf) + meta_len;
	xdpf->length = (u16)(total - meta_len);
	// The metadata sits between the record and the data, so it counts as headroom.
	xdpf->headroom = (u16)meta_len;
	xdpf->meta_len = meta_len;
	xdpf->buffer_size = PAGE_SIZE;
	xdpf->memory.type = XDP_MEM_ORDER0;
	xdpf->memory.id = 0;
	return xdpf;
}

struct xdp_frame *xdp_frame_clone(struct xdp_frame *xdpf)
{
	u32 headroom = xdpf->headroom + sizeof(*xdpf);
	u32 total = headroom + xdpf->length;

	if (total > PAGE_SIZE)
		return nullptr;
	struct page *page = xdp_frame_page_alloc();
	if (!page)
		return nullptr;
	u8 *addr = (u8 *)page_address(page);
	struct xdp_frame *copy = (struct xdp_frame *)addr;

	memcpy(addr, xdpf, total);
	copy->data = addr + headroom;
	copy->buffer_size = PAGE_SIZE;
	copy->memory.type = XDP_MEM_ORDER0;
	copy->memory.id = 0;
	return copy;
}

struct sk_buff *__xdp_build_skb_from_frame(struct xdp_frame *xdpf, struct sk_buff *skb, struct net_device *dev)
{
	unsigned int nr_frags = 0;
	struct skb_shared_info *sinfo = nullptr;

	if (xdpf->flags & XDP_FLAGS_HAS_FRAGS) {
		sinfo = xdp_frame_shinfo(xdpf);
		nr_frags = sinfo->nr_frags;
	}
	u32 headroom = sizeof(*xdpf) + xdpf->headroom;
	void *hard_start = (u8 *)xdpf->data - headroom;

	skb = build_skb_around(skb, hard_start, xdpf->buffer_size);
	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)headroom);
	skb_put(skb, xdpf->length);
	if (xdpf->meta_len)
		skb_shinfo(skb)->meta_len = (u8)xdpf->meta_len;
	if (nr_frags) {
		sinfo = skb_shinfo(skb);
		sinfo->nr_frags = (u8)nr_frags;
		skb->len += sinfo->xdp_frags_size;
		skb->data_len += sinfo->xdp_frags_size;
		skb->truesize += nr_frags * xdpf->buffer_size;
		if (xdpf->flags & XDP_FLAGS_FRAGS_PF_MEMALLOC)
			skb->pfmemalloc = 1;
	}
	skb->protocol = eth_type_trans(skb, dev);
	if (xdpf->memory.type == XDP_MEM_PAGE_POOL)
		skb->pp_recycle = 1;
	// The frame's area now belongs to the buffer.
	xdpf->data = nullptr;
	xdpf->rx_device = nullptr;
	return skb;
}

struct sk_buff *xdp_build_skb_from_frame(struct xdp_frame *xdpf, struct net_device *dev)
{
	struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC);

	if (!skb)
		return nullptr;
	memset(skb, 0, offsetof(struct sk_buff, tail));
	struct sk_buff *built = __xdp_build_skb_from_frame(xdpf, skb, dev);
	if (!built)
		kmem_cache_free(skbuff_head_cache, skb);
	return built;
}

int xdp_alloc_skb_bulk(void **skbs, int n_skb, gfp_t gfp)
{
	int n = kmem_cache_alloc_bulk(skbuff_head_cache, gfp, (size_t)n_skb, skbs);

	return n ? 0 : -ENOMEM;
}

/* ---- Drivers' bookkeeping ---- */

void xdp_attachment_setup(struct xdp_attachment_info *info, struct xdp_command *cmd)
{
	if (info->prog)
		bpf_prog_put(info->prog);
	info->prog = cmd->prog;
	info->flags = cmd->flags;
}

void xdp_warn(const char *msg, const char *func, const int line)
{
	WARN(1, "XDP_WARN: %s(line:%d): %s\n", func, line, msg);
}

/* ---- Capability bits ---- */

void xdp_set_features_flag(struct net_device *dev, u32 val)
{
	val &= XDP_FEAT_MASK;
	if (dev->xdp_feature_bits == val)
		return;
	dev->xdp_feature_bits = val;
	if (dev->reg_state == REG_REGISTERED)
		call_netdevice_notifiers(NETDEV_XDP_FEAT_CHANGE, dev);
}

void xdp_features_set_redirect_target(struct net_device *dev, bool support_sg)
{
	u32 val = dev->xdp_feature_bits | XDP_FEAT_REDIRECT_TARGET;

	if (support_sg)
		val |= XDP_FEAT_REDIRECT_TARGET_SG;
	xdp_set_features_flag(dev, val);
}

void xdp_features_clear_redirect_target(struct net_device *dev)
{
	xdp_set_features_flag(dev, dev->xdp_feature_bits & ~(XDP_FEAT_REDIRECT_TARGET | XDP_FEAT_REDIRECT_TARGET_SG));
}
