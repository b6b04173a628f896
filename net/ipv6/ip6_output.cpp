// IPv6 output: connected transports hand segments to ip6_xmit, which
// writes the headers and runs the local-out hook; every IPv6 route then
// outputs through ip6_output, the post-routing hook, the MTU step and the
// neighbour entry of the next hop. The sender lookups below pick routes and
// sources for everything that builds its own packets.
#include <zelvo/mroute6.h>
#include <net/ipv6.h>
#include <net/ipv6_stats.h>
#include <net/ipv6_sock.h>
#include <net/ip6_route.h>
#include <net/ip.h>
#include <net/addrconf.h>
#include <net/ipv6_service.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/dst.h>
#include <net/dst_cache.h>
#include <net/dst_metadata.h>
#include <net/flow_dissector.h>
#include <net/gso.h>
#include <net/lwtunnel.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <net/net_namespace.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seqlock.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/module.h>
#include <zelvo/unaligned.h>
#include <uapi/rtnetlink.h>

#define IPV6_ETHERTYPE 0x86DD
#ifndef IPV6_PMTUDISC_PROBE
#define IPV6_PMTUDISC_PROBE 3
#endif

// ORing the four words gives zero only when all 128 bits are zero, so no byte-order conversion is
// needed.
static bool ip6_addr_unspecified(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

// The first 64 bits must be zero and the third word 0x0000ffff in network order. The last word is
// not looked at, so a mapped IPv4 address of zero matches too.
static bool ip6_addr_v4mapped(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1]) && a->s6_addr32[2] == htonl(0x0000ffff);
}

// The cast needs the dst_entry to sit at the start of an rt6_info, so only IPv6 routes may be
// passed. The result can be null; ip6_output tests for that.
static struct inet6_dev *ip6_dst_idev(struct dst_entry *dst) { return ((struct rt6_info *)dst)->rt6i_idev; }

static u32 ip6_route_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }

/* ---- Neighbour output ---- */

static int ip6_neigh_output(struct neighbour *n, struct sk_buff *skb)
{
	// A connected entry with a cached link header takes the short path. Any other entry, for
	// example one still being resolved, goes through its own output function.
	if ((READ_ONCE(n->state) & NUD_CONNECTED) && READ_ONCE(n->hh.hdr_len))
		return neigh_hh_output(&n->hh, skb);
	return n->output(n, skb);
}

// Decides whether a sent multicast packet may be looped back to this host. A packet with no
// socket, or with a request or time-wait socket that has no options to read, counts as yes.
static bool ip6_sk_mc_loop(const struct sock *sk)
{
	if (!sk || !sk_fullsock(sk))
		return true;
	const struct ipv6_pinfo *np = inet6_sk(sk);
	if (np)
		return np->mc_loopback;
	return ip_sk_mc_loop(sk);
}

// Last IPv6 step before the link layer. ip6_fragment also receives it as its output callback, so
// it runs once per fragment and its transmit counters count fragments, not datagrams.
int ip6_finish_output2(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	struct inet6_dev *idev = ip6_dst_idev(dst);
	unsigned int hh_len = LL_RESERVED_SPACE(dev);
	const struct in6_addr *daddr, *nexthop;
	struct neighbour *neigh;
	int ret;

	// Room for the link header is made before daddr is read below: growing the head can move it,
	// and a pointer taken earlier would then point into the old one.
	if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
		skb = skb_expand_head(skb, hh_len);
		if (!skb) {
			ip6_stats_inc(net, idev, ipv6_mib::OutDiscards);
			return -ENOMEM;
		}
	}

	daddr = &ipv6_hdr(skb)->daddr;
	if (ipv6_addr_is_multicast(daddr)) {
		// A loopback device brings the packet back by itself, so a copy is made only for other
		// devices. It also needs a sender that allows looping and a local listener: the multicast
		// routing socket, for packets not forwarded, or a membership that accepts this group and
		// source.
		if (!(dev->flags & IFFLAG_LOOPBACK) && ip6_sk_mc_loop(sk) &&
		    ((mroute6_is_socket(net, skb) && !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) ||
		     ipv6_chk_mcast_addr(dev, daddr, &ipv6_hdr(skb)->saddr))) {
			struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);

			// The local copy goes through post-routing as if it had left.
			if (newskb && nf_hook(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, newskb, nullptr,
					      newskb->dev, dev_loopback_xmit) == 1)
				dev_loopback_xmit(net, sk, newskb);
			// A hop limit of zero keeps the packet on this host, so the looped copy is the only
			// delivery and the original is dropped without an error.
			if (ipv6_hdr(skb)->hop_limit == 0) {
				ip6_stats_inc(net, idev, ipv6_mib::OutDiscards);
				kfree_skb(skb);
				return 0;
			}
		}
		ip6_stats_inc(net, idev, ipv6_mib::OutMcastPkts);
		ip6_stats_add(net, idev, ipv6_mib::OutMcastOctets, skb->len);
		// Node- and interface-local groups never leave the host.
		if (ipv6_addr_mc_scope(daddr) <= 1 && !(dev->flags & IFFLAG_LOOPBACK)) {
			kfree_skb(skb);
			return 0;
		}
	}

	if (dst->lwt && (dst->lwt->flags & LWTUNNEL_STATE_XMIT_REDIRECT)) {
		int res = lwtunnel_xmit(skb);

		// Only CONTINUE leaves the packet with this function. After any other result the tunnel
		// has dealt with it, so it must not be touched again.
		if (res != LWTUNNEL_XMIT_CONTINUE)
			return res;
	}

	ip6_stats_inc(net, idev, ipv6_mib::OutTransmits);
	ip6_stats_add(net, idev, ipv6_mib::OutOctets, skb->len);

	auto *rt = (struct rt6_info *)dst;
	// Picks the address to resolve on the link: the gateway if there is one, the host address a
	// cached route was made for, or else the destination itself, which is then on-link.
	if (rt->route_flags & RTF_GATEWAY)
		nexthop = &rt->gateway_addr;
	else if (rt->route_flags & RTF_CACHE)
		nexthop = &rt->dst_key.addr;
	else
		nexthop = daddr;

	rcu_read_lock();
	// Both the lookup and the create, whose last argument asks for it, hand back a counted entry.
	// That is why one neigh_release after the output serves both cases.
	neigh = neigh_lookup(&nd_tbl, nexthop, dev);
	if (!neigh)
		neigh = __neigh_create(&nd_tbl, nexthop, dev, true);
	if (IS_ERR_OR_NULL(neigh)) {
		rcu_read_unlock();
		ip6_stats_inc(net, idev, ipv6_mib::OutNoRoutes);
		kfree_skb_reason(skb, DROP_REASON_NEIGH_CREATEFAIL);
		return -EINVAL;
	}
	// The transport has proof that the peer answers, so the neighbour is confirmed without a
	// probe. The time is written only when it differs, which spares a shared cache line when many
	// packets leave within one jiffy.
	if (unlikely(skb->dst_pending_confirm)) {
		if (sk && READ_ONCE(sk->sk_dst_pending_confirm))
			WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
		unsigned long now = jiffies;
		if (READ_ONCE(neigh->confirmed_at) != now)
			WRITE_ONCE(neigh->confirmed_at, now);
	}
	ret = ip6_neigh_output(neigh, skb);
	rcu_read_unlock();
	neigh_release(neigh);
	return ret;
}

// Gives the size limit for the MTU step. Sockets in probe mode or above ignore the learned path
// MTU and use the device's, so that they can test larger sizes.
static unsigned int ip6_skb_dst_mtu(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	const struct ipv6_pinfo *np = skb->sk && sk_fullsock(skb->sk) ? inet6_sk(skb->sk) : nullptr;

	if (np && np->pmtu_mode >= IPV6_PMTUDISC_PROBE) {
		u32 mtu = READ_ONCE(dst->dev->mtu);
		const struct lwtunnel_state *lws = dst->lwt;

		// Headroom is taken off only when it is smaller than the MTU, which keeps the unsigned
		// value from wrapping: 1500 with 40 bytes of tunnel headroom gives 1460.
		if (lws && (lws->flags & (LWTUNNEL_STATE_OUTPUT_REDIRECT | LWTUNNEL_STATE_XMIT_REDIRECT)) &&
		    lws->headroom < mtu)
			mtu -= lws->headroom;
		return mtu;
	}
	return ip6_route_mtu(dst);
}

// Routes with this feature want a Fragment header on every packet, so __ip6_finish_output sends
// even small packets through ip6_fragment.
static bool ip6_route_allfrag(const struct dst_entry *dst)
{
	return dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG;
}

// Cuts a GSO packet in software when its segments would not fit the MTU, then sends each one
// separately. An error does not stop the remaining segments; the first error is the one returned.
static int ip6_finish_output_gso_slowpath(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
					  unsigned int mtu)
{
	// With the GSO bits masked out, the segmentation code cannot leave the work to the device and
	// must return finished segments.
	netdev_features_t features = netif_skb_features(skb) & ~NETDEV_FEAT_GSO_MASK;
	struct sk_buff *segs = __skb_gso_segment(skb, features, false);
	int ret = 0;

	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	consume_skb(skb);
	while (segs) {
		// The next pointer is saved and cleared before output, because output consumes the segment
		// and would otherwise see the rest of the list attached to it.
		struct sk_buff *next = segs->next;
		int err;

		segs->next = nullptr;
		// Only segments over the MTU are fragmented. A short last segment leaves as it is, without
		// a needless Fragment header.
		if (segs->len > mtu)
			err = ip6_fragment(net, sk, segs, ip6_finish_output2);
		else
			err = ip6_finish_output2(net, sk, segs);
		if (err && !ret)
			ret = err;
		segs = next;
	}
	return ret;
}

static int __ip6_finish_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	unsigned int mtu;

	// A bundle found after source translation sends the packet through its transforms.
	if (dst->xfrm_state) {
		// The flag makes ip6_output skip the post-routing hook if the packet passes through it
		// again after the transforms, so the hook does not see it twice.
		IP6CB(skb)->flags |= IP6SKB_REROUTED;
		return dst->output(net, sk, skb);
	}
	mtu = ip6_skb_dst_mtu(skb);
	if (skb_is_gso(skb)) {
		// The total length of a GSO packet says nothing here: 60000 bytes may be fine on a
		// 1500-byte link, so the length of its segments is checked instead. Packets marked
		// FAKEJUMBO by ip6_xmit skip the check.
		if (!(IP6CB(skb)->flags & IP6SKB_FAKEJUMBO) && !skb_gso_validate_network_len(skb, mtu))
			return ip6_finish_output_gso_slowpath(net, sk, skb, mtu);
		if (!ip6_route_allfrag(dst))
			return ip6_finish_output2(net, sk, skb);
	}
	// A packet reassembled from fragments is cut again even if it would now fit: with received
	// pieces of 1300 bytes, a whole of 1400 is fragmented on a 1500-byte route.
	if ((skb->len > mtu && !skb_is_gso(skb)) || ip6_route_allfrag(dst) ||
	    (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size))
		return ip6_fragment(net, sk, skb, ip6_finish_output2);
	return ip6_finish_output2(net, sk, skb);
}

