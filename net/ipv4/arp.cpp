// ARP: the IPv4 neighbour table's hooks and operations, the request and
// reply packets, the host's answering and learning rules, the ioctls of
// IPv4 sockets and /proc/net/arp.
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/in_device.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/ip_tunnels.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/byteorder.h>
#include <zelvo/jiffies.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/capability.h>
#include <zelvo/uaccess.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/printk.h>
#include <zelvo/minmax.h>
#include <zelvo/sprintf.h>
#include <uapi/socket_numbers.h>
#include <uapi/rtnetlink.h>

static void arp_solicit(struct neighbour *neigh, struct sk_buff *skb);
static void arp_error_report(struct neighbour *neigh, struct sk_buff *skb);

// Requests left unanswered because the reply would leave through another device.
static void arp_count_filtered(struct net_namespace *net) { ext_stats_inc(net, ext_mib::ArpFilter); }

/* ---- The table's operations and hooks ---- */

static const struct neigh_ops arp_generic_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

static const struct neigh_ops arp_hh_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};

static const struct neigh_ops arp_direct_ops = {
	.family = AF_INET,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

static __be32 arp_key(const struct neighbour *n)
{
	__be32 key;

	memcpy(&key, n->key, 4);
	return key;
}

// Entries are keyed by the IPv4 address; on loopback and point-to-point
// devices there is one entry per device, keyed 0.
static u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 key;

	memcpy(&key, pkey, 4);
	return neigh_ipv4_hash(key, dev, hash_rnd[0]);
}

static bool arp_key_eq(const struct neighbour *neigh, const void *pkey) { return !memcmp(neigh->key, pkey, 4); }

static int arp_is_multicast(const void *pkey)
{
	__be32 key;

	memcpy(&key, pkey, 4);
	return ipv4_is_multicast(key);
}

