// Action kinds the action tests register (none ships): "tverd", whose
// action answers its configured verdict (after a configurable number of
// repeats), over the generic walker; and "tlook", the same with its own
// lookup and walk. Options: TVERD_INDEX (u32) and TVERD_VERDICT (s32).
#pragma once

#include <net/act_api.h>
#include <net/flow_offload.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/tc_codes.h>
#include <net/tc_filter.h>
#include <zelvo/errno.h>
#include <zelvo/rtnetlink.h>

// Defines two action kinds that share one act, dump and init body, told apart by the ops that thin
// wrappers pass in. Init finds or creates an action by index in the kind's per-namespace table and
// stores its verdict, which act later answers. tlook reaches its table through callbacks of its
// own as well. tverd_kinds_register() has to run first, since it fills both ops and registers
// them.
enum { TVERD_UNSPEC, TVERD_INDEX, TVERD_VERDICT, TVERD_MAX = TVERD_VERDICT };

struct tverd {
	// Has to stay first: tverd_of() casts a tc_action pointer straight to this struct.
	struct tc_action common;
	// Answers TC_ACT_REPEAT this many times before the verdict.
	int repeats;
	unsigned int calls;
};

inline struct tverd *tverd_of(const struct tc_action *a) { return (struct tverd *)a; }

// The flags word the last init saw, and how often a kind's own lookup ran.
inline u32 tverd_last_flags;
inline unsigned int tlook_lookups;

inline int tverd_act(struct sk_buff *, const struct tc_action *a, struct tcf_result *)
{
	struct tverd *v = tverd_of(a);
	v->calls++;
	// With repeats at 2, three runs answer repeat, repeat, verdict, and calls ends at 3.
	if (v->repeats > 0) {
		v->repeats--;
		return TC_ACT_REPEAT;
	}
	return READ_ONCE(a->ctrlact);
}

inline int tverd_dump(struct sk_buff *skb, struct tc_action *a, int, int)
{
	if (nla_put_u32(skb, TVERD_INDEX, a->index) || nla_put_u32(skb, TVERD_VERDICT, (u32)a->ctrlact))
		return -1;
	return (int)skb->len;
}

inline const struct nla_policy tverd_policy[TVERD_MAX + 1] = {
	{},
	{NLA_U32, 0, 0, {}},
	{NLA_U32, 0, 0, {}},
};

inline int tverd_init_in(struct tc_action_ops *ops, struct net_namespace *net, struct nlattr *nla,
			 struct nlattr *est, struct tc_action **a, struct tcf_proto *tp, u32 flags,
			 struct netlink_ext_ack *extack)
{
	struct tc_action_net *tn = (struct tc_action_net *)net_generic_ptr(net, ops->net_id);
	struct nlattr *tb[TVERD_MAX + 1] = {};
	bool bind = flags & TCF_ACT_BIND;
	int ret = ACT_P_CREATED;

	tverd_last_flags = flags;
	if (nla && __nla_parse(tb, TVERD_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla), tverd_policy,
			       NL_VALIDATE_LIBERAL, extack) < 0)
		return -EINVAL;
	// Without options tb stays empty, giving verdict TC_ACT_OK and index 0, for which
	// tcf_idr_check_alloc() picks a free index.
	u32 index = tb[TVERD_INDEX] ? nla_get_u32(tb[TVERD_INDEX]) : 0;
	int verdict = tb[TVERD_VERDICT] ? (int)nla_get_u32(tb[TVERD_VERDICT]) : TC_ACT_OK;
	int err = tcf_idr_check_alloc(tn, &index, a, bind);
	if (err < 0)
		return err;
	// Zero means the index is now reserved, so a failed create has to give it back; a positive
	// result means *a already holds a referenced action.
	if (!err) {
		err = tcf_idr_create_from_flags(tn, index, est, a, ops, bind, flags);
		if (err) {
			tcf_idr_cleanup(tn, index);
			return err;
		}
	} else if (bind) {
		// A filter binding to an existing action takes it as it is; a verdict in the options is
		// ignored.
		return 0;
	} else if (!(flags & TCF_ACT_REPLACE)) {
		// Drops the reference that the check took on the existing action.
		tcf_idr_release(*a, bind);
		return -EEXIST;
	} else {
		ret = 0;
	}
	struct tcf_chain *chain = nullptr;
	err = tcf_action_check_ctrlact(verdict, tp, &chain, extack);
	if (err) {
		if (ret == ACT_P_CREATED)
			tcf_idr_cleanup(tn, index);
		tcf_idr_release(*a, bind);
		return err;
	}
	// The new chain goes in and the previous one comes out, so the put below releases the old goto
	// target.
	chain = tcf_action_set_ctrlact(*a, verdict, chain);
	if (chain)
		tcf_chain_put_by_act(chain);
	return ret;
}

