// Frames received on bridge ports: source checks, the reserved link-local
// group addresses, the spanning-tree port state, learning and the decision
// between forwarding, flooding and delivery to the host.
#include <zelvo/br_private.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/netfilter.h>
#include <zelvo/string.h>
#include <net/dsa.h>
#include <net/dst.h>
#include <net/nf_queue.h>
#include <net/net_namespace.h>


// A route netfilter hung on a frame to refragment it means nothing to the host.
void br_drop_fake_rtable(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst && (dst->flags & DST_FAKE_RTABLE))
		skb_dst_drop(skb);
}

// 01:80:C2:00:00:00 to 0F: reserved groups that bridges never forward by default.
static inline bool br_link_local_addr(const u8 *a)
{
	return a[0] == 0x01 && a[1] == 0x80 && a[2] == 0xc2 && a[3] == 0 && a[4] == 0 && (a[5] & 0xf0) == 0;
}

int br_nf_run(unsigned int hook, struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
	      struct net_device *in, struct net_device *out,
	      int (*okfn)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	if (nf_hook(NFPROTO_BRIDGE, hook, net, sk, skb, in, out, okfn) != 1)
		return 0;
	return okfn(net, sk, skb);
}

static int br_netif_receive_skb(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	br_drop_fake_rtable(skb);
	return netif_receive_skb(skb);
}

int br_deliver_local(struct sk_buff *skb, bool promisc)
{
	struct net_device *indev = skb->dev;
	struct net_device *brdev = BR_INPUT_SKB_CB(skb)->bridge_dev;
	struct net_bridge *br = (struct net_bridge *)netdev_priv(brdev);

	struct sw_netstats *stats = this_cpu_ptr((struct sw_netstats *)brdev->pcpu_stats);
	write_seqcount_begin(&stats->syncp);
	stats->rx_packets++;
	stats->rx_bytes += skb->len;
	write_seqcount_end(&stats->syncp);

	br_switchdev_frame_unmark(skb);
	if (!(brdev->flags & IFFLAG_PROMISC) && !br_vlan_egress_allowed(br->vlgrp, skb)) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb->dev = brdev;
	skb = br_vlan_egress_apply(br, nullptr, br->vlgrp, skb);
	if (!skb)
		return NET_RX_DROP;
	br_multicast_count(br, nullptr, skb, BR_INPUT_SKB_CB(skb)->igmp_type, false);
	BR_INPUT_SKB_CB(skb)->promisc_only = promisc;
	return br_nf_run(NF_BR_LOCAL_IN, dev_net(indev), nullptr, skb, indev, nullptr, br_netif_receive_skb);
}

