// IPv6 route entries, so far what the routing tables need of them: the
// no-route FIB entry of every namespace, the release of a route's own next
// hop, the route message a dump or a change notification writes, and the
// start-up that brings the tables up.
#include <net/ip6_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/dst.h>
#include <net/nexthop.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/slab.h>
#include <zelvo/jiffies.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <net/sock.h>
#include <uapi/rtnetlink.h>

const struct fib6_info fib6_null_entry_template = {
	.refcnt = REFCOUNT_INIT(1),
	.metrics = (struct dst_metric_block *)&dst_default_metrics,
	.flags = RTF_REJECT | RTF_NONEXTHOP,
	.metric = 0xffffffff,
	.protocol = RTPROT_KERNEL,
	.type = RTN_UNREACHABLE,
};

void fib6_nh_release(struct fib6_nh *fib6_nh)
{
	// Exception tables and per-processor copies come with route entries.
	fib_nh_common_release(&fib6_nh->common);
}

/* Not multipath-weighted yet: every member keeps the weight it was given. */
void rt6_multipath_rebalance(struct fib6_info *) {}

/* No exception entries exist yet, so there is nothing to flush or age. */
void rt6_flush_exceptions(struct fib6_info *) {}
void rt6_age_exceptions(struct fib6_info *, struct fib6_gc_args *, unsigned long) {}

// The route message of a FIB entry: header, table, prefixes, metrics, priority and next hops.
static int rt6_fib_entry_fill(struct sk_buff *skb, struct fib6_info *rt, int type, u32 portid, u32 seq,
			      unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct rtmsg), (int)flags);
	u32 table = rt->table ? rt->table->id : 0;
	unsigned char nh_flags = 0;
	struct rtmsg *rtm;

	if (!nlh)
		return -EMSGSIZE;
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	memset(rtm, 0, sizeof(*rtm));
	rtm->rtm_family = AF_INET6;
	rtm->rtm_dst_len = (u8)rt->dst.plen;
	rtm->rtm_src_len = (u8)rt->src.plen;
	rtm->rtm_table = table < 256 ? (u8)table : RT_TABLE_COMPAT;
	rtm->rtm_type = rt->type;
	rtm->rtm_protocol = rt->protocol;
	if (nla_put_u32(skb, RTA_TABLE, table))
		goto fail;
	if (rt->dst.plen && nla_put(skb, RTA_DST, 16, &rt->dst.addr))
		goto fail;
	if (rt->src.plen && nla_put(skb, RTA_SRC, 16, &rt->src.addr))
		goto fail;
	if (rt->prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->prefsrc.addr))
		goto fail;
	if (rtnetlink_put_metrics(skb, rt->metrics->metrics) < 0)
		goto fail;
	if (nla_put_u32(skb, RTA_PRIORITY, rt->metric))
		goto fail;
	if (rt->nsiblings) {
		struct nlattr *mp = nla_open_plain_nest(skb, RTA_MULTIPATH);
		struct fib6_info *sibling;

		if (!mp)
			goto fail;
		if (fib_add_nexthop(skb, &rt->fib6_nh->common, rt->fib6_nh->common.nhc_weight, AF_INET6, 0) < 0)
			goto fail;
		list_for_each_entry(sibling, &rt->siblings, siblings)
			if (fib_add_nexthop(skb, &sibling->fib6_nh->common, sibling->fib6_nh->common.nhc_weight,
					    AF_INET6, 0) < 0)
				goto fail;
		nla_close_nest(skb, mp);
	} else if (rt->nh) {
		if (nla_put_u32(skb, RTA_NH_ID, rt->nh->id))
			goto fail;
	} else {
		if (fib_nexthop_info(skb, &rt->fib6_nh->common, AF_INET6, &nh_flags, false) < 0)
			goto fail;
		rtm->rtm_flags |= nh_flags;
	}
	if (rt->offload)
		rtm->rtm_flags |= RTM_F_OFFLOAD;
	if (rt->trap)
		rtm->rtm_flags |= RTM_F_TRAP;
	if (rt->offload_failed)
		rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;
	if (nla_put_u8(skb, RTA_PREF, (u8)((rt->flags >> 27) & 3)))
		goto fail;
	nlmsg_end(skb, nlh);
	return 0;

