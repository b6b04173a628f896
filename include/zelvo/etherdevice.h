/*
 * Ethernet devices (net/ethernet/eth.cpp): address classes, the header
 * operations the neighbour layer uses, device defaults and address
 * changes, and the classification of received frames.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/string.h>
#include <zelvo/ethertype.h>
#include <zelvo/netdevice.h>

struct neighbour;
struct hh_cache;
struct sockaddr;

/* The 14-byte Ethernet header as on the wire. */
struct ethhdr {
	u8 h_dest[ETH_ADDR_LEN];
	u8 h_source[ETH_ADDR_LEN];
	__be16 h_proto;
} __attribute__((packed));
static_assert(sizeof(struct ethhdr) == ETH_HDR_LEN);

static inline struct ethhdr *eth_hdr(const struct sk_buff *skb) { return (struct ethhdr *)skb_mac_header(skb); }

/* The first 4 bytes as one word and the last 2 as one half-word. */
static inline u32 eth_addr_word(const u8 *addr) { u32 w; memcpy(&w, addr, 4); return w; }
static inline u16 eth_addr_half(const u8 *addr) { u16 h; memcpy(&h, addr + 4, 2); return h; }

static inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
static inline bool is_zero_ether_addr(const u8 *addr) { return (eth_addr_word(addr) | eth_addr_half(addr)) == 0; }
static inline bool is_broadcast_ether_addr(const u8 *addr)
{
	return (eth_addr_word(addr) & eth_addr_half(addr)) == 0xffff && eth_addr_word(addr) == 0xffffffffu;
}
static inline bool is_valid_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
static inline bool ether_addr_equal(const u8 *a, const u8 *b)
{
	return ((eth_addr_word(a) ^ eth_addr_word(b)) | (eth_addr_half(a) ^ eth_addr_half(b))) == 0;
}
static inline void eth_broadcast_addr(u8 *addr) { memset(addr, 0xff, ETH_ADDR_LEN); }
static inline void eth_zero_addr(u8 *addr) { memset(addr, 0, ETH_ADDR_LEN); }
static inline void ether_addr_copy(u8 *dst, const u8 *src) { memcpy(dst, src, ETH_ADDR_LEN); }

/* The link-layer header operations of every Ethernet device. */
extern const struct header_ops ethernet_header_ops;

/* The protocol (network order) for skb->protocol; pulls the header and sets the packet type. */
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
/* 14, or -14 when the destination is not known yet (the header is pushed either way). */
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	       const void *saddr, unsigned int len);
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr);
/* 0, or -1 for raw 802.3 frames, which carry their length. */
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
__be16 eth_header_parse_protocol(const struct sk_buff *skb);

void ether_setup(struct net_device *dev);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
static inline struct net_device *alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }

/* 0 or -99. */
int eth_validate_addr(struct net_device *dev);
/* 0, -16 while running without live changes, -99 for an address that is not a station's. */
int eth_prepare_mac_addr_change(struct net_device *dev, void *p);
void eth_commit_mac_addr_change(struct net_device *dev, void *p);
int eth_mac_addr(struct net_device *dev, void *p);
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);
/* The length of a frame's headers up to and including the transport header. */
u32 eth_get_headlen(const struct net_device *dev, const void *data, u32 len);
