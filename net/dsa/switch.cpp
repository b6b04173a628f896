// The cross-chip notifier: every set-up switch of a tree listens on the
// tree's event chain and applies the part of a change that concerns it.
// Ports that several users share (CPU ports, DSA links and LAGs) keep
// reference-counted lists, so that an address or VLAN reaches the hardware
// once and leaves it with its last user.
#include "dsa_priv.h"

#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// The raw chain does no locking of its own, so callers must keep notifications apart from
// registration. Switches are called in turn until one reports an error, which comes back here as a
// negative errno. Switches called before the failing one keep what they applied, so undoing it is
// up to the caller.
int dsa_tree_notify(struct dsa_switch_tree *dst, unsigned long e, void *v)
{
	int err = raw_notifier_call_chain(&dst->event_chain, e, v);
	return notifier_to_errno(err);
}

// Trees are notified in list order and the first error ends the walk. Earlier trees have handled
// the event by then, and later ones do not see it.
int dsa_broadcast(unsigned long e, void *v)
{
	struct dsa_switch_tree *dst;

	list_for_each_entry (dst, &dsa_tree_list, list) {
		int err = dsa_tree_notify(dst, e, v);
		if (err)
			return err;
	}
	return 0;
}

// Routing.

unsigned int dsa_routing_port(struct dsa_switch *ds, int device)
{
	struct dsa_link *dl;

	// The search needs a link entry whose near end is on this switch and whose far end is on the
	// wanted switch; it does not work out a path hop by hop. If several links lead there, the
	// first in the list wins.
	list_for_each_entry (dl, &ds->dst->links, list)
		if (dl->dp->ds == ds && dl->link_dp->ds->index == (unsigned int)device)
			return dl->dp->index;
	// This value means no route. On a switch with ports 0 to 6 it returns 7, which matches no port
	// index, so callers must be ready for it.
	return ds->num_ports;
}

// Gives the port itself when the target is on this switch, otherwise the local link leading to the
// target's switch. For port 3 of switch 1, switch 1 gets 3, while switch 0 gets the index of its
// link to switch 1.
unsigned int dsa_towards_port(struct dsa_switch *ds, int device, int port)
{
	if ((unsigned int)device == ds->index)
		return (unsigned int)port;
	return dsa_routing_port(ds, device);
}

unsigned int dsa_upstream_port(struct dsa_switch *ds, int port)
{
	const struct dsa_port *dp = dsa_to_port(ds, port);
	const struct dsa_port *cpu_dp = dp ? dp->cpu_dp : nullptr;

	// A port without an assigned CPU port counts as its own upstream port, so
	// dsa_is_upstream_port() answers true for it as long as it is in use.
	if (!cpu_dp)
		return (unsigned int)port;
	return dsa_towards_port(ds, (int)cpu_dp->ds->index, (int)cpu_dp->index);
}

bool dsa_is_upstream_port(struct dsa_switch *ds, int port)
{
	if (dsa_is_unused_port(ds, port))
		return false;
	return (unsigned int)port == dsa_upstream_port(ds, port);
}

// A switch counts as upstream of itself. Otherwise the downstream switch's link towards the other
// one must also be its way to the CPU. In a chain 0 - 1 - 2 with the CPU port on switch 0, switch
// 1 is upstream of 2, but 2 is not upstream of 1, because the link from 1 to 2 leads away from the
// CPU.
bool dsa_switch_is_upstream_of(struct dsa_switch *upstream_ds, struct dsa_switch *downstream_ds)
{
	if (upstream_ds == downstream_ds)
		return true;
	int routing_port = (int)dsa_routing_port(downstream_ds, (int)upstream_ds->index);
	return dsa_is_upstream_port(downstream_ds, routing_port);
}

// Event 0: the switch ages by the shortest time any of its ports asks for.
static int dsa_switch_ageing_time(struct dsa_switch *ds, struct dsa_notifier_ageing_time_info *info)
{
	unsigned int ageing_time = info->ageing_time;
	struct dsa_port *dp;

	// A limit of zero means the switch sets none. The limits are tested against the requested
	// time, before the ports' own times are considered.
	if (ds->ageing_time_min && ageing_time < ds->ageing_time_min)
		return -ERANGE;
	if (ds->ageing_time_max && ageing_time > ds->ageing_time_max)
		return -ERANGE;
	// A port time of zero means the port has no wish. With a request of 300 and port times of 0
	// and 120, the switch gets 120.
	dsa_switch_for_each_port(dp, ds)
		if (dp->ageing_time && dp->ageing_time < ageing_time)
			ageing_time = dp->ageing_time;
	if (ds->ops->set_ageing_time)
		return ds->ops->set_ageing_time(ds, ageing_time);
	return 0;
}

