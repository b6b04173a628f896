/*
 * The IPv4 forwarding information base: routing tables kept as
 * level-compressed tries (net/ipv4/fib_trie.cpp), the shared attribute
 * blocks of routes with their next hops (net/ipv4/fib_semantics.cpp),
 * route metrics (net/ipv4/metrics.cpp) and the front end
 * (net/ipv4/fib_frontend.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/atomic.h>
#include <uapi/in6.h>
#include <uapi/rtnetlink.h>
#include <net/flow.h>

struct net_namespace;
struct net_device;
struct sk_buff;
struct nlattr;
struct nlmsghdr;
struct netlink_ext_ack;
struct lwtunnel_state;
struct nexthop;
struct ipv4_route;
struct fnhe_hash_bucket;
struct dst_metric_block;
struct flow_keys;

/* Who asked for a change, so that its announcement reaches the asker too. */
struct nl_info {
	struct nlmsghdr *nlh;
	struct net_namespace *nl_net;
	u32 portid;
	u8 skip_notify : 1;
	u8 skip_notify_kernel : 1;
};

/* A route configuration, zero-filled before use. */
struct fib_config {
	u8 fc_dst_len;
	u8 fc_dscp;
	u8 fc_protocol;
	u8 fc_scope;
	u8 fc_type;
	u8 fc_gw_family;
	u32 fc_table;
	__be32 fc_dst;
	union {
		__be32 fc_gw4;
		struct in6_addr fc_gw6;
	};
	int fc_oif;
	u32 fc_flags;
	u32 fc_priority;
	__be32 fc_prefsrc;
	u32 fc_nh_id;
	struct nlattr *fc_mx;
	struct rtnexthop *fc_mp;
	int fc_mx_len;
	int fc_mp_len;
	u32 fc_flow;
	u32 fc_nlflags;
	struct nl_info fc_nlinfo;
	struct nlattr *fc_encap;
	u16 fc_encap_type;
};

/* The part of a next hop that IPv4 and IPv6 routes share. */
struct fib_nh_common {
	struct net_device *nhc_dev;
	int nhc_oif;
	u8 nhc_scope;
	u8 nhc_family;
	u8 nhc_gw_family;
	u8 nhc_flags;
	struct lwtunnel_state *nhc_lwtstate;
	union {
		__be32 ipv4;
		struct in6_addr ipv6;
	} nhc_gw;
	int nhc_weight;
	atomic_t nhc_upper_bound;
	/* One cached output route per processor. */
	struct ipv4_route **nhc_pcpu_rth_output;
	struct ipv4_route *nhc_rth_input;
	struct fnhe_hash_bucket *nhc_exceptions;
};

/* One next hop of an attribute block's own array. */
struct fib_nh {
	struct fib_nh_common nh_common;
	struct hlist_node nh_hash;
	struct fib_info *nh_parent;
	u32 nh_tclassid;
	__be32 nh_saddr;
	int nh_saddr_genid;
};
#define fib_nh_dev nh_common.nhc_dev
#define fib_nh_oif nh_common.nhc_oif
#define fib_nh_flags nh_common.nhc_flags
#define fib_nh_lws nh_common.nhc_lwtstate
#define fib_nh_scope nh_common.nhc_scope
#define fib_nh_gw_family nh_common.nhc_gw_family
#define fib_nh_gw4 nh_common.nhc_gw.ipv4
#define fib_nh_gw6 nh_common.nhc_gw.ipv6
#define fib_nh_weight nh_common.nhc_weight
#define fib_nh_upper_bound nh_common.nhc_upper_bound

/* A route's attributes besides prefix, dscp, type and table; shared by equal routes. */
struct fib_info {
	struct hlist_node fib_hash;
	struct hlist_node fib_lhash;
	struct list_head nh_list;
	struct net_namespace *fib_net;
	refcount_t fib_treeref;
	refcount_t fib_clntref;
	u32 fib_flags;
	u8 fib_dead;
	u8 fib_protocol;
	u8 fib_scope;
	u8 fib_type;
	__be32 fib_prefsrc;
	u32 fib_tb_id;
	u32 fib_priority;
	struct dst_metric_block *fib_metrics;
	int fib_nhs;
	bool fib_nh_is_v6;
	bool nh_updated;
	bool pfsrc_removed;
	struct nexthop *nh;
	struct callback_head rcu;
	struct fib_nh fib_nh[];
};
#define fib_mtu fib_metrics->metrics[RTAX_MTU - 1]

/* One route in a trie leaf. */
struct fib_alias {
	struct hlist_node fa_list;
	struct fib_info *fa_info;
	u8 fa_dscp;
	u8 fa_type;
	u8 fa_state;
	u8 fa_slen;
	u32 tb_id;
	s16 fa_default;
	u8 offload;
	u8 trap;
	u8 offload_failed;
	struct callback_head rcu;
};
#define FA_S_ACCESSED 0x01

