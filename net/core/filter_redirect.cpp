/*
 * Redirects of socket buffers by traffic-control programs. The helpers
 * only record the target in the processor's redirect record; once the
 * program has returned "redirect", the classifier hook hands the packet to
 * skb_do_redirect, which delivers it to another device's receive or
 * transmit path, to the peer of a paired device, or out through a route
 * and a neighbour. bpf_clone_redirect alone acts at once, on a copy.
 */
#include <net/filter_skb.h>
#include <net/arp.h>
#include <net/bpf_redirect.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_service.h>
#include <net/ipv6_stats.h>
#include <net/neighbour.h>
#include <net/pkt_cls.h>
#include <net/route.h>
#include <net/sock.h>
#include <uapi/if.h>
#include <uapi/ip.h>
#include <uapi/rtnetlink.h>
#include <uapi/socket_numbers.h>
#include <zelvo/bottom_half.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/filter.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/netdevice.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seqlock.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

static inline struct sk_buff *SKB(u64 r) { return (struct sk_buff *)(unsigned long)r; }
// Widening through s64 keeps the sign: -22 becomes 0xffffffffffffffea, which the program reads
// back as -22 rather than as a large positive number.
static inline u64 ERR(int e) { return (u64)(s64)e; }

// Nesting of redirects that transmit: deeper than this is a program looping packets.
#define XMIT_RECURSION_LIMIT 8
// Transmit statuses: sent, dropped, and the congestion notice that still means sent.
#define XMIT_SENT 0
#define XMIT_DROPPED 1
#define XMIT_CONGESTED 2

/* ---- Helpers ---- */

BPF_HELPER(bpf_redirect)
{
	// The record holds one pending redirect, so a later redirect helper in the same run replaces
	// what an earlier one stored. The device is not looked up here: an index that names none shows
	// only in skb_do_redirect, which then frees the packet.
	struct bpf_redirect_info *ri = &bpf_redirect_info;

	(void)r3, (void)r4, (void)r5;
	if (unlikely(r2 & ~BPF_F_INGRESS))
		return TC_ACT_SHOT;
	ri->flags = (u32)r2;
	ri->tgt_index = (u32)r1;
	return TC_ACT_REDIRECT;
}

BPF_HELPER(bpf_redirect_peer)
{
	struct bpf_redirect_info *ri = &bpf_redirect_info;

	(void)r3, (void)r4, (void)r5;
	if (unlikely(r2))
		return TC_ACT_SHOT;
	// Assigned, not or-ed in: flags left by an earlier helper call must not mix with this one and
	// send the packet down another path.
	ri->flags = BPF_F_PEER;
	ri->tgt_index = (u32)r1;
	return TC_ACT_REDIRECT;
}

BPF_HELPER(bpf_redirect_neigh)
{
	struct bpf_redirect_info *ri = &bpf_redirect_info;
	const void *params = (const void *)(unsigned long)r2;
	u32 plen = (u32)r3;

	(void)r5;
	// A length of 0 means that no next hop is given, and params may then be null. Any other length
	// must cover the whole structure; a longer one is accepted, but only sizeof(ri->nh) bytes are
	// copied.
	if (unlikely((plen && plen < sizeof(struct bpf_redir_neigh)) || r4))
		return TC_ACT_SHOT;
	// BPF_F_NEXTHOP tells skb_do_redirect whether ri->nh belongs to this call. Without it the
	// bytes an earlier call left there are not used, and the next hop comes from a route lookup.
	ri->flags = BPF_F_NEIGH | (plen ? BPF_F_NEXTHOP : 0);
	ri->tgt_index = (u32)r1;
	static_assert(sizeof(ri->nh) == sizeof(struct bpf_redir_neigh));
	if (plen)
		memcpy(&ri->nh, params, sizeof(ri->nh));
	return TC_ACT_REDIRECT;
}

/* ---- Delivery ---- */

// Device kinds whose frames carry no link-layer header: a redirect to them strips it.
static bool dev_is_mac_header_xmit(const struct net_device *dev)
{
	// An unlisted type counts as one with a link-layer header, so a further header-less type has
	// to be listed here for __bpf_redirect to strip its packets.
	switch (dev->type) {
	case 512: // PPP
	case 519: // raw IP
	case 768: // IP-in-IP tunnel
	case 769: // IPv6-in-IPv6 tunnel
	case 776: // IPv6-in-IPv4
	case 778: // GRE
	case 779: // raw IP over IPsec
	case 823: // IPv6 GRE
	case 0xfffe: // none
	case 0xffff: // void
		return false;
	default:
		return true;
	}
}

