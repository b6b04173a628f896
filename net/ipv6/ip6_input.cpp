// IPv6 receive: the fixed-header checks every frame of type 0x86DD passes,
// the pre-routing hook and the input route, then local delivery through the
// upper-protocol table with raw sockets seeing each header, and multicast
// input. Counters go to the arrival device's IPv6 record and the
// namespace; every drop names its reason.
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/if_inet6.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/sock.h>
#include <net/netstamp.h>
#include <net/ipv6_stats.h>
#include <net/net_namespace.h>
#include <net/drop_reasons.h>
#include <zelvo/module.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/netfilter.h>
#include <net/inet_list_rcv.h>
#include <zelvo/rcupdate.h>
#include <zelvo/timekeeping.h>
#include <zelvo/mroute6.h>

#define IPV6_ETHERTYPE 0x86DD
#define ICMPV6_PARAMPROB 4
#define ICMPV6_UNK_NEXTHDR 1


static int ip6_nf_hook(unsigned int hook, struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
		       struct net_device *in, struct net_device *out,
		       int (*okfn)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	int ret = nf_hook(NFPROTO_IPV6, hook, net, sk, skb, in, out, okfn);

	if (ret == 1)
		ret = okfn(net, sk, skb);
	return ret;
}

bool xfrm6_policy_check(struct sk_buff *skb)
{
	if (xfrm_policy_check_unneeded(dev_net(skb->dev), 0, skb))
		return true;
	// Route flag 4: no policy applies to packets of this route.
	struct dst_entry *dst = skb_dst(skb);
	if (dst && (dst->flags & 4))
		return true;
	return __xfrm_policy_check(nullptr, 0, skb, 10);
}

/* ---- Header checks ---- */

static bool ip6_valid_route(const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	return dst && !(dst->flags & DST_METADATA);
}

static void ip6_count_ecn(struct net_namespace *net, const struct inet6_dev *idev, const struct sk_buff *skb, u8 tclass)
{
	static const ipv6_mib ecn[4] = {ipv6_mib::InNoECTPkts, ipv6_mib::InECT1Pkts, ipv6_mib::InECT0Pkts, ipv6_mib::InCEPkts};
	unsigned int segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;

	ip6_stats_add(net, idev, ecn[tclass & 3], segs ? segs : 1);
}

struct sk_buff *ip6_rcv_core(struct sk_buff *skb, struct net_device *dev, struct net_namespace *net)
{
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	const struct ipv6_header *hdr;
	struct inet6_dev *idev;
	u32 pkt_len;