// The event's port lies on this switch.
static bool dsa_port_on_switch(const struct dsa_port *dp, const struct dsa_switch *ds) { return dp->ds == ds; }

// CPU ports and DSA links carry traffic for many user ports, so their addresses and VLANs are
// counted instead of being passed straight to the driver.
static bool dsa_port_shared(const struct dsa_port *dp) { return dsa_port_is_cpu(dp) || dsa_port_is_dsa(dp); }

// A port of this switch on the way from the event's port to its CPU port.
static bool dsa_port_host_address_match(const struct dsa_port *dp, const struct dsa_port *info_dp)
{
	const struct dsa_port *cpu_dp = info_dp->cpu_dp;

	// The upstream test keeps out switches that are off the path. Without it, a switch hanging
	// below the event's switch would match too, since it also has a link leading towards the CPU
	// port.
	if (!cpu_dp || !dsa_switch_is_upstream_of(dp->ds, info_dp->ds))
		return false;
	// At most one port index per switch passes. With the event on switch 2 of a chain 0 - 1 - 2
	// and CPU port 5 on switch 0, the matches are the link from 2 towards 0, the link from 1 to 0,
	// and port 5 itself.
	return dp->index == dsa_towards_port(dp->ds, (int)cpu_dp->ds->index, (int)cpu_dp->index);
}

// Wider than the address match: on each upstream switch all DSA links match, not just the one
// leading to the CPU port.
static bool dsa_port_host_vlan_match(const struct dsa_port *dp, const struct dsa_port *info_dp)
{
	if (!info_dp->cpu_dp || !dsa_switch_is_upstream_of(dp->ds, info_dp->ds))
		return false;
	return dsa_port_is_dsa(dp) || dp == info_dp->cpu_dp;
}

// The key is address, VLAN and database together, so the same address in two databases makes two
// entries with separate counts. The callers hold the list's lock, which must stay held while the
// returned entry is used.
static struct dsa_mac_addr *dsa_mac_addr_find(struct list_head *addr_list, const unsigned char *addr, u16 vid,
					      const struct dsa_db *db)
{
	struct dsa_mac_addr *a;

	list_for_each_entry (a, addr_list, list)
		if (ether_addr_equal(a->addr, addr) && a->vid == vid && dsa_db_equal(&a->db, db))
			return a;
	return nullptr;
}

// The driver call behind a counted address list: add or delete in hardware.
struct dsa_addr_op {
	// One signature serves port FDB, port MDB and LAG FDB entries, so the counting code exists
	// once. The add flag picks the direction, and a nonzero result means the hardware did not take
	// the change.
	int (*call)(struct dsa_switch *ds, void *target, const unsigned char *addr, u16 vid, struct dsa_db db,
		    const void *obj, bool add);
	struct dsa_switch *ds;
	// Either a dsa_port or a dsa_lag. The callback casts it back, so it must be paired with the
	// matching call.
	void *target;
	// The multicast object for MDB entries, null for FDB entries.
	const void *obj;
};

// One more user of (addr, vid, db) in list; the hardware hears of the first.
static int dsa_counted_addr_add(struct mutex *lock, struct list_head *addr_list, const struct dsa_addr_op &op,
				const unsigned char *addr, u16 vid, struct dsa_db db)
{
	struct dsa_mac_addr *a;
	int err = 0;

	// The lock is held across the driver call, so that two first users cannot both program the
	// hardware. The driver must therefore not come back to the same list from inside the call.
	mutex_lock(lock);
	a = dsa_mac_addr_find(addr_list, addr, vid, &db);
	// Later users just raise the count. Two adds followed by two deletes give one hardware add, at
	// the first add, and one hardware delete, at the second delete.
	if (a) {
		refcount_inc(&a->refcount);
		goto out;
	}
	// Memory is taken before the hardware is touched. In the other order, a failed allocation
	// would leave a hardware entry that no list records.
	a = (struct dsa_mac_addr *)kzalloc(sizeof(*a), GFP_KERNEL);
	if (!a) {
		err = -ENOMEM;
		goto out;
	}
	err = op.call(op.ds, op.target, addr, vid, db, op.obj, true);
	if (err) {
		kfree(a);
		goto out;
	}
	// The entry is filled and linked after the driver has accepted it, so the list holds just what
	// the hardware took.
	ether_addr_copy(a->addr, addr);
	a->vid = vid;
	a->db = db;
	refcount_set(&a->refcount, 1);
	list_add_tail(&a->list, addr_list);
out:
	mutex_unlock(lock);
	return err;
}

