/*
 * Generic netlink (protocol 16, net/netlink/genetlink.cpp): numbered
 * message families with their commands, attribute policies and multicast
 * groups, the request dispatch with its checks, and the controller family
 * "nlctrl" that resolves names and describes policies.
 */
#pragma once

#include <zelvo/atomic.h>
#include <zelvo/wait.h>
#include <zelvo/gfp.h>
#include <net/netlink.h>
#include <uapi/genetlink.h>

#define NETLINK_GENERIC 16

struct sk_buff;
struct net_namespace;
struct module;
struct genl_info;
struct genl_split_ops;

/* Validation flags of an operation. */
#define GENL_NO_STRICT_DO 0x1
#define GENL_NO_VALIDATE_DUMP 0x2
#define GENL_NO_STRICT_DUMP 0x4

/* Group flag: joining needs the network-administration capability in the namespace. */
#define GENL_GRP_NS_ADMIN 0x10

struct genl_mcast_group {
	char name[GENL_NAME_SIZE];
	u8 flags;
	u8 cap_sys_admin : 1;
};
static_assert(sizeof(((struct genl_mcast_group *)nullptr)->name) == 16);

typedef int (*genl_doit_t)(struct sk_buff *skb, struct genl_info *info);
typedef int (*genl_dumpit_t)(struct sk_buff *skb, struct netlink_callback *cb);
typedef int (*genl_cb_t)(struct netlink_callback *cb);
typedef int (*genl_pre_doit_t)(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info);
typedef void (*genl_post_doit_t)(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info);

/* One command serving both forms. */
struct genl_full_op {
	genl_doit_t doit;
	genl_cb_t start;
	genl_dumpit_t dumpit;
	genl_cb_t done;
	const struct nla_policy *policy;
	u32 maxattr;
	u8 cmd;
	u8 internal_flags;
	u8 flags;
	u8 validate;
};

/* One command on the family's policy. */
struct genl_small_op {
	genl_doit_t doit;
	genl_dumpit_t dumpit;
	u8 cmd;
	u8 internal_flags;
	u8 flags;
	u8 validate;
};

/* One form of one command, the shape dispatch works on. */
struct genl_split_ops {
	union {
		genl_pre_doit_t pre_do;
		genl_cb_t start;
	};
	union {
		genl_doit_t doit;
		genl_dumpit_t dumpit;
	};
	union {
		genl_post_doit_t post_do;
		genl_cb_t done;
	};
	const struct nla_policy *policy;
	u32 maxattr;
	u8 cmd;
	u8 internal_flags;
	u8 flags;
	u8 validate;
};
static_assert(offsetof(struct genl_split_ops, policy) == 12);
static_assert(offsetof(struct genl_split_ops, cmd) == 20);

struct genl_family {
	u32 header_size;
	char name[GENL_NAME_SIZE];
	u32 version;
	u32 maxattr;
	u8 ns_aware : 1;
	u8 parallel : 1;
	u8 full_op_count;
	u8 small_op_count;
	u8 split_op_count;
	u8 group_count;
	u8 strict_start_cmd;
	const struct nla_policy *policy;
	genl_pre_doit_t pre_do;
	genl_post_doit_t post_do;
	const struct genl_full_op *full_ops;
	const struct genl_small_op *small_op_array;
	const struct genl_split_ops *split_op_array;
	const struct genl_mcast_group *group_array;
	struct module *module;
	int id;
	u32 first_group;
};

/* The context of one do request. */
struct genl_info {
	u32 seq;
	u32 portid;
	const struct genl_family *family;
	const struct nlmsghdr *nlh;
	struct genlmsghdr *ghdr;
	struct nlattr **attrs;
	struct net_namespace *net;
	void *user[2];
	struct netlink_ext_ack *extack;
};

/* Kept as a generic dump's data: its operation and its request context. */
struct genl_dump_info {
	struct genl_split_ops op;
	struct genl_info info;
};

static inline struct genl_dump_info *genl_dump_info_of(struct netlink_callback *cb)
{
	return (struct genl_dump_info *)cb->data;
}
static inline struct genl_info *genl_dump_request(struct netlink_callback *cb) { return &genl_dump_info_of(cb)->info; }
static inline struct net_namespace *genl_request_net(const struct genl_info *info) { return info->net; }
static inline void *genl_family_header(const struct genlmsghdr *gnlh) { return (unsigned char *)gnlh + GENL_HEADER_LEN; }

