// Register-level model of a PCI or PCI Express controller's error block
// (32-bit big-endian registers from base, the controller's block + 0xe00):
//
//   0x00  error detect: written 1s clear
//   0x04  capture disable (PCI), 0x08 error enable
//   0x0c  attributes, 0x10 address (PCI) or a disable register (PCI Express)
//   0x14  extended address, 0x18/0x1c data low/high
//   0x20  capture status (PCI Express: bit 0 unlocks the captures)
//   0x28..0x34  PCI Express capture words 0 to 3
//
// inject() latches an error's detect bits and capture words; the line is
// high while a detect bit is set and enabled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>

#include <arch/io.h>

struct fsl_pci_err_model {
	static constexpr uint32_t ERR_DR = 0x00, ERR_CAP_DR = 0x04, ERR_EN = 0x08, ERR_ATTRIB = 0x0c, ERR_ADDR = 0x10,
				  ERR_EXT_ADDR = 0x14, ERR_DL = 0x18, ERR_DH = 0x1c, ERR_CAP_STAT = 0x20, CAP_R0 = 0x28;

	host_mmio_model mmio{};
	std::map<uint32_t, uint32_t> regs;
	std::function<void()> raise;

	fsl_pci_err_model(unsigned long base, unsigned long size = 0x200);
	~fsl_pci_err_model();
	fsl_pci_err_model(const fsl_pci_err_model &) = delete;

	uint32_t reg(uint32_t off) const;
	void set(uint32_t off, uint32_t v) { regs[off] = v; }
	// Detect bits and the capture words from 0x0c on (attributes .. data high).
	void inject(uint32_t detect, std::array<uint32_t, 5> captures = {}, std::array<uint32_t, 4> pcie = {});
	bool line() const { return (reg(ERR_DR) & reg(ERR_EN)) != 0; }
};
