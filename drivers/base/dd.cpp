// Binding devices to drivers: matching through the bus, the probe and all
// it undoes when a step fails, releasing a binding, asynchronous probing,
// and deferred probing (a probe that waits for something not there yet is
// tried again whenever another binding succeeds).
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>
#include <zelvo/kobject.h>
#include <zelvo/debugfs.h>
#include <zelvo/seq_file.h>
#include <zelvo/jiffies.h>
#include <zelvo/fs.h>
#include <zelvo/wait.h>
#include <zelvo/async.h>
#include <zelvo/atomic.h>
#include <zelvo/module.h>
#include <zelvo/sysfs.h>
#include <zelvo/timekeeping.h>
#include <zelvo/sprintf.h>

#include "base.h"

/* ---- Switches ---- */

#define ASYNC_PROBE_NAMES_LEN 256

// "driver_async_probe=": drivers probed asynchronously; "*" in the list
// makes every driver asynchronous except the others listed.
static char async_probe_names[ASYNC_PROBE_NAMES_LEN];
static bool async_probe_all;

// Whether item is one of the comma-separated items of list, compared whole.
static bool name_in_list(const char *list, const char *item)
{
	size_t n = strlen(item);

	while (*list) {
		const char *end = strchr(list, ',');

		if (!end)
			end = list + strlen(list);

		if ((size_t)(end - list) == n && !strncmp(list, item, n))
			return true;
		list = *end ? end + 1 : end;
	}
	return false;
}

static int async_probe_names_setup(char *str)
{
	if (strlen(str) >= ASYNC_PROBE_NAMES_LEN)
		pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
	strscpy(async_probe_names, str, ASYNC_PROBE_NAMES_LEN);
	async_probe_all = name_in_list(async_probe_names, "*");
	return 1;
}
boot_switch(driver_async_probe, async_probe_names_setup);

// "deferred_probe_timeout=": seconds after late start-up before deferred
// probes stop waiting for missing suppliers.
int driver_deferred_probe_timeout = 10;

static int deferred_probe_timeout_setup(char *str)
{
	int timeout;
	if (!kstrtoint(str, 10, &timeout))
		driver_deferred_probe_timeout = timeout;
	return 1;
}
boot_switch(deferred_probe_timeout, deferred_probe_timeout_setup);

/* ---- Deferred probe ---- */

// defer_mutex guards both lists and every device's defer_reason.
static DEFINE_MUTEX(defer_mutex);
static LIST_HEAD(defer_pending_list);
static LIST_HEAD(defer_active_list);
static atomic_t defer_trigger_count = ATOMIC_INIT(0);
static atomic_t probes_in_flight = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(probe_wait);
static bool deferred_probe_enabled;
static bool late_init_done;
static bool probing_blocked;

static void deferred_probe_enqueue(struct device *dev)
{
	mutex_lock(&defer_mutex);
	if (list_empty(&dev->p->deferred_link))
		list_add_tail(&dev->p->deferred_link, &defer_pending_list);
	mutex_unlock(&defer_mutex);
}

void deferred_probe_enqueue_checked(struct device *dev)
{
	if (dev->p && dev->can_match)
		deferred_probe_enqueue(dev);
}

void driver_deferred_probe_del(struct device *dev)
{
	if (!dev->p)
		return;
	mutex_lock(&defer_mutex);
	list_del_init(&dev->p->deferred_link);
	kfree(dev->p->defer_reason);
	dev->p->defer_reason = nullptr;
	mutex_unlock(&defer_mutex);
}

void device_note_defer_reason(const struct device *dev, struct va_format *vaf)
{
	char *reason;

	if (!dev->p)
		return;
	reason = kasprintf(GFP_KERNEL, "%s: %pV", dev_driver_string(dev), vaf);
	mutex_lock(&defer_mutex);
	kfree(dev->p->defer_reason);
	dev->p->defer_reason = reason;
	mutex_unlock(&defer_mutex);
}

