/*
 * IPv4 multicast routing (net/ipv4/ipmr.cpp): the IPv4 cache entry, the
 * table and cache operations, the packet path entry points, and what
 * sockets, IGMP and the route code call.
 */
#pragma once

#include <zelvo/mroute_base.h>
#include <uapi/mroute.h>

struct sock;
struct sk_buff;
struct net_device;
struct rtmsg;
struct ukptr;

/* The default table, and the first id refused. */
#define RT_TABLE_MR_DEFAULT 253
#define MR_TABLE_ID_LIMIT 1000000000u

/* The hash key: group first, then origin (network order). */
struct ipmr_key {
	__be32 group;
	__be32 origin;
};

/* An IPv4 forwarding-cache entry. */
struct ipmr_mfc {
	struct mr_mfc common;
	__be32 group;
	__be32 origin;
};
static_assert(offsetof(struct ipmr_mfc, origin) == offsetof(struct ipmr_mfc, group) + 4);

/* Ticks an unresolved entry waits, and the packets it holds at most. */
#define IPMR_UNRES_TIMEOUT 1000
#define IPMR_UNRES_MAX_PKTS 4

/* Start-up: 0 or a negative error. */
int ip_mr_init(void);

/* Table lookup by id (null when absent) and creation (or an error pointer). */
struct mr_table *ipmr_table_find(struct net_namespace *net, u32 id);
struct mr_table *ipmr_table_create(struct net_namespace *net, u32 id);
/* Whether a rule is the namespace's match-all rule for table 253. */
struct fib_rule;
bool ipmr_rule_default(const struct fib_rule *rule);
/* The table a packet belongs to, or an error pointer. */
struct mr_table *ipmr_table_for_skb(struct net_namespace *net, struct sk_buff *skb);

/* Configuration (RTNL held). */
int ipmr_vif_add(struct net_namespace *net, struct mr_table *mrt, struct ip_mr_vif_ctl *vifc, bool mrtsock);
int ipmr_vif_del(struct mr_table *mrt, int vifi, bool notify, struct list_head *head);
int ipmr_entry_add(struct net_namespace *net, struct mr_table *mrt, struct ip_mr_entry_ctl *mfc, bool mrtsock,
		   int parent);
int ipmr_entry_del(struct mr_table *mrt, struct ip_mr_entry_ctl *mfc, int parent);
void ipmr_flush(struct mr_table *mrt, int flags);

/* The packet path. */
int ipmr_unres_queue(struct mr_table *mrt, int vifi, struct sk_buff *skb, struct net_device *dev);
int ipmr_upcall(struct mr_table *mrt, struct sk_buff *pkt, int vifi, int assert);
int ipmr_input(struct sk_buff *skb);
void ipmr_forward(struct net_namespace *net, struct mr_table *mrt, struct net_device *dev, struct sk_buff *skb,
		  struct ipmr_mfc *c, int local);
int ipmr_pim2_rcv(struct sk_buff *skb);
int ipmr_pim1_rcv(struct sk_buff *skb);
/* A route-get answer for a multicast destination: 1 filled, -ENOENT/-ENODEV/-ENOMEM, or queued (0). */
int ipmr_fill_route_request(struct net_namespace *net, struct sk_buff *skb, __be32 saddr, __be32 daddr,
			    struct rtmsg *rtm, u32 portid);

/* The socket side. */
int ip_mroute_setsockopt(struct sock *sk, int optname, struct ukptr optval, unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
int ipmr_counter_ioctl(struct sock *sk, int cmd, void *arg);
int ipmr_sock_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
/* Whether the socket is the control socket of some table. */
bool ip_mroute_is_ctl_sock(const struct sock *sk);