int ip6_finish_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	int ret = 0;

	// Egress programs see packets of the socket that sent them, never a forwarded one.
	if (sk && sk_fullsock(sk) && skb->sk == sk) {
		ret = __cgroup_bpf_run_filter_skb(sk, skb, CGROUP_INET_EGRESS);
		// Verdicts 0 and 2 let the packet go on, and 2 is kept as a congestion notice for the
		// sender. Every other verdict drops the packet and is returned as it is.
		if (ret != 0 && ret != 2) {
			kfree_skb_reason(skb, DROP_REASON_BPF_CGROUP_EGRESS);
			return ret;
		}
	}
	int err = __ip6_finish_output(net, sk, skb);
	// An output error takes precedence. The egress verdict reaches the caller only when the output
	// itself returned 0.
	return err ? err : ret;
}

int ip6_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev, *indev = skb->dev;
	struct inet6_dev *idev = ip6_dst_idev(dst);

	skb->protocol = htons(IPV6_ETHERTYPE);
	skb->dev = dev;
	// With IPv6 disabled on the device, or no IPv6 state for it, the packet is dropped but 0 is
	// returned, so the sender sees no error.
	if (unlikely(!idev || READ_ONCE(idev->cnf.disable_ipv6))) {
		ip6_stats_inc(net, idev, ipv6_mib::OutDiscards);
		kfree_skb_reason(skb, DROP_REASON_IPV6DISABLED);
		return 0;
	}
	if (IP6CB(skb)->flags & IP6SKB_REROUTED)
		return ip6_finish_output(net, sk, skb);
	// A result of 1 means the caller carries on with the packet. With anything else the hook has
	// dropped, queued or taken it, so it must not be touched. ip6_finish_output is passed along so
	// that a queued packet can resume there.
	if (nf_hook(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, indev, dev, ip6_finish_output) != 1)
		return 0;
	return ip6_finish_output(net, sk, skb);
}
EXPORT_SYMBOL(ip6_output);

// Calls through the route, so an IPsec bundle starts its transforms while a plain route goes to
// its normal output. It has the hook continuation signature, which lets ip6_xmit pass it to the
// local-out hook.
int dst_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	return skb_dst(skb)->output(net, sk, skb);
}

/* ---- Flow labels ---- */

bool ip6_autoflowlabel(struct net_namespace *net, const struct ipv6_pinfo *np)
{
	// A choice made on the socket overrides the namespace. Without one, labels are on by default
	// only in the opt-out and forced modes.
	if (np && np->auto_label_set)
		return np->auto_label;
	u8 mode = READ_ONCE(net->ipv6.sysctl.auto_flowlabels);
	return mode == IP6_AUTO_FLOW_LABEL_OPTOUT || mode == IP6_AUTO_FLOW_LABEL_FORCED;
}

__be32 ip6_make_flowlabel(struct net_namespace *net, struct sk_buff *skb, __be32 flowlabel, bool autolabel,
			  struct flowi6 *fl6)
{
	// Picks the label for an outgoing header: the caller's own if it is nonzero, otherwise one
	// derived from the flow hash, so packets of one flow share a label.
	u8 mode = READ_ONCE(net->ipv6.sysctl.auto_flowlabels);
	u32 hash;

	flowlabel &= htonl(IPV6_FLOWLABEL_MASK);
	// Forced mode generates a label even when autolabel is false. A zero label comes back as zero
	// when generation is off.
	if (flowlabel || mode == IP6_AUTO_FLOW_LABEL_OFF || (!autolabel && mode != IP6_AUTO_FLOW_LABEL_FORCED))
		return flowlabel;

	// The hash is computed only once and stays on the packet for later users. It counts as a
	// transport-level hash only if the flow names a port.
	if (!skb->hash) {
		struct flow_keys keys;

		skb->hash = __get_hash_from_flowi6(fl6, &keys);
		skb->sw_hash = 1;
		skb->l4_hash = (fl6->dport || fl6->sport) ? 1 : 0;
	}
	hash = skb->hash;
	// The hash's high half moves into the label's 20 bits.
	hash = (hash << 16) | (hash >> 16);
	// Worked example: hash 0x12345678 becomes 0x56781234 after the swap, and its low 20 bits give
	// label 0x81234.
	flowlabel = htonl(hash) & htonl(IPV6_FLOWLABEL_MASK);
	if (READ_ONCE(net->ipv6.sysctl.flowlabel_state_ranges))
		flowlabel |= htonl(IPV6_FLOWLABEL_STATELESS_FLAG);
	return flowlabel;
}

/* ---- Transmit of connected transports ---- */

int ip6_xmit(const struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, u32 mark, struct ipv6_txoptions *opt,
	     int tclass, u32 priority)
{
	struct net_namespace *net = sock_net(sk);
	// Request and time-wait sockets also send through here. They have no IPv6 options, so np stays
	// null and the route supplies the hop limit.
	const struct ipv6_pinfo *np = sk_fullsock(sk) ? inet6_sk(sk) : nullptr;
	struct in6_addr *first_hop = &fl6->daddr;
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	struct inet6_dev *idev = ip6_dst_idev(dst);
	unsigned int head_room;
	struct ipv6_header *hdr;
	u8 proto = fl6->common.proto;
	int seg_len = (int)skb->len;
	int hlimit = -1;
	u32 mtu;

	// The room covers the IPv6 header, an 8-byte jumbo header, the link header and the options, so
	// the pushes below never run out and the head grows at most once.
	head_room = sizeof(struct ipv6_header) + 8 + LL_RESERVED_SPACE(dev);
	if (opt)
		head_room += opt->opt_nflen + opt->opt_flen;
	if (unlikely(head_room > skb_headroom(skb))) {
		skb = skb_expand_head(skb, head_room);
		if (!skb) {
			ip6_stats_inc(net, idev, ipv6_mib::OutDiscards);
			return -ENOBUFS;
		}
	}

	// Headers are pushed from the payload outwards, so the fragmentable options go first and end
	// up nearest the transport header. Each push updates proto to chain the next-header values,
	// and a routing header can redirect first_hop.
	if (opt) {
		seg_len += opt->opt_nflen + opt->opt_flen;
		if (opt->opt_flen)
			ipv6_push_frag_opts(skb, opt, &proto);
		if (opt->opt_nflen)
			ipv6_push_unfrag_opts(skb, opt, &proto, &first_hop, &fl6->saddr);
	}

	// The 16-bit payload length cannot hold this size, so a hop-by-hop jumbo option carries it.
	// For seg_len 70000 the option says 70008, its own 8 bytes included, and the IPv6 payload
	// length becomes 0.
	if (unlikely(seg_len > (int)IPV6_MAXPLEN)) {
		u8 *hop_jumbo = (u8 *)skb_push(skb, 8);

		hop_jumbo[0] = proto;
		hop_jumbo[1] = 0;
		hop_jumbo[2] = IPV6_TLV_JUMBO;
		hop_jumbo[3] = 4;
		put_unaligned_be32((u32)(seg_len + 8), hop_jumbo + 4);
		proto = NEXTHDR_HOP;
		seg_len = 0;
		IP6CB(skb)->flags |= IP6SKB_FAKEJUMBO;
	}

	skb_push(skb, sizeof(struct ipv6_header));
	skb_reset_network_header(skb);
	hdr = ipv6_hdr(skb);

	if (np)
		hlimit = np->uc_hops;
	// No full IPv6 socket, or a negative value on it, means the route's default hop limit.
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);

	__be32 label = ip6_make_flowlabel(net, skb, fl6->flowlabel, ip6_autoflowlabel(net, np), fl6);
	// The first word holds version 6 in the top 4 bits, the traffic class in the next 8 and the
	// flow label in the last 20: class 0x20 without a label gives 0x62000000.
	hdr->vtc_flow = htonl(0x60000000 | ((u32)(u8)tclass << 20)) | label;
	hdr->payload_len = htons((u16)seg_len);
	hdr->nexthdr = proto;
	hdr->hop_limit = (u8)hlimit;
	hdr->saddr = fl6->saddr;
	hdr->daddr = *first_hop;

	skb->protocol = htons(IPV6_ETHERTYPE);
	skb->priority = priority;
	skb->mark = mark;

	mtu = ip6_route_mtu(dst);
	// Oversized packets pass only if a later step can cut them: ignore_df permits fragmentation,
	// and GSO packets are segmented. Everything else falls through to the EMSGSIZE path.
	if (skb->len <= mtu || skb->ignore_df || skb_is_gso(skb)) {
		ip6_stats_inc(net, idev, ipv6_mib::OutRequests);
		if (netif_is_l3_slave(dev)) {
			struct net_device *master;

			rcu_read_lock();
			master = netdev_master_upper_dev_get_rcu(dev);
			// The master device of a layer 3 domain may replace the packet or take it. Null means
			// it was taken, and that counts as a successful send.
			if (master && master->l3_master_ops && master->l3_master_ops->l3_output)
				skb = master->l3_master_ops->l3_output(master, (struct sock *)sk, skb, 10);
			rcu_read_unlock();
			if (!skb)
				return 0;
		}
		if (nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, (struct sock *)sk, skb, nullptr, dev, dst_output) != 1)
			return 0;
		return dst_output(net, (struct sock *)sk, skb);
	}

	skb->dev = dev;
	// The socket is told the MTU that was exceeded, so that the sender can shrink its packets, and
	// the call also fails with -EMSGSIZE.
	ipv6_local_error((struct sock *)sk, EMSGSIZE, fl6, mtu);
	ip6_stats_inc(net, idev, ipv6_mib::FragFails);
	kfree_skb(skb);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(ip6_xmit);

/* ---- Route lookups for senders ---- */

