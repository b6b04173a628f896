/*
 * Logical port I/O (lib/logic_pio.cpp): every host bridge's I/O window
 * gets a place in one space of port numbers, in registration order.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

struct fwnode_handle;

#define LOGIC_PIO_INDIRECT 0
#define LOGIC_PIO_CPU_MMIO 1

/* Port accesses of a host that reaches its ports through operations of its own. */
struct logic_pio_host_ops {
	u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
	void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
	u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth, unsigned int count);
	void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth, unsigned int count);
};

struct logic_pio_hwaddr {
	struct list_head list;
	struct fwnode_handle *fwnode;
	u64 hw_start;
	u64 io_start;
	u64 size;
	unsigned long flags;
	void *hostdata;
	const struct logic_pio_host_ops *ops;
};

/* 0, -EINVAL, -EEXIST (fwnode known), -EFAULT (overlap) or -ENOSPC (no port numbers left). */
int logic_pio_register_range(struct logic_pio_hwaddr *range);
struct logic_pio_hwaddr *find_io_range_by_fwnode(const struct fwnode_handle *fwnode);
/* The port of addr in the fwnode's indirect range, or all ones. */
unsigned long logic_pio_trans_hwaddr(const struct fwnode_handle *fwnode, u64 addr, u64 size);
/* The hardware address of a port, or all ones. */
u64 logic_pio_to_hwaddr(unsigned long pio);
/* The port of a CPU address inside a memory-mapped range, or all ones. */
unsigned long logic_pio_cpu_port(u64 addr);
