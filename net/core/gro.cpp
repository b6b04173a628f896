// Receive aggregation: packets of one flow that arrive within a NAPI poll
// are merged into one large buffer before the receive core sees them.
// The protocol handlers decide what belongs together; this file holds the
// registry, the buckets of held packets and the merge primitives.
#include <net/gro.h>
#include <net/busy_poll.h>
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <zelvo/etherdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/jiffies.h>
#include <zelvo/inet.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/netfilter.h>

// The linear room of a fragment-receive buffer: headers pulled from the fragments.
#define GRO_FRAG_HEAD_SIZE 304
// Held packets per bucket before the oldest is pushed out.
#define GRO_BUCKET_MAX_HELD 8
// A recycled fragment-receive buffer's headroom.
#define GRO_FRAG_HEADROOM 66
// Beyond this only TCP may grow a packet (it carries its own length).
#define GRO_LEGACY_MAX_SIZE 65535u
// The transport number the network handlers note for TCP.
#define GRO_L4_TCP 6

// Drivers hand packets to napi_gro_receive, or build them from fragments with napi_get_frags and
// napi_gro_frags; both ways reach gro_receive_core. It picks a bucket by hash, marks the held
// packets that may share the flow and calls the protocol's receive handler. The new packet ends up
// merged, held, consumed or normal. Held packets leave through gro_complete_one when a handler
// asks, when the bucket is full or when napi_gro_flush runs, and then join rx_batch. Handlers are
// found in this list, which is sorted by ascending priority, and the parsing state travels in each
// packet's GRO_CB.
static LIST_HEAD(offload_base);

void dev_add_offload(struct packet_offload *po)
{
	struct list_head *pos = &offload_base;
	struct packet_offload *elem;

	// Equal priorities keep their registration order.
	list_for_each_entry(elem, &offload_base, list) {
		if (po->priority < elem->priority)
			break;
		pos = &elem->list;
	}
	// pos is the last record whose priority is not greater, or the list head if there is none.
	// With 10, 10 and 20 registered, a new 10 goes in before the 20. Lookups take the first match,
	// so lower numbers win.
	list_add_rcu(&po->list, pos);
}

void dev_remove_offload(struct packet_offload *po)
{
	struct packet_offload *elem;
	bool found = false;

	list_for_each_entry(elem, &offload_base, list) {
		if (elem == po) {
			// The RCU variant lets a lookup that stands on this record still walk on to the next
			// one.
			list_del_rcu(&po->list);
			found = true;
			break;
		}
	}
	if (!found)
		pr_warn("dev_remove_offload: %p not found\n", (void *)po);
	// A poll may still be walking the record either way.
	synchronize_net();
}

// A record without this callback is passed over, so receive, completion and segmentation of one
// type may come from different records. The walk takes no lock: the caller must be under RCU
// protection for as long as it uses the result.
struct packet_offload *gro_find_receive_by_type(__be16 type)
{
	struct packet_offload *po;

	list_for_each_entry_rcu(po, &offload_base, list)
		if (po->type == type && po->callbacks.gro_receive)
			return po;
	return nullptr;
}

struct packet_offload *gro_find_complete_by_type(__be16 type)
{
	struct packet_offload *po;

	list_for_each_entry_rcu(po, &offload_base, list)
		if (po->type == type && po->callbacks.gro_complete)
			return po;
	return nullptr;
}

// Serves the segmentation helpers in gso.cpp, which turn a null result into -EPROTONOSUPPORT.
struct packet_offload *gso_find_segment_by_type(__be16 type)
{
	struct packet_offload *po;

	list_for_each_entry_rcu(po, &offload_base, list)
		if (po->type == type && po->callbacks.gso_segment)
			return po;
	return nullptr;
}

// Segments the batch collects before list receive takes it ("gro_normal_batch").
int gro_normal_batch = 8;

// The batch is measured in segments, not buffers. With the default of 8, one merged packet of 8
// segments flushes it at once, while ordinary packets count 1 each.
static void gro_batch_add(struct napi_struct *napi, struct sk_buff *skb, int segs)
{
	list_add_tail(&skb->list, &napi->rx_batch);
	napi->rx_batch_len += segs;
	if (napi->rx_batch_len >= READ_ONCE(gro_normal_batch))
		gro_batch_flush(napi);
}