// One user fewer; the hardware hears of the last. A failed delete keeps the entry.
static int dsa_counted_addr_del(struct mutex *lock, struct list_head *addr_list, const struct dsa_addr_op &op,
				const unsigned char *addr, u16 vid, struct dsa_db db)
{
	struct dsa_mac_addr *a;
	int err = 0;

	mutex_lock(lock);
	a = dsa_mac_addr_find(addr_list, addr, vid, &db);
	// Deleting an address that was not added is an error, and the driver is not called.
	if (!a) {
		err = -ENOENT;
		goto out;
	}
	if (!refcount_dec_and_test(&a->refcount))
		goto out;
	err = op.call(op.ds, op.target, addr, vid, db, op.obj, false);
	if (err) {
		// The count has reached zero but the hardware still has the entry. Setting it back to one
		// keeps list and hardware in step and lets the delete be tried again; refcount_inc() must
		// not be used to raise a count from zero.
		refcount_set(&a->refcount, 1);
		goto out;
	}
	list_del(&a->list);
	kfree(a);
out:
	mutex_unlock(lock);
	return err;
}

static int dsa_port_fdb_call(struct dsa_switch *ds, void *target, const unsigned char *addr, u16 vid,
			     struct dsa_db db, const void *, bool add)
{
	int port = (int)((struct dsa_port *)target)->index;
	return add ? ds->ops->port_fdb_add(ds, port, addr, vid, db) : ds->ops->port_fdb_del(ds, port, addr, vid, db);
}

// The address and VLAN arguments go unused because the multicast object carries both. They are in
// the signature for the list lookup and the FDB callbacks.
static int dsa_port_mdb_call(struct dsa_switch *ds, void *target, const unsigned char *, u16, struct dsa_db db,
			     const void *obj, bool add)
{
	int port = (int)((struct dsa_port *)target)->index;
	auto *mdb = (const struct switchdev_obj_port_mdb *)obj;
	return add ? ds->ops->port_mdb_add(ds, port, mdb, db) : ds->ops->port_mdb_del(ds, port, mdb, db);
}

static int dsa_lag_fdb_call(struct dsa_switch *ds, void *target, const unsigned char *addr, u16 vid,
			    struct dsa_db db, const void *, bool add)
{
	struct dsa_lag *lag = (struct dsa_lag *)target;
	return add ? ds->ops->lag_fdb_add(ds, *lag, addr, vid, db) : ds->ops->lag_fdb_del(ds, *lag, addr, vid, db);
}

// A user or unused port has one user: the driver is called directly.
static int dsa_port_do_fdb(struct dsa_port *dp, const unsigned char *addr, u16 vid, struct dsa_db db, bool add)
{
	struct dsa_addr_op op = {dsa_port_fdb_call, dp->ds, dp, nullptr};

	// Nothing is recorded for an unshared port, so a repeated add or an unknown delete goes to the
	// driver, whose answer is returned as it is.
	if (!dsa_port_shared(dp))
		return op.call(dp->ds, dp, addr, vid, db, nullptr, add);
	return add ? dsa_counted_addr_add(&dp->addr_lists_lock, &dp->fdbs, op, addr, vid, db)
		   : dsa_counted_addr_del(&dp->addr_lists_lock, &dp->fdbs, op, addr, vid, db);
}

// Works like dsa_port_do_fdb() but counts in the separate mdbs list. The address and VLAN taken
// from the object form the list key, and both lists share one lock.
static int dsa_port_do_mdb(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb, struct dsa_db db,
			   bool add)
{
	struct dsa_addr_op op = {dsa_port_mdb_call, dp->ds, dp, mdb};

	if (!dsa_port_shared(dp))
		return op.call(dp->ds, dp, mdb->addr, mdb->vid, db, mdb, add);
	return add ? dsa_counted_addr_add(&dp->addr_lists_lock, &dp->mdbs, op, mdb->addr, mdb->vid, db)
		   : dsa_counted_addr_del(&dp->addr_lists_lock, &dp->mdbs, op, mdb->addr, mdb->vid, db);
}