// Left empty here because the init functions below need the addresses, while the tables need those
// functions; tverd_kinds_fill() closes the circle.
inline struct tc_action_ops tverd_ops;
inline struct tc_action_ops tlook_ops;

// Offload: one flow action entry, named by the kind's id; a standalone request only gets the id.
inline int tverd_offload_act_setup(struct tc_action *a, void *data, u32 *index_inc, bool bind,
				   struct netlink_ext_ack *)
{
	// The type behind data depends on bind, and index_inc is written just for a bound action.
	if (bind) {
		((struct flow_action_entry *)data)->id = (u32)a->ops->id;
		*index_inc = 1;
	} else {
		((struct flow_offload_action *)data)->id = (u32)a->ops->id;
	}
	return 0;
}

inline int tverd_init(struct net_namespace *net, struct nlattr *nla, struct nlattr *est, struct tc_action **a,
		      struct tcf_proto *tp, u32 flags, struct netlink_ext_ack *extack)
{
	return tverd_init_in(&tverd_ops, net, nla, est, a, tp, flags, extack);
}

inline int tlook_init(struct net_namespace *net, struct nlattr *nla, struct nlattr *est, struct tc_action **a,
		      struct tcf_proto *tp, u32 flags, struct netlink_ext_ack *extack)
{
	return tverd_init_in(&tlook_ops, net, nla, est, a, tp, flags, extack);
}

inline struct tc_action_net *tlook_net(struct net_namespace *net)
{
	// net_id is set through tlook_net_ops.id at registration, so this lookup depends on that
	// having happened.
	return (struct tc_action_net *)net_generic_ptr(net, tlook_ops.net_id);
}

inline int tlook_lookup(struct net_namespace *net, struct tc_action **a, u32 index)
{
	tlook_lookups++;
	return tcf_idr_search(tlook_net(net), a, index);
}

inline int tlook_walk(struct net_namespace *net, struct sk_buff *skb, struct netlink_callback *cb, int type,
		      const struct tc_action_ops *ops, struct netlink_ext_ack *extack)
{
	return tcf_generic_walker(tlook_net(net), skb, cb, type, ops, extack);
}

inline int tverd_net_init_in(struct tc_action_ops *ops, struct net_namespace *net)
{
	return tc_action_net_init(net, (struct tc_action_net *)net_generic_ptr(net, ops->net_id), ops);
}

inline void tverd_net_exit_in(struct tc_action_ops *ops, struct net_namespace *net)
{
	tc_action_net_exit((struct tc_action_net *)net_generic_ptr(net, ops->net_id));
}

inline struct pernet_operations tverd_net_ops = {
	.init = [](struct net_namespace *net) { return tverd_net_init_in(&tverd_ops, net); },
	.exit = [](struct net_namespace *net) { tverd_net_exit_in(&tverd_ops, net); },
	.id = &tverd_ops.net_id,
	.size = sizeof(struct tc_action_net),
};

inline struct pernet_operations tlook_net_ops = {
	.init = [](struct net_namespace *net) { return tverd_net_init_in(&tlook_ops, net); },
	.exit = [](struct net_namespace *net) { tverd_net_exit_in(&tlook_ops, net); },
	.id = &tlook_ops.net_id,
	.size = sizeof(struct tc_action_net),
};

inline void tverd_kinds_fill()
{
	// Assigning the whole struct also clears net_id, so this has to come before registration.
	tverd_ops = {.kind = "tverd", .id = 1001, .size = sizeof(struct tverd), .act = tverd_act,
		     .dump = tverd_dump, .init = tverd_init, .offload_act_setup = tverd_offload_act_setup};
	// No offload_act_setup is given, so tlook has no offload description.
	tlook_ops = {.kind = "tlook", .id = 1002, .size = sizeof(struct tverd), .act = tverd_act,
		     .dump = tverd_dump, .lookup = tlook_lookup, .init = tlook_init, .walk = tlook_walk};
}

// Registers both kinds once per program.
inline bool tverd_kinds_register()
{
	// -1 is untried, 0 failed, 1 registered; a failure sticks, and if tverd fails tlook is not
	// attempted.
	static int done = -1;
	if (done < 0) {
		tverd_kinds_fill();
		done = !tcf_register_action(&tverd_ops, &tverd_net_ops) &&
		       !tcf_register_action(&tlook_ops, &tlook_net_ops);
	}
	return done == 1;
}
