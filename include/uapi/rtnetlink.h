/*
 * Routing netlink (netlink protocol 0) as user programs see it: the
 * message types, the multicast groups and the header of link messages.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

#define NETLINK_ROUTE_PROTO 0

/* A dump's messages leave out what its request filtered away. */
#ifndef NLM_F_DUMP_FILTERED
#define NLM_F_DUMP_FILTERED 0x20
#endif

/* Message types: 16 to 123; the two low bits of (type - 16) are the kind. */
#define RTM_TYPE_BASE 16
#define RTM_LINK_NEW 16
#define RTM_LINK_DEL 17
#define RTM_LINK_GET 18
#define RTM_SETLINK 19
/* IPv4 addresses and settings. */
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_ADDR_GET 22
#define RTM_GETADDR RTM_ADDR_GET
#define RTM_NEWNETCONF 80
#define RTM_DELNETCONF 81
#define RTM_GETNETCONF RTM_NETCONF_GET
#define RTM_ROUTE_GET 26
/* Policy rules: add, delete, dump. */
#define RTM_NEWRULE 32
#define RTM_DELRULE 33
#define RTM_GETRULE 34
#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_NEIGH_GET 30
/* Neighbour tables: the reply type of dumps, the dump and the change request. */
#define RTM_NEIGHTBL_NEW 64
#define RTM_NEIGHTBL_GET 66
#define RTM_NEIGHTBL_SET 67
#define RTM_NETCONF_GET 82
/* IPv6 only: a prefix learned from a router advertisement; group and anycast dumps. */
#define RTM_PREFIX_NEW 52
#define RTM_MULTICAST_GET 58
#define RTM_ANYCAST_GET 62
#define RTM_MDB_NEW 84
#define RTM_MDB_DEL 85
#define RTM_MDB_GET 86
/* Namespace ids: assign (and every reply), removed (notification only), query or dump. */
#define RTM_NSID_NEW 88
#define RTM_NSID_DEL 89
#define RTM_NSID_GET 90
#define RTM_STATS_NEW 92
#define RTM_STATS_GET 94
#define RTM_STATS_SET 95
#define RTM_LINKPROP_NEW 108
#define RTM_LINKPROP_DEL 109
/* Nexthop objects and the buckets of resilient groups; their notifications' group. */
#define RTM_NEWNEXTHOP 104
#define RTM_DELNEXTHOP 105
#define RTM_GETNEXTHOP 106
#define RTM_NEWNEXTHOPBUCKET 116
#define RTM_GETNEXTHOPBUCKET 118
#define RTNLGRP_NEXTHOP 32
#define RTM_TYPE_MAX 123
#define RTM_NR_TYPES (RTM_TYPE_MAX + 1 - RTM_TYPE_BASE)
static_assert(RTM_NR_TYPES == 108);

/* Kinds of a message type. */
#define RTM_KIND_NEW 0
#define RTM_KIND_DEL 1
#define RTM_KIND_GET 2
#define RTM_KIND_SET 3
#define RTM_KIND(type) (((type) - RTM_TYPE_BASE) & 3)

/* Families of the first payload byte; above RTNL_FAMILY_MAX counts as 0. */
#define RTNL_FAMILY_UNSPEC 0
#define RTNL_FAMILY_BRIDGE 7
#define RTNL_FAMILY_SKIP_ALL 17
#define RTNL_FAMILY_MAX 129

/* Multicast groups of the routing socket. */
#define RTNL_GROUP_LINK 1
#define RTNL_GROUP_NEIGH 3
#define RTNL_GROUP_IPV4_IFADDR 5
/* IPv6 addresses, link information, prefixes from router advertisements, netconf. */
#define RTNL_GROUP_IPV6_IFADDR 9
#define RTNL_GROUP_IPV6_IFINFO 12
#define RTNL_GROUP_IPV6_PREFIX 18
#define RTNL_GROUP_IPV6_NETCONF 25
#define RTNL_GROUP_IPV4_NETCONF 24
#define RTNL_GROUP_NSID 28
/* Offload statistics state changes. */
#define RTNL_GROUP_STATS 36
#define RTNL_GROUPS 36

/* The header of a link message. */
struct ifinfomsg {
	u8 ifi_family;
	u8 ifi_pad;
	u16 ifi_type;
	s32 ifi_index;
	u32 ifi_flags;
	u32 ifi_change;
};
static_assert(sizeof(struct ifinfomsg) == 16);
static_assert(offsetof(struct ifinfomsg, ifi_type) == 2);
static_assert(offsetof(struct ifinfomsg, ifi_index) == 4);
static_assert(offsetof(struct ifinfomsg, ifi_flags) == 8);
static_assert(offsetof(struct ifinfomsg, ifi_change) == 12);