int ip6_dst_lookup_tail(struct net_namespace *net, const struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
	struct rt6_info *rt;
	int err;

	// Choosing a source needs a route first, since the preferred source and the outgoing device
	// both come from it. A route already passed in through *dst is reused.
	if (ip6_addr_unspecified(&fl6->saddr)) {
		struct fib6_info *from = nullptr;
		struct net_device *l3mdev = nullptr;
		bool have_master = false;

		if (!*dst)
			*dst = (struct dst_entry *)ip6_route_output_flags(net, sk, fl6, 0);
		rcu_read_lock();
		rt = (struct rt6_info *)*dst;
		// A failed lookup still returns a route object with its error set. Such a route gives no
		// hints, so source selection below runs without it.
		if (rt && !rt->dst.error)
			from = rcu_dereference(rt->origin);
		if (fl6->common.l3_master) {
			l3mdev = dev_get_by_index_rcu(net, fl6->common.l3_master);
			have_master = true;
		}
		struct net_device *nh_dev = from ? from->fib6_nh->common.nhc_dev : nullptr;
		struct net_device *nh_master = nullptr;
		if (nh_dev)
			nh_master = netif_is_l3_master(nh_dev) ? nh_dev
				    : netif_is_l3_slave(nh_dev) ? netdev_master_upper_dev_get_rcu(nh_dev)
								: nullptr;
		// The route's preferred source is used only if its next hop lies in the same layer 3
		// domain as the flow; otherwise an address of another domain would be put on the packet.
		if (from && from->prefsrc.plen && (!have_master || nh_master == l3mdev)) {
			fl6->saddr = from->prefsrc.addr;
			err = 0;
		} else {
			const struct net_device *sel_dev;

			// Source selection is tied to the next-hop device when the domains match, and to the
			// flow's master device when they do not or no route is known.
			if (from && (!have_master || nh_master == l3mdev))
				sel_dev = nh_dev;
			else
				sel_dev = l3mdev;
			const struct ipv6_pinfo *np = sk ? inet6_sk(sk) : nullptr;
			err = ipv6_dev_get_saddr(net, sel_dev, &fl6->daddr, np ? np->src_prefs : 0, &fl6->saddr);
		}
		rcu_read_unlock();
		if (err)
			goto out_err_release;

		// A failed first lookup is made again, now with the source known.
		if ((*dst)->error) {
			dst_release(*dst);
			*dst = nullptr;
			*dst = (struct dst_entry *)ip6_route_output_flags(net, sk, fl6,
									   fl6->common.oif ? RT6_LOOKUP_F_IFACE : 0);
		}
	}
	if (!*dst)
		*dst = (struct dst_entry *)ip6_route_output_flags(net, sk, fl6, 0);
	// Lookup failures arrive in the route's error field rather than as a null pointer, so the
	// route can be read without a null test.
	err = (*dst)->error;
	if (err)
		goto out_err_release;

	// A v4-mapped source cannot be used with a real IPv6 destination. It passes only when the
	// destination is mapped too or is unspecified.
	if (ip6_addr_v4mapped(&fl6->saddr) && !(ip6_addr_v4mapped(&fl6->daddr) || ip6_addr_unspecified(&fl6->daddr))) {
		err = -EAFNOSUPPORT;
		goto out_err_release;
	}
	return 0;

out_err_release:
	// After any failure the reference is gone and *dst is null, so callers have nothing to
	// release.
	dst_release(*dst);
	*dst = nullptr;
	if (err == -ENETUNREACH)
		ip6_stats_inc(net, nullptr, ipv6_mib::OutNoRoutes);
	return err;
}

int ip6_dst_lookup(struct net_namespace *net, struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
	*dst = nullptr;
	return ip6_dst_lookup_tail(net, sk, dst, fl6);
}
EXPORT_SYMBOL(ip6_dst_lookup);

struct dst_entry *ip6_dst_lookup_flow(struct net_namespace *net, const struct sock *sk, struct flowi6 *fl6,
				      const struct in6_addr *final_dst)
{
	// The route is looked up with the address in fl6, which may be the first hop of a routing
	// header. Only afterwards does final_dst replace it, so the IPsec lookup sees the real
	// destination. Failures come back as error pointers, never as null.
	struct dst_entry *dst = nullptr;
	int err = ip6_dst_lookup_tail(net, sk, &dst, fl6);

	if (err)
		return (struct dst_entry *)ERR_PTR(err);
	if (final_dst)
		fl6->daddr = *final_dst;
	// The IPsec output lookup may queue packets, or drop them on a blackhole route while SAs are missing.
	return xfrm_lookup_route(net, dst, (const struct flowi *)fl6, sk, 0);
}
EXPORT_SYMBOL(ip6_dst_lookup_flow);

// Whether a route key fits an address: a /128 key of it, or the address the route was stored for.
static bool ip6_rt_key_fits(const struct rt6key *key, const struct in6_addr *fl_addr, const struct in6_addr *cache)
{
	return (key->plen == 128 && ipv6_addr_same(&key->addr, fl_addr)) ||
	       (cache && ipv6_addr_same(fl_addr, cache));
}

// Takes over the caller's reference: it either returns the same route still held, or drops the
// reference and returns null so that a new lookup follows.
static struct dst_entry *ip6_sk_dst_check(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct rt6_info *rt;

	if (!dst)
		return nullptr;
	// A socket can hold a route of the other address family, for example after use with a mapped
	// IPv4 address. Reading it as an rt6_info would be wrong.
	if (dst->ops->family != AF_INET6) {
		dst_release(dst);
		return nullptr;
	}
	rt = (struct rt6_info *)dst;
	// A prefix route such as a /64 does not prove that it was chosen for this address, so it is
	// kept only if the socket remembers looking up that same address. A /128 key is proof by
	// itself, and a flow bound to an interface must also match the device.
	if (!np || !ip6_rt_key_fits(&rt->dst_key, &fl6->daddr, np->route_daddr) ||
	    !ip6_rt_key_fits(&rt->src_key, &fl6->saddr, np->route_saddr) ||
	    (fl6->common.oif && fl6->common.oif != dst->dev->ifindex)) {
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

// A connected socket keeps the route together with the addresses it was looked up for.
static void ip6_sk_dst_store(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	auto *rt = (struct rt6_info *)dst;

	// The socket needs a reference of its own beside the one returned to the caller. A route
	// already on its way out is not cached, and the next send looks one up again.
	if (!dst_hold_live(dst))
		return;
	sk_setup_caps(sk, dst);
	if (np) {
		// These point at the socket's own address fields instead of holding copies. Null says the
		// flow used another address, so afterwards only a /128 key can match.
		np->route_daddr = ipv6_addr_same(&fl6->daddr, &sk->skc_v6_daddr) ? &sk->skc_v6_daddr : nullptr;
		np->route_saddr = ipv6_addr_same(&fl6->saddr, &np->src_addr) ? &np->src_addr : nullptr;
		np->route_cookie = rt6_get_cookie(rt);
	}
}

// Returns a held route or an error pointer. The cached route is tried first, and a new result is
// stored only for connected sends, as an unconnected socket may change destination with each
// packet.
struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst,
					 bool connected)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *dst = sk_dst_check(sk, np ? np->route_cookie : 0);

	dst = ip6_sk_dst_check(sk, dst, fl6);
	if (dst)
		return dst;
	dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_dst);
	if (connected && !IS_ERR(dst))
		ip6_sk_dst_store(sk, dst, fl6);
	return dst;
}
EXPORT_SYMBOL(ip6_sk_dst_lookup_flow);

struct dst_entry *ip6_dst_lookup_tunnel(struct sk_buff *skb, struct net_device *dev, struct net_namespace *net,
					struct socket *sock, struct in6_addr *saddr,
					const struct ip_tunnel_info *info, u8 protocol, bool use_cache)
{
	// Finds the outer route of a tunnel packet and writes the source address to use into saddr. On
	// success the caller owns a reference to the route.
	struct dst_entry *dst = nullptr;
	struct dst_cache *dst_cache = use_cache ? (struct dst_cache *)&info->dst_cache : nullptr;
	struct flowi6 fl6;

	if (dst_cache) {
		dst = dst_cache_get_ip6(dst_cache, saddr);
		if (dst)
			return dst;
	}
	memset(&fl6, 0, sizeof(fl6));
	fl6.common.mark = skb->mark;
	fl6.common.proto = protocol;
	fl6.daddr = info->key.u.ipv6.dst;
	fl6.saddr = info->key.u.ipv6.src;
	// The traffic class sits above the 20 label bits: tos 0x20 becomes 0x02000000 before
	// conversion to network order, and the label is then merged in.
	fl6.flowlabel = htonl(((u32)info->key.tos << 20)) | info->key.label;

	dst = ipv6_stub->ipv6_dst_lookup_flow(net, sock ? sock->sk : nullptr, &fl6, nullptr);
	if (IS_ERR(dst))
		return (struct dst_entry *)ERR_PTR(-ENETUNREACH);
	// A route that leaves through the tunnel device itself would encapsulate the packet again and
	// again. This test comes before the cache is filled, so such a route is never stored there.
	if (dst->dev == dev) {
		dst_release(dst);
		return (struct dst_entry *)ERR_PTR(-ELOOP);
	}
	if (dst_cache)
		dst_cache_set_ip6(dst_cache, dst, &fl6.saddr);
	*saddr = fl6.saddr;
	return dst;
}
EXPORT_SYMBOL(ip6_dst_lookup_tunnel);

/* ---- Datagram building, fragmentation and forwarding ---- */

#include <net/icmpv6.h>
#include <net/ipv6_frag.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_stats.h>
#include <net/ip6_route.h>
#include <net/if_inet6.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/dst.h>
#include <net/gso.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/lwtunnel.h>
#include <net/xfrm.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/module.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/rcupdate.h>
#include <net/datagram.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

#define IP6_ETHERTYPE 0x86DD
#define IP6_PMTUDISC_DO 2
#define IP6_PMTUDISC_PROBE 3
#define IP6_PMTUDISC_OMIT 5

static struct inet6_dev *ip6_route_idev(const struct dst_entry *dst)
{
	return dst ? ((const struct rt6_info *)dst)->rt6i_idev : nullptr;
}


static int ip6_sk_pmtu_mode(const struct sock *sk)
{
	const struct ipv6_pinfo *np = sk && sk_fullsock(sk) ? inet6_sk(sk) : nullptr;

	return np ? np->pmtu_mode : IPV6_PMTUDISC_WANT;
}

// Sockets that let the network fragment build packets up to the largest size.
static bool ip6_sk_ignore_df(const struct sock *sk)
{
	int mode = ip6_sk_pmtu_mode(sk);

	// OMIT is numerically above DO and therefore needs its own test: modes 0, 1 and 5 pass, while
	// 2, 3 and 4 do not.
	return mode < IP6_PMTUDISC_DO || mode == IP6_PMTUDISC_OMIT;
}

// The MTU a locally sent packet is cut to: probing sockets use the device's.
static unsigned int ip6_skb_path_mtu(const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (skb->sk && ip6_sk_pmtu_mode(skb->sk) >= IP6_PMTUDISC_PROBE)
		return rt6_tunnel_headroom_cut(dst->lwt, READ_ONCE(dst->dev->mtu));
	return ip6_route_mtu(dst);
}

/* ---- Fragmentation ---- */

static unsigned int ip6_skb_pagelen(const struct sk_buff *skb)
{
	unsigned int len = skb_headlen(skb);

	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	return len;
}

// What every fragment takes over from the whole packet.
static void ip6_copy_metadata(struct sk_buff *to, const struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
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
	// The conntrack pointer was copied above, and each fragment drops a reference when it is
	// freed, so each one needs its own.
	nf_conntrack_get(skb_nfct(from));
	to->nf_trace = from->nf_trace;
	skb_ext_copy(to, from);
}

