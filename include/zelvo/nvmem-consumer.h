/*
 * Cells of non-volatile memories (drivers/nvmem/): a name a node or a
 * device gives to a few bytes of flash or EEPROM. No memory registers as
 * a provider yet, so every lookup fails.
 */
#pragma once

#include <zelvo/types.h>

struct device;
struct device_node;
struct nvmem_cell;

/* The cell, or an error pointer. */
struct nvmem_cell *nvmem_cell_get(struct device *dev, const char *id);
struct nvmem_cell *of_nvmem_cell_get(struct device_node *np, const char *id);
void nvmem_cell_put(struct nvmem_cell *cell);
/* A new buffer with the cell's bytes (the caller frees it) and its length, or an error pointer. */
void *nvmem_cell_read(struct nvmem_cell *cell, size_t *len);
