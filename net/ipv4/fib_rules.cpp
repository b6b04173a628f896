// IPv4 policy rules: source and destination prefixes, TOS and a traffic
// class on top of the common rule selectors, the three default rules of
// each namespace, and the lookup through the rules that every IPv4 route
// lookup takes once a namespace has rules of its own.
#include <net/ip_fib.h>
#include <net/fib_rules.h>
#include <net/route.h>
#include <net/l3mdev.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <uapi/socket_numbers.h>
#include <zelvo/errno.h>

// Plugs IPv4 into the generic rule engine through a callback table that is registered once per
// namespace. A lookup enters at __fib_lookup, which wraps flow and result for the engine;
// fib4_rule_match tests a rule, fib4_rule_action searches the rule's table, and fib4_rule_suppress
// may discard what was found. The common part sits first in an IPv4 rule, and container_of turns
// the engine's pointer back into the whole rule. Configuring and deleting rules also maintain
// counters and the custom-rules flag in the namespace, which other code reads to decide how much
// work a lookup needs.
struct fib4_rule {
	struct fib_rule common;
	u8 dst_len;
	u8 src_len;
	u8 dscp;
	__be32 src;
	__be32 srcmask;
	__be32 dst;
	__be32 dstmask;
	u32 tclassid;
};
static_assert(offsetof(struct fib4_rule, dst_len) == sizeof(struct fib_rule));

// The lookup's argument as the engine passes it on to the action.
static struct fib_result *rule_result(struct rule_lookup_arg *arg) { return (struct fib_result *)arg->result; }

static __be32 prefix_mask(u8 len) { return len ? htonl(~0u << (32 - len)) : 0; }


// Tells whether a rule has the shape of a built-in one: no selector and a plain jump to the local,
// main or default table. An added rule of the same shape passes as well.
bool fib4_rule_default(const struct fib_rule *rule)
{
	const struct fib4_rule *r = container_of(rule, const struct fib4_rule, common);

	if (r->dst_len || r->src_len || r->dscp || !fib_rule_matchall(rule) || rule->action != FR_ACT_TO_TBL ||
	    rule->use_l3mdev)
		return false;
	return rule->table == RT_TABLE_LOCAL || rule->table == RT_TABLE_MAIN || rule->table == RT_TABLE_DEFAULT;
}

int __fib_lookup(struct net_namespace *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
	struct rule_lookup_arg arg = {};
	int err;

	arg.result = res;
	// FIB_LOOKUP_NOREF is forced on, so the result carries no reference and fib4_rule_suppress has
	// none to drop on this path.
	arg.flags = (int)(flags | FIB_LOOKUP_NOREF);
	l3mdev_update_flow(net, &flp->__fl_common);
	err = fib_rules_lookup(net->ipv4.fib.rules_ops, &flp->__fl_common, 0, &arg);
	res->tclassid = arg.rule ? container_of(arg.rule, struct fib4_rule, common)->tclassid : 0;
	// -ESRCH is the engine's answer when no rule settled the lookup; callers get the routing error
	// instead.
	if (err == -ESRCH)
		err = -ENETUNREACH;
	return err;
}

static int fib4_rule_action(struct fib_rule *rule, struct flowi_common *flc, int, struct rule_lookup_arg *arg)
{
	struct net_namespace *net = rule->rule_net;
	struct fib_table *tbl;
	u32 tb_id;

	int err = fib_rule_table_of(rule, arg, &tb_id);
	if (err)
		return err;
	tbl = fib_table_get(net, tb_id);
	// A rule may name a table that does not exist. -EAGAIN lets the engine go on with the next
	// rule instead of ending the lookup.
	if (!tbl)
		return -EAGAIN;
	return fib_table_lookup(tbl, container_of(flc, struct flowi4, __fl_common), rule_result(arg), arg->flags);
}