static void ip6_frag_set_tstamp(struct sk_buff *skb, s64 tstamp, bool mono)
{
	skb->tstamp = tstamp;
	// The delivery-time mark has a meaning only with a stamp, so a zero stamp clears it.
	skb->mono_delivery_time = tstamp && mono;
}

int ip6_fraglist_init(struct sk_buff *skb, unsigned int hlen, u8 *prevhdr, u8 nexthdr, __be32 frag_id,
		      struct ip6_fraglist_iter *iter)
{
	*prevhdr = NEXTHDR_FRAGMENT;
	// The next-header byte was changed to Fragment before this copy is taken, so the saved header
	// is a template that already fits every later fragment.
	iter->tmp_hdr = (struct ipv6_header *)kmemdup(skb_network_header(skb), hlen, GFP_ATOMIC);
	if (!iter->tmp_hdr)
		return -ENOMEM;
	// The list moves to the iterator, and the head becomes a packet of its own with only its own
	// data.
	iter->frag = skb_shinfo(skb)->frag_list;
	skb_shinfo(skb)->frag_list = nullptr;
	iter->offset = 0;
	iter->hlen = hlen;
	iter->frag_id = frag_id;
	iter->nexthdr = nexthdr;

	// The Fragment header goes between the unfragmentable part and the data.
	skb_pull(skb, hlen);
	struct frag6_hdr *fh = (struct frag6_hdr *)skb_push(skb, sizeof(struct frag6_hdr));
	skb_push(skb, hlen);
	skb_reset_network_header(skb);
	// The header now starts 8 bytes earlier and overlaps its old place, so it is written back from
	// the saved copy.
	memcpy(skb_network_header(skb), iter->tmp_hdr, hlen);
	fh->nexthdr = nexthdr;
	fh->reserved = 0;
	// The first fragment has offset 0 and always more to follow, since this path is entered only
	// with a nonempty list.
	fh->frag_off = htons(IP6_FRAG_MORE);
	fh->identification = frag_id;

	unsigned int first_len = ip6_skb_pagelen(skb);
	// data_len must be set before len: skb_headlen is derived from the two old values and would be
	// wrong after len changes.
	skb->data_len = first_len - skb_headlen(skb);
	skb->len = first_len;
	ipv6_hdr(skb)->payload_len = htons((u16)(first_len - sizeof(struct ipv6_header)));
	return 0;
}
EXPORT_SYMBOL(ip6_fraglist_init);

// Turns the next list member into a fragment while skb, the one before it, is still at hand: its
// length gives the new offset and its metadata is copied over.
void ip6_fraglist_prepare(struct sk_buff *skb, struct ip6_fraglist_iter *iter)
{
	struct sk_buff *frag = iter->frag;
	unsigned int hlen = iter->hlen;

	frag->ip_summed = CSUM_NONE;
	skb_reset_transport_header(frag);
	struct frag6_hdr *fh = (struct frag6_hdr *)skb_push(frag, sizeof(struct frag6_hdr));
	skb_push(frag, hlen);
	skb_reset_network_header(frag);
	memcpy(skb_network_header(frag), iter->tmp_hdr, hlen);
	// The offset grows by the payload of the previous fragment. With a 40-byte header and a length
	// of 1496, that is 1496 - 40 - 8 = 1448.
	iter->offset += (int)(skb->len - hlen - sizeof(struct frag6_hdr));
	fh->nexthdr = iter->nexthdr;
	fh->reserved = 0;
	// The field counts units of 8 bytes above three low flag bits, so a byte offset that is a
	// multiple of 8 can be stored directly and the more flag ORed in.
	fh->frag_off = htons((u16)iter->offset);
	if (frag->next)
		fh->frag_off |= htons(IP6_FRAG_MORE);
	fh->identification = iter->frag_id;
	ipv6_hdr(frag)->payload_len = htons((u16)(frag->len - sizeof(struct ipv6_header)));
	ip6_copy_metadata(frag, skb);
}
EXPORT_SYMBOL(ip6_fraglist_prepare);

// Sets up the copying path. Here mtu is the payload allowed per fragment, with the headers already
// taken off; ptr is the read position in the packet, and offset is the position in the
// fragmentable data.
void ip6_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom,
		   int hdr_room, u8 *prevhdr, u8 nexthdr, __be32 frag_id, struct ip6_frag_state *state)
{
	state->prevhdr = prevhdr;
	state->nexthdr = nexthdr;
	state->frag_id = frag_id;
	state->hlen = hlen;
	state->mtu = mtu;
	state->left = skb->len - hlen;
	state->ptr = (int)hlen;
	state->hroom = hdr_room;
	state->troom = needed_tailroom;
	state->offset = 0;
}
EXPORT_SYMBOL(ip6_frag_init);

// Builds one new fragment by copying and advances the state. With 3000 bytes left and room for
// 1452, the pieces are 1448, 1448 and 104 bytes at offsets 0, 1448 and 2896.
struct sk_buff *ip6_frag_next(struct sk_buff *skb, struct ip6_frag_state *state)
{
	unsigned int len = state->left;

	if (len > state->mtu)
		len = state->mtu;
	// Only the last piece may end off an 8-byte boundary.
	if (len < state->left)
		len &= ~7u;

	struct sk_buff *frag = alloc_skb(len + state->hlen + sizeof(struct frag6_hdr) + (unsigned int)state->hroom +
					 (unsigned int)state->troom, GFP_ATOMIC);
	if (!frag)
		return (struct sk_buff *)ERR_PTR(-ENOMEM);
	ip6_copy_metadata(frag, skb);
	skb_reserve(frag, state->hroom);
	skb_put(frag, len + state->hlen + sizeof(struct frag6_hdr));
	skb_reset_network_header(frag);
	struct frag6_hdr *fh = (struct frag6_hdr *)(skb_network_header(frag) + state->hlen);
	frag->transport_header = (u16)(frag->network_header + state->hlen + sizeof(struct frag6_hdr));
	// Charging the fragment to the sending socket keeps copies in flight counted against its send
	// memory.
	if (skb->sk)
		skb_set_owner_w(frag, skb->sk);

	memcpy(skb_network_header(frag), skb_network_header(skb), state->hlen);
	// The position of prevhdr is carried over to the copied header, so the original packet stays
	// unchanged for the next rounds.
	skb_network_header(frag)[state->prevhdr - skb_network_header(skb)] = NEXTHDR_FRAGMENT;
	fh->nexthdr = state->nexthdr;
	fh->reserved = 0;
	fh->identification = state->frag_id;
	// Position and length always lie inside the packet.
	BUG_ON(skb_copy_bits(skb, state->ptr, skb_transport_header(frag), (int)len));
	state->left -= len;

	fh->frag_off = htons((u16)state->offset);
	// left was already reduced by this piece, so the flag is missing only on the last fragment.
	if (state->left > 0)
		fh->frag_off |= htons(IP6_FRAG_MORE);
	ipv6_hdr(frag)->payload_len = htons((u16)(frag->len - sizeof(struct ipv6_header)));
	state->ptr += (int)len;
	state->offset += (int)len;
	return frag;
}
EXPORT_SYMBOL(ip6_frag_next);

// Whether the chain can leave as it is, one fragment per buffer. Members
// are charged to the packet's socket on the way and uncharged again when
// one of them does not qualify.
static bool ip6_fraglist_fits(struct sk_buff *skb, unsigned int hlen, unsigned int mtu, unsigned int hroom)
{
	unsigned int first_len = ip6_skb_pagelen(skb);

	// The head is rewritten in place, so it must not be cloned and needs room for 8 more bytes.
	// Its payload must fit and end on an 8-byte boundary, because other fragments follow it.
	if (first_len - hlen > mtu || ((first_len - hlen) & 7) || skb_cloned(skb) ||
	    skb_headroom(skb) < hroom + sizeof(struct frag6_hdr))
		return false;

	struct sk_buff *frag;
	for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
		// A member with an owner of its own is not ours to re-charge.
		if (frag->len > mtu || ((frag->len & 7) && frag->next) ||
		    skb_headroom(frag) < hlen + hroom + sizeof(struct frag6_hdr) || skb_shared(frag) || frag->sk)
			goto slow_path_clean;
		if (skb->sk) {
			frag->sk = skb->sk;
			frag->destructor = sock_wfree;
		}
		// The head's truesize includes its members. Now that each member carries its own charge,
		// the share is taken off so it is not counted twice.
		skb->truesize -= frag->truesize;
	}
	return true;

slow_path_clean:
	// Only the members before the failing one were changed, so the walk stops there and gives
	// their charge back to the head.
	for (struct sk_buff *frag2 = skb_shinfo(skb)->frag_list; frag2 != frag; frag2 = frag2->next) {
		if (skb->sk) {
			frag2->sk = nullptr;
			frag2->destructor = nullptr;
		}
		skb->truesize += frag2->truesize;
	}
	return false;
}

