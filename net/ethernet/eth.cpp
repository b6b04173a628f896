// Ethernet framing: which host and protocol a received frame is for, the
// headers of sent frames and of the neighbour layer's cache, device
// defaults and address changes.
#include <zelvo/etherdevice.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/sysfs.h>
#include <zelvo/socket.h>
#include <zelvo/seqlock.h>
#include <zelvo/sprintf.h>
#include <net/dsa.h>
#include <net/flow_dissector.h>
#include <net/gro.h>
#include <zelvo/init.h>
#include <net/neighbour.h>

// Classifies received Ethernet frames by address and protocol, and builds the headers of sent
// ones. eth_type_trans expects skb->data at the MAC header and, except for a runt, leaves it at
// the payload. ether_setup installs ethernet_header_ops, through which the stack reaches
// eth_header for a full build and the cache functions for a reusable copy. An address change is
// split into a check and a commit, which eth_mac_addr runs in that order. For Ethernet inside a
// tunnel, the GRO pair compares inner headers and passes control to the handler of the inner
// EtherType.
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	const struct ethhdr *eth;
	u16 type;

	skb->dev = dev;
	if (dev->rx_mangle_hook)
		dev->rx_mangle_hook(dev, skb);
	skb_reset_mac_header(skb);
	// A runt is left as it came: nothing of it is read, and no handler takes protocol 0.
	if (unlikely(skb->len < ETH_HDR_LEN))
		return 0;
	// The header is read straight from the linear part, so all 14 bytes must lie there, and len
	// must not fall below the paged share in data_len.
	BUG_ON(skb->len - ETH_HDR_LEN < skb->data_len || skb_headlen(skb) < ETH_HDR_LEN);
	skb->len -= ETH_HDR_LEN;
	skb->data += ETH_HDR_LEN;
	eth = (const struct ethhdr *)skb_mac_header(skb);

	// For the device's own address pkt_type isn't written, so the frame must arrive marked as
	// PKT_TYPE_HOST. dsa_switch_rcv sets that before it calls here a second time.
	if (unlikely(!ether_addr_equal(eth->h_dest, dev->dev_addr ? dev->dev_addr : dev->dev_addr_shadow))) {
		if (is_multicast_ether_addr(eth->h_dest))
			skb->pkt_type = ether_addr_equal(eth->h_dest, dev->broadcast) ? PKT_TYPE_BROADCAST
										   : PKT_TYPE_MULTICAST;
		else
			skb->pkt_type = PKT_TYPE_OTHERHOST;
	}

	// A switch's conduit: the tag in front decides the protocol.
	if (unlikely(dev->dsa_port_data && dev_is_switch_conduit(dev)))
		return cpu_to_be16(ETH_P_SWITCH_TAG);

	// The field holds either a type or a length: 0x0800 is returned as it stands, while 100 is a
	// length and the payload has to tell the format.
	type = be16_to_cpu(eth->h_proto);
	if (likely(type >= ETH_TYPE_MIN))
		return eth->h_proto;

	// An 802.3 length: a raw frame starts with ff ff, anything else carries 802.2 LLC.
	u8 first[2];
	// The first payload bytes may lie in paged data, where skb_copy_bits fetches them. A payload
	// of fewer than two bytes is reported as 802.2.
	if (skb_headlen(skb) >= 2)
		memcpy(first, skb->data, 2);
	else if (skb_copy_bits(skb, 0, first, 2) < 0)
		return cpu_to_be16(ETHERTYPE_8022);
	if (first[0] == 0xff && first[1] == 0xff)
		return cpu_to_be16(ETHERTYPE_8023);
	return cpu_to_be16(ETHERTYPE_8022);
}
EXPORT_SYMBOL(eth_type_trans);

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	       const void *saddr, unsigned int len)
{
	// The caller must have reserved 14 bytes of headroom.
	struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HDR_LEN);

	// Length-framed protocols carry the payload length where others carry their type.
	if (type == ETHERTYPE_8023 || type == ETHERTYPE_8022)
		eth->h_proto = cpu_to_be16((u16)len);
	else
		eth->h_proto = cpu_to_be16(type);
	memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ADDR_LEN);
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ADDR_LEN);
		return ETH_HDR_LEN;
	}
	// Such devices resolve no addresses, so a zero destination makes the header complete.
	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_NOARP)) {
		eth_zero_addr(eth->h_dest);
		return ETH_HDR_LEN;
	}
	// The negative length says that the header is pushed, with type and source filled in, but that
	// the destination is still missing.
	return -ETH_HDR_LEN;
}
EXPORT_SYMBOL(eth_header);

