/*
 * Routing netlink as the run image's network tools speak it: the message
 * types of links, addresses, routes, neighbours and rules, the attribute
 * header and its walking, and the route message with its attributes,
 * types, scopes, tables, flags and metrics, under the names those tools
 * use. The numbers and layouts are the kernel's own
 * (include/uapi/rtnetlink.h); tests/usr/ulib_layout_check.cpp holds the
 * two together. Link, address and neighbour messages have headers of
 * their own, included here.
 */
#ifndef ZELVO_USERLAND_RTNETLINK_H
#define ZELVO_USERLAND_RTNETLINK_H

#include <linux/types.h>
#include <linux/netlink.h>
#include <linux/if_link.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>

/* Message types: new, delete and get of each object. */
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_GETADDR 22
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_NEWRULE 32
#define RTM_DELRULE 33
#define RTM_GETRULE 34

/* The header of every attribute: its length (header included, padding not) and type. */
struct rtattr {
	unsigned short rta_len;
	unsigned short rta_type;
};

/* Attributes follow each other at 4-byte boundaries. */
#define RTA_ALIGNTO 4u
#define RTA_ALIGN(len) (((len) + RTA_ALIGNTO - 1) & ~(RTA_ALIGNTO - 1))
#define RTA_LENGTH(len) (RTA_ALIGN(sizeof(struct rtattr)) + (len))
#define RTA_SPACE(len) RTA_ALIGN(RTA_LENGTH(len))
#define RTA_DATA(rta) ((void *)((char *)(rta) + RTA_LENGTH(0)))
#define RTA_PAYLOAD(rta) ((int)(rta)->rta_len - (int)RTA_LENGTH(0))
/* Whether a whole attribute of its own length starts at rta within len bytes. */
#define RTA_OK(rta, len)                                                                \
	((len) >= (int)sizeof(struct rtattr) && (rta)->rta_len >= sizeof(struct rtattr) && \
	 (rta)->rta_len <= (len))
/* The attribute after rta; len drops by what rta took. */
#define RTA_NEXT(rta, len) \
	((len) -= RTA_ALIGN((rta)->rta_len), (struct rtattr *)((char *)(rta) + RTA_ALIGN((rta)->rta_len)))

/* The header of a dump request that names only a family. */
struct rtgenmsg {
	unsigned char rtgen_family;
};

/* The header of route messages, and of rule messages, which share its layout. */
struct rtmsg {
	unsigned char rtm_family;
	unsigned char rtm_dst_len;
	unsigned char rtm_src_len;
	unsigned char rtm_tos;
	unsigned char rtm_table;
	unsigned char rtm_protocol;
	unsigned char rtm_scope;
	unsigned char rtm_type;
	unsigned int rtm_flags;
};
#define RTM_RTA(r) ((struct rtattr *)((char *)(r) + NLMSG_ALIGN(sizeof(struct rtmsg))))

/* Route types. */
enum {
	RTN_UNSPEC = 0,
	RTN_UNICAST = 1,
	RTN_LOCAL = 2,
	RTN_BROADCAST = 3,
	RTN_ANYCAST = 4,
	RTN_MULTICAST = 5,
	RTN_BLACKHOLE = 6,
	RTN_UNREACHABLE = 7,
	RTN_PROHIBIT = 8,
	RTN_THROW = 9,
	RTN_NAT = 10,
	RTN_XRESOLVE = 11,
};

/* Who made a route: "boot" for routes a tool adds. */
#define RTPROT_BOOT 3

/* Scopes, larger ones narrower. */
#define RT_SCOPE_UNIVERSE 0
#define RT_SCOPE_LINK 253
#define RT_SCOPE_HOST 254
#define RT_SCOPE_NOWHERE 255

/* Well-known tables. */
#define RT_TABLE_UNSPEC 0
#define RT_TABLE_MAIN 254
#define RT_TABLE_LOCAL 255

/* Header flags: announce the answer; dump the cache exceptions. */
#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200

/* Route attributes (the rule attributes share the numbers the rule tool uses). */
enum {
	RTA_DST = 1,
	RTA_SRC = 2,
	RTA_IIF = 3,
	RTA_OIF = 4,
	RTA_GATEWAY = 5,
	RTA_PRIORITY = 6,
	RTA_PREFSRC = 7,
	RTA_METRICS = 8,
	RTA_FLOW = 11,
	RTA_CACHEINFO = 12,
	RTA_TABLE = 15,
};
#define RTA_MAX 30

/* Next-hop flags, as they show in the route header's flags. */
#define RTNH_F_DEAD 0x1
#define RTNH_F_PERVASIVE 0x2
#define RTNH_F_ONLINK 0x4

/* Metrics, nested in RTA_METRICS. */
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
#define RTAX_FEATURE_ECN 0x1

/* RTA_CACHEINFO: a cache entry's use, in clock ticks (expiry signed). */
struct rta_cacheinfo {
	__u32 rta_clntref;
	__u32 rta_lastuse;
	__s32 rta_expires;
	__u32 rta_error;
	__u32 rta_used;
	__u32 rta_id;
	__u32 rta_ts;
	__u32 rta_tsage;
};

#endif
