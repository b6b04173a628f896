// IPv4 output. So far the header checksum that every writer of a header
// recomputes after changing it, and fragmentation.
#include <net/ip.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/gso.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>

void ip_send_check(struct ipv4_header *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

/* ---- Fragmentation ---- */

// Until the output road lands: the route's MTU, and the link-layer room in whole 16-byte blocks plus one.
static unsigned int ip_frag_path_mtu(const struct sock *, const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);

	return dst->ops->mtu(dst);
}
static unsigned int ip_frag_ll_reserve(const struct net_device *dev)
{
	return ((dev->link_header_len + dev->extra_headroom) & ~15u) + 16u;
}


// The head's own bytes: its linear part and its page fragments, not its fragment list.
static unsigned int skb_pagelen(const struct sk_buff *skb)
{
	unsigned int len = skb_headlen(skb);

	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	return len;
}

// What every fragment takes over from the whole packet.
static void ip_copy_metadata(struct sk_buff *to, const struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	to->skb_iif = from->skb_iif;
	skb_dst_drop(to);
	if (from->refdst) {
		struct dst_entry *dst = skb_dst(from);

		if (dst_hold_live(dst))
			skb_dst_set(to, dst);
	}
	to->dev = from->dev;
	to->mark = from->mark;
	to->hash = from->hash;
	to->l4_hash = from->l4_hash;
	to->sw_hash = from->sw_hash;
	to->tc_index = from->tc_index;
	to->nfct = from->nfct;
	nf_conntrack_get(skb_nfct(from));
	to->nf_trace = from->nf_trace;
	skb_ext_copy(to, from);
}

static void ip_frag_set_tstamp(struct sk_buff *skb, s64 tstamp, bool mono)
{
	skb->tstamp = tstamp;
	skb->mono_delivery_time = tstamp && mono;
}

void ip_fraglist_init(struct sk_buff *skb, struct ipv4_header *iph, unsigned int hlen, struct ip_fraglist_iter *iter)
{
	unsigned int first_len = skb_pagelen(skb);

	iter->frag = skb_shinfo(skb)->frag_list;
	skb_shinfo(skb)->frag_list = nullptr;
	iter->offset = 0;
	iter->iph = iph;
	iter->hlen = hlen;
	skb->data_len = first_len - skb_headlen(skb);
	skb->len = first_len;
	iph->tot_len = htons((u16)first_len);
	iph->frag_off = htons(IP_FRAG_MF);
	ip_send_check(iph);
}
EXPORT_SYMBOL(ip_fraglist_init);

void ip_fraglist_prepare(struct sk_buff *skb, struct ip_fraglist_iter *iter)
{
	unsigned int hlen = iter->hlen;
	struct ipv4_header *iph = iter->iph;
	struct sk_buff *frag = iter->frag;

	frag->ip_summed = CSUM_NONE;
	skb_reset_transport_header(frag);
	skb_push(frag, hlen);
	skb_reset_network_header(frag);
	memcpy(skb_network_header(frag), iph, hlen);
	iter->iph = ipv4_hdr(frag);
	iph = iter->iph;
	iph->tot_len = htons((u16)frag->len);
	ip_copy_metadata(frag, skb);
	iter->offset += (int)(skb->len - hlen);
	iph->frag_off = htons((u16)(iter->offset >> 3));
	if (frag->next)
		iph->frag_off |= htons(IP_FRAG_MF);
	ip_send_check(iph);
}
EXPORT_SYMBOL(ip_fraglist_prepare);

void ip_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
		  struct ip_frag_state *state)
{
	struct ipv4_header *iph = ipv4_hdr(skb);

	state->DF = DF;
	state->hlen = hlen;
	state->ll_rs = ll_rs;
	state->mtu = mtu;
	state->left = skb->len - hlen;
	state->ptr = hlen;
	state->offset = (ntohs(iph->frag_off) & IP_FRAG_OFFSET) << 3;
	state->not_last_frag = iph->frag_off & htons(IP_FRAG_MF);
}
EXPORT_SYMBOL(ip_frag_init);

struct sk_buff *ip_frag_next(struct sk_buff *skb, struct ip_frag_state *state)
{
	unsigned int len = state->left;

	if (len > state->mtu)
		len = state->mtu;
	// Only the last piece may end off an 8-byte boundary.
	if (len < state->left)
		len &= ~7u;

	struct sk_buff *skb2 = alloc_skb(len + state->hlen + state->ll_rs, GFP_ATOMIC);
	if (!skb2)
		return (struct sk_buff *)ERR_PTR(-ENOMEM);
	ip_copy_metadata(skb2, skb);
	skb_reserve(skb2, (int)state->ll_rs);
	skb_put(skb2, len + state->hlen);
	skb_reset_network_header(skb2);
	skb2->transport_header = (u16)(skb2->network_header + state->hlen);
	if (skb->sk)
		skb_set_owner_w(skb2, skb->sk);
	memcpy(skb_network_header(skb2), skb_network_header(skb), state->hlen);
	BUG_ON(skb_copy_bits(skb, (int)state->ptr, skb_transport_header(skb2), (int)len));
	state->left -= len;

