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
#include <net/ipv6_service.h>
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
#include <zelvo/slab.h>
#include <zelvo/uio.h>
#include <net/datagram.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <zelvo/bpf-cgroup.h>

#define IPV4_ETHERTYPE 0x0800
// The header's total length is a 16-bit field, so larger device or route MTUs are clamped to this
// value before they are used.
#define IPV4_MAX_TOT_LEN 65535u

// Tunnel state bits: the state takes over output or transmission, and its
// headroom then comes off the MTU.
#define LWT_REDIRECT_OUTPUT 0x1
#define LWT_REDIRECT_XMIT 0x4

void ip_send_check(struct ipv4_header *iph)
{
	// The sum runs over the check field as well, so it must be zero first. The length is ihl in
	// 32-bit words, which takes in the options; any later change to the header needs another call.
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

/* ---- MTU ---- */

static unsigned int ip_lwt_headroom(const struct dst_entry *dst, unsigned int mtu)
{
	const struct lwtunnel_state *lwt = dst->lwt;

	// Headroom that is not smaller than the MTU counts as 0, so the callers' subtraction cannot
	// wrap below zero. With an MTU of 1500 and a headroom of 50 the caller ends at 1450.
	if (lwt && (lwt->flags & (LWT_REDIRECT_OUTPUT | LWT_REDIRECT_XMIT)) && lwt->headroom < mtu)
		return lwt->headroom;
	return 0;
}

static bool ip_route_mtu_locked(const struct ipv4_route *rt)
{
	// Either the route itself or the lock metric can pin the MTU; the metric holds one bit per
	// RTAX number. On such a route ip_dont_fragment leaves DF clear in the WANT mode.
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

	// A forwarded packet ignores the learned path MTU unless the sysctl asks for it or the MTU is
	// locked. Local packets use it as long as it has not expired.
	if (READ_ONCE(net->ipv4.inet.sysctl_ip_fwd_use_pmtu) || locked || !forwarding) {
		mtu = rt->rt_pmtu;
		// The comparison copes with a wrapping jiffies counter. An expired value is dropped here
		// and the route metric, then the device MTU, takes its place.
		if (mtu && time_after_eq(jiffies, dst->expires))
			mtu = 0;
		if (!mtu)
			mtu = dst_metric_raw(dst, RTAX_MTU);
		if (!mtu) {
			mtu = READ_ONCE(dst->dev->mtu);
			// With a locked MTU and a gateway in between, a larger device MTU says nothing about
			// the path behind the gateway, so the value is held at 576.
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

	// Sockets in PROBE mode or above ignore both the learned path MTU and the route metric and go
	// by the device alone. The sk_fullsock test comes first because request and time-wait sockets
	// have no such setting to read.
	if (sk && sk_fullsock(sk) && ip_sk_pmtudisc(sk) >= IP_PMTUDISC_PROBE) {
		unsigned int mtu = READ_ONCE(rt->dst.dev->mtu);

		if (mtu > IPV4_MAX_TOT_LEN)
			mtu = IPV4_MAX_TOT_LEN;
		return mtu - ip_lwt_headroom(&rt->dst, mtu);
	}
	return ip_dst_mtu_maybe_forward(rt, ip_cb(skb)->flags & IP_CB_FORWARDED);
}

/* ---- Neighbour output ---- */

static int ip_finish_output_neigh(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_device *dev = rt->dst.dev;
	// Room for the link-layer header, which is written in front of the IP header further down the
	// path.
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

	// Only devices that build link headers need the room. The returned buffer may be a new one, so
	// everything below works on the new skb pointer and reads its header again.
	if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
		skb = skb_expand_head(skb, hh_len);
		if (!skb)
			return -ENOMEM;
	}

	if (rt->dst.lwt && (rt->dst.lwt->flags & LWT_REDIRECT_XMIT)) {
		int res = lwtunnel_xmit(skb);

		// Any other result means the tunnel has dealt with the packet, so the skb must not be
		// touched after this return.
		if (res != LWTUNNEL_XMIT_CONTINUE)
			return res;
	}
	bool gw6 = rt->rt_gw_family == AF_INET6;
	// An IPv6 gateway is resolved in IPv6's neighbour table, absent without IPv6.
	struct neigh_table *tbl = gw6 ? ipv6_stub->nd_tbl : &arp_tbl;
	if (!tbl) {
		kfree_skb_reason(skb, DROP_REASON_NEIGH_CREATEFAIL);
		return -EAFNOSUPPORT;
	}
	// The next hop is the IPv4 gateway if the route has one, otherwise the packet's own
	// destination, which is then on the link.
	__be32 key = rt->rt_gw_family == AF_INET ? rt->rt_gw4 : ipv4_hdr(skb)->daddr;
	// These devices have no link addresses to resolve per host, so one entry with key 0 serves all
	// destinations instead of one entry for each. An IPv6 gateway's key is not affected.
	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT))
		key = 0;
	const void *pkey = gw6 ? (const void *)&rt->rt_gw6 : (const void *)&key;

	// Lookup, creation and output share one RCU section. The entry is also held by a reference,
	// which neigh_release drops after the output call.
	rcu_read_lock();
	struct neighbour *n = neigh_lookup(tbl, pkey, dev);
	if (!n)
		n = __neigh_create(tbl, pkey, dev, true);
	if (IS_ERR_OR_NULL(n)) {
		rcu_read_unlock();
		kfree_skb_reason(skb, DROP_REASON_NEIGH_CREATEFAIL);
		// Creation can fail with an encoded error or with a null pointer; the latter has no code
		// of its own and is reported as -ENOBUFS.
		return n ? (int)PTR_ERR(n) : -ENOBUFS;
	}
	if (unlikely(skb->dst_pending_confirm)) {
		// Both writes are made only when the value would change, which keeps a busy socket or
		// neighbour entry from having its cache line dirtied by each packet.
		if (sk && READ_ONCE(sk->sk_dst_pending_confirm))
			WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
		unsigned long now = jiffies;
		if (READ_ONCE(n->confirmed_at) != now)
			WRITE_ONCE(n->confirmed_at, now);
	}
	int res;
	// The cached header of an IPv6 neighbour names IPv6: an IPv4 packet takes the neighbour's output.
	if (!gw6 && (READ_ONCE(n->state) & NUD_CONNECTED) && READ_ONCE(n->hh.hdr_len))
		res = neigh_hh_output(&n->hh, skb);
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

		// The fragment needs a reference of its own, because it is sent and released independently
		// of the packet it came from. It is taken only while the entry is still live.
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
	// The line above copies the bare conntrack pointer, so the count has to go up once for each
	// fragment that will later drop it.
	nf_conntrack_get(skb_nfct(from));
	to->nf_trace = from->nf_trace;
	skb_ext_copy(to, from);
}

static void ip_frag_set_tstamp(struct sk_buff *skb, s64 tstamp, bool mono)
{
	skb->tstamp = tstamp;
	// The flag says which clock the stamp belongs to, so it stays clear when there is no stamp.
	skb->mono_delivery_time = tstamp && mono;
}

// Turns the head of a packet with a fragment list into the first fragment. The list moves to the
// iterator and the head's lengths shrink to its own bytes: a 4020-byte packet whose head holds
// 1500 gets a total length of 1500. MF is set without a test because a list follows, and offset 0
// relies on ip_fraglist_fits having refused packets that are fragments already.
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

