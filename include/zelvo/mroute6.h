/*
 * IPv6 multicast routing (net/ipv6/ip6mr.cpp): the IPv6 cache entry, the
 * packet-path entry points that input, output and route queries call, and
 * the socket side that raw ICMPv6 sockets and their options reach.
 */
#pragma once

#include <zelvo/mroute_base.h>
#include <uapi/mroute6.h>
#include <uapi/in6.h>

struct sock;
struct sk_buff;
struct net_device;
struct net_namespace;
struct rtmsg;
struct ukptr;
struct fib_rule;
struct flowi6;

/* The default table of a namespace, and of route-get requests without a table attribute. */
#define IP6MR_TABLE_DEFAULT 254
#define IP6MR_TABLE_ROUTE_GET_DEFAULT 253
/* Option 209 refuses ids above this. */
#define IP6MR_TABLE_ID_MAX 99999999u

/* The hash key: group first, then origin. */
struct ip6mr_key {
	struct in6_addr group;
	struct in6_addr origin;
};
static_assert(sizeof(struct ip6mr_key) == 32);

/* An IPv6 forwarding-cache entry. */
struct ip6mr_cache_entry {
	struct mr_mfc common;
	struct in6_addr group;
	struct in6_addr origin;
};
static_assert(offsetof(struct ip6mr_cache_entry, origin) == offsetof(struct ip6mr_cache_entry, group) + 16);

/* Ticks an unresolved entry waits, and the packets it holds at most. */
#define IP6MR_UNRES_TIMEOUT 1000
#define IP6MR_UNRES_MAX_PKTS 4

/* Start-up and its undoing on the family's failure path. */
int ip6_mr_init(void);
void ip6_mr_cleanup(void);
void ip6mr_cleanup(void);

/* The packet path. */
int ip6mr_input(struct sk_buff *skb);
bool mroute6_is_socket(struct net_namespace *net, struct sk_buff *skb);
/* A route-get answer for a multicast destination: mr_fill_mroute's result, 0 queued, or an error. */
int ip6mr_get_route(struct net_namespace *net, struct sk_buff *skb, struct rtmsg *rtm, u32 portid);
int ip6mr_register_receive(struct sk_buff *skb);

/* Tables. */
struct mr_table *ip6mr_find_table(struct net_namespace *net, u32 id);
struct mr_table *ip6mr_create_table(struct net_namespace *net, u32 id);
int ip6mr_table_lookup(struct net_namespace *net, struct flowi6 *flp6, struct mr_table **mrt);
bool ip6mr_rule_default(const struct fib_rule *rule);

/* Cache lookups (RCU). */
struct ip6mr_cache_entry *ip6mr_cache_lookup(struct mr_table *mrt, const struct in6_addr *origin,
					     const struct in6_addr *group);
struct ip6mr_cache_entry *ip6mr_cache_lookup_parent(struct mr_table *mrt, const struct in6_addr *origin,
						    const struct in6_addr *group, int parent);
struct ip6mr_cache_entry *ip6mr_cache_lookup_any(struct mr_table *mrt, const struct in6_addr *group, int vifi);

void ip6mr_forward_packet(struct net_namespace *net, struct mr_table *mrt, struct net_device *dev,
			  struct sk_buff *skb, struct ip6mr_cache_entry *c);
int ip6mr_queue_unresolved(struct mr_table *mrt, int vifi, struct sk_buff *skb, struct net_device *dev);
int ip6mr_report(struct mr_table *mrt, struct sk_buff *pkt, int vifi, int type);

/* Configuration (routing-netlink lock held). */
int ip6mr_add_interface(struct net_namespace *net, struct mr_table *mrt, struct ip6_mr_if_request *req,
			bool from_daemon);
int ip6mr_delete_interface(struct mr_table *mrt, int vifi, int notify, struct list_head *head);
int ip6mr_add_route(struct net_namespace *net, struct mr_table *mrt, struct ip6_mr_route_request *req,
		    bool from_daemon, int parent);
int ip6mr_delete_route(struct mr_table *mrt, struct ip6_mr_route_request *req, int parent);
void ip6mr_flush(struct mr_table *mrt, int flags);

/* The socket side. */
int ip6_mroute_setsockopt(struct sock *sk, int optname, struct ukptr optval, unsigned int optlen);
int ip6_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
/* Commands 0x89E0 and 0x89E1 on a counter record in kernel memory. */
int ip6mr_ioctl(struct sock *sk, int cmd, void *arg);
/* 1 when the request is not a multicast-routing counter request of an IPv6 raw socket. */
int ip6mr_sock_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
/* On close and option 201: 0, or -EACCES when the socket is no table's daemon. */
int ip6mr_sk_done(struct sock *sk);
