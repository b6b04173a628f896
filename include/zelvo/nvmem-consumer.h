/*
 * Consumers of non-volatile memories (drivers/nvmem/): whole devices by
 * name or device-tree reference, and their cells (a MAC address, a serial
 * number, calibration bits) by "nvmem-cells" reference or board lookup.
 * Lookups answer -EPROBE_DEFER while the provider is not registered.
 */
#pragma once

#include <zelvo/nvmem.h>

struct device;
struct device_node;
struct notifier_block;

/* The cell, or an error pointer. */
struct nvmem_cell *nvmem_cell_get(struct device *dev, const char *id);
struct nvmem_cell *of_nvmem_cell_get(struct device_node *np, const char *id);
struct nvmem_cell *devm_nvmem_cell_get(struct device *dev, const char *id);
void nvmem_cell_put(struct nvmem_cell *cell);
void devm_nvmem_cell_put(struct device *dev, struct nvmem_cell *cell);
/* A new buffer with the cell's bytes (the caller frees it) and its length, or an error pointer. */
void *nvmem_cell_read(struct nvmem_cell *cell, size_t *len);
/* len, or a negative error. */
int nvmem_cell_write(struct nvmem_cell *cell, void *buf, size_t len);
/* The named cell of exactly that size, as stored: 0 or a negative error. */
int nvmem_cell_read_u8(struct device *dev, const char *cell_id, u8 *val);
int nvmem_cell_read_u16(struct device *dev, const char *cell_id, u16 *val);
int nvmem_cell_read_u32(struct device *dev, const char *cell_id, u32 *val);
int nvmem_cell_read_u64(struct device *dev, const char *cell_id, u64 *val);
/* A little-endian number of up to 4 (8) bytes: 0 or a negative error. */
int nvmem_cell_read_variable_le_u32(struct device *dev, const char *cell_id, u32 *val);
int nvmem_cell_read_variable_le_u64(struct device *dev, const char *cell_id, u64 *val);

/* Board lookups: which cell a consumer device means by a connection name. */
void nvmem_add_cell_lookups(struct nvmem_cell_lookup_entry *entries, size_t nentries);
void nvmem_del_cell_lookups(struct nvmem_cell_lookup_entry *entries, size_t nentries);

/* Whole devices, or error pointers. */
struct nvmem_device *nvmem_device_get(struct device *dev, const char *name);
struct nvmem_device *of_nvmem_device_get(struct device_node *np, const char *id);
struct nvmem_device *nvmem_device_find(void *data, int (*match)(struct device *dev, const void *data));
struct nvmem_device *devm_nvmem_device_get(struct device *dev, const char *id);
void nvmem_device_put(struct nvmem_device *nvmem);
void devm_nvmem_device_put(struct device *dev, struct nvmem_device *nvmem);
/* bytes, or a negative error. */
int nvmem_device_read(struct nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf);
int nvmem_device_write(struct nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf);
ssize_t nvmem_device_cell_read(struct nvmem_device *nvmem, const struct nvmem_cell_spec *info, void *buf);
int nvmem_device_cell_write(struct nvmem_device *nvmem, const struct nvmem_cell_spec *info, void *buf);
const char *nvmem_dev_name(struct nvmem_device *nvmem);
size_t nvmem_dev_size(struct nvmem_device *nvmem);

/* Events NVMEM_EVT_* of every device and cell. */
int nvmem_register_notifier(struct notifier_block *nb);
int nvmem_unregister_notifier(struct notifier_block *nb);