// Gives the next list member its IP header, copied from the header of the fragment before it. It
// must run while skb is still that previous fragment and not yet sent, since its length and
// metadata are read here.
void ip_fraglist_prepare(struct sk_buff *skb, struct ip_fraglist_iter *iter)
{
	unsigned int hlen = iter->hlen;
	struct ipv4_header *iph = iter->iph;
	struct sk_buff *frag = iter->frag;

	frag->ip_summed = CSUM_NONE;
	// The member holds payload only at this point, so its data start is the transport header. This
	// has to be recorded before the push moves the start back by hlen.
	skb_reset_transport_header(frag);
	skb_push(frag, hlen);
	skb_reset_network_header(frag);
	memcpy(skb_network_header(frag), iph, hlen);
	iter->iph = ipv4_hdr(frag);
	iph = iter->iph;
	iph->tot_len = htons((u16)frag->len);
	ip_copy_metadata(frag, skb);
	// Advances by the payload of the previous fragment. After a 1500-byte fragment with a 20-byte
	// header the offset is 1480, and the header field, in units of 8 bytes, becomes 185.
	iter->offset += (int)(skb->len - hlen);
	iph->frag_off = htons((u16)(iter->offset >> 3));
	if (frag->next)
		iph->frag_off |= htons(IP_FRAG_MF);
	ip_send_check(iph);
}
EXPORT_SYMBOL(ip_fraglist_prepare);

// Sets up the state for ip_frag_next. The mtu passed in is the payload room of one fragment, with
// the IP header already taken off; ll_rs is the link header room left in front of each new buffer.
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
	// A packet that is itself a fragment starts at its own offset rather than 0, so its pieces
	// keep their place in the original datagram.
	state->offset = (ntohs(iph->frag_off) & IP_FRAG_OFFSET) << 3;
	// If the packet already had MF set, more data follows it elsewhere, and even the last piece
	// cut from it must keep the flag.
	state->not_last_frag = iph->frag_off & htons(IP_FRAG_MF);
}
EXPORT_SYMBOL(ip_frag_init);

// Copies the next piece into a new buffer and advances the state; the source packet is left in
// place. With an mtu of 1480 and 4000 payload bytes, three calls yield 1480, 1480 and 1040 bytes
// with offset fields 0, 185 and 370, and MF on the first two. The caller stops when left is 0, and
// gets an error pointer, never null, when allocation fails.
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
	// ptr and left were derived from the packet's length, so the range lies inside it. A failed
	// copy would mean a corrupt skb, hence the halt instead of an error return.
	BUG_ON(skb_copy_bits(skb, (int)state->ptr, skb_transport_header(skb2), (int)len));
	state->left -= len;

	struct ipv4_header *iph = ipv4_hdr(skb2);
	iph->frag_off = htons((u16)(state->offset >> 3));
	if (state->DF)
		iph->frag_off |= htons(IP_FRAG_DF);
	// left was reduced above, so it is 0 here exactly when this piece holds the last bytes.
	if (state->left > 0 || state->not_last_frag)
		iph->frag_off |= htons(IP_FRAG_MF);
	state->ptr += len;
	state->offset += (int)len;
	iph->tot_len = htons((u16)(len + state->hlen));
	// Must stay after the changes to the offset, flags and length, which the header checksum
	// covers.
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

	// The head can serve as first fragment only if its payload fits and is a multiple of 8, it is
	// not a fragment already, its header may be rewritten (not cloned), and the link header fits
	// in front.
	if (first_len - hlen > mtu || ((first_len - hlen) & 7) ||
	    (iph->frag_off & htons(IP_FRAG_MF | IP_FRAG_OFFSET)) || skb_cloned(skb) || skb_headroom(skb) < ll_rs)
		return false;

	struct sk_buff *frag;
	for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
		// Each member needs room for an IP header plus the link header and must not be shared, as
		// that header is written into its own buffer. Only the last one may have a length that is
		// not a multiple of 8.
		if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen + ll_rs ||
		    skb_shared(frag))
			goto slow_path_clean;
		if (skb->sk) {
			frag->sk = skb->sk;
			frag->destructor = sock_wfree;
		}
		// The head was charged for the whole list. Moving each member's share out of the head
		// keeps the socket's total unchanged when every buffer later frees its own truesize.
		skb->truesize -= frag->truesize;
	}
	return true;

slow_path_clean:
	{
		// Stops at the member that failed the test, which has not been changed yet; those before
		// it give their share back to the head.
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
	// The stamp is saved up front because output consumes the head while later fragments still
	// need the same value.
	s64 tstamp = skb->tstamp;
	bool mono = skb->mono_delivery_time;
	struct ip_frag_state state;
	int err = 0;

	// A device can't complete a transport checksum that spans several fragments, so it is finished
	// in software before the packet is cut.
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

		// A recorded maximum fragment size can only lower the size of the pieces, never raise it
		// above the path MTU.
		if (fmax && fmax < mtu)
			mtu = fmax;
		unsigned int hlen = iph->ihl * 4u;
		// From here on mtu means payload per fragment: 1500 with a plain 20-byte header becomes
		// 1480.
		mtu -= hlen;
		ip_cb(skb)->flags |= IP_CB_FRAG_COMPLETE;
		unsigned int ll_rs = LL_RESERVED_SPACE(rt->dst.dev);

		if (skb_has_frag_list(skb) && ip_fraglist_fits(skb, hlen, mtu, ll_rs)) {
			struct ip_fraglist_iter iter;

			ip_fraglist_init(skb, iph, hlen, &iter);
			for (;;) {
				if (iter.frag) {
					// Read before ip_fraglist_prepare, which moves the offset past the head.
					bool first = iter.offset == 0;

					ip_cb(iter.frag)->flags = ip_cb(skb)->flags;
					ip_fraglist_prepare(skb, &iter);
					// The first list member is the first non-leading fragment, so options that may
					// not be repeated are blanked in it. Later members copy their header from the
					// one before and inherit the result, so once is enough; the changed options
					// need a new checksum.
					if (first && ip_cb(skb)->opt.optlen) {
						ip_cb(iter.frag)->opt.optlen = ip_cb(skb)->opt.optlen;
						ip_options_fragment(iter.frag);
						ip_send_check(iter.iph);
					}
				}
				ip_frag_set_tstamp(skb, tstamp, mono);
				// The next fragment was prepared above because this call gives skb away.
				err = output(net, sk, skb);
				if (!err)
					ip_stats_inc(net, ip_mib::FragCreates);
				if (err || !iter.frag)
					break;
				// Move on to the prepared fragment, remember its successor, and unlink it so that
				// it travels as a single packet.
				skb = iter.frag;
				iter.frag = skb->next;
				skb_mark_not_on_list(skb);
			}
			if (!err) {
				ip_stats_inc(net, ip_mib::FragOKs);
				return 0;
			}
			// The fragment that failed already belongs to output; only the members not yet handed
			// over are freed.
			kfree_skb_list(iter.frag);
			ip_stats_inc(net, ip_mib::FragFails);
			return err;
		}

		// The copying path handles everything the list path refuses. DF goes on the fragments only
		// when IP_CB_FRAG_PMTU was set on the packet.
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
		// The fragments hold copies, so the original is released as consumed and not counted as a
		// drop.
		consume_skb(skb);
		ip_stats_inc(net, ip_mib::FragOKs);
		return err;
	}

