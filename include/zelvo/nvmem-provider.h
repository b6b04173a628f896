/*
 * Providers of non-volatile memories (drivers/nvmem/): a driver describes
 * its memory in a configuration and registers it. Registration is not
 * built yet: it answers -EOPNOTSUPP, which providers take as "no nvmem
 * layer" and go on without one.
 */
#pragma once

#include <zelvo/types.h>

struct device;
struct device_node;
struct module;
struct nvmem_device;
struct nvmem_cell_spec;

/* nvmem_provider_config.id: the name alone, or the name with an allocated index. */
#define NVMEM_ID_NONE (-1)
#define NVMEM_ID_AUTO (-2)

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
	int (*fixup_cell)(struct nvmem_device *nvmem, struct nvmem_cell_spec *cell);
	const struct nvmem_keepout_range *keepouts;
	u32 keepout_count;
	enum nvmem_kind kind;
	bool read_only;
	bool root_only;
	bool ignore_wp;
	void *unused;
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

/* The provider, or an error pointer. */
struct nvmem_device *nvmem_register(const struct nvmem_provider_config *config);
/* Drops the registration; none is accepted. */
void nvmem_unregister(struct nvmem_device *nvmem);
