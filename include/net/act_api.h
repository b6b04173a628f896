/*
 * Traffic-control actions (net/sched/action.cpp). The action kinds and
 * their requests are not built yet: loading a kind and creating actions
 * are refused, so no action exists; what filters call of the layer is here.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <net/flow_offload.h>

struct sk_buff;
struct nlattr;
struct netlink_ext_ack;
struct net_namespace;
struct tcf_proto;
struct module;
struct tc_action;

/* Internal flags of action requests. */
#define TCF_ACT_POLICE 0x10000
#define TCF_ACT_BIND 0x20000
#define TCF_ACT_NO_RTNL 0x80000

/* The kind id of the packet-edit action, whose edit keys count one each in offload sizes. */
#define TCA_ID_PEDIT 7

struct tc_action_ops {
	struct list_head head;
	char kind[16];
	int id;
	int (*dump)(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
	struct module *owner;
};

struct tc_action {
	const struct tc_action_ops *ops;
	u32 type;
};

/* The kind of an action attribute with a module reference, or an error pointer. */
const struct tc_action_ops *tcf_action_kind_load(struct nlattr *nla, u32 flags, bool rtnl_held,
						 struct netlink_ext_ack *extack);
struct tc_action *tcf_action_create_one(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla,
					struct nlattr *est, const struct tc_action_ops *ops, u32 flags,
					struct netlink_ext_ack *extack);
/* The number of actions made into actions[], or a negative error. */
int tcf_action_list_create(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla, struct nlattr *est,
			   struct tc_action *actions[], u32 flags, u32 fl_flags, struct netlink_ext_ack *extack);
int tcf_action_list_dump(struct sk_buff *skb, struct tc_action *actions[], int bind, int ref, bool terse);
void tcf_action_list_release(struct tc_action *actions[], int bind);
int tcf_action_stats_dump(struct sk_buff *skb, struct tc_action *a, int compat);
void tcf_idr_publish_list(struct tc_action *actions[]);
/* The edit keys of a packet-edit action. */
int tcf_pedit_nkeys(const struct tc_action *a);

/*
 * Offers the offloadable actions already installed to an indirect block
 * driver (add) or withdraws them from it; called without the indirect
 * block lock held. 0 or a negative error.
 */
int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t *cb, void *cb_priv, bool add);