static bool bpf_xmit_recursion_exceeded(void)
{
	// Depths 0 to 8 pass, so nine transmits may nest; the next one sees 9 and is refused. The
	// caller still owns the packet then and has to free it.
	if (likely(softnet_data.xmit_depth <= XMIT_RECURSION_LIMIT))
		return false;
	pr_crit_ratelimited("bpf: recursion limit reached on datapath, buggy bpf program?\n");
	return true;
}

static void bpf_skb_clear_tstamp(struct sk_buff *skb)
{
	// A monotonic delivery time says when the packet may leave and is kept. Another stamp, such as
	// a receive time, would be misread as one on the transmit side.
	if (!skb->mono_delivery_time)
		skb->tstamp = 0;
}

static int __bpf_tx_skb(struct net_device *dev, struct sk_buff *skb)
{
	if (bpf_xmit_recursion_exceeded()) {
		kfree_skb(skb);
		return -ENETDOWN;
	}
	skb->dev = dev;
	skb->redirected = 1;
	skb->from_ingress = skb->tc_at_ingress;
	bpf_skb_clear_tstamp(skb);
	// The count spans the whole transmit call, because a program on the target device may redirect
	// again from inside it. The packet belongs to dev_queue_xmit from here on, so only its result
	// is used.
	softnet_data.xmit_depth++;
	int ret = dev_queue_xmit(skb);
	softnet_data.xmit_depth--;
	return ret;
}

// A link-layer header back in front is part of a complete sum at ingress, where the classifier pulled it.
static void bpf_redirect_push_mac_rcsum(struct sk_buff *skb)
{
	if (skb->tc_at_ingress)
		skb_rcsum_inserted(skb, skb_mac_header(skb), skb->mac_len, 0);
}