// The list belongs to the LAG and not to one of its ports, so users arriving through different
// member ports share one count.
static int dsa_switch_do_lag_fdb(struct dsa_switch *ds, struct dsa_lag *lag, const unsigned char *addr, u16 vid,
				 struct dsa_db db, bool add)
{
	struct dsa_addr_op op = {dsa_lag_fdb_call, ds, lag, nullptr};

	return add ? dsa_counted_addr_add(&lag->fdb_lock, &lag->fdbs, op, addr, vid, db)
		   : dsa_counted_addr_del(&lag->fdb_lock, &lag->fdbs, op, addr, vid, db);
}

// Events 3 and 4: the entry goes on the port, or on the link towards it.
static int dsa_switch_fdb(struct dsa_switch *ds, struct dsa_notifier_fdb_info *info, bool add)
{
	// Just the operation for the wanted direction is required. The callbacks call it without a
	// further test, so this check has to come first.
	if (add ? !ds->ops->port_fdb_add : !ds->ops->port_fdb_del)
		return -EOPNOTSUPP;
	int port = (int)dsa_towards_port(ds, (int)info->dp->ds->index, (int)info->dp->index);
	struct dsa_port *dp = dsa_to_port(ds, port);
	// With no port to use on this switch there is nothing to program, and the event goes on to the
	// next switch as a success.
	if (!dp)
		return 0;
	return dsa_port_do_fdb(dp, info->addr, info->vid, info->db, add);
}

// Events 5 and 6: every port of this switch between the event's port and its CPU port.
static int dsa_switch_host_fdb(struct dsa_switch *ds, struct dsa_notifier_fdb_info *info, bool add)
{
	struct dsa_port *dp;

	if (add ? !ds->ops->port_fdb_add : !ds->ops->port_fdb_del)
		return -EOPNOTSUPP;
	dsa_switch_for_each_port(dp, ds) {
		if (!dsa_port_host_address_match(dp, info->dp))
			continue;
		int err;
		// A CPU port that belongs to a LAG gets the address on the LAG, provided the event's port
		// reaches the CPU through one. DSA links on the way still get it as a port entry.
		if (dsa_port_is_cpu(dp) && info->dp->cpu_port_in_lag && dp->lag) {
			if (add ? !ds->ops->lag_fdb_add : !ds->ops->lag_fdb_del)
				return -EOPNOTSUPP;
			err = dsa_switch_do_lag_fdb(ds, dp->lag, info->addr, info->vid, info->db, add);
		} else {
			err = dsa_port_do_fdb(dp, info->addr, info->vid, info->db, add);
		}
		// The first failure ends the walk over this switch and, through the chain, over the tree.
		// Entries already added stay counted until they are deleted.
		if (err)
			return err;
	}
	return 0;
}

// Events 7 and 8: once per switch that has a member of the LAG.
static int dsa_switch_lag_fdb(struct dsa_switch *ds, struct dsa_notifier_lag_fdb_info *info, bool add)
{
	struct dsa_port *dp;

	if (add ? !ds->ops->lag_fdb_add : !ds->ops->lag_fdb_del)
		return -EOPNOTSUPP;
	// Returning at the first member makes the event count once. With three member ports on this
	// switch, going on would add three users for one event, and a single delete would not balance
	// them.
	dsa_switch_for_each_port(dp, ds)
		if (dp->lag && dp->lag->dev == info->lag->dev)
			return dsa_switch_do_lag_fdb(ds, dp->lag, info->addr, info->vid, info->db, add);
	return 0;
}

// Events 12 and 13.
static int dsa_switch_mdb(struct dsa_switch *ds, struct dsa_notifier_mdb_info *info, bool add)
{
	if (add ? !ds->ops->port_mdb_add : !ds->ops->port_mdb_del)
		return -EOPNOTSUPP;
	// As for unicast, the group goes on the event's port on its own switch and on the link towards
	// that port elsewhere.
	int port = (int)dsa_towards_port(ds, (int)info->dp->ds->index, (int)info->dp->index);
	struct dsa_port *dp = dsa_to_port(ds, port);
	if (!dp)
		return 0;
	return dsa_port_do_mdb(dp, info->mdb, info->db, add);
}