static void gro_complete_one(struct napi_struct *napi, struct sk_buff *skb)
{
	// Holding a packet stores its payload length in gso_size. A packet that stayed alone must lose
	// that value again, or it would be taken for a GSO packet.
	if (GRO_CB(skb)->seg_count == 1) {
		// Never merged: an ordinary packet again.
		skb_shinfo(skb)->gso_size = 0;
	} else {
		struct packet_offload *po = gro_find_complete_by_type(skb->protocol);
		// A type whose handler merges packets also needs a completion handler registered, since a
		// merged packet cannot be delivered without one and is dropped here.
		if (WARN_ON(!po)) {
			kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
			return;
		}
		if (po->callbacks.gro_complete(skb, 0)) {
			kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
			return;
		}
	}
	gro_batch_add(napi, skb, GRO_CB(skb)->seg_count);
}

// Lowers the count but leaves gro_mask alone, so both callers bring the bucket's bit up to date
// afterwards.
static void gro_unlink_complete(struct napi_struct *napi, struct gro_bucket *gb, struct sk_buff *skb)
{
	list_del(&skb->list);
	skb->next = nullptr;
	skb->prev = nullptr;
	gro_complete_one(napi, skb);
	gb->count--;
}

void napi_gro_flush(struct napi_struct *napi, bool old_only)
{
	for (unsigned int i = 0; i < GRO_BUCKETS; i++) {
		if (!(napi->gro_mask & (1u << i)))
			continue;
		struct gro_bucket *gb = &napi->gro_buckets[i];
		bool stopped = false;

		// New packets are added at the head, so walking back from the tail goes from oldest to
		// newest. The previous position is saved first because completing a packet unlinks it and
		// may hand it on.
		for (struct list_head *pos = gb->list.prev, *prev = pos->prev; pos != &gb->list;
		     pos = prev, prev = pos->prev) {
			struct sk_buff *skb = list_entry(pos, struct sk_buff, list);
			// Packets held this tick, and all newer ones, may still grow.
			if (old_only && GRO_CB(skb)->held_since == (u32)jiffies) {
				stopped = true;
				break;
			}
			gro_unlink_complete(napi, gb, skb);
		}
		// The bit may only go once the bucket is empty; otherwise later flushes would skip packets
		// that are still held.
		if (!stopped && !gb->count)
			napi->gro_mask &= ~(1u << i);
	}
}

// Drops the reference of a fragment whose bytes all moved elsewhere.
static void gro_frag_release(struct sk_buff *skb, struct skb_frag *frag)
{
	if (skb_shinfo(skb)->flags & SKB_ZC_MANAGED)
		return;
	// Pages of a page pool are offered back to the pool first. Only a page the pool does not take
	// has its reference dropped the usual way.
	if (skb->pp_recycle && napi_pp_put_page(skb_frag_page(frag), false))
		return;
	put_page(skb_frag_page(frag));
}

// Moves n bytes from the first fragment to the linear tail. Total length stays the same and only
// data_len shrinks: a 1514-byte frame with n = 14 keeps len 1514 and is left with data_len 1500.
// The caller must ensure that n fits both the fragment and the tail room.
static void gro_copy_from_frag0(struct sk_buff *skb, unsigned int n)
{
	struct skb_shared_info *sh = skb_shinfo(skb);

	memcpy(skb->tail, GRO_CB(skb)->frag0_ptr, n);
	skb->data_len -= n;
	skb->tail += n;
	sh->frags[0].offset += n;
	sh->frags[0].len -= n;
	// An emptied fragment gives up its page and the others move down, so frags[0] is again the
	// first one with data.
	if (!sh->frags[0].len) {
		gro_frag_release(skb, &sh->frags[0]);
		sh->nr_frags--;
		memmove(sh->frags, sh->frags + 1, sh->nr_frags * sizeof(sh->frags[0]));
	}
}