/* A routing table; its trie follows when it has its own. */
struct fib_table {
	struct hlist_node tb_hlist;
	u32 tb_id;
	int tb_num_default;
	struct callback_head rcu;
	unsigned long *tb_data;
	unsigned long __data[];
};

/* What a successful lookup found. */
struct fib_result {
	__be32 prefix;
	u8 prefixlen;
	u8 nh_sel;
	u8 type;
	u8 scope;
	u32 tclassid;
	u8 dscp;
	struct fib_nh_common *nhc;
	struct fib_info *fi;
	struct fib_table *table;
	struct hlist_head *fa_head;
};

/* A route described for notifications and dumps. */
struct fib_rt_info {
	struct fib_info *fi;
	u32 tb_id;
	__be32 dst;
	int dst_len;
	u8 dscp;
	u8 type;
	u8 offload : 1;
	u8 trap : 1;
	u8 offload_failed : 1;
};

/* Per route type: the error a lookup selecting it returns, and the smallest scope it may have. */
struct fib_prop {
	int error;
	u8 scope;
};
extern const struct fib_prop fib_props[RTN_MAX + 1];

/* fib_table_lookup flags. */
#define FIB_LOOKUP_NOREF 1
#define FIB_LOOKUP_IGNORE_LINKSTATE 2

/* FIB notifier events. */
enum fib_event_type {
	FIB_EVENT_ENTRY_REPLACE = 0,
	FIB_EVENT_ENTRY_APPEND = 1,
	FIB_EVENT_ENTRY_ADD = 2,
	FIB_EVENT_ENTRY_DEL = 3,
	FIB_EVENT_RULE_ADD = 4,
	FIB_EVENT_RULE_DEL = 5,
	FIB_EVENT_NH_ADD = 6,
	FIB_EVENT_NH_DEL = 7,
	FIB_EVENT_VIF_ADD = 8,
	FIB_EVENT_VIF_DEL = 9,
};

/* What an entry event tells the FIB notifiers about a route. */
struct fib_entry_notifier_info {
	struct netlink_ext_ack *extack;
	u32 dst;
	int dst_len;
	struct fib_info *fi;
	u8 dscp;
	u8 type;
	u32 tb_id;
};
struct fib_nh_notifier_info {
	struct netlink_ext_ack *extack;
	struct fib_nh *fib_nh;
};

/* What a route dump selects. */
struct fib_dump_filter {
	u32 table_id;
	bool filter_set;
	bool dump_routes;
	bool dump_exceptions;
	u8 protocol;
	u8 rt_type;
	unsigned int flags;
	struct net_device *dev;
};

struct netlink_callback;

/* The trie. */
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags);
int fib_table_insert(struct net_namespace *net, struct fib_table *tb, struct fib_config *cfg,
		     struct netlink_ext_ack *extack);
int fib_table_delete(struct net_namespace *net, struct fib_table *tb, struct fib_config *cfg,
		     struct netlink_ext_ack *extack);
int fib_table_flush(struct net_namespace *net, struct fib_table *tb, bool flush_all);
void fib_table_flush_foreign(struct fib_table *tb);
/* Continues a dump of the table from the callback's words 2-5: the buffer length or a negative error. */
int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb,
		   struct fib_dump_filter *filter);
struct fib_table *fib_table_alloc(u32 id, struct fib_table *alias);
struct fib_table *fib_table_split_local(struct fib_table *tb);
void fib_table_free(struct fib_table *tb);
void fib_trie_init(void);
struct key_vector;
struct key_vector *trie_next_leaf(struct key_vector **tn, u32 key);
/* Checks the trie's node invariants (counts, suffix lengths, parents, key order): 0 or -1; counts the nodes. */
int fib_trie_check(struct fib_table *tb, unsigned int *leaves, unsigned int *tnodes);
/* Bytes of pending node frees after which a writer waits for a grace period. */
extern unsigned int sysctl_fib_sync_mem;

/* Attribute blocks and next hops. */
struct fib_info *fib_create_info(struct fib_config *cfg, struct netlink_ext_ack *extack);
void fib_info_release(struct fib_info *fi);
void free_fib_info(struct fib_info *fi);
static inline void fib_info_hold(struct fib_info *fi) { refcount_inc(&fi->fib_clntref); }
static inline void fib_info_put(struct fib_info *fi)
{
	if (refcount_dec_and_test(&fi->fib_clntref))
		free_fib_info(fi);
}
int fib_nh_common_init(struct net_namespace *net, struct fib_nh_common *nhc, struct nlattr *fc_encap, u16 fc_encap_type,
		       void *cfg, gfp_t gfp_flags, struct netlink_ext_ack *extack);
