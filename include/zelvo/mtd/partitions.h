/*
 * Partitions of MTD devices (drivers/mtd/mtdpart.cpp): a description of
 * one partition of a parent device, and the steps registration takes to
 * find a table and register it.
 */
#pragma once

#include <zelvo/types.h>

struct mtd_info;
struct device_node;
/* What a driver hands its partition parsers; each parser reads its own fields. */
struct mtd_part_parser_data;

struct mtd_partition {
	const char *name;
	/* Parser names for sub-partitions, ending in none; none for the defaults. */
	const char *const *types;
	/* 0: up to the end of the parent. */
	u64 size;
	/* From the start of the parent. */
	u64 offset;
	/* Flags removed from, and added to, the parent's. */
	u32 mask_flags;
	u32 add_flags;
	struct device_node *of_node;
};

/* Runs the parsers on a device: the number of partitions registered, 0 for none, or a negative error. */
int parse_mtd_partitions(struct mtd_info *master, const char *const *types, struct mtd_part_parser_data *data);
/* Registers a table of partitions of parent: 0 or a negative error. */
int add_mtd_partitions(struct mtd_info *parent, const struct mtd_partition *parts, int nbparts);
/* Deletes every partition below the device, depth first: 0 or the last error. */
int del_mtd_partitions(struct mtd_info *mtd);
/* Frees a partition record at the release of its device object. */
void mtd_part_free(struct mtd_info *mtd);