// Makes everything the handlers parsed linear before the packet leaves the engine's view.
static void gro_pull_parsed(struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	unsigned int headlen = skb_headlen(skb);

	// With 40 bytes parsed and none linear, 40 bytes have to move; when the headers are already
	// linear there is nothing to do.
	if (off <= headlen)
		return;
	if (GRO_CB(skb)->frag0_ptr)
		gro_copy_from_frag0(skb, off - headlen);
	else
		(void)skb_may_pull(skb, off);
}

// hlen is where the wanted header ends, not its size: a 20-byte header at offset 20 is asked for
// with hlen 40. The slow path may reallocate the head, so header pointers obtained earlier must be
// fetched again after it.
void *skb_gro_header(struct sk_buff *skb, unsigned int hlen, unsigned int offset)
{
	struct gro_cb *cb = GRO_CB(skb);

	if (cb->frag0_ptr && cb->frag0_avail >= hlen)
		return (u8 *)cb->frag0_ptr + offset;
	// Once a header reaches beyond the first fragment's window, the window is given up for good.
	// Pulling may move those bytes, so later reads must go through the linear area.
	cb->frag0_ptr = nullptr;
	cb->frag0_avail = 0;
	if (hlen > skb->len || (hlen > skb_headlen(skb) && !skb_may_pull(skb, hlen))) {
		// A packet too short for its headers must not be held; this mark makes gro_receive_core
		// return it as normal.
		cb->flush_now = 1;
		return nullptr;
	}
	return skb->data + offset;
}

void skb_gro_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	// Takes the header just passed out of the running sum, so that it covers only the bytes still
	// ahead. Without GRO_CSUM_OK there is no sum to maintain.
	if (GRO_CB(skb)->flags & GRO_CSUM_OK)
		GRO_CB(skb)->csum = csum_sub(GRO_CB(skb)->csum, __csum_partial(start, (int)len, 0));
}

// Whether two route entries carry the same per-packet metadata.
static bool gro_dst_differs(const struct sk_buff *a, const struct sk_buff *b)
{
	const struct dst_entry *da = skb_dst(a), *db = skb_dst(b);
	if (!da && !db)
		return false;
	if (!da || !db)
		return true;
	const struct metadata_dst *ma = skb_metadata_dst(a), *mb = skb_metadata_dst(b);
	// Two ordinary routes without metadata also count as different, so such packets are kept
	// apart.
	if (!ma || !mb || ma->type != mb->type)
		return true;
	size_t len;
	switch (ma->type) {
	case METADATA_IP_TUNNEL:
		// The comparison covers the tunnel options as well as the fixed part.
		len = sizeof(ma->u.tun_info) + ma->u.tun_info.options_len;
		break;
	case METADATA_HW_PORT_MUX:
		len = sizeof(ma->u.port_id);
		break;
	default:
		// Metadata of a kind not handled above cannot be compared, so it is treated as different.
		return true;
	}
	return memcmp(&ma->u, &mb->u, len) != 0;
}

// Copying instead of casting allows any alignment, which the MAC header words need.
static inline u32 gro_load32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

