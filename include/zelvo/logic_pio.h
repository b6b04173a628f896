/*
 * Logical I/O-port hosts (lib/logic_pio.cpp): bus hosts whose I/O space is
 * not mapped into the processor's memory space get logical port ranges.
 */
#pragma once

#include <zelvo/types.h>

struct fwnode_handle;

#define LOGIC_PIO_INDIRECT 0
#define LOGIC_PIO_CPU_MMIO 1

struct logic_pio_hwaddr {
	struct list_head list;
	struct fwnode_handle *fwnode;
	u64 hw_start;
	u64 io_start;
	u64 size;
	unsigned long flags;
};

struct logic_pio_hwaddr *logic_pio_find_host_range(const struct fwnode_handle *fwnode);
unsigned long logic_pio_host_port(const struct fwnode_handle *fwnode, u64 addr, u64 size);
