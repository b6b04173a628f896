/*
 * Socket-buffer extensions: per-packet state too large or too rare for
 * the head (the IPsec security path, the MPTCP mapping) in a block that
 * clones and header copies share by reference; a writer copies a shared
 * block first. Also the scrubbing of per-path state when a packet moves
 * to another device or namespace.
 */
#include <zelvo/skbuff.h>
#include <zelvo/netfilter.h>
#include <zelvo/slab.h>
#include <net/dst.h>
#include <net/xfrm.h>

// Each kind's size in chunks, in kind order.
static const u8 skb_ext_type_len[SKB_EXT_NUM] = {
	SKB_EXT_SPARE_CHUNKS,
	SKB_EXT_SEC_PATH_CHUNKS,
	SKB_EXT_MPTCP_CHUNKS,
};

static inline void *skb_ext_ptr(struct skb_ext *ext, enum skb_ext_kind kind)
{
	return (char *)ext + ext->offset[kind] * SKB_EXT_CHUNK;
}

struct skb_ext *skb_ext_alloc_block(gfp_t gfp)
{
	struct skb_ext *ext = (struct skb_ext *)kmem_cache_alloc(skbuff_ext_cache, gfp);

	if (ext) {
		memset(ext->offset, 0, sizeof(ext->offset));
		ext->chunks = 1;
		refcount_set(&ext->refcnt, 1);
	}
	return ext;
}

// Every state of a security path holds a reference; they go with the path.
static void skb_ext_put_sp(struct sec_path *sp)
{
	for (int i = 0; i < sp->len; i++)
		xfrm_state_ref_put(sp->xvec[i]);
}

void __skb_ext_put(struct skb_ext *ext)
{
	// The only holder frees without an atomic operation.
	if (refcount_read(&ext->refcnt) != 1 && !refcount_dec_and_test(&ext->refcnt))
		return;
	if (ext->offset[SKB_EXT_SEC_PATH])
		skb_ext_put_sp((struct sec_path *)skb_ext_ptr(ext, SKB_EXT_SEC_PATH));
	kmem_cache_free(skbuff_ext_cache, ext);
}

// A block only this buffer holds: the block itself, else a private copy (null when none can be made).
static struct skb_ext *skb_ext_private(struct skb_ext *old, unsigned int old_active)
{
	if (refcount_read(&old->refcnt) == 1)
		return old;
	struct skb_ext *ext = (struct skb_ext *)kmem_cache_alloc(skbuff_ext_cache, GFP_ATOMIC);
	if (!ext)
		return nullptr;
	memcpy(ext, old, old->chunks * SKB_EXT_CHUNK);
	refcount_set(&ext->refcnt, 1);
	if (old_active & (1 << SKB_EXT_SEC_PATH)) {
		struct sec_path *sp = (struct sec_path *)skb_ext_ptr(ext, SKB_EXT_SEC_PATH);

		for (int i = 0; i < sp->len; i++)
			xfrm_state_ref_get(sp->xvec[i]);
	}
	__skb_ext_put(old);
	return ext;
}

void *skb_ext_add(struct sk_buff *skb, enum skb_ext_kind kind)
{
	struct skb_ext *ext;
	unsigned int newoff;

	if (skb->active_extensions) {
		ext = skb_ext_private(skb->extensions, skb->active_extensions);
		if (!ext)
			return nullptr;
		// A kind that was present once keeps its space.
		if (ext->offset[kind])
			goto set_active;
		newoff = ext->chunks;
	} else {
		ext = skb_ext_alloc_block(GFP_ATOMIC);
		if (!ext)
			return nullptr;
		newoff = 1;
	}
	ext->chunks = (u8)(newoff + skb_ext_type_len[kind]);
	ext->offset[kind] = (u8)newoff;
set_active:
	skb->slow_gro = 1;
	skb->extensions = ext;
	skb->active_extensions |= 1 << kind;
	return skb_ext_ptr(ext, kind);
}

void __skb_ext_del(struct sk_buff *skb, enum skb_ext_kind kind)
{
	struct skb_ext *ext = skb->extensions;

	skb->active_extensions &= ~(1 << kind);
	if (skb->active_extensions == 0) {
		skb->extensions = nullptr;
		__skb_ext_put(ext);
	} else if (kind == SKB_EXT_SEC_PATH && refcount_read(&ext->refcnt) == 1) {
		// Only an unshared path may be emptied: a clone may still see the shared one.
		struct sec_path *sp = (struct sec_path *)skb_ext_ptr(ext, SKB_EXT_SEC_PATH);

		skb_ext_put_sp(sp);
		sp->len = 0;
	}
}

void *skb_ext_attach(struct sk_buff *skb, enum skb_ext_kind kind, struct skb_ext *ext)
{
	skb_ext_put(skb);
	ext->chunks = (u8)(1 + skb_ext_type_len[kind]);
	ext->offset[kind] = 1;
	skb->extensions = ext;
	skb->active_extensions = 1 << kind;
	return (char *)ext + SKB_EXT_CHUNK;
}

void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
	skb->pkt_type = PKT_TYPE_HOST;
	skb->skb_iif = 0;
	skb->ignore_df = 0;
	skb_dst_drop(skb);
	skb_ext_put(skb);
	skb->active_extensions = 0;
	nf_conntrack_put(skb_nfct(skb));
	skb->nfct = 0;
	skb->ipvs_property = 0;
	skb->nf_trace = 0;
	skb->offload_fwd_mark = 0;
	skb->offload_l3_fwd_mark = 0;
	if (!xnet)
		return;
	skb->mark = 0;
	// A monotonic delivery time means the same in every namespace.
	if (!skb->mono_delivery_time)
		skb->tstamp = 0;
}