static inline u16 gro_load16(const u8 *p)
{
	u16 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

static bool gro_same_mac(const struct sk_buff *p, const struct sk_buff *skb, unsigned int hlen)
{
	const u8 *a = skb_mac_header(p), *b = skb_mac_header(skb);

	if (hlen != ETH_HDR_LEN)
		return memcmp(a, b, hlen) == 0;
	// The Ethernet header as one 16-bit and three 32-bit words.
	return !((gro_load16(a) ^ gro_load16(b)) | (gro_load32(a + 2) ^ gro_load32(b + 2)) |
		 (gro_load32(a + 6) ^ gro_load32(b + 6)) | (gro_load32(a + 10) ^ gro_load32(b + 10)));
}

// A first filter on what lies below the network header; the protocol handlers narrow the match
// further. The hash alone is not enough, since different flows can share one.
static bool gro_same_flow(const struct sk_buff *p, const struct sk_buff *skb)
{
	if (p->hash != skb->hash || p->dev != skb->dev || p->vlan_all != skb->vlan_all)
		return false;
	unsigned int meta = skb_shinfo(skb)->meta_len;
	if (skb_shinfo(p)->meta_len != meta)
		return false;
	// The metadata lies directly in front of the MAC header, hence the subtraction.
	if (meta && memcmp(skb_mac_header(p) - meta, skb_mac_header(skb) - meta, meta))
		return false;
	if (!gro_same_mac(p, skb, skb->dev->link_header_len))
		return false;
	// The flag on either packet is enough to compare socket, conntrack entry and route. When
	// neither has it, this costlier part is skipped.
	if (p->slow_gro || skb->slow_gro) {
		if (p->sk != skb->sk || p->nfct != skb->nfct || gro_dst_differs(p, skb))
			return false;
	}
	return true;
}

// The result tells the caller who owns skb. GRO_NORMAL leaves delivery to the caller and
// GRO_MERGED_FREE leaves it an emptied buffer to dispose of. After GRO_HELD the bucket keeps the
// packet, after GRO_MERGED it is part of a held one, and after GRO_CONSUMED the handler has it.
static enum gro_result gro_receive_core(struct napi_struct *napi, struct sk_buff *skb)
{
	// The mask needs GRO_BUCKETS to be a power of two, and gro_mask with its 32-bit shift allows
	// at most 32 buckets.
	unsigned int bucket = skb->hash & (GRO_BUCKETS - 1);
	struct gro_bucket *gb = &napi->gro_buckets[bucket];
	struct packet_offload *po;
	struct sk_buff *p, *pp;
	enum gro_result ret;

	if (!(skb->dev->features & NETDEV_FEAT(RX_GRO)) || skb->dev->xdp_generic_prog)
		goto normal;

	gro_list_for_each(p, &gb->list) {
		GRO_CB(p)->flush_now = 0;
		// The mark is relative to the packet now arriving, so every held packet gets a new one
		// each time.
		gro_set_flow_match(p, gro_same_flow(p, skb));
	}

	po = gro_find_receive_by_type(skb->protocol);
	if (!po)
		goto normal;

	{
		struct gro_cb *cb = GRO_CB(skb);
		struct skb_shared_info *sh = skb_shinfo(skb);

		cb->remcsum_start = 0;
		// A plain assignment that clears the flags of any earlier use; the checksum bits are added
		// to it below.
		cb->flags = GRO_IP_ATOMIC;
		// Both entry points have just reset gro_offset to 0, so the network header is where
		// skb->data points.
		skb_set_network_header(skb, cb->gro_offset);
		skb->mac_len = (u16)(skb->network_header - skb->mac_header);
		cb->seg_count = 1;
		cb->flush_now = skb_has_frag_list(skb);
		if (sh->gso_size) {
			// A packet that arrives already aggregated counts with all its segments, so the totals
			// stay right after merging.
			cb->seg_count = sh->gso_segs;
			bool tcp = sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
			cb->flush_now = !tcp || (sh->gso_type & SKB_GSO_DODGY);
		}
		if (skb->ip_summed == CSUM_UNNECESSARY) {
			// csum_level counts from zero: level 0 means one verified checksum, so 1 is stored.
			cb->flags |= (u16)((skb->csum_level + 1) << GRO_CSUM_LEVELS_SHIFT);
		} else if (skb->ip_summed == CSUM_COMPLETE) {
			cb->flags |= GRO_CSUM_OK;
			cb->csum = skb->csum;
		}
	}

	// The handler returns null, a held packet that must be completed now, or an error value. The
	// error has to be ruled out before pp is used as a packet.
	pp = po->callbacks.gro_receive(&gb->list, skb);
	if (pp == ERR_PTR(-EINPROGRESS)) {
		ret = GRO_CONSUMED;
		goto out;
	}
	ret = gro_free_mode(skb) ? GRO_MERGED_FREE : GRO_MERGED;
	{
		// Completing pp may deliver it at once, and skb with it when it was chained there.
		bool merged = gro_flow_match(skb);
		// The older packet is completed before skb can be held or delivered, which keeps the flow
		// in order.
		if (pp)
			gro_unlink_complete(napi, gb, pp);
		if (merged)
			goto out;
	}
	if (GRO_CB(skb)->flush_now)
		goto normal;

	// The tail is the oldest packet. With 8 held, completing it leaves 7, and the new one makes 8
	// again.
	if (gb->count >= GRO_BUCKET_MAX_HELD)
		gro_unlink_complete(napi, gb, list_last_entry(&gb->list, struct sk_buff, list));
	gb->count++;
	gro_pull_parsed(skb);
	GRO_CB(skb)->chain_last = skb;
	GRO_CB(skb)->held_since = (u32)jiffies;
	// The first packet's payload length, for example 1448, becomes the segment size of the
	// aggregate that may grow from it.
	if (!skb_is_gso(skb))
		skb_shinfo(skb)->gso_size = (u16)skb_gro_len(skb);
	list_add(&skb->list, &gb->list);
	ret = GRO_HELD;
	goto out;

normal:
	ret = GRO_NORMAL;
	// A handler may have read headers straight from the first fragment before the packet turned
	// out normal, so the pull is needed here too.
	gro_pull_parsed(skb);
out:
	// Every outcome passes here, since completing pp or the oldest packet may have emptied the
	// bucket.
	if (gb->count)
		napi->gro_mask |= 1u << bucket;
	else
		napi->gro_mask &= ~(1u << bucket);
	return ret;
}

// The first fragment's bytes as the place to read headers from, when aligned.
static void gro_reset_offset(struct sk_buff *skb, unsigned int align_off)
{
	struct gro_cb *cb = GRO_CB(skb);
	const struct skb_shared_info *sh = skb_shinfo(skb);

	cb->gro_offset = 0;
	cb->frag0_ptr = nullptr;
	cb->frag0_avail = 0;
	cb->net_offsets[0] = 0;
	// Only a packet with no linear bytes qualifies. With align_off 14, a fragment at offset 2
	// gives 16 and is used, while offset 0 gives 14 and headers are read the slow way.
	if (skb->len == skb->data_len && sh->nr_frags && !((sh->frags[0].offset + align_off) % 4)) {
		cb->frag0_ptr = skb_frag_address(&sh->frags[0]);
		// Bytes read here are later copied behind skb->tail, so the window is never wider than the
		// room left there.
		unsigned int room = (unsigned int)(skb->end - skb->tail);
		cb->frag0_avail = min(skb_frag_size(&sh->frags[0]), room);
	}
}

enum gro_result napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	// Ids 0 and 1 name no context.
	if (skb->napi_id < MIN_NAPI_ID)
		skb->napi_id = napi->napi_id;
	gro_reset_offset(skb, 0);

	enum gro_result ret = gro_receive_core(napi, skb);
	switch (ret) {
	case GRO_NORMAL:
		gro_batch_add(napi, skb, 1);
		break;
	case GRO_MERGED_FREE:
		// When the head was taken, its memory is now a fragment of the held packet, so only the
		// sk_buff itself may be freed.
		if (gro_free_mode(skb) == GRO_FREE_HEAD_TAKEN)
			napi_skb_free_stolen_head(skb);
		else if (skb->fclone != SKB_FCLONE_PLAIN)
			__kfree_skb(skb);
		else
			__napi_kfree_skb(skb, DROP_REASON_CONSUMED);
		break;
	default:
		break;
	}
	return ret;
}