static bool fib4_rule_suppress(struct fib_rule *rule, int, struct rule_lookup_arg *arg)
{
	struct fib_result *res = rule_result(arg);
	struct net_device *dev = nullptr;

	if (res->nhc)
		dev = res->nhc->nhc_dev;
	// With suppress_plen 0 a default route (length 0) is discarded while a /24 is kept, so the
	// search moves on to later rules.
	if (res->prefixlen <= rule->suppress_plen)
		goto suppress;
	if (rule->suppress_group != -1 && dev && dev->group == rule->suppress_group)
		goto suppress;
	return false;
suppress:
	if (!(arg->flags & FIB_LOOKUP_NOREF) && res->fi)
		fib_info_put(res->fi);
	return true;
}

static int fib4_rule_match(struct fib_rule *rule, struct flowi_common *flc, int)
{
	struct fib4_rule *r = container_of(rule, struct fib4_rule, common);
	struct flowi4 *fl4 = container_of(flc, struct flowi4, __fl_common);

	if (((fl4->saddr ^ r->src) & r->srcmask) || ((fl4->daddr ^ r->dst) & r->dstmask))
		return 0;
	if (r->dscp && r->dscp != (fl4->flowi4_tos & 0xFC))
		return 0;
	if (rule->ip_protocol && rule->ip_protocol != fl4->flowi4_proto)
		return 0;
	if (fib_rule_port_range_set(&rule->sport_range) && !fib_rule_port_in_range(&rule->sport_range, fl4->fl4_sport))
		return 0;
	if (fib_rule_port_range_set(&rule->dport_range) && !fib_rule_port_in_range(&rule->dport_range, fl4->fl4_dport))
		return 0;
	return 1;
}

static int fib4_rule_configure(struct fib_rule *rule, struct sk_buff *, struct fib_rule_hdr *frh, struct nlattr **tb,
			       struct netlink_ext_ack *extack)
{
	struct net_namespace *net = rule->rule_net;
	struct fib4_rule *r = container_of(rule, struct fib4_rule, common);
	int err;

	// Together the two checks admit bits 2 to 4: 0x10 passes, 0x01 fails here and 0x20 fails
	// below.
	if (frh->tos & 0x03) {
		nl_set_err_msg(extack, "Invalid dsfield (tos): ECN bits must be 0");
		return -EINVAL;
	}
	if (frh->tos & ~0x1E) {
		nl_set_err_msg(extack, "Invalid tos");
		return -EINVAL;
	}
	// Runs before anything is counted or created, so a failure here has nothing to undo.
	err = fib_split_local(net);
	if (err)
		return err;

	// A table rule that names no table gets a new one under the lowest free id: with tables 1 and
	// 2 present it becomes 3. The search gives up at the highest id, where the increment would
	// wrap to 0, the unspecified table.
	if (rule->table == RT_TABLE_UNSPEC && !rule->use_l3mdev && rule->action == FR_ACT_TO_TBL) {
		u32 id = 1;

		while (fib_table_get(net, id)) {
			if (id == 0xFFFFFFFFu)
				return -ENOBUFS;
			id++;
		}
		if (!fib_new_table(net, id))
			return -ENOBUFS;
		rule->table = id;
	}

	if (frh->src_len)
		r->src = nla_get_in_addr(tb[ra_src]);
	if (frh->dst_len)
		r->dst = nla_get_in_addr(tb[ra_dst]);
	// Counted when the class is nonzero; fib4_rule_delete uses the same test, which keeps the
	// counter balanced.
	if (tb[ra_flow]) {
		r->tclassid = nla_get_u32(tb[ra_flow]);
		if (r->tclassid)
			net->ipv4.fib.fib_num_tclassid_users++;
	}
	if (fib_rule_needs_transport(rule))
		net->ipv4.fib.fib_rules_require_fldissect++;

	r->src_len = frh->src_len;
	r->srcmask = prefix_mask(r->src_len);
	r->dst_len = frh->dst_len;
	r->dstmask = prefix_mask(r->dst_len);
	r->dscp = frh->tos & 0xFC;
	net->ipv4.fib.fib_has_custom_rules = true;
	return 0;
}

