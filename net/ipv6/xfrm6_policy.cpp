// The IPv6 policy operations: routes towards SA endpoints, the IPv6 fields
// of bundle entries, the route operations those entries answer with (one
// copy per namespace, with "xfrm6_gc_thresh"), and IPv6's IPsec start-up.
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <uapi/socket_numbers.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

struct xfrm6_net {
	struct dst_ops dst_ops;
	struct ctl_table_header *sysctl_hdr;
};
static unsigned int xfrm6_net_id;

struct dst_ops *xfrm6_net_dst_ops(const struct net_namespace *net)
{
	auto *xn = xfrm6_net_id ? (struct xfrm6_net *)net_generic_ptr(net, xfrm6_net_id) : nullptr;

	return xn ? &xn->dst_ops : nullptr;
}

static struct dst_entry *xfrm6_dst_lookup(const struct xfrm_dst_lookup_params *params)
{
	struct dst_entry *dst;
	struct flowi6 fl6;
	int err;

	// The TOS has no meaning for an IPv6 route.
	memset(&fl6, 0, sizeof(fl6));
	fl6.common.l3_master = xfrm_l3mdev_of(params->net, params->oif);
	fl6.common.mark = params->mark;
	fl6.daddr = params->daddr->in6;
	if (params->saddr)
		fl6.saddr = params->saddr->in6;
	fl6.common.proto = params->ipproto;
	fl6.dport = params->uli.dport;
	fl6.sport = params->uli.sport;

	dst = &ip6_route_output_flags(params->net, nullptr, &fl6, 0)->dst;
	err = dst->error;
	if (err) {
		dst_release(dst);
		return (struct dst_entry *)ERR_PTR(err);
	}
	return dst;
}

static int xfrm6_get_saddr(union xfrm_address *saddr, const struct xfrm_dst_lookup_params *params)
{
	struct dst_entry *dst;
	struct net_device *dev;
	struct inet6_dev *idev;

	dst = xfrm6_dst_lookup(params);
	if (IS_ERR(dst))
		return -EHOSTUNREACH;
	idev = ((struct rt6_info *)dst)->rt6i_idev;
	if (!idev) {
		dst_release(dst);
		return -EHOSTUNREACH;
	}
	dev = idev->dev;
	(void)ipv6_dev_get_saddr(dev_net(dev), dev, &params->daddr->in6, 0, &saddr->in6);
	dst_release(dst);
	return 0;
}

static int xfrm6_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *)
{
	auto *rt = (const struct rt6_info *)xdst->route;
	struct rt6_info *x = &xdst->u.rt6;

	xdst->u.dst.dev = dev;
	netdev_ref_hold(dev);
	x->rt6i_idev = __in6_dev_get(dev);
	if (!x->rt6i_idev) {
		netdev_ref_put(dev);
		return -ENODEV;
	}
	in6_dev_hold(x->rt6i_idev);

	x->route_flags = rt->route_flags & (RTF_ANYCAST | RTF_LOCAL);
	x->sernum = rt->sernum;
	x->gateway_addr = rt->gateway_addr;
	x->dst_key = rt->dst_key;
	x->src_key = rt->src_key;
	rt6_uncached_link(x);
	return 0;
}

static void xfrm6_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu,
			      bool confirm_neigh)
{
	struct dst_entry *path = ((struct xfrm_dst *)dst)->route;

	path->ops->update_pmtu(path, sk, skb, mtu, confirm_neigh);
}

static void xfrm6_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *path = ((struct xfrm_dst *)dst)->route;

	path->ops->redirect(path, sk, skb);
}

static void xfrm6_dst_destroy(struct dst_entry *dst)
{
	auto *xdst = (struct xfrm_dst *)dst;

	dst_destroy_metrics_generic(dst);
	rt6_uncached_unlink(&xdst->u.rt6);
	if (xdst->u.rt6.rt6i_idev) {
		in6_dev_put(xdst->u.rt6.rt6i_idev);
		xdst->u.rt6.rt6i_idev = nullptr;
	}
	xfrm_dst_destroy(xdst);
}