/* The header of namespace-id messages: the family, padded to 4 bytes. */
struct rtgenmsg {
	u8 rtgen_family;
};

/* Namespace-id attributes. */
enum {
	NSID_UNSPEC,
	nsid_id,
	nsid_pid,
	nsid_fd,
	nsid_target,
	nsid_current,
	NSID_ATTR_COUNT,
};
#define NSID_ATTR_MAX (NSID_ATTR_COUNT - 1)
static_assert(nsid_current == 5);

/* Traffic control: qdiscs and classes, their notifications' group, the header of their messages. */
#define RTM_NEWQDISC 36
#define RTM_DELQDISC 37
#define RTM_GETQDISC 38
#define RTM_NEWTCLASS 40
#define RTM_DELTCLASS 41
#define RTM_GETTCLASS 42
#define RTNLGRP_TC 4
/* New-object requests: refuse to touch an existing object. */
#ifndef NLM_F_EXCL
#define NLM_F_EXCL 0x200
#endif
#include <uapi/tc_qdisc.h>
/* Route messages: the message numbers, the 12-byte header and its attributes. */
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTNLGRP_IPV4_ROUTE 7
#define RTNLGRP_IPV4_RULE 8
#define RTNLGRP_IPV6_ROUTE 11

struct rtmsg {
	u8 rtm_family;
	u8 rtm_dst_len;
	u8 rtm_src_len;
	u8 rtm_tos;
	u8 rtm_table;
	u8 rtm_protocol;
	u8 rtm_scope;
	u8 rtm_type;
	u32 rtm_flags;
};
static_assert(sizeof(struct rtmsg) == 12);
static_assert(offsetof(struct rtmsg, rtm_flags) == 8);

/* Route types. */
enum {
	RTN_UNSPEC,
	RTN_UNICAST,
	RTN_LOCAL,
	RTN_BROADCAST,
	RTN_ANYCAST,
	RTN_MULTICAST,
	RTN_BLACKHOLE,
	RTN_UNREACHABLE,
	RTN_PROHIBIT,
	RTN_THROW,
	RTN_NAT,
	RTN_XRESOLVE,
	RTN_POLICY_FAILED,
};
#define RTN_MAX RTN_POLICY_FAILED

/* Route scopes: larger values are narrower. */
#define RT_SCOPE_UNIVERSE 0
#define RT_SCOPE_SITE 200
#define RT_SCOPE_LINK 253
#define RT_SCOPE_HOST 254
#define RT_SCOPE_NOWHERE 255

/* Well-known table ids. */
#define RT_TABLE_UNSPEC 0
#define RT_TABLE_COMPAT 252
#define RT_TABLE_DEFAULT 253
#define RT_TABLE_MAIN 254
#define RT_TABLE_LOCAL 255

/* Route protocols. */
#define RTPROT_UNSPEC 0
#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3
#define RTPROT_STATIC 4
#define RTPROT_RA 9

/* Route header flags. */
#define RTM_F_OFFLOAD 0x4000
#define RTM_F_TRAP 0x8000
#define RTM_F_OFFLOAD_FAILED 0x20000000
/* Route dump requests: cache exceptions only; prefix routes (none in IPv4). */
#define RTM_F_CLONED 0x200
#define RTM_F_PREFIX 0x800
/* Route query flags: announce, report the table that matched, describe the FIB entry. */
#define RTM_F_NOTIFY 0x100
#define RTM_F_LOOKUP_TABLE 0x1000
#define RTM_F_FIB_MATCH 0x2000

/* Route attributes. */
enum {
	RTA_UNSPEC,
	RTA_DST,
	RTA_SRC,
	RTA_IIF,
	RTA_OIF,
	RTA_GATEWAY,
	RTA_PRIORITY,
	RTA_PREFSRC,
	RTA_METRICS,
	RTA_MULTIPATH,
	RTA_PROTOINFO,
	RTA_FLOW,
	RTA_CACHEINFO,
	RTA_SESSION,
	RTA_MP_ALGO,
	RTA_TABLE,
	RTA_MARK,
	RTA_MFC_STATS,
	RTA_VIA,
	RTA_NEWDST,
	RTA_PREF,
	RTA_ENCAP_TYPE,
	RTA_ENCAP,
	RTA_EXPIRES,
	RTA_PAD,
	RTA_UID,
	RTA_TTL_PROPAGATE,
	RTA_IP_PROTO,
	RTA_SPORT,
	RTA_DPORT,
	RTA_NH_ID,
	RTA_COUNT,
};
#define RTA_MAX (RTA_COUNT - 1)
static_assert(RTA_ENCAP == 22 && RTA_NH_ID == 30);

