/*
 * IPv4 multicast routing as a routing daemon sees it: the socket options
 * of its raw IGMP socket, the interface and entry control records, the
 * counter ioctls, the upcall header it reads, and the routing-netlink
 * numbers of family 128.
 */
#pragma once

#include <zelvo/types.h>

/* Socket options (level IP). */
enum {
	IP_MR_OPT_INIT = 200,
	IP_MR_OPT_DONE = 201,
	IP_MR_OPT_ADD_VIF = 202,
	IP_MR_OPT_DEL_VIF = 203,
	IP_MR_OPT_ADD_ENTRY = 204,
	IP_MR_OPT_DEL_ENTRY = 205,
	IP_MR_OPT_VERSION = 206,
	IP_MR_OPT_ASSERT = 207,
	IP_MR_OPT_PIM = 208,
	IP_MR_OPT_TABLE = 209,
	IP_MR_OPT_ADD_ENTRY_PARENT = 210,
	IP_MR_OPT_DEL_ENTRY_PARENT = 211,
	IP_MR_OPT_FLUSH = 212,
};

/* The interface version that option 206 reports. */
#define IP_MR_VERSION 0x0305

/* What option 212 flushes. */
#define IP_MR_FLUSH_ENTRIES 0x1
#define IP_MR_FLUSH_STATIC_ENTRIES 0x2
#define IP_MR_FLUSH_VIFS 0x4
#define IP_MR_FLUSH_STATIC_VIFS 0x8

/* Counter ioctls. */
#define IP_MR_IOC_VIF_COUNTERS 0x89E0
#define IP_MR_IOC_SG_COUNTERS 0x89E1

/* Interface slots per table. */
#define MR_MAX_VIFS 32

/* Interface flags. */
#define MR_VIF_TUNNEL 0x1
#define MR_VIF_REGISTER 0x4
#define MR_VIF_USE_IFINDEX 0x8
#define MR_VIF_STATIC 0x8000

/* The interface control record. */
struct ip_mr_vif_ctl {
	u16 slot;
	u8 flags;
	u8 threshold;
	u32 rate_limit;
	/* An interface index instead with MR_VIF_USE_IFINDEX. */
	union {
		__be32 local;
		int local_ifindex;
	};
	__be32 remote;
};
static_assert(sizeof(struct ip_mr_vif_ctl) == 16);
static_assert(offsetof(struct ip_mr_vif_ctl, threshold) == 3 && offsetof(struct ip_mr_vif_ctl, local) == 8);

/* The entry control record; the counter fields are ignored on input. */
struct ip_mr_entry_ctl {
	__be32 origin;
	__be32 group;
	u16 parent;
	/* Per slot: forward packets whose TTL is above it (0 or 255: never). */
	u8 ttls[MR_MAX_VIFS];
	u32 pkt_count;
	u32 byte_count;
	u32 wrong_if;
	int expire;
};
static_assert(sizeof(struct ip_mr_entry_ctl) == 60);
static_assert(offsetof(struct ip_mr_entry_ctl, parent) == 8 && offsetof(struct ip_mr_entry_ctl, ttls) == 10);

/* Interface counters (0x89E0). */
struct ip_mr_vif_counters {
	u16 slot;
	u32 pkt_in;
	u32 pkt_out;
	u32 bytes_in;
	u32 bytes_out;
};
static_assert(sizeof(struct ip_mr_vif_counters) == 20 && offsetof(struct ip_mr_vif_counters, pkt_in) == 4);

/* (Source, group) counters (0x89E1). */
struct ip_mr_sg_counters {
	__be32 src;
	__be32 grp;
	u32 pkt_count;
	u32 byte_count;
	u32 wrong_if;
};
static_assert(sizeof(struct ip_mr_sg_counters) == 20);

/* The upcall header, laid over an IPv4 header (its first 8 bytes copied, protocol 0). */
struct ip_mr_upcall {
	u8 ip_start[8];
	u8 type;
	u8 zero;
	u8 vif_lo;
	u8 vif_hi;
	__be32 src;
	__be32 dst;
};
static_assert(sizeof(struct ip_mr_upcall) == 20);
static_assert(offsetof(struct ip_mr_upcall, type) == 8 && offsetof(struct ip_mr_upcall, vif_lo) == 10 &&
	      offsetof(struct ip_mr_upcall, vif_hi) == 11 && offsetof(struct ip_mr_upcall, src) == 12);

/* Upcall types. */
enum {
	IP_MR_UPCALL_NOCACHE = 1,
	IP_MR_UPCALL_WRONGVIF = 2,
	IP_MR_UPCALL_WHOLEPKT = 3,
	IP_MR_UPCALL_WRVIFWHOLE = 4,
};

/* Routing-netlink family of IPv4 multicast routes, its report message and groups. */
#define MR_FAMILY_IPV4 128
#define RTM_MR_CACHE_REPORT 96
#define RTNLGRP_IPV4_MR_ROUTE 6
#define RTNLGRP_IPV4_MR_REPORT 30
/* The route protocol of entries a daemon made (static ones are 4). */
#define MR_RTPROT_DAEMON 17

/* The link dump's table attribute (nested), and what it holds. */
#define MR_LINK_TABLE 26
enum {
	MR_LINK_A_UNSPEC,
	MR_LINK_A_ID,
	MR_LINK_A_UNRES_COUNT,
	MR_LINK_A_REG_VIF,
	MR_LINK_A_ASSERT,
	MR_LINK_A_PIM,
	MR_LINK_A_VIFS,
	MR_LINK_A_WRVIFWHOLE,
};

/* One interface (nested attribute 1 inside MR_LINK_A_VIFS). */
#define MR_LINK_VIF 1
enum {
	MR_VIF_A_UNSPEC,
	MR_VIF_A_IFINDEX,
	MR_VIF_A_SLOT,
	MR_VIF_A_FLAGS,
	MR_VIF_A_BYTES_IN,
	MR_VIF_A_BYTES_OUT,
	MR_VIF_A_PKT_IN,
	MR_VIF_A_PKT_OUT,
	MR_VIF_A_LOCAL,
	MR_VIF_A_REMOTE,
	MR_VIF_A_PAD,
};

/* Cache-report attributes. */
enum {
	MR_REPORT_A_UNSPEC,
	MR_REPORT_A_TYPE,
	MR_REPORT_A_VIF,
	MR_REPORT_A_SRC,
	MR_REPORT_A_DST,
	MR_REPORT_A_PKT,
	MR_REPORT_A_TABLE,
};
