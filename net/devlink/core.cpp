/*
 * Devlink instances: the table that numbers them, their allocation,
 * references, lock and registration with the notifications that announce
 * an instance and its objects, their free a grace period after the last
 * reference, the return of instances from a dying namespace, and the
 * start-up of the whole devlink layer.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <net/net_namespace.h>

// An instance enters this table at allocation, gains the registered mark in devl_register, loses
// it in devl_unregister and leaves the table in devlink_free. Lookups go by the mark, so an
// instance that is still being set up or taken down is not found although its index is taken.
DEFINE_XARRAY_FLAGS(devlinks, XA_FLAGS_ALLOC);
u32 devlink_index_cursor;

void *devlink_priv(struct devlink *devlink) { return (char *)devlink + DEVLINK_PRIV_OFFSET; }

// Inverse of devlink_priv: both sit in one allocation at a fixed distance, so the pointer must be
// exactly the one devlink_priv gave.
struct devlink *priv_to_devlink(void *priv) { return (struct devlink *)((char *)priv - DEVLINK_PRIV_OFFSET); }

struct device *devlink_to_dev(const struct devlink *devlink) { return devlink->dev; }

struct net_namespace *devlink_net(const struct devlink *devlink) { return READ_ONCE(devlink->net); }

void devl_lock(struct devlink *devlink) { mutex_lock(&devlink->lock); }

int devl_trylock(struct devlink *devlink) { return mutex_trylock(&devlink->lock); }

void devl_unlock(struct devlink *devlink) { mutex_unlock(&devlink->lock); }

/* ---- References ---- */

struct devlink *devlink_get_unless_zero(struct devlink *devlink)
{
	// A count of 0 means the free is already scheduled, and such a record must not be revived.
	return refcount_inc_not_zero(&devlink->refcount) ? devlink : nullptr;
}

static void devlink_release(struct work_struct *work)
{
	struct devlink *devlink = container_of(container_of(work, struct rcu_work, work), struct devlink, rwork);

	// The namespace record is held until here because lookups may compare devlink->net right up to
	// the end of the grace period.
	net_passive_dec(devlink->net);
	kfree(devlink);
}

void devlink_put(struct devlink *devlink)
{
	// Lookups that met the record before its index was erased may still read it.
	if (refcount_dec_and_test(&devlink->refcount))
		queue_rcu_work(system_wq, &devlink->rwork);
}

struct devlink *devlinks_find_get(struct net_namespace *net, unsigned long *indexp)
{
	struct devlink *devlink;

	// Keeps each record readable between finding it in the table and taking its reference.
	rcu_read_lock();
	for (devlink = (struct devlink *)xa_find(&devlinks, indexp, ULONG_MAX, DEVLINK_REGISTERED); devlink;
	     devlink = (struct devlink *)xa_find_after(&devlinks, indexp, ULONG_MAX, DEVLINK_REGISTERED)) {
		if (!devlink_get_unless_zero(devlink))
			continue;
		if (net_eq(devlink_net(devlink), net))
			break;
		// Belongs to another namespace, so the reference taken for the comparison is returned
		// before moving on.
		devlink_put(devlink);
	}
	rcu_read_unlock();
	return devlink;
}

bool devlink_test_registered(struct devlink *devlink)
{
	return xa_get_mark(&devlinks, devlink->index, DEVLINK_REGISTERED);
}

/* ---- Allocation and free ---- */

struct devlink *devlink_alloc_ns(const struct devlink_ops *ops, size_t priv_size, struct net_namespace *net,
				 struct device *dev)
{
	struct devlink *devlink;
	int err;

	// Both are read at once (the reload check, every handle): refuse rather than go on with null.
	if (WARN_ON(!ops || !dev))
		return nullptr;
	if (!devlink_reload_config_valid(ops))
		return nullptr;
	// One zeroed block holds the record and the driver's area behind it; a single kfree releases
	// both.
	devlink = (struct devlink *)kzalloc(DEVLINK_PRIV_OFFSET + priv_size, GFP_KERNEL);
	if (!devlink)
		return nullptr;
	// Cyclic numbering avoids handing out a just-freed index again at once. The call returns 1
	// when the numbers wrap around, which is success, hence the test for negative values only.
	err = xa_alloc_cyclic(&devlinks, &devlink->index, devlink, xa_limit_31b, &devlink_index_cursor, GFP_KERNEL);
	if (err < 0) {
		kfree(devlink);
		return nullptr;
	}
	devlink->dev = dev;
	devlink->ops = ops;
	net_passive_inc(net);
	devlink->net = net;
	xa_init_flags(&devlink->ports, XA_FLAGS_ALLOC);
	xa_init_flags(&devlink->params, XA_FLAGS_ALLOC);
	xa_init_flags(&devlink->snapshot_ids, XA_FLAGS_ALLOC);
	INIT_LIST_HEAD(&devlink->rate_list);
	INIT_LIST_HEAD(&devlink->sb_list);
	INIT_LIST_HEAD(&devlink->dpipe_table_list);
	INIT_LIST_HEAD(&devlink->resource_list);
	INIT_LIST_HEAD(&devlink->region_list);
	INIT_LIST_HEAD(&devlink->reporter_list);
	INIT_LIST_HEAD(&devlink->trap_list);
	INIT_LIST_HEAD(&devlink->trap_group_list);
	INIT_LIST_HEAD(&devlink->trap_policer_list);
	INIT_LIST_HEAD(&devlink->linecard_list);
	INIT_WORK(&devlink->rwork.work, devlink_release);
	__mutex_init(&devlink->lock, "&devlink->lock", nullptr);
	// The owner's reference, which devlink_free gives up.
	refcount_set(&devlink->refcount, 1);
	return devlink;
}

