// IPv6 policy rules: source and destination prefixes and a DSCP on top of
// the common rule selectors, the IPv6 actions, the two default rules of
// each namespace, and the two lookups the route code calls. Until a
// namespace has had a rule configured its lookups skip the rule walk and
// try the local table, then the main table.
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/if_inet6.h>
#include <net/fib_rules.h>
#include <net/l3mdev.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// The action of rules that send lookups to the policy-failed route.
#define FIB6_ACT_POLICY_FAILED 12
// Rule flag: a flow without a source address has one chosen for it.
#define FIB6_RULE_FIND_SADDR 0x10000
// Notification group of IPv6 rule changes.
#define FIB6_RULES_GROUP 19

// Chooses the routing answer for an IPv6 flow by trying rules in turn, with a separate rule set
// for each network namespace. The two lookups fill a fib6_rule_lookup, which fib6_rules_walk hands
// to the common rule code; that code comes back through the callbacks in fib6_rules_ops_template
// to match a rule, run its action and perhaps suppress the answer. Whether the lookup pointer in
// that context is set tells the callbacks which of the two result forms is wanted. An action
// returns -EAGAIN to pass the flow to the next rule, so a table without an answer is not a
// failure. fib6_rules_namespace_init has to run before a namespace's rules can be walked, because
// it sets fib6_rules_ops.
struct fib6_rule {
	struct fib_rule common;
	struct rt6key src;
	struct rt6key dst;
	// Held in traffic class position, so the two low ECN bits are 0; the value 0 matches any flow.
	u8 dscp;
};
// The build fails if padding ever separates src from the end of common.
static_assert(offsetof(struct fib6_rule, src) == sizeof(struct fib_rule));

static struct fib6_rule *rule6_of(struct fib_rule *rule) { return container_of(rule, struct fib6_rule, common); }

// What a lookup through the rules carries to the actions: the table lookup
// and its packet for the route variant, the output device for the result one.
struct fib6_rule_lookup {
	// Null marks the result variant; fib6_rule_act and fib6_rule_suppressed branch on it.
	rt6_table_lookup_t lookup;
	const struct sk_buff *skb;
	// Answer of the route variant. Null after the walk means that no rule gave one, and
	// fib6_policy_lookup then falls back to the no-route entry.
	struct rt6_info *rt;
	int oif;
	// Points at the caller's own result, which the actions fill in place.
	struct fib6_lookup_result *res;
};

static struct fib6_rule_lookup *lookup_of(struct rule_lookup_arg *arg) { return (struct fib6_rule_lookup *)arg->result; }

// Lookups that take no reference keep none, except on routes nothing else owns.
static void rt6_release_flags(struct rt6_info *rt, int flags)
{
	if (!(flags & RT6_LOOKUP_F_DST_NOREF) || !list_empty(&rt->dst.uncached_link))
		dst_release(&rt->dst);
}


bool fib6_rule_default(const struct fib_rule *rule)
{
	const struct fib6_rule *r = container_of(rule, const struct fib6_rule, common);

	// Any selector that could exclude a flow disqualifies the rule, and so does a table picked
	// through a layer-3 master, since rule->table would then not decide the lookup.
	if (r->dst.plen || r->src.plen || r->dscp || !fib_rule_matchall(rule) || rule->action != FR_ACT_TO_TBL ||
	    rule->use_l3mdev)
		return false;
	return rule->table == RT_TABLE_LOCAL || rule->table == RT_TABLE_MAIN;
}

int fib6_rules_replay(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	return fib_rules_dump(net, nb, AF_INET6, extack);
}

unsigned int fib6_rules_change_count(struct net_namespace *net) { return fib_rules_seq_read(net, AF_INET6); }

/* ---- Lookups ---- */

// The rule walk, after a layer-3 master had its say on the flow's interfaces.
static int fib6_rules_walk(struct net_namespace *net, struct flowi6 *fl6, int flags, struct fib6_rule_lookup *ctx)
{
	struct rule_lookup_arg arg = {};

	arg.result = ctx;
	arg.flags = FIB_LOOKUP_NOREF;
	l3mdev_update_flow(net, &fl6->common);
	return fib_rules_lookup(net->ipv6.fib6_rules_ops, &fl6->common, flags, &arg);
}