static int __bpf_rx_skb_no_mac(struct net_device *dev, struct sk_buff *skb)
{
	if (skb_unshare_user_frags(skb, GFP_ATOMIC) || !(dev->flags & IFFLAG_UP)) {
		dev_core_stats_rx_dropped_inc(dev);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	// The scrub has to know whether the packet changes namespace, so it runs while skb->dev is
	// still the old device. With the assignment below done first, the two namespaces would always
	// compare equal.
	skb_scrub_packet(skb, skb->dev && dev_net(dev) != dev_net(skb->dev));
	skb->priority = 0;
	skb->dev = dev;
	return netif_rx(skb);
}

static int __bpf_redirect_no_mac(struct sk_buff *skb, struct net_device *dev, u32 flags)
{
	// n is the number of bytes in front of the network header. With 14 of them in a 60-byte
	// packet, 46 remain after the pull; with 14 in a 14-byte packet nothing would remain, and it
	// is freed.
	int n = skb_network_offset(skb);

	// Negative: the network header lies before the data, which no header path can send either.
	if (unlikely((unsigned int)n >= skb->len)) {
		kfree_skb(skb);
		return -ERANGE;
	}
	if (n > 0) {
		const u8 *mac = skb->data;

		skb_pull(skb, (unsigned int)n);
		// At ingress the classifier has already taken the link-layer header out of a complete sum.
		// Elsewhere the sum may still cover it, so the pulled bytes are subtracted; mac still
		// points at them, since a pull only moves the start of data.
		if (!skb->tc_at_ingress) {
			skb_rcsum_removed(skb, mac, (unsigned int)n, 0);
			skb_partial_csum_check(skb);
		}
	}
	skb->mac_header = skb->network_header;
	skb->mac_len = 0;
	return (flags & BPF_F_INGRESS) ? __bpf_rx_skb_no_mac(dev, skb) : __bpf_tx_skb(dev, skb);
}

static int __bpf_redirect_common(struct sk_buff *skb, struct net_device *dev, u32 flags)
{
	// The frame goes out with its own link-layer header, so at least one byte must lie between the
	// two header offsets, and the packet must not be empty.
	if (unlikely(skb->mac_header >= skb->network_header || !skb->len)) {
		kfree_skb(skb);
		return -ERANGE;
	}
	bpf_redirect_push_mac_rcsum(skb);
	return (flags & BPF_F_INGRESS) ? dev_forward_skb_unchecked(dev, skb) : __bpf_tx_skb(dev, skb);
}

static int __bpf_redirect(struct sk_buff *skb, struct net_device *dev, u32 flags)
{
	// The target device decides, not the one the packet came from. Whichever path runs takes over
	// the packet, so the caller must not touch it afterwards.
	if (dev_is_mac_header_xmit(dev))
		return __bpf_redirect_common(skb, dev, flags);
	return __bpf_redirect_no_mac(skb, dev, flags);
}

/* ---- Neighbour output ---- */

int neigh_hh_output(const struct hh_cache *hh, struct sk_buff *skb)
{
	unsigned int headroom = skb_headroom(skb), hh_len, hh_alen, seq;

	// The cached header may be rewritten during the copy. The sequence count makes the loop copy
	// again in that case, so length and bytes come from the same update.
	do {
		seq = read_seqcount_begin(&hh->hdr_seq);
		hh_len = READ_ONCE(hh->hdr_len);
		// The cache keeps the header at the end of an aligned block, so that whole blocks can be
		// copied. With an HH_DATA_MOD of 16, a 14-byte header copies 16 bytes in front of data,
		// and the push below takes in only the last 14; an 18-byte header copies 32.
		hh_alen = hh_len <= HH_DATA_MOD ? HH_DATA_MOD : ALIGN(hh_len, HH_DATA_MOD);
		if (headroom < hh_alen)
			break;
		memcpy(skb->data - hh_alen, hh->hdr_data, hh_alen);
	} while (read_seqcount_retry(&hh->hdr_seq, seq));

	if (WARN_ON_ONCE(headroom < hh_alen)) {
		kfree_skb(skb);
		return XMIT_DROPPED;
	}
	skb_push(skb, hh_len);
	return dev_queue_xmit(skb);
}

// The cached header names the neighbour's own protocol: a packet of the other family takes the slow output.
static int bpf_neigh_output(struct neighbour *n, struct sk_buff *skb, bool skip_cache)
{
	// The short path needs a neighbour whose address is known to be good and a header that has
	// already been cached; a length of 0 means there is none yet.
	if (!skip_cache && (READ_ONCE(n->state) & NUD_CONNECTED) && READ_ONCE(n->hh.hdr_len))
		return neigh_hh_output(&n->hh, skb);
	return n->output(n, skb);
}

static struct neighbour *bpf_neigh_find(struct neigh_table *tbl, const void *key, struct net_device *dev)
{
	if (!tbl)
		return nullptr;
	// Both the lookup and the creation hand over a reference. It keeps the neighbour alive after
	// the caller leaves its RCU section, and bpf_neigh_xmit gives it back.
	struct neighbour *n = neigh_lookup(tbl, key, dev);
	if (!n)
		n = __neigh_create(tbl, key, dev, true);
	return IS_ERR(n) ? nullptr : n;
}

static void bpf_confirm_neigh(struct sk_buff *skb, struct neighbour *n)
{
	if (unlikely(skb->dst_pending_confirm)) {
		struct sock *sk = skb->sk;

		// Both values are compared before they are stored, which spares needless writes to memory
		// that other processors share.
		if (sk && READ_ONCE(sk->sk_dst_pending_confirm))
			WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
		if (READ_ONCE(n->confirmed_at) != jiffies)
			WRITE_ONCE(n->confirmed_at, jiffies);
	}
}

// Room for the link-layer header, grown when the device writes one: false when skb is gone.
static bool bpf_neigh_headroom(struct sk_buff **pskb, struct net_device *dev)
{
	// The caller passes the address of its pointer because growing may replace the buffer. When it
	// fails, the old buffer is already freed and the pointer is null.
	unsigned int hh_len = LL_RESERVED_SPACE(dev);

	if (skb_headroom(*pskb) < hh_len && dev->header_ops) {
		*pskb = skb_expand_head(*pskb, hh_len);
		return *pskb != nullptr;
	}
	return true;
}

static int bpf_neigh_xmit(struct sk_buff *skb, struct neighbour *n, bool skip_cache)
{
	bpf_confirm_neigh(skb, n);
	// With bottom halves off, no softirq on this processor can transmit between the rise and the
	// fall of the depth count.
	local_bh_disable();
	softnet_data.xmit_depth++;
	int ret = bpf_neigh_output(n, skb, skip_cache);
	softnet_data.xmit_depth--;
	local_bh_enable();
	neigh_release(n);
	return ret;
}

// Before a neighbour output: the recursion limit, the device, the timestamp and room for the header.
static int bpf_out_neigh_begin(struct sk_buff **pskb, struct net_device *dev)
{
	if (bpf_xmit_recursion_exceeded()) {
		kfree_skb(*pskb);
		return -ENETDOWN;
	}
	(*pskb)->dev = dev;
	bpf_skb_clear_tstamp(*pskb);
	return bpf_neigh_headroom(pskb, dev) ? 0 : -ENOMEM;
}

static int bpf_out_neigh_v4(struct sk_buff *skb, struct net_device *dev, const struct bpf_nh_params *nh)
{
	struct neigh_table *tbl = &arp_tbl;
	struct neighbour *n;
	bool is_v6gw = false;
	const void *key;
	__be32 key4;

	// This comes before any header is read, since making room can move the packet's head and would
	// leave earlier pointers stale. On an error the packet is already gone, hence the plain return
	// instead of out_drop.
	int err = bpf_out_neigh_begin(&skb, dev);
	if (err)
		return err;

	if (!nh) {
		struct ipv4_route *rt = skb_ipv4_route(skb);

		// Without a given next hop the packet carries the route set by __bpf_redirect_neigh_v4.
		// Its gateway may be of either family; with no gateway, the destination itself is the
		// neighbour.
		is_v6gw = rt->rt_gw_family == AF_INET6;
		key4 = rt->rt_gw_family == AF_INET ? rt->rt_gw4 : ipv4_hdr(skb)->daddr;
		if (is_v6gw)
			key = &rt->rt_gw6;
		else
			key = &key4;
	} else if (nh->nh_family == AF_INET6) {
		is_v6gw = true;
		key = &nh->ipv6_nh;
	} else if (nh->nh_family == AF_INET) {
		key4 = nh->ipv4_nh;
		key = &key4;
	} else {
		goto out_drop;
	}
	if (is_v6gw) {
		tbl = ipv6_stub->nd_tbl;
	} else if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT)) {
		// One neighbour serves every address of a device without link-layer addressing.
		key4 = 0;
		key = &key4;
	}

	rcu_read_lock();
	n = bpf_neigh_find(tbl, key, dev);
	rcu_read_unlock();
	if (n)
		return bpf_neigh_xmit(skb, n, is_v6gw);