int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir)
{
	u32 a = ntohl(addr);

	switch (dev->type) {
	case ARP_HW_ETHER:
	case ARP_HW_FDDI:
	case ARP_HW_IEEE802:
		haddr[0] = 0x01;
		haddr[1] = 0x00;
		haddr[2] = 0x5e;
		haddr[3] = (u8)((a >> 16) & 0x7f);
		haddr[4] = (u8)(a >> 8);
		haddr[5] = (u8)a;
		return 0;
	case ARP_HW_INFINIBAND: {
		const u8 *b = dev->broadcast;
		static const u8 head[5] = {0x00, 0xff, 0xff, 0xff, 0xff};

		memcpy(haddr, head, 5);
		haddr[5] = (u8)(0x10 | (b[5] & 0x0f));
		haddr[6] = 0x40;
		haddr[7] = 0x1b;
		haddr[8] = b[8];
		haddr[9] = b[9];
		memset(haddr + 10, 0, 6);
		memcpy(haddr + 16, &addr, 4);
		haddr[16] &= 0x0f;
		return 0;
	}
	case ARP_HW_IPGRE:
		if (dev->broadcast[0] | dev->broadcast[1] | dev->broadcast[2] | dev->broadcast[3])
			memcpy(haddr, dev->broadcast, 4);
		else
			memcpy(haddr, &addr, 4);
		return 0;
	default:
		if (dir) {
			memcpy(haddr, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}

static int arp_constructor(struct neighbour *neigh)
{
	struct net_device *dev = neigh->dev;
	__be32 addr;

	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT)) {
		addr = 0;
		memcpy(neigh->key, &addr, 4);
	}
	addr = arp_key(neigh);

	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	neigh->type = (u8)inet_addr_type_dev_table(dev_net(dev), dev, addr);
	if (in_dev->arp_parms && in_dev->arp_parms != neigh->parms) {
		struct neigh_parms *old = neigh->parms;

		refcount_inc(&in_dev->arp_parms->refcnt);
		neigh->parms = in_dev->arp_parms;
		neigh_parms_release(&arp_tbl, old);
	}
	rcu_read_unlock();

	if (!dev->header_ops) {
		neigh->state = NUD_NOARP;
		neigh->ops = &arp_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}
	if (neigh->type == RTN_MULTICAST) {
		neigh->state = NUD_NOARP;
		arp_mc_map(addr, neigh->ha, dev, 1);
	} else if (dev->flags & (IFFLAG_NOARP | IFFLAG_LOOPBACK)) {
		neigh->state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
	} else if (neigh->type == RTN_BROADCAST || (dev->flags & IFFLAG_POINTOPOINT)) {
		neigh->state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
	neigh->output = (neigh->state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
	return 0;
}

static void arp_error_report(struct neighbour *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst && dst->ops && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb_reason(skb, DROP_REASON_NEIGH_FAILED);
}

/* ---- Building and sending packets ---- */

// The space for the link-level header: rounded down to 16, plus 16.
static unsigned int arp_ll_reserved(const struct net_device *dev)
{
	return ((dev->link_header_len + dev->extra_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
}

struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
			   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	unsigned int hlen = arp_ll_reserved(dev);
	unsigned int alen = arp_hdr_len(dev->addr_len, dev->type);
	struct sk_buff *skb = alloc_skb(alen + hlen + dev->extra_tailroom, GFP_ATOMIC);

	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)hlen);
	skb_reset_network_header(skb);
	u8 *p = (u8 *)skb_put(skb, alen);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP_FRAME);
	if (!src_hw)
		src_hw = dev->dev_addr;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev->header_ops && dev->header_ops->create &&
	    dev->header_ops->create(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}

	arp_put16(p, dev->type);
	arp_put16(p + 2, dev->type == ARP_HW_AX25 ? 0x00cc : 0x0800);
	p[4] = dev->addr_len;
	p[5] = 4;
	arp_put16(p + 6, (u16)type);
	p += 8;
	memcpy(p, src_hw, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &src_ip, 4);
	p += 4;
	if (dev->type != ARP_HW_IEEE1394) {
		if (target_hw)
			memcpy(p, target_hw, dev->addr_len);
		else
			memset(p, 0, dev->addr_len);
		p += dev->addr_len;
	}
	memcpy(p, &dest_ip, 4);
	return skb;
}

static int arp_xmit_finish(struct net_namespace *, struct sock *, struct sk_buff *skb) { return dev_queue_xmit(skb); }

void arp_xmit(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;

	if (nf_hook(NFPROTO_ARP, 1, dev_net(dev), nullptr, skb, nullptr, dev, arp_xmit_finish) == 1)
		arp_xmit_finish(dev_net(dev), nullptr, skb);
}

static void arp_send_dst(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
			 const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw,
			 struct dst_entry *dst)
{
	if (dev->flags & IFFLAG_NOARP)
		return;
	struct sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (!skb)
		return;
	if (dst && dst_hold_live(dst))
		skb_dst_set(skb, dst);
	arp_xmit(skb);
}

void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	arp_send_dst(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

/* ---- Requests ---- */

// The source address of a waiting IPv4 packet, 0 when there is none.
static __be32 arp_waiting_source(const struct sk_buff *skb)
{
	if (!skb || !skb->network_header || skb_network_header(skb) + 20 > skb_tail_pointer(skb))
		return 0;
	__be32 saddr;
	memcpy(&saddr, skb_network_header(skb) + 12, 4);
	return saddr;
}

static void arp_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct net_device *dev = neigh->dev;
	__be32 target = arp_key(neigh);
	__be32 saddr = 0;
	u8 dst_ha[32], *dst_hw = nullptr;
	struct dst_entry *dst = nullptr;

	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return;
	}
	__be32 waiting = arp_waiting_source(skb);
	switch (IN_DEV_MAX_ALL(in_dev, IN4CONF_ARP_ANNOUNCE)) {
	default:
	case 0:
		if (waiting && inet_addr_type_dev_table(dev_net(dev), dev, waiting) == RTN_LOCAL)
			saddr = waiting;
		break;
	case 1:
		if (!waiting)
			break;
		if (inet_addr_type_dev_table(dev_net(dev), dev, waiting) == RTN_LOCAL &&
		    inet_addr_onlink(in_dev, target, waiting))
			saddr = waiting;
		break;
	case 2:
		break;
	}
	rcu_read_unlock();
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

	int probes = atomic_read(&neigh->probes) - NEIGH_VAR(neigh->parms, UCAST_SOLICIT);
	if (probes < 0) {
		if (!(READ_ONCE(neigh->state) & NUD_VALID))
			pr_debug("ARP: trying to ucast probe in NUD_INVALID\n");
		unsigned int seq;
		do {
			seq = read_seqcount_begin(&neigh->ha_seq);
			memcpy(dst_ha, neigh->ha, dev->addr_len);
		} while (read_seqcount_retry(&neigh->ha_seq, seq));
		dst_hw = dst_ha;
	} else if (probes - NEIGH_VAR(neigh->parms, APP_SOLICIT) < 0) {
		neigh_app_ns(neigh);
		return;
	}

	if (skb && !(dev->priv_flags & PRIV_XMIT_DST_RELEASE))
		dst = skb_dst(skb);
	arp_send_dst(ARP_OP_REQUEST, ETH_P_ARP_FRAME, target, dev, saddr, dst_hw, dev->dev_addr, nullptr, dst);
}