// Does not return null: a flow that nothing answers gets the no-route entry. Unless
// RT6_LOOKUP_F_DST_NOREF is set, the caller owns a reference on the returned route and has to
// release it.
struct rt6_info *fib6_policy_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct sk_buff *skb,
				    int flags, rt6_table_lookup_t lookup)
{
	struct rt6_info *noroute = net->ipv6.ip6_entry_noroute;
	struct rt6_info *rt;

	if (net->ipv6.ip6_custom_rules_present) {
		struct fib6_rule_lookup ctx = {};

		ctx.lookup = lookup;
		ctx.skb = skb;
		(void)fib6_rules_walk(net, fl6, flags, &ctx);
		// The walk's return code can be dropped because refusals are routes too: a prohibit rule
		// returns -EACCES but also leaves ip6_entry_prohibit in ctx.rt, and the caller gets that
		// entry.
		if (ctx.rt)
			return ctx.rt;
	} else {
		rt = lookup(net, net->ipv6.fib6_local_table, fl6, skb, flags);
		// A throw route hands the lookup on to the next table.
		if (rt != noroute && rt->dst.error != -EAGAIN)
			return rt;
		// The local table's answer is given up here, so its reference goes before rt is
		// overwritten by the main table's.
		rt6_release_flags(rt, flags);
		rt = lookup(net, net->ipv6.fib6_main_table, fl6, skb, flags);
		if (rt->dst.error != -EAGAIN)
			return rt;
		rt6_release_flags(rt, flags);
	}
	// The no-route entry did not come from a table lookup at this point, so the reference the
	// caller will later drop is taken here.
	if (!(flags & RT6_LOOKUP_F_DST_NOREF))
		WARN_ON(!dst_hold_live(&noroute->dst));
	return noroute;
}

int fib6_result_lookup(struct net_namespace *net, int oif, struct flowi6 *fl6, struct fib6_lookup_result *res,
		       int flags)
{
	if (net->ipv6.ip6_custom_rules_present) {
		struct fib6_rule_lookup ctx = {};

		ctx.oif = oif;
		ctx.res = res;
		return fib6_rules_walk(net, fl6, flags, &ctx);
	}
	int err = fib6_table_select(net, net->ipv6.fib6_local_table, oif, fl6, res, flags);
	// A miss shows up either as an error or as the null entry with no error, so both send the
	// lookup on to the main table, whose outcome is returned as it is.
	if (err || res->f6i == net->ipv6.fib6_null_entry)
		err = fib6_table_select(net, net->ipv6.fib6_main_table, oif, fl6, res, flags);
	return err;
}

// The callers of the route code, by the names they use.
struct rt6_info *ip6_rules_route_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct sk_buff *skb,
					int flags, rt6_table_lookup_t lookup)
{
	return fib6_policy_lookup(net, fl6, skb, flags, lookup);
}

int ip6_rules_fib_lookup(struct net_namespace *net, struct flowi6 *fl6, struct fib6_lookup_result *res, int flags)
{
	return fib6_result_lookup(net, fl6->common.oif, fl6, res, flags);
}

/* ---- The family's operations ---- */

// A source for a flow that has none: an address of the device, one of the
// destination's kind (link-local or not) first.
// The source check a rule deferred to its action: -EAGAIN tries the next rule.
static int fib6_rule_check_source(struct fib_rule *rule, int flags, struct flowi6 *fl6, struct net_device *dev)
{
	struct fib6_rule *r = rule6_of(rule);
	struct in6_addr saddr;

	// Only a rule with a source prefix and the find-source flag, met by a flow without a source,
	// needs work here. In the other cases fib6_rule_matches has already settled the source.
	if (!(rule->flags & FIB6_RULE_FIND_SADDR) || !r->src.plen || (flags & RT6_LOOKUP_F_HAS_SADDR))
		return 0;
	// The lookup's source preferences sit in flag bits 3 to 5, where source selection wants them.
	if (ipv6_dev_get_saddr(rule->rule_net, dev, &fl6->daddr, (unsigned int)(flags >> 3) & 0x7, &saddr))
		return -EAGAIN;
	if (!ipv6_addr_prefix_match(&r->src.addr, &saddr, (unsigned int)r->src.plen))
		return -EAGAIN;
	// The flow is written only once the chosen address lies inside the rule's prefix, so a
	// rejected candidate does not leak into the next rule's attempt.
	fl6->saddr = saddr;
	return 0;
}