static void defer_retry_func(struct work_struct *work)
{
	(void)work;
	mutex_lock(&defer_mutex);
	while (!list_empty(&defer_active_list)) {
		struct device_private_part *p =
			list_first_entry(&defer_active_list, struct device_private_part, deferred_link);
		struct device *dev = get_device(p->device);

		list_del_init(&p->deferred_link);
		kfree(p->defer_reason);
		p->defer_reason = nullptr;
		mutex_unlock(&defer_mutex);
		// What probes now goes after what it waited for, also at shutdown.
		device_links_reorder_tail(dev);
		bus_probe_new_device(dev);
		mutex_lock(&defer_mutex);
		put_device(dev);
	}
	mutex_unlock(&defer_mutex);
}
static DECLARE_WORK(defer_retry_work, defer_retry_func);

static void deferred_probe_kick(void)
{
	if (!READ_ONCE(deferred_probe_enabled))
		return;
	atomic_inc(&defer_trigger_count);
	mutex_lock(&defer_mutex);
	list_splice_tail_init(&defer_pending_list, &defer_active_list);
	mutex_unlock(&defer_mutex);
	queue_work(system_unbound_wq, &defer_retry_work);
}

// "devices_deferred": each device still waiting, with the reason its probe gave.
static int devices_deferred_show(struct seq_file *m, void *v)
{
	struct device_private_part *p;

	(void)v;
	mutex_lock(&defer_mutex);
	list_for_each_entry(p, &defer_pending_list, deferred_link)
		seq_printf(m, "%s\t%s", dev_name(p->device), p->defer_reason ? p->defer_reason : "\n");
	mutex_unlock(&defer_mutex);
	return 0;
}

static int devices_deferred_open(struct inode *inode, struct file *file)
{
	(void)inode;
	return single_open(file, devices_deferred_show, nullptr);
}

static const struct file_operations devices_deferred_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = devices_deferred_open,
	.release = single_release,
};

// The time-out: what still waits stops waiting for suppliers that never came.
static void defer_timeout_func(struct work_struct *work)
{
	struct device_private_part *p;

	(void)work;
	fw_devlink_drivers_complete();
	WRITE_ONCE(driver_deferred_probe_timeout, 0);
	deferred_probe_kick();
	flush_work(&defer_retry_work);
	mutex_lock(&defer_mutex);
	list_for_each_entry(p, &defer_pending_list, deferred_link)
		dev_info(p->device, "deferred probe pending\n");
	mutex_unlock(&defer_mutex);
	fw_devlink_probing_complete();
}
// Set up at late start-up; driver registrations before that find it idle.
static struct delayed_work defer_timeout_work;
static bool defer_timeout_ready;

int driver_deferred_probe_check_state(struct device *dev)
{
	if (!READ_ONCE(driver_deferred_probe_timeout) && READ_ONCE(late_init_done)) {
		dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
		return -ETIMEDOUT;
	}
	return -EPROBE_DEFER;
}

// A driver registering while the time-out runs gives its devices the full time again.
void deferred_probe_extend_timeout(void)
{
	if (READ_ONCE(defer_timeout_ready) && cancel_delayed_work(&defer_timeout_work))
		schedule_delayed_work(&defer_timeout_work, (unsigned long)driver_deferred_probe_timeout * HZ);
}

// Until late start-up the retries wait: most suppliers register by then.
int deferred_probe_start(void)
{
	debugfs_create_file("devices_deferred", 0444, nullptr, nullptr, &devices_deferred_fops);
	WRITE_ONCE(deferred_probe_enabled, true);
	deferred_probe_kick();
	flush_work(&defer_retry_work);
	// Probes that still defer now learn that start-up is over.
	WRITE_ONCE(late_init_done, true);
	deferred_probe_kick();
	flush_work(&defer_retry_work);
	INIT_DELAYED_WORK(&defer_timeout_work, defer_timeout_func);
	WRITE_ONCE(defer_timeout_ready, true);
	if (driver_deferred_probe_timeout > 0)
		schedule_delayed_work(&defer_timeout_work, (unsigned long)driver_deferred_probe_timeout * HZ);
	return 0;
}
late_initcall(deferred_probe_start);