	if (skb->pkt_type == PKT_TYPE_OTHERHOST) {
		dev_core_stats_rx_otherhost_dropped_inc(skb->dev);
		kfree_skb_reason(skb, DROP_REASON_OTHERHOST);
		return nullptr;
	}
	idev = __in6_dev_get(skb->dev);
	ip6_stats_inc(net, idev, ipv6_mib::InReceives);
	ip6_stats_add(net, idev, ipv6_mib::InOctets, skb->len);

	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		consume_skb(skb);
		if (!nskb) {
			ip6_stats_inc(net, idev, ipv6_mib::InDiscards);
			return nullptr;
		}
		skb = nskb;
	}

	if (!idev) {
		ip6_stats_inc(net, idev, ipv6_mib::InDiscards);
		kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
		return nullptr;
	}
	if (READ_ONCE(idev->cnf.disable_ipv6)) {
		ip6_stats_inc(net, idev, ipv6_mib::InDiscards);
		kfree_skb_reason(skb, DROP_REASON_IPV6DISABLED);
		return nullptr;
	}

	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	if (ip6_valid_route(skb) && ((struct rt6_info *)skb_dst(skb))->rt6i_idev)
		IP6CB(skb)->iif = ((struct rt6_info *)skb_dst(skb))->rt6i_idev->dev->ifindex;
	else
		IP6CB(skb)->iif = dev->ifindex;

	if (!skb_may_pull(skb, IPV6_HDR_LEN))
		goto err;
	hdr = ipv6_hdr(skb);
	if (ipv6_header_version(hdr) != 6) {
		reason = DROP_REASON_UNHANDLED_PROTO;
		goto err;
	}
	ip6_count_ecn(net, idev, skb, ipv6_header_tclass(hdr));

	// ::1 is only ever seen on loopback; a layer-3 master may hand its own traffic back.
	if ((ipv6_addr_is_loopback(&hdr->saddr) || ipv6_addr_is_loopback(&hdr->daddr)) &&
	    !(dev->flags & IFFLAG_LOOPBACK) && !netif_is_l3_master(dev))
		goto err;
	// Interface-local groups never leave the host.
	if (skb->pkt_type != PKT_TYPE_LOOPBACK && !(dev->flags & IFFLAG_LOOPBACK) &&
	    ipv6_addr_is_multicast(&hdr->daddr) && ipv6_addr_mc_scope(&hdr->daddr) == 1)
		goto err;
	if (!ipv6_addr_is_multicast(&hdr->daddr) &&
	    (skb->pkt_type == PKT_TYPE_BROADCAST || skb->pkt_type == PKT_TYPE_MULTICAST) &&
	    READ_ONCE(idev->cnf.drop_unicast_in_l2_multicast)) {
		reason = DROP_REASON_UNICAST_IN_L2_MULTICAST;
		goto err;
	}
	// Scope 0 is reserved: no such group exists anywhere.
	if (ipv6_addr_is_multicast(&hdr->daddr) && ipv6_addr_mc_scope(&hdr->daddr) == 0)
		goto err;
	if (ipv6_addr_is_multicast(&hdr->saddr))
		goto err;

	skb->transport_header = (u16)(skb->network_header + IPV6_HDR_LEN);
	IP6CB(skb)->nhoff = 6;

	pkt_len = ntohs(hdr->payload_len);
	// Length 0 with a hop-by-hop header first is a jumbo payload: its option gives the length.
	if (pkt_len || hdr->nexthdr != NEXTHDR_HOP) {
		if (pkt_len + IPV6_HDR_LEN > skb->len) {
			ip6_stats_inc(net, idev, ipv6_mib::InTruncatedPkts);
			kfree_skb_reason(skb, DROP_REASON_PKT_TOO_SMALL);
			return nullptr;
		}
		// Link-layer padding and trailers end at the payload length.
		if (skb_trim_rcsum(skb, pkt_len + IPV6_HDR_LEN))
			goto err;
		hdr = ipv6_hdr(skb);
	}

	if (hdr->nexthdr == NEXTHDR_HOP) {
		if (ipv6_hopopts_parse(skb) < 0) {
			ip6_stats_inc(net, idev, ipv6_mib::InHdrErrors);
			return nullptr;
		}
	}

	// A socket early demultiplexing found stays with the packet; any other owner's charge ends here.
	if (skb->destructor != sock_pfree)
		skb_orphan(skb);
	return skb;

err:
	ip6_stats_inc(net, idev, ipv6_mib::InHdrErrors);
	if (reason == DROP_REASON_NOT_SPECIFIED)
		reason = DROP_REASON_IP_INHDR;
	kfree_skb_reason(skb, reason);
	return nullptr;
}

/* ---- The routing step ---- */

void ip6_rcv_finish_core(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	(void)net;
	(void)sk;
	// Early demultiplexing joins here once the IPv6 transports offer it.
	if (!ip6_valid_route(skb))
		ip6_route_input(skb);
}

// A layer-3 master's own receive step: the buffer to go on with, or null when it took it.
static struct sk_buff *ip6_l3_master_rcv(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev, *master = nullptr;

	if (netif_is_l3_master(dev))
		master = dev;
	else if (netif_is_l3_slave(dev))
		master = netdev_master_upper_dev_get_rcu(dev);
	if (master && master->l3_master_ops && master->l3_master_ops->l3_receive)
		skb = master->l3_master_ops->l3_receive(master, skb, 10);
	return skb;
}

int ip6_rcv_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	skb = ip6_l3_master_rcv(skb);
	if (!skb)
		return 0;
	ip6_rcv_finish_core(net, sk, skb);
	return skb_dst(skb)->input(skb);
}

int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	struct net_namespace *net = dev_net(skb->dev);

	(void)pt;
	(void)orig_dev;
	skb = ip6_rcv_core(skb, dev, net);
	if (!skb)
		return NET_RX_DROP;
	return ip6_nf_hook(NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip6_rcv_finish);
}

/* ---- Lists ---- */

static void ip6_sublist_rcv_finish(struct list_head *head)
{
	struct sk_buff *skb, *next;

	list_for_each_entry_safe(skb, next, head, list) {
		skb_list_del_init(skb);
		skb_dst(skb)->input(skb);
	}
}

