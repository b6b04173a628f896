/*
 * IPv4 route entries and the lookups that make them (net/ipv4/route.cpp):
 * output and input routes from the forwarding information base, cached
 * on their next hops, with exceptions for learned MTUs and redirects.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/byteorder.h>
#include <net/dst.h>
#include <uapi/in6.h>
#include <uapi/rtnetlink.h>
#include <net/net_namespace.h>
#include <zelvo/percpu.h>

struct net_device;

/* rt_flags. */
#define IPV4_RT_LOCAL 0x80000000u
#define IPV4_RT_MULTICAST 0x20000000u
#define IPV4_RT_BROADCAST 0x10000000u
#define IPV4_RT_REDIRECTED 0x00040000u
/* Set by a route query that asked to be told of changes; forwarding back out the input device. */
#define IPV4_RT_NOTIFY 0x00010000u
#define IPV4_RT_DOREDIRECT 0x01000000u

struct ipv4_route {
	struct dst_entry dst;
	/* The namespace's route generation id when the entry was made. */
	int rt_genid;
	u32 rt_flags;
	u16 rt_type;
	u8 rt_is_input;
	u8 rt_uses_gateway;
	int rt_iif;
	/* 0 none, 2 an IPv4 gateway, 10 an IPv6 gateway. */
	u8 rt_gw_family;
	union {
		__be32 rt_gw4;
		struct in6_addr rt_gw6;
	};
	/* A learned path MTU (0: none) and whether it may change: the lock is the word's top bit. */
#if ZELVO_CPU_BIG_ENDIAN
	u32 rt_mtu_locked : 1;
	u32 rt_pmtu : 31;
#else
	u32 rt_pmtu : 31;
	u32 rt_mtu_locked : 1;
#endif
};
static_assert(offsetof(struct ipv4_route, dst) == 0);

/*
 * What was learned about one destination behind one FIB next hop: a path
 * MTU or a gateway from a redirect, until its expiry, with routes of its
 * own. Chains hang off the next hop's table; readers walk them under RCU.
 */
struct fib_nh_exception {
	struct fib_nh_exception *fnhe_next;
	int fnhe_genid;
	__be32 fnhe_daddr;
	u32 fnhe_pmtu;
	u8 fnhe_mtu_locked;
	__be32 fnhe_gw;
	unsigned long fnhe_expires;
	struct ipv4_route *fnhe_rth_input;
	struct ipv4_route *fnhe_rth_output;
	unsigned long fnhe_stamp;
	struct callback_head rcu;
};

/* A next hop's exception table: 2048 chains, made with the first exception. */
#define FNHE_HASH_SHIFT 11
#define FNHE_HASH_SIZE (1u << FNHE_HASH_SHIFT)
struct fnhe_hash_bucket {
	struct fib_nh_exception *chain;
};

static inline struct ipv4_route *skb_ipv4_route(const struct sk_buff *skb)
{
	return (struct ipv4_route *)skb_dst(skb);
}

/*
 * Finds the input route of a received packet and attaches it without a
 * reference: 0 or a negative error.
 */
int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev);
/* A received list's neighbour for the same destination and TOS lends its route: 0 or a negative error. */
int ip_route_use_hint(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
		      const struct sk_buff *hint);