int br_handle_frame_finish(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	enum br_pkt_type pkt_type = BR_PKT_UNICAST;
	struct net_bridge_fdb_entry *dst = nullptr;
	struct net_bridge_mdb_entry *mdst = nullptr;
	bool local_rcv, mcast_hit = false;
	struct net_bridge_port *p = br_port_get_rcu(skb->dev);
	struct net_bridge *br;
	u16 vid = 0;
	u8 state;
	void *vlan = nullptr;

	if (!p)
		goto drop;
	br = p->br;
	if (br_mst_is_enabled(br)) {
		state = BR_STATE_FORWARDING;
	} else {
		if (p->state == BR_STATE_DISABLED)
			goto drop;
		state = p->state;
	}
	if (!br_vlan_ingress_check(br, p->vlgrp, skb, &vid, &state, &vlan))
		return 0;

	if (p->flags & BR_PORT_LOCKED) {
		struct net_bridge_fdb_entry *fdb_src = br_fdb_lookup_rcu(br, eth_hdr(skb)->h_source, vid);

		if (!fdb_src) {
			// Unknown stations on a locked port only leave a trace for an authenticator to see.
			if (p->flags & BR_PORT_MAB)
				br_fdb_learn(br, p, eth_hdr(skb)->h_source, vid, 1UL << BR_FDB_FLAG_LOCKED);
		} else if (READ_ONCE(fdb_src->port) == p && !test_bit(BR_FDB_FLAG_LOCAL, &fdb_src->flags) &&
			   test_bit(BR_FDB_FLAG_LOCKED, &fdb_src->flags)) {
			br_fdb_learn(br, p, eth_hdr(skb)->h_source, vid, 1UL << BR_FDB_FLAG_LOCKED);
		} else if (READ_ONCE(fdb_src->port) == p && !test_bit(BR_FDB_FLAG_LOCAL, &fdb_src->flags)) {
			// An authorised station: bridge it.
			goto authorised;
		}
		goto drop;
	}
authorised:
	br_switchdev_frame_mark_source(p, skb);
	if (p->flags & BR_LEARNING)
		br_fdb_learn(br, p, eth_hdr(skb)->h_source, vid, 0);

	{
		void *brmctx = nullptr, *pmctx = nullptr;
		const u8 *dest = eth_hdr(skb)->h_dest;

		local_rcv = br->dev->flags & IFFLAG_PROMISC;
		if (is_broadcast_ether_addr(dest)) {
			pkt_type = BR_PKT_BROADCAST;
			local_rcv = true;
		} else if (is_multicast_ether_addr(dest)) {
			pkt_type = BR_PKT_MULTICAST;
			if (br->dev->flags & IFFLAG_ALLMULTI)
				local_rcv = true;
			if (br_multicast_rcv(&brmctx, &pmctx, vlan, skb, vid))
				goto drop;
		}

		if (state == BR_STATE_LEARNING)
			goto drop;

		BR_INPUT_SKB_CB(skb)->bridge_dev = br->dev;
		BR_INPUT_SKB_CB(skb)->from_isolated_port = !!(p->flags & BR_ISOLATED);

		if (skb->protocol == htons(ETHERTYPE_ARP) || skb->protocol == htons(0x8035)) {
			br_arp_proxy_suppress(skb, br, vid, p);
		} else if (skb->protocol == htons(ETHERTYPE_IPV6) &&
			   br_opt_get(br, BR_OPTION_NEIGH_SUPPRESS_ENABLED) && skb_may_pull(skb, 64) &&
			   skb->data[6] == 58) {
			u8 buf[24];
			void *msg = br_nd_message(skb, buf);
			if (msg)
				br_nd_suppress(skb, br, vid, p, msg);
		}

		if (pkt_type == BR_PKT_MULTICAST) {
			mdst = br_mdb_entry_skb_get(brmctx, skb, vid);
			if ((mdst || BR_INPUT_SKB_CB(skb)->mrouters_only) &&
			    br_multicast_querier_exists(brmctx, eth_hdr(skb), mdst)) {
				mcast_hit = true;
				if ((mdst && br_mdb_host_joined(mdst)) ||
				    br_multicast_is_router(brmctx, skb)) {
					local_rcv = true;
					WRITE_ONCE(br->dev->legacy_stats.multicast, br->dev->legacy_stats.multicast + 1);
				}
			} else {
				local_rcv = true;
				WRITE_ONCE(br->dev->legacy_stats.multicast, br->dev->legacy_stats.multicast + 1);
			}
		} else if (pkt_type == BR_PKT_UNICAST) {
			dst = br_fdb_lookup_rcu(br, dest, vid);
		}

		if (dst) {
			if (test_bit(BR_FDB_FLAG_LOCAL, &dst->flags)) {
				br_deliver_local(skb, false);
				return 0;
			}
			unsigned long now = jiffies;
			if (READ_ONCE(dst->last_used) != now)
				WRITE_ONCE(dst->last_used, now);
			br_forward(READ_ONCE(dst->port), skb, local_rcv, false);
		} else if (mcast_hit) {
			br_mdb_flood(mdst, skb, brmctx, local_rcv, false);
		} else {
			br_flood_ports(br, skb, pkt_type, local_rcv, false, vid);
		}
	}
	if (local_rcv)
		br_deliver_local(skb, br->dev->flags & IFFLAG_PROMISC);
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

// Learning from frames the host receives itself (link-local groups, disabled ports).
static void br_local_learn(struct net_bridge_port *p, struct sk_buff *skb)
{
	struct net_bridge *br = p->br;
	u16 vid = 0;

	if ((p->flags & BR_LEARNING) && (p->state == BR_STATE_LEARNING || p->state == BR_STATE_FORWARDING) &&
	    !br_opt_get(br, BR_OPTION_NO_LL_LEARN) && br_vlan_learn_allowed(br, p->vlgrp, skb, &vid))
		br_fdb_learn(br, p, eth_hdr(skb)->h_source, vid, 0);
}

int br_link_local_finish(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	struct net_bridge_port *p = br_port_get_rcu(skb->dev);

	if (p && p->state != BR_STATE_DISABLED)
		br_local_learn(p, skb);
	return 1;
}

/*
 * The pre-routing hooks for a bridged frame. They run one at a time
 * because a hook may ask for the frame to be routed by the host instead:
 * 1 tells the caller to pass the frame up, 0 that it is gone.
 */
static int br_pre_routing(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);
	int ret = 0;

	rcu_read_lock();
	const struct nf_hook_entries *e = nf_hook_entries_of(net, NFPROTO_BRIDGE, NF_BR_PRE_ROUTING);
	if (e) {
		struct nf_hook_state state = {NF_BR_PRE_ROUTING, NFPROTO_BRIDGE, skb->dev, nullptr, nullptr, net,
					      br_handle_frame_finish};
		for (unsigned int i = 0; i < e->num_hook_entries; i++) {
			unsigned int verdict = e->hooks[i].hook(e->hooks[i].priv, skb, &state);

			switch (verdict & NF_VERDICT_MASK) {
			case NF_VERDICT_ACCEPT:
				if (BR_INPUT_SKB_CB(skb)->netfilter_route_req) {
					ret = 1;
					goto out;
				}
				break;
			case NF_VERDICT_DROP:
				kfree_skb(skb);
				goto out;
			case NF_VERDICT_QUEUE:
				if (nf_queue(skb, &state, i, verdict) == 1)
					break;
				goto out;
			default:
				goto out;
			}
		}
	}
	rcu_read_unlock();
	br_handle_frame_finish(net, nullptr, skb);
	return 0;
out:
	rcu_read_unlock();
	return ret;
}

