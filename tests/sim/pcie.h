// Register-level model of the SoC's PCI/PCI Express controller: the
// indirect configuration pair (address word big-endian, data little-endian
// as on the bus), block revision 1, the outbound and inbound ATMUs, the
// link state in control/status register 0, the controller's own header
// (bridge or endpoint, capabilities, the sizing of its register BAR) and
// functions behind it, each a configuration space with sized BARs
// (sim/pci_bus.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "sim/pci_bus.h"

#include <arch/io.h>

struct pcie_model {
	host_mmio_model mmio{};

	uint32_t brr1;
	bool link_up = true;
	// Registers outside configuration space, by offset in the block.
	std::map<uint32_t, uint32_t> regs;
	// The controller itself (bus 0, devfn 0 on the wire) and the functions
	// behind it, by (bus, devfn).
	pci_function_model self;
	std::map<std::pair<unsigned int, unsigned int>, pci_function_model> functions;
	uint32_t cfg_addr = 0;
	// Every address word written, in order.
	std::vector<uint32_t> addresses;
	// Configuration cycles that reached the data register, and every
	// configuration write: (bus, devfn, register, value).
	unsigned int cycles = 0;
	struct cfg_write { unsigned int bus, devfn, reg; int width; uint32_t value; };
	std::vector<cfg_write> cfg_writes;

	// A controller at base with block revision brr1; pcie gives the
	// controller a PCI Express capability and a bridge header.
	pcie_model(unsigned long base, uint32_t brr1, bool pcie);
	~pcie_model();
	pcie_model(const pcie_model &) = delete;

	uint32_t reg(uint32_t off) const;
	uint32_t outbound(unsigned int n, unsigned int field) const { return reg(0xc00 + 0x20 * n + field); }
	uint32_t inbound(unsigned int n, unsigned int field) const { return reg(0xd80 + 0x20 * n + field); }

	uint32_t read(uint32_t offset, int width);
	void write(uint32_t offset, int width, uint32_t value);

private:
	pci_function_model *target(unsigned int *reg);
};
