/*
 * IPv6 route entries (net/ipv6/route.cpp): the cache entry a lookup hands
 * to a packet, made from a FIB entry and one of its next hops; the four
 * special entries of every namespace; the lookups that choose a route
 * among next hops and multipath members; and the building of FIB entries
 * from route requests with their checks.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/in6.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip6_fib.h>
#include <uapi/rtnetlink.h>

struct inet6_dev;
struct net_device;
struct sk_buff;
struct sock;
struct nlattr;
struct netlink_ext_ack;
struct notifier_block;

/* Lookup flags. */
#define RT6_LOOKUP_F_IFACE 0x00000001
#define RT6_LOOKUP_F_REACHABLE 0x00000002
#define RT6_LOOKUP_F_HAS_SADDR 0x00000004
#define RT6_LOOKUP_F_SRCPREF_TMP 0x00000008
#define RT6_LOOKUP_F_SRCPREF_PUBLIC 0x00000010
#define RT6_LOOKUP_F_SRCPREF_COA 0x00000020
#define RT6_LOOKUP_F_IGNORE_LINKSTATE 0x00000040
#define RT6_LOOKUP_F_DST_NOREF 0x00000080

/* Entry flags of the route code: the entry is not counted against gc, and skips IPsec policy. */
#define DST_UNCOUNTED DST_NOCOUNT
#define DST_SKIP_POLICY 0x0004
/* Obsolete value of every fresh entry: holders validate it through the check slot. */
#define DST_OBSOLETE_FORCE_CHK (-1)

/* The smallest MTU of IPv6 links, and the largest MTU a route can have (a full payload and its header). */
#define IPV6_MIN_MTU 1280U
#define IP6_MAX_MTU (65535U + 40U)

/* Router preference bits of the route flags, and their values. */
#define RTF_PREF_MASK 0x18000000U
#define RT6_ROUTER_PREF_MEDIUM 0
#define RT6_ROUTER_PREF_HIGH 1
#define RT6_ROUTER_PREF_LOW 3

/* One IPv6 route cache entry; the record the packet path holds. */
struct rt6_info {
	struct dst_entry dst;
	struct fib6_info *origin;
	int sernum;
	struct rt6key dst_key;
	struct rt6key src_key;
	struct in6_addr gateway_addr;
	struct inet6_dev *rt6i_idev;
	u32 route_flags;
	u16 filter_header_len;
};
static_assert(offsetof(struct rt6_info, dst) == 0 && offsetof(struct rt6_info, origin) == 80 &&
	      offsetof(struct rt6_info, dst_key) == 88 && offsetof(struct rt6_info, gateway_addr) == 128 &&
	      offsetof(struct rt6_info, route_flags) == 148 && sizeof(struct rt6_info) == 156);

/* What a FIB lookup chose: the next hop, the route, its flags and type. */
struct fib6_lookup_result {
	struct fib6_nh *nh;
	struct fib6_info *f6i;
	u32 result_flags;
	u8 result_type;
	struct rt6_info *result_route;
};

/* The uncached list: entries owned by no next hop and no exception. */
struct rt6_uncached_list {
	spinlock_t lock;
	struct list_head head;
	struct list_head quarantine;
};
extern struct rt6_uncached_list ip6_uncached_routes;

extern struct dst_ops ip6_blackhole_entry_ops;
extern struct dst_ops ip6_route_entry_ops_model;

/* Construction and release of entries. */
struct rt6_info *ip6_dst_alloc(struct net_namespace *net, struct net_device *dev, int flags);
void rt6_entry_fill(struct rt6_info *rt, const struct fib6_lookup_result *res);
struct rt6_info *rt6_entry_for_result(const struct fib6_lookup_result *res);
struct rt6_info *rt6_clone_alloc(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
				 const struct in6_addr *saddr);
struct rt6_info *rt6_cpu_copy_alloc(const struct fib6_lookup_result *res);
struct dst_entry *ip6_blackhole_copy(struct net_namespace *net, struct dst_entry *orig);
bool rt6_hold_or_noroute(struct net_namespace *net, struct rt6_info **prt);
void rt6_uncached_link(struct rt6_info *rt);
void rt6_uncached_unlink(struct rt6_info *rt);
void fib6_nh_drop_cpu_routes(struct fib6_nh *nh);

