/*
 * Devices on the platform bus (drivers/base/platform.cpp), usually made
 * from device-tree nodes. Only registration on the bus's list so far; the
 * device model grows the record and the bus in place.
 */
#pragma once

#include <zelvo/kernel.h>
#include <zelvo/device.h>

struct platform_device {
	const char *name;
	int id;
	struct device dev;
	struct list_head bus_link;
};

static inline struct platform_device *to_platform_device(struct device *dev)
{
	return container_of(dev, struct platform_device, dev);
}

int platform_device_register(struct platform_device *pdev);
/* Releases the device's managed resources and takes it off the bus. */
void platform_device_unregister(struct platform_device *pdev);

/* The platform device made for the node, or null (drivers/of/platform.cpp). */
struct platform_device *of_find_device_by_node(struct device_node *np);