// Cuts a packet into fragments and passes each to output. A fitting buffer list is sent in place
// without copying; everything else is copied piece by piece. The packet is consumed on success and
// on failure.
int ip6_fragment(struct net_namespace *net, struct sock *sk, struct sk_buff *skb, ip6_output_fn output)
{
	struct rt6_info *rt = (struct rt6_info *)skb_dst(skb);
	const struct ipv6_pinfo *np = skb->sk && sk_fullsock(skb->sk) ? inet6_sk(skb->sk) : nullptr;
	s64 tstamp = skb->tstamp;
	bool mono = skb->mono_delivery_time;
	struct ip6_frag_state state;
	unsigned int mtu, hlen, nexthdr_offset;
	u8 *prevhdr, nexthdr;
	__be32 frag_id;
	int hroom, err;

	err = ip6_find_1stfragopt(skb, &prevhdr);
	if (err < 0)
		goto fail;
	// A nonnegative result is the length of the headers that every fragment repeats. prevhdr
	// points at the next-header byte that will name the Fragment header.
	hlen = (unsigned int)err;
	nexthdr = *prevhdr;
	nexthdr_offset = (unsigned int)(prevhdr - skb_network_header(skb));

	mtu = ip6_skb_path_mtu(skb);
	// Too big unless the sender let the network fragment, or reassembled pieces were already larger.
	if (!skb->ignore_df && skb->len > mtu)
		goto fail_toobig;
	if (IP6CB(skb)->frag_max_size) {
		if (IP6CB(skb)->frag_max_size > mtu)
			goto fail_toobig;
		// Fragments no larger than those received, and never under the minimum MTU.
		mtu = IP6CB(skb)->frag_max_size;
		if (mtu < IPV6_MIN_MTU)
			mtu = IPV6_MIN_MTU;
	}
	if (np && np->frag_mtu && np->frag_mtu < mtu)
		mtu = np->frag_mtu;
	// Each fragment must carry at least 8 payload bytes. With less, ip6_frag_next would round the
	// length down to 0 and the loop would never finish. With a plain 40-byte header the least MTU
	// is 56.
	if (mtu < hlen + sizeof(struct frag6_hdr) + 8)
		goto fail_toobig;
	mtu -= hlen + sizeof(struct frag6_hdr);

	frag_id = ipv6_select_ident(net, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);

	// The checksum covers the whole payload, which no single fragment contains, so it has to be
	// completed before cutting.
	if (skb->ip_summed == CSUM_PARTIAL) {
		err = skb_checksum_help(skb);
		if (err)
			goto fail;
	}
	// Completing the sum may have moved the head.
	prevhdr = skb_network_header(skb) + nexthdr_offset;
	hroom = (int)LL_RESERVED_SPACE(rt->dst.dev);

	// The list is reusable only if each buffer already has the shape of a fragment. If not,
	// nothing has been changed and the copying path below takes the packet.
	if (skb_has_frag_list(skb) && ip6_fraglist_fits(skb, hlen, mtu, (unsigned int)hroom)) {
		struct ip6_fraglist_iter iter;

		err = ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, frag_id, &iter);
		if (err < 0) {
			// The members' charge goes back to the head for the release below.
			for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
				// The head frees its whole list, so members that kept the socket as owner would
				// return a charge that is being restored to the head here.
				if (skb->sk) {
					frag->sk = nullptr;
					frag->destructor = nullptr;
				}
				skb->truesize += frag->truesize;
			}
			goto fail;
		}
		for (;;) {
			// The next fragment's header is ready before this one leaves.
			if (iter.frag)
				ip6_fraglist_prepare(skb, &iter);
			ip6_frag_set_tstamp(skb, tstamp, mono);
			err = output(net, sk, skb);
			if (!err)
				ip6_stats_inc(net, ip6_route_idev(&rt->dst), ipv6_mib::FragCreates);
			if (err || !iter.frag)
				break;
			// Step to the prepared fragment: its successor is read first, then the link is cut so
			// that output sees a single packet.
			skb = iter.frag;
			iter.frag = skb->next;
			skb_mark_not_on_list(skb);
		}
		kfree(iter.tmp_hdr);
		if (!err) {
			ip6_stats_inc(net, ip6_route_idev(&rt->dst), ipv6_mib::FragOKs);
			return 0;
		}
		// Fragments already sent are gone. Those still waiting on the iterator belong to no packet
		// any more and must be freed here.
		kfree_skb_list(iter.frag);
		ip6_stats_inc(net, ip6_route_idev(&rt->dst), ipv6_mib::FragFails);
		return err;
	}

	ip6_frag_init(skb, hlen, mtu, rt->dst.dev->extra_tailroom, hroom, prevhdr, nexthdr, frag_id, &state);
	while (state.left > 0) {
		struct sk_buff *frag = ip6_frag_next(skb, &state);

		if (IS_ERR(frag)) {
			err = (int)PTR_ERR(frag);
			goto fail;
		}
		ip6_frag_set_tstamp(frag, tstamp, mono);
		err = output(net, sk, frag);
		// One failed fragment makes the datagram useless to the receiver, so the rest is not built
		// and the original is freed.
		if (err)
			goto fail;
		ip6_stats_inc(net, ip6_route_idev(skb_dst(skb)), ipv6_mib::FragCreates);
	}
	ip6_stats_inc(net, ip6_route_idev(skb_dst(skb)), ipv6_mib::FragOKs);
	consume_skb(skb);
	return 0;

fail_toobig:
	// Every packet on such a route needs a Fragment header, so GSO is switched off for the socket
	// and its later packets are built at a size that can be cut.
	if (skb->sk && ip6_route_allfrag(skb_dst(skb))) {
		skb->sk->sk_gso_disabled = 1;
		skb->sk->sk_route_caps &= ~NETDEV_FEAT_GSO_MASK;
	}
	icmp6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu, nullptr, IP6CB(skb));
	err = -EMSGSIZE;
fail:
	ip6_stats_inc(net, ip6_route_idev(skb_dst(skb)), ipv6_mib::FragFails);
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(ip6_fragment);

/* ---- Corked datagram building ---- */

static void ip6_icmp6_out_count(struct net_namespace *net, struct inet6_dev *idev, u8 type)
{
	// Types sent are counted in the slots from 256 up: type 128 goes to slot 384. The device
	// counters are optional, while the namespace counters are updated each time.
	if (idev && idev->stats.icmpv6msgdev)
		snmp_add(&((struct icmpv6msg_mib_device *)idev->stats.icmpv6msgdev)->mibs[256 + type], 1);
	snmp_add(&net->ipv6.mib6.icmp6msg.mibs[256 + type], 1);
	if (idev && idev->stats.icmpv6dev)
		snmp_add(&((struct icmpv6_mib_device *)idev->stats.icmpv6dev)->mibs[(int)icmpv6_mib::OutMsgs], 1);
	snmp_add(&net->ipv6.mib6.icmp6.mibs[(int)icmpv6_mib::OutMsgs], 1);
}

// The length comes from the option header itself. Null in gives null out, so callers test the
// source too in order to tell a missing option from a failed allocation.
static void *ip6_opt_dup(const void *src, gfp_t gfp)
{
	const struct ipv6_opt_hdr *h = (const struct ipv6_opt_hdr *)src;

	return h ? kmemdup(h, (size_t)ipv6_optlen(h), gfp) : nullptr;
}

// Can run after a partly finished setup and more than once: the option block was zeroed when
// allocated, and each pointer is cleared after its release.
void ip6_cork_release(struct inet_cork_full *cork, struct inet6_cork *v6_cork)
{
	if (v6_cork->opt) {
		struct ipv6_txoptions *opt = v6_cork->opt;

		kfree(opt->dst0opt);
		kfree(opt->dst1opt);
		kfree(opt->hopopt);
		kfree(opt->srcrt);
		kfree(opt);
		v6_cork->opt = nullptr;
	}
	if (cork->base.dst) {
		dst_release(cork->base.dst);
		cork->base.dst = nullptr;
	}
	cork->base.flags &= ~IPCORK_ALLFRAG;
}

int ip6_setup_cork(struct sock *sk, struct inet_cork_full *cork, struct inet6_cork *v6_cork,
		   struct ipcm6_cookie *ipc6, struct rt6_info *rt)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_txoptions *opt = ipc6->opt;
	unsigned int mtu;

	// Takes over the caller's route reference before anything can fail, so that ip6_cork_release
	// drops it whatever error follows.
	cork->base.dst = &rt->dst;
	if (opt) {
		// Options left over from an earlier cork would be overwritten and lost, so a cork that
		// still has some is refused.
		if (WARN_ON(v6_cork->opt))
			return -EINVAL;
		struct ipv6_txoptions *nopt =
			(struct ipv6_txoptions *)kzalloc(sizeof(struct ipv6_txoptions), sk->sk_allocation);
		if (!nopt)
			return -ENOBUFS;
		// The block is attached to the cork before its parts are copied, so a failure halfway
		// leaves everything reachable for ip6_cork_release.
		v6_cork->opt = nopt;
		nopt->tot_len = sizeof(struct ipv6_txoptions);
		nopt->opt_flen = opt->opt_flen;
		nopt->opt_nflen = opt->opt_nflen;
		nopt->dst0opt = (struct ipv6_opt_hdr *)ip6_opt_dup(opt->dst0opt, sk->sk_allocation);
		if (opt->dst0opt && !nopt->dst0opt)
			return -ENOBUFS;
		nopt->dst1opt = (struct ipv6_opt_hdr *)ip6_opt_dup(opt->dst1opt, sk->sk_allocation);
		if (opt->dst1opt && !nopt->dst1opt)
			return -ENOBUFS;
		nopt->hopopt = (struct ipv6_opt_hdr *)ip6_opt_dup(opt->hopopt, sk->sk_allocation);
		if (opt->hopopt && !nopt->hopopt)
			return -ENOBUFS;
		nopt->srcrt = (struct ipv6_rt_hdr *)ip6_opt_dup(opt->srcrt, sk->sk_allocation);
		if (opt->srcrt && !nopt->srcrt)
			return -ENOBUFS;
	}
	v6_cork->hop_limit = (u8)ipc6->hlimit;
	v6_cork->tclass = (u8)ipc6->tclass;

	// Probing sockets build for the device; the others for the path: past the transforms of a
	// bundle, whose headers the first buffer leaves room for, unless the bundle tunnels.
	if (np && np->pmtu_mode >= IP6_PMTUDISC_PROBE)
		mtu = READ_ONCE(rt->dst.dev->mtu);
	else if (rt->dst.flags & DST_XFRM_TUNNEL)
		mtu = ip6_route_mtu(&rt->dst);
	else
		mtu = ip6_route_mtu(xfrm_dst_path(&rt->dst));
	// The socket's own fragment limit can only lower the size; zero means it is not set.
	if (np && np->frag_mtu && np->frag_mtu < mtu)
		mtu = np->frag_mtu;
	cork->base.fragsize = mtu;
	cork->base.gso_size = ipc6->gso_size;
	cork->base.tx_flags = 0;
	__sock_tx_timestamp((u16)ipc6->tsflags, &cork->base.tx_flags);
	if (sock_flag(sk, SK_FLAG_WIFI_STATUS))
		cork->base.tx_flags |= 0x10;
	cork->base.mark = ipc6->mark;
	if (ip6_route_allfrag(&rt->dst))
		cork->base.flags |= IPCORK_ALLFRAG;
	cork->base.length = 0;
	cork->base.transmit_time = ipc6->transmit_time;
	return 0;
}

