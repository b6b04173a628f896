/*
 * The routing-netlink lock, RTNL (net/core/rtnetlink.cpp): one sleeping
 * lock serialising every change of network configuration. Releasing it
 * completes pending device unregistrations and frees the buffers whose
 * freeing was put off while it was held.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/bug.h>

struct sk_buff;
struct net_device;
struct nlmsghdr;
struct net_namespace;
struct netlink_ext_ack;
struct netlink_callback;
struct nlattr;
struct nla_policy;
struct module;
struct sock;

#include <zelvo/list.h>
#include <zelvo/gfp.h>
#include <zelvo/rcupdate.h>
#include <uapi/rtnetlink.h>
#include <uapi/if_link.h>

void rtnl_lock(void);
/* 0, or -EINTR when a fatal signal came first. */
[[nodiscard]] int rtnl_lock_killable(void);
/* Non-zero when taken. */
[[nodiscard]] int rtnl_trylock(void);
/* Non-zero while anyone holds it. */
int rtnl_is_locked(void);
/* Runs the device to-do step, which ends by releasing the lock. */
void rtnl_unlock(void);
/* Releases the lock without the to-do step, then frees the put-off buffers. */
void __rtnl_unlock(void);
/* Decrements; true, with RTNL held, when the count reached zero. */
[[nodiscard]] bool refcount_dec_and_rtnl_lock(refcount_t *r);
/* Puts the chain head..tail (linked through next) off until the lock is released. */
void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail);

/* Code that needs RTNL says so: once per call site, then it goes on. */
#define ASSERT_RTNL() WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__)

/* ---- Handler registry and dispatch ---- */

typedef int (*rtnl_doit_func)(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
typedef int (*rtnl_dumpit_func)(struct sk_buff *skb, struct netlink_callback *cb);

/* Entry flags: the request function runs without RTNL; deletes may carry the bulk flag. */
#define RTNL_DOIT_UNLOCKED 0x1
#define RTNL_BULK_DEL_SUPPORTED 0x2

/* One registered family and type; replaced copy-on-write, freed after a grace period. */
struct rtnl_handler_entry {
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
	struct module *owner;
	u32 flags;
	struct callback_head rcu;
};

/* An element of the arrays registered in one call. */
struct rtnl_handler_desc {
	struct module *owner;
	int protocol;
	int msgtype;
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
	u32 flags;
};

/* Registration takes RTNL itself. 0 or -ENOBUFS; bad numbers stop the system. */
int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			 rtnl_dumpit_func dumpit, unsigned int flags);
/* The same without an owner; a failure is only logged. */
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
/* 0, or -ENOENT when the family has no table. */
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);
/* 0 or the first failure, with the earlier ones undone. */
int __rtnl_register_many(const struct rtnl_handler_desc *handlers, int n);
void __rtnl_unregister_many(const struct rtnl_handler_desc *handlers, int n);