// Returns the same buffer on each call until napi_gro_frags takes it, and null when allocation
// fails.
struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->frag_skb;

	if (!skb) {
		skb = napi_alloc_skb(napi, GRO_FRAG_HEAD_SIZE);
		if (skb) {
			napi->frag_skb = skb;
			if (skb->napi_id < MIN_NAPI_ID)
				skb->napi_id = napi->napi_id;
		}
	}
	return skb;
}

// Makes a used fragment-receive buffer ready for the driver's next frame.
static void frag_skb_recycle(struct napi_struct *napi, struct sk_buff *skb)
{
	// Memory from the emergency reserve is not kept for reuse. frag_skb is already null at this
	// point, so the next napi_get_frags allocates a new buffer.
	if (unlikely(skb->pfmemalloc)) {
		consume_skb(skb);
		return;
	}
	// A dropped frame's fragments would otherwise lead the next frame.
	struct skb_shared_info *sh = skb_shinfo(skb);
	// After a merge by skb_gro_receive nr_frags is already 0, so the pages the held packet now
	// owns are not released here.
	for (unsigned int i = 0; i < sh->nr_frags; i++)
		gro_frag_release(skb, &sh->frags[i]);
	sh->nr_frags = 0;
	skb->data_len = 0;
	skb->len = 0;
	// The headroom of 66 plus the 14-byte Ethernet header puts the network header at 80, a
	// multiple of 4.
	skb->data = skb->head + GRO_FRAG_HEADROOM;
	skb->tail = skb->data;
	skb->vlan_all = 0;
	skb->dev = napi->dev;
	skb->skb_iif = 0;
	skb->pkt_type = PKT_TYPE_HOST;
	skb->ip_summed = CSUM_NONE;
	skb->encapsulation = 0;
	skb_shinfo(skb)->gso_type = 0;
	skb_shinfo(skb)->gso_size = 0;
	// The flag marks a buffer that may carry a socket, extensions or a conntrack entry. They are
	// dropped so that they don't pass to the next frame.
	if (unlikely(skb->slow_gro)) {
		skb_orphan(skb);
		skb_ext_put(skb);
		skb->active_extensions = 0;
		nf_conntrack_put(skb_nfct(skb));
		skb->nfct = 0;
		skb->slow_gro = 0;
	}
	napi->frag_skb = skb;
}