// Leaves its answer in ctx->rt and returns the matching error. Whenever it returns -EAGAIN,
// ctx->rt is null and the looked-up route has been released, so the next rule starts clean.
static int fib6_rule_act_route(struct fib_rule *rule, struct flowi6 *fl6, int flags, struct rule_lookup_arg *arg)
{
	struct fib6_rule_lookup *ctx = lookup_of(arg);
	struct net_namespace *net = rule->rule_net;
	struct rt6_info *rt = nullptr;
	struct fib6_table *table;
	u32 tb_id;
	int err;

	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		err = -ENETUNREACH;
		rt = net->ipv6.ip6_entry_noroute;
		goto discard;
	case FR_ACT_PROHIBIT:
		err = -EACCES;
		rt = net->ipv6.ip6_entry_prohibit;
		goto discard;
	case FIB6_ACT_POLICY_FAILED:
		err = -EACCES;
		rt = net->ipv6.ip6_entry_policy_failed;
		goto discard;
	default:
		err = -EINVAL;
		rt = net->ipv6.ip6_entry_blackhole;
		goto discard;
	}

	(void)fib_rule_table_of(rule, arg, &tb_id);
	table = fib6_get_table(net, tb_id);
	if (!table) {
		ctx->rt = nullptr;
		return -EAGAIN;
	}
	rt = ctx->lookup(net, table, fl6, ctx->skb, flags);
	if (rt != net->ipv6.ip6_entry_noroute) {
		struct net_device *dev = rt->rt6i_idev ? rt->rt6i_idev->dev : rt->dst.dev;

		err = fib6_rule_check_source(rule, flags, fl6, dev);
		if (err != -EAGAIN) {
			// The source check gave 0, so the route's own error now decides: a route carrying an
			// error such as -EACCES is still a final answer, while -EAGAIN, a throw route, moves
			// on to the next rule.
			err = rt->dst.error;
			if (err != -EAGAIN) {
				ctx->rt = rt;
				return err;
			}
		}
	}
	rt6_release_flags(rt, flags);
	ctx->rt = nullptr;
	return -EAGAIN;

discard:
	// These entries are taken straight from the namespace, not from a lookup that would have
	// counted them, so the caller's reference is added here.
	if (!(flags & RT6_LOOKUP_F_DST_NOREF))
		WARN_ON(!dst_hold_live(&rt->dst));
	ctx->rt = rt;
	return err;
}

static int fib6_rule_act_result(struct fib_rule *rule, struct flowi6 *fl6, int flags, struct rule_lookup_arg *arg)
{
	struct fib6_rule_lookup *ctx = lookup_of(arg);
	struct net_namespace *net = rule->rule_net;
	struct fib6_table *table;
	u32 tb_id;

	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	default:
		return -EINVAL;
	}
	(void)fib_rule_table_of(rule, arg, &tb_id);
	table = fib6_get_table(net, tb_id);
	if (!table)
		return -EAGAIN;
	// Both forms of a miss become -EAGAIN, which lets a later rule try its own table.
	if (fib6_table_select(net, table, ctx->oif, fl6, ctx->res, flags) || ctx->res->f6i == net->ipv6.fib6_null_entry)
		return -EAGAIN;
	return fib6_rule_check_source(rule, flags, fl6, ctx->res->nh ? ctx->res->nh->common.nhc_dev : nullptr);
}

static int fib6_rule_act(struct fib_rule *rule, struct flowi_common *flc, int flags, struct rule_lookup_arg *arg)
{
	struct flowi6 *fl6 = container_of(flc, struct flowi6, common);

	if (lookup_of(arg)->lookup)
		return fib6_rule_act_route(rule, fl6, flags, arg);
	return fib6_rule_act_result(rule, fl6, flags, arg);
}

// A default-route-like answer, or one through a suppressed group, gives way to the next rule.
static bool fib6_rule_suppressed(struct fib_rule *rule, int flags, struct rule_lookup_arg *arg)
{
	struct fib6_rule_lookup *ctx = lookup_of(arg);
	struct net_device *dev = nullptr;
	int plen;

	if (ctx->lookup) {
		struct rt6_info *rt = ctx->rt;

		if (!rt)
			return false;
		plen = rt->dst_key.plen;
		if (rt->rt6i_idev)
			dev = rt->rt6i_idev->dev;
	} else {
		if (!ctx->res->f6i)
			return false;
		plen = ctx->res->f6i->dst.plen;
		if (ctx->res->nh)
			dev = ctx->res->nh->common.nhc_dev;
	}
	// With suppress_plen 0 a default route, length 0, is dropped since 0 <= 0, while a /64 is
	// kept. This lets a rule use a table's specific routes and ignore its default.
	if (plen <= rule->suppress_plen)
		goto suppress;
	// A suppress_group of -1 turns the group test off.
	if (rule->suppress_group != -1 && dev && dev->group == rule->suppress_group)
		goto suppress;
	return false;
suppress:
	if (ctx->lookup) {
		rt6_release_flags(ctx->rt, flags);
		// Without this, a walk that finds nothing further would return a route whose reference was
		// just dropped. The result variant holds nothing to release.
		ctx->rt = nullptr;
	}
	return true;
}

