/*
 * Devices that carry a device-tree node: matching against drivers' tables,
 * names after the node, the "of:" module alias, uevent variables and DMA
 * limits from "dma-ranges".
 */
#pragma once

#include <zelvo/of.h>

struct device;
struct kobj_uevent_env;

/* Null for a device without node or whose node belongs to another device. */
const struct of_device_id *of_match_device(const struct of_device_id *matches, const struct device *dev);
/* The data of the driver's entry that matches, or null. */
const void *of_device_get_match_data(const struct device *dev);

/* The module alias ("of:N<name>T<type>C<compatible>..."): the length it needs. */
ssize_t of_modalias(const struct device_node *np, char *str, ssize_t len);
/* The alias with '\n' and terminator: its length + 1, -ENODEV or -ENOMEM. */
ssize_t of_device_modalias(struct device *dev, char *str, ssize_t len);
int of_device_uevent_modalias(const struct device *dev, struct kobj_uevent_env *env);
void of_device_uevent(const struct device *dev, struct kobj_uevent_env *env);
int of_request_module(const struct device_node *np);

/* Names the device after its node and the nearest translatable address. */
void of_device_make_bus_id(struct device *dev);

int of_dma_configure_id(struct device *dev, struct device_node *np, bool force_dma, const u32 *id);
static inline int of_dma_configure(struct device *dev, struct device_node *np, bool force_dma)
{
	return of_dma_configure_id(dev, np, force_dma, nullptr);
}
