// Switch offload: the two chains between the bridge and switch drivers,
// the queue of deferred requests, bridge-port offload events and the walks
// drivers use to find their ports below bridges and LAGs.
#include <net/switchdev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/module.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

// Carries requests from the bridge side to switch drivers over two notifier chains, one for
// callers that cannot sleep and one that runs under RTNL. A port attribute or object request goes
// out at once, or, when flagged as deferred, is copied to a queue that is drained later under RTNL
// and then takes the same path. Drivers answer through a handled flag in the event as well as an
// error code, so that "nobody took it" and "it failed" stay distinct. The handle functions are the
// receiving half: called with an event, they search below, and for some events beside, the device
// for ports the driver owns and run its callback on them.
static ATOMIC_NOTIFIER_HEAD(switchdev_notif_chain);
static BLOCKING_NOTIFIER_HEAD(switchdev_blocking_notif_chain);

static bool is_bridge(const struct net_device *dev) { return dev->priv_flags & PRIV_BRIDGE_MASTER; }

// ---- Deferred queue -------------------------------------------------------

typedef void switchdev_deferred_func_t(struct net_device *dev, const void *data);

// One queued request. The item owns its copied payload and one reference on dev, and both are
// released after func has run.
struct switchdev_deferred_item {
	struct list_head list;
	struct net_device *dev;
	// Besides doing the work, this pointer tells adds from deletes:
	// switchdev_port_obj_act_is_deferred() compares it to learn what a queued item will do. Adds
	// and deletes must therefore keep separate functions.
	switchdev_deferred_func_t *func;
	// The copy of the attribute or object, kept aligned for either.
	unsigned long data[];
};

// Guards only the list links, never the running of an item. It is taken with bottom halves
// disabled because requests may be queued from softirq context, which would otherwise spin on a
// lock held by the task it interrupted on the same CPU.
static DEFINE_SPINLOCK(deferred_lock);
static LIST_HEAD(deferred);

static void switchdev_deferred_process_work(struct work_struct *work);
static DECLARE_WORK(deferred_process_work, switchdev_deferred_process_work);

// Unlinks the oldest item and hands its ownership to the caller, or returns null on an empty
// queue.
static struct switchdev_deferred_item *switchdev_deferred_dequeue(void)
{
	struct switchdev_deferred_item *dfitem = nullptr;

	spin_lock_bh(&deferred_lock);
	if (!list_empty(&deferred)) {
		dfitem = list_first_entry(&deferred, struct switchdev_deferred_item, list);
		list_del(&dfitem->list);
	}
	spin_unlock_bh(&deferred_lock);
	return dfitem;
}

// Runs the queued requests in the order they were made, in the caller's context. Calling it
// directly while holding RTNL is how to make sure earlier requests have taken effect before going
// on, without waiting for the work item.
void switchdev_deferred_process(void)
{
	struct switchdev_deferred_item *dfitem;

	ASSERT_RTNL();
	// One item is taken per turn and the spinlock is free while func runs, so func may sleep or
	// queue further requests. Those are picked up by this same loop, which ends only once the
	// queue is found empty.
	while ((dfitem = switchdev_deferred_dequeue())) {
		dfitem->func(dfitem->dev, dfitem->data);
		// The reference goes only after func returns, since func and any completion callback it
		// makes still use the device.
		netdev_ref_put(dfitem->dev);
		kfree(dfitem);
	}
}
EXPORT_SYMBOL_GPL(switchdev_deferred_process);

static void switchdev_deferred_process_work(struct work_struct *)
{
	// The work item takes RTNL itself, because the drain demands it. It may find nothing left if
	// somebody holding RTNL drained the queue first, and then simply returns.
	rtnl_lock();
	switchdev_deferred_process();
	rtnl_unlock();
}

