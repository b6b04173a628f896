// IPv4 output: local packets get their length and checksum and pass the
// local-out hook; every packet then leaves through its route's output
// function, the post-routing hook, the MTU step (segmentation or
// fragmentation) and the neighbour entry of its next hop.
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/gso.h>
#include <net/neighbour.h>
#include <net/arp.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/random.h>
#include <zelvo/seqlock.h>
#include <zelvo/module.h>
#include <zelvo/errno.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

#define IPV4_ETHERTYPE 0x0800
#define IPV4_MAX_TOT_LEN 65535u

// Tunnel state bits: the state takes over output or transmission, and its
// headroom then comes off the MTU.
#define LWT_REDIRECT_OUTPUT 0x1
#define LWT_REDIRECT_XMIT 0x4

void ip_send_check(struct ipv4_header *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

/* ---- MTU ---- */

static unsigned int ip_lwt_headroom(const struct dst_entry *dst, unsigned int mtu)
{
	const struct lwtunnel_state *lwt = dst->lwt;

	if (lwt && (lwt->flags & (LWT_REDIRECT_OUTPUT | LWT_REDIRECT_XMIT)) && lwt->headroom < mtu)
		return lwt->headroom;
	return 0;
}

static bool ip_route_mtu_locked(const struct ipv4_route *rt)
{
	return rt->rt_mtu_locked || (dst_metric_raw(&rt->dst, RTAX_LOCK) & (1u << RTAX_MTU));
}

// The MTU of a route for a packet that is forwarded (or not): the learned
// path MTU only where it may be trusted for that packet.
unsigned int ip_dst_mtu_maybe_forward(const struct ipv4_route *rt, bool forwarding)
{
	const struct dst_entry *dst = &rt->dst;
	struct net_namespace *net = dev_net(dst->dev);
	bool locked = ip_route_mtu_locked(rt);
	unsigned int mtu = 0;

	if (READ_ONCE(net->ipv4.inet.sysctl_ip_fwd_use_pmtu) || locked || !forwarding) {
		mtu = rt->rt_pmtu;
		if (mtu && time_after_eq(jiffies, dst->expires))
			mtu = 0;
		if (!mtu)
			mtu = dst_metric_raw(dst, RTAX_MTU);
		if (!mtu) {
			mtu = READ_ONCE(dst->dev->mtu);
			if (locked && rt->rt_uses_gateway && mtu > 576)
				mtu = 576;
		}
	} else {
		mtu = dst_metric_raw(dst, RTAX_MTU);
		if (!mtu)
			mtu = READ_ONCE(dst->dev->mtu);
	}
	if (mtu > IPV4_MAX_TOT_LEN)
		mtu = IPV4_MAX_TOT_LEN;
	return mtu - ip_lwt_headroom(dst, mtu);
}

unsigned int ip_skb_path_mtu(const struct sock *sk, const struct sk_buff *skb)
{
	const struct ipv4_route *rt = skb_ipv4_route(skb);

	if (sk && sk_fullsock(sk) && ip_sk_pmtudisc(sk) >= IP_PMTUDISC_PROBE) {
		unsigned int mtu = READ_ONCE(rt->dst.dev->mtu);

		if (mtu > IPV4_MAX_TOT_LEN)
			mtu = IPV4_MAX_TOT_LEN;
		return mtu - ip_lwt_headroom(&rt->dst, mtu);
	}
	return ip_dst_mtu_maybe_forward(rt, ip_cb(skb)->flags & IP_CB_FORWARDED);
}

/* ---- Neighbour output ---- */

// The cached link-layer header goes in front in whole 16-byte blocks.
static int ip_hh_output(const struct hh_cache *hh, struct sk_buff *skb)
{
	unsigned int headroom = skb_headroom(skb);
	unsigned int hh_alen = 0, hh_len, seq;

	do {
		seq = read_seqcount_begin(&hh->hdr_seq);
		hh_len = READ_ONCE(hh->hdr_len);
		if (hh_len <= HH_DATA_MOD) {
			hh_alen = HH_DATA_MOD;
			if (headroom < hh_alen)
				break;
			memcpy(skb->data - HH_DATA_MOD, hh->hdr_data, HH_DATA_MOD);
		} else {
			hh_alen = ALIGN(hh_len, HH_DATA_MOD);
			if (headroom < hh_alen)
				break;
			memcpy(skb->data - hh_alen, hh->hdr_data, hh_alen);
		}
	} while (read_seqcount_retry(&hh->hdr_seq, seq));

	if (WARN_ON_ONCE(headroom < hh_alen)) {
		kfree_skb(skb);
		return NET_RX_DROP; // 1: dropped
	}
	skb_push(skb, hh_len);
	return dev_queue_xmit(skb);
}

static int ip_finish_output_neigh(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_device *dev = rt->dst.dev;
	unsigned int hh_len = LL_RESERVED_SPACE(dev);

	if (rt->rt_type == RTN_MULTICAST) {
		ip_stats_inc(net, ip_mib::OutMcastPkts);
		ip_stats_add(net, ip_mib::OutMcastOctets, skb->len);
	} else if (rt->rt_type == RTN_BROADCAST) {
		ip_stats_inc(net, ip_mib::OutBcastPkts);
		ip_stats_add(net, ip_mib::OutBcastOctets, skb->len);
	}
	ip_stats_inc(net, ip_mib::OutTransmits);
	ip_stats_add(net, ip_mib::OutOctets, skb->len);

	if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
		skb = skb_expand_head(skb, hh_len);
		if (!skb)
			return -ENOMEM;
	}

	if (rt->dst.lwt && (rt->dst.lwt->flags & LWT_REDIRECT_XMIT)) {
		int res = lwtunnel_xmit(skb);

		if (res != LWTUNNEL_XMIT_CONTINUE)
			return res;
	}
	if (rt->rt_gw_family == AF_INET6) {
		// IPv6 next hops need the IPv6 neighbour table, which is not built.
		kfree_skb_reason(skb, DROP_REASON_NEIGH_CREATEFAIL);
		return -EAFNOSUPPORT;
	}
	__be32 key = rt->rt_gw_family == AF_INET ? rt->rt_gw4 : ipv4_hdr(skb)->daddr;
	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT))
		key = 0;

	rcu_read_lock();
	struct neighbour *n = neigh_lookup(&arp_tbl, &key, dev);
	if (!n)
		n = __neigh_create(&arp_tbl, &key, dev, true);
	if (IS_ERR_OR_NULL(n)) {
		rcu_read_unlock();
		kfree_skb_reason(skb, DROP_REASON_NEIGH_CREATEFAIL);
		return n ? (int)PTR_ERR(n) : -ENOBUFS;
	}
	if (unlikely(skb->dst_pending_confirm)) {
		if (sk && READ_ONCE(sk->sk_dst_pending_confirm))
			WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
		unsigned long now = jiffies;
		if (READ_ONCE(n->confirmed_at) != now)
			WRITE_ONCE(n->confirmed_at, now);
	}
	int res;
	if ((READ_ONCE(n->state) & NUD_CONNECTED) && READ_ONCE(n->hh.hdr_len))
		res = ip_hh_output(&n->hh, skb);
	else
		res = n->output(n, skb);
	rcu_read_unlock();
	neigh_release(n);
	return res;
}

