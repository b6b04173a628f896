/*
 * IPv6 per-device link attributes (inside a link message's per-family
 * attribute for family 10 and inside the protocol-information attribute of
 * IPv6 link messages), the prefix message of routing netlink and the
 * address-generation modes.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

enum {
	IFLA_INET6_UNSPEC,
	IFLA_INET6_FLAGS,
	IFLA_INET6_CONF,
	IFLA_INET6_STATS,
	IFLA_INET6_MCAST,
	IFLA_INET6_CACHEINFO,
	IFLA_INET6_ICMP6STATS,
	IFLA_INET6_TOKEN,
	IFLA_INET6_ADDR_GEN_MODE,
	IFLA_INET6_RA_MTU,
	IFLA_INET6_ATTR_COUNT,
};
#define IFLA_INET6_MAX (IFLA_INET6_ATTR_COUNT - 1)
static_assert(IFLA_INET6_TOKEN == 7 && IFLA_INET6_RA_MTU == 9);

/* IFLA_INET6_CACHEINFO: lengths and times in milliseconds, the stamp in hundredths of a second. */
struct ifla_cacheinfo {
	u32 max_reasm_len;
	u32 tstamp;
	u32 reachable_time;
	u32 retrans_time;
};
static_assert(sizeof(struct ifla_cacheinfo) == 16);

/* IFLA_INET6_CONF: one signed 32-bit value per slot. */
#define DEVCONF_MAX 59
#define DEVCONF_BYTES (DEVCONF_MAX * 4)
static_assert(DEVCONF_BYTES == 236);
/* IFLA_INET6_STATS and IFLA_INET6_ICMP6STATS: element 0 is the count. */
#define IPSTATS_MIB_MAX 38
#define ICMP6_MIB_MAX 7

/* Link-message filter bit: leave the statistics out. */
#define RTEXT_FILTER_SKIP_STATS 0x8

/* The prefix message (type 52). */
struct prefixmsg {
	u8 prefix_family;
	u8 prefix_pad1;
	u16 prefix_pad2;
	s32 prefix_ifindex;
	u8 prefix_type;
	u8 prefix_len;
	u8 prefix_flags;
	u8 prefix_pad3;
};
static_assert(sizeof(struct prefixmsg) == 12);
static_assert(offsetof(struct prefixmsg, prefix_type) == 8);

enum {
	PREFIX_UNSPEC,
	PREFIX_ADDRESS,
	PREFIX_CACHEINFO,
	PREFIX_ATTR_COUNT,
};
#define PREFIX_MAX (PREFIX_ATTR_COUNT - 1)

struct prefix_cacheinfo {
	u32 preferred_time;
	u32 valid_time;
};
static_assert(sizeof(struct prefix_cacheinfo) == 8);
