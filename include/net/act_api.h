/*
 * Traffic-control actions (net/sched/action.cpp): the kind registry, the
 * per-namespace index spaces, running an action list, and the action
 * requests over routing netlink.
 */
#pragma once

#include <net/tc_action.h>
#include <net/flow_offload.h>

struct pernet_operations;
struct sk_buff;

/* The kind id of the packet-edit action, whose edit keys count one each in offload sizes. */
#define TCA_ID_PEDIT 7

/* Release results. */
#define ACT_P_CREATED 1
#define ACT_P_DELETED 1

/* Kind registry. */
int tcf_register_action(struct tc_action_ops *act, struct pernet_operations *ops);
int tcf_unregister_action(struct tc_action_ops *act, struct pernet_operations *ops);
/* The kind of an action attribute with a module reference, or an error pointer (-11: loaded, replay). */
const struct tc_action_ops *tcf_action_kind_load(struct nlattr *nla, u32 flags, bool rtnl_held,
						 struct netlink_ext_ack *extack);

/* Index spaces. */
int tcf_idr_check_alloc(struct tc_action_net *tn, u32 *index, struct tc_action **a, int bind);
void tcf_idr_cleanup(struct tc_action_net *tn, u32 index);
void tcf_idr_publish_list(struct tc_action *actions[]);
int tcf_idr_create(struct tc_action_net *tn, u32 index, struct nlattr *est, struct tc_action **a,
		   const struct tc_action_ops *ops, int bind, bool cpustats, u32 flags);
int tcf_idr_create_from_flags(struct tc_action_net *tn, u32 index, struct nlattr *est, struct tc_action **a,
			      const struct tc_action_ops *ops, int bind, u32 flags);
bool tcf_idr_search(struct tc_action_net *tn, struct tc_action **a, u32 index);
int tcf_idr_release(struct tc_action *a, bool bind);
/* Empties an action array: the last release's result, or -1 at the first bound action. */
int tcf_action_list_release(struct tc_action *actions[], int bind);
void tcf_idrinfo_destroy(const struct tc_action_ops *ops, struct tcf_idrinfo *idrinfo);

/* Execution. */
int tcf_action_exec(struct sk_buff *skb, struct tc_action **actions, int nr_actions, struct tcf_result *res);
int tcf_action_check_ctrlact(int action, struct tcf_proto *tp, struct tcf_chain **newchain,
			     struct netlink_ext_ack *extack);
struct tcf_chain *tcf_action_set_ctrlact(struct tc_action *a, int action, struct tcf_chain *goto_chain);
void tcf_action_update_stats(struct tc_action *a, u64 bytes, u64 packets, u64 drops, bool hw);

/* Creation and dumps from attributes. */
/* One entry; init_res (when given) is 1 for a new action, 0 for an existing one. */
struct tc_action *tcf_action_create_one(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla,
					struct nlattr *est, const struct tc_action_ops *ops, int *init_res, u32 flags,
					struct netlink_ext_ack *extack);
/*
 * The number of actions made or found into actions[], or a negative error;
 * init_res and attr_size (when given) receive what each entry was and the
 * estimated size of a message listing them.
 */
int tcf_action_list_create(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla, struct nlattr *est,
			   struct tc_action *actions[], int init_res[], size_t *attr_size, u32 flags, u32 fl_flags,
			   struct netlink_ext_ack *extack);
int tcf_action_list_dump(struct sk_buff *skb, struct tc_action *actions[], int bind, int ref, bool terse);
int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_stats_dump(struct sk_buff *skb, struct tc_action *a, int compat);
int tcf_generic_walker(struct tc_action_net *tn, struct sk_buff *skb, struct netlink_callback *cb, int type,
		       const struct tc_action_ops *ops, struct netlink_ext_ack *extack);
int tc_action_init(void);

/* Pulls an action's statistics from the drivers that hold it: 0, or -95 when none answered. */
int tcf_action_update_hw_stats(struct tc_action *a);

/* The edit keys of a packet-edit action. */
int tcf_pedit_nkeys(const struct tc_action *a);

/*
 * Offers the offloadable actions already installed to an indirect block
 * driver (add) or withdraws them from it; called without the indirect
 * block lock held. 0 or a negative error.
 */
int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t *cb, void *cb_priv, bool add);