/* The per-message function of the routing socket's request loop. */
int rtnl_dispatch(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/* Family 0's dump of every family's dump of the request's type. */
int rtnl_dump_all_families(struct sk_buff *skb, struct netlink_callback *cb);

/* Sending on the namespace's routing socket. */
int rtnl_unicast(struct sk_buff *skb, struct net_namespace *net, u32 pid);
void rtnl_notify(struct sk_buff *skb, struct net_namespace *net, u32 pid, u32 group, const struct nlmsghdr *nlh,
		 gfp_t flags);
int rtnetlink_send(struct sk_buff *skb, struct net_namespace *net, u32 pid, unsigned int group, int echo);
void rtnl_set_sk_err(struct net_namespace *net, u32 group, int error);

/* Start-up after netlink's: the per-namespace sockets, the device listener, the handlers. */
int rtnetlink_init(void);

/* ---- Link kinds and address families with per-link data ---- */

struct rtnl_link_ops {
	struct list_head list;
	const char *kind;
	size_t priv_size;
	struct net_device *(*alloc)(struct nlattr *tb[], const char *ifname, unsigned char name_assign_type,
				    unsigned int num_tx_queues, unsigned int num_rx_queues);
	void (*setup)(struct net_device *dev);
	bool netns_refund;
	unsigned int maxtype;
	const struct nla_policy *policy;
	int (*validate)(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack);
	int (*newlink)(struct net_namespace *src_net, struct net_device *dev, struct nlattr *tb[],
		       struct nlattr *data[], struct netlink_ext_ack *extack);
	int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
			  struct netlink_ext_ack *extack);
	void (*dellink)(struct net_device *dev, struct list_head *head);
	size_t (*get_size)(const struct net_device *dev);
	int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_xstats_size)(const struct net_device *dev);
	int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
	unsigned int (*get_num_tx_queues)(void);
	unsigned int (*get_num_rx_queues)(void);
	unsigned int slave_maxtype;
	const struct nla_policy *slave_policy;
	int (*slave_changelink)(struct net_device *dev, struct net_device *slave_dev, struct nlattr *tb[],
				struct nlattr *data[], struct netlink_ext_ack *extack);
	size_t (*get_slave_size)(const struct net_device *dev, const struct net_device *slave_dev);
	int (*fill_slave_info)(struct sk_buff *skb, const struct net_device *dev, const struct net_device *slave_dev);
	struct net_namespace *(*get_link_net)(const struct net_device *dev);
	size_t (*get_linkxstats_size)(const struct net_device *dev, int attr);
	int (*fill_linkxstats)(struct sk_buff *skb, const struct net_device *dev, int *prividx, int attr);
};

struct rtnl_af_ops {
	struct list_head list;
	int family;
	/* -ENODATA: nothing for this device. */
	int (*fill_link_af)(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask);
	size_t (*get_link_af_size)(const struct net_device *dev, u32 ext_filter_mask);
	int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr,
				struct netlink_ext_ack *extack);
	int (*set_link_af)(struct net_device *dev, const struct nlattr *attr, struct netlink_ext_ack *extack);
	int (*fill_stats_af)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_stats_af_size)(const struct net_device *dev);
};

/* In registration order; changed under RTNL, read under RCU. */
extern struct list_head rtnl_link_kinds;
extern struct list_head rtnl_af_families;
/* The registered kind of that name, or null. */
const struct rtnl_link_ops *rtnl_link_kind_find(const char *kind);

/* ---- Link messages ---- */

/* The link attributes' validation policy. */
extern const struct nla_policy rtnl_link_policy[LA_MAX + 1];

/* One link message: 0 or -EMSGSIZE (the partial message trimmed away). RTNL held. */
int rtnl_fill_link(struct sk_buff *skb, struct net_device *dev, struct net_namespace *src_net, int type, u32 pid,
		   u32 seq, u32 change, unsigned int flags, u32 ext_filter_mask, u32 event, int *new_nsid,
		   int new_ifindex, int tgt_netnsid, gfp_t gfp);
/* An upper bound of the payload rtnl_fill_link writes for the device and mask. */
size_t rtnl_link_msg_size(const struct net_device *dev, u32 ext_filter_mask);
u32 rtnl_link_dump_min_alloc(struct sock *sk, struct nlmsghdr *nlh);
int rtnl_get_link_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_dump_links(struct sk_buff *skb, struct netlink_callback *cb);
struct net_device *rtnl_find_dev_by_name(struct net_namespace *net, struct nlattr *tb[]);
int rtnl_nla_parse_ifinfomsg(struct nlattr **tb, const struct nlattr *nla_peer, struct netlink_ext_ack *exterr);
/* The namespace with that id, referenced: or ERR_PTR(-EINVAL) / ERR_PTR(-EACCES). */
struct net_namespace *rtnl_get_net_ns_capable(struct sock *sk, int netnsid);
struct net_namespace *rtnl_link_get_net(struct net_namespace *src_net, struct nlattr *tb[]);

/* Link notifications to RTNL_GROUP_LINK. */
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
				       int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh);
void rtnl_link_notify_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags, u32 portid,
			   const struct nlmsghdr *nlh);
void rtmsg_ifinfo_event(int type, struct net_device *dev, unsigned int change, gfp_t flags, u32 portid,
			const struct nlmsghdr *nlh);
void rtnl_link_notify_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
			     int new_ifindex);