fail:
	// Reached with the original still owned here. Fragments sent earlier are not recalled, and the
	// receiver can't complete the datagram.
	kfree_skb(skb);
	ip_stats_inc(net, ip_mib::FragFails);
	return err;
}
EXPORT_SYMBOL(ip_do_fragment);

static int ip_fragment_checked(struct net_namespace *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu,
			       int (*output)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	const struct ipv4_header *iph = ipv4_hdr(skb);

	// Without DF the packet may be cut freely. With it, cutting is allowed only when ignore_df is
	// set and the recorded fragment size, if there is one, fits the MTU.
	if (!(iph->frag_off & htons(IP_FRAG_DF)))
		return ip_do_fragment(net, sk, skb, output);
	u16 fmax = ip_cb(skb)->frag_max_size;
	if (skb->ignore_df && (!fmax || fmax <= mtu))
		return ip_do_fragment(net, sk, skb, output);
	ip_stats_inc(net, ip_mib::FragFails);
	// The sender gets the MTU with the error, so that it can lower its path MTU. The ICMP message
	// quotes the packet and must be sent before the skb is freed.
	icmp_send(skb, ICMP_TYPE_DEST_UNREACH, 4 /* fragmentation needed */, htonl(mtu));
	kfree_skb(skb);
	return -EMSGSIZE;
}

static int ip_finish_output_gso(struct net_namespace *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu)
{
	// The test looks at the size of each future segment, not at the whole packet: a 64 KB GSO
	// packet may leave in one piece if its segments fit the MTU.
	if (skb_gso_validate_network_len(skb, mtu))
		return ip_finish_output_neigh(net, sk, skb);

	// With the GSO features masked out the segmentation has to produce real packets in software,
	// which can then be fragmented one by one.
	netdev_features_t features = netif_skb_features(skb) & ~NETDEV_FEAT_GSO_MASK;
	struct sk_buff *segs = __skb_gso_segment(skb, features, true);
	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	consume_skb(skb);

	int ret = 0;
	while (segs) {
		// Saved first, because the segment is given away below and its link is cleared.
		struct sk_buff *next = segs->next;

		skb_mark_not_on_list(segs);
		int err = ip_fragment_checked(net, sk, segs, mtu, ip_finish_output_neigh);
		// The first error is what the caller sees, but the remaining segments are still sent.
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
		// The packet will come back through ip_output; the flag makes ip_output_post_routing skip
		// the hook it has already passed.
		ip_cb(skb)->flags |= IP_CB_REROUTED;
		return skb_dst(skb)->output(net, sk, skb);
	}
	unsigned int mtu = ip_skb_path_mtu(sk, skb);
	if (skb_is_gso(skb))
		return ip_finish_output_gso(net, sk, skb, mtu);
	// A packet with a recorded fragment size goes to fragmentation even if it fits the MTU, since
	// that size may be the smaller limit.
	if (skb->len > mtu || ip_cb(skb)->frag_max_size)
		return ip_fragment_checked(net, sk, skb, mtu, ip_finish_output_neigh);
	return ip_finish_output_neigh(net, sk, skb);
}

int ip_finish_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	int ret = 0;

	// Egress programs see packets of the socket that sent them, never a forwarded one.
	if (cgroup_bpf_enabled(cg_egress) && sk && sk_fullsock(sk) && skb->sk == sk) {
		ret = __cgroup_bpf_run_filter_skb(sk, skb, cg_egress);
		// Results 0 and 2 let the packet go on; 2 is the congestion result and is handed back at
		// the end if transmission itself reports no error. Anything else drops the packet.
		if (ret != 0 && ret != 2) {
			kfree_skb_reason(skb, DROP_REASON_BPF_CGROUP_EGRESS);
			return ret;
		}
	}
	int err = ip_finish_output_mtu(net, sk, skb);
	return err ? err : ret;
}

/* ---- Route output functions ---- */

static int ip_mc_loop_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	// The copy gets its own clone of the route, bound to the loopback device, because the original
	// packet is still using the shared one. If there is no clone, the copy keeps the route it came
	// with.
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
	// A failed clone costs only the local copy; the packet itself still goes out.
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
	// The incoming device has to be read before skb->dev is switched to the outgoing one, as the
	// hook is given both.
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
		// Local listeners get a copy if the socket allows looping. A forwarded packet is looped
		// only when the route is flagged local.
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
	// Follows the length, which the checksum covers. For skb->len 1500 the field holds 1500; for a
	// 70000-byte GSO packet it holds 0.
	ip_send_check(iph);
	// No layer-3 master device kind is built, so none takes the packet here.
	skb->protocol = htons(IPV4_ETHERTYPE);
	// A result of 1 means the hooks accepted the packet and the caller must send it, as
	// ip_local_out does. With any other result the packet is no longer the caller's.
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

	// DO sets DF regardless of the route, while WANT sets it only if the route's MTU is not
	// locked. The other modes leave it clear.
	return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !ip_route_mtu_locked(rt));
}

static u8 ip_select_ttl(const struct sock *sk, const struct ipv4_route *rt)
{
	// A negative value means the socket has no TTL of its own. The route's hop limit is tried
	// next, and if that is 0 the namespace default applies.
	int ttl = ip_sk_ttl(sk);

	if (ttl < 0)
		ttl = (int)dst_metric_raw(&rt->dst, RTAX_HOPLIMIT);
	if (!ttl)
		ttl = READ_ONCE(dev_net(rt->dst.dev)->ipv4.inet.sysctl_ip_default_ttl);
	return (u8)ttl;
}

// Builds the header in front of the transport data and sends the packet. The skb must already
// carry a route and have headroom for 20 bytes plus the options.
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
	// With source routing the header names the first hop; the final destination is passed to
	// ip_options_build, which puts it in the option.
	iph->daddr = (opt && opt->opt.srr) ? opt->opt.first_hop : daddr;
	iph->saddr = saddr;
	iph->protocol = (u8)sk->sk_protocol;
	// Small replies never need cutting; they go out unfragmentable with id 0.
	if (skb->len <= 68 || ip_dont_fragment(sk, rt)) {
		iph->frag_off = htons(IP_FRAG_DF);
		iph->id = 0;
	} else {
		iph->frag_off = 0;
		// Protocol 6 is TCP: it takes a random id here, while other protocols draw from the shared
		// generator.
		if (sk->sk_protocol == 6)
			iph->id = htons(get_random_u16());
		else
			__ip_select_ident(net, iph, 1);
	}
	if (optlen) {
		// ihl counts 32-bit words, so 12 bytes of options raise it from 5 to 8. It has to be right
		// before ip_local_out computes the checksum.
		iph->ihl += optlen / 4;
		ip_options_build(skb, &opt->opt, daddr, rt);
	}
	skb->priority = sk->sk_priority;
	// A mark already set on the packet wins over the socket's.
	if (!skb->mark)
		skb->mark = sk->sk_mark;
	return ip_local_out(net, skb->sk, skb);
}
EXPORT_SYMBOL(ip_build_and_send_pkt);

