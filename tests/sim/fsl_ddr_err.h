// Register-level model of the SoC's DDR controller as its error driver
// sees it (32-bit registers from base):
//
//   0x000 + 8n  chip-select n bounds (start << 16 | end, 16 MiB units)
//   0x110       SDRAM configuration (ECC enable 0x20000000, registered
//               0x10000000, type 0x07000000, bus width 0x00180000, x32 0x20)
//   0xe20/0xe24 captured data high/low, 0xe28 captured ECC
//   0xe40       error detect: written 1s clear
//   0xe44       error disable, 0xe48 interrupt enable
//   0xe50/0xe54 captured address, extended address
//   0xe58       single-bit error management
//
// Every other offset holds what was written. inject() latches an error's
// captures and detect bits; the interrupt line is high while a detect bit
// of the interrupt enable is set, and raise() is called as it goes high.
// With little_endian the block holds its registers byte-swapped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <arch/io.h>

struct fsl_ddr_err_model {
	static constexpr uint32_t CS_BNDS = 0x000, SDRAM_CFG = 0x110, CAP_HI = 0xe20, CAP_LO = 0xe24, CAP_ECC = 0xe28,
				  ERR_DETECT = 0xe40, ERR_DISABLE = 0xe44, ERR_INT_EN = 0xe48, CAP_ADDR = 0xe50,
				  CAP_EXT_ADDR = 0xe54, ERR_SBE = 0xe58;

	host_mmio_model mmio{};
	bool little_endian = false;
	std::map<uint32_t, uint32_t> regs;
	std::function<void()> raise;
	// Detect-register writes, as the driver wrote them.
	std::vector<uint32_t> detect_writes;

	fsl_ddr_err_model(unsigned long base, unsigned long size = 0x1000);
	~fsl_ddr_err_model();
	fsl_ddr_err_model(const fsl_ddr_err_model &) = delete;

	uint32_t reg(uint32_t off) const;
	void set(uint32_t off, uint32_t v) { regs[off] = v; }
	void set_bounds(unsigned int cs, uint32_t start, uint32_t end) { regs[CS_BNDS + 8 * cs] = start << 16 | end; }
	// An error: the detect bits, the captured address, data and check bits.
	void inject(uint32_t detect, uint64_t addr, uint32_t high, uint32_t low, uint32_t ecc);
	bool line() const { return (reg(ERR_DETECT) & reg(ERR_INT_EN)) != 0; }

	uint32_t read(uint32_t off) const;
	void write(uint32_t off, uint32_t v);
};