// A buffer whose route may serve the next ones, when the route can depend on the destination only.
static struct sk_buff *ip6_extract_route_hint(const struct net_namespace *net, struct sk_buff *skb)
{
	if (net->ipv6.fib6_routes_require_src || net->ipv6.ip6_custom_rules_present ||
	    (IP6CB(skb)->flags & IP6SKB_MULTIPATH))
		return nullptr;
	return skb;
}

static void ip6_list_rcv_finish(struct net_namespace *net, struct sock *sk, struct list_head *head)
{
	struct sk_buff *skb, *next, *hint = nullptr;
	struct dst_entry *curr_dst = nullptr;
	struct list_head sublist;

	INIT_LIST_HEAD(&sublist);
	list_for_each_entry_safe(skb, next, head, list) {
		skb_list_del_init(skb);
		skb = ip6_l3_master_rcv(skb);
		if (!skb)
			continue;
		if (hint && !skb_dst(skb) && ipv6_addr_same(&ipv6_hdr(skb)->daddr, &ipv6_hdr(hint)->daddr)) {
			// The hint's route is borrowed or counted; the copy is the same kind.
			if (hint->refdst & SKB_DST_NOREF)
				skb->refdst = hint->refdst;
			else if (dst_hold_live(skb_dst(hint)))
				skb_dst_set(skb, skb_dst(hint));
			else
				ip6_rcv_finish_core(net, sk, skb);
		} else {
			ip6_rcv_finish_core(net, sk, skb);
		}
		struct dst_entry *dst = skb_dst(skb);
		if (curr_dst != dst) {
			hint = ip6_extract_route_hint(net, skb);
			if (!list_empty(&sublist))
				ip6_sublist_rcv_finish(&sublist);
			INIT_LIST_HEAD(&sublist);
			curr_dst = dst;
		}
		list_add_tail(&skb->list, &sublist);
	}
	ip6_sublist_rcv_finish(&sublist);
}

static void ip6_sublist_rcv(struct list_head *head, struct net_device *dev, struct net_namespace *net)
{
	inet_sublist_rcv(head, dev, net, NFPROTO_IPV6, ip6_rcv_finish, ip6_list_rcv_finish);
}

void ipv6_list_rcv(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev)
{
	(void)pt;
	(void)orig_dev;
	inet_list_rcv_by_device(head, ip6_rcv_core, ip6_sublist_rcv);
}

/* ---- Local delivery ---- */

// MLD messages reach the host whatever it joined: queries, reports and done.
// The data starts at the upper-layer header here.
static bool ip6_is_mld(struct sk_buff *skb, int nexthdr)
{
	if (nexthdr != NEXTHDR_ICMP || !skb_may_pull(skb, 1))
		return false;
	u8 type = skb->data[0];
	return type == 130 || type == 131 || type == 132 || type == 143;
}

void ip6_protocol_deliver_rcu(struct net_namespace *net, struct sk_buff *skb, int nexthdr, bool have_final)
{
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	const struct inet6_protocol *ipprot;
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	unsigned int nhoff;
	bool raw;

resubmit:
	nhoff = IP6CB(skb)->nhoff;
	if (!have_final) {
		if (!skb_pull_paged(skb, (unsigned int)skb_transport_offset(skb)))
			goto discard;
		nexthdr = skb_network_header(skb)[nhoff];
	}

resubmit_final:
	raw = raw6_local_deliver(skb, nexthdr);
	ipprot = rcu_dereference(inet6_protos[nexthdr & 0xff]);
	if (ipprot) {
		if (have_final && !(ipprot->flags & INET6_PROTO_FINAL))
			goto discard;
		if (!have_final && (ipprot->flags & INET6_PROTO_FINAL)) {
			const struct ipv6_header *hdr = ipv6_hdr(skb);
			struct net_device *dev = skb->dev;

			have_final = true;
			// The network and extension headers now lie before the data: a complete sum sheds them.
			skb_rcsum_removed(skb, skb_network_header(skb), (unsigned int)-skb_network_offset(skb), 0);
			skb_partial_csum_check(skb);
			if (IP6CB(skb)->flags & IP6SKB_L3SLAVE) {
				dev = dev_get_by_index_rcu(net, IP6CB(skb)->iif);
				if (!dev)
					goto discard;
			}
			if (ipv6_addr_is_multicast(&hdr->daddr) &&
			    !ipv6_chk_mcast_addr(dev, &hdr->daddr, &hdr->saddr) &&
			    !ip6_is_mld(skb, nexthdr)) {
				reason = DROP_REASON_IP_INADDRERRORS;
				goto discard;
			}
		}
		if (!(ipprot->flags & INET6_PROTO_NOPOLICY)) {
			if (!xfrm6_policy_check(skb)) {
				reason = DROP_REASON_XFRM_POLICY;
				goto discard;
			}
			// Connection tracking is done with the packet once it is delivered.
			skb->nfct = 0;
		}
		int ret = ipprot->handler(skb);
		if (ret > 0) {
			if (ipprot->flags & INET6_PROTO_FINAL) {
				nexthdr = ret;
				goto resubmit_final;
			}
			goto resubmit;
		}
		if (ret == 0)
			ip6_stats_inc(net, idev, ipv6_mib::InDelivers);
		return;
	}
	if (raw) {
		ip6_stats_inc(net, idev, ipv6_mib::InDelivers);
		consume_skb(skb);
		return;
	}
	if (xfrm6_policy_check(skb)) {
		ip6_stats_inc(net, idev, ipv6_mib::InUnknownProtos);
		icmp6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, nhoff, nullptr, IP6CB(skb));
		kfree_skb_reason(skb, DROP_REASON_IP_NOPROTO);
	} else {
		kfree_skb_reason(skb, DROP_REASON_XFRM_POLICY);
	}
	return;

