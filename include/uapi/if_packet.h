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

/* ---- Memory-mapped rings ---- */

/* Ring versions (option 10). */
#define RING_VERSION_1 0
#define RING_VERSION_2 1
#define RING_VERSION_3 2

/* A ring request (options 5 and 13); versions 1 and 2 pass the first 16 bytes. */
struct ring_request {
	u32 block_size;
	u32 block_nr;
	u32 frame_size;
	u32 frame_nr;
	u32 retire_blk_tov;
	u32 sizeof_priv;
	u32 feature_req_word;
};
static_assert(sizeof(struct ring_request) == 28);
static_assert(offsetof(struct ring_request, frame_nr) == 12);
static_assert(offsetof(struct ring_request, feature_req_word) == 24);
#define RING_REQUEST_V1_SIZE 16
#define RING_FEATURE_RXHASH 0x1

struct ring_frame_v1 {
	u32 status;
	u32 len;
	u32 snaplen;
	u16 mac;
	u16 net;
	u32 sec;
	u32 usec;
};
static_assert(sizeof(struct ring_frame_v1) == 24);
static_assert(offsetof(struct ring_frame_v1, mac) == 12);
static_assert(offsetof(struct ring_frame_v1, sec) == 16);

struct ring_frame_v2 {
	u32 status;
	u32 len;
	u32 snaplen;
	u16 mac;
	u16 net;
	u32 sec;
	u32 nsec;
	u16 vlan_tci;
	u16 vlan_tpid;
	u8 padding[4];
};
static_assert(sizeof(struct ring_frame_v2) == 32);
static_assert(offsetof(struct ring_frame_v2, vlan_tci) == 24);
static_assert(offsetof(struct ring_frame_v2, padding) == 28);

struct ring_frame_v3 {
	u32 next_offset;
	u32 sec;
	u32 nsec;
	u32 snaplen;
	u32 len;
	u32 status;
	u16 mac;
	u16 net;
	u32 rxhash;
	u32 vlan_tci;
	u16 vlan_tpid;
	u16 vlan_padding;
	u8 padding[8];
};
static_assert(sizeof(struct ring_frame_v3) == 48);
static_assert(offsetof(struct ring_frame_v3, status) == 20);
static_assert(offsetof(struct ring_frame_v3, mac) == 24);
static_assert(offsetof(struct ring_frame_v3, rxhash) == 28);
static_assert(offsetof(struct ring_frame_v3, vlan_tci) == 32);
static_assert(offsetof(struct ring_frame_v3, vlan_tpid) == 36);
static_assert(offsetof(struct ring_frame_v3, padding) == 40);

/* The descriptor at the start of each version-3 receive block. */
struct ring_block_header {
	u32 version;
	u32 offset_to_priv;
	u32 block_status;
	u32 num_pkts;
	u32 offset_to_first_pkt;
	u32 blk_len;
	u64 seq_num;
	u32 first_sec;
	u32 first_nsec;
	u32 last_sec;
	u32 last_nsec;
} __attribute__((aligned(4)));
static_assert(sizeof(struct ring_block_header) == 48);
static_assert(offsetof(struct ring_block_header, block_status) == 8);
static_assert(offsetof(struct ring_block_header, blk_len) == 20);
static_assert(offsetof(struct ring_block_header, seq_num) == 24);
static_assert(offsetof(struct ring_block_header, first_sec) == 32);
static_assert(offsetof(struct ring_block_header, last_nsec) == 44);

/* Kernel frame header lengths: the header rounded up to 16, then the address. */
#define RING_HDRLEN_V1 52
#define RING_HDRLEN_V3 68
static_assert(((sizeof(struct ring_frame_v2) + 15) & ~15u) + sizeof(struct sockaddr_ll) == RING_HDRLEN_V1);
static_assert(((sizeof(struct ring_frame_v1) + 15) & ~15u) + sizeof(struct sockaddr_ll) == RING_HDRLEN_V1);
static_assert(((sizeof(struct ring_frame_v3) + 15) & ~15u) + sizeof(struct sockaddr_ll) == RING_HDRLEN_V3);

/* Receive status bits only rings use. */
#define PACKET_STATUS_COPY 0x2
#define PACKET_STATUS_LOSING 0x4
#define PACKET_STATUS_BLK_TMO 0x20
#define PACKET_STATUS_TS_SOFTWARE 0x20000000u
#define PACKET_STATUS_TS_RAW_HARDWARE 0x80000000u

/* Transmit slot states. */
#define RING_TX_AVAILABLE 0
#define RING_TX_SEND_REQUEST 1
#define RING_TX_SENDING 2
#define RING_TX_WRONG_FORMAT 4