/* The operation slots. */
struct dst_entry *rt6_entry_check(struct dst_entry *dst, u32 cookie);
bool rt6_entry_expired(const struct rt6_info *rt);
u32 rt6_get_cookie(const struct rt6_info *rt);
u32 rt6_entry_advmss(const struct dst_entry *dst);
u32 rt6_entry_mtu(const struct dst_entry *dst);
void rt6_entry_destroy(struct dst_entry *dst);
void rt6_entry_ifdown(struct dst_entry *dst, struct net_device *dev);

/* Packet handlers of the special entries. */
int ip6_noroute_input(struct sk_buff *skb);
int ip6_noroute_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip6_prohibit_input(struct sk_buff *skb);
int ip6_prohibit_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip6_policy_failed_input(struct sk_buff *skb);
int ip6_policy_failed_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int ip6_blackhole_input(struct sk_buff *skb);

/* The route code's reaction to the loopback device. */
int rt6_loopback_event(struct notifier_block *nb, unsigned long event, void *ptr);
/* Points the special entries at a loopback device registered before the route code started. */
void ipv6_special_routes_setup(void);

/* ---- Lookups ---- */

/* A lookup in one table, as the policy rules call it. */
typedef struct rt6_info *(*rt6_table_lookup_t)(struct net_namespace *net, struct fib6_table *table,
					       struct flowi6 *fl6, const struct sk_buff *skb, int flags);

int fib6_table_select(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
		      struct fib6_lookup_result *res, int strict);
void fib6_path_choose(const struct net_namespace *net, struct fib6_lookup_result *res, struct flowi6 *fl6, int oif,
		      bool have_oif_match, const struct sk_buff *skb, int strict);
u32 rt6_multipath_hash(const struct net_namespace *net, const struct flowi6 *fl6, const struct sk_buff *skb);
struct rt6_info *ip6_pol_route(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
			       const struct sk_buff *skb, int flags);
struct rt6_info *ip6_table_route_input(struct net_namespace *net, struct fib6_table *table, struct flowi6 *fl6,
				       const struct sk_buff *skb, int flags);
struct rt6_info *ip6_table_route_output(struct net_namespace *net, struct fib6_table *table, struct flowi6 *fl6,
					const struct sk_buff *skb, int flags);
struct rt6_info *ip6_table_route_simple(struct net_namespace *net, struct fib6_table *table, struct flowi6 *fl6,
					const struct sk_buff *skb, int flags);
struct rt6_info *ip6_route_input_lookup(struct net_namespace *net, struct net_device *dev, struct flowi6 *fl6,
					const struct sk_buff *skb, int flags);
struct rt6_info *ip6_route_output_flags(struct net_namespace *net, const struct sock *sk, struct flowi6 *fl6,
					int flags);
static inline struct rt6_info *ip6_route_output_plain(struct net_namespace *net, const struct sock *sk,
						      struct flowi6 *fl6)
{
	return ip6_route_output_flags(net, sk, fl6, 0);
}
struct rt6_info *ip6_route_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct sk_buff *skb,
				  int flags);
struct rt6_info *rt6_lookup(struct net_namespace *net, const struct in6_addr *daddr, const struct in6_addr *saddr,
			    int oif, const struct sk_buff *skb, int strict);

/* The policy-rule lookup (net/ipv6/fib6_rules.cpp): every result of it carries a route. */
struct rt6_info *ip6_rules_route_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct sk_buff *skb,
					int flags, rt6_table_lookup_t lookup);
/* The same for a FIB result (gateway validation): 0, or -11 when no table gave one. */
int ip6_rules_fib_lookup(struct net_namespace *net, struct flowi6 *fl6, struct fib6_lookup_result *res, int flags);

/* ---- Exceptions: per-destination clones learned from path MTU and redirects ---- */

/* One slot of a next hop's exception table. */
struct rt6_exc_bucket {
	struct hlist_head chain;
	int depth;
};
static_assert(sizeof(struct rt6_exc_bucket) == 8);

#define RT6_EXC_BUCKETS_SHIFT 10
#define RT6_EXC_BUCKETS (1 << RT6_EXC_BUCKETS_SHIFT)
static_assert(RT6_EXC_BUCKETS * sizeof(struct rt6_exc_bucket) == 8192);
/* Bit 0 of a next hop's table pointer: flushed for good, no further insertions. */
#define RT6_EXC_FLUSHED 0x1UL

