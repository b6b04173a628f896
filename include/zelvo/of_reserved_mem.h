/* Regions of "/reserved-memory": fixed ones and ones the kernel places. */
#pragma once

#include <zelvo/types.h>

struct device;
struct device_node;
struct reserved_mem;

struct reserved_mem_ops {
	int (*device_init)(struct reserved_mem *rmem, struct device *dev);
	void (*device_release)(struct reserved_mem *rmem, struct device *dev);
};

struct reserved_mem {
	const char *name;
	int node;
	u32 phandle;
	const struct reserved_mem_ops *ops;
	phys_addr_t base;
	phys_addr_t size;
	void *priv;
};

static_assert(sizeof(struct reserved_mem) == 28, "reserved_mem: 32-bit layout");

#define MAX_RESERVED_REGIONS 64

typedef int (*reservedmem_of_init_fn)(struct reserved_mem *rmem);

void of_rmem_save_node(int node, const char *uname, phys_addr_t base, phys_addr_t size);
void of_rmem_init_regions(void);
struct reserved_mem *of_reserved_mem_lookup(struct device_node *np);

/* Attaches dev to the region of its node's idx-th "memory-region"; 0 or an error. */
int of_reserved_mem_device_init_by_idx(struct device *dev, struct device_node *np, int idx);
int of_reserved_mem_device_init_by_name(struct device *dev, struct device_node *np,
					const char *name);
/* Detaches dev from every region it was attached to. */
void of_reserved_mem_device_release(struct device *dev);

/* The recorded regions, in table order (read-only after start-up). */
extern struct reserved_mem reserved_mem[MAX_RESERVED_REGIONS];
extern int reserved_mem_count;
