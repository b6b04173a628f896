/*
 * The platform bus (drivers/base/platform.cpp): devices that are simply
 * there, system-on-chip blocks described by the device tree or made by
 * code, each with memory, I/O-port and interrupt resources, and the
 * drivers that bind them.
 */
#pragma once

#include <zelvo/kernel.h>
#include <zelvo/device.h>
#include <zelvo/ioport.h>

struct fwnode_handle;
struct property_entry;
struct irq_affinity;

#define PLATFORM_NAME_SIZE 20

/* One entry of a driver's id table; a table ends with an empty name. */
struct platform_id_entry {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data;
};

struct platform_device {
	const char *name;
	/* -1 no number, -2 one the bus chooses; auto_id when it did. */
	int id;
	bool auto_id;
	struct device dev;
	/* What the device's DMA mask and parameters point at when none were given. */
	u64 dma_mask_value;
	struct device_dma_parameters dma_params;
	/* Memory, I/O and interrupt resources (owned). */
	u32 resource_count;
	struct resource *resources;
	/* The id-table entry the match found. */
	const struct platform_id_entry *matched_id;
	/* The only driver allowed to bind, or null. */
	const char *driver_override;
	/* Extra data freed with the device. */
	void *cell;
};

/* Ids: -1 none, -2 one the bus chooses. */
#define PLATFORM_DEVID_NONE -1
#define PLATFORM_DEVID_AUTO -2

static inline struct platform_device *to_platform_device(struct device *dev)
{
	return container_of(dev, struct platform_device, dev);
}
#define dev_is_platform(d) ((d)->bus == &platform_bus_type)

extern struct device platform_bus;
extern const struct bus_type platform_bus_type;

/* The "platform" root device and bus: 0 or an error. */
int platform_core_init(void);

/*
 * A device with a copy of name, not yet added; null without memory. The
 * last put frees it with its resources, data and override.
 */
struct platform_device *platform_device_alloc(const char *name, int id);
/* Ignores null and error pointers. */
void platform_device_put(struct platform_device *pdev);
/* Copies (replacing what the device had): 0 or -ENOMEM. */
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
/*
 * Names the device ("%s", "%s.%d" or "%s.%d.auto"), claims its memory and
 * I/O resources and adds it: 0 or an error, after which nothing is claimed.
 */
int platform_device_add(struct platform_device *pdev);
/* For static devices: initialised, then added. */
int platform_device_register(struct platform_device *pdev);
/* Deletes the device and releases its claims (null and error pointers ignored); unregister also puts it. */
void platform_device_del(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
/* All or none: 0 or the first error. */
int platform_add_devices(struct platform_device **devs, int num);

/* What platform_device_register_full makes a device from. */
struct platform_device_desc {
	struct device *parent;
	struct fwnode_handle *fwnode;
	bool node_shared;
	const char *name;
	int id;
	const struct resource *res;
	unsigned int res_count;
	const void *data;
	size_t data_size;
	u64 dma_mask;
	/* Properties of a software node made for the device alone. */
	const struct property_entry *properties;
};

/* A new device with copies of the resources and data, added; or an error pointer. */
struct platform_device *platform_device_register_full(const struct platform_device_desc *desc);
static inline struct platform_device *platform_device_register_simple(const char *name, int id,
								      const struct resource *res,
								      unsigned int num)
{
	struct platform_device_desc desc = {};

	desc.name = name;
	desc.id = id;
	desc.res = res;
	desc.res_count = num;
	return platform_device_register_full(&desc);
}

/*
 * Resource num of the type among the device's own, or for a device made
 * from a node without resources of that type, its num-th "reg" entry as a
 * memory resource; null without.
 */
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
struct resource *platform_get_mem_or_io(struct platform_device *dev, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name);

/*
 * The device's num-th interrupt (from its node, else its interrupt
 * resources, whose trigger flags are applied first): the number, -ENXIO
 * none, -EINVAL for interrupt 0, -EPROBE_DEFER. The forms without
 * _optional also report the failure.
 */
int platform_get_irq_optional(struct platform_device *dev, unsigned int num);
int platform_get_irq(struct platform_device *dev, unsigned int num);
int platform_irq_count(struct platform_device *dev);
int platform_get_irq_byname(struct platform_device *dev, const char *name);
int platform_get_irq_byname_optional(struct platform_device *dev, const char *name);
/* Affinity spreading is not supported here: -ENOMEM after checking the interrupts. */
int devm_platform_get_irqs_affinity(struct platform_device *dev, struct irq_affinity *affd, unsigned int minvec,
				    unsigned int maxvec, int **irqs);

/* The device's memory resource mapped (devm_ioremap_resource's errors). */
void *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index);
void *devm_platform_get_and_ioremap_resource(struct platform_device *pdev, unsigned int index,
					     struct resource **res);
void *devm_platform_ioremap_resource_byname(struct platform_device *pdev, const char *name);

static inline void *platform_get_drvdata(const struct platform_device *pdev) { return pdev->dev.driver_data; }
static inline void platform_set_drvdata(struct platform_device *pdev, void *data) { pdev->dev.driver_data = data; }

/*
 * Drivers of the platform bus, matched by override, device-tree node, id
 * table or name, in that order.
 */
struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	/* remove_void when set, else remove (whose result is ignored). */
	int (*remove)(struct platform_device *pdev);
	void (*remove_void)(struct platform_device *pdev);
	void (*shutdown)(struct platform_device *pdev);
	int (*suspend)(struct platform_device *pdev, int state);
	int (*resume)(struct platform_device *pdev);
	struct device_driver driver;
	const struct platform_id_entry *id_table;
	/* A -EPROBE_DEFER from probe becomes -ENXIO. */
	bool no_deferral;
	bool manages_dma;
};

static inline struct platform_driver *to_platform_driver(const struct device_driver *drv)
{
	return container_of(drv, struct platform_driver, driver);
}

struct module;
int __platform_driver_register(struct platform_driver *drv, struct module *owner);
#define platform_driver_register(drv) __platform_driver_register(drv, nullptr)
void platform_driver_unregister(struct platform_driver *drv);
/* All or none: 0 or the first error. */
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner);
#define platform_register_drivers(drivers, count) __platform_register_drivers(drivers, count, nullptr)
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count);
/*
 * Registers a driver for the devices present now only: -ENODEV (and the
 * driver unregistered) when it binds none, -EINVAL for a driver that asks
 * for asynchronous probing.
 */
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *), struct module *module);
#define platform_driver_probe(drv, probe) __platform_driver_probe(drv, probe, nullptr)
/* A device named after the driver with the resources and data, and the driver probing it; or an error pointer. */
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *), struct resource *res,
						 unsigned int n_res, const void *data, size_t size,
						 struct module *module);
/* The first platform device after start that the driver would match, with a reference; or null. */
struct device *platform_find_device_by_driver(struct device *start, const struct device_driver *drv);

/* The platform device made for the node, or null (drivers/of/platform.cpp); no reference is taken. */
struct device_node;
struct platform_device *of_find_device_by_node(struct device_node *np);

struct of_device_id;
/*
 * Platform devices for the children of root (the tree's root when null)
 * that match, and below each of them, for all their children, recursing
 * into those that match too. 0, or a negative error.
 */
int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches,
			  struct device *parent);