static struct sk_buff *napi_frags_skb(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->frag_skb;

	// Detached first: the buffer may end up held or chained, and napi_get_frags must not hand it
	// out again.
	napi->frag_skb = nullptr;
	skb_reset_mac_header(skb);
	// The network header after the Ethernet header should be word aligned.
	gro_reset_offset(skb, ETH_HDR_LEN);
	if (GRO_CB(skb)->frag0_avail >= ETH_HDR_LEN) {
		gro_copy_from_frag0(skb, ETH_HDR_LEN);
		// The window moves past the Ethernet header just as skb->data does below, so offset 0
		// means the network header in both.
		GRO_CB(skb)->frag0_ptr = (u8 *)GRO_CB(skb)->frag0_ptr + ETH_HDR_LEN;
		GRO_CB(skb)->frag0_avail -= ETH_HDR_LEN;
	} else {
		GRO_CB(skb)->frag0_ptr = nullptr;
		GRO_CB(skb)->frag0_avail = 0;
		if (skb->len < ETH_HDR_LEN ||
		    (skb_headlen(skb) < ETH_HDR_LEN && !__pskb_pull_tail(skb, ETH_HDR_LEN - (int)skb_headlen(skb)))) {
			if (net_ratelimit())
				pr_warn("%s: dropping impossible skb from %s\n", "napi_frags_skb", napi->dev->name);
			frag_skb_recycle(napi, skb);
			return nullptr;
		}
	}
	const u8 *eth = skb->data;
	skb->data += ETH_HDR_LEN;
	skb->len -= ETH_HDR_LEN;
	// The type is taken raw from bytes 12 and 13, which is enough to find the handler.
	memcpy(&skb->protocol, eth + 2 * ETH_ADDR_LEN, sizeof(skb->protocol));
	return skb;
}

enum gro_result napi_gro_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi_frags_skb(napi);

	// The frame was dropped and its buffer kept for the next one.
	if (!skb)
		return GRO_CONSUMED;

	enum gro_result ret = gro_receive_core(napi, skb);
	switch (ret) {
	case GRO_MERGED_FREE:
		// If only the fragments were taken, the head is still whole and the buffer can be used for
		// the next frame.
		if (gro_free_mode(skb) == GRO_FREE_HEAD_TAKEN)
			napi_skb_free_stolen_head(skb);
		else
			frag_skb_recycle(napi, skb);
		break;
	// A held packet needs this now as well, because it is later delivered from its bucket without
	// coming back here.
	case GRO_HELD:
	case GRO_NORMAL:
		// The receive core wants the protocol and class eth_type_trans gives.
		skb->data -= ETH_HDR_LEN;
		skb->len += ETH_HDR_LEN;
		skb->protocol = eth_type_trans(skb, skb->dev);
		if (ret == GRO_NORMAL)
			gro_batch_add(napi, skb, 1);
		break;
	default:
		break;
	}
	return ret;
}

