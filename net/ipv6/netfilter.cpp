// IPv6 services for netfilter and the bridge: a locally sent packet whose
// addresses or mark a hook changed is routed again, a packet given back by
// a queue handler is re-routed when its routing inputs changed, and a
// bridged IPv6 packet is fragmented to the size the bridge recorded. The
// hook core reaches the first services through one published record.
#include <net/netfilter_ipv6.h>
#include <net/nf_route.h>
#include <net/nf_queue.h>
#include <net/ipv6.h>
#include <net/ipv6_startup.h>
#include <net/ipv6_stats.h>
#include <net/ipv6_frag.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ip.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/flow_dissector.h>
#include <net/l3mdev.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/gso.h>
#include <zelvo/br_private.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/netfilter.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/uidgid.h>
#include <uapi/socket_numbers.h>

// Sockets still in the handshake stand for their listener.
#define IP6_NF_REQUEST_STATE 12
// The smallest link MTU IPv6 allows.
#define IP6_NF_MIN_MTU 1280

static struct sock *ip6_nf_full_sock(struct sock *sk)
{
	if (sk && sk->skc_state == IP6_NF_REQUEST_STATE)
		return inet_reqsk(sk)->rsk_listener;
	return sk;
}

int ip6_route_me_harder(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	const struct ipv6_header *ip6h = ipv6_hdr(skb);
	struct dst_entry *old = skb_dst(skb);
	struct net_device *dev = old ? old->dev : nullptr;
	struct flowi fl = {};
	struct flowi6 *fl6 = &fl.u.ip6;

	sk = ip6_nf_full_sock(sk);
	rcu_read_lock();
	fl6->common.l3_master = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
	rcu_read_unlock();
	fl6->common.mark = skb->mark;
	fl6->common.uid = sk ? (u32)sk->sk_uid : (u32)make_kuid(net->owner_user_ns, 0);
	fl6->daddr = ip6h->daddr;
	fl6->saddr = ip6h->saddr;
	if (sk && sk->skc_bound_dev_if)
		fl6->common.oif = sk->skc_bound_dev_if;
	else if (dev && (ipv6_addr_type(&ip6h->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)))
		// Such a destination means nothing without the link it was sent on.
		fl6->common.oif = dev->ifindex;

	if (net->ipv6.ip6_rules_need_dissect) {
		struct flow_keys keys;

		memset(&keys, 0, sizeof(keys));
		if (__skb_flow_dissect(net, skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0,
				       FLOW_DISSECTOR_F_STOP_AT_ENCAP)) {
			fl6->common.proto = keys.basic.ip_proto;
			fl6->sport = keys.ports.src;
			fl6->dport = keys.ports.dst;
		}
	}

	struct rt6_info *rt = ip6_route_output_flags(net, sk, fl6, 0);
	struct dst_entry *dst = &rt->dst;
	int err = dst->error;
	if (err) {
		ip6_stats_inc(net, rt->rt6i_idev, ipv6_mib::OutNoRoutes);
		dst_release(dst);
		return err;
	}

	skb_dst_drop(skb);
	skb_dst_set(skb, dst);

	if (!(IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED) && !__xfrm_decode_session(skb, &fl, AF_INET6, 0)) {
		// The policy lookup takes the route's reference and hands back the one to use.
		skb->refdst = 0;
		dst = xfrm_lookup(net, dst, &fl, sk, 0);
		if (IS_ERR(dst))
			return (int)PTR_ERR(dst);
		skb_dst_set(skb, dst);
	}

	// The new device may need more room in front for its link header.
	unsigned int hh_len = dst->dev->link_header_len;
	if (skb_headroom(skb) < hh_len &&
	    pskb_expand_head(skb, (int)ALIGN(hh_len - skb_headroom(skb), 16), 0, GFP_ATOMIC))
		return -ENOMEM;
	return 0;
}

int ipv6_nf_reroute(struct sk_buff *skb, const struct nf_queue_entry *entry)
{
	if (entry->state.hook != NF_INET_LOCAL_OUT)
		return 0;
	const struct ipv6_header *ip6h = ipv6_hdr(skb);
	auto *rt_info = (const struct nf_queue_route_key6 *)(entry + 1);
	if (memcmp(&ip6h->daddr, &rt_info->daddr, sizeof(rt_info->daddr)) ||
	    memcmp(&ip6h->saddr, &rt_info->saddr, sizeof(rt_info->saddr)) || skb->mark != rt_info->mark)
		return ip6_route_me_harder(entry->state.net, entry->state.sk, skb);
	return 0;
}