// Events 14 and 15.
static int dsa_switch_host_mdb(struct dsa_switch *ds, struct dsa_notifier_mdb_info *info, bool add)
{
	struct dsa_port *dp;

	if (add ? !ds->ops->port_mdb_add : !ds->ops->port_mdb_del)
		return -EOPNOTSUPP;
	dsa_switch_for_each_port(dp, ds) {
		if (!dsa_port_host_address_match(dp, info->dp))
			continue;
		// LAGs get no special case here: a CPU port inside a LAG takes the group as a port entry.
		int err = dsa_port_do_mdb(dp, info->mdb, info->db, add);
		if (err)
			return err;
	}
	return 0;
}

// The VLAN ID alone is the key, with no database as for addresses. Callers hold vlans_lock.
static struct dsa_vlan *dsa_vlan_find(struct list_head *vlan_list, u16 vid)
{
	struct dsa_vlan *v;

	list_for_each_entry (v, vlan_list, list)
		if (v->vid == vid)
			return v;
	return nullptr;
}

// A flag change on an existing VLAN is sent as another add. On a shared port it is dropped before
// counting, because it has no delete of its own and the count would then stay above zero after the
// last user left.
static int dsa_port_do_vlan_add(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan,
				struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dp->ds;
	int port = (int)dp->index;
	struct dsa_vlan *v;
	int err = 0;

	if (!dsa_port_shared(dp))
		return ds->ops->port_vlan_add(ds, port, vlan, extack);
	// A shared port carries the VLAN for everyone: flag changes do not concern it.
	if (vlan->changed)
		return 0;
	mutex_lock(&dp->vlans_lock);
	v = dsa_vlan_find(&dp->vlans, vlan->vid);
	// The hardware keeps the flags given by the first user; those of later users do not reach the
	// driver.
	if (v) {
		refcount_inc(&v->refcount);
		goto out;
	}
	v = (struct dsa_vlan *)kzalloc(sizeof(*v), GFP_KERNEL);
	if (!v) {
		err = -ENOMEM;
		goto out;
	}
	// As with addresses, allocation comes before the driver call and linking after it, so a
	// failure at either step leaves the list unchanged.
	err = ds->ops->port_vlan_add(ds, port, vlan, extack);
	if (err) {
		kfree(v);
		goto out;
	}
	v->vid = vlan->vid;
	refcount_set(&v->refcount, 1);
	list_add_tail(&v->list, &dp->vlans);
out:
	mutex_unlock(&dp->vlans_lock);
	return err;
}

static int dsa_port_do_vlan_del(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan)
{
	struct dsa_switch *ds = dp->ds;
	int port = (int)dp->index;
	struct dsa_vlan *v;
	int err = 0;

	if (!dsa_port_shared(dp))
		return ds->ops->port_vlan_del(ds, port, vlan);
	mutex_lock(&dp->vlans_lock);
	v = dsa_vlan_find(&dp->vlans, vlan->vid);
	if (!v) {
		err = -ENOENT;
		goto out;
	}
	// Other users still need the VLAN, so the hardware keeps it and the delete succeeds.
	if (!refcount_dec_and_test(&v->refcount))
		goto out;
	err = ds->ops->port_vlan_del(ds, port, vlan);
	if (err) {
		// The VLAN is still in hardware, so its last user is put back and a later delete can try
		// again.
		refcount_set(&v->refcount, 1);
		goto out;
	}
	list_del(&v->list);
	kfree(v);
out:
	mutex_unlock(&dp->vlans_lock);
	return err;
}

// Events 16 to 19: the event's port and every DSA link (host VLANs: the
// links and the CPU port on the host path).
static int dsa_switch_vlan(struct dsa_switch *ds, struct dsa_notifier_vlan_info *info, bool host, bool add)
{
	struct dsa_port *dp;

	// Tested before any port is matched, so a switch lacking the operation fails the event even if
	// none of its ports would take the VLAN.
	if (add ? !ds->ops->port_vlan_add : !ds->ops->port_vlan_del)
		return -EOPNOTSUPP;
	dsa_switch_for_each_port(dp, ds) {
		// For a plain VLAN the links of every switch in the tree match, whichever switch has the
		// event's port, so tagged frames can cross between chips.
		bool match = host ? dsa_port_host_vlan_match(dp, info->dp) : (dsa_port_is_dsa(dp) || dp == info->dp);
		if (!match)
			continue;
		int err = add ? dsa_port_do_vlan_add(dp, info->vlan, info->extack) : dsa_port_do_vlan_del(dp, info->vlan);
		if (err)
			return err;
	}
	return 0;
}