// Adds skb's payload to the held packet p, by moving its fragments, by turning its head into a
// fragment, or by chaining the whole buffer. A negative result comes before any change, so both
// packets are then as they were.
int skb_gro_receive(struct sk_buff *p, struct sk_buff *skb)
{
	struct skb_shared_info *pinfo, *skbinfo = skb_shinfo(skb);
	unsigned int offset = skb_gro_offset(skb);
	unsigned int headlen = skb_headlen(skb);
	unsigned int len = skb_gro_len(skb);
	unsigned int delta_truesize;
	unsigned int segs = GRO_CB(skb)->seg_count;
	struct sk_buff *lp = GRO_CB(p)->chain_last;

	// One pp_recycle flag decides how all pages of a buffer are released, so pool pages and
	// ordinary pages cannot be mixed.
	if (p->pp_recycle != skb->pp_recycle)
		return -ETOOMANYREFS;

	unsigned int limit = p->protocol == cpu_to_be16(ETHERTYPE_IPV6) ? p->dev->gro_max_size
									 : p->dev->gro_ipv4_max_size;
	// Reaching the limit already counts as too big: with a limit of 65536, a total of 65535 is the
	// largest that passes.
	if (p->len + len >= limit || GRO_CB(skb)->flush_now)
		return -E2BIG;
	// A total of 65535 still passes for any protocol. From 65536 on it takes TCP without
	// encapsulation and, for IPv6, 8 spare bytes in front of p.
	if (p->len + len > GRO_LEGACY_MAX_SIZE) {
		if (GRO_CB(skb)->l4_proto != GRO_L4_TCP ||
		    (p->protocol == cpu_to_be16(ETHERTYPE_IPV6) && skb_headroom(p) < sizeof(u64)) ||
		    p->encapsulation)
			return -E2BIG;
	}

	pinfo = skb_shinfo(lp);
	// The headers cover the whole linear part, so the payload is in fragments only and moving
	// their descriptors is enough.
	if (headlen <= offset) {
		int nr = skbinfo->nr_frags;
		int i = pinfo->nr_frags;

		if (i + nr > SKB_MAX_FRAGS)
			goto chain;
		memcpy(pinfo->frags + i, skbinfo->frags, nr * sizeof(skbinfo->frags[0]));
		pinfo->nr_frags = (u8)(i + nr);
		// The page references now belong to the held packet; with the old count left, freeing skb
		// would drop them.
		skbinfo->nr_frags = 0;
		if (nr) {
			// Header bytes lying in the first fragment are cut off: with offset 66 and 54 linear
			// bytes, it loses 12.
			unsigned int eat = offset - headlen;
			pinfo->frags[i].offset += eat;
			pinfo->frags[i].len -= eat;
		}
		// skb keeps the cost of its empty head and structure, and the rest is charged to p, so no
		// memory is counted twice.
		unsigned int new_truesize = skb_end_offset(skb) + skb_truesize_of(0);
		delta_truesize = skb->truesize - new_truesize;
		skb->truesize = new_truesize;
		skb->len -= skb->data_len;
		skb->data_len = 0;
		gro_set_free_mode(skb, GRO_FREE_DATA_TAKEN);
		goto done;
	} else if (skb->head_frag) {
		int nr = skbinfo->nr_frags;
		int i = pinfo->nr_frags;
		unsigned int first_offset;

		// The head itself takes up one slot, hence the extra 1.
		if (i + 1 + nr > SKB_MAX_FRAGS)
			goto chain;
		// The head may lie anywhere in a compound page, so the offset is measured from the first
		// page's address.
		struct page *page = compound_head(virt_to_page(skb->head));
		first_offset = (unsigned int)(skb->data - (unsigned char *)page_address(page)) + offset;
		skb_frag_fill(&pinfo->frags[i], page, first_offset, headlen - offset);
		memcpy(pinfo->frags + i + 1, skbinfo->frags, nr * sizeof(skbinfo->frags[0]));
		pinfo->nr_frags = (u8)(i + 1 + nr);
		skbinfo->nr_frags = 0;
		delta_truesize = skb->truesize - SKB_HEAD_SIZE;
		skb->truesize = SKB_HEAD_SIZE;
		gro_set_free_mode(skb, GRO_FREE_HEAD_TAKEN);
		goto done;
	}

chain:
	// The buffer's ownership passes to the held packet.
	skb->destructor = nullptr;
	skb->sk = nullptr;
	delta_truesize = skb->truesize;
	// Here skb keeps its own fragments, so its own lengths have to shrink along with the first
	// one.
	if (offset > headlen) {
		unsigned int eat = offset - headlen;
		skbinfo->frags[0].offset += eat;
		skbinfo->frags[0].len -= eat;
		skb->data_len -= eat;
		skb->len -= eat;
		offset = headlen;
	}
	skb->data += offset;
	skb->len -= offset;
	// The first chained buffer hangs on frag_list and later ones follow through next, with
	// chain_last as the tail.
	if (GRO_CB(p)->chain_last == p)
		skb_shinfo(p)->frag_list = skb;
	else
		GRO_CB(p)->chain_last->next = skb;
	skb->next = nullptr;
	GRO_CB(p)->chain_last = skb;
	// Only the payload part of the head is used from now on.
	skb->nohdr = 1;
	atomic_set(&skb_shinfo(skb)->dataref, 0x10001);
	// The chained buffer already counts its own bytes, so the second update below must not run for
	// it.
	lp = p;

done:
	GRO_CB(p)->seg_count = (u16)(GRO_CB(p)->seg_count + segs);
	p->data_len += len;
	p->truesize += delta_truesize;
	p->len += len;
	// Fragments that went into a chained buffer must show in that buffer's own totals as well as
	// in p's.
	if (lp != p) {
		lp->data_len += len;
		lp->truesize += delta_truesize;
		lp->len += len;
	}
	// This is how gro_receive_core learns that the packet was merged.
	gro_set_flow_match(skb, true);
	return 0;
}

