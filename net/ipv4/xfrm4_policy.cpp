// The IPv4 policy operations: routes towards SA endpoints, the IPv4 fields
// of bundle entries, and the route operations those entries answer with.
// Each namespace gets its own copy of the operations, so its entry count
// and its collection threshold ("xfrm4_gc_thresh") are its own.
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <uapi/socket_numbers.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

struct xfrm4_net {
	struct dst_ops dst_ops;
	struct ctl_table_header *sysctl_hdr;
};
static unsigned int xfrm4_net_id;

struct dst_ops *xfrm4_net_dst_ops(const struct net_namespace *net)
{
	// Null until the namespace operations ran for the namespace.
	auto *xn = xfrm4_net_id ? (struct xfrm4_net *)net_generic_ptr(net, xfrm4_net_id) : nullptr;

	return xn ? &xn->dst_ops : nullptr;
}

int xfrm_l3mdev_of(struct net_namespace *net, int oif)
{
	struct net_device *dev;
	int ifindex = 0;

	if (!oif)
		return 0;
	rcu_read_lock();
	dev = dev_get_by_index_rcu(net, oif);
	if (dev)
		ifindex = l3mdev_master_ifindex_rcu(dev);
	rcu_read_unlock();
	return ifindex;
}

static struct dst_entry *__xfrm4_dst_lookup(struct flowi4 *fl4, const struct xfrm_dst_lookup_params *params)
{
	struct ipv4_route *rt;

	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = params->daddr->a4;
	fl4->flowi4_tos = (u8)params->tos;
	fl4->flowi4_l3mdev = xfrm_l3mdev_of(params->net, params->oif);
	fl4->flowi4_mark = params->mark;
	if (params->saddr)
		fl4->saddr = params->saddr->a4;
	fl4->flowi4_proto = params->ipproto;
	fl4->uli.ports.dport = params->uli.dport;
	fl4->uli.ports.sport = params->uli.sport;

	rt = ip_route_output_key(params->net, fl4);
	if (IS_ERR(rt))
		return (struct dst_entry *)ERR_CAST(rt);
	return &rt->dst;
}

static struct dst_entry *xfrm4_dst_lookup(const struct xfrm_dst_lookup_params *params)
{
	struct flowi4 fl4;

	return __xfrm4_dst_lookup(&fl4, params);
}

static int xfrm4_get_saddr(union xfrm_address *saddr, const struct xfrm_dst_lookup_params *params)
{
	struct dst_entry *dst;
	struct flowi4 fl4;

	dst = __xfrm4_dst_lookup(&fl4, params);
	if (IS_ERR(dst))
		return -EHOSTUNREACH;
	saddr->a4 = fl4.saddr;
	dst_release(dst);
	return 0;
}

static int xfrm4_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
	auto *rt = (const struct ipv4_route *)xdst->route;
	struct ipv4_route *x = &xdst->u.rt;

	x->rt_iif = fl->u.ip4.flowi4_iif;
	xdst->u.dst.dev = dev;
	netdev_ref_hold(dev);

	// Only what IPv4 output and ICMP read of the entry below.
	x->rt_is_input = rt->rt_is_input;
	x->rt_flags = rt->rt_flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST | IPV4_RT_LOCAL);
	x->rt_type = rt->rt_type;
	x->rt_uses_gateway = rt->rt_uses_gateway;
	x->rt_gw_family = rt->rt_gw_family;
	if (rt->rt_gw_family == AF_INET)
		x->rt_gw4 = rt->rt_gw4;
	else if (rt->rt_gw_family == AF_INET6)
		x->rt_gw6 = rt->rt_gw6;
	x->rt_pmtu = rt->rt_pmtu;
	x->rt_mtu_locked = rt->rt_mtu_locked;
	rt_add_uncached_list(x);
	return 0;
}

static void xfrm4_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu,
			      bool confirm_neigh)
{
	struct dst_entry *path = ((struct xfrm_dst *)dst)->route;

	path->ops->update_pmtu(path, sk, skb, mtu, confirm_neigh);
}