static int fib4_rule_delete(struct fib_rule *rule)
{
	struct net_namespace *net = rule->rule_net;
	struct fib4_rule *r = container_of(rule, struct fib4_rule, common);
	int err;

	err = fib_split_local(net);
	if (err)
		return err;
	if (r->tclassid)
		net->ipv4.fib.fib_num_tclassid_users--;
	// Deleting a rule, even a default one, also departs from the built-in set, so the flag is
	// raised here too.
	net->ipv4.fib.fib_has_custom_rules = true;
	if (net->ipv4.fib.fib_rules_require_fldissect && fib_rule_needs_transport(rule))
		net->ipv4.fib.fib_rules_require_fldissect--;
	return 0;
}

// Returns 1 when the rule fits the request. Selectors the request leaves out or sets to zero are
// not compared, so naming just a destination fits rules with whatever source.
static int fib4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib4_rule *r = container_of(rule, struct fib4_rule, common);

	if (frh->src_len && r->src_len != frh->src_len)
		return 0;
	if (frh->dst_len && r->dst_len != frh->dst_len)
		return 0;
	if (frh->tos && r->dscp != frh->tos)
		return 0;
	if (tb[ra_flow] && r->tclassid != nla_get_u32(tb[ra_flow]))
		return 0;
	if (frh->src_len && tb[ra_src] && r->src != nla_get_in_addr(tb[ra_src]))
		return 0;
	if (frh->dst_len && tb[ra_dst] && r->dst != nla_get_in_addr(tb[ra_dst]))
		return 0;
	return 1;
}

static int fib4_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib4_rule *r = container_of(rule, struct fib4_rule, common);

	frh->dst_len = r->dst_len;
	frh->src_len = r->src_len;
	frh->tos = r->dscp;
	if ((r->dst_len && nla_put_in_addr(skb, ra_dst, r->dst)) ||
	    (r->src_len && nla_put_in_addr(skb, ra_src, r->src)) ||
	    (r->tclassid && nla_put_u32(skb, ra_flow, r->tclassid)))
		return -ENOBUFS;
	return 0;
}

// Room for the destination, source and class that fib4_rule_fill may add; a new attribute there
// needs its size here.
static size_t fib4_rule_nlmsg_payload(struct fib_rule *)
{
	return nla_total_size(4) + nla_total_size(4) + nla_total_size(4);
}

static void fib4_rule_flush_cache(struct fib_rules_ops *ops) { rt_cache_flush(ops->ops_net); }

static const struct fib_rules_ops fib4_rules_ops_template = [] {
	struct fib_rules_ops o = {};
	o.family = AF_INET;
	o.rule_size = sizeof(struct fib4_rule);
	o.addr_size = sizeof(u32);
	o.action = fib4_rule_action;
	o.suppress = fib4_rule_suppress;
	o.match = fib4_rule_match;
	o.configure = fib4_rule_configure;
	o.delete_rule = fib4_rule_delete;
	o.compare = fib4_rule_compare;
	o.fill = fib4_rule_fill;
	o.nlmsg_payload = fib4_rule_nlmsg_payload;
	o.flush_cache = fib4_rule_flush_cache;
	o.notify_group = RTNLGRP_IPV4_RULE;
	return o;
}();

int fib4_rules_init(struct net_namespace *net)
{
	struct fib_rules_ops *ops = fib_rules_register(&fib4_rules_ops_template, net);
	int err;

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	// Priorities set the order: local at 0, main at 0x7FFE, default at 0x7FFF, leaving the numbers
	// between for added rules.
	err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
	if (err) {
		fib_rules_unregister(ops);
		return err;
	}
	// Published after the three rules are in, so a failed set-up leaves no pointer for
	// fib4_rules_exit to unregister again.
	net->ipv4.fib.rules_ops = ops;
	net->ipv4.fib.fib_has_custom_rules = false;
	net->ipv4.fib.fib_rules_require_fldissect = 0;
	return 0;
}

void fib4_rules_exit(struct net_namespace *net)
{
	if (!net->ipv4.fib.rules_ops)
		return;
	fib_rules_unregister(net->ipv4.fib.rules_ops);
	net->ipv4.fib.rules_ops = nullptr;
}

int fib4_rules_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	return fib_rules_dump(net, nb, AF_INET, extack);
}

unsigned int fib4_rules_seq_read(struct net_namespace *net) { return fib_rules_seq_read(net, AF_INET); }
