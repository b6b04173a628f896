// The auxiliary bus: devices named "<module>.<name>.<id>" by the parent
// driver that splits its device; a driver's table entry "<module>.<name>"
// matches every id of that function.
#include <zelvo/auxiliary_bus.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>

// The length of the device name without its ".<id>"; -1 without a dot.
static int auxiliary_match_len(const char *name)
{
	// The id is the part after the last dot, so the module and function names may contain dots
	// themselves: "foo.eth.2" gives 7, the length of "foo.eth".
	const char *dot = strrchr(name, '.');

	return dot ? (int)(dot - name) : -1;
}

// Walks the table up to the entry with an empty name. Length and characters must both agree: for
// the device "foo.eth.2" the entry "foo.eth" matches, while "foo.et" and "foo.eth0" do not.
static const struct auxiliary_id_entry *auxiliary_find_id(const struct auxiliary_id_entry *id,
							   const struct auxiliary_device *auxdev)
{
	const char *name = dev_name(&auxdev->dev);
	int len = auxiliary_match_len(name);

	if (len < 0)
		return nullptr;
	for (; id->name[0]; id++)
		if (strnlen(id->name, AUXILIARY_NAME_SIZE) == (size_t)len && !strncmp(name, id->name, (size_t)len))
			return id;
	return nullptr;
}

static int auxiliary_match(struct device *dev, const struct device_driver *drv)
{
	const struct auxiliary_driver *auxdrv = to_auxiliary_drv(drv);

	return auxdrv->id_table && auxiliary_find_id(auxdrv->id_table, to_auxiliary_dev(dev)) != nullptr;
}

static int auxiliary_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const char *name = dev_name(dev);
	int len = auxiliary_match_len(name);

	// The id is left out so that one module alias serves all instances: "foo.eth.2" announces
	// "auxiliary:foo.eth". A name without a dot is printed whole.
	return add_uevent_var(env, "MODALIAS=%s%.*s", "auxiliary:", len < 0 ? (int)strlen(name) : len, name);
}

static int auxiliary_bus_probe(struct device *dev)
{
	struct auxiliary_driver *auxdrv = to_auxiliary_drv(dev->driver);
	struct auxiliary_device *auxdev = to_auxiliary_dev(dev);

	// The match callback only answers yes or no, so the entry is looked up again to hand it to the
	// driver. Registration has already refused drivers without probe or id_table.
	return auxdrv->probe(auxdev, auxiliary_find_id(auxdrv->id_table, auxdev));
}

static void auxiliary_bus_remove(struct device *dev)
{
	struct auxiliary_driver *auxdrv = to_auxiliary_drv(dev->driver);

	if (auxdrv->remove)
		auxdrv->remove(to_auxiliary_dev(dev));
}

static void auxiliary_bus_shutdown(struct device *dev)
{
	// Shutdown can reach a device that no driver is bound to, so this test comes before the
	// conversion to the auxiliary driver.
	if (!dev->driver)
		return;
	struct auxiliary_driver *auxdrv = to_auxiliary_drv(dev->driver);
	if (auxdrv->shutdown)
		auxdrv->shutdown(to_auxiliary_dev(dev));
}

const struct bus_type auxiliary_bus_type = {
	.name = "auxiliary",
	.match = auxiliary_match,
	.uevent = auxiliary_uevent,
	.probe = auxiliary_bus_probe,
	.remove = auxiliary_bus_remove,
	.shutdown = auxiliary_bus_shutdown,
};

// First of two steps: parent and name must be set before it. On -EINVAL the device is not yet
// initialised; after success it is reference counted and has to be given up with put_device.
int auxiliary_device_init(struct auxiliary_device *auxdev)
{
	struct device *dev = &auxdev->dev;

	if (!dev->parent) {
		pr_err("%s:%s: auxiliary_device has a NULL dev->parent\n", "auxiliary", __func__);
		return -EINVAL;
	}
	if (!auxdev->name) {
		pr_err("%s:%s: auxiliary_device has a NULL name\n", "auxiliary", __func__);
		return -EINVAL;
	}
	dev->bus = &auxiliary_bus_type;
	device_initialize(dev);
	return 0;
}

// Second step, after auxiliary_device_init. On failure the device remains initialised, so the
// caller still has to drop its reference.
int __auxiliary_device_add(struct auxiliary_device *auxdev, const char *modname)
{
	struct device *dev = &auxdev->dev;
	int ret;

	if (!modname) {
		dev_err(dev, "auxiliary device modname is NULL\n");
		return -EINVAL;
	}
	ret = dev_set_name(dev, "%s.%s.%d", modname, auxdev->name, auxdev->id);
	if (ret) {
		dev_err(dev, "auxiliary device dev_set_name failed: %d\n", ret);
		return ret;
	}
	ret = device_add(dev);
	if (ret)
		dev_err(dev, "adding auxiliary device failed!: %d\n", ret);
	return ret;
}

struct device *auxiliary_find_device(struct device *start, const void *data,
				     int (*match)(struct device *dev, const void *data))
{
	return bus_find_device(&auxiliary_bus_type, start, data, match);
}

int __auxiliary_driver_register(struct auxiliary_driver *auxdrv, struct module *owner, const char *modname)
{
	char *name;
	int ret;

	if (WARN_ON(!auxdrv->probe) || WARN_ON(!auxdrv->id_table))
		return -EINVAL;
	// Module "foo" with driver name "eth" registers as "foo.eth", and without a driver name as
	// "foo". The string belongs to the driver from here until it is unregistered.
	if (auxdrv->name)
		name = kasprintf(GFP_KERNEL, "%s.%s", modname, auxdrv->name);
	else
		name = kasprintf(GFP_KERNEL, "%s", modname);
	if (!name)
		return -ENOMEM;
	auxdrv->driver.name = name;
	auxdrv->driver.owner = owner;
	auxdrv->driver.bus = &auxiliary_bus_type;
	auxdrv->driver.mod_name = modname;
	ret = driver_register(&auxdrv->driver);
	if (ret) {
		kfree(name);
		auxdrv->driver.name = nullptr;
	}
	return ret;
}

void auxiliary_driver_unregister(struct auxiliary_driver *auxdrv)
{
	driver_unregister(&auxdrv->driver);
	// Freed after unregistering, because the bus uses the name for lookups while the driver is
	// listed.
	kfree(auxdrv->driver.name);
	auxdrv->driver.name = nullptr;
}

void auxiliary_bus_init(void) { WARN_ON(bus_register(&auxiliary_bus_type)); }
