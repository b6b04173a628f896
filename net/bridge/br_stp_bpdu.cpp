// Spanning-tree BPDUs on the wire: 802.2 UI frames to SAP 0x42 carrying a
// 35-byte configuration BPDU or a 4-byte topology change notice. Fields
// are written and read byte by byte, big-endian, whatever the host order.
#include <zelvo/br_private.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/inet.h>
#include <zelvo/jiffies.h>
#include <zelvo/netfilter.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <net/llc.h>

#define BPDU_TYPE_CONFIG 0x00
#define BPDU_TYPE_TCN 0x80
#define BPDU_FLAG_TC 0x01
#define BPDU_FLAG_TC_ACK 0x80
#define BPDU_LLC_LEN 3

/* The configuration BPDU as it lies in the frame. */
struct br_config_bpdu_wire {
	u8 protocol[2];
	u8 version;
	u8 type;
	u8 flags;
	u8 root[8];
	u8 root_path_cost[4];
	u8 bridge_id[8];
	u8 port_id[2];
	u8 message_age[2];
	u8 max_age[2];
	u8 hello_time[2];
	u8 forward_delay[2];
};
static_assert(sizeof(struct br_config_bpdu_wire) == 35);
static_assert(offsetof(struct br_config_bpdu_wire, flags) == 4);
static_assert(offsetof(struct br_config_bpdu_wire, root) == 5);
static_assert(offsetof(struct br_config_bpdu_wire, root_path_cost) == 13);
static_assert(offsetof(struct br_config_bpdu_wire, bridge_id) == 17);
static_assert(offsetof(struct br_config_bpdu_wire, port_id) == 25);
static_assert(offsetof(struct br_config_bpdu_wire, message_age) == 27);
static_assert(offsetof(struct br_config_bpdu_wire, forward_delay) == 33);

/* The topology change notice. */
struct br_tcn_bpdu_wire {
	u8 protocol[2];
	u8 version;
	u8 type;
};
static_assert(sizeof(struct br_tcn_bpdu_wire) == 4);

// Wire times count 1/256 s; a partial tick on decode counts as a whole one.
static void br_set_ticks(u8 *dest, int ticks)
{
	put_unaligned_be16((u16)((unsigned long)ticks * 256 / HZ), dest);
}
static int br_get_ticks(const u8 *src)
{
	unsigned long v = get_unaligned_be16(src);
	return (int)((v * HZ + 255) / 256);
}

static int br_send_bpdu_finish(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	return dev_queue_xmit(skb);
}

static void br_bpdu_xmit(struct net_bridge_port *p, const u8 *data, unsigned int length)
{
	struct net_device *dev = p->dev;
	// Room for the link header in front of the LLC header.
	unsigned int headroom = ((dev->link_header_len + 15) & ~15u) + BPDU_LLC_LEN;
	struct sk_buff *skb = alloc_skb(length + headroom, GFP_ATOMIC);

	if (!skb)
		return;
	skb_reserve(skb, (int)headroom);
	skb->dev = dev;
	skb->protocol = htons(ETHERTYPE_8022);
	skb->priority = 7;
	memcpy(skb_put(skb, length), data, length);
	u8 *llc = (u8 *)skb_push(skb, BPDU_LLC_LEN);
	llc[0] = LLC_SAP_BSPAN;
	llc[1] = LLC_SAP_BSPAN;
	llc[2] = LLC_PDU_TYPE_U | LLC_1_PDU_CMD_UI;
	if (llc_mac_hdr_init(skb, dev->dev_addr, p->br->group_addr)) {
		kfree_skb(skb);
		return;
	}
	skb_reset_mac_header(skb);
	if (nf_hook(NFPROTO_BRIDGE, NF_INET_LOCAL_OUT, dev_net(dev), nullptr, skb, nullptr, dev,
		    br_send_bpdu_finish) == 1)
		br_send_bpdu_finish(dev_net(dev), nullptr, skb);
}

static bool br_bpdu_may_send(const struct net_bridge_port *p)
{
	return p->br->stp_state == BR_KERNEL_STP && !(p->flags & BR_BPDU_FILTER);
}