/* ---- Fragmentation and segmentation ---- */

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
		unsigned int mtu = ip_skb_path_mtu(sk, skb);
		u16 fmax = ip_cb(skb)->frag_max_size;

		if (fmax && fmax < mtu)
			mtu = fmax;
		unsigned int hlen = iph->ihl * 4u;
		mtu -= hlen;
		ip_cb(skb)->flags |= IP_CB_FRAG_COMPLETE;
		unsigned int ll_rs = LL_RESERVED_SPACE(rt->dst.dev);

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

static int ip_fragment_checked(struct net_namespace *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu,
			       int (*output)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	const struct ipv4_header *iph = ipv4_hdr(skb);

	if (!(iph->frag_off & htons(IP_FRAG_DF)))
		return ip_do_fragment(net, sk, skb, output);
	u16 fmax = ip_cb(skb)->frag_max_size;
	if (skb->ignore_df && (!fmax || fmax <= mtu))
		return ip_do_fragment(net, sk, skb, output);
	ip_stats_inc(net, ip_mib::FragFails);
	icmp_send(skb, ICMP_TYPE_DEST_UNREACH, 4 /* fragmentation needed */, htonl(mtu));
	kfree_skb(skb);
	return -EMSGSIZE;
}

static int ip_finish_output_gso(struct net_namespace *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu)
{
	if (skb_gso_validate_network_len(skb, mtu))
		return ip_finish_output_neigh(net, sk, skb);

	netdev_features_t features = netif_skb_features(skb) & ~NETDEV_FEAT_GSO_MASK;
	struct sk_buff *segs = __skb_gso_segment(skb, features, true);
	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	consume_skb(skb);

	int ret = 0;
	while (segs) {
		struct sk_buff *next = segs->next;

		skb_mark_not_on_list(segs);
		int err = ip_fragment_checked(net, sk, segs, mtu, ip_finish_output_neigh);
		if (err && !ret)
			ret = err;
		segs = next;
	}
	return ret;
}

static int ip_finish_output_mtu(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	// A policy found after source translation gives the packet a new way out.
	if (skb_dst(skb)->xfrm_state) {
		ip_cb(skb)->flags |= IP_CB_REROUTED;
		return skb_dst(skb)->output(net, sk, skb);
	}
	unsigned int mtu = ip_skb_path_mtu(sk, skb);
	if (skb_is_gso(skb))
		return ip_finish_output_gso(net, sk, skb, mtu);
	if (skb->len > mtu || ip_cb(skb)->frag_max_size)
		return ip_fragment_checked(net, sk, skb, mtu, ip_finish_output_neigh);
	return ip_finish_output_neigh(net, sk, skb);
}

int ip_finish_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	// Control-group egress programs are not built: nothing runs here yet.
	return ip_finish_output_mtu(net, sk, skb);
}

