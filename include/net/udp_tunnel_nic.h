/*
 * What a network device offers for receive offload of UDP tunnels: its
 * port tables, each with a size and the tunnel types it takes, and
 * whether it always offloads the IANA VXLAN port. The tunnel types are
 * bit numbers of the UDP-tunnel-type string set.
 */
#pragma once

#include <zelvo/types.h>

#define UDP_TUNNEL_TYPE_VXLAN 0
#define UDP_TUNNEL_TYPE_GENEVE 1
#define UDP_TUNNEL_TYPE_VXLAN_GPE 2

/* The IANA VXLAN port. */
#define IANA_VXLAN_UDP_PORT 4789

/* The device always offloads IANA_VXLAN_UDP_PORT, outside its tables. */
#define UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN 0x08

#define UDP_TUNNEL_NIC_MAX_TABLES 4

struct udp_tunnel_nic_table_info {
	u32 n_entries;
	/* Bit n: tunnel type n. */
	u32 tunnel_types;
};

/* A device's record; the first table of 0 entries ends the list. */
struct udp_tunnel_nic_info {
	u32 flags;
	struct udp_tunnel_nic_table_info tables[UDP_TUNNEL_NIC_MAX_TABLES];
};

/*
 * The port-table service that keeps the ports in use of each table and
 * writes them into the tunnel information reply. None is installed in
 * this system, so tables report their size and types only.
 */
struct sk_buff;
struct net_device;
struct udp_tunnel_nic_ops {
	size_t (*dump_size)(struct net_device *dev, unsigned int table);
	int (*dump_write)(struct net_device *dev, unsigned int table, struct sk_buff *skb);
};
extern const struct udp_tunnel_nic_ops *udp_tunnel_port_table_ops;