int br_rx_handler(struct sk_buff **pskb)
{
	struct sk_buff *skb = *pskb;
	struct net_bridge_port *p;
	const u8 *dest;

	if (unlikely(skb->pkt_type == PKT_TYPE_LOOPBACK))
		return RX_HANDLER_PASS;
	if (!is_valid_ether_addr(eth_hdr(skb)->h_source))
		goto drop;
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		consume_skb(skb);
		if (!nskb)
			return RX_HANDLER_CONSUMED;
		skb = nskb;
	}
	memset(skb->cb, 0, sizeof(struct br_skb_cb));
	p = br_port_get_rcu(skb->dev);
	if (p->flags & BR_PORT_VLAN_TUNNEL)
		br_vlan_tunnel_ingress(p, skb);

	dest = eth_hdr(skb)->h_dest;
	if (unlikely(br_link_local_addr(dest))) {
		u16 fwd_mask = p->br->group_fwd_mask_required | p->group_fwd_mask;

		switch (dest[5]) {
		case 0x00:
			if (p->flags & BR_BPDU_FILTER)
				goto drop;
			if (p->br->stp_state == BR_NO_STP || (fwd_mask & 1))
				goto forward;
			br_local_learn(p, skb);
			goto pass;
		case 0x01:
			goto drop;
		case 0x0e:
			fwd_mask |= p->br->group_fwd_mask;
			if (fwd_mask & (1u << 14))
				goto forward;
			br_local_learn(p, skb);
			goto pass;
		default:
			fwd_mask |= p->br->group_fwd_mask;
			if (fwd_mask & (1u << dest[5]))
				goto forward;
			BR_INPUT_SKB_CB(skb)->promisc_only = 0;
			if (nf_hook(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
				    br_link_local_finish) != 1)
				return RX_HANDLER_CONSUMED;
			br_link_local_finish(dev_net(skb->dev), nullptr, skb);
			goto pass;
		}
	} else {
		struct br_frame_type *ft;

		hlist_for_each_entry_rcu(ft, &p->br->frame_handlers, list)
			if (ft->type == skb->protocol && ft->frame_handler(p, skb)) {
				*pskb = skb;
				return RX_HANDLER_PASS;
			}
	}

forward:
	if (br_mst_is_enabled(p->br))
		goto defer_stp_filtering;
	switch (p->state) {
	case BR_STATE_LEARNING:
	case BR_STATE_FORWARDING:
defer_stp_filtering:
		if (ether_addr_equal(p->br->dev->dev_addr, dest))
			skb->pkt_type = PKT_TYPE_HOST;
		if (br_pre_routing(skb) == 1)
			goto pass;
		return RX_HANDLER_CONSUMED;
	case BR_STATE_DISABLED:
		if (ether_addr_equal(p->br->dev->dev_addr, dest))
			skb->pkt_type = PKT_TYPE_HOST;
		if (nf_hook(NFPROTO_BRIDGE, NF_BR_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
			    br_link_local_finish) != 1)
			return RX_HANDLER_CONSUMED;
		// Delivered on the port device itself; a disabled port learns nothing.
		br_link_local_finish(dev_net(skb->dev), nullptr, skb);
		goto pass;
	default:
		goto drop;
	}
pass:
	*pskb = skb;
	return RX_HANDLER_PASS;
drop:
	kfree_skb(skb);
	return RX_HANDLER_CONSUMED;
}

// The switch tagger reads the frame first and hands it back on the user port.
int br_rx_handler_passthrough(struct sk_buff **)
{
	return RX_HANDLER_PASS;
}

rx_handler_func_t *br_rx_handler_select(const struct net_device *dev)
{
	return dev_is_switch_conduit(dev) ? br_rx_handler_passthrough : br_rx_handler;
}
