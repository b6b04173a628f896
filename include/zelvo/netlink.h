/*
 * The extended acknowledgement through which request handlers and the
 * attribute validator report what was wrong with a netlink request.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/netlink.h>

struct nla_policy;

#define NETLINK_MAX_COOKIE_LEN 20
#define NETLINK_MAX_FMTMSG_LEN 80

struct netlink_ext_ack {
	const char *_msg;
	const struct nlattr *bad_attr;
	const struct nla_policy *policy;
	const struct nlattr *miss_nest;
	u16 miss_type;
	u8 cookie[NETLINK_MAX_COOKIE_LEN];
	u8 cookie_len;
	char _msg_buf[NETLINK_MAX_FMTMSG_LEN];
};
static_assert(offsetof(struct netlink_ext_ack, bad_attr) == 4);
static_assert(offsetof(struct netlink_ext_ack, policy) == 8);
static_assert(offsetof(struct netlink_ext_ack, miss_nest) == 12);
static_assert(offsetof(struct netlink_ext_ack, miss_type) == 16);
static_assert(offsetof(struct netlink_ext_ack, cookie) == 18);
static_assert(offsetof(struct netlink_ext_ack, cookie_len) == 38);
static_assert(offsetof(struct netlink_ext_ack, _msg_buf) == 39);
static_assert(sizeof(struct netlink_ext_ack) == 120);

/* Tracing hook for every message set on an extended ack; empty in this system. */
void do_trace_netlink_extack(const char *msg);

/* Every message passes the hook; only an ack that exists keeps it. */
static inline void nl_set_err_msg(struct netlink_ext_ack *extack, const char *msg)
{
	do_trace_netlink_extack(msg);
	if (extack)
		extack->_msg = msg;
}

static inline void nl_set_bad_attr(struct netlink_ext_ack *extack, const struct nlattr *attr,
				   const struct nla_policy *policy)
{
	if (extack) {
		extack->bad_attr = attr;
		extack->policy = policy;
	}
}

static inline void nl_set_err_msg_attr(struct netlink_ext_ack *extack, const struct nlattr *attr,
				       const struct nla_policy *policy, const char *msg)
{
	nl_set_err_msg(extack, msg);
	nl_set_bad_attr(extack, attr, policy);
}

/* ---- Netlink sockets (net/netlink/af_netlink.cpp) ---- */

#include <zelvo/atomic.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>
#include <zelvo/rhashtable.h>
#include <zelvo/gfp.h>

struct sk_buff;
struct sock;
struct module;
struct file;
struct net_namespace;
struct user_namespace;
struct notifier_block;

/* Protocol flags: any user may join groups; any user may send to groups or other ports. */
#define NL_CFG_UNPRIV_RECV 0x1
#define NL_CFG_UNPRIV_SEND 0x2

/* The sender's credentials as the sender sees them. */
struct nl_creds {
	u32 pid;
	u32 uid;
	u32 gid;
};

/* The control block of every netlink buffer. */
struct netlink_skb_cb {
	struct nl_creds creds;
	u32 portid;
	u32 dst_group;
	u32 flags;
	struct sock *sk;
	bool has_nsid;
	int nsid;
};
/* The sender named the destination in its address. */
#define NL_CB_DST_GIVEN 0x8
static_assert(sizeof(struct netlink_skb_cb) <= 48, "fits the buffer's control area");
static_assert(offsetof(struct netlink_skb_cb, portid) == 12);
static_assert(offsetof(struct netlink_skb_cb, sk) == 24);
#define NL_CB(skb) (*(struct netlink_skb_cb *)&((skb)->cb))

/* The state of a running dump, kept in the requesting socket. */
struct netlink_callback {
	struct sk_buff *request;
	const struct nlmsghdr *request_hdr;
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	struct netlink_ext_ack *extack;
	u16 family;
	u16 answer_flags;
	u32 min_alloc;
	u32 prev_seq;
	u32 seq;
	int flags;
	bool strict_check;
	union {
		u8 ctx[48];
		long words[6];
	};
};
static_assert(sizeof(((struct netlink_callback *)nullptr)->ctx) == 48);
/* Callback flag: the dump function runs without the protocol's callback mutex. */
#define NL_CB_DUMP_UNLOCKED 0x4

