// IPv4 receive: the header checks every frame of type 0x0800 passes, the
// pre-routing hook, the input route, and local delivery to raw sockets and
// the protocol handlers. Counters are the namespace's IP statistics;
// every drop names its reason.
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/protocol.h>
#include <net/in_device.h>
#include <net/netstamp.h>
#include <net/xfrm.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/gso.h>
#include <zelvo/module.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/netfilter.h>
#include <net/inet_list_rcv.h>
#include <zelvo/checksum.h>
#include <zelvo/inet.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/timekeeping.h>
#include <uapi/socket_numbers.h>

// A single frame enters at ip_rcv and a batch at ip_list_rcv; both put each packet through
// ip_rcv_core, then the pre-routing hook, then ip_rcv_finish_core, which gives it a route. The
// route's input function takes it from there, and for local packets ip_local_deliver reassembles,
// passes the local-in hook and hands the payload to raw sockets and the protocol handler. The
// steps share the packet's control block, which ip_rcv_core clears and later steps fill with
// compiled options and flags. Each step owns the packet it is given: a null or an early return
// means it has been freed or taken over, so the caller must not touch it again.
#define IPV4_ETHERTYPE 0x0800

int ip_nf_hook(unsigned int hook, struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
	       struct net_device *in, struct net_device *out,
	       int (*okfn)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	int ret = nf_hook(NFPROTO_IPV4, hook, net, sk, skb, in, out, okfn);

	// A verdict of 1 means the hooks let the packet pass and left the continuation to us. On any
	// other value the packet is no longer ours, so okfn must not run here.
	if (ret == 1)
		ret = okfn(net, sk, skb);
	return ret;
}

bool ip_xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
	// A socket's own inbound policy always decides.
	if (sk && sk->sk_policy[0])
		return __xfrm_policy_check(sk, dir, skb, AF_INET);
	if (xfrm_policy_check_unneeded(dev_net(skb->dev), dir, skb))
		return true;
	// ip_rcv_finish_core sets this flag from the receiving device's no-policy setting; it lasts
	// for this packet only, since ip_rcv_core zeroes the control block.
	if (ip_cb(skb)->flags & IP_CB_NOPOLICY)
		return true;
	return __xfrm_policy_check(sk, dir, skb, AF_INET);
}

/* ---- Router-alert chain ---- */

bool ip_call_ra_chain(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);
	u8 protocol = ipv4_hdr(skb)->protocol;
	struct net_device *dev = skb->dev;
	struct sock *last = nullptr;

	// Delivery lags one match behind the walk, so that every listener but the last gets a clone
	// and the last gets the packet itself. With matches A, B and C, A and B receive clones and C
	// the original; with no match the packet stays with the caller and the result is false.
	for (struct ip_ra_chain *ra = rcu_dereference(net->ipv4.ip.ra_chain); ra; ra = rcu_dereference(ra->next)) {
		struct sock *sk = ra->sk;

		if (!sk || sk->sk_protocol != protocol ||
		    (sk->skc_bound_dev_if && sk->skc_bound_dev_if != dev->ifindex))
			continue;
		if (ip_is_fragment(ipv4_hdr(skb))) {
			// Listeners get whole datagrams, so the first match triggers reassembly. A nonzero
			// result means the fragment was kept or dropped, and true tells ip_forward to leave it
			// alone. Once whole, the packet no longer tests as a fragment for later matches.
			if (ip_defrag(net, skb, IP_DEFRAG_CALL_RA_CHAIN))
				return true;
		}
		if (last) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			// If the clone fails, only this listener misses the packet; the walk goes on.
			if (skb2)
				raw_rcv(last, skb2);
		}
		last = sk;
	}
	if (last) {
		raw_rcv(last, skb);
		return true;
	}
	return false;
}

/* ---- Local delivery ---- */

