/*
 * Regulators described in the device tree (drivers/regulator/of_regulator.cpp):
 * a node's regulator properties as machine data, a driver's table of
 * regulator names matched against child nodes, and a node's supplies.
 */
#pragma once

#include <zelvo/regulator/consumer.h>
#include <zelvo/regulator/machine.h>

struct device;
struct device_node;
struct regulator_desc;

/* One row of a driver's table for of_regulator_match. */
struct of_regulator_match_entry {
	const char *name;
	void *driver_data;
	/* Filled by the match. */
	struct regulator_init_data *init_data;
	struct device_node *of_node;
	const struct regulator_desc *desc;
};

/* Device-managed init data read from node, or null (null node, no memory). desc may be null. */
struct regulator_init_data *of_get_regulator_init_data(struct device *dev, struct device_node *node,
						       const struct regulator_desc *desc);
/* Rows matched to node's available children: the count, -EINVAL or -ENOMEM. */
int of_regulator_match(struct device *dev, struct device_node *node, struct of_regulator_match_entry *matches,
		       unsigned int num_matches);
/*
 * A consumer on every "<name>-supply" of node, in a kmalloc'd array stored
 * in *consumers (the caller frees it): the count, 0 without supplies, or
 * the first get's error.
 */
int of_regulator_bulk_get_all(struct device *dev, struct device_node *np, struct regulator_bulk_entry **consumers);
