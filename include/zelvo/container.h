/*
 * Container devices (drivers/base/container.cpp): devices that group other
 * devices under /sys/devices/system/container and may be taken offline.
 */
#pragma once

#include <zelvo/device.h>

struct container_dev {
	struct device dev;
	/* Takes the group out of use: 0 or a negative error; optional. */
	int (*offline)(struct container_dev *cdev);
};

static inline struct container_dev *to_container_dev(struct device *dev)
{
	return container_of(dev, struct container_dev, dev);
}

extern const struct bus_type container_subsys_type;

/* The "container" system subsystem; a failure is only logged. */
void container_subsys_init(void);
