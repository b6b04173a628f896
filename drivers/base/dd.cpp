// Binding devices to drivers.
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>
#include <zelvo/kobject.h>
#include <zelvo/debugfs.h>
#include <zelvo/seq_file.h>
#include <zelvo/jiffies.h>
#include <zelvo/fs.h>

#include "base.h"

// The drivers "driver_async_probe=" names for asynchronous probing.
const char *driver_async_probe_text;

static int driver_async_probe_text_setup(char *str)
{
	driver_async_probe_text = str;
	return 1;
}
boot_switch(driver_async_probe, driver_async_probe_text_setup);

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

/* Binding devices of registered buses to their drivers. */

// Devices whose probe asked to wait for something not there yet. Each
// successful bind retries them all (on the unbound system workqueue), since
// what they waited for may just have arrived.
static LIST_HEAD(deferred_pending);
static DEFINE_MUTEX(deferred_mutex);
static bool deferred_trigger_enabled;
static unsigned int deferred_trigger_count;
static unsigned int probes_in_flight;

struct deferred_entry {
	struct list_head node;
	struct device *dev;
};

static void deferred_add(struct device *dev)
{
	struct deferred_entry *e;

	mutex_lock(&deferred_mutex);
	list_for_each_entry(e, &deferred_pending, node)
		if (e->dev == dev) {
			mutex_unlock(&deferred_mutex);
			return;
		}
	e = (struct deferred_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
	if (e) {
		e->dev = get_device(dev);
		list_add_tail(&e->node, &deferred_pending);
	}
	mutex_unlock(&deferred_mutex);
}

void driver_deferred_probe_del(struct device *dev)
{
	struct deferred_entry *e, *n;

	mutex_lock(&deferred_mutex);
	list_for_each_entry_safe(e, n, &deferred_pending, node)
		if (e->dev == dev) {
			list_del(&e->node);
			put_device(e->dev);
			kfree(e);
		}
	mutex_unlock(&deferred_mutex);
}

static void deferred_probe_work_func(struct work_struct *work)
{
	LIST_HEAD(active);
	(void)work;

	mutex_lock(&deferred_mutex);
	list_splice_init(&deferred_pending, &active);
	mutex_unlock(&deferred_mutex);
	while (!list_empty(&active)) {
		struct deferred_entry *e = list_first_entry(&active, struct deferred_entry, node);

		list_del(&e->node);
		if (!e->dev->driver && e->dev->p && !e->dev->p->dead)
			device_attach(e->dev);
		put_device(e->dev);
		kfree(e);
	}
}
static DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

static void driver_deferred_probe_trigger(void)
{
	if (!READ_ONCE(deferred_trigger_enabled))
		return;
	WRITE_ONCE(deferred_trigger_count, deferred_trigger_count + 1);
	queue_work(system_unbound_wq, &deferred_probe_work);
}

static bool deferred_late_init_done;
static struct delayed_work deferred_timeout_work;
static bool deferred_timeout_ready;

// "devices_deferred": each device still waiting, with the reason its probe gave.
static int devices_deferred_show(struct seq_file *m, void *v)
{
	struct deferred_entry *e;

	mutex_lock(&deferred_mutex);
	list_for_each_entry(e, &deferred_pending, node) {
		const char *reason = e->dev->p ? e->dev->p->defer_reason : nullptr;
		seq_printf(m, "%s\t%s", dev_name(e->dev), reason ? reason : "\n");
	}
	mutex_unlock(&deferred_mutex);
	return 0;
}

static int devices_deferred_open(struct inode *inode, struct file *file)
{
	return single_open(file, devices_deferred_show, nullptr);
}

static const struct file_operations devices_deferred_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = devices_deferred_open,
	.release = single_release,
};

// The time-out: what still waits stops waiting for suppliers that never came.
static void deferred_timeout_work_func(struct work_struct *work)
{
	struct deferred_entry *e;
	(void)work;

	WRITE_ONCE(driver_deferred_probe_timeout, 0);
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	mutex_lock(&deferred_mutex);
	list_for_each_entry(e, &deferred_pending, node)
		dev_info(e->dev, "deferred probe pending\n");
	mutex_unlock(&deferred_mutex);
}

int driver_deferred_probe_check_state(struct device *dev)
{
	if (!READ_ONCE(driver_deferred_probe_timeout) && READ_ONCE(deferred_late_init_done)) {
		dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
		return -ETIMEDOUT;
	}
	return -EPROBE_DEFER;
}

// A driver registering while the time-out runs gives its devices the full time again.
void deferred_probe_extend_timeout(void)
{
	if (deferred_timeout_ready && cancel_delayed_work(&deferred_timeout_work))
		schedule_delayed_work(&deferred_timeout_work, (unsigned long)driver_deferred_probe_timeout * HZ);
}