/* One exception: the table holds one reference on the clone. */
struct rt6_exc {
	struct hlist_node hlist;
	struct rt6_info *cached_entry;
	unsigned long stamp;
	struct callback_head rcu;
};
static_assert(sizeof(struct rt6_exc) == 24);

/* The table of a next hop without its flushed mark (null when none). */
static inline struct rt6_exc_bucket *fib6_nh_exc_table(const struct fib6_nh *nh)
{
	return (struct rt6_exc_bucket *)((unsigned long)READ_ONCE(nh->exception_table) & ~RT6_EXC_FLUSHED);
}

/* Bucket index of a destination and source (null: none) key. */
u32 rt6_exc_hash(const struct in6_addr *dst, const struct in6_addr *src);
int rt6_exc_insert(struct rt6_info *clone, const struct fib6_lookup_result *res);
/* The unexpired exception for a flow, under RCU; no reference is taken. */
struct rt6_info *rt6_exception_lookup(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
				      const struct in6_addr *saddr);
int rt6_clone_remove(struct rt6_info *clone);
void fib6_nh_exc_flush(struct fib6_nh *nh, const struct fib6_info *from);
int fib6_nh_exc_remove(struct fib6_nh *nh, int plen, const struct rt6_info *clone);
/* The MTU a FIB lookup result gives, before any exception. */
u32 fib6_result_mtu(const struct fib6_lookup_result *res);
u32 ip6_fib_result_mtu(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
		       const struct in6_addr *saddr);
/* The member of a nexthop object with this device and gateway. */
struct fib6_nh *fib6_member_by_dev_gw(struct nexthop *nh, const struct net_device *dev, const struct in6_addr *gw);

/* Path MTU. */
struct ipv6_header;
void rt6_pmtu_update(struct rt6_info *rt, const struct sock *sk, const struct ipv6_header *iph, u32 mtu,
		     bool confirm);
void rt6_pmtu_apply(struct rt6_info *rt, u32 mtu);
void rt6_entry_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm);
void ip6_update_pmtu(struct sk_buff *skb, struct net_namespace *net, u32 mtu, int oif, u32 mark, u32 uid);
void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);

/* Redirects. */
void rt6_entry_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
void ip6_redirect(struct sk_buff *skb, struct net_namespace *net, int oif, u32 mark, u32 uid);
void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk);
void ip6_redirect_no_header(struct sk_buff *skb, struct net_namespace *net, int oif);

/* Shared by the route files: the tunnel's head room off an MTU, and an entry's detach from its FIB entry. */
u32 rt6_tunnel_headroom_cut(const struct lwtunnel_state *lws, u32 mtu);
void rt6_origin_drop(struct rt6_info *rt);
struct neigh_table *rt6_nd_table(void);
/* The node a lookup goes back to when a node gave no route (null at the top). */
struct fib6_node *fib6_step_back(struct fib6_node *fn, const struct in6_addr *saddr);

/* ---- Route creation ---- */

/* What a route request asks for, however it came. */
struct fib6_route_request {
	u32 table;
	u32 metric;
	int dst_len;
	int src_len;
	int ifindex;
	u32 flags;
	u32 protocol;
	u16 type;
	u8 delete_whole_object : 1;
	u8 allow_dev_down : 1;
	u32 nexthop_id;
	struct in6_addr dst;
	struct in6_addr src;
	struct in6_addr prefsrc;
	struct in6_addr gateway;
	unsigned long expires;
	struct nlattr *metrics;
	int metrics_len;
	int multipath_len;
	struct nlattr *multipath;
	struct nl_info request_info;
	struct nlattr *encap;
	u16 encap_type;
	bool fdb_nexthop;
};