/* What a request handler passes to start a dump. */
struct netlink_dump_ctl {
	int (*start)(struct netlink_callback *cb);
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	struct netlink_ext_ack *extack;
	void *data;
	struct module *module;
	u32 min_alloc;
	int flags;
};

/* The argument of kernel socket creation. */
struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
	struct mutex *cb_mutex;
	int (*bind)(struct net_namespace *net, int group);
	void (*unbind)(struct net_namespace *net, int group);
	void (*release)(struct sock *sk, unsigned long *groups);
};

/* What the release notifier chain is told (event NL_EVENT_RELEASE). */
struct netlink_release_note {
	struct net_namespace *net;
	u32 portid;
	int protocol;
};
#define NL_EVENT_RELEASE 1

/* The union of a protocol's members' group bitmaps, replaced whole. */
struct nl_listeners {
	struct callback_head rcu;
	unsigned long bits[];
};
static_assert(sizeof(struct nl_listeners) == 8, "the bitmap follows the two-word grace-period head");
/* The bitmap bytes of n groups, in 32-bit words. */
#define NL_GROUP_BYTES(n) ((((n) + 31u) / 32u) * 4u)
#define NL_GROUP_WORDS(n) (NL_GROUP_BYTES(n) / sizeof(unsigned long))

struct nl_proto_entry {
	struct rhashtable ports;
	struct hlist_head members;
	struct nl_listeners *listeners;
	unsigned int flags;
	unsigned int groups;
	struct mutex *cb_mutex;
	struct module *module;
	int (*bind)(struct net_namespace *net, int group);
	void (*unbind)(struct net_namespace *net, int group);
	void (*release)(struct sock *sk, unsigned long *groups);
	int registered;
};

extern struct nl_proto_entry *nl_table;
extern rwlock_t nl_table_lock;
extern atomic_t nl_table_users;
extern struct wait_queue_head nl_table_wait;

struct sock *__netlink_kernel_create(struct net_namespace *net, int unit, struct module *module,
				     const struct netlink_kernel_cfg *cfg);
static inline struct sock *netlink_kernel_create(struct net_namespace *net, int unit,
						 const struct netlink_kernel_cfg *cfg)
{
	return __netlink_kernel_create(net, unit, nullptr, cfg);
}
void netlink_kernel_release(struct sock *sk);
int netlink_has_listeners(struct sock *sk, unsigned int group);
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);
int nl_table_set_groups(struct sock *sk, unsigned int groups);
int __nl_table_set_groups(struct sock *sk, unsigned int groups);
void nl_table_clear_group(struct sock *sk, unsigned int group);
void nl_table_write_begin(void);
void nl_table_write_end(void);
void nl_table_read_begin(void);
void nl_table_read_end(void);

/* Delivery. */
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report, gfp_t flags);
/* For message-queue notifications: charge, queue, drop, and the socket behind a file. */
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk);
int netlink_sendskb(struct sock *sk, struct sk_buff *skb);
void nl_drop_attached(struct sock *sk, struct sk_buff *skb);
struct sock *nl_sock_from_file(struct file *filp);

/* Requests, acknowledgements and dumps. */
int netlink_rcv_skb(struct sk_buff *skb,
		    int (*cb)(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err, const struct netlink_ext_ack *extack);
int netlink_strict_get_check(struct sk_buff *skb);
bool __netlink_ns_capable(const struct netlink_skb_cb *nsp, struct user_namespace *ns, int cap);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *ns, int cap);
bool netlink_capable(const struct sk_buff *skb, int cap);
bool netlink_net_capable(const struct sk_buff *skb, int cap);
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_ctl *control);
int nl_dump_step(struct sock *sk, bool lock_taken);

/* Taps: monitor devices of this type get a copy of their namespace's netlink traffic. */
#define NL_TAP_DEV_TYPE 824
struct net_device;
struct nl_tap {
	struct net_device *dev;
	struct module *module;
	struct list_head list;
};
int netlink_add_tap(struct nl_tap *nt);
int netlink_remove_tap(struct nl_tap *nt);
void nl_tap_deliver(struct net_namespace *net, struct sk_buff *skb);

/* The policy description of an extended acknowledgement (net/netlink/policy.cpp). */
int netlink_policy_attr_size(const struct nla_policy *pt);
int netlink_policy_write_attr(struct sk_buff *skb, const struct nla_policy *pt, int nestattr);

/* Start-up (core level): the protocol record, the table, protocol 2 and the family. */
int netlink_init(void);
