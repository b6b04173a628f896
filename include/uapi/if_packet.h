/*
 * Packet sockets' records as programs see them (family 17, level 263):
 * the link-level address (uapi/packet.h), the legacy address, the
 * auxiliary data, membership requests, statistics and the option numbers.
 * Fields are in host order but the protocols, which are in network order.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/packet.h>

/* Legacy packet sockets name devices: the family (on receive the device type), the name, the protocol. */
struct legacy_packet_addr {
	unsigned short family;
	unsigned char device[14];
	__be16 protocol;
};
static_assert(sizeof(struct legacy_packet_addr) == 18);
static_assert(offsetof(struct legacy_packet_addr, device) == 2);
static_assert(offsetof(struct legacy_packet_addr, protocol) == 16);

/* What a receive reports beside the data (control message of level 263, type 8). */
struct packet_auxdata {
	u32 status;
	u32 len;
	u32 snaplen;
	u16 mac;
	u16 net;
	u16 vlan_tci;
	u16 vlan_tpid;
};
static_assert(sizeof(struct packet_auxdata) == 20);
static_assert(offsetof(struct packet_auxdata, snaplen) == 8);
static_assert(offsetof(struct packet_auxdata, mac) == 12);
static_assert(offsetof(struct packet_auxdata, net) == 14);
static_assert(offsetof(struct packet_auxdata, vlan_tci) == 16);
static_assert(offsetof(struct packet_auxdata, vlan_tpid) == 18);

/* Status bits of auxiliary data and ring frames. */
#define PACKET_STATUS_USER 0x1
#define PACKET_STATUS_CSUM_NOT_READY 0x8
#define PACKET_STATUS_VLAN_VALID 0x10
#define PACKET_STATUS_VLAN_TPID_VALID 0x40
#define PACKET_STATUS_CSUM_VALID 0x80
#define PACKET_STATUS_GSO_TCP 0x100

/* A membership request: 16 bytes, or up to 40 with a longer address. */
struct packet_membership_req {
	int ifindex;
	unsigned short kind;
	unsigned short alen;
	unsigned char address[8];
};
static_assert(sizeof(struct packet_membership_req) == 16);
static_assert(offsetof(struct packet_membership_req, kind) == 4);
static_assert(offsetof(struct packet_membership_req, alen) == 6);
static_assert(offsetof(struct packet_membership_req, address) == 8);
#define PACKET_MEMBERSHIP_REQ_MAX 40
#define PACKET_MEMBER_MULTICAST 0
#define PACKET_MEMBER_PROMISC 1
#define PACKET_MEMBER_ALLMULTI 2
#define PACKET_MEMBER_UNICAST 3

/* Statistics: ring versions 1 and 2, then 3, then the rollover counters. */
struct packet_statistics {
	u32 packets;
	u32 drop_count;
};
static_assert(sizeof(struct packet_statistics) == 8);
struct packet_statistics_v3 {
	u32 packets;
	u32 drop_count;
	u32 freezes;
};
static_assert(sizeof(struct packet_statistics_v3) == 12);
struct packet_rollover_statistics {
	u64 rollovers;
	u64 huge_rollovers;
	u64 failed_rollovers;
} __attribute__((aligned(4)));
static_assert(sizeof(struct packet_rollover_statistics) == 24);

/* The packet level's number and its options. */
#define PACKET_LEVEL 263
enum {
	PACKET_OPT_ADD_MEMBERSHIP = 1,
	PACKET_OPT_DROP_MEMBERSHIP = 2,
	PACKET_OPT_RX_RING = 5,
	PACKET_OPT_STATISTICS = 6,
	PACKET_OPT_COPY_THRESH = 7,
	PACKET_OPT_AUXDATA = 8,
	PACKET_OPT_ORIGDEV = 9,
	PACKET_OPT_VERSION = 10,
	PACKET_OPT_HDRLEN = 11,
	PACKET_OPT_RESERVE = 12,
	PACKET_OPT_TX_RING = 13,
	PACKET_OPT_LOSS = 14,
	PACKET_OPT_VNET_HDR = 15,
	PACKET_OPT_TIMESTAMP = 17,
	PACKET_OPT_FANOUT = 18,
	PACKET_OPT_TX_HAS_OFF = 19,
	PACKET_OPT_QDISC_BYPASS = 20,
	PACKET_OPT_ROLLOVER_STATS = 21,
	PACKET_OPT_FANOUT_DATA = 22,
	PACKET_OPT_IGNORE_OUTGOING = 23,
	PACKET_OPT_VNET_HDR_SZ = 24,
	PACKET_OPT_TYPE_MASK = 25,
};
/* Control-message types of the packet level. */
#define PACKET_CMSG_AUX 8
#define PACKET_CMSG_TX_TIMESTAMP 16
