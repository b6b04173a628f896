// IPv6 output: connected transports hand segments to ip6_xmit, which
// writes the headers and runs the local-out hook; every IPv6 route then
// outputs through ip6_output, the post-routing hook, the MTU step and the
// neighbour entry of the next hop. The sender lookups below pick routes and
// sources for everything that builds its own packets.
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

int ip6_forward(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

static bool ip6_addr_unspecified(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]);
}

static bool ip6_addr_v4mapped(const struct in6_addr *a)
{
	return !(a->s6_addr32[0] | a->s6_addr32[1]) && a->s6_addr32[2] == htonl(0x0000ffff);
}

static struct inet6_dev *ip6_dst_idev(struct dst_entry *dst) { return ((struct rt6_info *)dst)->rt6i_idev; }

static u32 ip6_route_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }

/* ---- Neighbour output ---- */

// The cached link-layer header goes in front in whole 16-byte blocks.
static int ip6_hh_output(const struct hh_cache *hh, struct sk_buff *skb)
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
		return 1;
	}
	skb_push(skb, hh_len);
	return dev_queue_xmit(skb);
}

static int ip6_neigh_output(struct neighbour *n, struct sk_buff *skb)
{
	if ((READ_ONCE(n->state) & NUD_CONNECTED) && READ_ONCE(n->hh.hdr_len))
		return ip6_hh_output(&n->hh, skb);
	return n->output(n, skb);
}

static bool ip6_sk_mc_loop(const struct sock *sk)
{
	if (!sk || !sk_fullsock(sk))
		return true;
	const struct ipv6_pinfo *np = inet6_sk(sk);
	if (np)
		return np->mc_loopback;
	return ip_sk_mc_loop(sk);
}

int ip6_finish_output2(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	struct inet6_dev *idev = ip6_dst_idev(dst);
	unsigned int hh_len = LL_RESERVED_SPACE(dev);
	const struct in6_addr *daddr, *nexthop;
	struct neighbour *neigh;
	int ret;

	if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
		skb = skb_expand_head(skb, hh_len);
		if (!skb) {
			ip6_stats_inc(net, idev, ipv6_mib::OutDiscards);
			return -ENOMEM;
		}
	}

	daddr = &ipv6_hdr(skb)->daddr;
	if (ipv6_addr_is_multicast(daddr)) {
		if (!(dev->flags & IFFLAG_LOOPBACK) && ip6_sk_mc_loop(sk) &&
		    ipv6_chk_mcast_addr(dev, daddr, &ipv6_hdr(skb)->saddr)) {
			struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);

			// The local copy goes through post-routing as if it had left.
			if (newskb && nf_hook(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, newskb, nullptr,
					      newskb->dev, dev_loopback_xmit) == 1)
				dev_loopback_xmit(net, sk, newskb);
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

		if (res != LWTUNNEL_XMIT_CONTINUE)
			return res;
	}

	ip6_stats_inc(net, idev, ipv6_mib::OutTransmits);
	ip6_stats_add(net, idev, ipv6_mib::OutOctets, skb->len);

	auto *rt = (struct rt6_info *)dst;
	if (rt->route_flags & RTF_GATEWAY)
		nexthop = &rt->gateway_addr;
	else if (rt->route_flags & RTF_CACHE)
		nexthop = &rt->dst_key.addr;
	else
		nexthop = daddr;

	rcu_read_lock();
	neigh = neigh_lookup(&nd_tbl, nexthop, dev);
	if (!neigh)
		neigh = __neigh_create(&nd_tbl, nexthop, dev, true);
	if (IS_ERR_OR_NULL(neigh)) {
		rcu_read_unlock();
		ip6_stats_inc(net, idev, ipv6_mib::OutNoRoutes);
		kfree_skb_reason(skb, DROP_REASON_NEIGH_CREATEFAIL);
		return -EINVAL;
	}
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