/* ---- Route output functions ---- */

static int ip_mc_loop_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct ipv4_route *rt = net->loopback ? rt_dst_clone(net->loopback, skb_ipv4_route(skb)) : nullptr;

	if (rt) {
		rt->rt_iif = 0;
		rt_add_uncached_list(rt);
		skb_dst_drop(skb);
		skb_dst_set(skb, &rt->dst);
	}
	return dev_loopback_xmit(net, sk, skb);
}

static void ip_mc_loop_copy(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC);

	if (copy)
		ip_nf_hook(NF_INET_POST_ROUTING, net, sk, copy, nullptr, copy->dev, ip_mc_loop_finish);
}

static int ip_output_post_routing(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
				  struct net_device *indev)
{
	if (ip_cb(skb)->flags & IP_CB_REROUTED)
		return ip_finish_output(net, sk, skb);
	return ip_nf_hook(NF_INET_POST_ROUTING, net, sk, skb, indev, skb->dev, ip_finish_output);
}

int ip_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct net_device *indev = skb->dev;

	skb->dev = skb_dst(skb)->dev;
	skb->protocol = htons(IPV4_ETHERTYPE);
	return ip_output_post_routing(net, sk, skb, indev);
}

int ip_mc_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_device *indev = skb->dev;

	skb->dev = rt->dst.dev;
	skb->protocol = htons(IPV4_ETHERTYPE);
	if (rt->rt_flags & IPV4_RT_MULTICAST) {
		if (ip_sk_mc_loop(sk) && ((rt->rt_flags & IPV4_RT_LOCAL) || !(ip_cb(skb)->flags & IP_CB_FORWARDED)))
			ip_mc_loop_copy(net, sk, skb);
		// TTL 0 reaches the local listeners only.
		if (ipv4_hdr(skb)->ttl == 0) {
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->rt_flags & IPV4_RT_BROADCAST)
		ip_mc_loop_copy(net, sk, skb);
	return ip_output_post_routing(net, sk, skb, indev);
}

/* ---- Local output ---- */

int ip_dst_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	return skb_dst(skb)->output(net, sk, skb);
}

int ip_local_out_hook(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct ipv4_header *iph = ipv4_hdr(skb);

	ip_stats_inc(net, ip_mib::OutRequests);
	// Above the field's range only a GSO packet can be: its segments get their own.
	iph->tot_len = skb->len > IPV4_MAX_TOT_LEN ? 0 : htons((u16)skb->len);
	ip_send_check(iph);
	// No layer-3 master device kind is built, so none takes the packet here.
	skb->protocol = htons(IPV4_ETHERTYPE);
	return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, ip_dst_output);
}

int ip_local_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	int err = ip_local_out_hook(net, sk, skb);

	if (likely(err == 1))
		err = ip_dst_output(net, sk, skb);
	return err;
}
EXPORT_SYMBOL(ip_local_out);

/* ---- Headers of locally built packets ---- */

static bool ip_dont_fragment(const struct sock *sk, const struct ipv4_route *rt)
{
	int mode = ip_sk_pmtudisc(sk);

	return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !ip_route_mtu_locked(rt));
}

static u8 ip_select_ttl(const struct sock *sk, const struct ipv4_route *rt)
{
	int ttl = ip_sk_ttl(sk);

	if (ttl < 0)
		ttl = (int)dst_metric_raw(&rt->dst, RTAX_HOPLIMIT);
	if (!ttl)
		ttl = READ_ONCE(dev_net(rt->dst.dev)->ipv4.inet.sysctl_ip_default_ttl);
	return (u8)ttl;
}

int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr,
			  struct ip_options_record *opt, u8 tos)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_namespace *net = sock_net(sk);
	unsigned int optlen = opt ? opt->opt.optlen : 0;

	skb_push(skb, sizeof(struct ipv4_header) + optlen);
	skb_reset_network_header(skb);
	struct ipv4_header *iph = ipv4_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = tos;
	iph->ttl = ip_select_ttl(sk, rt);
	iph->daddr = (opt && opt->opt.srr) ? opt->opt.first_hop : daddr;
	iph->saddr = saddr;
	iph->protocol = (u8)sk->sk_protocol;
	// Small replies never need cutting; they go out unfragmentable with id 0.
	if (skb->len <= 68 || ip_dont_fragment(sk, rt)) {
		iph->frag_off = htons(IP_FRAG_DF);
		iph->id = 0;
	} else {
		iph->frag_off = 0;
		if (sk->sk_protocol == 6)
			iph->id = htons(get_random_u16());
		else
			__ip_select_ident(net, iph, 1);
	}
	if (optlen) {
		iph->ihl += optlen / 4;
		ip_options_build(skb, &opt->opt, daddr, rt);
	}
	skb->priority = sk->sk_priority;
	if (!skb->mark)
		skb->mark = sk->sk_mark;
	return ip_local_out(net, skb->sk, skb);
}
EXPORT_SYMBOL(ip_build_and_send_pkt);
