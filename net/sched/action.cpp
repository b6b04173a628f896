// Traffic-control actions. No action kind is built yet: every request for
// one is refused, so no action exists, nothing is listed or released, and
// there is nothing to offer an indirect driver that registers.
#include <net/act_api.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/netlink.h>

static const char act_load_failed[] = "Failed to load TC action module";

const struct tc_action_ops *tcf_action_kind_load(struct nlattr *nla, u32 flags, bool rtnl_held,
						 struct netlink_ext_ack *extack)
{
	(void)nla, (void)flags, (void)rtnl_held;
	nl_set_err_msg(extack, act_load_failed);
	return (const struct tc_action_ops *)ERR_PTR(-ENOENT);
}

struct tc_action *tcf_action_create_one(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla,
					struct nlattr *est, const struct tc_action_ops *ops, u32 flags,
					struct netlink_ext_ack *extack)
{
	(void)net, (void)tp, (void)nla, (void)est, (void)ops, (void)flags;
	nl_set_err_msg(extack, act_load_failed);
	return (struct tc_action *)ERR_PTR(-ENOENT);
}

int tcf_action_list_create(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla, struct nlattr *est,
			   struct tc_action *actions[], u32 flags, u32 fl_flags, struct netlink_ext_ack *extack)
{
	(void)net, (void)tp, (void)nla, (void)est, (void)actions, (void)flags, (void)fl_flags;
	nl_set_err_msg(extack, act_load_failed);
	return -ENOENT;
}

int tcf_action_list_dump(struct sk_buff *skb, struct tc_action *actions[], int bind, int ref, bool terse)
{
	(void)skb, (void)bind, (void)ref, (void)terse;
	// Creation always fails: a list with an action cannot exist.
	WARN_ON_ONCE(actions && actions[0]);
	return 0;
}

void tcf_action_list_release(struct tc_action *actions[], int bind)
{
	(void)bind;
	WARN_ON_ONCE(actions && actions[0]);
}

int tcf_action_stats_dump(struct sk_buff *skb, struct tc_action *a, int compat)
{
	(void)skb, (void)a, (void)compat;
	return 0;
}

void tcf_idr_publish_list(struct tc_action *actions[]) { (void)actions; }

int tcf_pedit_nkeys(const struct tc_action *a)
{
	(void)a;
	return 1;
}

int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t *cb, void *cb_priv, bool add)
{
	(void)cb;
	(void)cb_priv;
	(void)add;
	return 0;
}