static unsigned int ip6_skb_dst_mtu(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	const struct ipv6_pinfo *np = skb->sk && sk_fullsock(skb->sk) ? inet6_sk(skb->sk) : nullptr;

	if (np && np->pmtu_mode >= IPV6_PMTUDISC_PROBE) {
		u32 mtu = READ_ONCE(dst->dev->mtu);
		const struct lwtunnel_state *lws = dst->lwt;

		if (lws && (lws->flags & (LWTUNNEL_STATE_OUTPUT_REDIRECT | LWTUNNEL_STATE_XMIT_REDIRECT)) &&
		    lws->headroom < mtu)
			mtu -= lws->headroom;
		return mtu;
	}
	return ip6_route_mtu(dst);
}

static bool ip6_route_allfrag(const struct dst_entry *dst)
{
	return dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG;
}

static int ip6_finish_output_gso_slowpath(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
					  unsigned int mtu)
{
	netdev_features_t features = netif_skb_features(skb) & ~NETDEV_FEAT_GSO_MASK;
	struct sk_buff *segs = __skb_gso_segment(skb, features, false);
	int ret = 0;

	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	consume_skb(skb);
	while (segs) {
		struct sk_buff *next = segs->next;
		int err;

		segs->next = nullptr;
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
		IP6CB(skb)->flags |= IP6SKB_REROUTED;
		return dst->output(net, sk, skb);
	}
	mtu = ip6_skb_dst_mtu(skb);
	if (skb_is_gso(skb)) {
		if (!(IP6CB(skb)->flags & IP6SKB_FAKEJUMBO) && !skb_gso_validate_network_len(skb, mtu))
			return ip6_finish_output_gso_slowpath(net, sk, skb, mtu);
		if (!ip6_route_allfrag(dst))
			return ip6_finish_output2(net, sk, skb);
	}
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
		if (ret != 0 && ret != 2) {
			kfree_skb_reason(skb, DROP_REASON_BPF_CGROUP_EGRESS);
			return ret;
		}
	}
	int err = __ip6_finish_output(net, sk, skb);
	return err ? err : ret;
}

int ip6_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev, *indev = skb->dev;
	struct inet6_dev *idev = ip6_dst_idev(dst);

	skb->protocol = htons(IPV6_ETHERTYPE);
	skb->dev = dev;
	if (unlikely(!idev || READ_ONCE(idev->cnf.disable_ipv6))) {
		ip6_stats_inc(net, idev, ipv6_mib::OutDiscards);
		kfree_skb_reason(skb, DROP_REASON_IPV6DISABLED);
		return 0;
	}
	if (IP6CB(skb)->flags & IP6SKB_REROUTED)
		return ip6_finish_output(net, sk, skb);
	if (nf_hook(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, indev, dev, ip6_finish_output) != 1)
		return 0;
	return ip6_finish_output(net, sk, skb);
}
EXPORT_SYMBOL(ip6_output);

int dst_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	return skb_dst(skb)->output(net, sk, skb);
}

/* ---- Flow labels ---- */

bool ip6_autoflowlabel(struct net_namespace *net, const struct ipv6_pinfo *np)
{
	if (np && np->auto_label_set)
		return np->auto_label;
	u8 mode = READ_ONCE(net->ipv6.sysctl.auto_flowlabels);
	return mode == IP6_AUTO_FLOW_LABEL_OPTOUT || mode == IP6_AUTO_FLOW_LABEL_FORCED;
}

__be32 ip6_make_flowlabel(struct net_namespace *net, struct sk_buff *skb, __be32 flowlabel, bool autolabel,
			  struct flowi6 *fl6)
{
	u8 mode = READ_ONCE(net->ipv6.sysctl.auto_flowlabels);
	u32 hash;

	flowlabel &= htonl(IPV6_FLOWLABEL_MASK);
	if (flowlabel || mode == IP6_AUTO_FLOW_LABEL_OFF || (!autolabel && mode != IP6_AUTO_FLOW_LABEL_FORCED))
		return flowlabel;

	if (!skb->hash) {
		struct flow_keys keys;

		skb->hash = __get_hash_from_flowi6(fl6, &keys);
		skb->sw_hash = 1;
		skb->l4_hash = (fl6->dport || fl6->sport) ? 1 : 0;
	}
	hash = skb->hash;
	// The hash's high half moves into the label's 20 bits.
	hash = (hash << 16) | (hash >> 16);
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

