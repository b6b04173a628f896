/*
 * Platform devices made from device-tree nodes: one per node, with its
 * "reg" regions as memory resources, named after the node; buses are
 * walked recursively and nothing is created twice.
 */
#pragma once

#include <zelvo/of.h>
#include <zelvo/of_device.h>

struct device;
struct platform_device;

/* A board's naming and platform data for nodes it knows; rows end at a null compatible. */
struct of_device_auxdata {
	const char *compatible;
	u32 phys_addr;
	const char *name;
	void *platform_data;
};

extern const struct of_device_id of_default_bus_match_table[];

struct platform_device *of_device_alloc(struct device_node *np, const char *bus_id, struct device *parent);
int of_device_register(struct platform_device *pdev);
void of_device_unregister(struct platform_device *ofdev);

struct platform_device *of_platform_device_create(struct device_node *np, const char *bus_id,
						  struct device *parent);
/* Always 0; data is ignored so that it serves as a child iterator. */
int of_platform_device_destroy(struct device *dev, void *data);
struct platform_device *of_find_device_by_node(struct device_node *np);

int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches, struct device *parent);
int of_platform_populate(struct device_node *root, const struct of_device_id *matches,
			 const struct of_device_auxdata *lookup, struct device *parent);
int of_platform_default_populate(struct device_node *root, const struct of_device_auxdata *lookup,
				 struct device *parent);
void of_platform_depopulate(struct device *parent);
int devm_of_platform_populate(struct device *dev);
void devm_of_platform_depopulate(struct device *dev);

/* Start-up: the display devices, with sync-state held back until late start-up. */
int of_platform_boot_populate(void);
int of_platform_boot_sync_state(void);