int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
	memcpy(haddr, eth_hdr(skb)->h_source, ETH_ADDR_LEN);
	return ETH_ADDR_LEN;
}
EXPORT_SYMBOL(eth_header_parse);

// Right-aligned in the first 16-byte block: the header ends where the packet data will start.
static struct ethhdr *hh_eth(struct hh_cache *hh)
{
	// With a 16-byte block the 14-byte header takes bytes 2 to 15.
	return (struct ethhdr *)(hh->hdr_data + HH_DATA_MOD - ETH_HDR_LEN);
}

int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type)
{
	const struct net_device *dev = neigh->dev;
	struct ethhdr *eth = hh_eth(hh);

	// This framing puts each packet's own length in the header, so one cached copy can't serve
	// them. hdr_len is left untouched.
	if (type == cpu_to_be16(ETHERTYPE_8023))
		return -1;
	eth->h_proto = type;
	memcpy(eth->h_source, dev->dev_addr, ETH_ADDR_LEN);
	memcpy(eth->h_dest, neigh->ha, ETH_ADDR_LEN);
	// Readers see the length only once the header is written.
	smp_wmb();
	WRITE_ONCE(hh->hdr_len, ETH_HDR_LEN);
	return 0;
}
EXPORT_SYMBOL(eth_header_cache);

void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr)
{
	(void)dev;
	// Source, type and hdr_len stay as eth_header_cache left them, so the header must have been
	// built before.
	memcpy(hh_eth(hh)->h_dest, haddr, ETH_ADDR_LEN);
}
EXPORT_SYMBOL(eth_header_cache_update);

__be16 eth_header_parse_protocol(const struct sk_buff *skb) { return eth_hdr(skb)->h_proto; }
EXPORT_SYMBOL(eth_header_parse_protocol);

const struct header_ops ethernet_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.cache = eth_header_cache,
	.cache_update = eth_header_cache_update,
	.validate = nullptr,
	.parse_protocol = eth_header_parse_protocol,
};

void ether_setup(struct net_device *dev)
{
	dev->header_ops = &ethernet_header_ops;
	dev->type = 1;
	dev->link_header_len = ETH_HDR_LEN;
	dev->link_header_min = ETH_HDR_LEN;
	dev->mtu = 1500;
	dev->mtu_min = 68;
	dev->mtu_max = 1500;
	dev->addr_len = ETH_ADDR_LEN;
	dev->tx_queue_len = 1000;
	// Assigned outright, so flags set before this call are lost, whereas priv_flags keeps its
	// earlier bits. Settings that differ from these defaults belong after the call.
	dev->flags = IFFLAG_BROADCAST | IFFLAG_MULTICAST;
	dev->priv_flags |= PRIV_TX_SKB_SHARING;
	eth_broadcast_addr(dev->broadcast);
}
EXPORT_SYMBOL(ether_setup);

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
	// The %d stays in the name as a pattern until registration replaces it with a free number.
	return alloc_netdev_mqs(sizeof_priv, "eth%d", NAME_ENUM, ether_setup, txqs, rxqs);
}
EXPORT_SYMBOL(alloc_etherdev_mqs);

int eth_validate_addr(struct net_device *dev)
{
	// Multicast and all-zero addresses are refused.
	return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(eth_validate_addr);

int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
	const struct sockaddr *addr = (const struct sockaddr *)p;

	// A running device takes a new address only with PRIV_LIVE_ADDR_CHANGE; otherwise it has to be
	// brought down first.
	if (!(dev->priv_flags & PRIV_LIVE_ADDR_CHANGE) && test_bit(STATE_RUNNING, &dev->state_bits))
		return -EBUSY;
	if (!is_valid_ether_addr((const u8 *)addr->sa_data))
		return -EADDRNOTAVAIL;
	return 0;
}
EXPORT_SYMBOL(eth_prepare_mac_addr_change);

void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
	const struct sockaddr *addr = (const struct sockaddr *)p;

	// Nothing is checked here, so eth_prepare_mac_addr_change must have accepted the same address
	// before.
	dev_addr_mod(dev, 0, addr->sa_data, ETH_ADDR_LEN);
}
EXPORT_SYMBOL(eth_commit_mac_addr_change);

int eth_mac_addr(struct net_device *dev, void *p)
{
	int ret = eth_prepare_mac_addr_change(dev, p);

	if (ret < 0)
		return ret;
	eth_commit_mac_addr_change(dev, p);
	return 0;
}
EXPORT_SYMBOL(eth_mac_addr);

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
	// The format takes the length before the pointer and prints hex bytes joined by colons: six
	// bytes give 17 characters and the newline.
	return sysfs_emit(buf, "%*phC\n", len, addr);
}
EXPORT_SYMBOL(sysfs_format_mac);