/* ---- Headers of connected sockets ---- */

// The route lookup's flag in the TOS byte: link scope only.
static constexpr u8 IP_ROUTE_TOS_ONLINK = 0x01;
// Flow flag: the source need not be a local address.
static constexpr u8 IP_FLOW_ANYSRC = 0x01;

static u32 ip_route_mtu(const struct ipv4_route *rt) { return rt->dst.ops->mtu(&rt->dst); }

// Identification of a locally built packet of segs segments.
static void ip_select_ident_segs(struct net_namespace *net, struct sk_buff *skb, struct sock *sk, int segs)
{
	struct ipv4_header *iph = ipv4_hdr(skb);

	if (sk && sk->skc_daddr) {
		struct inet_sock *inet = inet_sk(sk);
		// A TCP socket's counter moves under the socket lock only.
		if (sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP && (sk->skc_family == AF_INET || sk->skc_family == AF_INET6)) {
			// Read and write are separate steps, which is sound only while the socket lock keeps
			// other senders out. The id is the value before the step, and segs ids are reserved: a
			// counter at 100 with 3 segments gives id 100 and moves to 103.
			int id = atomic_read(&inet->inet_id);
			iph->id = htons((u16)id);
			atomic_set(&inet->inet_id, id + segs);
		} else {
			// Other sockets may send in parallel, so the counter moves in one atomic step and the
			// packet takes the value after it.
			iph->id = htons((u16)atomic_add_return(segs, &inet->inet_id));
		}
		return;
	}
	// A packet that can't be fragmented is never reassembled, so its id carries no information.
	if ((iph->frag_off & htons(IP_FRAG_DF)) && !skb->ignore_df)
		iph->id = 0;
	else
		__ip_select_ident(net, iph, segs);
}

int __ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl, u8 tos)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct flowi4 *fl4 = &fl->u.ip4;
	struct ipv4_route *rt;

	// Held until ip_local_out returns. It protects the socket's options and also the route, which
	// is attached to the skb below without a reference.
	rcu_read_lock();
	struct ip_options_record *inet_opt = rcu_dereference(inet->inet_opt);
	struct ip_options *opt = inet_opt ? &inet_opt->opt : nullptr;

	rt = skb_ipv4_route(skb);
	// A route already on the packet skips the lookup, so fl4 is not filled in here and must
	// already hold the addresses.
	if (rt)
		goto packet_routed;
	// Null when the socket has no cached route or the cached one is no longer valid; a new lookup
	// then follows.
	rt = (struct ipv4_route *)__sk_dst_check(sk, 0);
	if (!rt) {
		__be32 daddr = sk->skc_daddr;
		// The lookup has to find the first hop of a source route, not the final destination.
		if (opt && opt->srr)
			daddr = opt->first_hop;
		memset(fl4, 0, sizeof(*fl4));
		fl4->flowi4_oif = sk->skc_bound_dev_if;
		fl4->flowi4_mark = sk->sk_mark;
		fl4->flowi4_tos = (u8)((tos & 0x1e) | (sock_flag(sk, SK_FLAG_LOCALROUTE) ? IP_ROUTE_TOS_ONLINK : 0));
		fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
		fl4->flowi4_proto = (u8)sk->sk_protocol;
		fl4->flowi4_flags = (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
					    ? IP_FLOW_ANYSRC
					    : 0;
		fl4->flowi4_uid = sk->sk_uid;
		fl4->daddr = daddr;
		fl4->saddr = inet->inet_saddr;
		fl4->fl4_dport = sk->skc_dport;
		fl4->fl4_sport = inet->inet_sport;
		rt = ip_route_output_flow(net, fl4, sk);
		if (IS_ERR(rt))
			goto no_route;
		// Leaves the route cached in the socket, so that the next packet finds it with
		// __sk_dst_check, and adapts the socket's offload settings to the device.
		sk_setup_caps(sk, &rt->dst);
	}
	skb_dst_set_noref(skb, &rt->dst);

packet_routed:
	// Strict source routing demands that the next listed hop be directly reachable, so a route
	// through a gateway does not satisfy it.
	if (opt && (opt->flags & IP_OPTS_STRICT_ROUTE) && rt->rt_uses_gateway)
		goto no_route;
	{
		unsigned int optlen = opt ? opt->optlen : 0;
		skb_push(skb, sizeof(struct ipv4_header) + optlen);
		skb_reset_network_header(skb);
		struct ipv4_header *iph = ipv4_hdr(skb);
		iph->version = 4;
		iph->ihl = 5;
		iph->tos = tos;
		iph->frag_off = (ip_dont_fragment(sk, rt) && !skb->ignore_df) ? htons(IP_FRAG_DF) : 0;
		iph->ttl = ip_select_ttl(sk, rt);
		iph->protocol = (u8)sk->sk_protocol;
		// The addresses come from the flow even when the cached route was used, so the caller must
		// pass the same flow, still filled in, from one packet to the next.
		iph->saddr = fl4->saddr;
		iph->daddr = fl4->daddr;
		if (optlen) {
			iph->ihl += optlen / 4;
			// Gets the connected address, while the header's destination may be the first hop of a
			// source route.
			ip_options_build(skb, opt, sk->skc_daddr, rt);
		}
		// Runs after frag_off is set, because the choice of id looks at DF. A GSO packet reserves
		// one id for each of its segments.
		ip_select_ident_segs(net, skb, sk, skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1);
		skb->priority = sk->sk_priority;
		skb->mark = sk->sk_mark;
	}
	{
		int res = ip_local_out(net, sk, skb);
		rcu_read_unlock();
		return res;
	}

no_route:
	rcu_read_unlock();
	ip_stats_inc(net, ip_mib::OutNoRoutes);
	kfree_skb_reason(skb, DROP_REASON_IP_OUTNOROUTES);
	return -EHOSTUNREACH;
}
EXPORT_SYMBOL(__ip_queue_xmit);

int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	return __ip_queue_xmit(sk, skb, fl, READ_ONCE(inet_sk(sk)->tos));
}
EXPORT_SYMBOL(ip_queue_xmit);

/* ---- Corked datagrams ---- */

// Below this no IPv4 path can carry a datagram.
static constexpr unsigned int IPV4_MIN_MTU = 68;
// The transmit path's congestion result: the packet went, later ones may not.
static constexpr int IP_XMIT_CN = 0x02;
// A raw sender's flow flag: it named the next hop and its ICMP type.
static constexpr u8 IP_FLOW_KNOWN_NH = 0x02;
static constexpr u8 IP_ECN_MASK = 0x03;

// A 0x10 transmit flag asks for the Wi-Fi delivery status of the first packet.
static constexpr u8 IP_TX_WIFI_STATUS = 0x10;
// Above this a new packet's data goes to pages where the device gathers them.
static constexpr unsigned int IP_APPEND_MAX_LINEAR = 16128;

static bool ip_sk_ignore_df(const struct sock *sk)
{
	// Modes below DO, and OMIT, let a local datagram exceed the MTU and be fragmented; DO and
	// PROBE do not.
	int mode = ip_sk_pmtudisc(sk);
	return mode < IP_PMTUDISC_DO || mode == IP_PMTUDISC_OMIT;
}

static bool ip_sk_use_pmtu(const struct sock *sk) { return ip_sk_pmtudisc(sk) < IP_PMTUDISC_PROBE; }

