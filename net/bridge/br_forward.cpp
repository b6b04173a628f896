// Delivery of bridged frames to ports: one port, a flood over every
// eligible port, or the members and router ports of a multicast group.
// The last receiving port gets the frame itself; the others get clones.
#include <zelvo/br_private.h>
#include <zelvo/ethertype.h>
#include <zelvo/irqflags.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/netfilter.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <net/netpoll.h>
#include <net/net_namespace.h>

static const u8 br_stp_group[ETH_ADDR_LEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

bool br_port_may_send(const struct net_bridge_port *p, const struct sk_buff *skb)
{
	if (!(p->flags & BR_HAIRPIN_MODE) && skb->dev == p->dev)
		return false;
	if (!br_mst_is_enabled(p->br) && p->state != BR_STATE_FORWARDING)
		return false;
	if (!br_vlan_egress_allowed(p->vlgrp, skb))
		return false;
	if (!br_switchdev_allowed_egress(p, skb))
		return false;
	return !(BR_INPUT_SKB_CB(skb)->from_isolated_port && (p->flags & BR_ISOLATED));
}

// Walks stacked VLAN tags to the protocol behind them; false when it cannot.
static bool br_vlan_inner_protocol(struct sk_buff *skb, __be16 *proto, unsigned int *depth)
{
	__be16 type = skb->protocol;
	unsigned int off = 0;

	for (int tags = 0; ethertype_is_vlan(type); tags++) {
		// Seven stacked tags are the most a frame may carry here.
		if (tags == 7)
			return false;
		if (!skb_may_pull(skb, off + 4))
			return false;
		type = htons(get_unaligned_be16(skb->data + off + 2));
		off += 4;
	}
	*proto = type;
	*depth = off;
	return true;
}

int br_dev_queue_push_xmit(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	skb_push(skb, ETH_HDR_LEN);
	if (!is_skb_forwardable(skb->dev, skb))
		goto drop;
	br_drop_fake_rtable(skb);
	if (skb->ip_summed == CSUM_PARTIAL && ethertype_is_vlan(skb->protocol)) {
		__be16 proto;
		unsigned int depth;

		skb_pull(skb, ETH_HDR_LEN);
		bool ok = br_vlan_inner_protocol(skb, &proto, &depth);
		skb_push(skb, ETH_HDR_LEN);
		if (!ok)
			goto drop;
		skb_set_network_header(skb, ETH_HDR_LEN + depth);
	}
	br_switchdev_set_fwd_mark(skb);
	dev_queue_xmit(skb);
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

int br_forward_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	return br_nf_run(NF_BR_POST_ROUTING, net, sk, skb, nullptr, skb->dev, br_dev_queue_push_xmit);
}

static void br_forward_one(const struct net_bridge_port *to, struct sk_buff *skb, bool local_orig)
{
	struct net_bridge_vlan_group *vg = to->vlgrp;
	struct net_device *indev;
	struct net_namespace *net;
	unsigned int hook;

	br_switchdev_mark_tx_fwd_offload(to, skb);
	skb = br_vlan_egress_apply(to->br, to, vg, skb);
	if (!skb)
		return;
	indev = skb->dev;
	skb->dev = to->dev;
	if (!local_orig) {
		// An aggregate of received segments cannot be sent as one frame.
		if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
			WARN_ONCE(1, "bridge: large receive offload frame forwarded on %s\n", to->dev->name);
			kfree_skb(skb);
			return;
		}
		if (skb->ip_summed == CSUM_COMPLETE)
			skb->ip_summed = CSUM_NONE;
		hook = NF_BR_FORWARD;
		net = dev_net(indev);
	} else {
		if (unlikely(irqs_disabled())) {
			// netpoll transmits with interrupts off and cannot run the queueing path.
			skb_push(skb, ETH_HDR_LEN);
			if (!is_skb_forwardable(skb->dev, skb))
				kfree_skb(skb);
			else
				netpoll_send_skb(to->netpoll, skb);
			return;
		}
		hook = NF_BR_LOCAL_OUT;
		net = dev_net(skb->dev);
		indev = nullptr;
	}
	br_nf_run(hook, net, nullptr, skb, indev, skb->dev, br_forward_finish);
}

static int br_send_copy(const struct net_bridge_port *to, struct sk_buff *skb, bool local_orig)
{
	struct net_device *brdev = to->br->dev;

	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb) {
		dev_core_stats_tx_dropped_inc(brdev);
		return -ENOMEM;
	}
	br_forward_one(to, skb, local_orig);
	return 0;
}

