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
/* The link-layer address of an IPv6 multicast group on a device: 0, or -EINVAL (dir: the broadcast address may stand in). */
int ndisc_mc_map(const struct in6_addr *addr, u8 *buf, const struct net_device *dev, int dir);
/* Registers the table once (its parameters set to the defaults). */
void ndisc_table_start(void);

/* ---- Wire records: the ICMPv6 header and the five messages' fixed parts ---- */
#include <uapi/in6.h>
#include <zelvo/unaligned.h>
#include <net/drop_reasons.h>
struct notifier_block;

/* The ICMPv6 header: struct icmp6hdr. */
#include <net/icmpv6.h>

/* Flags word of a neighbour advertisement. */
#define ND_NA_FLAG_ROUTER 0x80000000U
#define ND_NA_FLAG_SOLICITED 0x40000000U
#define ND_NA_FLAG_OVERRIDE 0x20000000U
/* Flags byte of a router advertisement. */
#define ND_RA_FLAG_MANAGED 0x80
#define ND_RA_FLAG_OTHER 0x40

struct rs_msg {
	struct icmp6hdr icmph;
	u8 opt[];
};
struct ra_msg {
	struct icmp6hdr icmph;
	__be32 reachable_time;
	__be32 retrans_timer;
};
struct nd_msg {
	struct icmp6hdr icmph;
	struct in6_addr target;
	u8 opt[];
};
struct rd_msg {
	struct icmp6hdr icmph;
	struct in6_addr target;
	struct in6_addr dest;
	u8 opt[];
};
static_assert(sizeof(struct rs_msg) == 8 && sizeof(struct ra_msg) == 16 && sizeof(struct nd_msg) == 24 &&
	      sizeof(struct rd_msg) == 40);
/* Router advertisement fields inside the ICMPv6 header's last word. */
static inline u8 ra_hop_limit(const struct ra_msg *ra) { return ((const u8 *)&ra->icmph.icmp6_data32)[0]; }
static inline u8 ra_flags(const struct ra_msg *ra) { return ((const u8 *)&ra->icmph.icmp6_data32)[1]; }
static inline u16 ra_lifetime(const struct ra_msg *ra) { return get_unaligned_be16((const u8 *)&ra->icmph.icmp6_data32 + 2); }

/* The payload of a user-option message (type 68, group 20), before the option. */
struct nduseroptmsg {
	unsigned char nduseropt_family;
	unsigned char nduseropt_pad1;
	unsigned short nduseropt_opts_len;
	int nduseropt_ifindex;
	u8 nduseropt_icmp_type;
	u8 nduseropt_icmp_code;
	unsigned short nduseropt_pad2;
	unsigned int nduseropt_pad3;
};
static_assert(sizeof(struct nduseroptmsg) == 16);
#define RTM_NEWNDUSEROPT 68
#define RTNLGRP_ND_USEROPT 20
#define NDUSEROPT_SRCADDR 1

/* Node types a tunnel marks on a packet. */
#define NDISC_NODETYPE_UNSPEC 0
#define NDISC_NODETYPE_HOST 1
#define NDISC_NODETYPE_NODEFAULT 2

/* ---- Sending ---- */
struct inet6_dev;
struct net_namespace;
struct netlink_ext_ack;
struct pneigh_node;
void __ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data, int data_len, int pad);
struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len);
void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr);
struct sk_buff *ndisc_ns_create(struct net_device *dev, const struct in6_addr *solicit,
				const struct in6_addr *saddr, u64 nonce);
void ndisc_send_ns(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *daddr,
		   const struct in6_addr *saddr, u64 nonce);
void ndisc_send_na(struct net_device *dev, const struct in6_addr *daddr, const struct in6_addr *solicited_addr,
		   bool router, bool solicited, bool override, bool inc_opt);
void ndisc_send_unsol_na(struct net_device *dev);
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr);
void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target);
/* The namespace's control socket (null when it could not be made). */
struct sock *ndisc_ctl_sock(const struct net_namespace *net);

/* ---- Reception and the table ---- */
enum skb_drop_reason ndisc_rcv(struct sk_buff *skb);
u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
bool ndisc_allow_add(const struct net_device *dev, struct netlink_ext_ack *extack);
int pndisc_constructor(struct pneigh_node *n);
void pndisc_destructor(struct pneigh_node *n);
int ndisc_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr);
struct ctl_table;
int ndisc_ifinfo_sysctl_change(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ndisc_init(void);
void ndisc_cleanup(void);
int ndisc_late_init(void);
void ndisc_late_cleanup(void);