static void ip_cork_release(struct inet_cork *cork)
{
	// Drops the options and the route reference and clears both pointers, so a second call on the
	// same cork does nothing.
	cork->flags &= ~IPCORK_OPT;
	kfree(cork->opt);
	cork->opt = nullptr;
	if (cork->dst) {
		dst_release(cork->dst);
		cork->dst = nullptr;
	}
}

// Stores the per-datagram settings for the appends that follow. Only success moves the route
// reference into the cork and clears the caller's pointer; after an error the caller still has to
// release the route.
static int ip_cork_setup(struct sock *sk, struct inet_cork *cork, struct ipcm_params *ipc, struct ipv4_route **rtp)
{
	struct ipv4_route *rt = *rtp;

	if (!rt)
		return -EFAULT;
	// PROBE and OMIT sockets use the device MTU, because they do not follow the learned path MTU.
	unsigned int mtu = ip_sk_use_pmtu(sk) ? ip_route_mtu(rt) : READ_ONCE(rt->dst.dev->mtu);
	if (mtu < IPV4_MIN_MTU)
		return -ENETUNREACH;
	cork->fragsize = mtu;
	if (ipc->opt) {
		if (!cork->opt) {
			cork->opt = (struct ip_options_buf *)kmalloc(sizeof(struct ip_options_buf), sk->sk_allocation);
			if (!cork->opt)
				return -ENOBUFS;
		}
		// Copied, since the caller's options need not outlive the call while the cork lasts until
		// the datagram is sent.
		memcpy(cork->opt, &ipc->opt->opt, sizeof(struct ip_options) + ipc->opt->opt.optlen);
		cork->flags |= IPCORK_OPT;
		cork->addr = ipc->addr;
	}
	cork->gso_size = ipc->gso_size;
	cork->dst = &rt->dst;
	*rtp = nullptr;
	cork->length = 0;
	cork->ttl = ipc->ttl;
	cork->tos = ipc->tos;
	cork->mark = ipc->sockc.mark;
	cork->priority = (u8)ipc->priority;
	cork->transmit_time = ipc->sockc.transmit_time;
	cork->tx_flags = 0;
	__sock_tx_timestamp((u16)ipc->sockc.tsflags, &cork->tx_flags);
	if (sock_flag(sk, SK_FLAG_WIFI_STATUS))
		cork->tx_flags |= IP_TX_WIFI_STATUS;
	return 0;
}

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct msghdr *msg = (struct msghdr *)from;
	(void)offset;

	// With CSUM_PARTIAL the checksum is completed later, so a plain copy will do. Otherwise the
	// bytes are summed as they are copied, in one pass over the user data.
	if (skb->ip_summed == CSUM_PARTIAL) {
		if (_copy_from_iter(to, (size_t)len, &msg->msg_iter) != (size_t)len)
			return -EFAULT;
	} else {
		__wsum csum = 0;
		if (csum_and_copy_from_iter(to, (size_t)len, &csum, &msg->msg_iter) != (size_t)len)
			return -EFAULT;
		// odd is the position of this block in the data. A block that starts at an odd byte has
		// its sum byte-swapped before it is added, as the checksum works on 16-bit words.
		skb->csum = csum_block_add(skb->csum, csum, (unsigned int)odd);
	}
	return 0;
}
EXPORT_SYMBOL(ip_generic_getfrag);