static int fib6_rule_matches(struct fib_rule *rule, struct flowi_common *flc, int flags)
{
	struct fib6_rule *r = rule6_of(rule);
	struct flowi6 *fl6 = container_of(flc, struct flowi6, common);

	if (r->dst.plen && !ipv6_addr_prefix_match(&fl6->daddr, &r->dst.addr, (unsigned int)r->dst.plen))
		return 0;
	if (r->src.plen) {
		if (flags & RT6_LOOKUP_F_HAS_SADDR) {
			if (!ipv6_addr_prefix_match(&fl6->saddr, &r->src.addr, (unsigned int)r->src.plen))
				return 0;
		} else if (!(rule->flags & FIB6_RULE_FIND_SADDR)) {
			// A flow without a source cannot satisfy a source prefix, unless the rule asks for one
			// to be found; then the match is provisional and fib6_rule_check_source decides after
			// the table lookup.
			return 0;
		}
	}
	// The traffic class sits in bits 20 to 27 of the flow label word, and 0xfc strips its ECN
	// bits: a class of 0xb9 is compared as 0xb8.
	if (r->dscp && r->dscp != ((ntohl(fl6->flowlabel) >> 20) & 0xfc))
		return 0;
	if (rule->ip_protocol && rule->ip_protocol != fl6->common.proto)
		return 0;
	if (fib_rule_port_range_set(&rule->sport_range) && !fib_rule_port_in_range(&rule->sport_range, fl6->sport))
		return 0;
	if (fib_rule_port_range_set(&rule->dport_range) && !fib_rule_port_in_range(&rule->dport_range, fl6->dport))
		return 0;
	return 1;
}

static int fib6_rule_setup(struct fib_rule *rule, struct sk_buff *, struct fib_rule_hdr *frh, struct nlattr **tb,
			   struct netlink_ext_ack *extack)
{
	struct net_namespace *net = rule->rule_net;
	struct fib6_rule *r = rule6_of(rule);

	if (frh->tos & 0x03) {
		nl_set_err_msg(extack, "Invalid dsfield (tos): ECN bits must be 0");
		return -EINVAL;
	}
	r->dscp = frh->tos;
	if (rule->action == FR_ACT_TO_TBL && !rule->use_l3mdev) {
		if (rule->table == RT_TABLE_UNSPEC) {
			nl_set_err_msg(extack, "Invalid table");
			return -EINVAL;
		}
		// The table is created along with the rule, so the rule can be configured before the table
		// has any routes.
		if (!fib6_new_table(net, rule->table))
			return -ENOBUFS;
	}
	if (frh->src_len)
		memcpy(&r->src.addr, nla_data(tb[ra_src]), sizeof(struct in6_addr));
	if (frh->dst_len)
		memcpy(&r->dst.addr, nla_data(tb[ra_dst]), sizeof(struct in6_addr));
	r->src.plen = frh->src_len;
	r->dst.plen = frh->dst_len;
	// From here on nothing can fail, so a rule refused above changes neither this count nor the
	// custom-rules flag. fib6_rule_delete lowers the count by the same test.
	if (fib_rule_needs_transport(rule))
		net->ipv6.ip6_rules_need_dissect++;
	// Once a rule was configured the namespace stays on the rule walk.
	net->ipv6.ip6_custom_rules_present = true;
	return 0;
}

static int fib6_rule_delete(struct fib_rule *rule)
{
	struct net_namespace *net = rule->rule_net;

	if (net->ipv6.ip6_rules_need_dissect && fib_rule_needs_transport(rule))
		net->ipv6.ip6_rules_need_dissect--;
	return 0;
}

