// Register-level model of the L2 cache controller's error block (32-bit
// big-endian registers from base, the controller's block + 0xe00):
//
//   0x00/0x04/0x08  injection data high, low and control
//   0x20/0x24/0x28  captured data high, low and ECC
//   0x40            error detect: written 1s clear
//   0x44            error disable, 0x48 interrupt enable
//   0x4c/0x50       captured attributes and address
//
// inject() latches an error's captures and detect bits; the interrupt line
// is high while a detect bit of the interrupt enable is set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include <arch/io.h>

struct fsl_l2_err_model {
	static constexpr uint32_t INJ_HI = 0x00, INJ_LO = 0x04, INJ_CTL = 0x08, CAP_HI = 0x20, CAP_LO = 0x24,
				  CAP_ECC = 0x28, ERR_DET = 0x40, ERR_DIS = 0x44, ERR_INT_EN = 0x48, ERR_ATTR = 0x4c,
				  ERR_ADDR = 0x50;

	host_mmio_model mmio{};
	std::map<uint32_t, uint32_t> regs;
	std::function<void()> raise;

	fsl_l2_err_model(unsigned long base, unsigned long size = 0x200);
	~fsl_l2_err_model();
	fsl_l2_err_model(const fsl_l2_err_model &) = delete;

	uint32_t reg(uint32_t off) const;
	void set(uint32_t off, uint32_t v) { regs[off] = v; }
	void inject(uint32_t detect, uint32_t high, uint32_t low, uint32_t ecc, uint32_t attr, uint32_t addr);
	bool line() const { return (reg(ERR_DET) & reg(ERR_INT_EN)) != 0; }
};