// The entries of a bundle that hold the device's IPv6 record move to the
// loopback device's, so that the device's record can go.
static void xfrm6_dst_ifdown(struct dst_entry *dst, struct net_device *dev)
{
	auto *xdst = (struct xfrm_dst *)dst;

	if (xdst->u.rt6.rt6i_idev && xdst->u.rt6.rt6i_idev->dev == dev) {
		struct net_device *lo = dev_net(dev)->loopback;
		struct inet6_dev *loopback_idev = lo ? __in6_dev_get(lo) : nullptr;

		if (loopback_idev) {
			in6_dev_hold(loopback_idev);
			do {
				in6_dev_put(xdst->u.rt6.rt6i_idev);
				xdst->u.rt6.rt6i_idev = loopback_idev;
				in6_dev_hold(loopback_idev);
				xdst = (struct xfrm_dst *)xfrm_dst_child(&xdst->u.dst);
			} while (xdst && xdst->u.dst.xfrm_state);
			in6_dev_put(loopback_idev);
		}
	}
	xfrm_dst_ifdown(dst, dev);
}

static struct dst_ops xfrm6_dst_ops_template = {
	.family = AF_INET6,
	.gc_thresh = 32768,
	.gc = nullptr,
	.check = nullptr,
	.default_advmss = nullptr,
	.mtu = nullptr,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = xfrm6_dst_destroy,
	.ifdown = xfrm6_dst_ifdown,
	.negative_advice = nullptr,
	.link_failure = nullptr,
	.update_pmtu = xfrm6_update_pmtu,
	.redirect = xfrm6_redirect,
	.local_out = __ip6_local_out,
	.neigh_lookup = nullptr,
	.confirm_neigh = nullptr,
	.kmem_cachep = nullptr,
	.entries = 0,
};

static const struct xfrm_policy_afinfo xfrm6_policy_afinfo = {
	.dst_ops = &xfrm6_dst_ops_template,
	.dst_lookup = xfrm6_dst_lookup,
	.get_saddr = xfrm6_get_saddr,
	.fill_dst = xfrm6_fill_dst,
	.make_blackhole = ip6_blackhole_copy,
};

static struct ctl_table xfrm6_policy_table[] = {
	{"xfrm6_gc_thresh", nullptr, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};

static int xfrm6_net_init(struct net_namespace *net)
{
	auto *xn = (struct xfrm6_net *)net_generic_ptr(net, xfrm6_net_id);
	struct ctl_table *table = xfrm6_policy_table;

	memcpy(&xn->dst_ops, &xfrm6_dst_ops_template, sizeof(xn->dst_ops));
	xn->dst_ops.entries = 0;

	if (!net_eq(net, &init_net)) {
		table = (struct ctl_table *)kmemdup(xfrm6_policy_table, sizeof(xfrm6_policy_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
	}
	table[0].data = &xn->dst_ops.gc_thresh;
	xn->sysctl_hdr = register_net_sysctl_sz(net, "net/ipv6", table, ARRAY_SIZE(xfrm6_policy_table) - 1);
	if (!xn->sysctl_hdr) {
		if (table != xfrm6_policy_table)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

static void xfrm6_net_exit(struct net_namespace *net)
{
	auto *xn = (struct xfrm6_net *)net_generic_ptr(net, xfrm6_net_id);
	const struct ctl_table *table;

	if (!xn->sysctl_hdr)
		return;
	table = xn->sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(xn->sysctl_hdr);
	xn->sysctl_hdr = nullptr;
	if (table != xfrm6_policy_table)
		kfree(table);
}

static struct pernet_operations xfrm6_net_ops = {
	.ops_link = LIST_HEAD_INIT(xfrm6_net_ops.ops_link),
	.init = xfrm6_net_init,
	.pre_exit = nullptr,
	.exit = xfrm6_net_exit,
	.exit_batch = nullptr,
	.rtnl_exit_batch = nullptr,
	.id = &xfrm6_net_id,
	.size = sizeof(struct xfrm6_net),
};

int xfrm6_setup(void)
{
	int ret;

	ret = xfrm_policy_register_afinfo(&xfrm6_policy_afinfo, AF_INET6);
	if (ret)
		return ret;
	ret = xfrm6_state_init();
	if (ret)
		goto out_policy;
	ret = xfrm6_protocol_init();
	if (ret)
		goto out_state;
	ret = register_pernet_subsys(&xfrm6_net_ops);
	if (ret)
		goto out_protocol;
	return 0;

out_protocol:
	xfrm6_protocol_fini();
out_state:
	xfrm6_state_fini();
out_policy:
	xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
	return ret;
}

void xfrm6_fini(void)
{
	unregister_pernet_subsys(&xfrm6_net_ops);
	xfrm6_protocol_fini();
	xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
	xfrm6_state_fini();
}
