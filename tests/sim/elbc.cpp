/*
 * Backs a 0x1000-byte register block with plain variables, reached through the memory-mapped hooks
 * that the constructor registers and the destructor removes. Writes are logged before they are
 * decoded, so those to unhandled offsets are recorded too, though they change nothing and read
 * back as 0.
 */
#include "sim/elbc.h"

namespace {

uint32_t model_read(host_mmio_model *m, unsigned long offset, int width)
{
	return static_cast<elbc_model *>(m->priv)->read((uint32_t)offset);
}

void model_write(host_mmio_model *m, unsigned long offset, int width, uint32_t value)
{
	static_cast<elbc_model *>(m->priv)->write((uint32_t)offset, value);
}

} // namespace

elbc_model::elbc_model(unsigned long base)
{
	mmio.base = base;
	mmio.size = 0x1000;
	mmio.read = model_read;
	mmio.write = model_write;
	mmio.priv = this;
	host_mmio_register(&mmio);
}

elbc_model::~elbc_model() { host_mmio_unregister(&mmio); }

uint32_t elbc_model::read(uint32_t offset)
{
	// Each bank takes 8 bytes, br first and then orr: offset 0x14 is orr[2].
	if (offset < 0x60)
		return (offset & 4) ? orr[offset / 8] : br[offset / 8];
	switch (offset) {
	case 0x68: return mar;
	case 0x70: case 0x74: case 0x78: return mxmr[(offset - 0x70) / 4];
	case 0xb0: return ltesr;
	case 0xb4: return ltedr;
	case 0xb8: return lteir;
	case 0xbc: return lteatr;
	case 0xc0: return ltear;
	case 0xc4: return lteccr;
	case 0xd0: return lbcr;
	}
	return 0;
}

void elbc_model::write(uint32_t offset, uint32_t value)
{
	writes.push_back({offset, value});
	if (offset < 0x60) {
		((offset & 4) ? orr : br)[offset / 8] = value;
		return;
	}
	switch (offset) {
	case 0x68: mar = value; break;
	case 0x70: case 0x74: case 0x78: mxmr[(offset - 0x70) / 4] = value; break;
	// Writing 0x1 over a status of 0x5 leaves 0x4.
	case 0xb0: ltesr &= ~value; break;
	case 0xb4: ltedr = value; break;
	case 0xb8: lteir = value; break;
	case 0xbc: lteatr = value; break;
	case 0xc0: ltear = value; break;
	case 0xc4: lteccr = value; break;
	case 0xd0: lbcr = value; break;
	}
}