// Adds length bytes to the datagram on queue, filling the last buffer first and opening new ones
// as needed, each sized to become one fragment. The transport header's transhdrlen bytes are part
// of length, but only their space is reserved. __ip_make_skb later joins the queue into one
// packet.
int ip_append_queue(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork,
		    struct page_fragment *pfrag, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		    unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ubuf_info *uarg = nullptr;
	struct sk_buff *skb = skb_peek_tail(queue);
	struct ip_options *opt = (cork->flags & IPCORK_OPT) ? &cork->opt->opt : nullptr;
	struct ipv4_route *rt = (struct ipv4_route *)cork->dst;
	struct net_device *dev = rt->dst.dev;
	bool sg = dev->features & NETDEV_FEAT_TX_SG;
	bool paged = false, zc = false, extra_uref = false;
	unsigned int wmem_alloc_delta = 0;
	// Extra room in front of the IP header is needed only in the first buffer of the datagram.
	int exthdrlen = skb ? 0 : rt->dst.header_len;
	int hh_len = (int)LL_RESERVED_SPACE(dev);
	int csummode = CSUM_NONE;
	int offset = 0, err;
	u32 tskey = 0;

	if ((cork->tx_flags & (SKB_TSTAMP_HW | SKB_TSTAMP_SW | SKB_TSTAMP_SCHED)) &&
	    (READ_ONCE(sk->sk_tsflags) & SK_TS_OPT_ID))
		tskey = (u32)atomic_inc_return(&sk->sk_tskey) - 1;

	int fragheaderlen = (int)sizeof(struct ipv4_header) + (opt ? opt->optlen : 0);
	// A GSO send is built as one large buffer and segmented later, so the 16-bit length is its
	// limit rather than the path MTU.
	int mtu = cork->gso_size ? (int)IPV4_MAX_TOT_LEN : (int)cork->fragsize;
	// The largest fragment whose payload is a multiple of 8. With an mtu of 1006 and a 20-byte
	// header, 986 rounds down to 984 and the result is 1004.
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	int maxnonfragsize = ip_sk_ignore_df(sk) ? (int)IPV4_MAX_TOT_LEN : mtu;

	// Checks the total of all appends so far, not just this one, and before any state changes, so
	// earlier data stays queued when this call is refused.
	if (cork->length + length > maxnonfragsize - fragheaderlen) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, sk->skc_dport, (u32)(mtu - (opt ? opt->optlen : 0)));
		return -EMSGSIZE;
	}

	// The device completes the checksum only of a datagram that leaves whole.
	if (transhdrlen && length + fragheaderlen <= mtu &&
	    (dev->features & (NETDEV_FEAT_TX_CSUM_GENERIC | NETDEV_FEAT_TX_CSUM_IPV4)) &&
	    (!(flags & MSG_MORE) || cork->gso_size) &&
	    (!exthdrlen || (dev->features & NETDEV_FEAT(ESP_TX_CSUM_HW_OFFLOAD))))
		csummode = CSUM_PARTIAL;

	if ((flags & MSG_ZEROCOPY) && length) {
		struct msghdr *msg = (struct msghdr *)from;
		if (getfrag == ip_generic_getfrag && msg->msg_ubuf) {
			if (skb && skb_zcopy(skb) && msg->msg_ubuf != skb_zcopy(skb))
				return -EINVAL;
			// User pages can be sent in place only if the device gathers them and computes the
			// checksum, as the data is not read here. Otherwise uarg stays null and the data is
			// copied.
			if (sg && csummode == CSUM_PARTIAL) {
				paged = zc = true;
				uarg = msg->msg_ubuf;
			}
		} else if (sock_flag(sk, SK_FLAG_ZEROCOPY)) {
			uarg = msg_zerocopy_realloc(sk, (size_t)length, skb ? skb_zcopy(skb) : nullptr);
			if (!uarg)
				return -ENOBUFS;
			extra_uref = !skb || !skb_zcopy(skb);
			if (sg && csummode == CSUM_PARTIAL)
				paged = zc = true;
			else
				uarg_to_msgzc(uarg)->zerocopy = 0;
		}
	} else if ((flags & MSG_SPLICE_PAGES) && length) {
		if (inet_test_bit(INET_FLAGS_HDRINCL, sk))
			return -EPERM;
		// Splicing needs a device that gathers pages and the generic message source; in other
		// cases the flag is cleared and the bytes are copied.
		if (sg && getfrag == ip_generic_getfrag)
			paged = true;
		else
			flags &= ~MSG_SPLICE_PAGES;
	}

	// Counted in full up front; the error path takes off whatever was not queued.
	cork->length += length;

	while (length > 0) {
		int copy = mtu - (skb ? (int)skb->len : 0);
		// If the rest fits, this buffer may be filled up to the MTU as the last fragment. If not,
		// it must end at maxfraglen, because another one follows.
		if (copy < length)
			copy = maxfraglen - (skb ? (int)skb->len : 0);
		if (copy <= 0 || !skb) {
			struct sk_buff *skb_prev = skb;
			// Bytes by which the last buffer exceeds maxfraglen, now that it is no longer the last
			// fragment. With mtu 1006 a first append of 986 bytes fills the buffer to 1006; the
			// next append finds a gap of 1006 - 1004 = 2 and moves those 2 bytes to the new
			// buffer.
			int fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;
			if (fraggap < 0)
				fraggap = 0;
			int datalen = length + fraggap;
			if (datalen > mtu - fragheaderlen)
				datalen = maxfraglen - fragheaderlen;
			int fraglen = datalen + fragheaderlen;
			int pagedlen = 0;
			int alloc_extra = hh_len + 15 + exthdrlen;
			unsigned int alloclen;
			if (datalen == length + fraggap)
				alloc_extra += rt->dst.trailer_len;
			if ((flags & MSG_MORE) && !sg) {
				// More data is announced and the device can't gather pages, so a full MTU is
				// allocated now to let later appends continue in the linear part.
				alloclen = (unsigned int)mtu;
			} else if (!paged && ((unsigned int)(fraglen + alloc_extra) < IP_APPEND_MAX_LINEAR || !sg)) {
				alloclen = (unsigned int)fraglen;
			} else {
				// Only the headers stay linear; the paged part of the data is added by later
				// rounds of the loop.
				alloclen = (unsigned int)(fragheaderlen + transhdrlen);
				pagedlen = datalen - transhdrlen;
			}
			alloclen += (unsigned int)alloc_extra;

			if (transhdrlen) {
				// The first buffer may wait for send memory unless MSG_DONTWAIT is given. Later
				// buffers never wait on the socket and only have to stay within twice the send
				// buffer limit.
				skb = sock_alloc_send_pskb(sk, alloclen, 0, flags & MSG_DONTWAIT, &err, 0);
			} else {
				skb = nullptr;
				if (refcount_read(&sk->sk_wmem_alloc) + wmem_alloc_delta <=
				    2 * (unsigned int)READ_ONCE(sk->sk_sndbuf))
					skb = alloc_skb(alloclen, sk->sk_allocation);
				if (!skb)
					err = -ENOBUFS;
			}
			if (!skb)
				goto error;

			skb->ip_summed = (u8)csummode;
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			char *data = (char *)skb_put(skb, (unsigned int)(fraglen + exthdrlen - pagedlen));
			// Any extra header space lies before the IP header; __ip_make_skb pulls the data start
			// forward to this point.
			skb_set_network_header(skb, exthdrlen);
			skb->transport_header = (u16)(skb->network_header + fragheaderlen);
			data += fragheaderlen + exthdrlen;
			if (fraggap) {
				// The unaligned tail moves on, and its share of the sum with it.
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, (u8 *)data + transhdrlen, fraggap);
				// The moved bytes were part of the previous buffer's sum. The copy above has to
				// come before the trim below, which cuts them off.
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				data += fraggap;
				skb_trim(skb_prev, (unsigned int)maxfraglen);
			}
			copy = datalen - transhdrlen - fraggap - pagedlen;
			if (copy < 0) {
				err = -EINVAL;
				kfree_skb(skb);
				goto error;
			}
			if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			}
			offset += copy;
			// The transport header counts as done although nothing was written to it; its space is
			// left for the protocol to fill in.
			length -= copy + transhdrlen;
			transhdrlen = 0;
			exthdrlen = 0;
			// Header room and checksum offload belong to the first buffer only, so all three
			// values are reset for the next round.
			csummode = CSUM_NONE;

			if (uarg && !skb_zcopy(skb)) {
				skb_zcopy_attach(skb, uarg);
				if (!zc)
					skb_shinfo(skb)->flags &= (u8)~SKB_ZC_USER_SHARED;
			}
			skb_shinfo(skb)->tx_flags = cork->tx_flags;
			// Cleared once handed over, so only the first buffer of the datagram asks for a
			// timestamp.
			cork->tx_flags = 0;
			skb_shinfo(skb)->tskey = tskey;
			tskey = 0;
			if ((flags & MSG_CONFIRM) && !skb_prev)
				skb->dst_pending_confirm = 1;
			// Buffers from sock_alloc_send_pskb already have an owner. Those from alloc_skb are
			// charged here, and their sizes are collected to update the socket's counter once at
			// the end.
			if (!skb->destructor) {
				skb->destructor = sock_wfree;
				skb->sk = sk;
				wmem_alloc_delta += skb->truesize;
			}
			__skb_queue_tail(queue, skb);
			continue;
		}

		if (copy > length)
			copy = length;
		if (!sg && skb_tailroom(skb) >= copy) {
			unsigned int off = skb->len;
			if (getfrag(from, (char *)skb_put(skb, (unsigned int)copy), offset, copy, (int)off, skb) < 0) {
				skb_trim(skb, off);
				err = -EFAULT;
				goto error;
			}
		} else if (flags & MSG_SPLICE_PAGES) {
			struct msghdr *msg = (struct msghdr *)from;
			err = -EIO;
			if (WARN_ON_ONCE((size_t)copy > iov_iter_count(&msg->msg_iter)))
				goto error;
			ssize_t n = skb_splice_from_iter(skb, &msg->msg_iter, copy, sk->sk_allocation);
			if (n < 0) {
				err = (int)n;
				goto error;
			}
			// Fewer bytes than asked for may have been spliced; the loop continues with the
			// remainder.
			copy = (int)n;
			wmem_alloc_delta += (unsigned int)copy;
		} else if (!zc) {
			int i = skb_shinfo(skb)->nr_frags;
			err = -ENOMEM;
			if (!sk_page_frag_refill(sk, pfrag))
				goto error;
			skb_zcopy_downgrade_managed(skb);
			// If the new bytes continue the last page fragment, that fragment just grows.
			// Otherwise a new one of length 0 is opened and takes its own page reference.
			if (!skb_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
				err = -EMSGSIZE;
				if (i == SKB_MAX_FRAGS)
					goto error;
				__skb_fill_page_desc(skb, i, pfrag->page, pfrag->offset, 0);
				skb_shinfo(skb)->nr_frags = (u8)++i;
				get_page(pfrag->page);
			}
			// Limits the copy to what is left of the page; the next round refills it.
			if (copy > (int)pfrag->size - (int)pfrag->offset)
				copy = (int)pfrag->size - (int)pfrag->offset;
			if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, copy, (int)skb->len,
				    skb) < 0) {
				err = -EFAULT;
				goto error;
			}
			pfrag->offset = (u16)(pfrag->offset + copy);
			// i - 1 is the last fragment in both cases: the one being extended, or the one just
			// opened, since i was raised with it.
			skb_shinfo(skb)->frags[i - 1].len += (u32)copy;
			skb->len += (unsigned int)copy;
			skb->data_len += (unsigned int)copy;
			skb->truesize += (unsigned int)copy;
			wmem_alloc_delta += (unsigned int)copy;
		} else {
			unsigned int before = skb->len;
			struct msghdr *msg = (struct msghdr *)from;
			err = __zerocopy_sg_from_iter(msg, sk, skb, &msg->msg_iter, (size_t)copy);
			if (err < 0)
				goto error;
			// The number of bytes actually attached is taken from the growth of the buffer, as the
			// call may stop early.
			copy = (int)(skb->len - before);
			if (copy <= 0) {
				err = -EFAULT;
				goto error;
			}
		}
		offset += copy;
		length -= copy;
	}

	if (wmem_alloc_delta)
		refcount_add(wmem_alloc_delta, &sk->sk_wmem_alloc);
	return 0;

