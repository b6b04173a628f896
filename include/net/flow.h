/*
 * Flow keys, in the least form their first users need: the part the IPv4
 * and IPv6 keys share, which route and rule lookups read, and the IPv6
 * key built on it. The routing code owns and grows them.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>

struct flowi_common {
	/* Output and input interface indexes; 0 means any. */
	int oif;
	int iif;
	/* The layer-3 master device the flow belongs to. */
	int l3_master;
	u32 mark;
	u8 tos;
	u8 scope;
	u8 proto;
	u8 flags;
	u32 security_id;
	u32 uid;
	u32 multipath_hash;
	/* Network order; 0 when the packet came through no tunnel. */
	u64 tunnel_id;
};

struct flowi6 {
	struct flowi_common common;
	struct in6_addr daddr;
	struct in6_addr saddr;
	__be32 flowlabel;
	__be16 dport;
	__be16 sport;
	u32 path_hash;
};
/* The policy rules read either key through the common part. */
static_assert(sizeof(struct flowi_common) == 40 && offsetof(struct flowi_common, proto) == 18 &&
	      offsetof(struct flowi_common, tunnel_id) == 32);
static_assert(offsetof(struct flowi6, daddr) == 40 && offsetof(struct flowi6, saddr) == 56 &&
	      offsetof(struct flowi6, flowlabel) == 72 && offsetof(struct flowi6, dport) == 76 &&
	      offsetof(struct flowi6, path_hash) == 80);

/* Flow flags: the source need not be one of this host's addresses; the caller resolves the next hop itself. */
#define FLOW_FLAG_ANY_SOURCE 0x01
#define FLOW_FLAG_OWN_NEXTHOP 0x02
/* The flow information of the IPv6 header's first word without the version, and its flow label. */
#define IPV6_FLOWINFO_MASK 0x0fffffffU
#define IPV6_FLOWLABEL_MASK 0x000fffffU

/* The IPv4 flow key: the shared part, then the addresses and the ports (or ICMP type and code). */
struct flowi4 {
	struct flowi_common __fl_common;
	__be32 saddr;
	__be32 daddr;
	union {
		struct {
			__be16 dport;
			__be16 sport;
		} ports;
		struct {
			u8 type;
			u8 code;
		} icmpt;
		__be32 gre_key;
	} uli;
};
#define flowi4_oif __fl_common.oif
#define flowi4_iif __fl_common.iif
#define flowi4_l3mdev __fl_common.l3_master
#define flowi4_mark __fl_common.mark
#define flowi4_tos __fl_common.tos
#define flowi4_scope __fl_common.scope
#define flowi4_proto __fl_common.proto
#define flowi4_flags __fl_common.flags
#define flowi4_uid __fl_common.uid
#define flowi4_multipath_hash __fl_common.multipath_hash
#define fl4_dport uli.ports.dport
#define fl4_sport uli.ports.sport

/* A flow key of either IP family, as the family-neutral callers pass it. */
struct flowi {
	union {
		struct flowi_common __fl_common;
		struct flowi4 ip4;
		struct flowi6 ip6;
	} u;
};
