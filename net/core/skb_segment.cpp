/*
 * Software segmentation: a large buffer that carries many segments'
 * payload behind one copy of the headers is cut, for a device that cannot
 * do it, into a list of buffers of at most gso_size payload bytes, each
 * starting with a copy of the headers. With scatter-gather the segments
 * reference the payload's pages instead of copying them, and list members
 * that line up with the segment size become segments themselves. A chain
 * of whole received packets is split back into those packets.
 */
#include <zelvo/skbuff.h>
#include <zelvo/netdev_features.h>
#include <zelvo/netdevice.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/inet.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/printk.h>
#include <net/gso.h>
#include <net/sock.h>

// Whether the device can finish the checksum of packets of protocol proto.
static bool skb_segment_can_csum(netdev_features_t features, __be16 proto)
{
	if (proto == cpu_to_be16(ETHERTYPE_FCOE))
		return features & NETDEV_FEAT_TX_CSUM_FCOE_CRC;
	if (features & NETDEV_FEAT_TX_CSUM_GENERIC)
		return true;
	if (proto == cpu_to_be16(ETHERTYPE_IPV4))
		return features & NETDEV_FEAT_TX_CSUM_IPV4;
	if (proto == cpu_to_be16(ETHERTYPE_IPV6))
		return features & NETDEV_FEAT_TX_CSUM_IPV6;
	return false;
}

// Whether paged data must be made linear for a device with these features.
static bool skb_segment_needs_linear(const struct sk_buff *skb, netdev_features_t features)
{
	return skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETDEV_FEAT_TX_SG_FRAGLIST)) ||
					 (skb_shinfo(skb)->nr_frags && !(features & NETDEV_FEAT_TX_SG)));
}

// Fragments that user space may still change: the payload's sum must be taken from a private copy.
static inline bool skb_has_shared_frag(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) && (skb_shinfo(skb)->flags & SKB_ZC_USER_SHARED);
}

// A page-fragment head's linear part as a fragment.
static struct skb_frag skb_head_frag_to_page_desc(const struct sk_buff *skb)
{
	struct page *page = compound_head(virt_to_page(skb->head));
	struct skb_frag frag;

	skb_frag_fill(&frag, page, (unsigned int)(skb->data - (unsigned char *)page_address(page)), skb_headlen(skb));
	return frag;
}

// A reused head carries nothing of its former life but its data.
static void skb_segment_release_head(struct sk_buff *skb)
{
	skb_drop_head_state(skb);
	skb->destructor = nullptr;
	skb->sk = nullptr;
	skb->refdst = 0;
	skb->nfct = 0;
	skb->active_extensions = 0;
}

// data moves by delta bytes towards head (away from it when negative); the bytes stay linear.
static inline void skb_segment_move_data(struct sk_buff *skb, int delta)
{
	if (delta >= 0)
		skb_push(skb, (unsigned int)delta);
	else
		BUG_ON(!skb_pull(skb, (unsigned int)-delta));
}