discard:
	ip6_stats_inc(net, idev, ipv6_mib::InDiscards);
	kfree_skb_reason(skb, reason);
}

int ip6_input_finish(struct net_namespace *net, struct sock *, struct sk_buff *skb)
{
	if (skb->mono_delivery_time) {
		skb->mono_delivery_time = 0;
		skb->tstamp = net_timestamps_wanted() ? ktime_get_real() : 0;
	}
	rcu_read_lock();
	ip6_protocol_deliver_rcu(net, skb, 0, false);
	rcu_read_unlock();
	return 0;
}

int ip6_input(struct sk_buff *skb)
{
	return ip6_nf_hook(NF_INET_LOCAL_IN, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr, ip6_input_finish);
}
EXPORT_SYMBOL(ip6_input);

/* ---- Multicast input ---- */

int ip6_mc_input(struct sk_buff *skb)
{
	const struct ipv6_header *hdr = ipv6_hdr(skb);
	struct net_device *dev = skb->dev;
	struct dst_entry *dst = skb_dst(skb);
	struct net_namespace *net = dev_net(dst && dst->dev ? dst->dev : dev);
	struct inet6_dev *idev = __in6_dev_get(dev);

	ip6_stats_inc(net, idev, ipv6_mib::InMcastPkts);
	ip6_stats_add(net, idev, ipv6_mib::InMcastOctets, skb->len);
	if (IP6CB(skb)->flags & IP6SKB_L3SLAVE) {
		dev = dev_get_by_index_rcu(dev_net(dev), IP6CB(skb)->iif);
		if (!dev) {
			kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
			return -19;
		}
	}
	bool deliver = ipv6_chk_mcast_addr(dev, &hdr->daddr, nullptr);
	const struct ipv6_devconf *all = net->ipv6.devconf_all;

	// A multicast router hands what it may forward to multicast routing.
	if (all && READ_ONCE(all->mc_forwarding) && !(ipv6_addr_type(&hdr->daddr) & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL)) &&
	    !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) {
		if ((IP6CB(skb)->flags & IP6SKB_ROUTERALERT) && IP6CB(skb)->ra == 0) {
			// MLD is never forwarded; anything else with this router alert is dropped.
			u8 nexthdr = hdr->nexthdr;
			__be16 frag_off;
			int offset;

			deliver = false;
			if (ipv6_ext_hdr(nexthdr)) {
				offset = ipv6_skip_exthdr(skb, sizeof(*hdr), &nexthdr, &frag_off);
				if (offset >= 0 && nexthdr == NEXTHDR_ICMP && skb_may_pull(skb, (unsigned int)(skb_network_offset(skb) + offset + 1))) {
					u8 type = skb_network_header(skb)[offset];

					deliver = type == 130 || type == 131 || type == 132 || type == 143;
				}
			}
		} else if (deliver) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			if (skb2)
				ip6mr_input(skb2);
		} else {
			ip6mr_input(skb);
			return 0;
		}
	}
	if (deliver)
		return ip6_input(skb), 0;
	kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
	return 0;
}

// The receive core's handler of ether type 0x86DD, added by IPv6's start-up.
struct packet_type ipv6_packet_type = {
	.type = htons(IPV6_ETHERTYPE),
	.handler = ipv6_rcv,
	.list_handler = ipv6_list_rcv,
};