int __ip6_append_data(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork_full,
		      struct inet6_cork *v6_cork, struct page_fragment *pfrag, ip6_getfrag_t getfrag, void *from,
		      size_t length_arg, int transhdrlen, unsigned int flags, struct ipcm6_cookie *ipc6)
{
	// Spreads the data over a queue of buffers, each shaped as one fragment, and continues in the
	// tail buffer if there is one. The first transhdrlen bytes of length_arg are only reserved;
	// getfrag fills in the payload after them.
	struct inet_cork *cork = &cork_full->base;
	struct flowi6 *fl6 = &cork_full->fl.u.ip6;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff *skb = skb_peek_tail(queue), *skb_prev = nullptr;
	struct ipv6_txoptions *opt = v6_cork->opt;
	struct rt6_info *rt = (struct rt6_info *)cork->dst;
	struct net_device *dev = rt->dst.dev;
	bool sg = dev->features & NETDEV_FEAT_TX_SG;
	struct ubuf_info *uarg = nullptr;
	bool paged, zc = false, extra_uref = false;
	unsigned int wmem_alloc_delta = 0;
	int length = (int)length_arg;
	int exthdrlen = 0, dst_exthdrlen = 0;
	int hh_len, fragheaderlen, headersize, mtu, orig_mtu, maxfraglen, maxnonfragsize;
	int csummode = CSUM_NONE;
	int offset = 0, err = 0;
	u32 tskey = 0;

	// Only the first buffer of a datagram needs room for the fragmentable extension headers and
	// the transform headers.
	if (!skb) {
		exthdrlen = opt ? opt->opt_flen : 0;
		dst_exthdrlen = rt->dst.header_len - rt->filter_header_len;
	}
	paged = !!cork->gso_size;
	// A GSO datagram is built as one large packet and cut into segments later, so the path's
	// fragment size does not limit the buffer.
	mtu = cork->gso_size ? (int)IP6_GSO_MAX_MTU : (int)cork->fragsize;
	orig_mtu = mtu;

	// The key is the counter's value before this send, so the first send with the option after a
	// reset to zero gets key 0.
	if ((cork->tx_flags & (SKB_TSTAMP_HW | SKB_TSTAMP_SW | SKB_TSTAMP_SCHED)) &&
	    (READ_ONCE(sk->sk_tsflags) & SK_TS_OPT_ID))
		tskey = (u32)atomic_inc_return(&sk->sk_tskey) - 1;

	hh_len = (int)LL_RESERVED_SPACE(dev);
	// fragheaderlen is what each fragment repeats, while headersize is the full header chain that
	// only the first one carries.
	fragheaderlen = (int)sizeof(struct ipv6_header) + rt->filter_header_len + (opt ? opt->opt_nflen : 0);
	headersize = (int)sizeof(struct ipv6_header) + (opt ? opt->opt_flen + opt->opt_nflen : 0) +
		     ((cork->flags & IPCORK_ALLFRAG) ? (int)sizeof(struct frag6_hdr) : 0) + rt->filter_header_len;

	// Each fragment carries its own Fragment header: the data of one ends 8 bytes early.
	if (mtu <= fragheaderlen || ((mtu - fragheaderlen) & ~7) + fragheaderlen <= (int)sizeof(struct frag6_hdr))
		goto emsgsize;
	// With MTU 1500 and a 40-byte header: 1460 rounds down to 1456, plus 40 minus 8 gives 1488.
	// The fragment then carries 1448 bytes and is 1496 long once the Fragment header is added.
	maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - (int)sizeof(struct frag6_hdr);
	// The whole header chain must fit the first fragment.
	if (headersize + transhdrlen > mtu)
		goto emsgsize;

	// A positive dontfrag comes with the message and forbids fragmenting; a negative one means
	// unset, so the socket's setting decides. The allowed size is also reported to the socket.
	if (cork->length + length > mtu - headersize &&
	    (ipc6->dontfrag > 0 || (ipc6->dontfrag < 0 && np && np->no_frag)) &&
	    (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_ICMPV6 || sk->sk_protocol == IPPROTO_RAW)) {
		ipv6_local_rxpmtu(sk, fl6, (u32)(mtu - headersize + (int)sizeof(struct ipv6_header)));
		goto emsgsize;
	}

	// Where the network may fragment, only the largest packet size limits the datagram; otherwise
	// it must fit the MTU.
	maxnonfragsize = ip6_sk_ignore_df(sk) ? (int)IP6_GSO_MAX_MTU : mtu;
	if (cork->length + length > maxnonfragsize - headersize) {
emsgsize:
		int pmtu = mtu - headersize + (int)sizeof(struct ipv6_header);

		// Large extension headers can push the computed size below zero, in which case 0 is
		// reported.
		ipv6_local_error(sk, EMSGSIZE, fl6, pmtu > 0 ? (u32)pmtu : 0);
		return -EMSGSIZE;
	}

	// The device completes the sum only of a UDP datagram that leaves whole and bare.
	if (transhdrlen && sk->sk_protocol == IPPROTO_UDP && headersize == (int)sizeof(struct ipv6_header) &&
	    length <= mtu - headersize && (!(flags & MSG_MORE) || cork->gso_size) &&
	    (dev->features & (NETDEV_FEAT_TX_CSUM_GENERIC | NETDEV_FEAT_TX_CSUM_IPV6)))
		csummode = CSUM_PARTIAL;

	if ((flags & MSG_ZEROCOPY) && length) {
		struct msghdr *msg = (struct msghdr *)from;

		struct ubuf_info *tail_uarg = skb ? skb_zcopy(skb) : nullptr;

		if (getfrag == ip_generic_getfrag && msg->msg_ubuf) {
			// All data of one buffer must report to the same completion record, so a second record
			// on the same tail is refused.
			if (tail_uarg && msg->msg_ubuf != tail_uarg)
				return -EINVAL;
			// Only a device that gathers can take user pages; the rest is copied.
			if (sg && csummode == CSUM_PARTIAL) {
				paged = true;
				zc = true;
				uarg = msg->msg_ubuf;
			}
		} else if (sock_flag(sk, SK_FLAG_ZEROCOPY)) {
			uarg = msg_zerocopy_realloc(sk, (size_t)length, tail_uarg);
			if (!uarg)
				return -ENOBUFS;
			extra_uref = !tail_uarg;
			if (sg && csummode == CSUM_PARTIAL) {
				paged = true;
				zc = true;
			} else {
				uarg_to_msgzc(uarg)->zerocopy = 0;
				skb_zcopy_attach(skb, uarg);
			}
		}
	} else if ((flags & MSG_SPLICE_PAGES) && length) {
		if (inet_test_bit(INET_FLAGS_HDRINCL, sk))
			return -EPERM;
		if (sg && getfrag == ip_generic_getfrag)
			paged = true;
		else
			flags &= ~MSG_SPLICE_PAGES;
	}

	// The full length is added up front because the loop chooses buffer sizes from the final
	// total. The error path takes back the part that was not copied.
	cork->length += length;

	while (length > 0) {
		int copy;

		if (!skb)
			goto alloc_new_skb;
		copy = ((cork->length <= mtu && !(cork->flags & IPCORK_ALLFRAG)) ? mtu : maxfraglen) - (int)skb->len;
		// If the rest does not fit, this buffer will not be the last and must stop at maxfraglen.
		// With MTU 1500 and 1490 bytes present, 5 more fit, but 40 more give 1488 - 1490 = -2 and
		// a new buffer is started.
		if (copy < length)
			copy = maxfraglen - (int)skb->len;

		if (copy <= 0) {
			int fraggap, datalen, fraglen, pagedlen, alloc_extra;
			unsigned int alloclen;
			char *data;

alloc_new_skb:
			skb_prev = skb;
			// Bytes beyond the 8-byte boundary of the previous buffer move to the new one: with
			// 1490 bytes and a maxfraglen of 1488, the gap is 2.
			fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;
			if (fraggap < 0)
				fraggap = 0;
			// The first buffer of a send leaves room for the transform header; the later ones use all.
			mtu = skb_prev ? orig_mtu : orig_mtu - rt->dst.header_len;
			maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - (int)sizeof(struct frag6_hdr);

			datalen = length + fraggap;
			// If the remainder does not fit one buffer, this one is filled only up to the fragment
			// boundary, less the room a transform trailer needs.
			if (datalen > ((cork->length <= mtu && !(cork->flags & IPCORK_ALLFRAG)) ? mtu : maxfraglen) -
					      fragheaderlen)
				datalen = maxfraglen - fragheaderlen - rt->dst.trailer_len;
			fraglen = datalen + fragheaderlen;
			pagedlen = 0;
			alloc_extra = hh_len + (int)sizeof(struct frag6_hdr) + dst_exthdrlen + rt->dst.trailer_len;
			// A buffer that is not the last counts the trailer room as data.
			if (datalen != length + fraggap)
				datalen += rt->dst.trailer_len;

			// When more data is announced and the device cannot gather pages, a full-MTU buffer is
			// allocated now so that later appends find tail room.
			if ((flags & MSG_MORE) && !sg)
				alloclen = (unsigned int)mtu;
			else if (!paged && (fraglen + alloc_extra < IP6_APPEND_MAX_LINEAR || !sg))
				alloclen = (unsigned int)fraglen;
			else {
				// Only the headers go into the linear part; the payload is added as pages in later
				// rounds of the loop.
				alloclen = (unsigned int)(fragheaderlen + transhdrlen);
				pagedlen = datalen - transhdrlen;
			}
			alloclen += (unsigned int)alloc_extra;

			fraglen = datalen + fragheaderlen;
			copy = datalen - transhdrlen - fraggap - pagedlen;
			if (copy < 0 && !(flags & MSG_SPLICE_PAGES)) {
				err = -EINVAL;
				goto error;
			}
			// The first buffer may wait for send memory. Later ones do not wait and fail once
			// twice the send buffer is in use, with wmem_alloc_delta standing for buffers of this
			// call that are not charged yet.
			if (transhdrlen) {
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

			skb->protocol = htons(IP6_ETHERTYPE);
			skb->ip_summed = (u8)csummode;
			skb->csum = 0;
			// Link, Fragment and transform headers are added later, so their room is left free in
			// front and the data need not move.
			skb_reserve(skb, hh_len + (int)sizeof(struct frag6_hdr) + dst_exthdrlen);
			data = (char *)skb_put(skb, (unsigned int)(fraglen - pagedlen));
			// The network header is placed past the extension room, so with 16 bytes of
			// fragmentable options it starts 16 bytes into the data. __ip6_make_skb pulls those
			// bytes off again.
			skb_set_network_header(skb, exthdrlen);
			data += fragheaderlen;
			skb->transport_header = (u16)(skb->network_header + fragheaderlen);
			if (fraggap) {
				// The unaligned tail moves on, and its share of the sum with it.
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, (u8 *)data + transhdrlen, fraggap);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				data += fraggap;
				skb_trim(skb_prev, (unsigned int)maxfraglen);
			}
			if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			} else if ((flags & MSG_SPLICE_PAGES) && copy < 0) {
				copy = 0;
			}

			offset += copy;
			// The reserved transport header is part of length though nothing was copied for it, so
			// it is subtracted together with the payload, once.
			length -= copy + transhdrlen;
			transhdrlen = 0;
			exthdrlen = 0;
			dst_exthdrlen = 0;

			// Every buffer of the send reports to the record; copied data is not the user's to share.
			if (uarg && !skb_zcopy(skb)) {
				skb_zcopy_attach(skb, uarg);
				if (!zc)
					skb_shinfo(skb)->flags &= (u8)~SKB_ZC_USER_SHARED;
			}
			// Only the first buffer of a send carries its time-stamp requests.
			skb_shinfo(skb)->tx_flags = cork->tx_flags;
			cork->tx_flags = 0;
			skb_shinfo(skb)->tskey = tskey;
			tskey = 0;
			if ((flags & MSG_CONFIRM) && !skb_prev)
				skb->dst_pending_confirm = 1;
			// Buffers from plain alloc_skb have no owner yet. Their size is collected here and
			// charged to the socket in one step at the end.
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
		if (!sg && (unsigned int)skb_tailroom(skb) >= (unsigned int)copy) {
			unsigned int off = skb->len;

			if (getfrag(from, (char *)skb_put(skb, (unsigned int)copy), offset, copy, (int)off, skb) < 0) {
				// A failed copy may have written part of the data, so the buffer returns to its
				// previous length.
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
			// Fewer bytes than asked may be attached. The loop goes round again for the rest.
			copy = (int)n;
			wmem_alloc_delta += (unsigned int)copy;
		} else if (!zc) {
			int i = skb_shinfo(skb)->nr_frags;

			err = -ENOMEM;
			if (!sk_page_frag_refill(sk, pfrag))
				goto error;
			skb_zcopy_downgrade_managed(skb);
			// Data that directly follows the last page fragment extends it. Otherwise a new slot
			// is opened, which needs its own reference on the page.
			if (!skb_can_coalesce(skb, i, pfrag->page, pfrag->offset)) {
				err = -EMSGSIZE;
				if (i == SKB_MAX_FRAGS)
					goto error;
				__skb_fill_page_desc(skb, i, pfrag->page, pfrag->offset, 0);
				skb_shinfo(skb)->nr_frags = (u8)++i;
				get_page(pfrag->page);
			}
			// Only what is left in the current page chunk is copied; the next round refills it and
			// continues.
			if (copy > (int)pfrag->size - (int)pfrag->offset)
				copy = (int)pfrag->size - (int)pfrag->offset;
			if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, copy, (int)skb->len,
				    skb) < 0) {
				err = -EFAULT;
				goto error;
			}
			pfrag->offset = (u16)(pfrag->offset + copy);
			skb_shinfo(skb)->frags[i - 1].len += (u32)copy;
			skb->len += (unsigned int)copy;
			skb->data_len += (unsigned int)copy;
			skb->truesize += (unsigned int)copy;
			wmem_alloc_delta += (unsigned int)copy;
		} else {
			struct msghdr *msg = (struct msghdr *)from;
			unsigned int before = skb->len;

			err = __zerocopy_sg_from_iter(msg, sk, skb, &msg->msg_iter, (size_t)copy);
			if (err < 0)
				goto error;
			// Progress is measured by the growth of the buffer. Zero bytes count as an error, as
			// the loop could otherwise repeat without end.
			copy = (int)(skb->len - before);
			if (copy <= 0) {
				err = -EFAULT;
				goto error;
			}
			err = 0;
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
	cork->length -= length;
	ip6_stats_inc(sock_net(sk), rt->rt6i_idev, ipv6_mib::OutDiscards);
	// Buffers already on the queue give their charge back when freed, so it must be booked on this
	// path too.
	if (wmem_alloc_delta)
		refcount_add(wmem_alloc_delta, &sk->sk_wmem_alloc);
	return err;
}
EXPORT_SYMBOL(__ip6_append_data);

int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
		    struct ipcm6_cookie *ipc6, struct flowi6 *fl6, struct rt6_info *rt, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	int err;

	if (flags & MSG_PROBE)
		return 0;
	// Only the first call on an empty queue sets up the cork. Later calls add to the same
	// datagram, so their rt and fl6 are not used and no transport header is reserved again.
	if (skb_queue_empty(&sk->sk_write_queue)) {
		// The cork keeps the route, the flow and the extension headers until the push.
		if (!dst_hold_live(&rt->dst))
			return -EINVAL;
		err = ip6_setup_cork(sk, &inet->cork, &np->send_cork, ipc6, rt);
		if (err) {
			ip6_cork_release(&inet->cork, &np->send_cork);
			return err;
		}
		inet->cork.fl.u.ip6 = *fl6;
		int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
		// The fragmentable headers are added to both values, so room for them is reserved but no
		// payload is copied into it.
		length += (size_t)exthdrlen;
		transhdrlen += exthdrlen;
	} else {
		transhdrlen = 0;
	}
	// No task page fragment exists here: every socket copies into its own.
	return __ip6_append_data(sk, &sk->sk_write_queue, &inet->cork, &np->send_cork, &sk->sk_frag, getfrag, from,
				 length, transhdrlen, flags, ipc6);
}
EXPORT_SYMBOL(ip6_append_data);