	struct ipv4_header *iph = ipv4_hdr(skb2);
	iph->frag_off = htons((u16)(state->offset >> 3));
	if (state->DF)
		iph->frag_off |= htons(IP_FRAG_DF);
	if (state->left > 0 || state->not_last_frag)
		iph->frag_off |= htons(IP_FRAG_MF);
	state->ptr += len;
	state->offset += (int)len;
	iph->tot_len = htons((u16)(len + state->hlen));
	ip_send_check(iph);
	return skb2;
}
EXPORT_SYMBOL(ip_frag_next);

// Whether the packet's fragment list can leave as it is, each member one
// fragment; the members are charged to the head's socket on the way and
// uncharged again when one does not qualify.
static bool ip_fraglist_fits(struct sk_buff *skb, unsigned int hlen, unsigned int mtu, unsigned int ll_rs)
{
	unsigned int first_len = skb_pagelen(skb);
	const struct ipv4_header *iph = ipv4_hdr(skb);

	if (first_len - hlen > mtu || ((first_len - hlen) & 7) ||
	    (iph->frag_off & htons(IP_FRAG_MF | IP_FRAG_OFFSET)) || skb_cloned(skb) || skb_headroom(skb) < ll_rs)
		return false;

	struct sk_buff *frag;
	for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
		if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen + ll_rs ||
		    skb_shared(frag))
			goto slow_path_clean;
		if (skb->sk) {
			frag->sk = skb->sk;
			frag->destructor = sock_wfree;
		}
		skb->truesize -= frag->truesize;
	}
	return true;

slow_path_clean:
	{
		for (struct sk_buff *frag2 = skb_shinfo(skb)->frag_list; frag2 != frag; frag2 = frag2->next) {
			frag2->sk = nullptr;
			frag2->destructor = nullptr;
			skb->truesize += frag2->truesize;
		}
	}
	return false;
}

int ip_do_fragment(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
		   int (*output)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	s64 tstamp = skb->tstamp;
	bool mono = skb->mono_delivery_time;
	struct ip_frag_state state;
	int err = 0;

	if (skb->ip_summed == CSUM_PARTIAL) {
		err = skb_checksum_help(skb);
		if (err)
			goto fail;
	}

	{
		struct ipv4_header *iph = ipv4_hdr(skb);
		struct ipv4_route *rt = skb_ipv4_route(skb);
		unsigned int mtu = ip_frag_path_mtu(sk, skb);
		u16 fmax = ip_cb(skb)->frag_max_size;

		if (fmax && fmax < mtu)
			mtu = fmax;
		unsigned int hlen = iph->ihl * 4u;
		mtu -= hlen;
		ip_cb(skb)->flags |= IP_CB_FRAG_COMPLETE;
		unsigned int ll_rs = ip_frag_ll_reserve(rt->dst.dev);

		if (skb_has_frag_list(skb) && ip_fraglist_fits(skb, hlen, mtu, ll_rs)) {
			struct ip_fraglist_iter iter;

			ip_fraglist_init(skb, iph, hlen, &iter);
			for (;;) {
				if (iter.frag) {
					bool first = iter.offset == 0;

					ip_cb(iter.frag)->flags = ip_cb(skb)->flags;
					ip_fraglist_prepare(skb, &iter);
					if (first && ip_cb(skb)->opt.optlen) {
						ip_cb(iter.frag)->opt.optlen = ip_cb(skb)->opt.optlen;
						ip_options_fragment(iter.frag);
						ip_send_check(iter.iph);
					}
				}
				ip_frag_set_tstamp(skb, tstamp, mono);
				err = output(net, sk, skb);
				if (!err)
					ip_stats_inc(net, ip_mib::FragCreates);
				if (err || !iter.frag)
					break;
				skb = iter.frag;
				iter.frag = skb->next;
				skb_mark_not_on_list(skb);
			}
			if (!err) {
				ip_stats_inc(net, ip_mib::FragOKs);
				return 0;
			}
			kfree_skb_list(iter.frag);
			ip_stats_inc(net, ip_mib::FragFails);
			return err;
		}

		ip_frag_init(skb, hlen, ll_rs, mtu, ip_cb(skb)->flags & IP_CB_FRAG_PMTU, &state);
		while (state.left > 0) {
			bool first_frag = state.offset == 0;
			struct sk_buff *skb2 = ip_frag_next(skb, &state);

			if (IS_ERR(skb2)) {
				err = (int)PTR_ERR(skb2);
				goto fail;
			}
			ip_cb(skb2)->flags = ip_cb(skb)->flags;
			// Later fragments copy the whole packet's header: reduce its options once.
			if (first_frag)
				ip_options_fragment(skb);
			ip_frag_set_tstamp(skb2, tstamp, mono);
			err = output(net, sk, skb2);
			if (err)
				goto fail;
			ip_stats_inc(net, ip_mib::FragCreates);
		}
		consume_skb(skb);
		ip_stats_inc(net, ip_mib::FragOKs);
		return err;
	}

fail:
	kfree_skb(skb);
	ip_stats_inc(net, ip_mib::FragFails);
	return err;
}
EXPORT_SYMBOL(ip_do_fragment);
