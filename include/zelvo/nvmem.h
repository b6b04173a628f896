/*
 * Non-volatile memories: the records of providers (EEPROMs, flash OTP
 * areas, fuse banks), of their named cells, and of the layouts that
 * describe cells. The operations are in nvmem-provider.h (providers and
 * layouts) and nvmem-consumer.h (drivers that read cells).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/device.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/sysfs.h>

struct device_node;
struct gpio_desc;
struct module;
struct nvmem_device;

/* nvmem_provider_config.id: the name alone, or the name with an allocated index. */
#define NVMEM_ID_NONE (-1)
#define NVMEM_ID_AUTO (-2)

/* Events of the nvmem notifier chain; the data is the device or the cell record. */
#define NVMEM_EVT_ADD 1
#define NVMEM_EVT_REMOVE 2
#define NVMEM_EVT_CELL_ADD 3
#define NVMEM_EVT_CELL_REMOVE 4

enum nvmem_kind : u32 {
	NVMEM_KIND_UNKNOWN = 0,
	NVMEM_KIND_EEPROM = 1,
	NVMEM_KIND_OTP = 2,
	NVMEM_KIND_BATTERY_BACKED = 3,
	NVMEM_KIND_FRAM = 4,
};

/* A range reads return fill bytes for and writes skip; end is exclusive. */
struct nvmem_keepout_range {
	u32 start;
	u32 end;
	u8 fill;
};

typedef int (*nvmem_op_t)(void *priv, unsigned int offset, void *val, size_t bytes);
/* Turns a cell's raw bytes into what its consumers read, in place. */
typedef int (*nvmem_cell_post_process_t)(void *priv, const char *id, int index, unsigned int offset, void *buf,
					 size_t bytes);

/* A cell to add: its name is copied. raw_len 0 means bytes. */
struct nvmem_cell_spec {
	const char *name;
	u32 offset;
	u32 raw_len;
	u32 bytes;
	u32 bit_offset;
	u32 nbits;
	struct device_node *np;
	nvmem_cell_post_process_t post_read;
	void *post_read_priv;
};

struct nvmem_provider_config {
	/* The provider's parent device (mandatory). */
	struct device *dev;
	const char *name;
	int id;
	struct module *owner;
	const struct nvmem_cell_spec *cells;
	int ncells;
	/* Cells from the device's own tree node (the old binding). */
	bool add_legacy_of_cells;
	void (*fixup_cell)(struct nvmem_device *nvmem, struct nvmem_cell_spec *cell);
	const struct nvmem_keepout_range *keepouts;
	u32 keepout_count;
	enum nvmem_kind kind;
	bool read_only;
	bool root_only;
	bool ignore_wp;
	/* Null: the parent's node. */
	struct device_node *of_node;
	nvmem_op_t read_op;
	nvmem_op_t write_op;
	u32 size;
	/* Access granularity and offset alignment in bytes; 0 means 1. */
	int word_size;
	int stride;
	void *priv;
	/* Also an old-style "eeprom" (or "fram") file under compat_parent. */
	bool compat;
	struct device *compat_parent;
};

struct nvmem_layout_device;

struct nvmem_device {
	struct module *owner;
	struct device dev;
	int stride;
	int word_size;
	int id;
	struct kref refs;
	u32 size;
	bool read_only;
	bool root_only;
	/* Bit 0: the compatibility file exists. */
	u32 flags;
	enum nvmem_kind kind;
	struct bin_attribute compat_file;
	struct device *compat_parent;
	/* nvmem_cell_record.link, under nvmem_cells_lock. */
	struct list_head cells;
	void (*fixup_cell)(struct nvmem_device *nvmem, struct nvmem_cell_spec *cell);
	const struct nvmem_keepout_range *keepouts;
	u32 keepout_count;
	nvmem_op_t read_op;
	nvmem_op_t write_op;
	struct gpio_desc *wp_gpio;
	struct nvmem_layout_device *layout;
	void *priv;
	bool cells_in_sysfs;
	/* The "nvmem" file, sized and moded for this device, and its groups. */
	struct bin_attribute nvmem_file;
	struct bin_attribute *nvmem_bin_attrs[2];
	struct attribute_group nvmem_group;
	const struct attribute_group *nvmem_groups[2];
	/* The "cells" group, once made. */
	struct attribute_group cells_group;
};
#define NVMEM_FLAG_COMPAT 0x1

static inline struct nvmem_device *to_nvmem_device(struct device *dev)
{
	return container_of(dev, struct nvmem_device, dev);
}

/* One cell of a device, made from a spec. */
struct nvmem_cell_record {
	const char *name;
	u32 offset;
	u32 raw_len;
	u32 bytes;
	u32 bit_offset;
	u32 nbits;
	nvmem_cell_post_process_t post_read;
	void *post_read_priv;
	struct device_node *np;
	struct nvmem_device *nvmem;
	struct list_head link;
};

/* A consumer's handle on a cell; it holds the device. */
struct nvmem_cell {
	struct nvmem_cell_record *record;
	const char *con_id;
	int index;
};

/* Cells a board adds to the device of that name when it registers. */
struct nvmem_cell_spec_table {
	const char *nvmem_name;
	const struct nvmem_cell_spec *cells;
	u32 ncells;
	struct list_head link;
};

/* A board's answer to "which cell does this consumer mean by that name". */
struct nvmem_cell_lookup_entry {
	const char *provider_name;
	const char *cell_name;
	const char *device_name;
	const char *connection_name;
	struct list_head link;
};

/* A layout parsed by a driver: a device on the "nvmem-layout" bus. */
struct nvmem_layout_device {
	struct device dev;
	struct nvmem_device *nvmem;
	int (*add_cells)(struct nvmem_layout_device *layout);
};

struct nvmem_layout_drv {
	struct device_driver driver;
	int (*probe)(struct nvmem_layout_device *layout);
	void (*remove)(struct nvmem_layout_device *layout);
};
