/*
 * Lightweight tunnel state a route carries for the packets it sends: its
 * kind and the kind's own data. So far only the record the packet parsers
 * read; the encapsulation kinds grow the rest.
 */
#pragma once

#include <zelvo/types.h>

/* Encapsulation kinds. */
enum lwtunnel_encap_type {
	LWTUNNEL_ENCAP_NONE = 0,
	LWTUNNEL_ENCAP_MPLS = 1,
	LWTUNNEL_ENCAP_IP = 2,
	LWTUNNEL_ENCAP_ILA = 3,
	LWTUNNEL_ENCAP_IP6 = 4,
};

struct lwtunnel_state {
	u16 type;
	u16 flags;
	/* The kind's data: for IP and IPv6 tunnels an ip_tunnel_info. */
	alignas(8) u8 data[];
};
