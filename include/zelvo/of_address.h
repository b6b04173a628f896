/*
 * Device-tree address translation: "reg" cells through every bus's
 * "ranges" (or "dma-ranges") into CPU physical addresses and resources.
 */
#pragma once

#include <zelvo/of.h>
#include <zelvo/ioport.h>

#define OF_BAD_ADDR ((u64)-1)

struct of_addr_bus;

struct of_pci_range_parser {
	struct device_node *node;
	const struct of_addr_bus *bus;
	const __be32 *range;
	const __be32 *end;
	int na;
	int ns;
	int pna;
	bool dma;
};
#define of_range_parser of_pci_range_parser

struct of_pci_range {
	union {
		u64 pci_addr;
		u64 bus_addr;
	};
	u64 cpu_addr;
	u64 size;
	u32 flags;
};
#define of_range of_pci_range

struct of_dma_region {
	phys_addr_t cpu_start;
	dma_addr_t dma_start;
	u64 size;
	u64 offset;
};

#define for_each_of_pci_range(parser, range) \
	for (; of_pci_range_parser_one(parser, range);)
#define for_each_of_range for_each_of_pci_range

const __be32 *__of_get_address(struct device_node *dev, int index, int bar_no, u64 *size,
			       unsigned int *flags);
static inline const __be32 *of_get_address(struct device_node *dev, int index, u64 *size,
					   unsigned int *flags)
{
	return __of_get_address(dev, index, -1, size, flags);
}
int of_property_read_reg(struct device_node *np, int idx, u64 *addr, u64 *size);
u64 of_translate_address(struct device_node *dev, const __be32 *in_addr);
u64 of_translate_dma_address(struct device_node *dev, const __be32 *in_addr);
const __be32 *of_translate_dma_region(struct device_node *dev, const __be32 *prop,
				      phys_addr_t *start, size_t *length);
int of_address_to_resource(struct device_node *dev, int index, struct resource *r);
int of_pci_address_to_resource(struct device_node *dev, int bar, struct resource *r);
/* A kernel mapping of the index-th region, or null. */
void *of_iomap(struct device_node *np, int index);
/* Claims the index-th region busy and maps it: the mapping, or an error pointer. */
void *of_io_request_and_map(struct device_node *np, int index, const char *name);

int of_pci_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node);
int of_pci_dma_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node);
#define of_range_parser_init of_pci_range_parser_init
struct of_pci_range *of_pci_range_parser_one(struct of_pci_range_parser *parser,
					     struct of_pci_range *range);
int of_pci_range_to_resource(struct of_pci_range *range, struct device_node *np,
			     struct resource *res);
int of_range_to_resource(struct device_node *np, int index, struct resource *res);

int of_dma_get_range(struct device_node *np, const struct of_dma_region **map);
bool of_dma_is_coherent(struct device_node *np);
struct device_node *of_dma_parent_node(const struct device_node *np);