// The payload's sum in the control block, starting after the headers.
static void skb_segment_note_csum(struct sk_buff *nskb, __wsum csum, unsigned int doffset)
{
	if (!nskb->remcsum_offload)
		nskb->ip_summed = CSUM_NONE;
	skb_segment_cb_of(nskb)->csum = csum;
	skb_segment_cb_of(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
}

struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features)
{
	struct sk_buff *segs = nullptr, *tail = nullptr;
	struct sk_buff *list_skb = skb_shinfo(head_skb)->frag_list;
	unsigned int mss = skb_shinfo(head_skb)->gso_size;
	unsigned int doffset = (unsigned int)(head_skb->data - skb_mac_header(head_skb));
	unsigned int offset = doffset;
	int tnl_hlen = skb_tnl_header_len(head_skb);
	unsigned int partial_segs = 0, headroom, len = head_skb->len;
	struct sk_buff *frag_skb;
	const struct skb_frag *frag;
	int err = -ENOMEM, i = 0, nfrags;
	// pos: how far the fragment source's bytes are taken; list_start: where list_skb begins.
	unsigned int pos, list_start;

	// A size from an untrusted source need not fit the members: those with a slab head are copied.
	if ((skb_shinfo(head_skb)->gso_type & SKB_GSO_DODGY) && mss != SKB_GSO_BY_FRAGS &&
	    mss != skb_headlen(head_skb)) {
		for (struct sk_buff *check = list_skb; check; check = check->next) {
			if (skb_headlen(check) && !check->head_frag) {
				features &= ~NETDEV_FEAT_TX_SG;
				break;
			}
		}
	}

	skb_push(head_skb, doffset);
	__be16 proto = skb_network_protocol(head_skb, nullptr);
	if (unlikely(!proto))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	bool sg = features & NETDEV_FEAT_TX_SG;
	bool csum = skb_segment_can_csum(features, proto);

	if (sg && csum && mss != SKB_GSO_BY_FRAGS) {
		if (!(features & NETDEV_FEAT_TX_GSO_PARTIAL)) {
			// Whole members can be the segments only when every one but the last is one segment long.
			if (!list_skb || !net_gso_ok(features, skb_shinfo(head_skb)->gso_type))
				goto normal;
			unsigned int frag_len = list_skb->len;
			for (struct sk_buff *iter = list_skb; iter; iter = iter->next) {
				if (frag_len != iter->len && iter->next)
					goto normal;
				if (skb_headlen(iter) && !iter->head_frag)
					goto normal;
				len -= iter->len;
			}
			if (len != frag_len)
				goto normal;
		}
		// Cut at whole multiples of mss only, never reaching the size that means "by members".
		partial_segs = min(len, (unsigned int)SKB_GSO_BY_FRAGS - 1) / mss;
		if (partial_segs > 1)
			mss *= partial_segs;
		else
			partial_segs = 0;
	}

normal:
	headroom = skb_headroom(head_skb);
	pos = skb_headlen(head_skb);
	if (skb_unshare_user_frags(head_skb, GFP_ATOMIC))
		return (struct sk_buff *)ERR_PTR(-ENOMEM);
	nfrags = skb_shinfo(head_skb)->nr_frags;
	frag = skb_shinfo(head_skb)->frags;
	frag_skb = head_skb;
	list_start = pos;
	for (int k = 0; k < nfrags; k++)
		list_start += frag[k].len;

	do {
		struct sk_buff *nskb;
		struct skb_frag *nskb_frag;
		int hsize;

		if (unlikely(mss == SKB_GSO_BY_FRAGS)) {
			BUG_ON(!list_skb);
			len = list_skb->len;
		} else {
			len = min(head_skb->len - offset, mss);
		}
		hsize = (int)skb_headlen(head_skb) - (int)offset;

		if (hsize <= 0 && i >= nfrags && list_skb && list_start == offset && skb_headlen(list_skb) &&
		    (skb_headlen(list_skb) == len || sg)) {
			// The next member starts this segment: a clone of it becomes the segment.
			BUG_ON(skb_headlen(list_skb) > len);
			nskb = skb_clone(list_skb, GFP_ATOMIC);
			if (unlikely(!nskb))
				goto err;
			i = 0;
			nfrags = skb_shinfo(list_skb)->nr_frags;
			frag = skb_shinfo(list_skb)->frags;
			frag_skb = list_skb;
			// The member starts here, also after segments copied without scatter-gather.
			pos = list_start + skb_headlen(list_skb);
			while (pos < offset + len) {
				BUG_ON(i >= nfrags);
				unsigned int size = frag->len;
				if (pos + size > offset + len)
					break;
				i++;
				pos += size;
				frag++;
			}
			list_start += list_skb->len;
			list_skb = list_skb->next;
			if (unlikely(skb_trim_paged(nskb, len))) {
				kfree_skb(nskb);
				goto err;
			}
			unsigned int old_end = skb_end_offset(nskb), old_truesize = nskb->truesize;
			if (skb_own_head(nskb, doffset + headroom)) {
				kfree_skb(nskb);
				goto err;
			}
			// The charge grows by the new room, once.
			nskb->truesize = old_truesize + (skb_end_offset(nskb) - old_end);
			skb_segment_release_head(nskb);
			skb_push(nskb, doffset);
		} else {
			if (hsize < 0)
				hsize = 0;
			if (hsize > (int)len || !sg)
				hsize = (int)len;
			nskb = __alloc_skb((unsigned int)hsize + doffset + headroom, GFP_ATOMIC,
					   head_skb->pfmemalloc ? SKB_ALLOC_RECEIVE : 0, NUMA_NO_NODE);
			if (unlikely(!nskb))
				goto err;
			skb_reserve(nskb, (int)headroom);
			skb_put(nskb, doffset);
		}

		if (segs)
			tail->next = nskb;
		else
			segs = nskb;
		tail = nskb;

		skb_copy_header_fields(nskb, head_skb);
		skb_headers_offset_update(nskb, (int)skb_headroom(nskb) - (int)headroom);
		skb_update_mac_len(nskb);
		memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + (unsigned int)tnl_hlen);

		if (nskb->len == len + doffset)
			goto perform_csum_check;

		if (!sg) {
			if (!csum) {
				skb_segment_note_csum(nskb,
						      skb_copy_and_csum_bits(head_skb, (int)offset,
									     (u8 *)skb_put(nskb, len), (int)len),
						      doffset);
			} else if (skb_copy_bits(head_skb, (int)offset, skb_put(nskb, len), (int)len)) {
				goto err;
			}
			// Members whose bytes were copied can no longer start a segment.
			while (list_skb && list_start + list_skb->len <= offset + len) {
				list_start += list_skb->len;
				list_skb = list_skb->next;
			}
			continue;
		}

		nskb_frag = skb_shinfo(nskb)->frags;
		memcpy(skb_put(nskb, (unsigned int)hsize), head_skb->data + offset, (size_t)hsize);
		skb_shinfo(nskb)->flags |= skb_shinfo(head_skb)->flags & SKB_ZC_USER_SHARED;
		if (skb_zerocopy_clone(nskb, frag_skb, GFP_ATOMIC))
			goto err;

		while (pos < offset + len) {
			if (i >= nfrags) {
				// On into the next member's pages, its page-fragment head first.
				BUG_ON(!list_skb);
				if (skb_unshare_user_frags(list_skb, GFP_ATOMIC) ||
				    skb_zerocopy_clone(nskb, list_skb, GFP_ATOMIC))
					goto err;
				i = 0;
				nfrags = skb_shinfo(list_skb)->nr_frags;
				frag = skb_shinfo(list_skb)->frags;
				frag_skb = list_skb;
				if (!skb_headlen(list_skb)) {
					BUG_ON(!nfrags);
				} else {
					BUG_ON(!list_skb->head_frag);
					i--;
					frag--;
				}
				list_start += list_skb->len;
				list_skb = list_skb->next;
			}

			if (unlikely(skb_shinfo(nskb)->nr_frags >= SKB_MAX_FRAGS)) {
				if (net_ratelimit())
					pr_warn("skbuff: skb_segment: too many frags: %u %u\n", pos, mss);
				err = -EINVAL;
				goto err;
			}

			*nskb_frag = i < 0 ? skb_head_frag_to_page_desc(frag_skb) : *frag;
			get_page(nskb_frag->page);
			unsigned int size = nskb_frag->len;
			if (pos < offset) {
				nskb_frag->offset += offset - pos;
				nskb_frag->len -= offset - pos;
			}
			skb_shinfo(nskb)->nr_frags++;

			if (pos + size <= offset + len) {
				i++;
				frag++;
				pos += size;
			} else {
				nskb_frag->len -= pos + size - (offset + len);
				break;
			}
			nskb_frag++;
		}

		nskb->data_len = len - (unsigned int)hsize;
		nskb->len += nskb->data_len;
		nskb->truesize += nskb->data_len;

perform_csum_check:
		if (!csum) {
			if (skb_has_shared_frag(nskb) && skb_linearise(nskb))
				goto err;
			skb_segment_note_csum(nskb, skb_checksum(nskb, (int)doffset, (int)(nskb->len - doffset), 0),
					      doffset);
		}
	} while ((offset += len) < head_skb->len);

	segs->prev = tail;

	if (partial_segs) {
		unsigned int type = skb_shinfo(head_skb)->gso_type;
		u16 gso_size = skb_shinfo(head_skb)->gso_size;

		if (features & NETDEV_FEAT_TX_GSO_PARTIAL)
			type |= SKB_GSO_PARTIAL;
		type &= ~SKB_GSO_DODGY;
		for (struct sk_buff *iter = segs; iter; iter = iter->next) {
			skb_shinfo(iter)->gso_size = gso_size;
			skb_shinfo(iter)->gso_segs = (u16)partial_segs;
			skb_shinfo(iter)->gso_type = type;
			skb_segment_cb_of(iter)->data_offset = (int)(skb_headroom(iter) + doffset);
		}
		if (tail->len - doffset <= gso_size)
			skb_shinfo(tail)->gso_size = 0;
		else if (tail != segs)
			skb_shinfo(tail)->gso_segs = (u16)DIV_ROUND_UP(tail->len - doffset, gso_size);
	}

	// The socket's write charge goes with the last segment to leave.
	if (head_skb->destructor == sock_wfree) {
		swap(tail->truesize, head_skb->truesize);
		swap(tail->destructor, head_skb->destructor);
		swap(tail->sk, head_skb->sk);
	}
	return segs;

