// The watchdog core: drivers register their timers here, each gets an id
// (its device-tree alias "watchdogN" when free, else the lowest free one)
// and a node; the reboot notifier stops timers that ask for it, and the
// restart handler lets a driver reset the machine through its timer.
// Registrations made before the core's start-up wait in a list.
#define pr_fmt(fmt) "watchdog: " fmt

#include <zelvo/watchdog.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>

// Takes a driver's watchdog from registration to a working node: checks its operations, picks an
// id, creates the node, then hooks up the reboot and restart callbacks. A single mutex covers the
// started flag, the waiting list and the registration itself, so a device is either queued before
// start-up drains the list or registered directly. Unregistering takes the same lock and undoes
// whichever of the two happened.
static DEFINE_IDA(watchdog_ida);

// Registrations before start-up, in the order they were made.
static DEFINE_MUTEX(watchdog_waiting_lock);
static LIST_HEAD(watchdog_waiting_list);
static bool watchdog_core_started;

// -1 leaves each driver's own stop-on-reboot flag alone, 0 clears it and other values set it.
static int watchdog_stop_on_reboot_choice = -1;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "watchdog."
module_param_named(stop_on_reboot, watchdog_stop_on_reboot_choice, int, 0444);

// Who a message names: the parent device, or the driver's identity text.
static const char *watchdog_who(struct watchdog_device *wdd)
{
	return wdd->parent ? dev_name(wdd->parent) : (const char *)wdd->info->identity;
}

static void watchdog_limits_check(struct watchdog_device *wdd)
{
	// The pair is compared only when max_hw_heartbeat_ms is unset. A minimum of 10 with a maximum
	// of 5 drops both limits instead of refusing the device.
	if (!wdd->max_hw_heartbeat_ms && wdd->min_timeout > wdd->max_timeout) {
		pr_info("Invalid min and max timeout values, resetting to 0!\n");
		wdd->min_timeout = 0;
		wdd->max_timeout = 0;
	}
}

// Tries timeout_parm, then the "timeout-sec" property, and otherwise leaves wdd->timeout as it
// was. With a parameter of 0 and a property of 30 the timeout becomes 30. A bad parameter followed
// by a good property still returns 0; -EINVAL means a value was given but none was usable.
int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev)
{
	const char *who = watchdog_who(wdd);
	int ret = 0;
	u32 t = 0;

	watchdog_limits_check(wdd);
	if (timeout_parm) {
		if (!watchdog_timeout_out_of_range(wdd, timeout_parm)) {
			wdd->timeout = timeout_parm;
			return 0;
		}
		pr_err("%s: driver supplied timeout (%u) out of range\n", who, timeout_parm);
		ret = -EINVAL;
	}
	if (dev && dev->of_node && !of_property_read_u32(dev->of_node, "timeout-sec", &t)) {
		if (t && !watchdog_timeout_out_of_range(wdd, t)) {
			wdd->timeout = t;
			return 0;
		}
		pr_err("%s: DT supplied timeout (%u) out of range\n", who, t);
		ret = -EINVAL;
	}
	if (ret < 0 && wdd->timeout)
		pr_warn("%s: falling back to default timeout (%u)\n", who, wdd->timeout);
	return ret;
}
EXPORT_SYMBOL_GPL(watchdog_init_timeout);

void watchdog_set_restart_priority(struct watchdog_device *wdd, int priority) { wdd->restart_nb.priority = priority; }
EXPORT_SYMBOL_GPL(watchdog_set_restart_priority);

// Stops the running hardware before a restart, halt or power-off.
static int watchdog_reboot_stop(struct notifier_block *nb, unsigned long code, void *data)
{
	struct watchdog_device *wdd = container_of(nb, struct watchdog_device, reboot_nb);

	if (code != SYS_RESTART && code != SYS_HALT && code != SYS_POWER_OFF)
		return NOTIFY_DONE;
	// A stop that fails returns NOTIFY_BAD, which ends the notifier chain.
	if (watchdog_hw_counts(wdd) && wdd->ops->stop(wdd))
		return NOTIFY_BAD;
	return NOTIFY_DONE;
}

static int watchdog_restart_through_driver(struct notifier_block *nb, unsigned long action, void *data)
{
	struct watchdog_device *wdd = container_of(nb, struct watchdog_device, restart_nb);

	return wdd->ops->restart(wdd, action, data) ? NOTIFY_BAD : NOTIFY_DONE;
}

// The node under a freshly allocated id (or the allocation's error): the
// id is freed again when the node cannot be made.
static int watchdog_node_register_as(struct watchdog_device *wdd, int id)
{
	int ret;

	// Passing a negative id straight through lets callers hand in the allocator's result
	// unchecked.
	if (id < 0)
		return id;
	// Set before the node is made, which takes its name and minor number from it.
	wdd->id = id;
	ret = watchdog_node_register(wdd);
	if (ret)
		ida_free(&watchdog_ida, (unsigned int)id);
	return ret;
}

