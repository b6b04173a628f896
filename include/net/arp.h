/*
 * ARP (net/ipv4/arp.cpp): the IPv4 neighbour table, the packets that
 * resolve next hops and answer for the host's addresses, the ioctls of
 * IPv4 sockets that read and write entries, and /proc/net/arp.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>
#include <zelvo/string.h>
#include <uapi/if.h>

struct net_device;
struct net_namespace;
struct neigh_table;
struct sk_buff;
struct dst_entry;

#define ARP_OP_REQUEST 1
#define ARP_OP_REPLY 2
#define ETH_P_ARP_FRAME 0x0806

/* Hardware types the packet rules single out. */
#define ARP_HW_NETROM 0
#define ARP_HW_ETHER 1
#define ARP_HW_AX25 3
#define ARP_HW_IEEE802 6
#define ARP_HW_DLCI 15
#define ARP_HW_IEEE1394 24
#define ARP_HW_INFINIBAND 32
#define ARP_HW_FDDI 774
#define ARP_HW_IPGRE 778

/* The fixed 8 bytes of a packet; the four addresses follow. */
struct arphdr {
	__be16 ar_hrd;
	__be16 ar_pro;
	u8 ar_hln;
	u8 ar_pln;
	__be16 ar_op;
};
static_assert(sizeof(struct arphdr) == 8);

/* A packet's whole length for a device address length (type 24 carries no target hardware address). */
static inline unsigned int arp_hdr_len(unsigned int addr_len, unsigned int type)
{
	if (type == ARP_HW_IEEE1394)
		return sizeof(struct arphdr) + addr_len + 8;
	return sizeof(struct arphdr) + 2 * (addr_len + 4);
}

/* Field access over the packet's bytes, big-endian whatever the host. */
static inline u16 arp_get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
static inline void arp_put16(u8 *p, u16 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}

/* The ioctl record: 68 bytes, socket addresses of 16. */
struct arp_sockaddr {
	u16 sa_family;
	u8 sa_data[14];
};
struct arpreq {
	struct arp_sockaddr arp_pa;
	struct arp_sockaddr arp_ha;
	u32 arp_flags;
	struct arp_sockaddr arp_netmask;
	char arp_dev[IFNAMSIZ];
};
static_assert(sizeof(struct arpreq) == 68);
static_assert(__builtin_offsetof(struct arpreq, arp_flags) == 32 &&
	      __builtin_offsetof(struct arpreq, arp_netmask) == 36 && __builtin_offsetof(struct arpreq, arp_dev) == 52);

/* The IPv4 address of an AF_INET socket address (bytes 4 to 7), in network order. */
static inline __be32 arp_sa_addr(const struct arp_sockaddr *sa)
{
	__be32 a;
	memcpy(&a, sa->sa_data + 2, 4);
	return a;
}
static inline void arp_sa_set_addr(struct arp_sockaddr *sa, __be32 a) { memcpy(sa->sa_data + 2, &a, 4); }

/* Flags of the record. */
#define ATF_COM 0x02
#define ATF_PERM 0x04
#define ATF_PUBL 0x08
#define ATF_NETMASK 0x20
#define ATF_DONTPUB 0x40

/* Ioctl commands. */
#define SIOCDARP 0x8953
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955

struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
			   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
void arp_xmit(struct sk_buff *skb);
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
/* The link-layer address of a multicast group: 0 or -EINVAL. */
int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir);
int arp_ifdown(struct net_device *dev);
/* Drops the entry of an address (a valid one only when forced): 0, or -ENXIO when there is none. */
int arp_invalidate(struct net_device *dev, __be32 ip, bool force);
/* The ARP ioctls of IPv4 sockets: 0 or a negative error. */
int arp_ioctl(struct net_namespace *net, unsigned int cmd, void __user *arg);
/* The packet handler of ether type 0x0806. */
int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);

/* The IPv4 neighbour table ("arp_cache"), and its start-up. */
extern struct neigh_table arp_tbl;
void arp_init(void);