/* ---- Receiving ---- */

// Whether a request for tip from sip is answered on this device.
static bool arp_ignore(struct in_device *in_dev, __be32 sip, __be32 tip)
{
	struct net_namespace *net = dev_net(in_dev->dev);
	int scope;

	switch (IN_DEV_MAX_ALL(in_dev, IN4CONF_ARP_IGNORE)) {
	case 0:
		return false;
	case 1:
		sip = 0;
		scope = RT_SCOPE_HOST;
		break;
	case 2:
		scope = RT_SCOPE_HOST;
		break;
	case 3:
		sip = 0;
		scope = RT_SCOPE_LINK;
		in_dev = nullptr;
		break;
	case 4:
	case 5:
	case 6:
	case 7:
		return false;
	case 8:
		return true;
	default:
		return false;
	}
	return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

static bool arp_accept(struct in_device *in_dev, __be32 sip)
{
	struct net_namespace *net = dev_net(in_dev->dev);

	switch (IN_DEV_MAX_ALL(in_dev, IN4CONF_ARP_ACCEPT)) {
	case 0:
		return false;
	case 1:
		return true;
	case 2:
		return inet_confirm_addr(net, in_dev, sip, 0, RT_SCOPE_LINK) != 0;
	default:
		return false;
	}
}

// With arp_filter set: whether the reply would leave through this very device.
static bool arp_filter_passes(__be32 sip, __be32 tip, struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);
	struct flowi4 fl4 = {};
	bool ok;

	fl4.daddr = sip;
	fl4.saddr = tip;
	fl4.flowi4_oif = l3mdev_master_ifindex_rcu(dev);
	struct ipv4_route *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return false;
	ok = rt->dst.dev == dev;
	if (!ok)
		arp_count_filtered(net);
	dst_release(&rt->dst);
	return ok;
}

static bool arp_is_garp(struct net_namespace *net, struct net_device *dev, int *addr_type, u16 op, __be32 sip,
			__be32 tip, const u8 *sha, const u8 *tha)
{
	bool garp = tip == sip;

	if (garp && op == ARP_OP_REPLY && tha)
		garp = !memcmp(tha, sha, dev->addr_len);
	else if (garp && op == ARP_OP_REPLY)
		garp = false;
	if (garp) {
		*addr_type = (int)inet_addr_type_dev_table(net, dev, sip);
		if (*addr_type != RTN_UNICAST)
			garp = false;
	}
	return garp;
}

static bool arp_proxy_medium_ok(struct in_device *in_dev, struct net_device *out)
{
	if (!IN_DEV_OR_ALL(in_dev, IN4CONF_PROXY_ARP))
		return false;
	int imi = IN_DEV_CONF_GET(in_dev, IN4CONF_MEDIUM_ID);
	if (imi == 0)
		return true;
	if (imi == -1)
		return false;
	struct in_device *out_dev = __in_dev_get_rcu(out);
	int omi = out_dev ? IN_DEV_CONF_GET(out_dev, IN4CONF_MEDIUM_ID) : 0;
	return omi != imi && omi != -1;
}

