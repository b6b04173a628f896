/*
 * The device core's private records (drivers/base/): a device's and a
 * driver's place on their bus, and the bus's own lists.
 */
#pragma once

#include <zelvo/device.h>
#include <zelvo/list.h>

struct device_private_part {
	/* Link in the bus's device list. */
	struct list_head bus_node;
	struct device *device;
};

struct driver_private {
	/* Link in the bus's driver list. */
	struct list_head bus_node;
	struct device_driver *driver;
};

extern const struct kobj_type device_ktype;

/* A device joins (leaves) its bus's list: 0, or -EINVAL for a bus never registered. */
int bus_add_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
/*
 * Snapshots of a bus's devices (with references) and of its drivers,
 * so that probes run with no bus lock held; null when empty or out of memory.
 */
struct device **bus_devices(const struct bus_type *bus, unsigned int *count);
struct device_driver **bus_drivers(const struct bus_type *bus, unsigned int *count);

/* Binds the device to the driver when the bus matches them: 1 bound, 0 not, or the probe's error. */
int driver_probe_device(struct device_driver *drv, struct device *dev);