struct fib_result;
struct in_device;
struct sock;
/* The unicast, broadcast and local branch of the input lookup; fills res. */
int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			struct fib_result *res);
/* Source checks of a received multicast packet: 0 or -EINVAL / the reverse-path error. */
int ip_mc_validate_source(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			  struct in_device *in_dev, u32 *itag);
/* Input function of unreachable routes: counts, perhaps answers with ICMP, frees the packet. */
int ip_error(struct sk_buff *skb);
/* Output function of input routes. */
int ip_rt_bug(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
/* The source address to write into an option of a forwarded or answered packet, at src (4 bytes). */
void ip_rt_get_source(u8 *src, struct sk_buff *skb, struct ipv4_route *rt);

/* A new entry on dev with one reference, checked by generation; null without memory. */
struct ipv4_route *rt_dst_alloc(struct net_device *dev, unsigned int flags, u16 type, bool noxfrm);
/* Entries held in no next-hop slot are listed so that a vanishing device finds them. */
void rt_add_uncached_list(struct ipv4_route *rt);
void rt_del_uncached_list(struct ipv4_route *rt);
/* Moves the listed entries of dev to the blackhole device. */
void rt_flush_dev(struct net_device *dev);
/* The entry's MTU, and the segment size advertised over it. */
u32 ipv4_mtu(const struct dst_entry *dst);
u32 ipv4_default_advmss(const struct dst_entry *dst);

struct fib_nh_common;
struct fib_nh_exception;
struct fib_result;
struct fib_info;
struct sock;
struct flowi4;
/* A fresh entry on dev carrying rt's flags, gateway, functions and tunnel state; null without memory. */
struct ipv4_route *rt_dst_clone(struct net_device *dev, struct ipv4_route *rt);
/* Stores rt in the next hop's input slot or this processor's output slot; false when another writer won. */
bool rt_cache_route(struct fib_nh_common *nhc, struct ipv4_route *rt);
/* Fills rt from the FIB result's next hop and caches it there (do_cache) or lists it as uncached. */
void rt_set_nexthop(struct ipv4_route *rt, __be32 daddr, const struct fib_result *res,
		    struct fib_nh_exception *fnhe, struct fib_info *fi, u16 type, u32 itag, bool do_cache);

/*
 * The route of a locally sent packet's flow, with a reference, or an error
 * pointer. The flow's source (and perhaps output interface and
 * destination) are filled in.
 */
struct ipv4_route *ip_route_output_key_hash_rcu(struct net_namespace *net, struct flowi4 *fl4,
						struct fib_result *res, const struct sk_buff *skb);
struct ipv4_route *ip_route_output_key_hash(struct net_namespace *net, struct flowi4 *fl4,
					    const struct sk_buff *skb);
static inline struct ipv4_route *ip_route_output_key(struct net_namespace *net, struct flowi4 *fl4)
{
	return ip_route_output_key_hash(net, fl4, nullptr);
}
struct ipv4_route *ip_route_output_flow(struct net_namespace *net, struct flowi4 *fl4, const struct sock *sk);
struct ip_tunnel_info;
/*
 * The outer route of a tunnel packet from the tunnel key (or the key's
 * route cache), writing the chosen source to saddr: -ENETUNREACH without a
 * route, -ELOOP for a route back through the tunnel device itself.
 */
struct ipv4_route *ip_route_output_tunnel(struct sk_buff *skb, struct net_device *dev, struct net_namespace *net,
					  __be32 *saddr, const struct ip_tunnel_info *info, u8 protocol,
					  bool use_cache);
/* A route that discards everything, standing in for orig (which is released); or -ENOMEM. */
struct ipv4_route *ipv4_blackhole_route(struct net_namespace *net, struct ipv4_route *orig);

/* ---- Next-hop exceptions ---- */

/* The exception chain of daddr in a next hop's table (0 .. 2047). */
u32 fnhe_hashfun(__be32 daddr);
/* The live exception of daddr behind nhc, or null; an expired one is removed on the way. */
struct fib_nh_exception *find_exception(struct fib_nh_common *nhc, __be32 daddr);
/* Records (or refreshes) what was learned of daddr; a failed allocation keeps nothing. */
void update_or_create_fnhe(struct fib_nh_common *nhc, __be32 daddr, __be32 gw, u32 pmtu, bool lock,
			   unsigned long expires);
/* Fills rt from fnhe and, with do_cache, stores it in the exception's slot: whether it was stored. */
bool rt_bind_exception(struct ipv4_route *rt, struct fib_nh_exception *fnhe, __be32 daddr, bool do_cache);
/* Frees a next hop's exception table and the routes its exceptions hold (the next hop is going). */
void fnhe_free_table(struct fib_nh_common *nhc);
/* The MTU towards daddr by a FIB result: metric, then learned path MTU, then the device's. */
u32 ip_mtu_from_fib_result(struct fib_result *res, __be32 daddr);

/* What received ICMP errors teach: a smaller path MTU, a better gateway (iph is the quoted header). */
void ipv4_update_pmtu(struct sk_buff *skb, struct net_namespace *net, u32 mtu, int oif, u8 protocol);
void ipv4_redirect(struct sk_buff *skb, struct net_namespace *net, int oif, u8 protocol);
/* The same for the route of a socket the quoted packet came from; its cached route follows. */
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk);
/* Route operations of IPv4 entries for the same. */
void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm_neigh);
void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);

/* Route queries (RTM_GETROUTE): how a given packet would be routed, answered as a route message. */
struct nlmsghdr;
struct netlink_ext_ack;
int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/*
 * One RTM_NEWROUTE message for rt: 0 or -EMSGSIZE with nothing left of it (fl4 may be null);
 * 1 with nothing written when multicast routing keeps the query to answer it later.
 */
int rt_fill_info(struct net_namespace *net, __be32 dst, __be32 src, struct ipv4_route *rt, u32 table_id, u8 dscp,
		 const struct flowi4 *fl4, struct sk_buff *skb, u32 portid, u32 seq, unsigned int flags);
struct netlink_callback;
/* The exceptions' routes of a FIB entry as RTM_NEWROUTE messages, counted on from *fa_index from fa_start on. */
int fib_dump_info_fnhe(struct sk_buff *skb, struct netlink_callback *cb, u32 table_id, struct fib_info *fi,
		       int *fa_index, int fa_start, unsigned int flags);
/* Makes every cached route of the namespace stale at its next check. */
void rt_cache_flush(struct net_namespace *net);
static inline int rt_genid_ipv4(const struct net_namespace *net) { return atomic_read(&net->ipv4.rt_genid); }

struct flowi4;
struct flow_keys;
/* The 31-bit multipath hash of a flow, by the namespace's hash policy. */
int fib_multipath_hash(const struct net_namespace *net, const struct flowi4 *fl4, const struct sk_buff *skb,
		       struct flow_keys *flkeys);
/* Slow-path counters of the route lookups, per processor (/proc/net/stat/rt_cache). */
struct rt_cache_stat {
	u32 in_slow_tot;
	u32 in_slow_mc;
	u32 in_no_route;
	u32 in_brd;
	u32 in_martian_dst;
	u32 in_martian_src;
	u32 out_slow_tot;
	u32 out_slow_mc;
};
extern struct rt_cache_stat *rt_cache_stat;
#define RT_CACHE_STAT_INC(field) (this_cpu_ptr(rt_cache_stat)->field++)

/* Traffic per route realm, per processor (/proc/net/rt_acct): 256 records. */
struct ip_rt_acct {
	u32 o_bytes;
	u32 o_packets;
	u32 i_bytes;
	u32 i_packets;
};
static_assert(sizeof(struct ip_rt_acct) == 16);
extern struct ip_rt_acct *ip_rt_acct;

/* The route settings of /proc/sys/net/ipv4/route that hold for every namespace. */
extern int ip_rt_gc_thresh;
extern int ip_rt_max_size;
extern int ip_rt_gc_timeout;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;

/* The static "net/ipv4/route" settings of the initial namespace. */
void ip_route_sysctl_setup(void);

/*
 * Start-up of the route layer: the identification tables, the route cache,
 * the address code and the FIB, and the per-namespace route files,
 * settings, generation counters and peer bases. Result 0.
 */
int ip_route_setup(void);