static int arp_process(struct net_namespace *net, struct sock *, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	u8 *arp = skb_network_header(skb);
	struct dst_entry *reply_dst = nullptr;
	const u8 *sha, *tha;
	__be32 sip, tip;
	int addr_type;

	if (!in_dev)
		goto out_free;

	{
		u16 hrd = arp_get16(arp), pro = arp_get16(arp + 2), op = arp_get16(arp + 6);

		switch (dev->type) {
		default:
			if (pro != 0x0800 || hrd != dev->type)
				goto out_free;
			break;
		case ARP_HW_ETHER:
		case ARP_HW_FDDI:
		case ARP_HW_IEEE802:
			if ((hrd != ARP_HW_ETHER && hrd != ARP_HW_IEEE802) || pro != 0x0800)
				goto out_free;
			break;
		case ARP_HW_AX25:
			if (pro != 0x00cc || hrd != ARP_HW_AX25)
				goto out_free;
			break;
		case ARP_HW_NETROM:
			if (pro != 0x00cc || hrd != ARP_HW_NETROM)
				goto out_free;
			break;
		}
		if (op != ARP_OP_REPLY && op != ARP_OP_REQUEST)
			goto out_free;

		u8 *p = arp + 8;
		sha = p;
		p += dev->addr_len;
		memcpy(&sip, p, 4);
		p += 4;
		tha = nullptr;
		if (dev->type != ARP_HW_IEEE1394) {
			tha = p;
			p += dev->addr_len;
		}
		memcpy(&tip, p, 4);

		if (ipv4_is_multicast(tip) || (!IN_DEV_OR_ALL(in_dev, IN4CONF_ROUTE_LOCALNET) && ipv4_is_loopback(tip)))
			goto out_free;
		if (sip == tip && IN_DEV_OR_ALL(in_dev, IN4CONF_DROP_GRATUITOUS_ARP))
			goto out_free;
		if (dev->type == ARP_HW_DLCI)
			sha = dev->broadcast;

		// From here on the packet is consumed, whatever happens to it.
		reason = DROP_REASON_CONSUMED;

		// A request that came through a tunnel is answered through it: the reply's
		// metadata is taken now, before the route look-up replaces the packet's route.
		if (op == ARP_OP_REQUEST && skb_metadata_dst(skb))
			reply_dst = (struct dst_entry *)iptunnel_metadata_reply(
				(struct metadata_dst *)skb_metadata_dst(skb), GFP_ATOMIC);

		// A duplicate-address probe: answered for our own addresses, never learned.
		if (sip == 0) {
			if (op == ARP_OP_REQUEST && inet_addr_type_dev_table(net, dev, tip) == RTN_LOCAL &&
			    !arp_ignore(in_dev, sip, tip))
				arp_send_dst(ARP_OP_REPLY, ETH_P_ARP_FRAME, sip, dev, tip, sha, dev->dev_addr, sha,
					     reply_dst);
			goto out_consume;
		}

		if (op == ARP_OP_REQUEST && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
			struct ipv4_route *rt = skb_ipv4_route(skb);
			struct neighbour *n;

			addr_type = rt->rt_type;
			if (addr_type == RTN_LOCAL) {
				bool dont_send = arp_ignore(in_dev, sip, tip);
				if (!dont_send && IN_DEV_OR_ALL(in_dev, IN4CONF_ARPFILTER))
					dont_send = !arp_filter_passes(sip, tip, dev);
				if (!dont_send) {
					n = neigh_event_ns(&arp_tbl, (u8 *)sha, &sip, dev);
					if (n) {
						arp_send_dst(ARP_OP_REPLY, ETH_P_ARP_FRAME, sip, dev, tip, sha, dev->dev_addr, sha,
					     reply_dst);
						neigh_release(n);
					}
				}
				goto out_consume;
			}
			struct net_device *out = rt->dst.dev;
			if (addr_type == RTN_UNICAST && IN_DEV_CONF_GET(in_dev, IN4CONF_FORWARDING) &&
			    ((out != dev && arp_proxy_medium_ok(in_dev, out)) ||
			     (out == dev && sip != tip && IN_DEV_OR_ALL(in_dev, IN4CONF_PROXY_ARP_PVLAN)) ||
			     (out != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, 0)))) {
				n = neigh_event_ns(&arp_tbl, (u8 *)sha, &sip, dev);
				if (n)
					neigh_release(n);
				if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkt_type == PKT_TYPE_HOST ||
				    NEIGH_VAR(in_dev->arp_parms ? in_dev->arp_parms : &arp_tbl.parms, PROXY_DELAY) == 0) {
					arp_send_dst(ARP_OP_REPLY, ETH_P_ARP_FRAME, sip, dev, tip, sha, dev->dev_addr, sha,
					     reply_dst);
				} else {
					pneigh_enqueue(&arp_tbl, in_dev->arp_parms ? in_dev->arp_parms : &arp_tbl.parms, skb);
					dst_release(reply_dst);
					return 0;
				}
				goto out_consume;
			}
		}

		// Learning from what was heard.
		struct neighbour *n = neigh_lookup(&arp_tbl, &sip, dev);
		addr_type = -1;
		bool garp = false;
		if (n || arp_accept(in_dev, sip))
			garp = arp_is_garp(net, dev, &addr_type, op, sip, tip, sha, tha);
		if (arp_accept(in_dev, sip) && !n) {
			if (addr_type < 0)
				addr_type = (int)inet_addr_type_dev_table(net, dev, sip);
			if (garp || (op == ARP_OP_REPLY && addr_type == RTN_UNICAST))
				n = __neigh_create(&arp_tbl, &sip, dev, true);
			if (IS_ERR(n))
				n = nullptr;
		}
		if (n) {
			int state = NUD_REACHABLE;
			bool override = time_after(jiffies, n->updated_at + NEIGH_VAR(n->parms, LOCKTIME)) || garp;

			if (op != ARP_OP_REPLY || skb->pkt_type != PKT_TYPE_HOST)
				state = NUD_STALE;
			neigh_update(n, sha, (u8)state, override ? NEIGH_UPDATE_F_OVERRIDE : 0, 0);
			neigh_release(n);
		}
	}

