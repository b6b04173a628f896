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
