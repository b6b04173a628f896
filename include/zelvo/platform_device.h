/*
 * Devices on the platform bus (drivers/base/platform.cpp), usually made
 * from device-tree nodes. Only registration on the bus's list so far; the
 * device model grows the record and the bus in place.
 */
#pragma once

#include <zelvo/kernel.h>
#include <zelvo/device.h>

struct resource;

struct platform_device {
	const char *name;
	int id;
	struct device dev;
	struct list_head bus_link;
	/* Memory, I/O and interrupt resources. */
	unsigned int num_resources;
	struct resource *resource;
};

/* Ids: -1 none, -2 one the bus chooses. */
#define PLATFORM_DEVID_NONE -1
#define PLATFORM_DEVID_AUTO -2

/* What platform_device_register_full makes a device from. */
struct platform_device_info {
	struct device *parent;
	const char *name;
	int id;
	const struct resource *res;
	unsigned int num_res;
	const void *data;
	size_t size_data;
};

static inline struct platform_device *to_platform_device(struct device *dev)
{
	return container_of(dev, struct platform_device, dev);
}

int platform_device_register(struct platform_device *pdev);
/*
 * A new device with copies of the resources and platform data, registered;
 * an error pointer (-ENOMEM) when it cannot be made.
 */
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
static inline struct platform_device *platform_device_register_simple(const char *name, int id,
								      const struct resource *res,
								      unsigned int num)
{
	struct platform_device_info info = {nullptr, name, id, res, num, nullptr, 0};

	return platform_device_register_full(&info);
}
/* Releases the device's managed resources and takes it off the bus. */
void platform_device_unregister(struct platform_device *pdev);

/* The platform device made for the node, or null (drivers/of/platform.cpp). */
struct platform_device *of_find_device_by_node(struct device_node *np);

struct of_device_id;
/*
 * Platform devices for the children of root (the tree's root when null)
 * that match, and below each of them, for all their children, recursing
 * into those that match too. 0, or a negative error.
 */
int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches,
			  struct device *parent);

/*
 * Drivers of the platform bus, matched to devices by their device-tree
 * node (the driver's match table) or by name. Registration probes the
 * devices already on the bus that no driver has taken.
 */
struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	void (*remove)(struct platform_device *pdev);
	struct device_driver driver;
	struct list_head bus_link;
};

struct module;
int __platform_driver_register(struct platform_driver *drv, struct module *owner);
#define platform_driver_register(drv) __platform_driver_register(drv, nullptr)

/*
 * Resource num of the type among the device's own, or for a device made
 * from a node, its num-th "reg" entry as a memory resource; null without.
 */
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
/* The virtual interrupt of the device's num-th interrupt, or a negative error. */
int platform_get_irq(struct platform_device *dev, unsigned int num);
void platform_driver_unregister(struct platform_driver *drv);
/* Offers a device to the registered drivers (once its node is known). */
void platform_device_probe_drivers(struct platform_device *pdev);
static inline void *platform_get_drvdata(const struct platform_device *pdev) { return pdev->dev.driver_data; }
static inline void platform_set_drvdata(struct platform_device *pdev, void *data) { pdev->dev.driver_data = data; }

/* Notifications of a bus's devices: 1 = a device is about to be deleted. */
#define BUS_NOTIFY_DEL_DEVICE 1
struct notifier_block;
int bus_register_notifier(const struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(const struct bus_type *bus, struct notifier_block *nb);
