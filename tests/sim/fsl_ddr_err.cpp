/*
 * Backs a memory-mapped register window with a sparse map in which an offset not yet written reads
 * 0. Driver accesses arrive through two callbacks that find the model in priv and swap bytes when
 * little_endian is set, so the map itself holds plain values. A test calls inject() to latch an
 * error, and raise then tells it of the interrupt.
 */
#include "sim/fsl_ddr_err.h"

namespace {
uint32_t ddr_read(host_mmio_model *m, unsigned long off, int)
{
	auto *d = static_cast<fsl_ddr_err_model *>(m->priv);
	uint32_t v = d->read((uint32_t)off);
	return d->little_endian ? __builtin_bswap32(v) : v;
}
void ddr_write(host_mmio_model *m, unsigned long off, int, uint32_t v)
{
	auto *d = static_cast<fsl_ddr_err_model *>(m->priv);
	d->write((uint32_t)off, d->little_endian ? __builtin_bswap32(v) : v);
}
} // namespace

fsl_ddr_err_model::fsl_ddr_err_model(unsigned long base, unsigned long size)
{
	mmio.base = base;
	mmio.size = size;
	mmio.read = ddr_read;
	mmio.write = ddr_write;
	mmio.priv = this;
	host_mmio_register(&mmio);
}

fsl_ddr_err_model::~fsl_ddr_err_model() { host_mmio_unregister(&mmio); }

uint32_t fsl_ddr_err_model::reg(uint32_t off) const
{
	auto it = regs.find(off);
	return it == regs.end() ? 0 : it->second;
}

uint32_t fsl_ddr_err_model::read(uint32_t off) const { return reg(off); }

void fsl_ddr_err_model::write(uint32_t off, uint32_t v)
{
	if (off == ERR_DETECT) {
		detect_writes.push_back(v);
		regs[off] = reg(off) & ~v;
		return;
	}
	regs[off] = v;
}

void fsl_ddr_err_model::inject(uint32_t detect, uint64_t addr, uint32_t high, uint32_t low, uint32_t ecc)
{
	// Sampled before the detect bits change, so an error that arrives while the line is already
	// high does not call raise again.
	bool was = line();
	regs[CAP_ADDR] = (uint32_t)addr;
	regs[CAP_EXT_ADDR] = (uint32_t)(addr >> 32);
	regs[CAP_HI] = high;
	regs[CAP_LO] = low;
	regs[CAP_ECC] = ecc;
	regs[ERR_DETECT] = reg(ERR_DETECT) | detect;
	if (!was && line() && raise)
		raise();
}