static void xfrm4_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *path = ((struct xfrm_dst *)dst)->route;

	path->ops->redirect(path, sk, skb);
}

static void xfrm4_dst_destroy(struct dst_entry *dst)
{
	auto *xdst = (struct xfrm_dst *)dst;

	dst_destroy_metrics_generic(dst);
	rt_del_uncached_list(&xdst->u.rt);
	xfrm_dst_destroy(xdst);
}

static struct dst_entry *xfrm4_make_blackhole(struct net_namespace *net, struct dst_entry *orig)
{
	struct ipv4_route *rt = ipv4_blackhole_route(net, (struct ipv4_route *)orig);

	return IS_ERR(rt) ? (struct dst_entry *)ERR_CAST(rt) : &rt->dst;
}

// The template; registration fills the bundle operations left empty here.
static struct dst_ops xfrm4_dst_ops_template = {
	.family = AF_INET,
	.gc_thresh = 32768,
	.gc = nullptr,
	.check = nullptr,
	.default_advmss = nullptr,
	.mtu = nullptr,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = xfrm4_dst_destroy,
	.ifdown = xfrm_dst_ifdown,
	.negative_advice = nullptr,
	.link_failure = nullptr,
	.update_pmtu = xfrm4_update_pmtu,
	.redirect = xfrm4_redirect,
	.local_out = ip_local_out_hook,
	.neigh_lookup = nullptr,
	.confirm_neigh = nullptr,
	.kmem_cachep = nullptr,
	.entries = 0,
};

static const struct xfrm_policy_afinfo xfrm4_policy_afinfo = {
	.dst_ops = &xfrm4_dst_ops_template,
	.dst_lookup = xfrm4_dst_lookup,
	.get_saddr = xfrm4_get_saddr,
	.fill_dst = xfrm4_fill_dst,
	.make_blackhole = xfrm4_make_blackhole,
};

static struct ctl_table xfrm4_policy_table[] = {
	{"xfrm4_gc_thresh", nullptr, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};

static int xfrm4_net_init(struct net_namespace *net)
{
	auto *xn = (struct xfrm4_net *)net_generic_ptr(net, xfrm4_net_id);
	struct ctl_table *table = xfrm4_policy_table;

	memcpy(&xn->dst_ops, &xfrm4_dst_ops_template, sizeof(xn->dst_ops));
	xn->dst_ops.entries = 0;

	// The first namespace keeps the static table; others point a copy at their own threshold.
	if (!net_eq(net, &init_net)) {
		table = (struct ctl_table *)kmemdup(xfrm4_policy_table, sizeof(xfrm4_policy_table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
	}
	table[0].data = &xn->dst_ops.gc_thresh;
	xn->sysctl_hdr = register_net_sysctl_sz(net, "net/ipv4", table, ARRAY_SIZE(xfrm4_policy_table) - 1);
	if (!xn->sysctl_hdr) {
		if (table != xfrm4_policy_table)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

static void xfrm4_net_exit(struct net_namespace *net)
{
	auto *xn = (struct xfrm4_net *)net_generic_ptr(net, xfrm4_net_id);
	const struct ctl_table *table;

	if (!xn->sysctl_hdr)
		return;
	table = xn->sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(xn->sysctl_hdr);
	xn->sysctl_hdr = nullptr;
	if (table != xfrm4_policy_table)
		kfree(table);
}

static struct pernet_operations xfrm4_net_ops = {
	.ops_link = LIST_HEAD_INIT(xfrm4_net_ops.ops_link),
	.init = xfrm4_net_init,
	.pre_exit = nullptr,
	.exit = xfrm4_net_exit,
	.exit_batch = nullptr,
	.rtnl_exit_batch = nullptr,
	.id = &xfrm4_net_id,
	.size = sizeof(struct xfrm4_net),
};

// IPv4 goes on without IPsec when any of these fails.
void xfrm4_init(void)
{
	xfrm4_state_init();
	(void)xfrm_policy_register_afinfo(&xfrm4_policy_afinfo, AF_INET);
	xfrm4_protocol_init();
	(void)register_pernet_subsys(&xfrm4_net_ops);
}
