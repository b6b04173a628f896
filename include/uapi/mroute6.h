/*
 * IPv6 multicast routing as a routing daemon sees it: the socket options
 * of its raw ICMPv6 socket, the interface and route requests, the counter
 * ioctls, the upcall message it reads, and the routing-netlink numbers of
 * family 129.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>

/* Socket options (level 41). */
enum {
	IP6_MR_OPT_INIT = 200,
	IP6_MR_OPT_DONE = 201,
	IP6_MR_OPT_ADD_IF = 202,
	IP6_MR_OPT_DEL_IF = 203,
	IP6_MR_OPT_ADD_ROUTE = 204,
	IP6_MR_OPT_DEL_ROUTE = 205,
	IP6_MR_OPT_VERSION = 206,
	IP6_MR_OPT_ASSERT = 207,
	IP6_MR_OPT_PIM = 208,
	IP6_MR_OPT_TABLE = 209,
	IP6_MR_OPT_ADD_ROUTE_PARENT = 210,
	IP6_MR_OPT_DEL_ROUTE_PARENT = 211,
	IP6_MR_OPT_FLUSH = 212,
};

/* The interface version that option 206 reports. */
#define IP6_MR_VERSION 0x0305

/* What option 212 flushes. */
#define IP6_MR_FLUSH_ROUTES 0x1
#define IP6_MR_FLUSH_STATIC_ROUTES 0x2
#define IP6_MR_FLUSH_IFS 0x4
#define IP6_MR_FLUSH_STATIC_IFS 0x8

/* Counter ioctls. */
#define IP6_MR_IOC_IF_COUNTERS 0x89E0
#define IP6_MR_IOC_SG_COUNTERS 0x89E1

/* Interface slots per table. */
#define IP6_MR_MAX_IFS 32

/* Interface flags: the register interface; set by the kernel for interfaces the daemon did not make. */
#define IP6_MR_IF_REGISTER 0x1
#define IP6_MR_IF_STATIC 0x8000

/* The interface request (options 202, 203). */
struct ip6_mr_if_request {
	u16 slot;
	u8 flags;
	u8 threshold;
	/* The network device of an ordinary interface. */
	u16 ifindex;
	u16 pad;
	u32 rate_limit;
};
static_assert(sizeof(struct ip6_mr_if_request) == 12);
static_assert(offsetof(struct ip6_mr_if_request, threshold) == 3 && offsetof(struct ip6_mr_if_request, ifindex) == 4 &&
	      offsetof(struct ip6_mr_if_request, rate_limit) == 8);

/* The route request (options 204, 205, 210, 211). */
struct ip6_mr_route_request {
	struct sockaddr_in6 origin;
	struct sockaddr_in6 group;
	u16 parent;
	u16 pad;
	/* Bit n of word n / 32 selects interface n. */
	u32 ifset[8];
};
static_assert(sizeof(struct ip6_mr_route_request) == 92);
static_assert(offsetof(struct ip6_mr_route_request, group.sin6_addr) == 36 &&
	      offsetof(struct ip6_mr_route_request, parent) == 56 && offsetof(struct ip6_mr_route_request, ifset) == 60);

static inline bool ip6_mr_ifset_has(const struct ip6_mr_route_request *r, unsigned int n)
{
	return (r->ifset[n / 32] >> (n % 32)) & 1;
}
static inline void ip6_mr_ifset_add(struct ip6_mr_route_request *r, unsigned int n)
{
	r->ifset[n / 32] |= 1u << (n % 32);
}

/* Interface counters (0x89E0). */
struct ip6_mr_if_counters {
	u16 slot;
	u16 pad;
	u32 pkt_in;
	u32 pkt_out;
	u32 bytes_in;
	u32 bytes_out;
};
static_assert(sizeof(struct ip6_mr_if_counters) == 20 && offsetof(struct ip6_mr_if_counters, pkt_in) == 4 &&
	      offsetof(struct ip6_mr_if_counters, bytes_out) == 16);

/* (Source, group) counters (0x89E1). */
struct ip6_mr_sg_counters {
	struct sockaddr_in6 src;
	struct sockaddr_in6 grp;
	u32 pkt_count;
	u32 byte_count;
	u32 wrong_if;
};
static_assert(sizeof(struct ip6_mr_sg_counters) == 68 && offsetof(struct ip6_mr_sg_counters, pkt_count) == 56 &&
	      offsetof(struct ip6_mr_sg_counters, wrong_if) == 64);

/* The upcall message: its first byte 0 makes it look like an IPv6 header of version 0. */
struct ip6mr_upcall {
	u8 zero;
	u8 type;
	/* Host order. */
	u16 slot;
	u32 pad;
	struct in6_addr src;
	struct in6_addr dst;
};
static_assert(sizeof(struct ip6mr_upcall) == 40);
static_assert(offsetof(struct ip6mr_upcall, type) == 1 && offsetof(struct ip6mr_upcall, slot) == 2 &&
	      offsetof(struct ip6mr_upcall, src) == 8 && offsetof(struct ip6mr_upcall, dst) == 24);

/* Upcall types. */
enum {
	IP6_MR_UPCALL_NOCACHE = 1,
	IP6_MR_UPCALL_WRONGIF = 2,
	IP6_MR_UPCALL_WHOLEPKT = 3,
	IP6_MR_UPCALL_WRIFWHOLE = 4,
};

/* Routing-netlink family of IPv6 multicast routes and its groups. */
#define MR_FAMILY_IPV6 129
#define RTNLGRP_IPV6_MR_ROUTE 10
#define RTNLGRP_IPV6_MR_REPORT 31
#define RTNLGRP_IPV6_MR_RULE 19
/* The cache-report message (type 96) carries these attributes. */
enum {
	MR6_REPORT_A_UNSPEC,
	MR6_REPORT_A_TYPE,
	MR6_REPORT_A_SLOT,
	MR6_REPORT_A_SRC,
	MR6_REPORT_A_DST,
	MR6_REPORT_A_PKT,
};