// Before the first program: devices still waiting on inferred links that
// no driver will satisfy get one try without them.
void probe_init_devices_best_effort(void)
{
	if (!fw_devlink_on_and_strict())
		return;
	wait_for_device_probe();
	pr_info("Trying to probe devices needed for running init ...\n");
	fw_devlink_best_effort_mode = true;
	deferred_probe_kick();
	wait_for_device_probe();
	fw_devlink_best_effort_mode = false;
}

/* ---- The probe ---- */

static inline int bus_match(struct device *dev, const struct device_driver *drv)
{
	return dev->bus->match ? dev->bus->match(dev, drv) : 1;
}

static ssize_t state_synced_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	bool synced;

	(void)attr;
	device_lock(dev);
	synced = dev->state_synced;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", synced);
}

static ssize_t state_synced_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	int ret = 0;

	(void)attr;
	if (count != 1 || buf[0] != '1')
		return -EINVAL;
	device_lock(dev);
	if (dev->state_synced) {
		ret = -EINVAL;
	} else {
		dev->state_synced = true;
		if (dev->bus->sync_state)
			dev->bus->sync_state(dev);
		else if (dev->driver && dev->driver->sync_state)
			dev->driver->sync_state(dev);
	}
	device_unlock(dev);
	return ret ? ret : (ssize_t)count;
}
static const struct device_attribute dev_attr_state_synced = __ATTR_RW(state_synced);

static ssize_t coredump_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	(void)attr, (void)buf;
	device_lock(dev);
	if (dev->driver && dev->driver->coredump)
		dev->driver->coredump(dev);
	device_unlock(dev);
	return (ssize_t)count;
}
static const struct device_attribute dev_attr_coredump = __ATTR_WO(coredump);

static bool dev_has_sync_state(struct device *dev)
{
	return dev->bus->sync_state || (dev->driver && dev->driver->sync_state);
}

// The bound device's links both ways and its "coredump" file; undone whole on failure.
static int driver_sysfs_add_all(struct device *dev)
{
	int ret;

	bus_send_event(dev, BUS_EVENT_BIND_DRIVER);
	ret = driver_sysfs_add(dev);
	if (ret)
		return ret;
	if (dev->driver->coredump && dev->kobj.state_in_sysfs) {
		ret = device_create_file(dev, &dev_attr_coredump);
		if (ret)
			driver_sysfs_remove(dev);
	}
	return ret;
}

static void driver_sysfs_unlink(struct device *dev)
{
	if (dev->driver && dev->driver->coredump && dev->kobj.state_in_sysfs)
		device_remove_file(dev, &dev_attr_coredump);
	driver_sysfs_remove(dev);
}

static void device_call_remove(struct device *dev)
{
	if (dev->kobj.state_in_sysfs) {
		device_remove_file(dev, &dev_attr_state_synced);
		if (dev->driver->dev_groups)
			sysfs_remove_groups(&dev->kobj, dev->driver->dev_groups);
	}
	if (dev->bus->remove)
		dev->bus->remove(dev);
	else if (dev->driver->remove)
		dev->driver->remove(dev);
}

static void device_clear_binding(struct device *dev)
{
	devres_release_everything(dev);
	dev->dma_range_map = nullptr;
	dev->driver = nullptr;
	dev->driver_data = nullptr;
}

static void driver_bound(struct device *dev)
{
	if (device_has_bound_driver(dev)) {
		pr_warn("%s: device %s already bound\n", "driver_bound", dev_name(dev));
		return;
	}
	klist_add_tail(&dev->p->driver_node, &dev->driver->p->device_klist);
	device_links_bound_update(dev);
	driver_deferred_probe_del(dev);
	// What waited for this device may probe now.
	deferred_probe_kick();
	bus_send_event(dev, BUS_EVENT_BOUND_DRIVER);
	kobject_uevent(&dev->kobj, KOBJ_BIND);
}

