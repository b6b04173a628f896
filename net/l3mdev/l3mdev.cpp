// Layer-3 master devices: a master (a device that owns a routing table)
// gathers its slaves into one routing domain; these lookups name the
// domain's master and table for a device or a flow.
#include <net/l3mdev.h>
#include <net/flow.h>
#include <net/fib_rules.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/spinlock.h>
#include <zelvo/errno.h>

// Answers which master and FIB table govern a device, an index or a flow, by following
// upper-device links under RCU and calling the master's l3_master_ops. For policy routing,
// l3mdev_update_flow first records the master in the flow, and l3mdev_rule_match then turns that
// record into a table. The reverse question, from table to master index, goes to a registered
// callback whose slot the spinlock guards.
static DEFINE_SPINLOCK(l3mdev_lock);
static l3mdev_lookup_by_table_id_t l3mdev_lookup_handlers[__L3MDEV_TYPE_MAX];

static bool l3mdev_type_valid(enum l3mdev_type type) { return type == L3MDEV_TYPE_ROUTE_DOMAIN; }

// Gives the slot to the first caller; a second gets -EBUSY, even with the same function, until the
// first is unregistered.
int l3mdev_table_lookup_register(enum l3mdev_type type, l3mdev_lookup_by_table_id_t fn)
{
	int err = 0;

	if (!l3mdev_type_valid(type))
		return -EINVAL;
	spin_lock(&l3mdev_lock);
	if (l3mdev_lookup_handlers[type])
		err = -EBUSY;
	else
		l3mdev_lookup_handlers[type] = fn;
	spin_unlock(&l3mdev_lock);
	return err;
}

void l3mdev_table_lookup_unregister(enum l3mdev_type type, l3mdev_lookup_by_table_id_t fn)
{
	if (!l3mdev_type_valid(type))
		return;
	spin_lock(&l3mdev_lock);
	// Clears the slot only for the function that holds it, so a caller whose registration failed
	// cannot remove another's.
	if (l3mdev_lookup_handlers[type] == fn)
		l3mdev_lookup_handlers[type] = nullptr;
	spin_unlock(&l3mdev_lock);
}

int l3mdev_ifindex_lookup_by_table_id(enum l3mdev_type type, struct net_namespace *net, u32 table_id)
{
	int ifindex = -EINVAL;

	if (!l3mdev_type_valid(type))
		return -EINVAL;
	// The lock stays held across the callback, so unregistering waits for a running call. The
	// callback must therefore not sleep, nor register or unregister handlers itself.
	spin_lock(&l3mdev_lock);
	l3mdev_lookup_by_table_id_t fn = l3mdev_lookup_handlers[type];
	if (fn)
		ifindex = fn(net, table_id);
	spin_unlock(&l3mdev_lock);
	return ifindex;
}

// The master of the device's domain: itself, or for a slave its master.
static struct net_device *l3mdev_domain_master(const struct net_device *dev)
{
	struct net_device *d = (struct net_device *)dev;

	if (!d)
		return nullptr;
	if (netif_is_l3_slave(d))
		d = netdev_master_upper_dev_get_rcu(d);
	return d && netif_is_l3_master(d) ? d : nullptr;
}

int l3mdev_master_ifindex_rcu(const struct net_device *dev)
{
	struct net_device *master = l3mdev_domain_master(dev);
	return master ? master->ifindex : 0;
}

// Climbs as many levels as needed, where l3mdev_domain_master takes one step: for a port of a
// bridge that is itself a slave, this still finds the master.
int l3mdev_master_upper_ifindex_by_index_rcu(struct net_namespace *net, int ifindex)
{
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);

	while (dev && !netif_is_l3_master(dev))
		dev = netdev_master_upper_dev_get_rcu(dev);
	return dev ? dev->ifindex : 0;
}

u32 l3mdev_fib_table_rcu(const struct net_device *dev)
{
	struct net_device *master = l3mdev_domain_master(dev);

	if (master && master->l3_master_ops->fib_table)
		return master->l3_master_ops->fib_table(master);
	return 0;
}

u32 l3mdev_fib_table_by_index(struct net_namespace *net, int ifindex)
{
	u32 tb_id = 0;

	if (!ifindex)
		return 0;
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		tb_id = l3mdev_fib_table_rcu(dev);
	rcu_read_unlock();
	return tb_id;
}

struct dst_entry *l3mdev_link_scope_lookup(struct net_namespace *net, struct flowi6 *fl6)
{
	struct dst_entry *dst = nullptr;

	if (!fl6->common.oif)
		return nullptr;
	rcu_read_lock();
	struct net_device *master = l3mdev_domain_master(dev_get_by_index_rcu(net, fl6->common.oif));
	if (master && master->l3_master_ops->link_scope_lookup)
		dst = master->l3_master_ops->link_scope_lookup(master, fl6);
	rcu_read_unlock();
	return dst;
}

void l3mdev_update_flow(struct net_namespace *net, struct flowi_common *fl)
{
	struct net_device *dev;

	rcu_read_lock();
	if (fl->oif) {
		dev = dev_get_by_index_rcu(net, fl->oif);
		if (dev) {
			// The master is noted before oif is cleared below. With slave 5 under master 9, oif 5
			// gives l3_master 9 and keeps oif 5; oif 9 gives l3_master 9 and oif 0. A master
			// already set stays.
			if (!fl->l3_master)
				fl->l3_master = l3mdev_master_ifindex_rcu(dev);
			// The master's table directs the lookup, not a match on the interface.
			if (netif_is_l3_master(dev))
				fl->oif = 0;
			goto out;
		}
	}
	// Index 1 is the loopback device, which belongs to no domain.
	if (fl->iif > 1 && !fl->l3_master) {
		dev = dev_get_by_index_rcu(net, fl->iif);
		if (dev)
			fl->l3_master = l3mdev_master_ifindex_rcu(dev);
	}
out:
	rcu_read_unlock();
}

// Returns 1 with arg->table filled on a match, otherwise 0 with arg->table untouched.
int l3mdev_rule_match(struct net_namespace *net, struct flowi_common *fl, struct rule_lookup_arg *arg)
{
	int rc = 0;

	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, fl->l3_master);
	if (dev && netif_is_l3_master(dev) && dev->l3_master_ops->fib_table) {
		arg->table = dev->l3_master_ops->fib_table(dev);
		rc = 1;
	}
	rcu_read_unlock();
	return rc;
}