error:
	if (uarg)
		msg_zerocopy_put_abort(uarg, extra_uref);
	// length now holds what was not queued, so the cork again matches the data on the queue.
	// Buffers queued before the error stay there, and their charge is added below.
	cork->length -= length;
	ip_stats_inc(sock_net(sk), ip_mib::OutDiscards);
	if (wmem_alloc_delta)
		refcount_add(wmem_alloc_delta, &sk->sk_wmem_alloc);
	(void)inet;
	return err;
}

int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
		   int transhdrlen, struct ipcm_params *ipc, struct ipv4_route **rtp, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	int err;

	// A probe sends nothing, and here it returns before touching the cork or the route.
	if (flags & MSG_PROBE)
		return 0;
	// The first append fixes the options, route and TTL for the whole datagram; later ones ignore
	// ipc and rtp until the queue has been pushed or flushed.
	if (skb_queue_empty(&sk->sk_write_queue)) {
		err = ip_cork_setup(sk, &inet->cork.base, ipc, rtp);
		if (err)
			return err;
	} else {
		// The transport header sits in the first buffer already.
		transhdrlen = 0;
	}
	// No task page fragment exists here: every socket copies into its own.
	return ip_append_queue(sk, fl4, &sk->sk_write_queue, &inet->cork.base, &sk->sk_frag, getfrag, from, length,
			       transhdrlen, flags);
}
EXPORT_SYMBOL(ip_append_data);

// Joins the queued buffers into one packet, the first as head and the others on its fragment list,
// and writes the IP header. The cork is released in any case, and an empty queue gives null.
// ip_do_fragment can later send the list members as fragments without copying.
struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct ip_options *opt = nullptr;
	struct ipv4_route *rt = (struct ipv4_route *)cork->dst;
	struct sk_buff *skb = __skb_dequeue(queue);

	if (!skb)
		goto out;
	{
		struct sk_buff **tail_skb = &skb_shinfo(skb)->frag_list;
		struct sk_buff *tmp_skb;

		if (skb->data < skb_network_header(skb))
			skb_pull(skb, skb_network_offset(skb));
		while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
			// The later buffers were laid out with space for an IP header, which is removed so
			// that the list adds payload only.
			skb_pull(tmp_skb, (unsigned int)(skb->transport_header - skb->network_header));
			*tail_skb = tmp_skb;
			tail_skb = &tmp_skb->next;
			skb->len += tmp_skb->len;
			skb->data_len += tmp_skb->len;
			skb->truesize += tmp_skb->truesize;
			// The head carries the whole charge from here on.
			tmp_skb->destructor = nullptr;
			tmp_skb->sk = nullptr;
		}
	}

	skb->ignore_df = ip_sk_ignore_df(sk);
	{
		int mode = ip_sk_pmtudisc(sk);
		__be16 df = 0;
		// DO and PROBE set DF whatever the size. Otherwise it is set only if the packet fits the
		// route's MTU and the mode allows it, as a larger one has to be fragmented.
		if (mode == IP_PMTUDISC_DO || mode == IP_PMTUDISC_PROBE ||
		    (skb->len <= ip_route_mtu(rt) && ip_dont_fragment(sk, rt)))
			df = htons(IP_FRAG_DF);
		if (cork->flags & IPCORK_OPT)
			opt = &cork->opt->opt;

		u8 ttl;
		// A TTL given with the message wins, then the multicast TTL for multicast routes, then the
		// usual choice.
		if (cork->ttl)
			ttl = cork->ttl;
		else if (rt->rt_type == RTN_MULTICAST)
			ttl = inet->mc_ttl;
		else
			ttl = ip_select_ttl(sk, rt);

		struct ipv4_header *iph = ipv4_hdr(skb);
		iph->version = 4;
		iph->ihl = 5;
		// A tos of -1 means the message brought none, so the socket's value is used; the priority
		// below follows the same rule.
		iph->tos = (u8)(cork->tos != -1 ? cork->tos : inet->tos);
		iph->frag_off = df;
		iph->ttl = ttl;
		iph->protocol = (u8)sk->sk_protocol;
		iph->saddr = fl4->saddr;
		iph->daddr = fl4->daddr;
		// Has to follow the DF and ignore_df settings, which decide whether an id is needed.
		ip_select_ident_segs(net, skb, sk, 1);
		if (opt) {
			iph->ihl += opt->optlen / 4;
			ip_options_build(skb, opt, cork->addr, rt);
		}
		skb->priority = (cork->tos != -1) ? cork->priority : sk->sk_priority;
		skb->mark = cork->mark;
		skb->tstamp = (s64)cork->transmit_time;
		skb_dst_set(skb, &rt->dst);
		// The route reference now belongs to the packet; clearing the pointer keeps
		// ip_cork_release from dropping it.
		cork->dst = nullptr;

		if (iph->protocol == IPPROTO_ICMP) {
			u8 icmp_type;
			// A raw sender's own header counts unless its flow named the type.
			if (sk->sk_type == SOCK_RAW && !(fl4->flowi4_flags & IP_FLOW_KNOWN_NH))
				icmp_type = fl4->uli.icmpt.type;
			else
				icmp_type = *skb_transport_header(skb);
			icmpmsg_stats_inc(net, icmp_type, true);
			icmp_stats_inc(net, icmp_mib::OutMsgs);
		}
	}
out:
	ip_cork_release(cork);
	return skb;
}
EXPORT_SYMBOL(__ip_make_skb);

int ip_send_skb(struct net_namespace *net, struct sk_buff *skb)
{
	int err = ip_local_out(net, skb->sk, skb);

	if (err) {
		// Positive results are transmit codes, not errno values: congestion counts as success
		// because the packet was sent, any other becomes -ENOBUFS. Negative errors pass through
		// unchanged.
		if (err > 0)
			err = err == IP_XMIT_CN ? 0 : -ENOBUFS;
		if (err)
			ip_stats_inc(net, ip_mib::OutDiscards);
	}
	return err;
}
EXPORT_SYMBOL(ip_send_skb);