// 0 bound; a negative error of the binding machinery; or a failed probe's
// error negated (so +517: the probe deferred).
static int really_probe(struct device *dev, struct device_driver *drv)
{
	int supplier_state, ret;

	if (READ_ONCE(probing_blocked))
		return -EPROBE_DEFER;
	supplier_state = device_links_supplier_check(dev);
	if (supplier_state == -EPROBE_DEFER)
		return supplier_state;
	if (!list_empty(&dev->devres_head)) {
		dev_crit(dev, "Resources present before probing\n");
		return -EBUSY;
	}
	dev->driver = drv;
	if (dev->bus->dma_configure) {
		ret = dev->bus->dma_configure(dev);
		if (ret)
			goto clear;
	}
	ret = driver_sysfs_add_all(dev);
	if (ret) {
		pr_err("%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
		goto not_bound;
	}
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret) {
		if (ret != -EPROBE_DEFER && ret != -ENODEV && ret != -ENXIO)
			pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
		ret = supplier_state == -EAGAIN ? EPROBE_DEFER : -ret;
		goto unlink;
	}
	if (drv->dev_groups && dev->kobj.state_in_sysfs && sysfs_create_groups(&dev->kobj, drv->dev_groups)) {
		dev_err(dev, "device_add_groups() failed\n");
		ret = -ENOMEM;
		goto remove;
	}
	if (dev_has_sync_state(dev) && dev->kobj.state_in_sysfs && device_create_file(dev, &dev_attr_state_synced)) {
		dev_err(dev, "state_synced sysfs add failed\n");
		ret = -ENOMEM;
		goto remove;
	}
	driver_bound(dev);
	return 0;

remove:
	device_call_remove(dev);
unlink:
	driver_sysfs_unlink(dev);
not_bound:
	bus_send_event(dev, BUS_EVENT_DRIVER_NOT_BOUND);
	if (dev->bus->dma_cleanup)
		dev->bus->dma_cleanup(dev);
clear:
	device_links_probe_failed(dev);
	device_clear_binding(dev);
	return ret;
}

static int driver_probe_checked(struct device_driver *drv, struct device *dev)
{
	int ret;

	// Before /sys/devices exists a registered device has no directory.
	if (!dev->p || dev->p->dead || (devices_kset && !dev->kobj.state_in_sysfs))
		return -ENODEV;
	if (dev->driver)
		return -EBUSY;
	dev->can_match = true;
	if (!initcall_debug)
		return really_probe(dev, drv);
	u64 start = ktime_get_ns();

	ret = really_probe(dev, drv);
	pr_debug("probe of %s returned %d after %lld usecs\n", dev_name(dev), ret,
		 (long long)((ktime_get_ns() - start) / 1000));
	return ret;
}

static int driver_try_probe(struct device_driver *drv, struct device *dev)
{
	int trigger = atomic_read(&defer_trigger_count);
	int ret;

	atomic_inc(&probes_in_flight);
	ret = driver_probe_checked(drv, dev);
	if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
		deferred_probe_enqueue_checked(dev);
		// Something bound while this probe ran: retry at once.
		if (trigger != atomic_read(&defer_trigger_count) && !READ_ONCE(probing_blocked))
			deferred_probe_kick();
	}
	atomic_dec(&probes_in_flight);
	wake_up_all(&probe_wait);
	return ret;
}

static bool driver_wants_async_probe(const struct device_driver *drv)
{
	switch (drv->probe_type) {
	case PROBE_ASYNC_PREFERRED:
		return true;
	case PROBE_SYNC_FORCED:
		return false;
	default:
		if (name_in_list(async_probe_names, drv->name) != async_probe_all)
			return true;
		return drv->owner && drv->owner->async_probe_requested;
	}
}

static void lock_parent_and_device(struct device *dev)
{
	if (dev->parent && dev->bus->need_parent_lock)
		device_lock(dev->parent);
	device_lock(dev);
}