// May run in atomic context: the item is allocated without sleeping.
static int switchdev_deferred_enqueue(struct net_device *dev, const void *data, size_t data_len,
				      switchdev_deferred_func_t *func)
{
	// One allocation holds the header and the payload, so a single kfree() releases both.
	auto *dfitem = (struct switchdev_deferred_item *)kmalloc(sizeof(struct switchdev_deferred_item) + data_len,
								 GFP_ATOMIC);

	if (!dfitem)
		return -ENOMEM;
	dfitem->dev = dev;
	dfitem->func = func;
	// The copy is shallow. The caller may reuse its record as soon as this returns, but what a
	// pointer inside it refers to, such as complete_priv, must stay valid until the request has
	// run.
	memcpy(dfitem->data, data, data_len);
	// The reference is taken before the item becomes visible on the list; once the lock is
	// dropped, another CPU may run the item and put the reference at any moment.
	netdev_ref_hold(dev);
	spin_lock_bh(&deferred_lock);
	list_add_tail(&dfitem->list, &deferred);
	spin_unlock_bh(&deferred_lock);
	// Scheduling work that is already pending does nothing, which is fine as one run drains the
	// whole list. If the work is already running it is queued again, so an item added behind its
	// last look is not stranded.
	schedule_work(&deferred_process_work);
	return 0;
}

// ---- Chains ---------------------------------------------------------------

int register_switchdev_notifier(struct notifier_block *nb)
{
	// Listeners on this chain are called inside an RCU read section and must not sleep.
	return atomic_notifier_chain_register(&switchdev_notif_chain, nb);
}
EXPORT_SYMBOL_GPL(register_switchdev_notifier);

int unregister_switchdev_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&switchdev_notif_chain, nb);
}
EXPORT_SYMBOL_GPL(unregister_switchdev_notifier);

int call_switchdev_notifiers(unsigned long val, struct net_device *dev, struct switchdev_notifier_info *info,
			     struct netlink_ext_ack *extack)
{
	// The caller's info is filled in here, so it needs to set only the part specific to the event.
	// The return value is the raw notifier code, which notifier_to_errno() turns into an errno.
	info->dev = dev;
	info->extack = extack;
	return atomic_notifier_call_chain(&switchdev_notif_chain, val, info);
}
EXPORT_SYMBOL_GPL(call_switchdev_notifiers);