out_drop:
	kfree_skb(skb);
	return -ENETDOWN;
}

static int bpf_out_neigh_v6(struct sk_buff *skb, struct net_device *dev, const struct bpf_nh_params *nh)
{
	const struct in6_addr *nexthop;

	int err = bpf_out_neigh_begin(&skb, dev);
	if (err)
		return err;
	struct dst_entry *dst = skb_dst(skb);

	if (nh) {
		nexthop = &nh->ipv6_nh;
	} else {
		auto *rt = (struct rt6_info *)dst;

		if (rt->route_flags & RTF_GATEWAY)
			nexthop = &rt->gateway_addr;
		else
			nexthop = &ipv6_hdr(skb)->daddr;
	}

	rcu_read_lock();
	struct neighbour *n = bpf_neigh_find(ipv6_stub->nd_tbl, nexthop, dev);
	rcu_read_unlock();
	if (n)
		return bpf_neigh_xmit(skb, n, false);
	// Counted before the packet is freed, because the packet holds the route that is read here.
	if (!nh && dst)
		ip6_stats_inc(dev_net(dev), ((struct rt6_info *)dst)->rt6i_idev, ipv6_mib::OutNoRoutes);
	kfree_skb(skb);
	return -ENETDOWN;
}

// 0 when the packet went (congestion still counts as sent), else 1.
static int bpf_neigh_result(struct net_device *dev, int err)
{
	if (err == XMIT_CONGESTED)
		err = 0;
	if (err) {
		dev->legacy_stats.tx_errors++;
		return XMIT_DROPPED;
	}
	return XMIT_SENT;
}