static void unlock_parent_and_device(struct device *dev)
{
	device_unlock(dev);
	if (dev->parent && dev->bus->need_parent_lock)
		device_unlock(dev->parent);
}

/* ---- Attaching a device ---- */

struct attach_request {
	struct device *dev;
	bool async_check;
	bool async_wanted;
	bool async_seen;
};

static int device_attach_match_one(struct device_driver *drv, struct attach_request *req)
{
	struct device *dev = req->dev;
	int ret = bus_match(dev, drv);

	if (ret == 0)
		return 0;
	if (ret == -EPROBE_DEFER) {
		dev->can_match = true;
		deferred_probe_enqueue(dev);
		return ret;
	}
	if (ret < 0)
		return ret;
	bool wants_async = driver_wants_async_probe(drv);

	if (wants_async)
		req->async_seen = true;
	if (req->async_check && wants_async != req->async_wanted)
		return 0;
	ret = driver_try_probe(drv, dev);
	if (ret < 0)
		return ret;
	return ret == 0 ? 1 : 0;
}

// The bus's drivers in order until one binds or the walk must stop.
static int device_walk_drivers(struct attach_request *req)
{
	unsigned int count;
	struct device_driver **drvs = bus_drivers(req->dev->bus, &count);
	int ret = 0;

	for (unsigned int i = 0; i < count && !ret; i++)
		ret = device_attach_match_one(drvs[i], req);
	kfree(drvs);
	return ret;
}

static void device_attach_async_worker(void *data, async_cookie_t cookie)
{
	struct device *dev = (struct device *)data;
	struct attach_request req = {dev, true, true, false};

	(void)cookie;
	device_lock(dev);
	if (!dev->p->dead && !dev->driver)
		device_walk_drivers(&req);
	device_unlock(dev);
	put_device(dev);
}

static int device_attach_common(struct device *dev, bool allow_async)
{
	int ret;

	device_lock(dev);
	if (dev->p->dead) {
		device_unlock(dev);
		return 0;
	}
	if (dev->driver) {
		if (device_has_bound_driver(dev)) {
			ret = 1;
		} else if (!driver_sysfs_add_all(dev)) {
			device_links_forced_bind(dev);
			driver_bound(dev);
			ret = 1;
		} else {
			bus_send_event(dev, BUS_EVENT_DRIVER_NOT_BOUND);
			dev->driver = nullptr;
			ret = 0;
		}
		device_unlock(dev);
		return ret;
	}
	struct attach_request req = {dev, allow_async, false, false};

	ret = device_walk_drivers(&req);
	if (!ret && allow_async && req.async_seen) {
		// The asynchronous drivers get their turn in the background.
		get_device(dev);
		device_unlock(dev);
		async_schedule(device_attach_async_worker, dev);
		return 0;
	}
	device_unlock(dev);
	return ret;
}

int device_attach(struct device *dev)
{
	if (!dev->bus || !dev->p)
		return 0;
	return device_attach_common(dev, false);
}

void device_first_probe(struct device *dev)
{
	if (dev->bus && dev->p)
		device_attach_common(dev, true);
}

int device_bind_driver(struct device *dev)
{
	int ret = driver_sysfs_add_all(dev);

	if (!ret) {
		device_links_forced_bind(dev);
		driver_bound(dev);
	} else {
		bus_send_event(dev, BUS_EVENT_DRIVER_NOT_BOUND);
	}
	return ret;
}

int device_driver_attach(struct device_driver *drv, struct device *dev)
{
	int ret;

	lock_parent_and_device(dev);
	ret = driver_probe_checked(drv, dev);
	unlock_parent_and_device(dev);
	if (ret > 0)
		ret = -ret;
	return ret == -EPROBE_DEFER ? -EAGAIN : ret;
}

bool device_has_bound_driver(const struct device *dev)
{
	return dev->p && klist_node_attached(&dev->p->driver_node);
}

/* ---- Attaching a driver ---- */

