// What the nvmem core and its layouts share.
#pragma once

#include <zelvo/mutex.h>
#include <zelvo/nvmem-consumer.h>
#include <zelvo/nvmem-provider.h>

extern struct mutex nvmem_cells_lock;
extern const struct bus_type nvmem_bus_type;

// Start-up: the bus "nvmem", then the bus "nvmem-layout".
int nvmem_init(void);
int nvmem_layout_bus_register(void);
void nvmem_layout_bus_unregister(void);

// Raw access around the keep-out ranges: 0 or a negative error.
int nvmem_raw_read(struct nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes);
int nvmem_raw_write(struct nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes);

void nvmem_device_remove_all_cells(struct nvmem_device *nvmem);
int nvmem_sysfs_add_cells(struct nvmem_device *nvmem);

// Layouts (layouts.cpp).
int nvmem_cells_from_dt(struct nvmem_device *nvmem, struct device_node *np);
int nvmem_add_cells_from_fixed_layout(struct nvmem_device *nvmem);
int nvmem_layout_populate(struct nvmem_device *nvmem);
void nvmem_layout_destroy(struct nvmem_device *nvmem);

// The MAC-address post-processors of "mac-base" cells.
int mac_base_from_raw(void *priv, const char *id, int index, unsigned int offset, void *buf, size_t bytes);
int mac_base_from_hex(void *priv, const char *id, int index, unsigned int offset, void *buf, size_t bytes);
int mac_base_from_text(void *priv, const char *id, int index, unsigned int offset, void *buf, size_t bytes);
