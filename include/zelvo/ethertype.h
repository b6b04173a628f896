/*
 * Ethernet framing: header sizes and the type values the socket-buffer
 * code tells apart. A type field below ETH_TYPE_MIN holds an 802.3 frame
 * length instead of a type.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>

#define ETH_ADDR_LEN 6
#define ETH_TYPE_LEN 2
#define ETH_HDR_LEN 14
/* An 802.1Q/802.1ad tag: TCI and the encapsulated type, after the addresses. */
#define VLAN_HDR_LEN 4
#define VLAN_ETH_HDR_LEN (ETH_HDR_LEN + VLAN_HDR_LEN)
/* An MPLS label stack entry: label, traffic class, bottom-of-stack bit and TTL, big-endian. */
#define MPLS_LSE_LEN 4
#define MPLS_LSE_TTL_MASK 0x000000ffu

#define ETH_TYPE_MIN 0x0600

enum ethertype : u16 {
	/* Pseudo types of length-framed packets: raw 802.3 (0xFFFF follows) and 802.2 LLC. */
	ETHERTYPE_8023 = 0x0001,
	ETHERTYPE_8022 = 0x0004,
	ETHERTYPE_IPV4 = 0x0800,
	ETHERTYPE_ARP = 0x0806,
	/* Ethernet frames carried whole inside a tunnel. */
	ETHERTYPE_TEB = 0x6558,
	ETHERTYPE_8021Q = 0x8100,
	ETHERTYPE_IPV6 = 0x86DD,
	ETHERTYPE_MPLS_UC = 0x8847,
	ETHERTYPE_MPLS_MC = 0x8848,
	ETHERTYPE_8021AD = 0x88A8,
	ETHERTYPE_FCOE = 0x8906,
};

/* Types in network order, as packets and socket buffers carry them. */
static inline bool ethertype_is_vlan(__be16 type)
{
	return type == cpu_to_be16(ETHERTYPE_8021Q) || type == cpu_to_be16(ETHERTYPE_8021AD);
}
static inline bool ethertype_is_mpls(__be16 type)
{
	return type == cpu_to_be16(ETHERTYPE_MPLS_UC) || type == cpu_to_be16(ETHERTYPE_MPLS_MC);
}