err:
	kfree_skb_list(segs);
	return (struct sk_buff *)ERR_PTR(err);
}

struct sk_buff *skb_segment_list(struct sk_buff *skb, netdev_features_t features, unsigned int offset)
{
	struct sk_buff *list_skb = skb_shinfo(skb)->frag_list, *tail = nullptr, *nskb, *tmp;
	int tnl_hlen = skb_tnl_header_len(skb);
	unsigned int delta_truesize = 0, delta_len = 0;
	int err;

	skb_segment_move_data(skb, (int)offset - skb_network_offset(skb));
	err = skb_unclone(skb, GFP_ATOMIC);
	if (err)
		goto err_linearize;
	skb_shinfo(skb)->frag_list = nullptr;

	while (list_skb) {
		nskb = list_skb;
		list_skb = list_skb->next;

		err = 0;
		delta_truesize += nskb->truesize;
		if (skb_shared(nskb)) {
			tmp = skb_clone(nskb, GFP_ATOMIC);
			if (tmp) {
				consume_skb(nskb);
				nskb = tmp;
				err = skb_unclone(nskb, GFP_ATOMIC);
			} else {
				err = -ENOMEM;
			}
		}
		if (!tail)
			skb->next = nskb;
		else
			tail->next = nskb;
		if (unlikely(err)) {
			// The members not reached are freed with the ones linked already.
			nskb->next = list_skb;
			goto err_linearize;
		}
		tail = nskb;
		delta_len += nskb->len;

		skb_segment_move_data(nskb, (int)offset - skb_network_offset(nskb));
		skb_segment_release_head(nskb);
		int len_diff = ((int)nskb->transport_header - (int)nskb->network_header) -
			       ((int)skb->transport_header - (int)skb->network_header);
		skb_copy_header_fields(nskb, skb);
		skb_headers_offset_update(nskb, (int)skb_headroom(nskb) - (int)skb_headroom(skb));
		nskb->transport_header = (u16)(nskb->transport_header + len_diff);
		memcpy(nskb->data - tnl_hlen, skb->data - tnl_hlen, offset + (unsigned int)tnl_hlen);

		if (skb_segment_needs_linear(nskb, features) && skb_linearise(nskb))
			goto err_linearize;
	}

	skb->truesize -= delta_truesize;
	skb->data_len -= delta_len;
	skb->len -= delta_len;
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_segs = 0;
	skb_shinfo(skb)->gso_type = 0;
	skb->prev = tail;
	if (skb_segment_needs_linear(skb, features) && skb_linearise(skb))
		goto err_linearize;
	skb_get(skb);
	return skb;

err_linearize:
	kfree_skb_list(skb->next);
	skb->next = nullptr;
	return (struct sk_buff *)ERR_PTR(-ENOMEM);
}
