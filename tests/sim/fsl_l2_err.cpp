/*
 * Serves driver accesses to the error registers from a map in which an unwritten offset reads 0.
 * The callbacks reach the model through priv, and a test latches errors with inject(), which fills
 * the captures before it calls raise, so a handler run from there sees them complete.
 */
#include "sim/fsl_l2_err.h"

fsl_l2_err_model::fsl_l2_err_model(unsigned long base, unsigned long size)
{
	mmio.base = base;
	mmio.size = size;
	mmio.read = [](host_mmio_model *m, unsigned long off, int) -> uint32_t {
		return static_cast<fsl_l2_err_model *>(m->priv)->reg((uint32_t)off);
	};
	mmio.write = [](host_mmio_model *m, unsigned long off, int, uint32_t v) {
		auto *l2 = static_cast<fsl_l2_err_model *>(m->priv);
		if (off == ERR_DET)
			l2->regs[ERR_DET] = l2->reg(ERR_DET) & ~v;
		else
			l2->regs[(uint32_t)off] = v;
	};
	mmio.priv = this;
	host_mmio_register(&mmio);
}

fsl_l2_err_model::~fsl_l2_err_model() { host_mmio_unregister(&mmio); }

uint32_t fsl_l2_err_model::reg(uint32_t off) const
{
	auto it = regs.find(off);
	return it == regs.end() ? 0 : it->second;
}

void fsl_l2_err_model::inject(uint32_t detect, uint32_t high, uint32_t low, uint32_t ecc, uint32_t attr,
			      uint32_t addr)
{
	// The old level is needed to call raise on a rising line only.
	bool was = line();
	regs[CAP_HI] = high;
	regs[CAP_LO] = low;
	regs[CAP_ECC] = ecc;
	regs[ERR_ATTR] = attr;
	regs[ERR_ADDR] = addr;
	regs[ERR_DET] = reg(ERR_DET) | detect;
	if (!was && line() && raise)
		raise();
}
