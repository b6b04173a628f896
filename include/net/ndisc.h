/*
 * Neighbour discovery (net/ipv6/ndisc.cpp): the option format of the five
 * messages, the parser that files a message's options by type, and the
 * neighbour update every message that teaches a link-layer address ends in.
 */
#pragma once

#include <zelvo/types.h>

struct net_device;
struct neighbour;
struct sk_buff;

/* Message types. */
#define NDISC_ROUTER_SOLICITATION 133
#define NDISC_ROUTER_ADVERTISEMENT 134
#define NDISC_NEIGHBOUR_SOLICITATION 135
#define NDISC_NEIGHBOUR_ADVERTISEMENT 136
#define NDISC_REDIRECT 137

/* Option types. */
enum {
	ND_OPT_SOURCE_LL_ADDR = 1,
	ND_OPT_TARGET_LL_ADDR = 2,
	ND_OPT_PREFIX_INFO = 3,
	ND_OPT_REDIRECT_HDR = 4,
	ND_OPT_MTU = 5,
	ND_OPT_NONCE = 14,
	/* The parse table's own slots beyond the option types. */
	ND_OPT_ARRAY_MAX = 15,
	ND_OPT_RDNSS = 25,
	ND_OPT_DNSSL = 31,
	ND_OPT_CAPTIVE_PORTAL = 37,
	ND_OPT_PREF64 = 38,
};

/* One option: type, length in units of 8 bytes, data. */
struct nd_opt_hdr {
	u8 nd_opt_type;
	u8 nd_opt_len;
};
static_assert(sizeof(struct nd_opt_hdr) == 2);

/*
 * Options of one message: slots 1..14 by type (the first occurrence),
 * slot 0 the last prefix option, 15 and 16 the first and last user
 * options, 17..19 kept for a device's own operations.
 */
struct ndisc_options {
	struct nd_opt_hdr *nd_opt_array[ND_OPT_ARRAY_MAX];
	struct nd_opt_hdr *nd_useropts;
	struct nd_opt_hdr *nd_useropts_end;
	struct nd_opt_hdr *nd_device_opts[3];
};
static_assert(sizeof(struct ndisc_options) == 20 * sizeof(void *));

#define nd_opts_src_lladdr nd_opt_array[ND_OPT_SOURCE_LL_ADDR]
#define nd_opts_tgt_lladdr nd_opt_array[ND_OPT_TARGET_LL_ADDR]
#define nd_opts_pi nd_opt_array[ND_OPT_PREFIX_INFO]
#define nd_opts_pi_end nd_opt_array[0]
#define nd_opts_rh nd_opt_array[ND_OPT_REDIRECT_HDR]
#define nd_opts_mtu nd_opt_array[ND_OPT_MTU]
#define nd_opts_nonce nd_opt_array[ND_OPT_NONCE]

/* A device's own neighbour-discovery operations; a null slot keeps the default. */
struct ndisc_ops {
	int (*is_useropt)(const struct net_device *dev, u8 nd_opt_type);
	int (*parse_options)(const struct net_device *dev, struct nd_opt_hdr *nd_opt, struct ndisc_options *ndopts);
	void (*update)(const struct net_device *dev, struct neighbour *n, u32 flags, u8 icmp6_type,
		       const struct ndisc_options *ndopts);
	int (*opt_addr_space)(const struct net_device *dev, u8 icmp6_type, struct neighbour *neigh, u8 *ha_buf,
			      u8 **ha);
	void (*fill_addr_option)(const struct net_device *dev, struct sk_buff *skb, u8 icmp6_type, const u8 *ha);
	void (*prefix_rcv_add_addr)(void);
};

/* Device type whose link-layer options carry two pad bytes. */
#define ARPHRD_INFINIBAND 32

/* The link-layer address option's length in bytes on a device, and where its address starts. */
int ndisc_opt_addr_space(const struct net_device *dev);
const u8 *ndisc_opt_addr_data(const struct nd_opt_hdr *p, const struct net_device *dev);

struct ndisc_options *ndisc_parse_options(const struct net_device *dev, u8 *opt, int opt_len,
					  struct ndisc_options *ndopts);
void ndisc_update(const struct net_device *dev, struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
		  u8 icmp6_type, struct ndisc_options *ndopts);

/* The neighbour-discovery table: its default parameters and the constructor of its entries. */
struct neigh_table;
struct in6_addr;
extern struct neigh_table nd_tbl;
int ndisc_constructor(struct neighbour *neigh);
/* The link-layer address of an IPv6 multicast group on a device: 0, or -EINVAL. */
int ndisc_mc_map(const struct in6_addr *addr, u8 *buf, const struct net_device *dev);
/* Registers the table once (its parameters set to the defaults). */
void ndisc_table_start(void);
/* Sends a router solicitation from saddr to daddr on the device. */
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr);
