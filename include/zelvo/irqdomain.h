/*
 * Interrupt domains (kernel/irq/irqdomain.cpp): each translates one
 * controller's hardware interrupt numbers into virtual numbers, allocating
 * a descriptor when a number is first mapped, and answers reverse lookups
 * (an array index below the linear size, a radix tree above it).
 */
#pragma once

#include <zelvo/irq.h>
#include <zelvo/fwnode.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/radix-tree.h>

struct device_node;
struct fwnode_handle;
struct irq_desc;
struct irq_affinity_desc;
struct of_phandle_args;

/* What kind of interrupts a domain serves. */
enum irq_domain_bus_token {
	IRQ_BUS_ANY = 0,
	IRQ_BUS_WIRED = 1,
	IRQ_BUS_GENERIC_MSI = 2,
	IRQ_BUS_PCI_MSI = 3,
	IRQ_BUS_PLATFORM_MSI = 4,
};

#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16

/* A firmware interrupt specifier: the controller's node and its cells. */
struct irq_spec {
	struct fwnode_handle *fwnode;
	int param_count;
	u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

struct irq_domain_ops {
	int (*match)(struct irq_domain *d, struct device_node *node, enum irq_domain_bus_token bus_token);
	int (*select)(struct irq_domain *d, struct irq_spec *fwspec, enum irq_domain_bus_token bus_token);
	int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
	void (*unmap)(struct irq_domain *d, unsigned int virq);
	int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec,
		     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
};

/* Domain flags. */
#define IRQ_DOMAIN_NAME_OWNED 0x2

struct irq_domain {
	struct list_head list_node;
	const char *name;
	const struct irq_domain_ops *ops;
	void *host_private;
	u32 flags;
	u32 map_count;
	struct mutex mutex;
	struct irq_domain *mutex_domain;
	struct fwnode_handle *fwnode;
	u32 bus_kind;
	unsigned long hwirq_limit;
	u32 linear_size;
	struct radix_tree_root radix_map;
	struct irq_data *linear_map[];
};

extern const struct irq_domain_ops irq_domain_simple_ops;

/* Firmware nodes for controllers that have no device-tree node. */
enum {
	IRQNODE_BY_ADDRESS = 0,
	IRQNODE_NAMED = 1,
	IRQNODE_NAMED_ID = 2,
};

struct irqchip_named_node {
	struct fwnode_handle fwnode;
	int type;
	char *name;
	phys_addr_t *pa;
};

extern const struct fwnode_operations irqchip_fwnode_ops;

static inline bool is_irqchip_named_node(const struct fwnode_handle *fwnode)
{
	return fwnode && fwnode->ops == &irqchip_fwnode_ops;
}

/* A node named "name", "name-id" or "irqchip@<pa>" by type; null when out of memory. */
struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name,
						phys_addr_t *pa);
static inline struct fwnode_handle *irq_domain_alloc_named_fwnode(const char *name)
{
	return __irq_domain_alloc_fwnode(IRQNODE_NAMED, 0, name, nullptr);
}
void irq_domain_free_fwnode(struct fwnode_handle *fwnode);

struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, unsigned int size,
				    unsigned long hwirq_limit, int direct_max,
				    const struct irq_domain_ops *ops, void *host_private);
struct irq_domain *irq_domain_create_simple(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, const struct irq_domain_ops *ops,
					    void *host_private);
struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, unsigned long first_hwirq,
					    const struct irq_domain_ops *ops, void *host_private);
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, unsigned long first_hwirq,
					 const struct irq_domain_ops *ops, void *host_private);
void irq_domain_remove(struct irq_domain *domain);
void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token);

/* A domain whose reverse map is an array of size entries. */
static inline struct irq_domain *irq_domain_create_linear(struct fwnode_handle *fwnode,
							  unsigned int size,
							  const struct irq_domain_ops *ops,
							  void *host_private)
{
	return __irq_domain_add(fwnode, size, size, 0, ops, host_private);
}

/* A domain whose reverse map is a radix tree: any hardware number. */
static inline struct irq_domain *irq_domain_create_tree(struct fwnode_handle *fwnode,
							const struct irq_domain_ops *ops,
							void *host_private)
{
	return __irq_domain_add(fwnode, 0, ~0UL, 0, ops, host_private);
}

void irq_set_default_host(struct irq_domain *domain);
struct irq_domain *irq_get_default_host(void);

struct irq_domain *irq_find_matching_fwspec(struct irq_spec *fwspec,
					    enum irq_domain_bus_token bus_token);

static inline struct irq_domain *irq_find_matching_fwnode(struct fwnode_handle *fwnode,
							  enum irq_domain_bus_token bus_token)
{
	struct irq_spec fwspec = {};

	fwspec.fwnode = fwnode;
	return irq_find_matching_fwspec(&fwspec, bus_token);
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
			       unsigned long hwirq_base, int count);

unsigned int irq_create_mapping_affinity(struct irq_domain *domain, unsigned long hwirq,
					 const struct irq_affinity_desc *affinity);
static inline unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	return irq_create_mapping_affinity(domain, hwirq, nullptr);
}

unsigned int irq_create_fwspec_mapping(struct irq_spec *fwspec);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
void of_phandle_args_to_fwspec(struct device_node *np, const u32 *args, unsigned int count,
			       struct irq_spec *fwspec);
void irq_dispose_mapping(unsigned int virq);

struct irq_desc *__irq_resolve_mapping(struct irq_domain *domain, unsigned long hwirq,
				       unsigned int *irq);
/* The virtual number of a hardware number, 0 when it is not mapped. */
static inline unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	unsigned int irq;

	if (__irq_resolve_mapping(domain, hwirq, &irq))
		return irq;
	return 0;
}

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
void irq_domain_reset_irq_data(struct irq_data *irq_data);

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr,
				const u32 *intspec, unsigned int intsize, unsigned long *out_hwirq,
				unsigned int *out_type);
int irq_domain_translate_onecell(struct irq_domain *d, struct irq_spec *fwspec,
				 unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_translate_twocell(struct irq_domain *d, struct irq_spec *fwspec,
				 unsigned long *out_hwirq, unsigned int *out_type);