static int __bpf_redirect_neigh_v4(struct sk_buff *skb, struct net_device *dev, const struct bpf_nh_params *nh)
{
	if (!nh) {
		const struct ipv4_header *iph = ipv4_hdr(skb);
		struct flowi4 fl4 = {};

		// The lookup is tied to the target device, and ANY_SOURCE admits a source address that is
		// not this host's, as forwarded packets have. The mask keeps four bits of the TOS byte:
		// 0xb8 becomes 0x18.
		fl4.flowi4_oif = dev->ifindex;
		fl4.flowi4_mark = skb->mark;
		fl4.flowi4_tos = iph->tos & 0x1e;
		fl4.flowi4_flags = FLOW_FLAG_ANY_SOURCE;
		fl4.flowi4_proto = iph->protocol;
		fl4.daddr = iph->daddr;
		fl4.saddr = iph->saddr;
		struct ipv4_route *rt = ip_route_output_flow(dev_net(dev), &fl4, nullptr);
		if (IS_ERR(rt))
			goto out_drop;
		// Only unicast and local routes lead to a single neighbour. The route's reference is
		// dropped by hand, as the packet does not hold it yet.
		if (rt->rt_type != RTN_UNICAST && rt->rt_type != RTN_LOCAL) {
			dst_release(&rt->dst);
			goto out_drop;
		}
		skb_dst_set(skb, &rt->dst);
	}
	return bpf_neigh_result(dev, bpf_out_neigh_v4(skb, dev, nh));
out_drop:
	kfree_skb(skb);
	return bpf_neigh_result(dev, -ENETDOWN);
}

static int __bpf_redirect_neigh_v6(struct sk_buff *skb, struct net_device *dev, const struct bpf_nh_params *nh)
{
	if (!nh) {
		const struct ipv6_header *ip6h = ipv6_hdr(skb);
		struct flowi6 fl6 = {};

		fl6.common.oif = dev->ifindex;
		fl6.common.mark = skb->mark;
		fl6.common.proto = ip6h->nexthdr;
		fl6.common.flags = FLOW_FLAG_ANY_SOURCE;
		fl6.daddr = ip6h->daddr;
		fl6.saddr = ip6h->saddr;
		fl6.flowlabel = ip6h->vtc_flow & cpu_to_be32(IPV6_FLOWINFO_MASK);
		struct dst_entry *dst = ipv6_stub->ipv6_dst_lookup_flow(dev_net(dev), nullptr, &fl6, nullptr);
		if (IS_ERR_OR_NULL(dst))
			goto out_drop;
		skb_dst_set(skb, dst);
	} else if (nh->nh_family != AF_INET6) {
		// An IPv6 packet needs an IPv6 next hop, whereas bpf_out_neigh_v4 accepts either family.
		goto out_drop;
	}
	return bpf_neigh_result(dev, bpf_out_neigh_v6(skb, dev, nh));
out_drop:
	kfree_skb(skb);
	return bpf_neigh_result(dev, -ENETDOWN);
}

static int __bpf_redirect_neigh(struct sk_buff *skb, struct net_device *dev, const struct bpf_nh_params *nh)
{
	if (unlikely(skb->mac_header >= skb->network_header))
		goto out;
	bpf_redirect_push_mac_rcsum(skb);
	if (is_multicast_ether_addr(skb_mac_header(skb)) || !skb_pull(skb, ETH_HDR_LEN))
		goto out;
	// The old Ethernet header is cut off for good: the neighbour output writes a new one. The
	// packet now starts at its IP header, which the family branches below read.
	skb->mac_header = SKB_HEADER_UNSET;
	skb_reset_network_header(skb);
	if (skb->protocol == cpu_to_be16(ETHERTYPE_IPV4))
		return __bpf_redirect_neigh_v4(skb, dev, nh);
	if (skb->protocol == cpu_to_be16(ETHERTYPE_IPV6))
		return __bpf_redirect_neigh_v6(skb, dev, nh);
out:
	kfree_skb(skb);
	return -ENOTSUPP;
}