// Event 20.
static int dsa_switch_mtu(struct dsa_switch *ds, struct dsa_notifier_mtu_info *info)
{
	struct dsa_port *dp;

	if (!ds->ops->port_change_mtu)
		return -EOPNOTSUPP;
	dsa_switch_for_each_port(dp, ds) {
		// Shared ports follow along on every switch, since frames of the event's port may pass
		// through them. Other user ports keep their MTU.
		if (dp != info->dp && !dsa_port_shared(dp))
			continue;
		int err = ds->ops->port_change_mtu(ds, (int)dp->index, info->mtu);
		if (err)
			return err;
	}
	return 0;
}

// The switch owning the port must support bridging and refuses with -EOPNOTSUPP otherwise. For the
// other switches the cross-chip hook is optional, and they get the tree, switch and port index to
// identify the foreign port. The owning driver can report transmit forwarding offload through the
// info structure.
static int dsa_switch_bridge_join(struct dsa_switch *ds, struct dsa_notifier_bridge_info *info)
{
	if (dsa_port_on_switch(info->dp, ds)) {
		if (!ds->ops->port_bridge_join)
			return -EOPNOTSUPP;
		return ds->ops->port_bridge_join(ds, (int)info->dp->index, info->bridge, &info->tx_fwd_offload,
						 info->extack);
	}
	if (ds->ops->crosschip_bridge_join)
		return ds->ops->crosschip_bridge_join(ds, (int)info->dp->ds->dst->index, (int)info->dp->ds->index,
						      (int)info->dp->index, info->bridge, info->extack);
	return 0;
}

// Leaving cannot fail: the driver calls give no result, and a missing operation is skipped.
static int dsa_switch_bridge_leave(struct dsa_switch *ds, struct dsa_notifier_bridge_info *info)
{
	if (dsa_port_on_switch(info->dp, ds)) {
		if (ds->ops->port_bridge_leave)
			ds->ops->port_bridge_leave(ds, (int)info->dp->index, info->bridge);
	} else if (ds->ops->crosschip_bridge_leave) {
		ds->ops->crosschip_bridge_leave(ds, (int)info->dp->ds->dst->index, (int)info->dp->ds->index,
						(int)info->dp->index, info->bridge);
	}
	return 0;
}

// Both hooks are optional, and a switch without the fitting one reports success, unlike on joining
// or leaving a LAG.
static int dsa_switch_lag_change(struct dsa_switch *ds, struct dsa_notifier_lag_info *info)
{
	if (dsa_port_on_switch(info->dp, ds)) {
		if (ds->ops->port_lag_change)
			return ds->ops->port_lag_change(ds, (int)info->dp->index);
	} else if (ds->ops->crosschip_lag_change) {
		return ds->ops->crosschip_lag_change(ds, (int)info->dp->ds->index, (int)info->dp->index);
	}
	return 0;
}

// A missing hook is an error even on a switch that does not own the port. One switch without
// crosschip_lag_join therefore makes the join fail for the tree.
static int dsa_switch_lag_join(struct dsa_switch *ds, struct dsa_notifier_lag_info *info)
{
	if (dsa_port_on_switch(info->dp, ds)) {
		if (ds->ops->port_lag_join)
			return ds->ops->port_lag_join(ds, (int)info->dp->index, info->lag, info->info, info->extack);
	} else if (ds->ops->crosschip_lag_join) {
		return ds->ops->crosschip_lag_join(ds, (int)info->dp->ds->index, (int)info->dp->index, info->lag,
						   info->info, info->extack);
	}
	return -EOPNOTSUPP;
}

// Follows the same rule as joining: without the hook that fits the port's place, the switch
// answers -EOPNOTSUPP.
static int dsa_switch_lag_leave(struct dsa_switch *ds, struct dsa_notifier_lag_info *info)
{
	if (dsa_port_on_switch(info->dp, ds)) {
		if (ds->ops->port_lag_leave)
			return ds->ops->port_lag_leave(ds, (int)info->dp->index, info->lag);
	} else if (ds->ops->crosschip_lag_leave) {
		return ds->ops->crosschip_lag_leave(ds, (int)info->dp->ds->index, (int)info->dp->index, info->lag);
	}
	return -EOPNOTSUPP;
}