void br_bpdu_send_config(struct net_bridge_port *p, const struct br_config_info *bpdu)
{
	struct br_config_bpdu_wire w = {};

	if (!br_bpdu_may_send(p))
		return;
	w.type = BPDU_TYPE_CONFIG;
	w.flags = (bpdu->topology_change ? BPDU_FLAG_TC : 0) | (bpdu->topology_change_ack ? BPDU_FLAG_TC_ACK : 0);
	memcpy(w.root, &bpdu->root, 8);
	put_unaligned_be32(bpdu->root_path_cost, w.root_path_cost);
	memcpy(w.bridge_id, &bpdu->bridge_id, 8);
	put_unaligned_be16(bpdu->port_id, w.port_id);
	br_set_ticks(w.message_age, bpdu->message_age);
	br_set_ticks(w.max_age, bpdu->max_age);
	br_set_ticks(w.hello_time, bpdu->hello_time);
	br_set_ticks(w.forward_delay, bpdu->forward_delay);
	br_bpdu_xmit(p, (const u8 *)&w, sizeof(w));
	p->stp_xstats.tx_bpdu++;
}

void br_bpdu_send_tcn(struct net_bridge_port *p)
{
	struct br_tcn_bpdu_wire w = {{0, 0}, 0, BPDU_TYPE_TCN};

	if (!br_bpdu_may_send(p))
		return;
	br_bpdu_xmit(p, (const u8 *)&w, sizeof(w));
	p->stp_xstats.tx_tcn++;
}

static void br_bpdu_decode_config(const u8 *buf, struct br_config_info *bpdu)
{
	// buf starts at the type byte.
	const struct br_config_bpdu_wire *w = (const struct br_config_bpdu_wire *)(buf - 3);

	bpdu->topology_change = !!(w->flags & BPDU_FLAG_TC);
	bpdu->topology_change_ack = !!(w->flags & BPDU_FLAG_TC_ACK);
	memcpy(&bpdu->root, w->root, 8);
	bpdu->root_path_cost = get_unaligned_be32(w->root_path_cost);
	memcpy(&bpdu->bridge_id, w->bridge_id, 8);
	bpdu->port_id = get_unaligned_be16(w->port_id);
	bpdu->message_age = br_get_ticks(w->message_age);
	bpdu->max_age = br_get_ticks(w->max_age);
	bpdu->hello_time = br_get_ticks(w->hello_time);
	bpdu->forward_delay = br_get_ticks(w->forward_delay);
}

void br_bpdu_rcv(const struct stp_proto *, struct sk_buff *skb, struct net_device *dev)
{
	struct net_bridge_port *p;
	struct net_bridge *br;
	const u8 *buf;

	if (!skb_may_pull(skb, 4))
		goto err;
	buf = skb->data;
	if (buf[0] != 0 || buf[1] != 0 || buf[2] != 0)
		goto err;
	if (!netif_is_bridge_port(dev) || rcu_dereference(dev->rx_handler) != br_rx_handler_select(dev))
		goto err;
	p = br_port_get_rcu(dev);
	if (!p)
		goto err;
	br = p->br;
	spin_lock(&br->lock);
	if (br->stp_state != BR_KERNEL_STP || !(br->dev->flags & IFFLAG_UP) || (p->flags & BR_BPDU_FILTER) ||
	    p->state == BR_STATE_DISABLED || !ether_addr_equal(eth_hdr(skb)->h_dest, br->group_addr))
		goto out;
	if (p->flags & BR_BPDU_GUARD) {
		pr_notice("%s: BPDU received on blocked port %u(%s)\n", br->dev->name, p->port_no, dev->name);
		br_stp_port_down(p);
		goto out;
	}
	buf = (const u8 *)skb_pull(skb, 3);
	if (buf[0] == BPDU_TYPE_CONFIG) {
		struct br_config_info bpdu = {};

		if (!skb_may_pull(skb, 32))
			goto out;
		buf = skb->data;
		br_bpdu_decode_config(buf, &bpdu);
		if (bpdu.message_age > bpdu.max_age) {
			if (net_ratelimit())
				pr_notice("%s: port %u config from %pM (message_age %ul > max_age %ul)\n",
					  br->dev->name, p->port_no, eth_hdr(skb)->h_source, bpdu.message_age,
					  bpdu.max_age);
			goto out;
		}
		br_stp_config_received(p, &bpdu);
	} else if (buf[0] == BPDU_TYPE_TCN) {
		br_stp_tcn_received(p);
	}
out:
	spin_unlock(&br->lock);
err:
	kfree_skb(skb);
}
