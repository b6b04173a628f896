/*
 * Segmentation offload helpers and the transmit-side feature checks of the
 * device layer (net/core/gso.cpp, net/core/dev_xmit_check.cpp, net/core/tso.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/netdev_features.h>

struct sk_buff;

/* Segmentation-type bits a buffer's shared record carries. */
#define SKB_GSO_TCPV4 0x1
#define SKB_GSO_TCPV6 0x10
#define SKB_GSO_SCTP 0x4000
#define SKB_GSO_UDP_L4 0x20000
/* Tunnel and fragmentation kinds: each is the device feature 16 bits higher. */
#define SKB_GSO_TCP_FIXEDID 0x8
#define SKB_GSO_GRE 0x40
#define SKB_GSO_GRE_CSUM 0x80
#define SKB_GSO_IPXIP4 0x100
#define SKB_GSO_IPXIP6 0x200
#define SKB_GSO_UDP_TUNNEL 0x400
#define SKB_GSO_UDP_TUNNEL_CSUM 0x800
#define SKB_GSO_TUNNEL_REMCSUM 0x2000
#define SKB_GSO_UDP 0x10000

/*
 * The packet's network protocol, looking through up to seven VLAN tags
 * from data at the MAC header, with the bytes up to it made linear and
 * their count in *depth (when given); 0 when the packet is truncated.
 */
__be16 skb_network_protocol(struct sk_buff *skb, int *depth);
/* The same walk without making anything linear, for checks that only look. */
__be16 skb_vlan_aware_protocol(const struct sk_buff *skb);
/* As above through up to eight tags; 0 also for a MAC length of 1 to 3. */
__be16 skb_vlan_protocol_deep(const struct sk_buff *skb);

/* Segments a packet by its network protocol's handler: a segment list or an error pointer. */
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *skb_eth_gso_segment(struct sk_buff *skb, netdev_features_t features, __be16 type);
struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path);
/* Whether every segment's network-layer length (or length from the MAC header) fits. */
bool skb_gso_validate_network_len(const struct sk_buff *skb, unsigned int mtu);
bool skb_gso_validate_mac_len(const struct sk_buff *skb, unsigned int len);

/* What the device can do for this packet. */
netdev_features_t netif_skb_features(struct sk_buff *skb);
int skb_checksum_help(struct sk_buff *skb);
int skb_csum_hwoffload_help(struct sk_buff *skb, netdev_features_t features);
int crc32c_csum_help(struct sk_buff *skb);
void warn_bad_offload(const struct sk_buff *skb);

/* A driver's walk over one segmentation packet, segment by segment. */
struct tso_state {
	int next_frag;
	int chunk_len;
	void *chunk_data;
	u16 ip_id;
	u8 l4_hdr_len;
	bool is_ipv6;
	u32 tcp_seq;
};

int tso_start(struct sk_buff *skb, struct tso_state *tso);
void tso_build_hdr(const struct sk_buff *skb, char *hdr, struct tso_state *tso, int size, bool is_last);
void tso_build_data(const struct sk_buff *skb, struct tso_state *tso, int size);

/* ---- Tunnel segmentation helpers ---- */

#include <zelvo/skbuff.h>

/* The head's bytes and its page fragments, without the fragment-list members. */
static inline unsigned int skb_own_pages_len(const struct sk_buff *skb)
{
	unsigned int len = skb_headlen(skb);
	for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		len += skb_shinfo(skb)->frags[i].len;
	return len;
}

/* Whether a device with these features takes the packet as it is. */
static inline bool skb_gso_ok(const struct sk_buff *skb, netdev_features_t features)
{
	return net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
	       (!skb_has_frag_list(skb) || (features & NETDEV_FEAT_TX_SG_FRAGLIST));
}

/* The inner packet's headers, recorded before an outer header is pushed. */
static inline void skb_reset_inner_headers(struct sk_buff *skb)
{
	skb->inner_mac_header = skb->mac_header;
	skb->inner_network_header = skb->network_header;
	skb->inner_transport_header = skb->transport_header;
}
static inline unsigned char *skb_inner_mac_header(const struct sk_buff *skb) { return skb->head + skb->inner_mac_header; }
static inline unsigned char *skb_inner_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->inner_network_header;
}
static inline int skb_inner_mac_offset(const struct sk_buff *skb) { return (int)(skb_inner_mac_header(skb) - skb->data); }
static inline int skb_inner_network_offset(const struct sk_buff *skb)
{
	return (int)(skb_inner_network_header(skb) - skb->data);
}
static inline void skb_set_inner_network_header(struct sk_buff *skb, int off)
{
	skb->inner_network_header = (u16)(skb->data - skb->head + off);
}
static inline void skb_set_inner_transport_header(struct sk_buff *skb, int off)
{
	skb->inner_transport_header = (u16)(skb->data - skb->head + off);
}
static inline void skb_set_inner_mac_header(struct sk_buff *skb, int off)
{
	skb->inner_mac_header = (u16)(skb->data - skb->head + off);
}
static inline void skb_set_inner_protocol(struct sk_buff *skb, __be16 protocol)
{
	skb->inner_protocol = protocol;
	skb->inner_protocol_type = 0;
}

/* Where a segment's software checksum starts and the sum of what lies behind that point. */
static inline void gso_reset_checksum(struct sk_buff *skb, __wsum res)
{
	skb_segment_cb_of(skb)->csum = res;
	skb_segment_cb_of(skb)->csum_start = skb->csum_start;
}

/*
 * The checksum of a segment from its transport header on: the bytes up to
 * where the payload's sum starts are added to it; res then stands for
 * everything behind the new start, for the next outer header.
 */
static inline __sum16 gso_make_checksum(struct sk_buff *skb, __wsum res)
{
	struct skb_segment_cb *cb = skb_segment_cb_of(skb);
	unsigned char *start = skb_transport_header(skb);
	int plen = (int)(skb->head + cb->csum_start - start);
	__wsum partial = cb->csum;

	cb->csum = res;
	cb->csum_start = (u16)(start - skb->head);
	return csum_fold(__csum_partial(start, plen, partial));
}