// Until late start-up the retries wait: most suppliers register by then.
int deferred_probe_start(void)
{
	debugfs_create_file("devices_deferred", 0444, nullptr, nullptr, &devices_deferred_fops);
	WRITE_ONCE(deferred_trigger_enabled, true);
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	// Probes that still defer now learn that start-up is over.
	WRITE_ONCE(deferred_late_init_done, true);
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	INIT_DELAYED_WORK(&deferred_timeout_work, deferred_timeout_work_func);
	deferred_timeout_ready = true;
	if (driver_deferred_probe_timeout > 0)
		schedule_delayed_work(&deferred_timeout_work, (unsigned long)driver_deferred_probe_timeout * HZ);
	return 0;
}
late_initcall(deferred_probe_start);

// The probe proper: the device is marked bound to drv while the probe runs,
// and its links and resources are taken back if the probe fails.
static int really_probe(struct device *dev, struct device_driver *drv)
{
	const struct bus_type *bus = dev->bus;
	unsigned int trigger = READ_ONCE(deferred_trigger_count);
	int ret = 0;

	if (!list_empty(&dev->devres_head)) {
		dev_crit(dev, "Resources present before probing\n");
		return -EBUSY;
	}
	dev->driver = drv;
	ret = driver_sysfs_add(dev);
	if (ret) {
		pr_err("%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
		dev->driver = nullptr;
		return ret;
	}
	if (bus->probe)
		ret = bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret > 0) {
		// A probe returns 0 or an error: a positive result is a bug.
		pr_warn("%s: probe of %s returned %d, treated as -ENXIO\n", drv->name, dev_name(dev), ret);
		ret = -ENXIO;
	}
	if (ret) {
		driver_sysfs_remove(dev);
		dev->driver = nullptr;
		devres_release_everything(dev);
		dev->driver_data = nullptr;
		if (ret == -EPROBE_DEFER) {
			deferred_add(dev);
			// Something bound while this probe ran: retry at once.
			if (trigger != READ_ONCE(deferred_trigger_count))
				driver_deferred_probe_trigger();
		} else if (ret != -ENODEV && ret != -ENXIO) {
			pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
		}
		return ret;
	}
	driver_deferred_probe_del(dev);
	kobject_uevent(&dev->kobj, KOBJ_BIND);
	driver_deferred_probe_trigger();
	return 1;
}

int driver_probe_device(struct device_driver *drv, struct device *dev)
{
	const struct bus_type *bus = dev->bus;
	int ret;

	if (dev->driver)
		return 0;
	ret = bus->match ? bus->match(dev, drv) : 1;
	if (ret == -EPROBE_DEFER) {
		deferred_add(dev);
		return ret;
	}
	if (ret <= 0)
		return ret;
	device_lock(dev);
	WRITE_ONCE(probes_in_flight, probes_in_flight + 1);
	if (dev->driver || (dev->p && dev->p->dead))
		ret = 0;
	else
		ret = really_probe(dev, drv);
	WRITE_ONCE(probes_in_flight, probes_in_flight - 1);
	device_unlock(dev);
	return ret;
}

int device_driver_attach(struct device_driver *drv, struct device *dev)
{
	int ret;

	if (dev->driver)
		return -EBUSY;
	ret = driver_probe_device(drv, dev);
	if (ret == 0 && dev->driver && dev->driver != drv)
		return -EBUSY;
	return ret < 0 ? ret : 0;
}

int device_attach(struct device *dev)
{
	unsigned int count;
	int bound = 0;

	if (!dev->bus || dev->driver)
		return dev->driver ? 1 : 0;
	struct device_driver **drvs = bus_drivers(dev->bus, &count);

	for (unsigned int i = 0; i < count && !bound; i++) {
		int ret = driver_probe_device(drvs[i], dev);

		bound = ret > 0;
		// A match that cannot decide yet stops the walk for this device.
		if (ret == -EPROBE_DEFER && !dev->driver)
			break;
	}
	kfree(drvs);
	return bound;
}

void device_release_driver(struct device *dev)
{
	struct device_driver *drv;

	device_lock(dev);
	drv = dev->driver;
	if (!drv) {
		device_unlock(dev);
		return;
	}
	driver_sysfs_remove(dev);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	devres_release_everything(dev);
	dev->driver = nullptr;
	dev->driver_data = nullptr;
	device_unlock(dev);
	kobject_uevent(&dev->kobj, KOBJ_UNBIND);
}

/* ---- Waiting for probing ---- */

// Probes run synchronously as drivers and devices register; what can still
// be running is a deferred retry.
bool driver_probe_done(void) { return !READ_ONCE(probes_in_flight) && !work_pending(&deferred_probe_work); }

void wait_for_device_probe(void) { flush_work(&deferred_probe_work); }