void ip_protocol_deliver_rcu(struct net_namespace *net, struct sk_buff *skb, int protocol)
{
resubmit:
	// Raw sockets are offered the packet before the handler may consume it, and again on each
	// resubmit under the new protocol number. The result matters only when no handler is
	// registered.
	int raw = raw_v4_input(net, skb, ipv4_hdr(skb), protocol);
	const struct net_protocol *ipprot = rcu_dereference(inet_protos[protocol & (MAX_INET_PROTOS - 1)]);

	if (ipprot) {
		if (!(ipprot->flags & NET_PROTO_NO_POLICY)) {
			if (!ip_xfrm_policy_check(nullptr, 0, skb)) {
				kfree_skb_reason(skb, DROP_REASON_XFRM_POLICY);
				return;
			}
			// Connection tracking is done with the packet once it is delivered.
			skb->nfct = 0;
		}
		int ret = ipprot->handler(skb);
		// A negative result asks for another pass under the negated number: -17 delivers the
		// packet again as protocol 17, UDP. With zero or more the handler has taken the packet, so
		// it is only counted here.
		if (ret < 0) {
			protocol = -ret;
			goto resubmit;
		}
		ip_stats_inc(net, ip_mib::InDelivers);
		return;
	}
	// No handler, but a raw socket wanted it: this counts as delivered and the sender gets no ICMP
	// error.
	if (raw) {
		ip_stats_inc(net, ip_mib::InDelivers);
		consume_skb(skb);
		return;
	}
	// A packet that fails policy is dropped without an answer or an unknown-protocol count. The
	// ICMP error quotes the packet, so it must be sent before the free.
	if (ip_xfrm_policy_check(nullptr, 0, skb)) {
		ip_stats_inc(net, ip_mib::InUnknownProtos);
		__icmp_send(skb, ICMP_TYPE_DEST_UNREACH, 2 /* protocol unreachable */, 0, &ip_cb(skb)->opt);
	}
	kfree_skb_reason(skb, DROP_REASON_IP_NOPROTO);
}

static int ip_local_deliver_finish(struct net_namespace *net, struct sock *, struct sk_buff *skb)
{
	// The timestamp held a delivery time meant for sending. Receivers expect wall-clock arrival
	// time, so it is replaced, or cleared when nobody wants timestamps.
	if (skb->mono_delivery_time) {
		skb->mono_delivery_time = 0;
		skb->tstamp = net_timestamps_wanted() ? ktime_get_real() : 0;
	}
	// Moves the data start past the IP header, 24 bytes for an ihl of 6, because handlers expect
	// their own header first. The IP header stays reachable through its stored offset, as the next
	// call shows.
	skb_pull(skb, (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)));
	rcu_read_lock();
	ip_protocol_deliver_rcu(net, skb, ipv4_hdr(skb)->protocol);
	rcu_read_unlock();
	return 0;
}

int ip_local_deliver(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);

	if (ip_is_fragment(ipv4_hdr(skb))) {
		// Nonzero means the fragment is waiting in a queue or was dropped. Only the packet that
		// completes a datagram goes on, so the local-in hook sees whole datagrams.
		if (ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
	}
	return ip_nf_hook(NF_INET_LOCAL_IN, net, nullptr, skb, skb->dev, nullptr, ip_local_deliver_finish);
}
EXPORT_SYMBOL(ip_local_deliver);

/* ---- The routing step ---- */

// Receive's source-route rule: the device and "all" must both accept.
static bool ip_rcv_options(struct sk_buff *skb, struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);
	const struct ipv4_header *iph = ipv4_hdr(skb);

	// Compiling writes into the header (recorded addresses, timestamps), so the header must not be
	// shared with a clone. Getting a private copy may move it, hence the second ipv4_hdr below.
	if (skb_unclone(skb, GFP_ATOMIC)) {
		ip_stats_inc(net, ip_mib::InDiscards);
		return true;
	}
	iph = ipv4_hdr(skb);
	struct ip_options *opt = &ip_cb(skb)->opt;
	// An ihl of 6 to 15 gives 4 to 40 option bytes, which fits the u8. The compiler reads this
	// length to know where to stop.
	opt->optlen = (u8)(iph->ihl * 4 - sizeof(struct ipv4_header));
	// On a fault ip_options_compile has already sent the parameter-problem message; the caller
	// only has to free the packet.
	if (ip_options_compile(net, opt, skb)) {
		ip_stats_inc(net, ip_mib::InHdrErrors);
		return true;
	}
	if (unlikely(opt->srr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		if (in_dev && !IN_DEV_AND_ALL(in_dev, IN4CONF_ACCEPT_SOURCE_ROUTE)) {
			if (IN_DEV_OR_ALL(in_dev, IN4CONF_LOG_MARTIANS) && net_ratelimit())
				pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
			return true;
		}
		if (ip_options_rcv_srr(skb, dev))
			return true;
	}
	return false;
}

