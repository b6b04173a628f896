// ARP proxy and neighbour suppression: the bridge answers ARP requests and
// IPv6 neighbour solicitations from the host's neighbour tables, and marks
// the requests it answered (or that need no flooding) so that flooding
// keeps them off the ports that asked for it.
#include <zelvo/br_private.h>
#include <zelvo/checksum.h>
#include <zelvo/if_vlan.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <net/arp.h>
#include <net/if_vlan.h>
#include <net/in_device.h>
#include <net/ipv6.h>
#include <net/ipv6_service.h>
#include <net/neighbour.h>
#include <uapi/ipv6.h>
#include <uapi/neighbour.h>
#include <uapi/rtnetlink.h>

namespace {

constexpr u8 ND_SOLICIT = 135;
constexpr u8 ND_ADVERT = 136;
constexpr u8 ND_OPT_SRC_LLADDR = 1;
constexpr u8 ND_OPT_TGT_LLADDR = 2;
constexpr u8 ND_FLAG_ROUTER = 0x80;
constexpr u8 ND_FLAG_SOLICITED = 0x40;
constexpr u8 ND_FLAG_OVERRIDE = 0x20;
// The part of a neighbour-discovery message read here: type, code, checksum, flags, target.
constexpr unsigned int ND_MSG_LEN = 24;
constexpr unsigned int IP6_HDR_LEN = 40;
// The advertisement: the message and one 8-byte target link-layer option.
constexpr unsigned int NA_LEN = ND_MSG_LEN + 8;
constexpr u8 IPPROTO_ICMP6 = 58;

// len bytes at off from the frame's data: in place when linear, else
// copied into buf; null when the frame is shorter.
const u8 *br_ns_bytes(const struct sk_buff *skb, unsigned int off, unsigned int len, u8 *buf)
{
	if (off > skb->len || len > skb->len - off)
		return nullptr;
	if (off + len <= skb_headlen(skb))
		return skb->data + off;
	if (skb_copy_bits(skb, (int)off, buf, (int)len) < 0)
		return nullptr;
	return buf;
}

bool br_ns_is_any(const void *a)
{
	static const u8 zero[16] = {};
	return !memcmp(a, zero, sizeof(zero));
}

// The device whose addresses and neighbours answer for this VLAN.
struct net_device *br_ns_lookup_dev(struct net_bridge *br, const struct sk_buff *skb, u16 vid)
{
	if (!vid)
		return br->dev;
	return __vlan_find_dev_deep_rcu(br->dev, skb->vlan_proto, vid);
}

// Replies in the pvid of the ingress port's group (the bridge's without a
// port) leave untagged; others carry the request's tag.
void br_ns_tag_reply(struct sk_buff *reply, const struct sk_buff *skb, struct net_bridge *br,
		     struct net_bridge_port *p, u16 vid)
{
	if (!vid || !skb_vlan_tag_present(skb))
		return;
	struct net_bridge_vlan_group *vg = p ? rcu_dereference(p->vlgrp) : rcu_dereference(br->vlgrp);
	if (vg && skb_vlan_tag_get_id(skb) == READ_ONCE(vg->pvid))
		return;
	reply->vlan_proto = skb->vlan_proto;
	reply->vlan_tci = skb->vlan_tci;
}

// Without a port the reply goes up the host's receive path as if it had arrived.
void br_ns_deliver_up(struct sk_buff *reply)
{
	skb_reset_mac_header(reply);
	skb_pull(reply, (unsigned int)skb_network_offset(reply));
	reply->ip_summed = CSUM_UNNECESSARY;
	reply->pkt_type = PKT_TYPE_HOST;
	netif_rx(reply);
}

/* ---- IPv4 ---- */

struct br_ns_addr4 {
	__be32 addr;
	bool found;
};

bool br_ns_local4(struct net_device *dev, __be32 addr)
{
	// A device without IPv4 has no address of its own: never ask about every device.
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	return in_dev && inet_confirm_addr(dev_net(dev), in_dev, 0, addr, RT_SCOPE_HOST);
}

int br_ns_upper_has_addr4(struct net_device *dev, void *data)
{
	auto *a = (struct br_ns_addr4 *)data;
	if (br_ns_local4(dev, a->addr)) {
		a->found = true;
		return 1;
	}
	return 0;
}

bool br_ns_is_local4(struct net_device *dev, __be32 addr)
{
	if (br_ns_local4(dev, addr))
		return true;
	struct br_ns_addr4 a = {addr, false};
	netdev_walk_all_upper_dev_rcu(dev, br_ns_upper_has_addr4, &a);
	return a.found;
}

/* ---- IPv6 ---- */

struct br_ns_addr6 {
	const struct in6_addr *addr;
	bool found;
};

int br_ns_upper_has_addr6(struct net_device *dev, void *data)
{
	auto *a = (struct br_ns_addr6 *)data;
	if (ipv6_chk_addr(dev_net(dev), a->addr, dev, 0)) {
		a->found = true;
		return 1;
	}
	return 0;
}

bool br_ns_is_local6(struct net_device *dev, const struct in6_addr *addr)
{
	if (ipv6_chk_addr(dev_net(dev), addr, dev, 0))
		return true;
	struct br_ns_addr6 a = {addr, false};
	netdev_walk_all_upper_dev_rcu(dev, br_ns_upper_has_addr6, &a);
	return a.found;
}

// The neighbour-discovery table lives with IPv6; before IPv6 has started there is no entry.
struct neighbour *br_ns_nd_lookup(const struct in6_addr *addr, struct net_device *dev)
{
	struct neigh_table *tbl = ipv6_stub->nd_tbl;
	return tbl ? neigh_lookup(tbl, addr, dev) : nullptr;
}

// Builds and sends the advertisement for neighbour n answering the solicitation in skb.
void br_nd_send(struct net_bridge *br, struct net_bridge_port *p, struct sk_buff *skb, struct neighbour *n,
		u16 vid, const u8 *msg)
{
	struct net_device *dev = skb->dev;
	unsigned int reserve = ((dev->link_header_len + dev->extra_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
	u8 dst_mac[ETH_ADDR_LEN];
	u8 buf[8];

	memcpy(dst_mac, eth_hdr(skb)->h_source, ETH_ADDR_LEN);
	// The solicitation's options, each a whole number of 8-byte units, up to the frame's end.
	for (unsigned int off = IP6_HDR_LEN + ND_MSG_LEN, found = 0; off + 8 <= skb->len;) {
		const u8 *opt = br_ns_bytes(skb, off, 8, buf);
		if (!opt || !opt[1])
			return;
		if (opt[0] == ND_OPT_SRC_LLADDR && !found) {
			memcpy(dst_mac, opt + 2, ETH_ADDR_LEN);
			found = 1;
		}
		off += opt[1] * 8u;
	}

	const u8 *req_ip6 = skb->data;
	struct sk_buff *reply = alloc_skb(reserve + IP6_HDR_LEN + NA_LEN + dev->extra_tailroom, GFP_ATOMIC);
	if (!reply)
		return;
	skb_reserve(reply, (int)reserve);
	reply->dev = dev;
	reply->protocol = htons(ETHERTYPE_IPV6);
	skb_reset_network_header(reply);

	auto *ip6 = (struct ipv6_header *)skb_put(reply, IP6_HDR_LEN);
	// Version 6 and the request's priority; the flow label stays zero.
	ip6->vtc_flow = htonl(0x60000000u | (u32)(req_ip6[0] & 0x0f) << 24);
	ip6->payload_len = htons(NA_LEN);
	ip6->nexthdr = IPPROTO_ICMP6;
	ip6->hop_limit = 255;
	memcpy(&ip6->saddr, n->key, sizeof(ip6->saddr));
	memcpy(&ip6->daddr, req_ip6 + 8, sizeof(ip6->daddr));

	u8 *na = (u8 *)skb_put(reply, NA_LEN);
	memset(na, 0, NA_LEN);
	na[0] = ND_ADVERT;
	na[4] = (u8)(((n->flags & NTF_ROUTER) ? ND_FLAG_ROUTER : 0) | ND_FLAG_SOLICITED | ND_FLAG_OVERRIDE);
	memcpy(na + 8, msg + 8, 16);
	na[24] = ND_OPT_TGT_LLADDR;
	na[25] = 1;
	memcpy(na + 26, n->ha, ETH_ADDR_LEN);
	__sum16 sum = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, NA_LEN, IPPROTO_ICMP6, __csum_partial(na, NA_LEN, 0));
	memcpy(na + 2, &sum, 2);

	auto *eth = (struct ethhdr *)skb_push(reply, ETH_HDR_LEN);
	skb_reset_mac_header(reply);
	memcpy(eth->h_dest, dst_mac, ETH_ADDR_LEN);
	memcpy(eth->h_source, n->ha, ETH_ADDR_LEN);
	eth->h_proto = htons(ETHERTYPE_IPV6);
	reply->ip_summed = CSUM_UNNECESSARY;

	br_ns_tag_reply(reply, skb, br, p, vid);
	if (p)
		__dev_queue_xmit(reply, nullptr);
	else
		br_ns_deliver_up(reply);
}

} // namespace

bool br_neigh_suppress_on(const struct net_bridge_port *p, u16 vid)
{
	if (!p)
		return false;
	unsigned long flags = READ_ONCE(p->flags);
	if (vid && (flags & BR_PORT_NEIGH_VLAN_SUPPRESS)) {
		struct net_bridge_vlan *v = br_vlan_find(rcu_dereference(p->vlgrp), vid);
		return v && (READ_ONCE(v->private_flags) & VLPRIV_NEIGH_SUPPRESS);
	}
	return flags & BR_NEIGH_SUPPRESS;
}

void br_neigh_suppress_recompute(struct net_bridge *br)
{
	bool on = false;
	struct net_bridge_port *p;

	ASSERT_RTNL();
	list_for_each_entry(p, &br->port_list, list) {
		if (p->flags & (BR_NEIGH_SUPPRESS | BR_PORT_NEIGH_VLAN_SUPPRESS)) {
			on = true;
			break;
		}
	}
	br_option_change(br, BR_OPTION_NEIGH_SUPPRESS_ENABLED, on);
}

void br_arp_proxy_suppress(struct sk_buff *skb, struct net_bridge *br, u16 vid, struct net_bridge_port *p)
{
	struct net_device *dev = br->dev;
	bool suppress = br_opt_get(br, BR_OPTION_NEIGH_SUPPRESS_ENABLED);

	BR_INPUT_SKB_CB(skb)->arp_proxy_replied = 0;
	if ((dev->flags & IFFLAG_NOARP) || !skb_may_pull(skb, arp_hdr_len(dev->addr_len, dev->type)))
		return;

	// Read by bytes: the message may sit at any alignment.
	const u8 *arp = skb->data;
	if (arp_get16(arp + 2) != 0x0800 || arp[4] != dev->addr_len || arp[5] != 4)
		return;
	const u8 *sha = arp + sizeof(struct arphdr);
	__be32 sip, tip;
	memcpy(&sip, sha + dev->addr_len, 4);
	// An IEEE 1394 message carries no target hardware address.
	memcpy(&tip, sha + dev->addr_len + 4 + (dev->type == ARP_HW_IEEE1394 ? 0 : dev->addr_len), 4);
	if (ipv4_is_loopback(tip) || ipv4_is_multicast(tip))
		return;

	u16 op = arp_get16(arp + 6);
	if (suppress) {
		if (br_neigh_suppress_on(p, vid))
			return;
		// Probes and gratuitous announcements are for every station to hear, never to answer.
		if (op != 3 && op != 4 && (!sip || sip == tip)) {
			BR_INPUT_SKB_CB(skb)->arp_proxy_replied = 1;
			return;
		}
	}
	if (op != ARP_OP_REQUEST)
		return;

	struct net_device *vlandev = br_ns_lookup_dev(br, skb, vid);
	if (!vlandev)
		return;
	if (suppress && br_ns_is_local4(vlandev, tip)) {
		BR_INPUT_SKB_CB(skb)->arp_proxy_replied = 1;
		return;
	}

	struct neighbour *n = neigh_lookup(&arp_tbl, &tip, vlandev);
	if (!n)
		return;
	if (!(READ_ONCE(n->state) & NUD_VALID)) {
		neigh_release(n);
		return;
	}
	struct net_bridge_fdb_entry *f = br_fdb_lookup_rcu(br, n->ha, vid);
	if (!f) {
		neigh_release(n);
		return;
	}

	bool replied = false;
	struct net_bridge_port *fp = READ_ONCE(f->port);
	if (((p && (p->flags & BR_PROXYARP)) || (fp && (fp->flags & BR_PROXYARP_WIFI)) ||
	     br_neigh_suppress_on(fp, vid)) &&
	    memcmp(n->ha, sha, dev->addr_len)) {
		if (!vid || !skb_vlan_tag_present(skb)) {
			arp_send(ARP_OP_REPLY, ETH_P_ARP_FRAME, sip, skb->dev, tip, sha, n->ha, sha);
		} else {
			struct sk_buff *reply = arp_create(ARP_OP_REPLY, ETH_P_ARP_FRAME, sip, skb->dev, tip, sha,
							   n->ha, sha);
			if (reply) {
				br_ns_tag_reply(reply, skb, br, p, vid);
				if (p)
					arp_xmit(reply);
				else
					br_ns_deliver_up(reply);
			}
		}
		replied = true;
	}
	if (replied || suppress)
		BR_INPUT_SKB_CB(skb)->arp_proxy_replied = 1;
	neigh_release(n);
}

void *br_nd_message(struct sk_buff *skb, u8 *buf)
{
	const u8 *m = br_ns_bytes(skb, IP6_HDR_LEN, ND_MSG_LEN, buf);
	if (!m || m[1] != 0 || (m[0] != ND_SOLICIT && m[0] != ND_ADVERT))
		return nullptr;
	return (void *)m;
}

void br_nd_suppress(struct sk_buff *skb, struct net_bridge *br, u16 vid, struct net_bridge_port *p, void *msgp)
{
	const u8 *msg = (const u8 *)msgp;

	BR_INPUT_SKB_CB(skb)->arp_proxy_replied = 0;
	if (br_neigh_suppress_on(p, vid))
		return;
	if (msg[0] == ND_ADVERT && !(msg[4] & ND_FLAG_SOLICITED)) {
		BR_INPUT_SKB_CB(skb)->arp_proxy_replied = 1;
		return;
	}
	if (msg[0] != ND_SOLICIT)
		return;

	// The caller made the IPv6 header and the message linear; the header may sit at any alignment.
	const u8 *saddr = skb->data + offsetof(struct ipv6_header, saddr);
	const u8 *daddr = skb->data + offsetof(struct ipv6_header, daddr);
	if (br_ns_is_any(saddr) || !memcmp(saddr, daddr, 16)) {
		BR_INPUT_SKB_CB(skb)->arp_proxy_replied = 1;
		return;
	}

	struct net_device *vlandev = br_ns_lookup_dev(br, skb, vid);
	if (!vlandev)
		return;
	struct in6_addr target;
	memcpy(&target, msg + 8, sizeof(target));
	if (br_ns_is_local6(vlandev, &target)) {
		BR_INPUT_SKB_CB(skb)->arp_proxy_replied = 1;
		return;
	}

	struct neighbour *n = br_ns_nd_lookup(&target, vlandev);
	if (!n)
		return;
	if (!(READ_ONCE(n->state) & NUD_VALID)) {
		neigh_release(n);
		return;
	}
	struct net_bridge_fdb_entry *f = br_fdb_lookup_rcu(br, n->ha, vid);
	if (!f) {
		neigh_release(n);
		return;
	}
	if (br_neigh_suppress_on(READ_ONCE(f->port), vid)) {
		br_nd_send(br, p, skb, n, vid, msg);
		BR_INPUT_SKB_CB(skb)->arp_proxy_replied = 1;
	} else if (br_opt_get(br, BR_OPTION_NEIGH_SUPPRESS_ENABLED)) {
		BR_INPUT_SKB_CB(skb)->arp_proxy_replied = 1;
	}
	neigh_release(n);
}