// Event 21: the driver takes the new tagger, then its CPU ports and user devices do.
static int dsa_switch_change_tag_proto(struct dsa_switch *ds, struct dsa_notifier_tag_proto_info *info)
{
	const struct dsa_device_ops *tag_ops = info->tag_ops;
	struct dsa_port *dp;
	int err;

	if (!ds->ops->change_tag_protocol)
		return -EOPNOTSUPP;
	// The caller must hold the RTNL lock, because the tagger and MTU of network devices change
	// below.
	ASSERT_RTNL();
	// The driver goes first. If it refuses, no port or device of this switch has been touched yet.
	err = ds->ops->change_tag_protocol(ds, (int)tag_ops->proto);
	if (err)
		return err;
	dsa_switch_for_each_port(dp, ds)
		if (dsa_port_is_cpu(dp))
			dsa_port_set_tag_protocol(dp, tag_ops);
	// A second pass, so that all CPU ports of this switch have the new tagger before any user
	// device is set up again. User ports without a network device are skipped.
	dsa_switch_for_each_port(dp, ds) {
		if (!dsa_port_is_user(dp) || !dp->slave)
			continue;
		dsa_slave_setup_tagger(dp->slave);
		// The MTU value stays the same but is applied again, as the new tag may need a different
		// amount of room in the frame.
		dsa_slave_change_mtu(dp->slave, (int)dp->slave->mtu);
	}
	return 0;
}

static int dsa_switch_master_state_change(struct dsa_switch *ds, struct dsa_notifier_master_state_info *info)
{
	if (ds->ops->master_state_change)
		ds->ops->master_state_change(ds, info->master, info->operational);
	return 0;
}

// The tagger connects first, then the driver is told which protocol it will work with.
static int dsa_switch_connect_tag_proto(struct dsa_switch *ds, struct dsa_notifier_tag_proto_info *info)
{
	const struct dsa_device_ops *tag_ops = info->tag_ops;
	int err;

	if (tag_ops->connect) {
		err = tag_ops->connect(ds);
		if (err)
			return err;
	}
	if (!ds->ops->connect_tag_protocol)
		return -EOPNOTSUPP;
	err = ds->ops->connect_tag_protocol(ds, (int)tag_ops->proto);
	if (err) {
		// The tagger has already connected to this switch, so that step is undone when the driver
		// refuses.
		if (tag_ops->disconnect)
			tag_ops->disconnect(ds);
		return err;
	}
	return 0;
}

static int dsa_switch_disconnect_tag_proto(struct dsa_switch *ds, struct dsa_notifier_tag_proto_info *info)
{
	// Without tagger data there is no connection to take down. This lets the event reach switches
	// that were not connected.
	if (info->tag_ops->disconnect && ds->tagger_data)
		info->tag_ops->disconnect(ds);
	return 0;
}