out_consume:
	dst_release(reply_dst);
	consume_skb(skb);
	return 0;
out_free:
	kfree_skb_reason(skb, reason);
	return 0;
}

// A buffer this handler may change: a private clone when others hold it too.
static struct sk_buff *arp_unshare(struct sk_buff *skb)
{
	if (!skb_shared(skb))
		return skb;
	struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
	consume_skb(skb);
	return nskb;
}

int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	if ((dev->flags & IFFLAG_NOARP) || skb->pkt_type == PKT_TYPE_OTHERHOST || skb->pkt_type == PKT_TYPE_LOOPBACK) {
		consume_skb(skb);
		return 0;
	}
	skb = arp_unshare(skb);
	if (!skb)
		return 0;
	skb_reset_network_header(skb);
	if (!skb_may_pull(skb, arp_hdr_len(dev->addr_len, dev->type)))
		goto drop;
	{
		const u8 *arp = skb->data;
		if (arp[4] != dev->addr_len || arp[5] != 4)
			goto drop;
	}
	memset(NEIGH_CB(skb), 0, sizeof(struct neigh_packet_cb));
	if (nf_hook(NFPROTO_ARP, 0, dev_net(dev), nullptr, skb, dev, nullptr, arp_process) == 1)
		return arp_process(dev_net(dev), nullptr, skb);
	return 0;
drop:
	kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
	return 0;
}

// A delayed proxy request comes back marked as queued here, so it is answered.
static void parp_redo(struct sk_buff *skb) { arp_process(dev_net(skb->dev), nullptr, skb); }

/* ---- Entries by address ---- */