/* One next-hop record of RTA_MULTIPATH; its attributes follow, 4-byte aligned. */
struct rtnexthop {
	u16 rtnh_len;
	u8 rtnh_flags;
	u8 rtnh_hops;
	s32 rtnh_ifindex;
};
static_assert(sizeof(struct rtnexthop) == 8);
#define RTNH_ALIGNTO 4
#define RTNH_ALIGN(len) (((len) + RTNH_ALIGNTO - 1) & ~(RTNH_ALIGNTO - 1))
#define RTNH_LENGTH(len) (RTNH_ALIGN(sizeof(struct rtnexthop)) + (len))
#define RTNH_DATA(rtnh) ((struct nlattr *)(((char *)(rtnh)) + RTNH_LENGTH(0)))
static inline bool rtnh_ok(const struct rtnexthop *rtnh, int remaining)
{
	return remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) && rtnh->rtnh_len <= remaining;
}
static inline struct rtnexthop *rtnh_next(const struct rtnexthop *rtnh, int *remaining)
{
	int totlen = RTNH_ALIGN(rtnh->rtnh_len);

	*remaining -= totlen;
	return (struct rtnexthop *)((char *)rtnh + totlen);
}
static inline int rtnh_attrlen(const struct rtnexthop *rtnh) { return rtnh->rtnh_len - (int)RTNH_LENGTH(0); }

/* Next-hop flags (record flags and route header flags). */
#define RTNH_F_DEAD 0x1
#define RTNH_F_PERVASIVE 0x2
#define RTNH_F_ONLINK 0x4
#define RTNH_F_OFFLOAD 0x8
#define RTNH_F_LINKDOWN 0x10
#define RTNH_F_UNRESOLVED 0x20
#define RTNH_F_TRAP 0x40
#define RTNH_COMPARE_MASK (RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD | RTNH_F_TRAP)

/* The via attribute: an address family, then the address. */
struct rtvia {
	u16 rtvia_family;
	u8 rtvia_addr[];
};

/* Metric types inside RTA_METRICS (the route cache entries number them the same). */
#define RTAX_UNSPEC 0
#define RTAX_LOCK 1
#define RTAX_MTU 2
#define RTAX_WINDOW 3
#define RTAX_RTT 4
#define RTAX_RTTVAR 5
#define RTAX_SSTHRESH 6
#define RTAX_CWND 7
#define RTAX_ADVMSS 8
#define RTAX_REORDERING 9
#define RTAX_HOPLIMIT 10
#define RTAX_INITCWND 11
#define RTAX_FEATURES 12
#define RTAX_RTO_MIN 13
#define RTAX_INITRWND 14
#define RTAX_QUICKACK 15
#define RTAX_CC_ALGO 16
#define RTAX_FASTOPEN_NO_COOKIE 17
#define RTAX_MAX 17
#define RTAX_FEATURE_ECN 0x1
#define RTAX_FEATURE_SACK 0x2
#define RTAX_FEATURE_TIMESTAMP 0x4
#define RTAX_FEATURE_ALLFRAG 0x8
#define RTAX_FEATURE_MASK 0xf
/* Set by the kernel: the congestion control asks for ECN. */
#define DST_FEATURE_ECN_CA 0x80000000u

/* RTA_CACHEINFO: a route cache entry's use, in clock ticks (expires signed). */
struct rta_cacheinfo {
	u32 rta_clntref;
	u32 rta_lastuse;
	s32 rta_expires;
	u32 rta_error;
	u32 rta_used;
	u32 rta_id;
	u32 rta_ts;
	u32 rta_tsage;
};
static_assert(sizeof(struct rta_cacheinfo) == 32);

/* Multicast-database requests (family 7): the header, then MDBA_SET_ENTRY and its attributes. */
struct br_port_msg {
	u8 family;
	u8 pad[3];
	u32 ifindex;
};
static_assert(sizeof(struct br_port_msg) == 8);

/* One entry: port, state (0 temporary, 1 permanent), flags, VLAN, group, protocol in network order. */
struct br_mdb_entry {
	u32 ifindex;
	u8 state;
	u8 flags;
	u16 vid;
	u8 group[16];
	__be16 proto;
	u8 pad[2];
};
static_assert(sizeof(struct br_mdb_entry) == 28);

enum {
	MDBA_SET_ENTRY_UNSPEC,
	MDBA_SET_ENTRY,
	MDBA_SET_ENTRY_ATTRS,
	MDBA_SET_ENTRY_MAX = MDBA_SET_ENTRY_ATTRS,
};