// Keeps each segment as a separate buffer on p's list instead of moving its data, so the count
// grows by one per call.
int skb_gro_receive_list(struct sk_buff *p, struct sk_buff *skb)
{
	if (unlikely(p->len + skb->len >= 65536))
		return -E2BIG;
	if (GRO_CB(p)->chain_last == p)
		skb_shinfo(p)->frag_list = skb;
	else
		GRO_CB(p)->chain_last->next = skb;
	// The headers go before the length is added, so that p grows by the payload only.
	skb_pull(skb, skb_gro_offset(skb));
	GRO_CB(p)->chain_last = skb;
	GRO_CB(p)->seg_count++;
	p->data_len += skb->len;
	// The held packet owns the segment from now on.
	skb->destructor = nullptr;
	skb->sk = nullptr;
	p->truesize += skb->truesize;
	p->len += skb->len;
	gro_set_flow_match(skb, true);
	return 0;
}

// Returns 0 when the checksum is right. On entry csum must hold the pseudo-header's part; on
// return it is the sum of the remaining data, valid for further parsing even when the result is
// bad.
__sum16 __skb_gro_checksum_complete(struct sk_buff *skb)
{
	__wsum wsum = skb_checksum(skb, (int)skb_gro_offset(skb), (int)skb_gro_len(skb), 0);
	__sum16 sum = csum_fold(csum_add(GRO_CB(skb)->csum, wsum));

	// The device's checksum was wrong when ours says the packet is good.
	if (unlikely(!sum) && skb->ip_summed == CSUM_COMPLETE && !skb->csum_complete_sw)
		netdev_rx_csum_fault(skb->dev, skb);
	GRO_CB(skb)->csum = wsum;
	GRO_CB(skb)->flags |= GRO_CSUM_OK;
	return sum;
}
