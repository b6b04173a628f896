/*
 * Device-tree interrupt specifiers: a device's n-th specifier, resolved
 * through interrupt parents and nexus "interrupt-map"s to its controller,
 * and mapped to a virtual interrupt number by the controller's domain.
 */
#pragma once

#include <zelvo/of.h>
#include <zelvo/irqdomain.h>

struct device;
struct resource;

/* A controller's set-up function, from its match entry's data. */
typedef int (*of_irq_init_cb_t)(struct device_node *node, struct device_node *parent);

struct device_node *of_irq_find_parent(struct device_node *child);
int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq);
int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq);

/* The virtual interrupt of the index-th specifier; 0 on any failure. */
unsigned int irq_of_parse_and_map(struct device_node *dev, int index);
/* As above, or -EPROBE_DEFER while the controller has no domain, or the parse error. */
int of_irq_get(struct device_node *dev, int index);
int of_irq_get_byname(struct device_node *dev, const char *name);
int of_irq_to_resource(struct device_node *dev, int index, struct resource *r);
int of_irq_to_resource_table(struct device_node *dev, struct resource *res, int nr_irqs);

struct irq_domain *of_msi_get_domain(struct device *dev, const struct device_node *np,
				     enum irq_domain_bus_token token);
void of_msi_configure(struct device *dev, const struct device_node *np);

/* Start-up: sets up every available matching controller, parents first. */
void of_irq_init(const struct of_device_id *matches);