// The low half of the realm is charged as output and the high half as input, each cut to 8 bits:
// 0x00030005 adds to the output counters of entry 5 and the input counters of entry 3.
static void ip_rt_acct_count(struct sk_buff *skb, u32 realm)
{
	if (!ip_rt_acct)
		return;
	struct ip_rt_acct *st = this_cpu_ptr(ip_rt_acct);
	u32 len = skb->len;

	st[realm & 0xFF].o_packets++;
	st[realm & 0xFF].o_bytes += len;
	st[(realm >> 16) & 0xFF].i_packets++;
	st[(realm >> 16) & 0xFF].i_bytes += len;
}

// A list neighbour's route, when it was for the same destination and TOS.
static struct sk_buff *ip_hint_for(struct sk_buff *skb, struct sk_buff *hint)
{
	if (!hint || skb_dst(skb))
		return nullptr;
	const struct ipv4_header *iph = ipv4_hdr(skb), *hiph = ipv4_hdr(hint);
	if (iph->daddr != hiph->daddr || iph->tos != hiph->tos)
		return nullptr;
	return hint;
}

// Returns 0 with a route attached, or 1 after freeing the packet. The hint is null except on the
// list path.
static int ip_rcv_finish_core(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
			      struct net_device *dev, struct sk_buff *hint)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	int err;

	(void)sk;
	if (ip_hint_for(skb, hint)) {
		err = ip_route_use_hint(skb, iph->daddr, iph->saddr, iph->tos, dev, hint);
		if (unlikely(err))
			goto drop_error;
	}

	// Early demux looks for an established socket whose cached route can spare the lookup below.
	// Fragments are left out because only the first one carries ports.
	if (READ_ONCE(net->ipv4.inet.sysctl_ip_early_demux) && !skb_dst(skb) && !skb->sk && !ip_is_fragment(iph)) {
		switch (iph->protocol) {
		case 6: // TCP
			if (READ_ONCE(net->ipv4.inet.sysctl_tcp_early_demux)) {
				tcp_v4_early_demux(skb);
				// The demux may have pulled more data into the head and moved it, so the old
				// header pointer cannot be trusted.
				iph = ipv4_hdr(skb);
			}
			break;
		case 17: // UDP
			if (READ_ONCE(net->ipv4.inet.sysctl_udp_early_demux)) {
				err = udp_v4_early_demux(skb);
				if (unlikely(err))
					goto drop_error;
				iph = ipv4_hdr(skb);
			}
			break;
		}
	}

	// A metadata entry carries tunnel information rather than a route, so such a packet still
	// needs the lookup.
	if (!skb_dst(skb) || (skb_dst(skb)->flags & DST_METADATA)) {
		err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
		if (unlikely(err))
			goto drop_error;
	} else {
		// The route came from a hint, early demux or an earlier stage, so the lookup was skipped
		// and the device's no-policy setting has to be noted here.
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		if (in_dev && IN_DEV_CONF_GET(in_dev, IN4CONF_NOPOLICY))
			ip_cb(skb)->flags |= IP_CB_NOPOLICY;
	}

	if (unlikely(skb_dst(skb)->class_id))
		ip_rt_acct_count(skb, skb_dst(skb)->class_id);

	// Options come after routing because source-route handling examines the route type, and may
	// replace the route. For that reason rt is read only afterwards.
	if (iph->ihl > 5 && ip_rcv_options(skb, dev))
		goto drop;

	{
		struct ipv4_route *rt = skb_ipv4_route(skb);

		if (rt->rt_type == RTN_MULTICAST) {
			ip_stats_inc(net, ip_mib::InMcastPkts);
			ip_stats_add(net, ip_mib::InMcastOctets, skb->len);
		} else if (rt->rt_type == RTN_BROADCAST) {
			ip_stats_inc(net, ip_mib::InBcastPkts);
			ip_stats_add(net, ip_mib::InBcastOctets, skb->len);
		} else if (skb->pkt_type == PKT_TYPE_BROADCAST || skb->pkt_type == PKT_TYPE_MULTICAST) {
			struct in_device *in_dev = __in_dev_get_rcu(dev);

			// A unicast datagram in a link-layer group frame, when the device refuses those.
			if (in_dev && IN_DEV_CONF_GET(in_dev, IN4CONF_DROP_UNICAST_IN_L2_MULTICAST)) {
				reason = DROP_REASON_UNICAST_IN_L2_MULTICAST;
				goto drop;
			}
		}
	}
	return 0;

