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
	unsigned short spkt_family;
	unsigned char spkt_device[14];
	__be16 spkt_protocol;
};
static_assert(sizeof(struct legacy_packet_addr) == 18);
static_assert(offsetof(struct legacy_packet_addr, spkt_device) == 2);
static_assert(offsetof(struct legacy_packet_addr, spkt_protocol) == 16);

/* What a receive reports beside the data (control message of level 263, type 8). */
struct packet_auxdata {
	u32 tp_status;
	u32 tp_len;
	u32 tp_snaplen;
	u16 tp_mac;
	u16 tp_net;
	u16 tp_vlan_tci;
	u16 tp_vlan_tpid;
};
static_assert(sizeof(struct packet_auxdata) == 20);
static_assert(offsetof(struct packet_auxdata, tp_snaplen) == 8);
static_assert(offsetof(struct packet_auxdata, tp_mac) == 12);
static_assert(offsetof(struct packet_auxdata, tp_net) == 14);
static_assert(offsetof(struct packet_auxdata, tp_vlan_tci) == 16);
static_assert(offsetof(struct packet_auxdata, tp_vlan_tpid) == 18);

/* Status bits of auxiliary data and ring frames. */
#define TP_STATUS_USER 0x1
#define TP_STATUS_CSUMNOTREADY 0x8
#define TP_STATUS_VLAN_VALID 0x10
#define TP_STATUS_VLAN_TPID_VALID 0x40
#define TP_STATUS_CSUM_VALID 0x80
#define TP_STATUS_GSO_TCP 0x100

/* A membership request: 16 bytes, or up to 40 with a longer address. */
struct packet_mreq {
	int mr_ifindex;
	unsigned short mr_type;
	unsigned short mr_alen;
	unsigned char mr_address[8];
};
static_assert(sizeof(struct packet_mreq) == 16);
static_assert(offsetof(struct packet_mreq, mr_type) == 4);
static_assert(offsetof(struct packet_mreq, mr_alen) == 6);
static_assert(offsetof(struct packet_mreq, mr_address) == 8);
#define PACKET_MREQ_MAX 40
#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2
#define PACKET_MR_UNICAST 3

/* Statistics: ring versions 1 and 2, then 3, then the rollover counters. */
struct packet_stats {
	u32 tp_packets;
	u32 tp_drops;
};
static_assert(sizeof(struct packet_stats) == 8);
struct packet_stats_v3 {
	u32 tp_packets;
	u32 tp_drops;
	u32 tp_freeze_q_cnt;
};
static_assert(sizeof(struct packet_stats_v3) == 12);
struct packet_rollover_stats {
	u64 tp_all;
	u64 tp_huge;
	u64 tp_failed;
} __attribute__((aligned(4)));
static_assert(sizeof(struct packet_rollover_stats) == 24);

/* The packet level's number and its options. */
#define SOL_PACKET 263
enum {
	PACKET_ADD_MEMBERSHIP = 1,
	PACKET_DROP_MEMBERSHIP = 2,
	PACKET_RX_RING = 5,
	PACKET_STATISTICS = 6,
	PACKET_COPY_THRESH = 7,
	PACKET_AUXDATA = 8,
	PACKET_ORIGDEV = 9,
	PACKET_VERSION = 10,
	PACKET_HDRLEN = 11,
	PACKET_RESERVE = 12,
	PACKET_TX_RING = 13,
	PACKET_LOSS = 14,
	PACKET_VNET_HDR = 15,
	PACKET_TIMESTAMP = 17,
	PACKET_FANOUT = 18,
	PACKET_TX_HAS_OFF = 19,
	PACKET_QDISC_BYPASS = 20,
	PACKET_ROLLOVER_STATS = 21,
	PACKET_FANOUT_DATA = 22,
	PACKET_IGNORE_OUTGOING = 23,
	PACKET_VNET_HDR_SZ = 24,
	PACKET_TYPE_MASK = 25,
};
/* Control-message types of the packet level. */
#define PACKET_CMSG_AUXDATA 8
#define PACKET_CMSG_TX_TIMESTAMP 16