// Fields left at zero in the request act as wildcards: a request without a source length matches a
// rule for any source, while one asking for /48 does not match a /64 rule. Lengths are compared
// before the address bytes.
static int fib6_rule_same(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib6_rule *r = rule6_of(rule);

	if (frh->src_len && r->src.plen != frh->src_len)
		return 0;
	if (frh->dst_len && r->dst.plen != frh->dst_len)
		return 0;
	if (frh->tos && r->dscp != frh->tos)
		return 0;
	if (frh->src_len && memcmp(nla_data(tb[ra_src]), &r->src.addr, sizeof(struct in6_addr)))
		return 0;
	if (frh->dst_len && memcmp(nla_data(tb[ra_dst]), &r->dst.addr, sizeof(struct in6_addr)))
		return 0;
	return 1;
}

static int fib6_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib6_rule *r = rule6_of(rule);

	frh->dst_len = (u8)r->dst.plen;
	frh->src_len = (u8)r->src.plen;
	frh->tos = r->dscp;
	// An address is sent only if its prefix length is non-zero; a message without room for it ends
	// in -ENOBUFS.
	if ((r->dst.plen && nla_put(skb, ra_dst, sizeof(struct in6_addr), &r->dst.addr)) ||
	    (r->src.plen && nla_put(skb, ra_src, sizeof(struct in6_addr), &r->src.addr)))
		return -ENOBUFS;
	return 0;
}

static size_t fib6_rule_nlmsg_payload(struct fib_rule *)
{
	// Room for the largest case, both addresses: 4 bytes of attribute header plus 16 of address,
	// twice, makes 40.
	return nla_total_size(sizeof(struct in6_addr)) + nla_total_size(sizeof(struct in6_addr));
}

static void fib6_rule_flush_cache(struct fib_rules_ops *ops)
{
	if (fib6_rules_flush_trees)
		fib6_rules_flush_trees(ops->ops_net);
}

static const struct fib_rules_ops fib6_rules_ops_template = [] {
	struct fib_rules_ops o = {};
	o.family = AF_INET6;
	// The size of the whole fib6_rule rather than of common, because rule6_of reaches the prefixes
	// and the DSCP stored behind it.
	o.rule_size = sizeof(struct fib6_rule);
	o.addr_size = sizeof(struct in6_addr);
	o.action = fib6_rule_act;
	o.suppress = fib6_rule_suppressed;
	o.match = fib6_rule_matches;
	o.configure = fib6_rule_setup;
	o.delete_rule = fib6_rule_delete;
	o.compare = fib6_rule_same;
	o.fill = fib6_rule_fill;
	o.nlmsg_payload = fib6_rule_nlmsg_payload;
	o.flush_cache = fib6_rule_flush_cache;
	o.notify_group = FIB6_RULES_GROUP;
	return o;
}();

/* ---- Namespaces and start-up ---- */

static int fib6_rules_namespace_init(struct net_namespace *net)
{
	struct fib_rules_ops *ops = fib_rules_register(&fib6_rules_ops_template, net);
	int err;

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
	// Preference 0x7FFE is 32766, which leaves the numbers between the two default rules free for
	// configured ones.
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
	if (err) {
		fib_rules_unregister(ops);
		return err;
	}
	// Published only after both default rules are in place; a failure above unregisters the
	// operations and leaves this pointer untouched.
	net->ipv6.fib6_rules_ops = ops;
	net->ipv6.ip6_rules_need_dissect = 0;
	return 0;
}

static void fib6_rules_namespace_exit_batch(struct list_head *net_list)
{
	struct net_namespace *net;

	// The lock is taken once for the whole batch of dying namespaces instead of once for each,
	// with a chance to reschedule after every one.
	rtnl_lock();
	list_for_each_entry(net, net_list, exit_link) {
		fib_rules_unregister(net->ipv6.fib6_rules_ops);
		net->ipv6.fib6_rules_ops = nullptr;
		cond_resched();
	}
	rtnl_unlock();
}

static struct pernet_operations fib6_rules_net_ops = {
	.ops_link = LIST_HEAD_INIT(fib6_rules_net_ops.ops_link),
	.init = fib6_rules_namespace_init,
	.exit_batch = fib6_rules_namespace_exit_batch,
};

int fib6_rules_setup(void) { return register_pernet_subsys(&fib6_rules_net_ops); }

void fib6_rules_teardown(void) { unregister_pernet_subsys(&fib6_rules_net_ops); }