/* The route ioctl's request, host order. */
struct in6_rtmsg {
	struct in6_addr rtmsg_dst;
	struct in6_addr rtmsg_src;
	struct in6_addr rtmsg_gateway;
	u32 rtmsg_type;
	u16 rtmsg_dst_len;
	u16 rtmsg_src_len;
	u32 rtmsg_metric;
	unsigned long rtmsg_info;
	u32 rtmsg_flags;
	int rtmsg_ifindex;
};
static_assert(sizeof(struct in6_rtmsg) == 72 && offsetof(struct in6_rtmsg, rtmsg_type) == 48 &&
	      offsetof(struct in6_rtmsg, rtmsg_info) == 60 && offsetof(struct in6_rtmsg, rtmsg_ifindex) == 68);

#define SIOCADDRT 0x890B
#define SIOCDELRT 0x890C
/* The metric of user requests that give none. */
#define IP6_RT_PRIO_USER 1024

struct fib6_info *fib6_entry_build(struct fib6_route_request *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack);
int fib6_nh_setup(struct net_namespace *net, struct fib6_nh *fib6_nh, struct fib6_route_request *cfg,
		  gfp_t gfp_flags, struct netlink_ext_ack *extack);
int ip6_route_add(struct fib6_route_request *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack);
int ip6_ins_rt(struct net_namespace *net, struct fib6_info *rt);
int ip6_del_rt(struct net_namespace *net, struct fib6_info *rt, bool skip_notify);
int ipv6_route_ioctl(struct net_namespace *net, unsigned int cmd, struct in6_rtmsg *rtmsg);
struct fib6_info *addrconf_f6i_alloc(struct net_namespace *net, struct inet6_dev *idev, const struct in6_addr *addr,
				     bool anycast, gfp_t gfp_flags, struct netlink_ext_ack *extack);
int ip6_gateway_table_lookup(struct net_namespace *net, struct fib6_route_request *cfg,
			     const struct in6_addr *gw_addr, u32 tbid, int flags, struct fib6_lookup_result *res);
void rt6_shutdown(void);

/* ---- Deletion, device events and default routers ---- */

struct inet6_ifaddr;
int ip6_route_delete(struct fib6_route_request *cfg, struct netlink_ext_ack *extack);
void rt6_nh_revive(struct net_device *dev, unsigned char nh_flags);
void rt6_dev_down_sync(struct net_device *dev, unsigned long event);
void rt6_disable_ip(struct net_device *dev, unsigned long event);
void rt6_mtu_change(struct net_device *dev, unsigned int mtu);
void rt6_prefsrc_forget(struct inet6_ifaddr *ifp);
void rt6_clean_tohost(struct net_namespace *net, struct in6_addr *gateway);
struct fib6_info *rt6_get_dflt_router(struct net_namespace *net, const struct in6_addr *addr, struct net_device *dev);
struct fib6_info *rt6_add_dflt_router(struct net_namespace *net, const struct in6_addr *gwaddr, struct net_device *dev,
				      unsigned int pref, u32 defrtr_usr_metric);
void rt6_purge_dflt_routers(struct net_namespace *net);
/* The exception side of an MTU change and of a router turned host (the exception lock is theirs). */
void rt6_exc_mtu_update(struct fib6_nh *nh, const struct inet6_dev *idev, unsigned int mtu);
void rt6_exc_clean_tohost(struct fib6_nh *nh, const struct in6_addr *gateway);
extern spinlock_t rt6_exc_lock;

/* ---- Route messages ---- */

struct nla_policy;
extern const struct nla_policy *const ip6_route_attr_policy;
int ip6_route_msg_to_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib6_route_request *cfg,
			     struct netlink_ext_ack *extack);
int ip6_route_msg_new(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int ip6_route_msg_del(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int ip6_route_msg_get(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rt6_route_message_fill(struct net_namespace *net, struct sk_buff *skb, struct fib6_info *rt, struct dst_entry *dst,
			   const struct in6_addr *dest, const struct in6_addr *src, int iif, int type, u32 portid,
			   u32 seq, unsigned int flags);
/* A payload size every route message of the entry fits in. */
size_t rt6_message_size(const struct fib6_info *f6i);
void fib6_replace_notify(struct net_namespace *net, struct fib6_info *rt, struct nl_info *info);
void fib6_info_hw_flags_set(struct net_namespace *net, struct fib6_info *f6i, bool offload, bool trap,
			    bool offload_failed);
void ip6_route_input(struct sk_buff *skb);

/* A host route for a locally built ICMPv6 or neighbour-discovery message on dev, or an error pointer. */
struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6);
