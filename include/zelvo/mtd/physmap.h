/*
 * Board data of a "physmap-flash" platform device without a device-tree
 * node (drivers/mtd/maps/physmap.cpp).
 */
#pragma once

#include <zelvo/types.h>

struct platform_device;
struct mtd_partition;

struct physmap_board_data {
	unsigned int width;
	/* A non-zero result aborts the probe. */
	int (*init)(struct platform_device *pdev);
	void (*exit)(struct platform_device *pdev);
	void (*set_vpp)(struct platform_device *pdev, int on);
	unsigned int num_parts;
	u32 board_base;
	/* The chip driver to probe with; none tries the defaults. */
	const char *probe_type;
	const struct mtd_partition *parts;
	/* Partition parsers ending in none, or none for the board default. */
	const char *const *parser_names;
};