drop_error:
	// -EXDEV is the reverse-path filter's refusal of the source address; it gets its own reason
	// and counter.
	if (err == -EXDEV) {
		reason = DROP_REASON_IP_RPFILTER;
		ext_stats_inc(net, ext_mib::IPReversePathFilter);
	}
drop:
	kfree_skb_reason(skb, reason);
	return 1;
}

int ip_rcv_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;

	// No layer-3 master device kind exists, so none takes the packet here.
	if (ip_rcv_finish_core(net, sk, skb, dev, nullptr))
		return 1;
	return skb_dst(skb)->input(skb);
}

/* ---- Header checks ---- */

static void ip_count_ecn(struct net_namespace *net, const struct sk_buff *skb, u8 tos)
{
	static const ip_mib ecn[4] = {ip_mib::InNoECTPkts, ip_mib::InECT1Pkts, ip_mib::InECT0Pkts, ip_mib::InCEPkts};
	// A merged packet stands for several on the wire, so one of 10 segments adds 10 to its ECN
	// counter; an unset segment count adds 1.
	unsigned int segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;

	ip_stats_add(net, ecn[tos & 3], segs ? segs : 1);
}

// The checks of one packet: the packet to go on with, or null when it is gone.
static struct sk_buff *ip_rcv_core(struct sk_buff *skb, struct net_namespace *net)
{
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	const struct ipv4_header *iph;
	unsigned int len;

	if (skb->pkt_type == PKT_TYPE_OTHERHOST) {
		dev_core_stats_rx_otherhost_dropped_inc(skb->dev);
		kfree_skb_reason(skb, DROP_REASON_OTHERHOST);
		return nullptr;
	}
	ip_stats_inc(net, ip_mib::InReceives);
	ip_stats_add(net, ip_mib::InOctets, skb->len);

	if (skb_shared(skb)) {
		// The steps below change the packet's own fields, which another holder must not see. The
		// clone takes our place, and our reference to the shared one is dropped whether or not
		// cloning worked.
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		kfree_skb(skb);
		if (!nskb) {
			ip_stats_inc(net, ip_mib::InDiscards);
			return nullptr;
		}
		skb = nskb;
	}

	reason = DROP_REASON_IP_INHDR;
	if (!skb_may_pull(skb, sizeof(struct ipv4_header)))
		goto inhdr_error;
	iph = ipv4_hdr(skb);
	if (iph->ihl < 5 || iph->version != 4)
		goto inhdr_error;
	ip_count_ecn(net, skb, iph->tos);

	// Only now is ihl known to be sane, so the options can be pulled in too. The checksum covers
	// them, and the sum over an intact header, check field included, is 0.
	if (!skb_may_pull(skb, iph->ihl * 4u))
		goto inhdr_error;
	iph = ipv4_hdr(skb);
	if (unlikely(ip_fast_csum(iph, iph->ihl)))
		goto csum_error;

	len = ntohs(iph->tot_len);
	// tot_len has 16 bits, so a merged TCP packet beyond 65535 bytes carries 0 there and its
	// length is taken from the buffer.
	if (!len && skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
		len = skb->len - (unsigned int)skb_network_offset(skb);
	if (skb->len < len) {
		ip_stats_inc(net, ip_mib::InTruncatedPkts);
		kfree_skb_reason(skb, DROP_REASON_PKT_TOO_SMALL);
		return nullptr;
	}
	if (len < iph->ihl * 4u)
		goto inhdr_error;

	// Short frames are padded to the link's minimum: the datagram ends at tot_len.
	if (skb_trim_rcsum(skb, len)) {
		ip_stats_inc(net, ip_mib::InDiscards);
		kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
		return nullptr;
	}
	iph = ipv4_hdr(skb);
	skb->transport_header = (u16)(skb->network_header + iph->ihl * 4);

	// Lower layers used this area for their own data. It must be zero before the hooks and the
	// options code read flags and option offsets from it.
	memset(ip_cb(skb), 0, sizeof(struct ip_skb_cb));
	ip_cb(skb)->iif = skb->skb_iif;

	// The sending socket's charge ends at the IP layer.
	skb_orphan(skb);
	return skb;

csum_error:
	reason = DROP_REASON_IP_CSUM;
	ip_stats_inc(net, ip_mib::InCsumErrors);
inhdr_error:
	ip_stats_inc(net, ip_mib::InHdrErrors);
	kfree_skb_reason(skb, reason);
	return nullptr;
}

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	struct net_namespace *net = dev_net(dev);

