/*
 * Providers of non-volatile memories (drivers/nvmem/): a driver describes
 * its memory in a configuration and registers it on the "nvmem" bus. In a
 * system started without the nvmem bus registration answers -EOPNOTSUPP,
 * which providers take as "no nvmem layer" and go on without one.
 */
#pragma once

#include <zelvo/nvmem.h>

struct module;

/* The provider, or an error pointer. */
struct nvmem_device *nvmem_register(const struct nvmem_provider_config *config);
/* Drops the registration; the device lives on while consumers hold it. None is accepted. */
void nvmem_unregister(struct nvmem_device *nvmem);
/* The same, unregistered when the driver lets go of dev. */
struct nvmem_device *devm_nvmem_register(struct device *dev, const struct nvmem_provider_config *config);

/* One more cell of the device: 0 or a negative error. */
int nvmem_add_one_cell(struct nvmem_device *nvmem, const struct nvmem_cell_spec *info);

/* Board tables of cells, added to the device of that name when it registers. */
void nvmem_add_cell_table(struct nvmem_cell_spec_table *table);
void nvmem_del_cell_table(struct nvmem_cell_spec_table *table);

/* Layout drivers and the layouts they parse. */
int __nvmem_layout_driver_register(struct nvmem_layout_drv *drv, struct module *owner);
#define nvmem_layout_driver_register(drv) __nvmem_layout_driver_register(drv, nullptr)
void nvmem_layout_driver_unregister(struct nvmem_layout_drv *drv);
/* Adds the layout's cells through its add_cells: 0 or a negative error. */
int nvmem_layout_register(struct nvmem_layout_device *layout);
void nvmem_layout_unregister(struct nvmem_layout_device *layout);
/* The device's "nvmem-layout" child, or null. */
struct device_node *of_nvmem_layout_get_container(struct nvmem_device *nvmem);