struct sk_buff *__ip6_make_skb(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork,
			       struct inet6_cork *v6_cork)
{
	// Joins the queue into one packet, with the first buffer as head and the rest on its
	// frag_list, then writes the headers. The list keeps the shape that ip6_fragment can send
	// without copying.
	struct sk_buff *skb = __skb_dequeue(queue), *tmp_skb;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct ipv6_txoptions *opt = v6_cork->opt;
	struct rt6_info *rt = (struct rt6_info *)cork->base.dst;
	struct flowi6 *fl6 = &cork->fl.u.ip6;
	struct in6_addr *final_dst;
	unsigned char proto = fl6->common.proto;
	struct ipv6_header *hdr;

	if (!skb)
		goto out;
	{
		struct sk_buff **tail_skb = &skb_shinfo(skb)->frag_list;

		// From the extension-header room to the IPv6 header.
		if (skb->data < skb_network_header(skb))
			skb_pull(skb, (unsigned int)skb_network_offset(skb));
		while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
			// Every later buffer starts with unused header room of the same size as the head's. It
			// is cut off so that only payload is chained.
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

	skb->ignore_df = ip6_sk_ignore_df(sk);
	// The data start moves to the transport header, so the real headers can be pushed into the
	// room reserved in front of it.
	skb_pull(skb, (unsigned int)(skb->transport_header - skb->network_header));
	final_dst = &fl6->daddr;
	if (opt && opt->opt_flen)
		ipv6_push_frag_opts(skb, opt, &proto);
	if (opt && opt->opt_nflen)
		ipv6_push_unfrag_opts(skb, opt, &proto, &final_dst, &fl6->saddr);
	skb_push(skb, sizeof(struct ipv6_header));
	skb_reset_network_header(skb);
	hdr = ipv6_hdr(skb);
	hdr->vtc_flow = htonl(0x60000000U | (u32)v6_cork->tclass << 20) |
			ip6_make_flowlabel(net, skb, fl6->flowlabel, ip6_autoflowlabel(net, np), fl6);
	hdr->hop_limit = v6_cork->hop_limit;
	hdr->nexthdr = proto;
	hdr->saddr = fl6->saddr;
	// With a routing header, final_dst points at the first hop rather than at the destination in
	// the flow.
	hdr->daddr = *final_dst;

	skb->priority = sk->sk_priority;
	skb->mark = cork->base.mark;
	skb->tstamp = (s64)cork->base.transmit_time;
	skb_dst_set(skb, &rt->dst);
	// The route reference now belongs to the packet. Clearing the cork's pointer keeps the release
	// below from dropping it a second time.
	cork->base.dst = nullptr;
	cork->base.flags &= ~IPCORK_ALLFRAG;

	ip6_stats_inc(net, rt->rt6i_idev, ipv6_mib::OutRequests);
	if (proto == IPPROTO_ICMPV6) {
		// A raw sender that writes no header names its type in the flow.
		u8 icmp6_type;

		if (sk->sk_type == SOCK_RAW && !inet_test_bit(INET_FLAGS_HDRINCL, sk))
			icmp6_type = fl6_icmp_type(fl6);
		else
			icmp6_type = *skb_transport_header(skb);
		ip6_icmp6_out_count(net, rt->rt6i_idev, icmp6_type);
	}
out:
	// Runs for an empty queue as well, so a cork without data is cleared and null is returned.
	ip6_cork_release(cork, v6_cork);
	return skb;
}
EXPORT_SYMBOL(__ip6_make_skb);

int ip6_send_skb(struct sk_buff *skb)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct inet6_dev *idev = ip6_route_idev(skb_dst(skb));
	int err = ip6_local_out(net, skb->sk, skb);

	if (err) {
		// A congestion notice is no failure of this send.
		if (err > 0)
			err = err == 2 ? 0 : -ENOBUFS;
		if (err)
			ip6_stats_inc(net, idev, ipv6_mib::OutDiscards);
	}
	return err;
}
EXPORT_SYMBOL(ip6_send_skb);

int ip6_push_pending_frames(struct sock *sk)
{
	struct sk_buff *skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->send_cork);

	// Nothing was queued, so there is nothing to send and that is no error.
	if (!skb)
		return 0;
	return ip6_send_skb(skb);
}
EXPORT_SYMBOL(ip6_push_pending_frames);

void __ip6_flush_pending_frames(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork,
				struct inet6_cork *v6_cork)
{
	struct sk_buff *skb;

	// Drops all buffers not yet sent, then the cork with its route and options, so the next append
	// starts a new datagram.
	while ((skb = __skb_dequeue_tail(queue)) != nullptr) {
		if (skb_dst(skb))
			ip6_stats_inc(sock_net(sk), ip6_route_idev(skb_dst(skb)), ipv6_mib::OutDiscards);
		kfree_skb(skb);
	}
	ip6_cork_release(cork, v6_cork);
}

void ip6_flush_pending_frames(struct sock *sk)
{
	__ip6_flush_pending_frames(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->send_cork);
}
EXPORT_SYMBOL(ip6_flush_pending_frames);

struct sk_buff *ip6_make_skb(struct sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
			     struct ipcm6_cookie *ipc6, struct rt6_info *rt, unsigned int flags,
			     struct inet_cork_full *cork)
{
	// Builds a datagram in one call on a private queue, apart from data corked on the socket. The
	// caller fills in cork->fl beforehand and gives up its reference on rt on every path. The
	// result is a packet, null or an error pointer.
	struct inet6_cork v6_cork = {};
	struct sk_buff_head queue;
	int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
	int err;

	if (flags & MSG_PROBE) {
		dst_release(&rt->dst);
		return nullptr;
	}
	__skb_queue_head_init(&queue);
	// The flags are cleared because ip6_setup_cork only adds bits. The flow in the cork is left as
	// the caller set it.
	cork->base.flags = 0;
	cork->base.addr = 0;
	cork->base.opt = nullptr;
	err = ip6_setup_cork(sk, cork, &v6_cork, ipc6, rt);
	if (err) {
		ip6_cork_release(cork, &v6_cork);
		return (struct sk_buff *)ERR_PTR(err);
	}
	if (ipc6->dontfrag < 0)
		ipc6->dontfrag = inet6_sk(sk)->no_frag;

	err = __ip6_append_data(sk, &queue, cork, &v6_cork, &sk->sk_frag, getfrag, from, length + (size_t)exthdrlen,
				transhdrlen + exthdrlen, flags, ipc6);
	if (err) {
		// Unlike ip6_append_data, which leaves the queue to the socket, an error here must discard
		// the private queue and the cork before returning.
		__ip6_flush_pending_frames(sk, &queue, cork, &v6_cork);
		return (struct sk_buff *)ERR_PTR(err);
	}
	return __ip6_make_skb(sk, &queue, cork, &v6_cork);
}
EXPORT_SYMBOL(ip6_make_skb);

/* ---- Forwarding ---- */

struct ip6_ra_chain *ip6_ra_chain;
DEFINE_RWLOCK(ip6_ra_lock);