	if (opt) {
		seg_len += opt->opt_nflen + opt->opt_flen;
		if (opt->opt_flen)
			ipv6_push_frag_opts(skb, opt, &proto);
		if (opt->opt_nflen)
			ipv6_push_unfrag_opts(skb, opt, &proto, &first_hop, &fl6->saddr);
	}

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
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);

	__be32 label = ip6_make_flowlabel(net, skb, fl6->flowlabel, ip6_autoflowlabel(net, np), fl6);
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
	if (skb->len <= mtu || skb->ignore_df || skb_is_gso(skb)) {
		ip6_stats_inc(net, idev, ipv6_mib::OutRequests);
		if (netif_is_l3_slave(dev)) {
			struct net_device *master;

			rcu_read_lock();
			master = netdev_master_upper_dev_get_rcu(dev);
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

	if (ip6_addr_unspecified(&fl6->saddr)) {
		struct fib6_info *from = nullptr;
		struct net_device *l3mdev = nullptr;
		bool have_master = false;

		if (!*dst)
			*dst = (struct dst_entry *)ip6_route_output_flags(net, sk, fl6, 0);
		rcu_read_lock();
		rt = (struct rt6_info *)*dst;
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
		if (from && from->prefsrc.plen && (!have_master || nh_master == l3mdev)) {
			fl6->saddr = from->prefsrc.addr;
			err = 0;
		} else {
			const struct net_device *sel_dev;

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
	err = (*dst)->error;
	if (err)
		goto out_err_release;

	if (ip6_addr_v4mapped(&fl6->saddr) && !(ip6_addr_v4mapped(&fl6->daddr) || ip6_addr_unspecified(&fl6->daddr))) {
		err = -EAFNOSUPPORT;
		goto out_err_release;
	}
	return 0;

out_err_release:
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
	struct dst_entry *dst = nullptr;
	int err = ip6_dst_lookup_tail(net, sk, &dst, fl6);

	if (err)
		return (struct dst_entry *)ERR_PTR(err);
	if (final_dst)
		fl6->daddr = *final_dst;
	// No IPsec policies exist: the lookup hands the route back as it is.
	return xfrm_lookup(net, dst, (const struct flowi *)fl6, sk, 0);
}
EXPORT_SYMBOL(ip6_dst_lookup_flow);

// Whether a route key fits an address: a /128 key of it, or the address the route was stored for.
static bool ip6_rt_key_fits(const struct rt6key *key, const struct in6_addr *fl_addr, const struct in6_addr *cache)
{
	return (key->plen == 128 && ipv6_addr_same(&key->addr, fl_addr)) ||
	       (cache && ipv6_addr_same(fl_addr, cache));
}

static struct dst_entry *ip6_sk_dst_check(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct rt6_info *rt;

	if (!dst)
		return nullptr;
	if (dst->ops->family != AF_INET6) {
		dst_release(dst);
		return nullptr;
	}
	rt = (struct rt6_info *)dst;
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

	if (!dst_hold_live(dst))
		return;
	sk_setup_caps(sk, dst);
	if (np) {
		np->route_daddr = ipv6_addr_same(&fl6->daddr, &sk->skc_v6_daddr) ? &sk->skc_v6_daddr : nullptr;
		np->route_saddr = ipv6_addr_same(&fl6->saddr, &np->src_addr) ? &np->src_addr : nullptr;
		np->route_cookie = rt6_get_cookie(rt);
	}
}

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
	fl6.flowlabel = htonl(((u32)info->key.tos << 20)) | info->key.label;

	dst = ipv6_stub->ipv6_dst_lookup_flow(net, sock ? sock->sk : nullptr, &fl6, nullptr);
	if (IS_ERR(dst))
		return (struct dst_entry *)ERR_PTR(-ENETUNREACH);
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

/* ---- least form until IPv6 fragmentation lands ---- */

int ip6_fragment(struct net_namespace *, struct sock *, struct sk_buff *skb,
		 int (*)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	kfree_skb(skb);
	return -EMSGSIZE;
}