/* Walks a family's commands: full ops, small ops, then split ops (a do and dump pair counting once). */
struct genl_cmd_walker {
	const struct genl_family *family;
	struct genl_split_ops doit;
	struct genl_split_ops dumpit;
	int cmd_idx;
	int entry_idx;
	u32 cmd;
	u8 flags;
};
void genl_cmd_walker_init(const struct genl_family *family, struct genl_cmd_walker *w);
bool genl_cmd_walker_next(struct genl_cmd_walker *w);
/* Both forms of a command (a form that is missing has a null cmd handler): -ENOENT when neither exists. */
int genl_find_both_forms(u32 cmd, const struct genl_family *family, struct genl_split_ops *doit,
		      struct genl_split_ops *dumpit);
/* Whether a family has any operation at all. */
static inline bool genl_family_has_ops(const struct genl_family *f)
{
	return f->full_op_count || f->small_op_count || f->split_op_count;
}

extern atomic_t genl_closing_count;
extern struct wait_queue_head genl_closing_wait;

[[nodiscard]] int genl_register_family(struct genl_family *family);
int genl_unregister_family(const struct genl_family *family);
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags, u8 cmd);
/* A buffer for one message whose attributes take payload bytes: null without memory. */
static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags)
{
	return nlmsg_new((size_t)GENL_HEADER_LEN + payload, flags);
}
/* The message header in front of what genlmsg_put returned. */
static inline struct nlmsghdr *genlmsg_header(void *user_hdr)
{
	return (struct nlmsghdr *)((char *)user_hdr - GENL_HEADER_LEN - NLMSG_HDRLEN);
}
/* Closes the message (its length covers all appended), or takes it out again (null: nothing to take). */
static inline void genlmsg_end(struct sk_buff *skb, void *user_hdr) { nlmsg_end(skb, genlmsg_header(user_hdr)); }
static inline void genlmsg_cancel(struct sk_buff *skb, void *user_hdr)
{
	if (user_hdr)
		nlmsg_cancel(skb, genlmsg_header(user_hdr));
}
/* Sends to group (the family's index) in one namespace; the buffer is consumed: 0 or an error. */
int genl_multicast_netns(const struct genl_family *family, struct net_namespace *net, struct sk_buff *skb, u32 portid,
			unsigned int group, gfp_t flags);
int genlmsg_multicast_allns(const struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group);
void genl_notify(const struct genl_family *family, struct sk_buff *skb, struct genl_info *info, u32 group,
		 gfp_t flags);
void genl_lock(void);
void genl_unlock(void);
void genl_families_read_lock(void);
void genl_families_read_unlock(void);
/* The family with that id or name (under the registry's locks), or null. */
const struct genl_family *genl_family_by_id(unsigned int id);
const struct genl_family *genl_family_by_name(const char *name);
/* Families in id order from *id on: the next one with its id in *id, or null. */
const struct genl_family *genl_family_next(int *id);

/* The controller (net/netlink/genetlink.cpp). */
extern struct genl_family nlctrl_family;
void nlctrl_event(int event, const struct genl_family *family, const struct genl_mcast_group *grp, int grp_id);
int genl_init(void);

/* Policy dumps (net/netlink/policy.cpp). */
struct nl_policy_dump_state;
[[nodiscard]] int nl_policy_dump_add(struct nl_policy_dump_state **pstate, const struct nla_policy *policy,
				     unsigned int maxtype);
u32 nl_policy_dump_index(struct nl_policy_dump_state *state, const struct nla_policy *policy, unsigned int maxtype);
bool nl_policy_dump_more(struct nl_policy_dump_state *state);
int nl_policy_dump_next(struct sk_buff *skb, struct nl_policy_dump_state *state);
void nl_policy_dump_free(struct nl_policy_dump_state *state);
/* The index of the policy the last description written by nl_policy_dump_next belongs to. */
u32 nl_policy_dump_last_index(const struct nl_policy_dump_state *state);