int register_switchdev_blocking_notifier(struct notifier_block *nb)
{
	// Events on the blocking chain are sent under RTNL, so holding it here keeps the set of
	// listeners from changing halfway through one. RTNL does not nest: a caller already holding it
	// would deadlock.
	rtnl_lock();
	int err = blocking_notifier_chain_register(&switchdev_blocking_notif_chain, nb);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL_GPL(register_switchdev_blocking_notifier);

int unregister_switchdev_blocking_notifier(struct notifier_block *nb)
{
	rtnl_lock();
	int err = blocking_notifier_chain_unregister(&switchdev_blocking_notif_chain, nb);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL_GPL(unregister_switchdev_blocking_notifier);

// The public entry points check RTNL themselves, so that one call made
// without it warns once, at the caller's request, not twice.
static int blocking_call(unsigned long val, struct net_device *dev, struct switchdev_notifier_info *info,
			 struct netlink_ext_ack *extack)
{
	info->dev = dev;
	info->extack = extack;
	return blocking_notifier_call_chain(&switchdev_blocking_notif_chain, val, info);
}

int call_switchdev_blocking_notifiers(unsigned long val, struct net_device *dev, struct switchdev_notifier_info *info,
				      struct netlink_ext_ack *extack)
{
	ASSERT_RTNL();
	return blocking_call(val, dev, info, extack);
}
EXPORT_SYMBOL_GPL(call_switchdev_blocking_notifiers);

// ---- Attributes -----------------------------------------------------------

static int switchdev_port_attr_notify(enum switchdev_notifier_type nt, struct net_device *dev,
				      const struct switchdev_attr *attr, struct netlink_ext_ack *extack)
{
	// handled starts out false and is set by the listener that takes the request. Without it, a
	// chain on which nobody reacted would look the same as success.
	struct switchdev_notifier_port_attr_info attr_info = {.info = {}, .attr = attr, .handled = false};
	int err = notifier_to_errno(blocking_call(nt, dev, &attr_info.info, extack));

	if (err) {
		// A driver failing a request it did not claim is a driver bug.
		WARN_ON(!attr_info.handled);
		return err;
	}
	// No error and no taker becomes -EOPNOTSUPP, which callers can treat as "not offloaded" and
	// not as a failure.
	return attr_info.handled ? 0 : -EOPNOTSUPP;
}

static void switchdev_port_attr_set_deferred(struct net_device *dev, const void *data)
{
	auto *attr = (const struct switchdev_attr *)data;
	// There is no extack here: the requester has long returned, so errors can only go to the log
	// and the completion callback.
	int err = switchdev_port_attr_notify(SWITCHDEV_PORT_ATTR_SET, dev, attr, nullptr);

	if (err && err != -EOPNOTSUPP)
		netdev_err(dev, "failed (err=%d) to set attribute (id=%d)\n", err, (int)attr->id);
	// Completion runs for failures too and receives the unfiltered code, including the -EOPNOTSUPP
	// that is not logged above. attr lies in the queue item and is freed after this function
	// returns, so the callback must not keep it.
	if (attr->complete)
		attr->complete(dev, err, attr->complete_priv);
}

int switchdev_port_attr_set(struct net_device *dev, const struct switchdev_attr *attr, struct netlink_ext_ack *extack)
{
	// On the deferred path the return value says only whether the request was queued: 0 or
	// -ENOMEM. What the driver made of it is reported through attr->complete, and extack is not
	// used.
	if (attr->flags & SWITCHDEV_F_DEFERRED)
		return switchdev_deferred_enqueue(dev, attr, sizeof(*attr), switchdev_port_attr_set_deferred);
	ASSERT_RTNL();
	return switchdev_port_attr_notify(SWITCHDEV_PORT_ATTR_SET, dev, attr, extack);
}
EXPORT_SYMBOL_GPL(switchdev_port_attr_set);

// ---- Objects --------------------------------------------------------------

// The size of a deferrable object's record; 0 for kinds that cannot be queued.
static size_t switchdev_obj_size(const struct switchdev_obj *obj)
{
	switch (obj->id) {
	case SWITCHDEV_OBJ_PORT_VLAN:
		return sizeof(struct switchdev_obj_port_vlan);
	case SWITCHDEV_OBJ_PORT_MDB:
	case SWITCHDEV_OBJ_HOST_MDB:
		return sizeof(struct switchdev_obj_port_mdb);
	default:
		return 0;
	}
}

static int switchdev_port_obj_notify(enum switchdev_notifier_type nt, struct net_device *dev,
				     const struct switchdev_obj *obj, struct netlink_ext_ack *extack)
{
	struct switchdev_notifier_port_obj_info obj_info = {.info = {}, .obj = obj, .handled = false};
	int err = notifier_to_errno(blocking_call(nt, dev, &obj_info.info, extack));

	if (err) {
		WARN_ON(!obj_info.handled);
		return err;
	}
	return obj_info.handled ? 0 : -EOPNOTSUPP;
}

// Shared end of deferred adds and deletes. The notification is an argument of the call, so it has
// already run when this is entered with its result.
static void switchdev_obj_deferred_done(struct net_device *dev, const struct switchdev_obj *obj, int err,
					const char *what)
{
	if (err && err != -EOPNOTSUPP)
		netdev_err(dev, "failed (err=%d) to %s object (id=%d)\n", err, what, (int)obj->id);
	if (obj->complete)
		obj->complete(dev, err, obj->complete_priv);
}

static void switchdev_port_obj_add_deferred(struct net_device *dev, const void *data)
{
	auto *obj = (const struct switchdev_obj *)data;

	ASSERT_RTNL();
	switchdev_obj_deferred_done(dev, obj, switchdev_port_obj_notify(SWITCHDEV_PORT_OBJ_ADD, dev, obj, nullptr),
				    "add");
}

static void switchdev_port_obj_del_deferred(struct net_device *dev, const void *data)
{
	auto *obj = (const struct switchdev_obj *)data;

	switchdev_obj_deferred_done(dev, obj, switchdev_port_obj_notify(SWITCHDEV_PORT_OBJ_DEL, dev, obj, nullptr),
				    "del");
}

static int switchdev_port_obj_defer(struct net_device *dev, const struct switchdev_obj *obj,
				    switchdev_deferred_func_t *func)
{
	size_t size = switchdev_obj_size(obj);

	// Only VLANs and group entries are copied: another kind's record size is unknown here.
	if (WARN_ON(!size))
		return -EINVAL;
	// The copy starts at obj but spans the full record of its kind. A deferred obj must therefore
	// be the leading member of a complete VLAN or group record; a bare header would be read past
	// its end.
	return switchdev_deferred_enqueue(dev, obj, size, func);
}

int switchdev_port_obj_add(struct net_device *dev, const struct switchdev_obj *obj, struct netlink_ext_ack *extack)
{
	if (obj->flags & SWITCHDEV_F_DEFERRED)
		return switchdev_port_obj_defer(dev, obj, switchdev_port_obj_add_deferred);
	ASSERT_RTNL();
	return switchdev_port_obj_notify(SWITCHDEV_PORT_OBJ_ADD, dev, obj, extack);
}
EXPORT_SYMBOL_GPL(switchdev_port_obj_add);

// Removal offers no extack, so a driver's explanation is lost and only its error code comes back.
int switchdev_port_obj_del(struct net_device *dev, const struct switchdev_obj *obj)
{
	if (obj->flags & SWITCHDEV_F_DEFERRED)
		return switchdev_port_obj_defer(dev, obj, switchdev_port_obj_del_deferred);
	ASSERT_RTNL();
	return switchdev_port_obj_notify(SWITCHDEV_PORT_OBJ_DEL, dev, obj, nullptr);
}
EXPORT_SYMBOL_GPL(switchdev_port_obj_del);

// Decides whether two requests mean the same thing. The id is compared first, so a port group
// entry never equals a host group entry with the same address and VLAN, and the casts below are
// made only between records of one kind.
static bool switchdev_obj_eq(const struct switchdev_obj *a, const struct switchdev_obj *b)
{
	if (a->id != b->id || a->orig_dev != b->orig_dev)
		return false;
	switch (a->id) {
	case SWITCHDEV_OBJ_PORT_VLAN: {
		auto *va = container_of(a, const struct switchdev_obj_port_vlan, obj);
		auto *vb = container_of(b, const struct switchdev_obj_port_vlan, obj);
		// flags and changed count as well: two adds of VLAN 10 that differ only in flags are two
		// different requests.
		return va->flags == vb->flags && va->vid == vb->vid && va->changed == vb->changed;
	}
	case SWITCHDEV_OBJ_PORT_MDB:
	case SWITCHDEV_OBJ_HOST_MDB: {
		auto *ma = container_of(a, const struct switchdev_obj_port_mdb, obj);
		auto *mb = container_of(b, const struct switchdev_obj_port_mdb, obj);
		return ma->vid == mb->vid && ether_addr_equal(ma->addr, mb->addr);
	}
	default:
		return false;
	}
}

// Tells whether an equal add or delete for dev is still waiting. An item leaves the list before it
// runs, so the one being executed is no longer found. Draining needs RTNL, so a true answer holds
// until the caller releases it or drains the queue itself; a false one may be overtaken, as
// queueing needs only the spinlock.
bool switchdev_port_obj_act_is_deferred(struct net_device *dev, enum switchdev_notifier_type nt,
					const struct switchdev_obj *obj)
{
	switchdev_deferred_func_t *func;
	struct switchdev_deferred_item *dfitem;
	bool found = false;

	ASSERT_RTNL();
	if (nt == SWITCHDEV_PORT_OBJ_ADD)
		func = switchdev_port_obj_add_deferred;
	else if (nt == SWITCHDEV_PORT_OBJ_DEL)
		func = switchdev_port_obj_del_deferred;
	else
		return false;

	spin_lock_bh(&deferred_lock);
	list_for_each_entry(dfitem, &deferred, list) {
		if (dfitem->dev == dev && dfitem->func == func &&
		    switchdev_obj_eq((const struct switchdev_obj *)dfitem->data, obj)) {
			found = true;
			break;
		}
	}
	spin_unlock_bh(&deferred_lock);
	return found;
}
EXPORT_SYMBOL_GPL(switchdev_port_obj_act_is_deferred);

// ---- Bridge-port offload --------------------------------------------------

int switchdev_bridge_port_offload(struct net_device *brport_dev, struct net_device *dev, const void *ctx,
				  struct notifier_block *atomic_nb, struct notifier_block *blocking_nb,
				  bool tx_fwd_offload, struct netlink_ext_ack *extack)
{
	struct switchdev_notifier_brport_info brport_info = {
		.info = {},
		.brport = {.dev = dev, .ctx = ctx, .atomic_nb = atomic_nb, .blocking_nb = blocking_nb,
			   .tx_fwd_offload = tx_fwd_offload},
	};

	ASSERT_RTNL();
	// The event is raised on brport_dev, while dev travels in the payload, so the two may differ.
	// An error from a listener ends the chain and is returned to the driver.
	return notifier_to_errno(blocking_call(SWITCHDEV_BRPORT_OFFLOADED, brport_dev, &brport_info.info, extack));
}
EXPORT_SYMBOL_GPL(switchdev_bridge_port_offload);

void switchdev_bridge_port_unoffload(struct net_device *brport_dev, const void *ctx, struct notifier_block *atomic_nb,
				     struct notifier_block *blocking_nb)
{
	struct switchdev_notifier_brport_info brport_info = {
		.info = {},
		.brport = {.dev = nullptr, .ctx = ctx, .atomic_nb = atomic_nb, .blocking_nb = blocking_nb,
			   .tx_fwd_offload = false},
	};

	ASSERT_RTNL();
	// Any error from a listener is dropped: the caller is tearing down and gets no way to react.
	blocking_call(SWITCHDEV_BRPORT_UNOFFLOADED, brport_dev, &brport_info.info, nullptr);
}
EXPORT_SYMBOL_GPL(switchdev_bridge_port_unoffload);

int switchdev_bridge_port_replay(struct net_device *brport_dev, struct net_device *dev, const void *ctx,
				 struct notifier_block *atomic_nb, struct notifier_block *blocking_nb,
				 struct netlink_ext_ack *extack)
{
	struct switchdev_notifier_brport_info brport_info = {
		.info = {},
		.brport = {.dev = dev, .ctx = ctx, .atomic_nb = atomic_nb, .blocking_nb = blocking_nb,
			   .tx_fwd_offload = false},
	};

	ASSERT_RTNL();
	return notifier_to_errno(blocking_call(SWITCHDEV_BRPORT_REPLAY, brport_dev, &brport_info.info, extack));
}
EXPORT_SYMBOL_GPL(switchdev_bridge_port_replay);

// ---- Walks ----------------------------------------------------------------

// Lower devices under RTNL and under RCU: *iter starts at the first entry
// for the one and at the list head for the other.
#define for_each_lower_rtnl(dev, lower, iter)                                                   \
	for (iter = (dev)->lower_adjacent.next; (lower = netdev_lower_get_next(dev, &iter));)
// Both macros advance inside the loop condition, so a continue in the body still moves on to the
// next device.
#define for_each_lower_rcu(dev, lower, iter)                                                    \
	for (iter = &(dev)->lower_adjacent; (lower = netdev_next_lower_dev_rcu(dev, &iter));)

// State of one search: dev is the starting device that candidates are judged against, and found
// receives the match.
struct port_search {
	switchdev_check_fn check;
	switchdev_foreign_check_fn foreign_dev_check;
	const struct net_device *dev;
	struct net_device *found;
};

static int port_search_one(struct net_device *lower, void *data)
{
	auto *s = (struct port_search *)data;

	// check comes first so that the foreign check is asked only about ports the driver recognises.
	// The candidate port is its first argument and the device it is measured against the second.
	if (s->check(lower) && !s->foreign_dev_check(lower, s->dev)) {
		s->found = lower;
		// A nonzero return stops the walk, so the first match wins.
		return 1;
	}
	return 0;
}

// A driver port at any depth below dev to which dev is not foreign, or null.
static struct net_device *switchdev_lower_dev_find(struct net_device *dev, switchdev_check_fn check,
						   switchdev_foreign_check_fn foreign_dev_check, bool rcu)
{
	struct port_search s = {.check = check, .foreign_dev_check = foreign_dev_check, .dev = dev, .found = nullptr};

	if (rcu)
		netdev_walk_all_lower_dev_rcu(dev, port_search_one, &s);
	else
		netdev_walk_all_lower_dev(dev, port_search_one, &s);
	// No reference is taken: the result may be used only while the RTNL or RCU protection of the
	// walk is still held.
	return s.found;
}

static int __switchdev_handle_port_attr_set(struct net_device *dev, struct switchdev_notifier_port_attr_info *info,
					    switchdev_check_fn check, switchdev_attr_set_fn set_cb)
{
	struct net_device *lower_dev;
	struct list_head *iter;
	int err;

	if (check(dev)) {
		err = set_cb(dev, info->info.ctx, info->attr, info->info.extack);
		// A real failure counts as handled too. With -EINVAL the flag is set and the error travels
		// back without a warning; with -EOPNOTSUPP the flag stays clear, and if no other listener
		// takes the request the sender sees -EOPNOTSUPP.
		if (err != -EOPNOTSUPP)
			info->handled = true;
		return err;
	}
	// The device may be a LAG or another upper of driver ports; a bridge
	// below it is another bridge's business.
	for_each_lower_rtnl(dev, lower_dev, iter) {
		if (is_bridge(lower_dev))
			continue;
		err = __switchdev_handle_port_attr_set(lower_dev, info, check, set_cb);
		// A port that does not support the attribute does not stop the others, but a hard error
		// does. Ports already set are not rolled back.
		if (err && err != -EOPNOTSUPP)
			return err;
	}
	// Returned even when some lower port accepted the request; that success is recorded in
	// info->handled, and the wrapper turns this code into 0.
	return -EOPNOTSUPP;
}

int switchdev_handle_port_attr_set(struct net_device *dev, struct switchdev_notifier_port_attr_info *port_attr_info,
				   switchdev_check_fn check, switchdev_attr_set_fn set_cb)
{
	int err = __switchdev_handle_port_attr_set(dev, port_attr_info, check, set_cb);

	// "Not mine" becomes 0 so that a listener returning it does not end the chain before another
	// driver has had a look.
	return err == -EOPNOTSUPP ? 0 : err;
}
EXPORT_SYMBOL_GPL(switchdev_handle_port_attr_set);

// Applies the callback to dev itself if it is a driver port, otherwise to the driver ports below
// it. With a foreign check it then also looks sideways, through the bridge dev belongs to.
static int __switchdev_handle_port_obj(struct net_device *dev, struct switchdev_notifier_port_obj_info *info,
				       switchdev_check_fn check, switchdev_foreign_check_fn foreign_dev_check,
				       switchdev_obj_fn cb)
{
	struct net_device *lower_dev, *br, *port;
	struct list_head *iter;
	int err = -EOPNOTSUPP;

	if (check(dev)) {
		err = cb(dev, info->info.ctx, info->obj, info->info.extack);
		if (err != -EOPNOTSUPP)
			info->handled = true;
		return err;
	}
	for_each_lower_rtnl(dev, lower_dev, iter) {
		if (is_bridge(lower_dev))
			continue;
		// With a foreign check, a lower device is worth visiting only
		// when a driver port that belongs with it lies below.
		if (foreign_dev_check && !check(lower_dev) &&
		    !switchdev_lower_dev_find(lower_dev, check, foreign_dev_check, false))
			continue;
		err = __switchdev_handle_port_obj(lower_dev, info, check, foreign_dev_check, cb);
		if (err && err != -EOPNOTSUPP)
			return err;
	}
	if (!foreign_dev_check)
		return err;

	// An object on a foreign port of a bridge that also holds driver
	// ports concerns those ports too: repeat on the bridge.
	br = netdev_master_upper_dev_get(dev);
	if (!br || !is_bridge(br))
		return err;
	port = switchdev_lower_dev_find(br, check, foreign_dev_check, false);
	// If the port found is not foreign to dev, dev is on the driver's own side and the loop above
	// has dealt with it; going through the bridge would repeat the work.
	if (!port || !foreign_dev_check(port, dev))
		return err;
	// Take a bridge with driver port p1 and foreign port f, and an object on f. Nothing lies below
	// f, so the walk restarts at the bridge, where p1 gets the callback and f is skipped because
	// no driver port is below it. Without that skip, f would lead back to the bridge without end.
	return __switchdev_handle_port_obj(br, info, check, foreign_dev_check, cb);
}

static int switchdev_handle_port_obj(struct net_device *dev, struct switchdev_notifier_port_obj_info *info,
				     switchdev_check_fn check, switchdev_foreign_check_fn foreign_dev_check,
				     switchdev_obj_fn cb)
{
	int err = __switchdev_handle_port_obj(dev, info, check, foreign_dev_check, cb);

	return err == -EOPNOTSUPP ? 0 : err;
}

int switchdev_handle_port_obj_add(struct net_device *dev, struct switchdev_notifier_port_obj_info *port_obj_info,
				  switchdev_check_fn check, switchdev_obj_fn add_cb)
{
	// The null foreign check confines the walk to dev and what lies below it; the bridge is not
	// consulted.
	return switchdev_handle_port_obj(dev, port_obj_info, check, nullptr, add_cb);
}
EXPORT_SYMBOL_GPL(switchdev_handle_port_obj_add);

int switchdev_handle_port_obj_add_foreign(struct net_device *dev,
					  struct switchdev_notifier_port_obj_info *port_obj_info,
					  switchdev_check_fn check, switchdev_foreign_check_fn foreign_dev_check,
					  switchdev_obj_fn add_cb)
{
	return switchdev_handle_port_obj(dev, port_obj_info, check, foreign_dev_check, add_cb);
}
EXPORT_SYMBOL_GPL(switchdev_handle_port_obj_add_foreign);

int switchdev_handle_port_obj_del(struct net_device *dev, struct switchdev_notifier_port_obj_info *port_obj_info,
				  switchdev_check_fn check, switchdev_obj_fn del_cb)
{
	return switchdev_handle_port_obj(dev, port_obj_info, check, nullptr, del_cb);
}
EXPORT_SYMBOL_GPL(switchdev_handle_port_obj_del);

int switchdev_handle_port_obj_del_foreign(struct net_device *dev,
					  struct switchdev_notifier_port_obj_info *port_obj_info,
					  switchdev_check_fn check, switchdev_foreign_check_fn foreign_dev_check,
					  switchdev_obj_fn del_cb)
{
	return switchdev_handle_port_obj(dev, port_obj_info, check, foreign_dev_check, del_cb);
}
EXPORT_SYMBOL_GPL(switchdev_handle_port_obj_del_foreign);

// Follows the same route as the object walk, but under RCU, with no handled flag to set. orig_dev
// stays the device the event was raised on through every level of recursion, so the callback can
// tell the port it runs on from the one the entry points at.
static int __switchdev_handle_fdb_event_to_device(struct net_device *dev, struct net_device *orig_dev,
						  unsigned long event,
						  const struct switchdev_notifier_fdb_info *fdb_info,
						  switchdev_check_fn check,
						  switchdev_foreign_check_fn foreign_dev_check, switchdev_fdb_fn mod_cb)
{
	struct net_device *lower_dev, *br, *port;
	struct list_head *iter;
	int err = -EOPNOTSUPP;

	if (check(dev))
		return mod_cb(dev, orig_dev, event, fdb_info->info.ctx, fdb_info);

	// The entry may point at a LAG (or another upper) of driver ports.
	for_each_lower_rcu(dev, lower_dev, iter) {
		if (is_bridge(lower_dev))
			continue;
		// Unlike the object walk, this calls foreign_dev_check without testing it for null, so
		// callers must supply one.
		if (!check(lower_dev) && !switchdev_lower_dev_find(lower_dev, check, foreign_dev_check, true))
			continue;
		err = __switchdev_handle_fdb_event_to_device(lower_dev, orig_dev, event, fdb_info, check,
							     foreign_dev_check, mod_cb);
		if (err && err != -EOPNOTSUPP)
			return err;
	}

	// An entry on a foreign port of a bridge holding driver ports: the
	// driver's ports forward towards it through the bridge.
	br = netdev_master_upper_dev_get_rcu(dev);
	if (!br || !is_bridge(br))
		return 0;
	port = switchdev_lower_dev_find(br, check, foreign_dev_check, true);
	if (!port)
		return 0;
	// For a LAG made of the driver's own ports, the port found belongs with dev and the loop has
	// already run the callback on the members, so its result stands.
	if (!foreign_dev_check(port, dev))
		return err;
	return __switchdev_handle_fdb_event_to_device(br, orig_dev, event, fdb_info, check, foreign_dev_check,
						      mod_cb);
}

int switchdev_handle_fdb_event_to_device(struct net_device *dev, unsigned long event,
					 const struct switchdev_notifier_fdb_info *fdb_info, switchdev_check_fn check,
					 switchdev_foreign_check_fn foreign_dev_check, switchdev_fdb_fn mod_cb)
{
	// The whole walk, mod_cb included, runs in this read section, which keeps the devices it meets
	// from being freed. mod_cb must not sleep, and has to take its own reference on anything it
	// hands to later work.
	rcu_read_lock();
	int err = __switchdev_handle_fdb_event_to_device(dev, dev, event, fdb_info, check, foreign_dev_check,
							 mod_cb);
	rcu_read_unlock();
	return err == -EOPNOTSUPP ? 0 : err;
}
EXPORT_SYMBOL_GPL(switchdev_handle_fdb_event_to_device);
