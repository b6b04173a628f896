/*
 * IPv6 per-device link attributes (inside a link message's per-family
 * attribute for family 10 and inside the protocol-information attribute of
 * IPv6 link messages) and the prefix message of routing netlink.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

enum {
	INET6_LINK_UNSPEC,
	INET6_LINK_FLAGS,
	INET6_LINK_CONF,
	INET6_LINK_STATS,
	INET6_LINK_MCAST,
	INET6_LINK_CACHEINFO,
	INET6_LINK_ICMP6STATS,
	INET6_LINK_TOKEN,
	INET6_LINK_ADDR_GEN_MODE,
	INET6_LINK_RA_MTU,
	INET6_LINK_ATTR_COUNT,
};
#define INET6_LINK_MAX (INET6_LINK_ATTR_COUNT - 1)
static_assert(INET6_LINK_TOKEN == 7 && INET6_LINK_RA_MTU == 9);

/* INET6_LINK_CACHEINFO: lengths and times in milliseconds, the stamp in hundredths of a second. */
struct inet6_link_cacheinfo {
	u32 max_reasm_len;
	u32 tstamp;
	u32 reachable_time;
	u32 retrans_time;
};
static_assert(sizeof(struct inet6_link_cacheinfo) == 16);

/* INET6_LINK_CONF: one signed 32-bit value per slot. */
#define INET6_LINK_CONF_SLOTS 59
#define INET6_LINK_CONF_BYTES (INET6_LINK_CONF_SLOTS * 4)
static_assert(INET6_LINK_CONF_BYTES == 236);
/* INET6_LINK_STATS and INET6_LINK_ICMP6STATS: element 0 is the count. */
#define INET6_LINK_STATS_COUNT 38
#define INET6_LINK_ICMP6_COUNT 7

/* Link-message filter bit: leave the statistics out. */
#define LINK_FILTER_SKIP_STATS 0x8

/* The prefix message (type 52). */
struct prefix_msg {
	u8 prefix_family;
	u8 prefix_pad1;
	u16 prefix_pad2;
	s32 prefix_ifindex;
	u8 prefix_type;
	u8 prefix_len;
	u8 prefix_flags;
	u8 prefix_pad3;
};
static_assert(sizeof(struct prefix_msg) == 12);
static_assert(offsetof(struct prefix_msg, prefix_type) == 8);

enum {
	PREFIX_ATTR_UNSPEC,
	PREFIX_ATTR_ADDRESS,
	PREFIX_ATTR_CACHEINFO,
	PREFIX_ATTR_COUNT,
};
#define PREFIX_ATTR_MAX (PREFIX_ATTR_COUNT - 1)

struct prefix_lifetimes {
	u32 preferred_time;
	u32 valid_time;
};
static_assert(sizeof(struct prefix_lifetimes) == 8);
