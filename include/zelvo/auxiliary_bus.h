/*
 * The auxiliary bus (drivers/base/auxiliary.cpp): a parent driver publishes
 * sub-functions of its device as devices named "<module>.<name>.<id>",
 * which drivers bind to by "<module>.<name>".
 */
#pragma once

#include <zelvo/device.h>

#define AUXILIARY_NAME_SIZE 32

struct auxiliary_device {
	struct device dev;
	const char *name;
	u32 id;
};

/* A table ends with an entry whose name is empty. */
struct auxiliary_id_entry {
	char name[AUXILIARY_NAME_SIZE];
	unsigned long driver_data;
};

struct auxiliary_driver {
	int (*probe)(struct auxiliary_device *auxdev, const struct auxiliary_id_entry *id);
	void (*remove)(struct auxiliary_device *auxdev);
	void (*shutdown)(struct auxiliary_device *auxdev);
	int (*suspend)(struct auxiliary_device *auxdev);
	int (*resume)(struct auxiliary_device *auxdev);
	/* The part after the module name; null: the driver is named after its module. */
	const char *name;
	struct device_driver driver;
	const struct auxiliary_id_entry *id_table;
};

static inline struct auxiliary_device *to_auxiliary_dev(struct device *dev)
{
	return container_of(dev, struct auxiliary_device, dev);
}

static inline struct auxiliary_driver *to_auxiliary_drv(const struct device_driver *drv)
{
	return container_of(drv, struct auxiliary_driver, driver);
}

extern const struct bus_type auxiliary_bus_type;

/* Checks parent and name and initialises the device: 0 or -EINVAL. */
int auxiliary_device_init(struct auxiliary_device *auxdev);
/* Names the device after the module and adds it: 0 or a negative error. */
int __auxiliary_device_add(struct auxiliary_device *auxdev, const char *modname);
static inline void auxiliary_device_uninit(struct auxiliary_device *auxdev) { put_device(&auxdev->dev); }
static inline void auxiliary_device_delete(struct auxiliary_device *auxdev) { device_del(&auxdev->dev); }

/* 0, -EINVAL without probe or id table, -ENOMEM, or the registration's error. */
int __auxiliary_driver_register(struct auxiliary_driver *auxdrv, struct module *owner, const char *modname);
void auxiliary_driver_unregister(struct auxiliary_driver *auxdrv);

/* The first device after start that match accepts, with a reference; or null. */
struct device *auxiliary_find_device(struct device *start, const void *data,
				     int (*match)(struct device *dev, const void *data));

/* Registers the bus at start-up; a failure is a warning. */
void auxiliary_bus_init(void);