void fib_nh_common_release(struct fib_nh_common *nhc);
int fib_nh_setup(struct net_namespace *net, struct fib_nh *nh, struct fib_config *cfg, int nh_weight,
		 struct netlink_ext_ack *extack);
void fib_nh_teardown(struct net_namespace *net, struct fib_nh *fib_nh);
int fib_nh_validate(struct net_namespace *net, struct fib_nh *nh, u32 table, u8 scope, struct netlink_ext_ack *extack);
int fib_nh_match(struct net_namespace *net, struct fib_config *cfg, struct fib_info *fi, struct netlink_ext_ack *extack);
bool fib_metrics_match(struct fib_config *cfg, struct fib_info *fi);
int fib_nexthop_info(struct sk_buff *skb, const struct fib_nh_common *nhc, u8 rt_family, unsigned char *flags,
		     bool skip_oif);
int fib_add_nexthop(struct sk_buff *skb, const struct fib_nh_common *nhc, int nh_weight, u8 rt_family, u32 nh_tclassid);
int fib_route_fill(struct sk_buff *skb, u32 portid, u32 seq, int event, const struct fib_rt_info *fri, unsigned int flags);
size_t fib_route_msg_size(const struct fib_info *fi);
void fib_route_notify(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id, const struct nl_info *info,
		      unsigned int nlm_flags);
/* Whether the device's routes through link-down next hops are to be ignored (its or "all"'s setting). */
bool fib_dev_ignores_linkdown(const struct net_device *dev);
/* Whether a next hop may carry a flow (flags: FIB_LOOKUP_*). */
bool fib_nhc_usable(const struct fib_nh_common *nhc, int fib_flags, const struct flowi4 *flp);
/* Linked attribute blocks, for tests and /proc. */
unsigned int fib_info_count(void);

/* Path selection and next-hop state. */
void fib_select_path(struct net_namespace *net, struct fib_result *res, struct flowi4 *fl4, const struct sk_buff *skb);
void fib_select_multipath(struct fib_result *res, int hash);
__be32 fib_result_src(struct net_namespace *net, struct fib_result *res);
__be32 fib_nhc_refresh_saddr(struct net_namespace *net, struct fib_nh_common *nhc, unsigned char scope);
void fib_info_rebalance(struct fib_info *fi);
int fib_nh_sync_down_dev(struct net_device *dev, unsigned long event, bool force);
int fib_nh_sync_up(struct net_device *dev, unsigned char nh_flags);
int fib_info_sync_down_addr(struct net_device *dev, __be32 local);
void fib_nh_sync_mtu(struct net_device *dev, u32 orig_mtu);
void fib_nhc_exceptions_update_mtu(struct fib_nh_common *nhc, u32 new_mtu, u32 orig_mtu);
int fib_gw_is_known(__be32 gw, struct net_device *dev);

/* Metrics and route requests. */
struct dst_metric_block *ip_fib_metrics_init(struct nlattr *fc_mx, int fc_mx_len, struct netlink_ext_ack *extack);
void ip_fib_metrics_put(struct dst_metric_block *fib_metrics);
int rtm_getroute_parse_ip_proto(struct nlattr *attr, u8 *ip_proto, u8 family, struct netlink_ext_ack *extack);

/* The front end. */
struct fib_table *fib_new_table(struct net_namespace *net, u32 id);
struct fib_table *fib_table_get(struct net_namespace *net, u32 id);
int fib_lookup(struct net_namespace *net, const struct flowi4 *flp, struct fib_result *res, unsigned int flags);
/* The route type of an address: broadcast, multicast, else what the local table says (RTN_*). */
unsigned int inet_addr_type(struct net_namespace *net, __be32 addr);
unsigned int inet_addr_type_table(struct net_namespace *net, __be32 addr, u32 tb_id);
/* The same for an address on a device: unicast when the route found leaves through another device. */
unsigned int inet_dev_addr_type(struct net_namespace *net, const struct net_device *dev, __be32 addr);
unsigned int inet_addr_type_dev_table(struct net_namespace *net, const struct net_device *dev, __be32 addr);
/* Route requests: a route message turned into a configuration (0 or a negative error, the ack says why). */
int fib_gw_parse_via(struct fib_config *cfg, struct nlattr *nla, struct netlink_ext_ack *extack);
int fib_config_from_msg(struct net_namespace *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_config *cfg,
			struct netlink_ext_ack *extack);