static int watchdog_register_now(struct watchdog_device *wdd)
{
	int ret, id = -1;

	if (!wdd || !wdd->info || !wdd->ops)
		return -EINVAL;
	// A driver may lack stop only if it gives max_hw_heartbeat_ms: the node code then keeps
	// pinging the hardware after user space has stopped the watchdog.
	if (!wdd->ops->start || (!wdd->ops->stop && !wdd->max_hw_heartbeat_ms))
		return -EINVAL;
	watchdog_limits_check(wdd);

	if (wdd->parent) {
		ret = of_alias_get_id(wdd->parent->of_node, "watchdog");
		// A range of one number asks for exactly the alias id. If "watchdog2" is taken, id stays
		// negative and the next step picks the lowest free one.
		if (ret >= 0)
			id = ida_alloc_range(&watchdog_ida, (unsigned int)ret, (unsigned int)ret, GFP_KERNEL);
	}
	if (id < 0)
		id = ida_alloc_max(&watchdog_ida, WATCHDOG_MAX_DEVICES - 1, GFP_KERNEL);
	ret = watchdog_node_register_as(wdd, id);
	// Id 0 brings the legacy node, whose minor another driver may hold.
	if (ret == -EBUSY && id == 0)
		ret = watchdog_node_register_as(
			wdd, ida_alloc_range(&watchdog_ida, 1, WATCHDOG_MAX_DEVICES - 1, GFP_KERNEL));
	// After the retry the local id still holds 0, so the steps below use wdd->id.
	if (ret)
		return ret;

	if (watchdog_stop_on_reboot_choice != -1) {
		if (watchdog_stop_on_reboot_choice)
			set_bit(WATCHDOG_STOP_ON_REBOOT, &wdd->status);
		else
			clear_bit(WATCHDOG_STOP_ON_REBOOT, &wdd->status);
	}
	if (test_bit(WATCHDOG_STOP_ON_REBOOT, &wdd->status)) {
		if (!wdd->ops->stop) {
			pr_warn("watchdog%d: stop_on_reboot not supported\n", wdd->id);
		} else {
			wdd->reboot_nb.notifier_call = watchdog_reboot_stop;
			ret = register_reboot_notifier(&wdd->reboot_nb);
			// With the reboot hook refused, the registration is undone completely: first the node,
			// then its id.
			if (ret) {
				pr_err("watchdog%d: Cannot register reboot notifier (%d)\n", wdd->id, ret);
				watchdog_node_unregister(wdd);
				ida_free(&watchdog_ida, (unsigned int)wdd->id);
				return ret;
			}
		}
	}
	if (wdd->ops->restart) {
		wdd->restart_nb.notifier_call = watchdog_restart_through_driver;
		// A failure here is only warned about, because the timer works without a restart handler.
		ret = register_restart_handler(&wdd->restart_nb);
		if (ret)
			pr_warn("watchdog%d: Cannot register restart handler (%d)\n", wdd->id, ret);
	}
	return 0;
}

// Before start-up a result of 0 means only that the device was queued; its info and operations are
// checked when the list is drained.
int watchdog_register_device(struct watchdog_device *wdd)
{
	int ret = 0;

	if (!wdd)
		return -EINVAL;
	mutex_lock(&watchdog_waiting_lock);
	if (watchdog_core_started)
		ret = watchdog_register_now(wdd);
	else
		list_add_tail(&wdd->deferred, &watchdog_waiting_list);
	mutex_unlock(&watchdog_waiting_lock);

	// watchdog_who reads info, which may be the very thing that was missing, so the message falls
	// back to an empty name.
	if (ret)
		pr_err("%s: failed to register watchdog device (err = %d)\n", wdd->info ? watchdog_who(wdd) : "", ret);
	return ret;
}
EXPORT_SYMBOL_GPL(watchdog_register_device);

static void watchdog_unregister_now(struct watchdog_device *wdd)
{
	if (wdd->ops->restart)
		unregister_restart_handler(&wdd->restart_nb);
	if (test_bit(WATCHDOG_STOP_ON_REBOOT, &wdd->status))
		unregister_reboot_notifier(&wdd->reboot_nb);
	// The node goes before the id, so that a new device cannot be given a number whose node still
	// exists.
	watchdog_node_unregister(wdd);
	ida_free(&watchdog_ida, (unsigned int)wdd->id);
}

void watchdog_unregister_device(struct watchdog_device *wdd)
{
	if (!wdd)
		return;
	mutex_lock(&watchdog_waiting_lock);
	if (watchdog_core_started) {
		watchdog_unregister_now(wdd);
	} else {
		struct watchdog_device *w;

		// The list is searched first because unlinking an entry that was never queued would
		// corrupt memory.
		list_for_each_entry(w, &watchdog_waiting_list, deferred) {
			if (w == wdd) {
				list_del(&wdd->deferred);
				break;
			}
		}
	}
	mutex_unlock(&watchdog_waiting_lock);
}
EXPORT_SYMBOL_GPL(watchdog_unregister_device);

static void devm_watchdog_unregister_device(struct device *dev, void *res)
{
	watchdog_unregister_device(*(struct watchdog_device **)res);
}

int devm_watchdog_register_device(struct device *dev, struct watchdog_device *wdd)
{
	struct watchdog_device **rcwdd;
	int ret;

	// Allocated up front, so that a successful registration never has to be rolled back for lack
	// of memory.
	rcwdd = (struct watchdog_device **)devres_alloc(devm_watchdog_unregister_device, sizeof(*rcwdd), GFP_KERNEL);
	if (!rcwdd)
		return -ENOMEM;
	ret = watchdog_register_device(wdd);
	if (ret) {
		devres_free(rcwdd);
		return ret;
	}
	*rcwdd = wdd;
	devres_add(dev, rcwdd);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_watchdog_register_device);

// The class start-up, then the registrations that waited for it.
int watchdog_core_start(void)
{
	struct watchdog_device *wdd, *next;
	// The class, the device numbers and the worker have to exist before a node can be made. On
	// failure the started flag stays false and registrations keep queuing.
	int err = watchdog_node_init();

	if (err < 0)
		return err;
	mutex_lock(&watchdog_waiting_lock);
	watchdog_core_started = true;
	// The safe walk is needed because each entry is unlinked as it is visited.
	list_for_each_entry_safe(wdd, next, &watchdog_waiting_list, deferred) {
		list_del(&wdd->deferred);
		watchdog_register_now(wdd);
	}
	mutex_unlock(&watchdog_waiting_lock);
	return 0;
}
subsys_initcall(watchdog_core_start);
