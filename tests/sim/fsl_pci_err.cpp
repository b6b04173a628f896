/*
 * Answers driver reads and writes from a register map in which an unwritten offset reads 0, while
 * inject() plays the hardware and latches errors into the same map.
 */
#include "sim/fsl_pci_err.h"

fsl_pci_err_model::fsl_pci_err_model(unsigned long base, unsigned long size)
{
	mmio.base = base;
	mmio.size = size;
	mmio.read = [](host_mmio_model *m, unsigned long off, int) -> uint32_t {
		return static_cast<fsl_pci_err_model *>(m->priv)->reg((uint32_t)off);
	};
	mmio.write = [](host_mmio_model *m, unsigned long off, int, uint32_t v) {
		auto *p = static_cast<fsl_pci_err_model *>(m->priv);
		if (off == ERR_DR)
			p->regs[ERR_DR] = p->reg(ERR_DR) & ~v;
		else
			p->regs[(uint32_t)off] = v;
	};
	mmio.priv = this;
	host_mmio_register(&mmio);
}

fsl_pci_err_model::~fsl_pci_err_model() { host_mmio_unregister(&mmio); }

uint32_t fsl_pci_err_model::reg(uint32_t off) const
{
	auto it = regs.find(off);
	return it == regs.end() ? 0 : it->second;
}

void fsl_pci_err_model::inject(uint32_t detect, std::array<uint32_t, 5> captures, std::array<uint32_t, 4> pcie)
{
	bool was = line();
	// captures[0] lands at 0x0c and captures[4] at 0x1c; below, pcie[3] lands at 0x34. Arrays left
	// at their defaults write zeros over earlier captures.
	for (unsigned int i = 0; i < 5; i++)
		regs[ERR_ATTRIB + 4 * i] = captures[i];
	for (unsigned int i = 0; i < 4; i++)
		regs[CAP_R0 + 4 * i] = pcie[i];
	regs[ERR_DR] = reg(ERR_DR) | detect;
	if (!was && line() && raise)
		raise();
}