// Tells how many leading bytes of a raw buffer are protocol headers. A buffer shorter than an
// Ethernet header counts whole.
u32 eth_get_headlen(const struct net_device *dev, const void *data, u32 len)
{
	const struct ethhdr *eth = (const struct ethhdr *)data;
	struct flow_keys keys;

	if (unlikely(len < ETH_HDR_LEN))
		return len;
	memset(&keys, 0, sizeof(keys));
	// When the dissector gives up, thoff still tells how far it came, and the result is at least
	// the 14 bytes known to be there.
	if (!__skb_flow_dissect(dev_net(dev), nullptr, &flow_keys_basic_dissector, &keys, data, eth->h_proto,
				ETH_HDR_LEN, (int)len, FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
		return max_t(u32, keys.control.thoff, ETH_HDR_LEN);
	// The offset includes the transport header and could pass the end of a short buffer, hence the
	// cap. Ethernet, IPv4 and TCP without options give 14 + 20 + 20 = 54.
	return min_t(u32, __skb_get_poff(nullptr, data, &keys, (int)len), len);
}
EXPORT_SYMBOL(eth_get_headlen);

// Ethernet carried inside a tunnel: merge on the inner header, then hand
// the rest to the inner protocol's handler.
struct sk_buff *eth_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	unsigned int hlen = off + ETH_HDR_LEN;
	const struct ethhdr *eh = (const struct ethhdr *)skb_gro_header(skb, hlen, off);
	struct sk_buff *p;

	if (unlikely(!eh))
		return nullptr;

	gro_list_for_each(p, head) {
		// Packets ruled out by an outer layer stay ruled out; this loop can only take matches
		// away.
		if (!gro_flow_match(p))
			continue;
		const u8 *a = p->data + off, *b = (const u8 *)eh;
		u16 a16, b16;
		u32 a32[3], b32[3];
		// The 14 bytes are compared as one 2-byte and three 4-byte words, copied out because the
		// header may be unaligned. The or-ed differences are zero only if the whole header is
		// equal.
		memcpy(&a16, a, 2);
		memcpy(&b16, b, 2);
		memcpy(a32, a + 2, 12);
		memcpy(b32, b + 2, 12);
		if ((a16 ^ b16) | (a32[0] ^ b32[0]) | (a32[1] ^ b32[1]) | (a32[2] ^ b32[2]))
			gro_set_flow_match(p, false);
	}

	struct packet_offload *ptype = gro_find_receive_by_type(eh->h_proto);
	if (!ptype) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	// This advances the GRO offset, not skb->data. The header's bytes must then leave the checksum
	// as well, or the inner handler would verify against a wrong sum.
	skb_gro_pull(skb, ETH_HDR_LEN);
	skb_gro_postpull_rcsum(skb, eh, ETH_HDR_LEN);
	// Tunnels can nest and lead back here, so the depth is limited to bound stack use.
	if (gro_recursion_inc_test(skb)) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	return ptype->callbacks.gro_receive(head, skb);
}
EXPORT_SYMBOL(eth_gro_receive);

int eth_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct ethhdr *eh = (const struct ethhdr *)(skb->data + nhoff);
	struct packet_offload *ptype;

	// The stored offset counts from skb->head, not skb->data: with data 64 bytes into the buffer
	// and nhoff 50 it is 114.
	if (skb->encapsulation)
		skb->inner_mac_header = (u16)(skb->data + nhoff - skb->head);
	ptype = gro_find_complete_by_type(eh->h_proto);
	if (!ptype)
		return -ENOSYS;
	// The inner protocol's header begins 14 bytes after the inner Ethernet header.
	return ptype->callbacks.gro_complete(skb, nhoff + ETH_HDR_LEN);
}
EXPORT_SYMBOL(eth_gro_complete);

static struct packet_offload ethernet_packet_offload = {
	.type = cpu_to_be16(ETHERTYPE_TEB),
	.priority = 10,
	.callbacks = {
		.gso_segment = nullptr,
		.gro_receive = eth_gro_receive,
		.gro_complete = eth_gro_complete,
	},
	.list = {},
};

static int __init eth_offload_init(void)
{
	dev_add_offload(&ethernet_packet_offload);
	return 0;
}
// This initcall level runs before device initcalls, so the offload is in place when built-in
// drivers start.
fs_initcall(eth_offload_init);