/* Forwarding-database messages (family 7) and the default for Ethernet devices' address lists. */
struct neigh_msghdr;
int rtnl_fdb_add_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_mdb_add_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_mdb_del_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_mdb_dump(struct sk_buff *skb, struct netlink_callback *cb);
/* The validation of MDBA_SET_ENTRY: 0, or -EINVAL with the reason. */
int rtnl_validate_mdb_entry(const struct nlattr *attr, struct netlink_ext_ack *extack);
int rtnl_fdb_del_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_fdb_get_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb);
int ndo_dflt_fdb_add(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid, u16 flags);
int ndo_dflt_fdb_del(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid);
int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
		      struct net_device *filter_dev, int *idx);
int rtnl_fdb_fill(struct sk_buff *skb, struct net_device *dev, const u8 *addr, u16 vid, u32 portid, u32 seq,
		  int type, unsigned int flags, int nlflags, u16 ndm_state);
void rtnl_fdb_entry_notify(struct net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state);

/* ---- Link change requests ---- */

/* What rtnl_do_setlink has done so far: something changed; a state notification is due. */
enum {
	SETLINK_MODIFIED = 1,
	SETLINK_NOTIFY = 3,
};

int rtnl_set_link_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/* Applies the parsed attributes in their fixed order; earlier changes stay when a later one fails. */
int rtnl_do_setlink(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm,
		    struct netlink_ext_ack *extack, struct nlattr **tb, int status);
/* The checks made before anything changes: 0, -22, -95, -97 or a family's refusal. */
int rtnl_validate_link_msg(const struct net_device *dev, struct nlattr *tb[], struct netlink_ext_ack *extack);
int rtnl_check_single_netns_attr(struct nlattr *tb[], struct netlink_ext_ack *extack);
/* The destination namespace of a move, referenced; ERR_PTR(-EPERM) without the capability there. */
struct net_namespace *rtnl_get_dest_net_capable(const struct sk_buff *skb, struct net_namespace *src_net,
						struct nlattr *tb[]);
void rtnl_set_operstate(struct net_device *dev, unsigned char requested);
int rtnl_set_master(struct net_device *dev, int ifindex, struct netlink_ext_ack *extack);
/* The flags a link header asks for, the rest from the device (promiscuity and all-multicast as wished). */
unsigned int rtnl_combine_flags(const struct net_device *dev, const struct ifinfomsg *ifm);

/* ---- Link kinds, creation and deletion ---- */

/* The highest kind-specific and per-port attribute types a kind may declare. */
#define RTNL_KIND_MAXTYPE 50
#define RTNL_SLAVE_MAXTYPE 45

int rtnl_link_register(struct rtnl_link_ops *ops);
int __rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);
void rtnl_af_register(struct rtnl_af_ops *ops);
void rtnl_af_unregister(struct rtnl_af_ops *ops);

struct net_device *rtnl_create_link(struct net_namespace *net, const char *ifname, unsigned char name_assign_type,
				    const struct rtnl_link_ops *ops, struct nlattr *tb[],
				    struct netlink_ext_ack *extack);
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm, u32 portid,
			const struct nlmsghdr *nlh);
int rtnl_delete_link(struct net_device *dev, u32 portid, const struct nlmsghdr *nlh);
int rtnl_new_link_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_del_link_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_linkprop_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);

/* ---- Link statistics messages ---- */

int rtnl_stats_get_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int rtnl_stats_dump(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_stats_set_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
/* What a statistics message carries: [0] the filter mask, [n] the sub-mask of attribute n. */
struct rtnl_stats_filters {
	u32 mask[SA_MAX + 1];
};
int rtnl_fill_stats(struct sk_buff *skb, struct net_device *dev, u32 pid, u32 seq, unsigned int flags,
		    const struct rtnl_stats_filters *filters, int *idxattr, int *prividx,
		    struct netlink_ext_ack *extack);
void rtnl_offload_xstats_notify(struct net_device *dev);
/* Writes the RTA_METRICS nest of the non-zero metrics (the congestion control by name): 0 or -EMSGSIZE. */
int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics);
struct dst_entry;
/* RTA_CACHEINFO of a route cache entry (or null): 0, or -EMSGSIZE. */
int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error);