	(void)pt;
	(void)orig_dev;
	skb = ip_rcv_core(skb, net);
	if (!skb)
		return NET_RX_DROP;
	return ip_nf_hook(NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip_rcv_finish);
}

/* ---- Lists ---- */

static void ip_sublist_finish(struct list_head *head)
{
	struct sk_buff *skb, *next;

	// Input consumes the packet, so the safe walk fetches the next entry beforehand and each
	// packet is unlinked first.
	list_for_each_entry_safe(skb, next, head, list) {
		skb_list_del_init(skb);
		skb_dst(skb)->input(skb);
	}
}

// A packet whose route may serve the next ones as their hint, or null.
static struct sk_buff *ip_extract_route_hint(const struct net_namespace *net, struct sk_buff *skb, u16 rt_type)
{
	// ip_hint_for compares only destination and TOS. Custom rules may route by more than that, and
	// a multipath choice may differ by flow, so such routes are not reused.
	if (net->ipv4.fib.fib_has_custom_rules || rt_type == RTN_BROADCAST ||
	    (ip_cb(skb)->flags & IP_CB_MULTIPATH))
		return nullptr;
	return skb;
}

// Groups consecutive packets with the same route and delivers each run together: routes A, A, B
// give a run of two, then a run of one. Order within the list is kept.
static void ip_list_rcv_finish(struct net_namespace *net, struct sock *sk, struct list_head *head)
{
	struct sk_buff *skb, *next, *hint = nullptr;
	struct dst_entry *curr_dst = nullptr;
	struct list_head sublist;

	INIT_LIST_HEAD(&sublist);
	list_for_each_entry_safe(skb, next, head, list) {
		struct net_device *dev = skb->dev;

		skb_list_del_init(skb);
		if (ip_rcv_finish_core(net, sk, skb, dev, hint))
			continue;
		struct dst_entry *dst = skb_dst(skb);
		if (curr_dst != dst) {
			// The hint is the first packet of the run being collected. It is replaced before the
			// old run is delivered, so it never points to a packet already consumed.
			hint = ip_extract_route_hint(net, skb, ((struct ipv4_route *)dst)->rt_type);
			if (!list_empty(&sublist))
				ip_sublist_finish(&sublist);
			INIT_LIST_HEAD(&sublist);
			curr_dst = dst;
		}
		list_add_tail(&skb->list, &sublist);
	}
	// Delivers the last run, which no route change has flushed; an empty list does nothing.
	ip_sublist_finish(&sublist);
}

static void ip_sublist_rcv(struct list_head *head, struct net_device *dev, struct net_namespace *net)
{
	inet_sublist_rcv(head, dev, net, NFPROTO_IPV4, ip_rcv_finish, ip_list_rcv_finish);
}

void ip_list_rcv(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev)
{
	(void)pt;
	(void)orig_dev;
	// The lambda gives each packet the same checks as ip_rcv, with null for one that is gone.
	// ip_sublist_rcv then takes the survivors, one device and namespace per call.
	inet_list_rcv_by_device(
		head, [](struct sk_buff *skb, struct net_device *, struct net_namespace *net) { return ip_rcv_core(skb, net); },
		ip_sublist_rcv);
}

// The receive core's handler of ether type 0x0800, added by the IPv4 family's start-up.
struct packet_type ip_packet_type = {
	.type = htons(IPV4_ETHERTYPE),
	.handler = ip_rcv,
	.list_handler = ip_list_rcv,
};