int inet_route_new_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet_route_del_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/* Whether a next hop of the block (or of its object) uses the device, or a device whose master it is. */
bool fib_info_nh_uses_dev(struct fib_info *fi, const struct net_device *dev);
/* The strict check of a route dump request, filling the filter. */
int ip_valid_fib_dump_req(struct net_namespace *net, const struct nlmsghdr *nlh, struct fib_dump_filter *filter,
			  struct netlink_callback *cb);
int inet_route_dump(struct sk_buff *skb, struct netlink_callback *cb);
struct in_device;
/* The reverse-path check of a received packet: 0 or 1 (the route back is host-scoped), -EINVAL or -EXDEV. */
int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 dscp, int oif, struct net_device *dev,
			struct in_device *idev, u32 *itag);
/* The same without the shortcut for namespaces with neither local routes nor rules of their own. */
int fib_validate_source_full(struct sk_buff *skb, __be32 src, __be32 dst, u8 dscp, int oif, struct net_device *dev,
			     struct in_device *idev, u32 *itag);
/* Gives the local table a trie of its own, for good: 0 or -ENOMEM. */
int fib_split_local(struct net_namespace *net);
/* Removes dead routes from every table. */
void fib_flush_all(struct net_namespace *net);
/* A request to the FIB lookup socket, returned filled in; numbers in network order. */
struct fib_lookup_req {
	__be32 addr;
	__be32 mark;
	u8 tos;
	u8 scope;
	u8 table_in;
	u8 table_found;
	u8 prefixlen;
	u8 nh_sel;
	u8 type;
	u8 route_scope;
	__be32 err;
};
static_assert(sizeof(struct fib_lookup_req) == 20 && offsetof(struct fib_lookup_req, table_in) == 10);
static_assert(offsetof(struct fib_lookup_req, route_scope) == 15 && offsetof(struct fib_lookup_req, err) == 16);
/* The FIB lookup socket's input: answers each well-formed request to its sender. */
void fib_lookup_sock_input(struct sk_buff *skb);
/* The FIB's per-namespace life. */
int fib_net_setup(struct net_namespace *net);
void fib_net_release(struct net_namespace *net);
void fib_net_exit_list(struct list_head *net_list);
/* The old route requests: add and delete by a fixed 84-byte record. */
#define SIOCADDRT 0x890B
#define SIOCDELRT 0x890C
#define RTREQ_UP 0x0001
#define RTREQ_GATEWAY 0x0002
#define RTREQ_HOST 0x0004
#define RTREQ_MTU 0x0040
#define RTREQ_WINDOW 0x0080
#define RTREQ_IRTT 0x0100
#define RTREQ_REJECT 0x0200
struct ipv4_route_req_addr {
	__be16 sin_family;
	__be16 sin_port;
	struct {
		__be32 s_addr;
	} sin_addr;
	u8 __pad[8];
};
struct ipv4_route_req {
	u32 rt_pad1;
	struct ipv4_route_req_addr rt_dst;
	struct ipv4_route_req_addr rt_gateway;
	struct ipv4_route_req_addr rt_genmask;
	__be16 rt_flags;
	u16 rt_pad2;
	u32 rt_pad3;
	u32 rt_pad4;
	__be16 rt_metric;
	u16 rt_pad5;
	/* User address of a device name, or 0. */
	__be32 rt_dev;
	__be32 rt_mtu;
	__be32 rt_window;
	__be16 rt_irtt;
	u16 rt_pad6;
};
static_assert(sizeof(struct ipv4_route_req) == 84);
static_assert(offsetof(struct ipv4_route_req, rt_gateway) == 20 && offsetof(struct ipv4_route_req, rt_genmask) == 36);
static_assert(offsetof(struct ipv4_route_req, rt_flags) == 52 && offsetof(struct ipv4_route_req, rt_metric) == 64);
static_assert(offsetof(struct ipv4_route_req, rt_dev) == 68 && offsetof(struct ipv4_route_req, rt_irtt) == 80);
/* 0 or a negative error; takes the routing-netlink lock itself. */
int ip_rt_ioctl(struct net_namespace *net, unsigned int cmd, struct ipv4_route_req *rt);
/* The local address a received packet was sent to. */
__be32 fib_compute_spec_dst(struct sk_buff *skb);

/* Notifiers of route changes. */
int call_fib4_notifiers(struct net_namespace *net, enum fib_event_type event_type, void *info);

struct in_ifaddr;
/* The local, broadcast and prefix routes of an address: added, removed (ifa being deleted, or none), re-prioritised. */
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);
void fib_prefix_metric_change(struct in_ifaddr *ifa, u32 new_metric);
/* The FIB's start-up: the trie's caches, the per-namespace tables, its device and address notifiers and route requests. */
void ip_fib_init(void);

/* 0 when gw is a gateway of a default route of the main table on dev, else -1. */
int ip_fib_check_default(__be32 gw, struct net_device *dev);