// A table not started yet holds no entries to flush.
int arp_ifdown(struct net_device *dev) { return READ_ONCE(arp_tbl.hashtab) ? neigh_ifdown(&arp_tbl, dev) : 0; }

int arp_invalidate(struct net_device *dev, __be32 ip, bool force)
{
	struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
	int err = -ENXIO;

	if (!neigh)
		return -ENXIO;
	if ((READ_ONCE(neigh->state) & NUD_VALID) && !force) {
		neigh_release(neigh);
		return 0;
	}
	if (READ_ONCE(neigh->state) & ~NUD_NOARP)
		err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
	neigh_release(neigh);
	neigh_remove_one(neigh, &arp_tbl);
	return err;
}

/* ---- Ioctls ---- */

static int arp_set_proxy(struct net_namespace *net, struct net_device *dev, int on)
{
	if (!dev) {
		ipv4_devconf_set(net->ipv4.devconf_all, IN4CONF_PROXY_ARP, on);
		return 0;
	}
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return -ENXIO;
	ipv4_devconf_set(&in_dev->cnf, IN4CONF_PROXY_ARP, on);
	return 0;
}

static int arp_req_set_public(struct net_namespace *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = arp_sa_addr(&r->arp_pa);
	__be32 mask = arp_sa_addr(&r->arp_netmask);

	if (mask && mask != htonl(0xffffffffu))
		return -EINVAL;
	if (!dev && (r->arp_flags & ATF_COM)) {
		dev = dev_getbyhwaddr(net, r->arp_ha.sa_family, (const char *)r->arp_ha.sa_data);
		if (!dev)
			return -ENODEV;
	}
	if (mask) {
		if (!pneigh_lookup(&arp_tbl, net, &ip, dev, 1))
			return -ENOBUFS;
		return 0;
	}
	return arp_set_proxy(net, dev, 1);
}

// The device of the on-link output route to an address: the device, or an error pointer.
static struct net_device *arp_route_dev(struct net_namespace *net, __be32 ip)
{
	struct flowi4 fl4 = {};

	fl4.daddr = ip;
	fl4.flowi4_scope = RT_SCOPE_LINK;
	struct ipv4_route *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return (struct net_device *)rt;
	struct net_device *dev = rt->dst.dev;
	dst_release(&rt->dst);
	return dev ? dev : (struct net_device *)ERR_PTR(-EINVAL);
}

static int arp_req_set(struct net_namespace *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = arp_sa_addr(&r->arp_pa);

	if (r->arp_flags & ATF_PUBL)
		return arp_req_set_public(net, r, dev);
	if (r->arp_flags & ATF_PERM)
		r->arp_flags |= ATF_COM;
	if (!dev) {
		dev = arp_route_dev(net, ip);
		if (IS_ERR(dev))
			return (int)PTR_ERR(dev);
	}
	if (r->arp_ha.sa_family != dev->type)
		return -EINVAL;
	struct neighbour *neigh = __neigh_create(&arp_tbl, &ip, dev, true);
	if (IS_ERR(neigh))
		return (int)PTR_ERR(neigh);
	unsigned int state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
	int err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? r->arp_ha.sa_data : nullptr, (u8)state,
			       NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
	neigh_release(neigh);
	return err;
}

static unsigned int arp_state_to_flags(const struct neighbour *neigh)
{
	if (neigh->state & NUD_PERMANENT)
		return ATF_PERM | ATF_COM;
	if (neigh->state & NUD_VALID)
		return ATF_COM;
	return 0;
}

static int arp_req_get(struct arpreq *r, struct net_device *dev)
{
	__be32 ip = arp_sa_addr(&r->arp_pa);
	struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);

	if (!neigh)
		return -ENXIO;
	if (READ_ONCE(neigh->state) & NUD_NOARP) {
		neigh_release(neigh);
		return -ENXIO;
	}
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&neigh->ha_seq);
		memcpy(r->arp_ha.sa_data, neigh->ha, min_t(unsigned int, dev->addr_len, sizeof(r->arp_ha.sa_data)));
		r->arp_flags = arp_state_to_flags(neigh);
	} while (read_seqcount_retry(&neigh->ha_seq, seq));
	r->arp_ha.sa_family = dev->type;
	strscpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
	neigh_release(neigh);
	return 0;
}