fail:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int rt6_dump_route(struct fib6_info *rt, void *p_arg, unsigned int skip)
{
	struct fib6_route_dump_state *arg = (struct fib6_route_dump_state *)p_arg;
	const struct fib_dump_filter *filter = &arg->filter;
	unsigned int flags = NLM_F_MULTI_MSG;

	if (rt == arg->net->ipv6.fib6_null_entry)
		return -1;
	if ((filter->flags & RTM_F_PREFIX) && !(rt->flags & RTF_PREFIX_RT))
		return -1;
	if (filter->filter_set) {
		if ((filter->rt_type && rt->type != filter->rt_type) ||
		    (filter->dev && (rt->nh || rt->fib6_nh->common.nhc_dev != filter->dev)) ||
		    (filter->protocol && rt->protocol != filter->protocol))
			return -1;
	}
	if (filter->filter_set || !filter->dump_routes || !filter->dump_exceptions)
		flags |= NLM_F_DUMP_FILTERED;
	if (filter->dump_routes) {
		if (skip) {
			skip--;
		} else if (rt6_fib_entry_fill(arg->skb, rt, RTM_NEWROUTE, NL_CB(arg->cb->request).portid,
					      arg->cb->request_hdr->nlmsg_seq, flags) < 0) {
			// Retried in the next part of the dump.
			return 0;
		}
	}
	// Exception entries come with route entries: the route is complete.
	return -1;
}

static size_t rt6_message_size(const struct fib6_info *rt)
{
	// Header, four addresses, table/input/output/priority, metrics, cache information, a name, preference.
	size_t size = 324;

	if (rt->nsiblings)
		size += 8 + 32 * (rt->nsiblings + 1);
	else if (rt->nh)
		size += 8;
	return NLMSG_ALIGN(sizeof(struct nlmsghdr)) + size;
}

void inet6_rt_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags)
{
	struct net_namespace *net = info->nl_net;
	u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	struct sk_buff *skb = nlmsg_new(rt6_message_size(rt), GFP_ATOMIC);
	int err;

	if (!skb) {
		rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, -ENOBUFS);
		return;
	}
	err = rt6_fib_entry_fill(skb, rt, event, info->portid, seq, nlm_flags);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
		return;
	}
	rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, GFP_ATOMIC);
}

/* ---- The namespace's route state and the start-up ---- */

static int rt6_net_setup(struct net_namespace *net)
{
	struct fib6_info *null = fib6_info_alloc(GFP_KERNEL, true);

	if (!null)
		return -ENOMEM;
	memcpy(null, &fib6_null_entry_template, sizeof(*null));
	INIT_LIST_HEAD(&null->siblings);
	net->ipv6.fib6_null_entry = null;
	atomic_set(&net->ipv6.fib6_sernum, 1);
	net->ipv6.fib6_routes_require_src = 0;
	net->ipv6.gc_interval = 30 * HZ;
	return 0;
}

static void rt6_net_teardown(struct net_namespace *net)
{
	kfree(net->ipv6.fib6_null_entry);
	net->ipv6.fib6_null_entry = nullptr;
}

static struct pernet_operations rt6_net_ops = {
	.init = rt6_net_setup,
	.exit = rt6_net_teardown,
};

int ipv6_route_setup(void)
{
	int ret = register_pernet_subsys(&rt6_net_ops);

	if (ret)
		return ret;
	ret = fib6_setup();
	if (ret)
		unregister_pernet_subsys(&rt6_net_ops);
	return ret;
}
