/*
 * Partitions of MTD devices (drivers/mtd/mtdpart.cpp): a description of
 * one partition of a parent device, the registry of partition parsers, the
 * steps registration takes to find a table and register it, and
 * partitions added and deleted at run time.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/module.h>

struct mtd_info;
struct device_node;
struct module;
struct of_device_id;
/* What a driver hands its partition parsers; each parser reads its own fields. */
struct mtd_part_parser_data;

/* Special offsets of a partition record. */
/* Right after the previous partition. */
#define MTDPART_OFS_APPEND (~(u64)0)
/* At the next eraseblock boundary after the previous partition. */
#define MTDPART_OFS_NXTBLK (~(u64)1)
/* Right after the previous partition; the size is what stays free at the parent's end. */
#define MTDPART_OFS_RETAIN (~(u64)2)
/* Size: up to the end of the parent. */
#define MTDPART_SIZ_FULL 0

struct mtd_partition {
	const char *name;
	/* Parser names for sub-partitions, ending in none; none for the defaults. */
	const char *const *types;
	/* 0: up to the end of the parent. Aligned so that the record is laid out alike on host and target. */
	alignas(8) u64 size;
	/* From the start of the parent, or a special offset. */
	u64 offset;
	/* Flags removed from, and added to, the parent's. */
	u32 mask_flags;
	u32 add_flags;
	struct device_node *of_node;
};
static_assert(sizeof(struct mtd_partition) == 40, "mtd_partition: 40 bytes on a 32-bit target");
static_assert(__builtin_offsetof(struct mtd_partition, size) == 8 &&
		      __builtin_offsetof(struct mtd_partition, offset) == 16 &&
		      __builtin_offsetof(struct mtd_partition, mask_flags) == 24 &&
		      __builtin_offsetof(struct mtd_partition, of_node) == 32,
	      "mtd_partition: field offsets");

/* What a parser is for, and so when the core runs it. */
enum mtd_parser_type {
	/* A partition table, run by name or by device-tree compatible. */
	MTD_PARSER_TYPE_DEVICE = 0,
	/* Splits the root-file-system partition. */
	MTD_PARSER_TYPE_ROOTFS = 1,
	/* Splits the partition named "firmware". */
	MTD_PARSER_TYPE_FIRMWARE = 2,
};

struct mtd_part_parser {
	struct list_head list;
	struct module *owner;
	const char *name;
	/* Device-tree compatibles the parser claims, ending in an empty entry; or none. */
	const struct of_device_id *of_match_table;
	/*
	 * The number of partitions (> 0) with *pparts a table the parser
	 * allocated, 0 for none, or a negative error.
	 */
	int (*parse_fn)(struct mtd_info *mtd, const struct mtd_partition **pparts, struct mtd_part_parser_data *data);
	/* Gives back a table parse_fn returned; none: the table is freed. */
	void (*cleanup)(const struct mtd_partition *pparts, int nr_parts);
	enum mtd_parser_type type;
};

/* Puts the parser at the head of the registry: always 0. */
int __register_mtd_parser(struct mtd_part_parser *parser, struct module *owner);
#define register_mtd_parser(parser) __register_mtd_parser(parser, THIS_MODULE)
void deregister_mtd_parser(struct mtd_part_parser *parser);

/* Runs the parsers on a device: the number of partitions registered, 0 for none, or a negative error. */
int parse_mtd_partitions(struct mtd_info *master, const char *const *types, struct mtd_part_parser_data *data);
/* Registers a table of partitions of parent: 0 or a negative error, with no partition of the master left. */
int add_mtd_partitions(struct mtd_info *parent, const struct mtd_partition *parts, int nbparts);
/* Deletes every partition below the device, depth first: 0 or the last error. */
int del_mtd_partitions(struct mtd_info *mtd);
/* A partition of parent at run time; offset and length relative to it, length 0 up to its end. */
int mtd_add_partition(struct mtd_info *parent, const char *name, long long offset, long long length);
/* Deletes the partition of parent numbered partno with its own partitions. */
int mtd_del_partition(struct mtd_info *parent, int partno);
/* The size of the device's master. */
u64 mtd_get_device_size(const struct mtd_info *mtd);
/* Frees a partition record at the release of its device object. */
void mtd_part_free(struct mtd_info *mtd);
