// IPv6 policy rules. Until rules can be configured a namespace has none,
// and every lookup tries the local table, then the main table.
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/net_namespace.h>
#include <zelvo/errno.h>

static void rt6_result_release(struct rt6_info *rt, int flags)
{
	if (!(flags & RT6_LOOKUP_F_DST_NOREF))
		dst_release(&rt->dst);
}

struct rt6_info *ip6_rules_route_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct sk_buff *skb,
					int flags, rt6_table_lookup_t lookup)
{
	struct rt6_info *noroute = net->ipv6.ip6_entry_noroute;
	struct rt6_info *rt;

	rt = lookup(net, net->ipv6.fib6_local_table, fl6, skb, flags);
	// A throw route hands the lookup on to the next table.
	if (rt != noroute && rt->dst.error != -EAGAIN)
		return rt;
	rt6_result_release(rt, flags);
	rt = lookup(net, net->ipv6.fib6_main_table, fl6, skb, flags);
	if (rt->dst.error != -EAGAIN)
		return rt;
	rt6_result_release(rt, flags);
	if (!(flags & RT6_LOOKUP_F_DST_NOREF))
		WARN_ON(!dst_hold_live(&noroute->dst));
	return noroute;
}

int ip6_rules_fib_lookup(struct net_namespace *net, struct flowi6 *fl6, struct fib6_lookup_result *res, int flags)
{
	int err = fib6_table_select(net, net->ipv6.fib6_local_table, fl6->common.oif, fl6, res, flags);

	if (err || res->f6i != net->ipv6.fib6_null_entry)
		return err;
	return fib6_table_select(net, net->ipv6.fib6_main_table, fl6->common.oif, fl6, res, flags);
}