void br_forward(const struct net_bridge_port *to, struct sk_buff *skb, bool local_rcv, bool local_orig)
{
	if (unlikely(!to))
		goto out;
	if (rcu_access_pointer(to->backup_port) && !netif_carrier_ok(to->dev)) {
		const struct net_bridge_port *backup = rcu_dereference(to->backup_port);

		if (unlikely(!backup))
			goto out;
		BR_INPUT_SKB_CB(skb)->backup_nhid = READ_ONCE(to->backup_nhid);
		to = backup;
	}
	if (br_port_may_send(to, skb)) {
		if (local_rcv)
			br_send_copy(to, skb, local_orig);
		else
			br_forward_one(to, skb, local_orig);
		return;
	}
out:
	if (!local_rcv)
		kfree_skb(skb);
}

// One step of a flood: the previous eligible port gets a copy, p becomes the previous one.
static struct net_bridge_port *br_flood_step(struct net_bridge_port *prev, struct net_bridge_port *p,
					     struct sk_buff *skb, bool local_orig)
{
	if (!br_port_may_send(p, skb))
		return prev;
	br_switchdev_mark_tx_fwd_to_hwdom(p, skb);
	if (prev && br_send_copy(prev, skb, local_orig))
		return (struct net_bridge_port *)ERR_PTR(-ENOMEM);
	br_multicast_count(p->br, p, skb, BR_INPUT_SKB_CB(skb)->igmp_type, true);
	return p;
}

static void br_flood_finish(struct net_bridge_port *prev, struct sk_buff *skb, bool local_rcv, bool local_orig)
{
	if (IS_ERR(prev) || !prev) {
		if (!local_rcv)
			kfree_skb(skb);
		return;
	}
	if (local_rcv)
		br_send_copy(prev, skb, local_orig);
	else
		br_forward_one(prev, skb, local_orig);
}

void br_flood_ports(struct net_bridge *br, struct sk_buff *skb, enum br_pkt_type pkt_type, bool local_rcv,
		    bool local_orig, u16 vid)
{
	struct net_bridge_port *prev = nullptr, *p;
	bool from_bridge = skb->dev == br->dev;

	list_for_each_entry_rcu(p, &br->port_list, list) {
		unsigned long flags = READ_ONCE(p->flags);

		switch (pkt_type) {
		case BR_PKT_UNICAST:
			if (!(flags & BR_FLOOD))
				continue;
			break;
		case BR_PKT_MULTICAST:
			if (!(flags & BR_MCAST_FLOOD) && !from_bridge)
				continue;
			if ((flags & BR_BPDU_FILTER) && ether_addr_equal(eth_hdr(skb)->h_dest, br_stp_group))
				continue;
			break;
		case BR_PKT_BROADCAST:
			if (!(flags & BR_BCAST_FLOOD) && !from_bridge)
				continue;
			break;
		}
		if (flags & BR_PROXYARP)
			continue;
		if (BR_INPUT_SKB_CB(skb)->arp_proxy_replied &&
		    ((flags & BR_PROXYARP_WIFI) || br_neigh_suppress_on(p, vid)))
			continue;
		prev = br_flood_step(prev, p, skb, local_orig);
		if (IS_ERR(prev))
			break;
	}
	br_flood_finish(prev, skb, local_rcv, local_orig);
}

// A member must not hear its own frame back as a unicast copy.
static void br_multicast_unicast_copy(struct net_bridge_port *p, const u8 *member, struct sk_buff *skb,
				      bool local_orig)
{
	const u8 *src = eth_hdr(skb)->h_source;

	if (!br_port_may_send(p, skb))
		return;
	if (skb->dev == p->dev && ether_addr_equal(src, member))
		return;
	// The destination is rewritten: the copy needs a header of its own.
	skb_push(skb, ETH_HDR_LEN);
	struct sk_buff *nskb = __pskb_copy_fclone(skb, (int)skb_headroom(skb), GFP_ATOMIC, false);
	skb_pull(skb, ETH_HDR_LEN);
	if (!nskb) {
		dev_core_stats_tx_dropped_inc(p->br->dev);
		return;
	}
	if (!is_broadcast_ether_addr(member))
		memcpy(eth_hdr(nskb)->h_dest, member, ETH_ADDR_LEN);
	skb_pull(nskb, ETH_HDR_LEN);
	br_forward_one(p, nskb, local_orig);
}

void br_mdb_flood(struct net_bridge_mdb_entry *mdst, struct sk_buff *skb, void *brmctx, bool local_rcv,
		  bool local_orig)
{
	struct net_bridge_port *prev = nullptr;
	struct br_mdb_walk walk;

	br_mdb_walk_start(&walk, mdst, brmctx, skb);
	for (;;) {
		struct br_mdb_walk_step step;

		if (!br_mdb_walk_next(&walk, &step))
			break;
		if (step.unicast_member) {
			br_multicast_unicast_copy(step.port, step.unicast_member, skb, local_orig);
			continue;
		}
		prev = br_flood_step(prev, step.port, skb, local_orig);
		if (IS_ERR(prev))
			break;
	}
	br_flood_finish(prev, skb, local_rcv, local_orig);
}