// Hands the packet to every router-alert socket that asked for its value: true when one took it.
static bool ip6_call_ra_chain(struct sk_buff *skb, int sel)
{
	struct sock *last = nullptr;

	read_lock(&ip6_ra_lock);
	for (struct ip6_ra_chain *ra = ip6_ra_chain; ra; ra = ra->next) {
		struct sock *sk = ra->sk;

		if (!sk || sk->skc_num != (unsigned short)IPPROTO_RAW || ra->sel != sel)
			continue;
		if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != skb->dev->ifindex)
			continue;
		if (inet6_sk(sk)->ra_isolate && !net_eq(sock_net(sk), dev_net(skb->dev)))
			continue;
		// The packet is handed out one socket late: each match gets a clone once a further match
		// is found, and the last one gets the original. With three matches two clones are made,
		// and a failed clone skips only that socket.
		if (last) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			if (skb2)
				rawv6_rcv(last, skb2);
		}
		last = sk;
	}
	if (last) {
		rawv6_rcv(last, skb);
		read_unlock(&ip6_ra_lock);
		return true;
	}
	read_unlock(&ip6_ra_lock);
	return false;
}

// 1: deliver locally (neighbour discovery for a proxied address), -1: drop, 0: forward.
static int ip6_forward_proxy_check(struct sk_buff *skb)
{
	struct ipv6_header *hdr = ipv6_hdr(skb);
	u8 nexthdr = hdr->nexthdr;
	__be16 frag_off;
	int offset;

	// The ICMPv6 header may follow extension headers. If the chain cannot be walked, the packet is
	// treated as ordinary traffic and forwarded.
	if (ipv6_ext_hdr(nexthdr)) {
		offset = ipv6_skip_exthdr(skb, (int)sizeof(struct ipv6_header), &nexthdr, &frag_off);
		if (offset < 0)
			return 0;
	} else {
		offset = (int)sizeof(struct ipv6_header);
	}

	if (nexthdr == IPPROTO_ICMPV6) {
		// The type byte has to be in the linear part before it is read.
		if (!skb_may_pull(skb, (unsigned int)(skb_network_header(skb) + offset + 1 - skb->data)))
			return 0;
		u8 type = skb_network_header(skb)[offset];

		// The five neighbour discovery types are consecutive, 133 to 137, so a range test covers
		// them.
		if (type >= NDISC_ROUTER_SOLICITATION && type <= NDISC_REDIRECT)
			return 1;
	}

	// A link-local destination can only be this link's: the proxy answers, the packet goes no further.
	if (ipv6_addr_type(&hdr->daddr) & IPV6_ADDR_LINKLOCAL) {
		struct dst_entry *dst = skb_dst(skb);

		if (dst->ops->link_failure)
			dst->ops->link_failure(skb);
		return -1;
	}
	return 0;
}

// Gives the MTU for forwarded packets. A locked route metric wins, otherwise the outgoing device's
// IPv6 MTU is used; a learned path MTU that is not locked is ignored. The result never falls below
// the IPv6 minimum of 1280: 1300 less 40 bytes of tunnel headroom still gives 1280.
static unsigned int ip6_dst_mtu_forward(const struct dst_entry *dst)
{
	unsigned int mtu;

	if ((dst_metric_raw(dst, RTAX_LOCK) & (1U << RTAX_MTU)) && dst_metric_raw(dst, RTAX_MTU)) {
		mtu = dst_metric_raw(dst, RTAX_MTU);
	} else {
		struct inet6_dev *idev;

		mtu = IPV6_MIN_MTU;
		rcu_read_lock();
		idev = __in6_dev_get(dst->dev);
		if (idev)
			mtu = (unsigned int)idev->cnf.mtu;
		rcu_read_unlock();
	}
	mtu = rt6_tunnel_headroom_cut(dst->lwt, mtu);
	return mtu < IPV6_MIN_MTU ? IPV6_MIN_MTU : mtu;
}

static bool ip6_pkt_too_big(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	// Reassembled from pieces larger than the next link takes: never sent on whole.
	if (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu)
		return true;
	if (skb->ignore_df)
		return false;
	// A GSO packet is judged by its segments, as it is cut before it reaches the link.
	if (skb_is_gso(skb) && skb_gso_validate_network_len(skb, mtu))
		return false;
	return true;
}

int ip6_forward_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	ip6_stats_inc(net, ip6_route_idev(dst), ipv6_mib::OutForwDatagrams);
	// Switch hardware already forwarded it at layer 3.
	if (skb->offload_l3_fwd_mark) {
		consume_skb(skb);
		return 0;
	}
	// A stamp not marked as a delivery time dates from reception. It is cleared so that the output
	// side does not take it for a time to send.
	if (!skb->mono_delivery_time)
		skb->tstamp = 0;
	return dst->output(net, sk, skb);
}

// Routes a received packet onwards: policy, router alert, hop limit, proxy and size checks come
// first, then the header is changed and the forward hook runs. The packet is consumed on every
// path.
int ip6_forward(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct ipv6_header *hdr = ipv6_hdr(skb);
	struct inet6_skb_parm *opt = IP6CB(skb);
	struct net_namespace *net = dev_net(dst->dev);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	struct ipv6_devconf *all = net->ipv6.devconf_all;
	struct inet6_dev *idev;
	struct net_device *in_dev;
	unsigned int mtu;
	int ret;

	rcu_read_lock();
	in_dev = dev_get_by_index_rcu(net, opt->iif);
	idev = in_dev ? __in6_dev_get(in_dev) : nullptr;
	rcu_read_unlock();

	if (!all || !READ_ONCE(all->forwarding))
		goto error;
	// Frames not addressed to this host at the link layer, such as link multicasts, are not
	// routed.
	if (skb->pkt_type != PKT_TYPE_HOST)
		goto drop;
	if (unlikely(skb->sk))
		goto drop;
	// Packets merged on receive with a segment size but no type cannot be split again for the next
	// link, so they are dropped with a warning.
	if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		goto drop;
	}
	// The forward policies, skipped only when none exists, the default accepts and no transform was undone.
	if (!READ_ONCE(all->disable_policy) && (!idev || !READ_ONCE(idev->cnf.disable_policy)) &&
	    !xfrm_policy_check_unneeded(net, XFRM_POLICY_FWD, skb) && !(dst->flags & DST_SKIP_POLICY) &&
	    !__xfrm_policy_check(nullptr, XFRM_POLICY_FWD, skb, AF_INET6)) {
		ip6_stats_inc(net, idev, ipv6_mib::InDiscards);
		goto drop;
	}

	// The sum describes the bytes as received and cannot serve as a transmit checksum state, so it
	// is reset.
	if (skb->ip_summed == CSUM_COMPLETE)
		skb->ip_summed = CSUM_NONE;

	if ((opt->flags & IP6SKB_ROUTERALERT) && ip6_call_ra_chain(skb, ntohs(opt->ra)))
		return 0;

	// A limit of 1 would reach zero on the way out, so the packet ends here and the sender is
	// told.
	if (hdr->hop_limit <= 1) {
		icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
		ip6_stats_inc(net, idev, ipv6_mib::InHdrErrors);
		kfree_skb_reason(skb, DROP_REASON_IP_INHDR);
		return -ETIMEDOUT;
	}

	if (READ_ONCE(all->proxy_ndp) && pneigh_lookup(&nd_tbl, net, &hdr->daddr, skb->dev, 0)) {
		int proxied = ip6_forward_proxy_check(skb);

		if (proxied > 0)
			return ip6_input(skb);
		if (proxied < 0) {
			ip6_stats_inc(net, idev, ipv6_mib::InDiscards);
			goto drop;
		}
		// The proxy check may have pulled data and moved the head, so the header pointer is taken
		// again.
		hdr = ipv6_hdr(skb);
	}

	if (!xfrm6_route_forward(skb)) {
		ip6_stats_inc(net, idev, ipv6_mib::InDiscards);
		goto drop;
	}
	// The IPsec forward lookup can replace the route with a bundle, so the earlier pointer must
	// not be used further.
	dst = skb_dst(skb);

	// The packet leaves by the interface it came in on, without source routing or IPsec: the
	// sender could have reached the next hop directly.
	if (opt->iif == dst->dev->ifindex && opt->srcrt == 0 && !skb_sec_path(skb)) {
		struct rt6_info *rt = (struct rt6_info *)dst;
		const struct in6_addr *target = (rt->route_flags & RTF_GATEWAY) ? &rt->gateway_addr : &hdr->daddr;

		// The sender has a better first hop on its own link; tell it, at most at the redirect rate.
		rcu_read_lock();
		struct inet_peer *peer = net->ipv6.peers ? inet_getpeer_v6(net->ipv6.peers, &hdr->daddr) : nullptr;
		bool allow = inet_peer_xrlim_allow(peer, 1 * HZ);
		rcu_read_unlock();
		if (allow)
			ndisc_send_redirect(skb, target);
	} else {
		int addrtype = ipv6_addr_type(&hdr->saddr);

		// An unspecified, multicast or loopback source must not cross a router, and no error could
		// be sent back to it.
		if (addrtype == IPV6_ADDR_ANY || (addrtype & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK)))
			goto error;
		// A link-local source has no meaning beyond its own link, so the sender learns that the
		// destination is not a neighbour.
		if (addrtype & IPV6_ADDR_LINKLOCAL) {
			icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
			goto error;
		}
	}

	mtu = ip6_dst_mtu_forward(dst);
	if (ip6_pkt_too_big(skb, mtu)) {
		// The error's source is chosen for the side the packet would leave on.
		skb->dev = dst->dev;
		icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
		ip6_stats_inc(net, idev, ipv6_mib::InTooBigErrors);
		ip6_stats_inc(net, ip6_route_idev(dst), ipv6_mib::FragFails);
		kfree_skb_reason(skb, DROP_REASON_PKT_TOO_BIG);
		return -EMSGSIZE;
	}

	// The hop limit is about to change and a new link header will be pushed, so the header must be
	// private and have enough room in front.
	if (skb_own_head(skb, dst->dev->link_header_len)) {
		ip6_stats_inc(net, ip6_route_idev(dst), ipv6_mib::OutDiscards);
		goto drop;
	}
	hdr = ipv6_hdr(skb);
	// Lowered only now: the copy above may have replaced the header.
	hdr->hop_limit--;

	ret = nf_hook(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, skb->dev, dst->dev, ip6_forward_finish);
	if (ret == 1)
		ret = ip6_forward_finish(net, nullptr, skb);
	return ret;

error:
	// Address errors get their own counter and drop reason, then share the release below. Jumps
	// straight to drop keep the unspecified reason.
	ip6_stats_inc(net, idev, ipv6_mib::InAddrErrors);
	reason = DROP_REASON_IP_INADDRERRORS;
drop:
	kfree_skb_reason(skb, reason);
	return -EINVAL;
}