// Entry point from the chain. The notifier block is embedded in the switch, so its address leads
// back to the switch. The event number alone decides how info is cast, so the sender must pass the
// structure that belongs to the event.
int dsa_switch_event(struct notifier_block *nb, unsigned long event, void *info)
{
	struct dsa_switch *ds = container_of(nb, struct dsa_switch, event_nb);
	int err;

	switch (event) {
	case DSA_NOTIFIER_AGEING_TIME:
		err = dsa_switch_ageing_time(ds, (struct dsa_notifier_ageing_time_info *)info);
		break;
	case DSA_NOTIFIER_BRIDGE_JOIN:
		err = dsa_switch_bridge_join(ds, (struct dsa_notifier_bridge_info *)info);
		break;
	case DSA_NOTIFIER_BRIDGE_LEAVE:
		err = dsa_switch_bridge_leave(ds, (struct dsa_notifier_bridge_info *)info);
		break;
	case DSA_NOTIFIER_FDB_ADD:
	case DSA_NOTIFIER_FDB_DEL:
		err = dsa_switch_fdb(ds, (struct dsa_notifier_fdb_info *)info, event == DSA_NOTIFIER_FDB_ADD);
		break;
	case DSA_NOTIFIER_HOST_FDB_ADD:
	case DSA_NOTIFIER_HOST_FDB_DEL:
		err = dsa_switch_host_fdb(ds, (struct dsa_notifier_fdb_info *)info, event == DSA_NOTIFIER_HOST_FDB_ADD);
		break;
	case DSA_NOTIFIER_LAG_FDB_ADD:
	case DSA_NOTIFIER_LAG_FDB_DEL:
		err = dsa_switch_lag_fdb(ds, (struct dsa_notifier_lag_fdb_info *)info, event == DSA_NOTIFIER_LAG_FDB_ADD);
		break;
	case DSA_NOTIFIER_LAG_CHANGE:
		err = dsa_switch_lag_change(ds, (struct dsa_notifier_lag_info *)info);
		break;
	case DSA_NOTIFIER_LAG_JOIN:
		err = dsa_switch_lag_join(ds, (struct dsa_notifier_lag_info *)info);
		break;
	case DSA_NOTIFIER_LAG_LEAVE:
		err = dsa_switch_lag_leave(ds, (struct dsa_notifier_lag_info *)info);
		break;
	case DSA_NOTIFIER_MDB_ADD:
	case DSA_NOTIFIER_MDB_DEL:
		err = dsa_switch_mdb(ds, (struct dsa_notifier_mdb_info *)info, event == DSA_NOTIFIER_MDB_ADD);
		break;
	case DSA_NOTIFIER_HOST_MDB_ADD:
	case DSA_NOTIFIER_HOST_MDB_DEL:
		err = dsa_switch_host_mdb(ds, (struct dsa_notifier_mdb_info *)info, event == DSA_NOTIFIER_HOST_MDB_ADD);
		break;
	case DSA_NOTIFIER_VLAN_ADD:
	case DSA_NOTIFIER_VLAN_DEL:
		err = dsa_switch_vlan(ds, (struct dsa_notifier_vlan_info *)info, false, event == DSA_NOTIFIER_VLAN_ADD);
		break;
	case DSA_NOTIFIER_HOST_VLAN_ADD:
	case DSA_NOTIFIER_HOST_VLAN_DEL:
		err = dsa_switch_vlan(ds, (struct dsa_notifier_vlan_info *)info, true,
				      event == DSA_NOTIFIER_HOST_VLAN_ADD);
		break;
	case DSA_NOTIFIER_MTU:
		err = dsa_switch_mtu(ds, (struct dsa_notifier_mtu_info *)info);
		break;
	case DSA_NOTIFIER_TAG_PROTO:
		err = dsa_switch_change_tag_proto(ds, (struct dsa_notifier_tag_proto_info *)info);
		break;
	case DSA_NOTIFIER_TAG_PROTO_CONNECT:
		err = dsa_switch_connect_tag_proto(ds, (struct dsa_notifier_tag_proto_info *)info);
		break;
	case DSA_NOTIFIER_TAG_PROTO_DISCONNECT:
		err = dsa_switch_disconnect_tag_proto(ds, (struct dsa_notifier_tag_proto_info *)info);
		break;
	case DSA_NOTIFIER_TAG_8021Q_VLAN_ADD:
		err = dsa_switch_tag_8021q_vlan_add(ds, (struct dsa_notifier_tag_8021q_vlan_info *)info);
		break;
	case DSA_NOTIFIER_TAG_8021Q_VLAN_DEL:
		err = dsa_switch_tag_8021q_vlan_del(ds, (struct dsa_notifier_tag_8021q_vlan_info *)info);
		break;
	case DSA_NOTIFIER_MASTER_STATE_CHANGE:
		err = dsa_switch_master_state_change(ds, (struct dsa_notifier_master_state_info *)info);
		break;
	default:
		// An unknown event is an error and stops the chain, so a new event needs a case here
		// before it is sent.
		err = -EOPNOTSUPP;
		break;
	}
	// An error e stops the walk as 0x8000 | (1 - e); success is "OK".
	return err ? notifier_from_errno(err) : NOTIFY_OK;
}

// The callback is set before registering, since the chain may call it as soon as the block is
// linked. The switch needs its tree by then and must stay allocated until it is unregistered.
int dsa_switch_register_notifier(struct dsa_switch *ds)
{
	ds->event_nb.notifier_call = dsa_switch_event;
	return raw_notifier_chain_register(&ds->dst->event_chain, &ds->event_nb);
}

// A failure can just be logged, as the function returns nothing to its caller.
void dsa_switch_unregister_notifier(struct dsa_switch *ds)
{
	int err = raw_notifier_chain_unregister(&ds->dst->event_chain, &ds->event_nb);
	if (err)
		dev_err(ds->dev, "failed to unregister notifier (%d)\n", err);
}