static void br_ip6_frag_set_tstamp(struct sk_buff *skb, s64 tstamp, bool mono)
{
	skb->tstamp = tstamp;
	skb->mono_delivery_time = mono;
}

// Whether the fragment list can be sent as the fragments themselves: 1
// yes, 0 copy instead, -1 a member too long for a fragment (dropped).
static int br_ip6_fraglist_fits(struct sk_buff *skb, unsigned int hlen, unsigned int mtu, unsigned int hroom)
{
	if (skb_own_pages_len(skb) - hlen > mtu)
		return -1;
	if (skb_shared(skb) || skb_cloned(skb) || skb_headroom(skb) < hroom + sizeof(struct frag6_hdr))
		return 0;
	for (struct sk_buff *frag = skb_frag_list(skb); frag; frag = frag->next) {
		if (frag->len > mtu)
			return -1;
		if (skb_shared(frag) || skb_cloned(frag) || skb_headroom(frag) < hlen + hroom + sizeof(struct frag6_hdr))
			return 0;
	}
	return 1;
}

int br_ip6_fragment(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
		    const struct nf_bridge_frag_data *data, br_ip6_frag_output_t output)
{
	s64 tstamp = skb->tstamp;
	bool mono = skb->mono_delivery_time;
	unsigned int frag_max_size = BR_INPUT_SKB_CB(skb)->max_frag_size;
	struct net_device *dev = skb->dev;
	u8 *prevhdr;
	int err;

	err = ip6_find_1stfragopt(skb, &prevhdr);
	if (err < 0)
		goto blackhole;
	{
		unsigned int hlen = (unsigned int)err;
		u8 nexthdr = *prevhdr;
		unsigned int mtu = dev ? dev->mtu : 0;

		if (frag_max_size > mtu || frag_max_size < IP6_NF_MIN_MTU || frag_max_size < hlen + 16)
			goto blackhole;
		mtu = frag_max_size - hlen - sizeof(struct frag6_hdr);

		__be32 frag_id = ipv6_select_ident(net, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);
		if (skb->ip_summed == CSUM_PARTIAL && skb_checksum_help(skb))
			goto blackhole;

		unsigned int hroom = LL_RESERVED_SPACE(dev);
		if (skb_has_frag_list(skb)) {
			int fast = br_ip6_fraglist_fits(skb, hlen, mtu, hroom);
			if (fast < 0)
				goto blackhole;
			if (fast) {
				struct ip6_fraglist_iter iter;

				err = ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, frag_id, &iter);
				if (err < 0)
					goto blackhole;
				for (;;) {
					if (iter.frag)
						ip6_fraglist_prepare(skb, &iter);
					br_ip6_frag_set_tstamp(skb, tstamp, mono);
					err = output(net, sk, data, skb);
					if (err || !iter.frag)
						break;
					skb = iter.frag;
					iter.frag = skb->next;
					skb->next = nullptr;
				}
				kfree(iter.tmp_hdr);
				if (!err)
					return 0;
				kfree_skb_list(iter.frag);
				return err;
			}
		}

		// Copying path: every fragment is a new buffer.
		struct ip6_frag_state state;
		ip6_frag_init(skb, hlen, mtu, dev->extra_tailroom, (int)hroom, prevhdr, nexthdr, frag_id, &state);
		while (state.left > 0) {
			struct sk_buff *skb2 = ip6_frag_next(skb, &state);
			if (IS_ERR(skb2))
				goto blackhole;
			br_ip6_frag_set_tstamp(skb2, tstamp, mono);
			if (output(net, sk, data, skb2))
				goto blackhole;
		}
		consume_skb(skb);
		return 0;
	}

blackhole:
	kfree_skb(skb);
	return 0;
}

static const struct nf_ipv6_ops ipv6_netfilter_ops = {
	.route_input = ipv6_route_input,
	.fragment = ip6_fragment,
	.reroute = ipv6_nf_reroute,
};

int ipv6_nf_ops_publish(void)
{
	rcu_assign_pointer(nf_ipv6_ops, &ipv6_netfilter_ops);
	return 0;
}

void ipv6_nf_ops_withdraw(void) { RCU_INIT_POINTER(nf_ipv6_ops, (const struct nf_ipv6_ops *)nullptr); }