static int arp_req_delete(struct net_namespace *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = arp_sa_addr(&r->arp_pa);

	if (r->arp_flags & ATF_PUBL) {
		__be32 mask = arp_sa_addr(&r->arp_netmask);

		if (mask == htonl(0xffffffffu))
			return pneigh_delete(&arp_tbl, net, &ip, dev);
		if (mask)
			return -EINVAL;
		return arp_set_proxy(net, dev, 0);
	}
	if (!dev) {
		dev = arp_route_dev(net, ip);
		if (IS_ERR(dev))
			return (int)PTR_ERR(dev);
	}
	return arp_invalidate(dev, ip, true);
}

int arp_ioctl(struct net_namespace *net, unsigned int cmd, void __user *arg)
{
	struct net_device *dev = nullptr;
	struct arpreq r;
	int err;

	switch (cmd) {
	case SIOCDARP:
	case SIOCSARP:
		if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			return -EPERM;
		fallthrough;
	case SIOCGARP:
		if (copy_from_user(&r, arg, sizeof(r)))
			return -EFAULT;
		break;
	default:
		return -EINVAL;
	}
	if (r.arp_pa.sa_family != AF_INET)
		return -EPFNOSUPPORT;
	if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	if (!(r.arp_flags & ATF_NETMASK)) {
		r.arp_netmask.sa_family = AF_INET;
		arp_sa_set_addr(&r.arp_netmask, htonl(0xffffffffu));
	}
	r.arp_dev[IFNAMSIZ - 1] = 0;

	rtnl_lock();
	if (r.arp_dev[0]) {
		err = -ENODEV;
		dev = __dev_get_by_name(net, r.arp_dev);
		if (!dev)
			goto out;
		if (!r.arp_ha.sa_family)
			r.arp_ha.sa_family = dev->type;
		err = -EINVAL;
		if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
			goto out;
	} else if (cmd == SIOCGARP) {
		err = -ENODEV;
		goto out;
	}
	switch (cmd) {
	case SIOCDARP:
		err = arp_req_delete(net, &r, dev);
		break;
	case SIOCSARP:
		err = arp_req_set(net, &r, dev);
		break;
	default:
		err = arp_req_get(&r, dev);
		break;
	}
out:
	rtnl_unlock();
	if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
		err = -EFAULT;
	return err;
}

/* ---- Device events ---- */

static int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;

	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_changeaddr(&arp_tbl, dev);
		rt_cache_flush(dev_net(dev));
		break;
	case NETDEV_CHANGE: {
		auto *info = (struct dev_notifier_change_info *)ptr;
		if (info->flags_changed & IFFLAG_NOARP)
			neigh_changeaddr(&arp_tbl, dev);
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		bool evict = !in_dev || IN_DEV_AND_ALL(in_dev, IN4CONF_ARP_EVICT_NOCARRIER);
		if (evict && !netif_carrier_ok(dev))
			neigh_carrier_down(&arp_tbl, dev);
		break;
	}
	default:
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block arp_netdev_notifier = {
	.notifier_call = arp_netdev_event,
};

/* ---- /proc/net/arp ---- */

// An AX.25 call sign: six characters shifted left by one, then the SSID byte.
static void arp_ax25_text(char *buf, const u8 *a)
{
	int n = 0;

	for (int i = 0; i < 6; i++) {
		char c = (char)(a[i] >> 1);
		if (c != ' ')
			buf[n++] = c;
	}
	n += snprintf(buf + n, 8, "-%d", (a[6] >> 1) & 0x0f);
	buf[n] = 0;
	if (!buf[0] || buf[0] == '-') {
		buf[0] = '*';
		buf[1] = 0;
	}
}