int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4)
{
	struct sk_buff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);

	// Nothing was queued; the cork has been released all the same.
	if (!skb)
		return 0;
	return ip_send_skb(sock_net(sk), skb);
}
EXPORT_SYMBOL(ip_push_pending_frames);

static void __ip_flush_pending_frames(struct sk_buff_head *queue, struct inet_cork *cork)
{
	struct sk_buff *skb;

	// Drops unsent data and then the cork, so that the next append starts a new datagram with
	// fresh settings.
	while ((skb = __skb_dequeue_tail(queue)) != nullptr)
		kfree_skb(skb);
	ip_cork_release(cork);
}

void ip_flush_pending_frames(struct sock *sk)
{
	__ip_flush_pending_frames(&sk->sk_write_queue, &inet_sk(sk)->cork.base);
}
EXPORT_SYMBOL(ip_flush_pending_frames);

// Builds a datagram in one call with a private queue and the caller's cork, leaving the socket's
// write queue and its cork alone. Returns null for a probe or an empty result and an error pointer
// on failure.
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
			    int transhdrlen, struct ipcm_params *ipc, struct ipv4_route **rtp, struct inet_cork *cork,
			    unsigned int flags)
{
	struct sk_buff_head queue;
	int err;

	if (flags & MSG_PROBE)
		return nullptr;
	__skb_queue_head_init(&queue);
	// The cork comes in uninitialised. ip_cork_setup allocates options only when this pointer is
	// null, and a release frees whatever it holds.
	cork->flags = 0;
	cork->addr = 0;
	cork->opt = nullptr;
	err = ip_cork_setup(sk, cork, ipc, rtp);
	// The route stays with the caller on this path, as the cork has not taken it.
	if (err)
		return (struct sk_buff *)ERR_PTR(err);
	err = ip_append_queue(sk, fl4, &queue, cork, &sk->sk_frag, getfrag, from, length, transhdrlen, flags);
	if (err) {
		__ip_flush_pending_frames(&queue, cork);
		return (struct sk_buff *)ERR_PTR(err);
	}
	return __ip_make_skb(sk, fl4, &queue, cork);
}
EXPORT_SYMBOL(ip_make_skb);

/* ---- Replies from the namespace's control socket ---- */

static int ip_reply_getfrag(void *dptr, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	// The source is a flat kernel buffer, so offset selects the bytes and the copy can't fail.
	memcpy(to, (const u8 *)dptr + offset, (size_t)len);
	__wsum csum = __csum_partial(to, len, 0);
	skb->csum = csum_block_add(skb->csum, csum, (unsigned int)odd);
	return 0;
}

// Answers the packet skb with the data in the first element of arg, sent through sk. The reply's
// settings are written into sk itself and its write queue is used, so a caller must not run two
// replies on the same socket at once.
void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, const struct ip_options *sopt, __be32 daddr,
			   __be32 saddr, const struct ip_reply_arg *arg, unsigned int len, u64 transmit_time,
			   u32 txhash)
{
	// A whole record: the echoed options stand where a socket's record would.
	struct ip_options_record_buf replyopts;
	struct ipcm_params ipc = {};
	struct flowi4 fl4 = {};
	struct ipv4_route *rt = skb_ipv4_route(skb);
	struct net_namespace *net = sock_net(sk);
	int oif;

	if (ip_options_echo(net, &replyopts.rec.opt, skb, sopt))
		return;
	// -1 makes __ip_make_skb use the socket's tos, which is set further down from arg.
	ipc.tos = -1;
	ipc.addr = daddr;
	ipc.sockc.transmit_time = transmit_time;
	ipc.protocol = (u8)sk->sk_protocol;
	if (replyopts.rec.opt.optlen) {
		ipc.opt = &replyopts.rec;
		// The route must lead to the first hop of the echoed source route; ipc.addr keeps the
		// final address for the option.
		if (replyopts.rec.opt.srr)
			daddr = replyopts.rec.opt.first_hop;
	}

	oif = arg->bound_dev_if;
	// With no bound device, the incoming interface is used only if it is a layer-3 master, so that
	// the reply is routed in the same domain.
	if (!oif && skb->skb_iif) {
		rcu_read_lock();
		struct net_device *in = dev_get_by_index_rcu(net, skb->skb_iif);
		if (in && netif_is_l3_master(in))
			oif = skb->skb_iif;
		rcu_read_unlock();
	}

	fl4.flowi4_oif = oif;
	// With the sysctl on, the reply carries the mark of the packet it answers; otherwise it
	// carries the socket's.
	fl4.flowi4_mark = READ_ONCE(net->ipv4.inet.sysctl_fwmark_reflect) ? skb->mark : READ_ONCE(sk->sk_mark);
	fl4.flowi4_tos = (u8)(arg->tos & 0x1e);
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_proto = ipv4_hdr(skb)->protocol;
	fl4.flowi4_flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? IP_FLOW_ANYSRC : 0;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	{
		const __be16 *ports = (const __be16 *)skb_transport_header(skb);
		// The first two 16-bit fields are the received source and destination ports, taken in
		// swapped roles for the way back.
		fl4.fl4_dport = ports[0];
		fl4.fl4_sport = ports[1];
	}
	fl4.flowi4_uid = arg->uid;
	(void)rt;
	rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt))
		return;

	// Clears the two ECN bits, so that the reply does not claim ECN support. This comes before the
	// append because the header is built from the socket's fields.
	inet_sk(sk)->tos = (u8)(arg->tos & ~IP_ECN_MASK);
	sk->sk_protocol = ipv4_hdr(skb)->protocol;
	sk->skc_bound_dev_if = arg->bound_dev_if;
	sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
	ipc.sockc.mark = fl4.flowi4_mark;
	int err = ip_append_data(sk, &fl4, ip_reply_getfrag, arg->iov[0].iov_base, (int)len, 0, &ipc, &rt,
				 MSG_DONTWAIT);
	if (unlikely(err)) {
		// Empties the socket's queue, so that leftovers can't become part of the next reply.
		ip_flush_pending_frames(sk);
		goto out;
	}
	{
		struct sk_buff *nskb = skb_peek(&sk->sk_write_queue);
		if (nskb) {
			// A negative offset means no checksum is wanted. The offset counts 16-bit words: 8
			// addresses byte 16 of the transport header. The sum of the copied data is joined with
			// the part passed in arg->csum, then folded and stored.
			if (arg->csumoffset >= 0)
				*((__sum16 *)skb_transport_header(nskb) + arg->csumoffset) =
					csum_fold(csum_add(nskb->csum, arg->csum));
			// The checksum is already complete, so the device must not compute one.
			nskb->ip_summed = CSUM_NONE;
			if (transmit_time)
				nskb->mono_delivery_time = 1;
			if (txhash) {
				nskb->hash = txhash;
				nskb->l4_hash = 1;
			}
			ip_push_pending_frames(sk, &fl4);
		}
	}
out:
	// Null once the cork has taken the route; still set if the append failed before that, and then
	// the reference is dropped here.
	if (rt)
		dst_release(&rt->dst);
}
EXPORT_SYMBOL(ip_send_unicast_reply);
