/*
 * ARP (net/ipv4/arp.cpp): sending requests and replies and flushing a
 * device's entries. Least forms until ARP's packets are built: nothing is
 * sent.
 */
#pragma once

#include <zelvo/types.h>

struct net_device;
struct neigh_table;

#define ARP_OP_REQUEST 1
#define ARP_OP_REPLY 2
#define ETH_P_ARP_FRAME 0x0806

void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
int arp_ifdown(struct net_device *dev);
/* Drops the entry of an address (a valid one only when forced): 0, or -ENXIO when there is none. */
int arp_invalidate(struct net_device *dev, __be32 ip, bool force);

/* The IPv4 neighbour table ("arp_cache"), and its start-up. */
extern struct neigh_table arp_tbl;
void arp_init(void);
