/*
 * Device-tree interrupt specifiers: a device's n-th specifier, resolved
 * through interrupt parents and nexus "interrupt-map"s to its controller.
 */
#pragma once

#include <zelvo/of.h>

struct device_node *of_irq_find_parent(struct device_node *child);
int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq);
int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq);