// A paired device's peer: one packet and its bytes on the peer's own receive counters.
static void bpf_peer_rx_count(struct net_device *dev, unsigned int len)
{
	if (dev->pcpu_stat_type != STAT_TSTATS || !dev->pcpu_stats)
		return;
	struct sw_netstats *st = this_cpu_ptr((struct sw_netstats *)dev->pcpu_stats);
	// The sequence count lets a reader get packets and bytes from the same update.
	write_seqcount_begin(&st->syncp);
	st->rx_packets++;
	st->rx_bytes += len;
	write_seqcount_end(&st->syncp);
}

int skb_do_redirect(struct sk_buff *skb)
{
	struct bpf_redirect_info *ri = &bpf_redirect_info;
	struct net_namespace *net = skb->dev ? dev_net(skb->dev) : nullptr;
	u32 flags = ri->flags;
	int ifindex = (int)(u32)ri->tgt_index;

	// Cleared before delivery, so that a later "redirect" verdict without a helper call finds
	// index 0, which names no device, instead of this target.
	ri->tgt_index = 0;
	ri->flags = 0;
	struct net_device *dev = net ? dev_get_by_index_rcu(net, ifindex) : nullptr;
	if (unlikely(!dev))
		goto out_drop;
	if (flags & BPF_F_PEER) {
		const struct net_device_ops *ops = dev->device_ops;

		if (unlikely(!ops->ndo_get_peer_dev || !skb->tc_at_ingress))
			goto out_drop;
		dev = ops->ndo_get_peer_dev(dev);
		// The peer must be up and live in another namespace than the packet's present device.
		if (unlikely(!dev || !(dev->flags & IFFLAG_UP) || dev_net(dev) == net))
			goto out_drop;
		skb->dev = dev;
		bpf_peer_rx_count(dev, skb->len);
		skb_scrub_packet(skb, false);
		// The one result that leaves the packet alive: the caller has to run it through receive
		// again, now as a packet of skb->dev.
		return -EAGAIN;
	}
	if (flags & BPF_F_NEIGH)
		return __bpf_redirect_neigh(skb, dev, (flags & BPF_F_NEXTHOP) ? &ri->nh : nullptr);
	return __bpf_redirect(skb, dev, flags);
out_drop:
	kfree_skb(skb);
	return -EINVAL;
}

BPF_HELPER(bpf_clone_redirect)
{
	struct sk_buff *skb = SKB(r1), *clone;
	u64 flags = r3;

	(void)r4, (void)r5;
	if (unlikely(flags & ~BPF_F_INGRESS) || !skb->dev)
		return ERR(-EINVAL);
	struct net_device *dev = dev_get_by_index_rcu(dev_net(skb->dev), (int)(u32)r2);
	if (unlikely(!dev))
		return ERR(-EINVAL);
	clone = skb_clone(skb, GFP_ATOMIC);
	if (unlikely(!clone))
		return ERR(-ENOMEM);
	// The program's own packet shared its head with the clone: it needs its own to go on writing.
	int ret = skb_ensure_writable(skb, skb_headlen(skb));
	// Stored before the result is looked at, so that the program's pointers match the head the
	// packet has now, whether or not the call succeeded.
	bpf_compute_data_pointers(skb);
	if (unlikely(ret)) {
		kfree_skb(clone);
		return ERR(-ENOMEM);
	}
	return ERR(__bpf_redirect(clone, dev, (u32)flags));
}

/* ---- Prototypes ---- */

#define REDIRECT_PROTO(fn, a1, a2, a3, a4)                                                                   \
	const struct bpf_func_proto fn##_proto = {                                                           \
		.func = fn, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,              \
		.arg1_type = (a1), .arg2_type = (a2), .arg3_type = (a3), .arg4_type = (a4), .arg5_type = 0,  \
		.arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr, \
		.arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,                           \
	}

REDIRECT_PROTO(bpf_redirect, ARG_ANYTHING, ARG_ANYTHING, 0, 0);
REDIRECT_PROTO(bpf_redirect_peer, ARG_ANYTHING, ARG_ANYTHING, 0, 0);
REDIRECT_PROTO(bpf_redirect_neigh, ARG_ANYTHING, ARG_PTR_TO_MEM | (u32)MEM_RDONLY | (u32)PTR_MAYBE_NULL, ARG_CONST_SIZE_OR_ZERO,
	       ARG_ANYTHING);
REDIRECT_PROTO(bpf_clone_redirect, ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, 0);
