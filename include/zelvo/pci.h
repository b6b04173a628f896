/* PCI: the I/O-space windows of host bridges (drivers/pci/pci.cpp). */
#pragma once

#include <zelvo/types.h>

struct fwnode_handle;

#define PCI_BASE_ADDRESS_0 0x10

/* Registers [addr, addr + size) of the CPU's space as a PCI I/O window. */
int pci_add_io_window(struct fwnode_handle *fwnode, u64 addr, u64 size);
/* The I/O port of a CPU address inside a window, or all ones. */
unsigned long pci_address_to_pio(phys_addr_t addr);
