/*
 * Plays the controller's register block. A word written at offset 0 selects a function and
 * register, and accesses at offsets 4 to 7 then reach that function's configuration space through
 * target, with the bytes swapped on the way. Other offsets are kept in a map and read as zero
 * until written, except for the block revision and link state, which are computed on each read.
 */
#include "sim/pcie.h"

namespace {

uint32_t model_read(host_mmio_model *m, unsigned long offset, int width)
{
	return static_cast<pcie_model *>(m->priv)->read((uint32_t)offset, width);
}

void model_write(host_mmio_model *m, unsigned long offset, int width, uint32_t value)
{
	static_cast<pcie_model *>(m->priv)->write((uint32_t)offset, width, value);
}

// What a big-endian load of the little-endian bytes gives.
uint32_t swap(uint32_t v, int width)
{
	if (width == 4)
		return __builtin_bswap32(v);
	if (width == 2)
		return __builtin_bswap16((uint16_t)v);
	return v & 0xff;
}

} // namespace

pcie_model::pcie_model(unsigned long base, uint32_t brr1_value, bool pcie)
	: brr1(brr1_value), self(0x1957, 0x0030, pcie ? 0x0b2000 : 0x0b2000, pcie ? 1 : 0)
{
	mmio.base = base;
	mmio.size = 0x1000;
	mmio.read = model_read;
	mmio.write = model_write;
	mmio.priv = this;
	if (pcie) {
		// add_cap leaves pcie_off at 0, so the function model's own link and reset behaviour stays
		// off for the controller.
		self.add_cap(0x4c, 0x10);
		self.put16(0x4e, 0x0042); // version 2, root port
	}
	// The controller's register window on the bus: 1 MiB.
	self.set_bar(0, 0x100000);
	host_mmio_register(&mmio);
}

pcie_model::~pcie_model() { host_mmio_unregister(&mmio); }

uint32_t pcie_model::reg(uint32_t off) const
{
	auto it = regs.find(off);
	return it == regs.end() ? 0 : it->second;
}

pci_function_model *pcie_model::target(unsigned int *reg_out)
{
	// Register bits 8 to 11 come from bits 24 to 27 of the address word: 0x84010004 selects bus 1,
	// devfn 0, register 0x404.
	unsigned int bus = (cfg_addr >> 16) & 0xff, devfn = (cfg_addr >> 8) & 0xff;
	*reg_out = (cfg_addr & 0xfc) | ((cfg_addr >> 16) & 0xf00);
	if (!(cfg_addr & 0x80000000))
		return nullptr;
	if (bus == 0 && devfn == 0)
		return &self;
	// A link that is down hides the functions behind it, but not the controller itself.
	if (!link_up)
		return nullptr;
	auto it = functions.find({bus, devfn});
	return it == functions.end() ? nullptr : &it->second;
}

uint32_t pcie_model::read(uint32_t offset, int width)
{
	if (offset == 0)
		return cfg_addr;
	if (offset >= 4 && offset < 8) {
		unsigned int r;
		cycles++;
		pci_function_model *f = target(&r);
		if (!f)
			return 0xffffffff;
		// The offset within the data word picks the byte lane, so a halfword read at 6 gets
		// register r + 2.
		r += offset - 4;
		if (r == 0x404 && f == &self)
			return swap(link_up ? 0x16 : 0x01, width);
		uint32_t v = width == 1 ? f->get8(r) : width == 2 ? f->get16(r) : f->get32(r);
		return swap(v, width);
	}
	if (offset == 0xbf8)
		return brr1;
	if (offset == 0xf14)
		return link_up ? 0x11 << 2 : 0;
	return reg(offset);
}

void pcie_model::write(uint32_t offset, int width, uint32_t value)
{
	if (offset == 0) {
		cfg_addr = value;
		addresses.push_back(value);
		return;
	}
	if (offset >= 4 && offset < 8) {
		unsigned int r;
		cycles++;
		pci_function_model *f = target(&r);
		uint32_t v = swap(value, width);
		r += offset - 4;
		// Logged even when no function answers.
		cfg_writes.push_back({(cfg_addr >> 16) & 0xff, (cfg_addr >> 8) & 0xff, r, width, v});
		if (f)
			f->write(r, width, v);
		return;
	}
	regs[offset] = value;
}