static void arp_format_neigh_entry(struct seq_file *seq, struct neighbour *n)
{
	struct net_device *dev = n->dev;
	char hbuffer[32], tbuf[16];
	int k = 0;

	if (dev->type == ARP_HW_AX25 || dev->type == ARP_HW_NETROM) {
		arp_ax25_text(hbuffer, n->ha);
	} else {
		static const char hex[] = "0123456789abcdef";
		for (unsigned int j = 0; k < 30 - 3 && j < dev->addr_len; j++) {
			hbuffer[k++] = hex[(n->ha[j] >> 4) & 15];
			hbuffer[k++] = hex[n->ha[j] & 15];
			hbuffer[k++] = ':';
		}
		if (k)
			--k;
		hbuffer[k] = 0;
	}
	snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", tbuf, dev->type, arp_state_to_flags(n),
		   hbuffer, dev->name);
}

static void arp_format_pneigh_entry(struct seq_file *seq, struct pneigh_node *n)
{
	char tbuf[16];

	snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, n->dev ? n->dev->type : 0, ATF_PUBL | ATF_PERM,
		   "00:00:00:00:00:00", n->dev ? n->dev->name : "*");
}

static int arp_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
	} else {
		auto *state = (struct neigh_iter_state *)seq->private_;
		if (state->flags & NEIGH_SEQ_IS_PNEIGH)
			arp_format_pneigh_entry(seq, (struct pneigh_node *)v);
		else
			arp_format_neigh_entry(seq, (struct neighbour *)v);
	}
	return 0;
}

static void *arp_seq_start(struct seq_file *seq, loff_t *pos)
{
	return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

static const struct seq_operations arp_seq_ops = {
	.start = arp_seq_start,
	.stop = neigh_seq_stop,
	.next = neigh_seq_next,
	.show = arp_seq_show,
};

static int arp_net_init(struct net_namespace *net)
{
	if (!proc_create_net_data("arp", 0444, net->proc_dir, &arp_seq_ops, sizeof(struct neigh_iter_state), nullptr))
		return -ENOMEM;
	return 0;
}

static void arp_net_exit(struct net_namespace *net) { remove_proc_entry("arp", net->proc_dir); }

static struct pernet_operations arp_net_ops = {
	.ops_link = LIST_HEAD_INIT(arp_net_ops.ops_link),
	.init = arp_net_init,
	.exit = arp_net_exit,
};

/* ---- The table and start-up ---- */

struct neigh_table arp_tbl = {
	.family = AF_INET,
	.key_len = 4,
	.protocol = htons(0x0800),
	.hash = arp_hash,
	.key_eq = arp_key_eq,
	.constructor = arp_constructor,
	.proxy_redo = parp_redo,
	.key_is_multicast = arp_is_multicast,
	.name = "arp_cache",
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};

// The default parameter set, by index: probes, times in ticks, queue lengths.
static const int arp_parms_defaults[NEIGH_VAR_DATA_MAX] = {
	3,	 /* multicast probes */
	3,	 /* unicast probes */
	0,	 /* application probes */
	0,	 /* multicast re-probes */
	1 * HZ,	 /* retransmission time */
	30 * HZ, /* base reachable time */
	5 * HZ,	 /* delay before the first probe */
	5 * HZ,	 /* probe interval of managed entries */
	60 * HZ, /* stale entry collection time */
	180224,	 /* queue bytes */
	64,	 /* proxy queue length */
	1 * HZ,	 /* anycast delay */
	(8 * HZ) / 10, /* proxy delay */
	1 * HZ,	 /* lock time */
};

static struct packet_type arp_packet_type = {
	.type = htons(ETH_P_ARP_FRAME),
	.handler = arp_rcv,
};

void arp_init(void)
{
	memcpy(arp_tbl.parms.values, arp_parms_defaults, sizeof(arp_parms_defaults));
	arp_tbl.parms.table = &arp_tbl;
	arp_tbl.parms.reachable_time = 30 * HZ;
	neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
	dev_add_pack(&arp_packet_type);
	if (register_pernet_subsys(&arp_net_ops))
		pr_err("ARP: cannot register the per-namespace files\n");
	neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr);
	register_netdevice_notifier(&arp_netdev_notifier);
}