void devlink_free(struct devlink *devlink)
{
	// These checks only warn; the free goes ahead regardless.
	WARN_ON_ONCE(devlink_test_registered(devlink));
	// The objects belong to the driver, which should have taken them all back.
	WARN_ON(!list_empty(&devlink->trap_policer_list));
	WARN_ON(!list_empty(&devlink->trap_group_list));
	WARN_ON(!list_empty(&devlink->trap_list));
	WARN_ON(!list_empty(&devlink->reporter_list));
	WARN_ON(!list_empty(&devlink->region_list));
	WARN_ON(!list_empty(&devlink->resource_list));
	WARN_ON(!list_empty(&devlink->dpipe_table_list));
	WARN_ON(!list_empty(&devlink->sb_list));
	WARN_ON(!list_empty(&devlink->rate_list));
	WARN_ON(!list_empty(&devlink->linecard_list));
	WARN_ON(!xa_empty(&devlink->ports));
	xa_destroy(&devlink->snapshot_ids);
	xa_destroy(&devlink->params);
	xa_destroy(&devlink->ports);
	// Erased before the owner's reference goes, so no new lookup can find the record while the
	// last holders finish.
	xa_erase(&devlinks, devlink->index);
	devlink_put(devlink);
}

/* ---- Registration ---- */

void devlink_replay_new(struct devlink *devlink)
{
	// The instance comes first and objects follow those they refer to: policers before groups,
	// groups before traps. A listener thus knows each object before another names it.
	devlink_instance_announce(devlink, DL_CMD_NEW);
	devlink_linecards_announce_all(devlink, true);
	devlink_ports_announce_all(devlink, true);
	devlink_trap_policers_announce_all(devlink, true);
	devlink_trap_groups_announce_all(devlink, true);
	devlink_traps_announce_all(devlink, true);
	devlink_rates_announce_all(devlink, true);
	devlink_regions_announce_all(devlink, true);
	devlink_params_announce_all(devlink, true);
}

void devlink_replay_del(struct devlink *devlink)
{
	// The exact reverse of devlink_replay_new, so that nothing is announced as gone while a
	// listener still knows an object that refers to it.
	devlink_params_announce_all(devlink, false);
	devlink_regions_announce_all(devlink, false);
	devlink_rates_announce_all(devlink, false);
	devlink_traps_announce_all(devlink, false);
	devlink_trap_groups_announce_all(devlink, false);
	devlink_trap_policers_announce_all(devlink, false);
	devlink_ports_announce_all(devlink, false);
	devlink_linecards_announce_all(devlink, false);
	devlink_instance_announce(devlink, DL_CMD_DEL);
}

int devl_register(struct devlink *devlink)
{
	WARN_ON_ONCE(devlink_test_registered(devlink));
	// Set before the announcements because the objects' notifications are sent only while the
	// instance is registered.
	xa_set_mark(&devlinks, devlink->index, DEVLINK_REGISTERED);
	devlink_replay_new(devlink);
	return 0;
}

int devlink_register(struct devlink *devlink)
{
	// The devl_ variants expect the instance lock to be held already; this one takes it for
	// callers that do not have it.
	devl_lock(devlink);
	int err = devl_register(devlink);
	devl_unlock(devlink);
	return err;
}

void devl_unregister(struct devlink *devlink)
{
	WARN_ON_ONCE(!devlink_test_registered(devlink));
	// Sent while the mark still stands, so that the objects' senders let their messages out.
	devlink_replay_del(devlink);
	xa_clear_mark(&devlinks, devlink->index, DEVLINK_REGISTERED);
}

void devlink_unregister(struct devlink *devlink)
{
	devl_lock(devlink);
	devl_unregister(devlink);
	devl_unlock(devlink);
}

/* ---- Dying namespaces ---- */

/* Instances that can reload go back to the initial namespace; the others stay. */
static void devlink_pernet_pre_exit(struct net_namespace *net)
{
	struct devlink *devlink;
	unsigned long index = 0;
	u32 actions_performed;

	// The lookup leaves index at the instance found, so the increment moves past it. With
	// instances 2 and 5, the search starts at 0, then 3, then 6, where it ends.
	for (; (devlink = devlinks_find_get(net, &index)); index++) {
		int err = 0;

		devl_lock(devlink);
		// Tested again under the lock, since the instance may have been unregistered after the
		// lookup.
		if (devlink_test_registered(devlink) && devlink_reload_supported(devlink->ops))
			err = devlink_reload_run(devlink, &init_net, DL_RELOAD_ACTION_DRIVER_REINIT, DL_RELOAD_LIMIT_UNSPEC,
						 &actions_performed, nullptr);
		devl_unlock(devlink);
		devlink_put(devlink);
		// A driver that does not support the reload is no cause for a warning; other errors are
		// reported and the walk goes on.
		if (err && err != -EOPNOTSUPP)
			pr_warn("Failed to reload devlink instance into init_net\n");
	}
}

static struct pernet_operations devlink_pernet_ops = {
	.pre_exit = devlink_pernet_pre_exit,
};

/* ---- Start-up ---- */

int devlink_start(void)
{
	// Each step that fails undoes the earlier ones in reverse order, so a failed start leaves
	// nothing registered.
	int err = register_pernet_subsys(&devlink_pernet_ops);

	if (err)
		goto out;
	err = genl_register_family(&devlink_family);
	if (err)
		goto out_pernet;
	err = register_netdevice_notifier(&devlink_port_netdevice_nb);
	if (!err)
		return 0;
	genl_unregister_family(&devlink_family);
out_pernet:
	unregister_pernet_subsys(&devlink_pernet_ops);
out:
	WARN_ON(err);
	return err;
}
// After the ethtool family: devlink sorts before it in link order.
subsys_initcall_sync(devlink_start);
