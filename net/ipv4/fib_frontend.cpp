// The FIB front end: the namespace's tables by id, the lookup of the main
// and default tables, address types and the address a packet was sent
// to. The table hash is made when the first table is.
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <net/l3mdev.h>
#include <net/in_device.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/byteorder.h>

static struct hlist_head *fib_table_bucket(struct net_namespace *net, u32 id)
{
	return &net->ipv4.fib.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];
}

struct fib_table *fib_table_get(struct net_namespace *net, u32 id)
{
	struct fib_table *tb;

	if (id == 0)
		id = RT_TABLE_MAIN;
	if (!net->ipv4.fib.fib_table_hash)
		return nullptr;
	hlist_for_each_entry_rcu(tb, fib_table_bucket(net, id), tb_hlist) {
		if (tb->tb_id == id)
			return tb;
	}
	return nullptr;
}

struct fib_table *fib_new_table(struct net_namespace *net, u32 id)
{
	struct fib_table *tb, *alias = nullptr;

	if (id == 0)
		id = RT_TABLE_MAIN;
	tb = fib_table_get(net, id);
	if (tb)
		return tb;

	if (!net->ipv4.fib.fib_table_hash) {
		net->ipv4.fib.fib_table_hash =
			(struct hlist_head *)kzalloc(FIB_TABLE_HASHSZ * sizeof(struct hlist_head), GFP_KERNEL);
		if (!net->ipv4.fib.fib_table_hash)
			return nullptr;
		net->ipv4.fib.sysctl_fib_multipath_hash_fields = 7;
	}

	// Without custom rules the local table shares the main table's trie.
	if (id == RT_TABLE_LOCAL && !net->ipv4.fib.fib_has_custom_rules) {
		alias = fib_new_table(net, RT_TABLE_MAIN);
		if (!alias)
			return nullptr;
	}

	tb = fib_table_alloc(id, alias);
	if (!tb)
		return nullptr;

	switch (id) {
	case RT_TABLE_MAIN:
		WRITE_ONCE(net->ipv4.fib.fib_main, tb);
		break;
	case RT_TABLE_DEFAULT:
		WRITE_ONCE(net->ipv4.fib.fib_default, tb);
		break;
	default:
		break;
	}
	hlist_add_head_rcu(&tb->tb_hlist, fib_table_bucket(net, id));
	return tb;
}

int fib_lookup(struct net_namespace *net, const struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
	struct fib_table *tb;
	int err = -ENETUNREACH;

	flags |= FIB_LOOKUP_NOREF;
	rcu_read_lock();
	tb = READ_ONCE(net->ipv4.fib.fib_main);
	if (tb)
		err = fib_table_lookup(tb, flp, res, flags);
	if (err == -EAGAIN || !tb) {
		tb = READ_ONCE(net->ipv4.fib.fib_default);
		err = tb ? fib_table_lookup(tb, flp, res, flags) : -ENETUNREACH;
	}
	if (err == -EAGAIN)
		err = -ENETUNREACH;
	rcu_read_unlock();
	return err;
}

static unsigned int __inet_dev_addr_type(struct net_namespace *net, const struct net_device *dev, __be32 addr,
					 u32 tb_id)
{
	struct flowi4 fl4 = {};
	struct fib_result res;
	unsigned int ret = RTN_BROADCAST;
	struct fib_table *table;
	u32 a = ntohl(addr);

	if (a == 0 || a == 0xffffffffu)
		return RTN_BROADCAST;
	if ((a & 0xf0000000u) == 0xe0000000u)
		return RTN_MULTICAST;

	fl4.daddr = addr;
	rcu_read_lock();
	table = fib_table_get(net, tb_id);
	if (table) {
		ret = RTN_UNICAST;
		if (!fib_table_lookup(table, &fl4, &res, FIB_LOOKUP_NOREF)) {
			struct fib_nh_common *nhc = res.nhc;

			if (!dev || dev == nhc->nhc_dev)
				ret = res.type;
		}
	}
	rcu_read_unlock();
	return ret;
}

unsigned int inet_addr_type_table(struct net_namespace *net, __be32 addr, u32 tb_id)
{
	return __inet_dev_addr_type(net, nullptr, addr, tb_id);
}

unsigned int inet_addr_type(struct net_namespace *net, __be32 addr)
{
	return __inet_dev_addr_type(net, nullptr, addr, RT_TABLE_LOCAL);
}

unsigned int inet_addr_type_dev_table(struct net_namespace *net, const struct net_device *dev, __be32 addr)
{
	u32 rt_table = l3mdev_fib_table_rcu(dev);

	return __inet_dev_addr_type(net, nullptr, addr, rt_table ? rt_table : RT_TABLE_LOCAL);
}

__be32 fib_compute_spec_dst(struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);

	if (rt && (rt->rt_flags & IPV4_RT_LOCAL) && !(rt->rt_flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST)))
		return ipv4_hdr(skb)->daddr;
	// Answering needs an address of the device; none carries one yet.
	return 0;
}

// The routes of addresses: least forms until the FIB's event handling is
// built, which then keeps the local, broadcast and prefix routes of each address.
void fib_add_ifaddr(struct in_ifaddr *) {}
void fib_del_ifaddr(struct in_ifaddr *, struct in_ifaddr *) {}
void fib_modify_prefix_metric(struct in_ifaddr *, u32) {}

// Least reverse-path check until policy rules and realms join it: the
// source is looked up as a destination from this device; strict filtering
// wants the answer to leave by the receiving device, loose filtering any
// route at all. A source that is one of our own addresses is refused
// unless accept_local is on.
int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev,
			struct in_device *idev, u32 *itag)
{
	struct net_namespace *net = dev_net(dev);
	int rpf = IN_DEV_MAX_ALL(idev, IN4CONF_RP_FILTER);
	struct flowi4 fl4 = {};
	struct fib_result res;

	*itag = 0;
	fl4.flowi4_oif = 0;
	fl4.flowi4_iif = oif ? oif : 1; // the loopback device
	fl4.daddr = src;
	fl4.saddr = dst;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	if (IN_DEV_OR_ALL(idev, IN4CONF_SRC_VMARK))
		fl4.flowi4_mark = skb->mark;

	if (fib_lookup(net, &fl4, &res, 0))
		return rpf ? -EXDEV : 0;
	if (res.type == RTN_LOCAL && !IN_DEV_OR_ALL(idev, IN4CONF_ACCEPT_LOCAL))
		return -EINVAL;
	if (res.type != RTN_UNICAST && res.type != RTN_LOCAL)
		return rpf ? -EXDEV : 0;
	bool on_dev = res.nhc && res.nhc->nhc_dev == dev;
	if (on_dev)
		return res.nhc->nhc_scope >= RT_SCOPE_HOST ? 1 : 0;
	if (rpf == 1)
		return -EXDEV;
	return 0;
}