static void driver_attach_async_worker(void *data, async_cookie_t cookie)
{
	struct device *dev = (struct device *)data;
	struct device_driver *drv;

	(void)cookie;
	lock_parent_and_device(dev);
	drv = dev->p->async_driver;
	dev->p->async_driver = nullptr;
	if (drv && !dev->driver)
		driver_try_probe(drv, dev);
	unlock_parent_and_device(dev);
	put_device(dev);
}

static int driver_attach_match_one(struct device *dev, void *data)
{
	struct device_driver *drv = (struct device_driver *)data;
	int ret = bus_match(dev, drv);

	if (ret == -EPROBE_DEFER) {
		dev->can_match = true;
		deferred_probe_enqueue(dev);
	}
	if (ret <= 0)
		return 0;
	if (driver_wants_async_probe(drv)) {
		device_lock(dev);
		if (!dev->driver && !dev->p->async_driver) {
			get_device(dev);
			dev->p->async_driver = drv;
			device_unlock(dev);
			async_schedule(driver_attach_async_worker, dev);
		} else {
			device_unlock(dev);
		}
		return 0;
	}
	lock_parent_and_device(dev);
	driver_try_probe(drv, dev);
	unlock_parent_and_device(dev);
	return 0;
}

int driver_attach(struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, nullptr, drv, driver_attach_match_one);
}

/* ---- Releasing a binding ---- */

static void device_release_driver_locked(struct device *dev, struct device_driver *drv, struct device *parent)
{
	struct device_driver *bound;

	if (parent && dev->bus && dev->bus->need_parent_lock)
		device_lock(parent);
	device_lock(dev);
	bound = dev->driver;
	if (bound && (!drv || drv == bound)) {
		while (device_links_consumers_busy(dev)) {
			device_unlock(dev);
			if (parent && dev->bus->need_parent_lock)
				device_unlock(parent);
			device_links_consumers_unbind(dev);
			if (parent && dev->bus->need_parent_lock)
				device_lock(parent);
			device_lock(dev);
			if (dev->driver != bound)
				goto out;
		}
		driver_sysfs_unlink(dev);
		bus_send_event(dev, BUS_EVENT_UNBIND_DRIVER);
		device_call_remove(dev);
		if (dev->bus->dma_cleanup)
			dev->bus->dma_cleanup(dev);
		device_clear_binding(dev);
		device_links_unbound_cleanup(dev);
		klist_del(&dev->p->driver_node);
		bus_send_event(dev, BUS_EVENT_UNBOUND_DRIVER);
		kobject_uevent(&dev->kobj, KOBJ_UNBIND);
	}
out:
	device_unlock(dev);
	if (parent && dev->bus && dev->bus->need_parent_lock)
		device_unlock(parent);
}

void device_release_driver(struct device *dev)
{
	device_release_driver_locked(dev, nullptr, nullptr);
}

void device_detach_with_parent(struct device *dev)
{
	device_release_driver_locked(dev, nullptr, dev->parent);
}

// Last bound first: later devices may hang on earlier ones.
void driver_detach_all(struct device_driver *drv)
{
	if (driver_wants_async_probe(drv))
		async_synchronize_full();
	for (;;) {
		struct klist_iter it;
		struct klist_node *n;
		struct device *dev = nullptr;

		klist_iter_init(&drv->p->device_klist, &it);
		n = klist_prev(&it);
		if (n)
			dev = get_device(container_of(n, struct device_private_part, driver_node)->device);
		klist_iter_exit(&it);
		if (!dev)
			return;
		device_release_driver_locked(dev, drv, dev->parent);
		put_device(dev);
	}
}

/* ---- Waiting for probing ---- */

int driver_probe_idle(void) { return atomic_read(&probes_in_flight) == 0; }

void wait_for_device_probe(void)
{
	flush_work(&defer_retry_work);
	wait_event(probe_wait, atomic_read(&probes_in_flight) == 0);
	async_synchronize_full();
}

void device_probe_block(void)
{
	WRITE_ONCE(probing_blocked, true);
	wait_event(probe_wait, atomic_read(&probes_in_flight) == 0);
}
