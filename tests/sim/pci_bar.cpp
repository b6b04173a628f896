/*
 * Backs a register window with a byte array. The constructor registers the window with the host's
 * register accessors, whose reads and writes then arrive in bar_read and bar_write, and the
 * destructor takes it out again. Multi-byte values are put together big-endian, so the
 * little-endian helpers swap bytes around load and store. Bytes past the end read as 0xff and drop
 * writes.
 */
#include "sim/pci_bar.h"

static uint32_t bar_read(host_mmio_model *m, unsigned long off, int width)
{
	pci_bar_model *b = (pci_bar_model *)m->priv;
	uint32_t v = b->load(off, width);
	return b->on_read ? b->on_read(off, width, v) : v;
}

static void bar_write(host_mmio_model *m, unsigned long off, int width, u32 value)
{
	pci_bar_model *b = (pci_bar_model *)m->priv;
	b->store(off, width, value);
	// Logged after the store and before the hook, so on_write finds both mem and the log up to
	// date.
	b->writes.push_back({off, width, value});
	if (b->on_write)
		b->on_write(off, width, value);
}

pci_bar_model::pci_bar_model(unsigned long cpu_base, unsigned long size) : mem(size)
{
	mmio.base = cpu_base;
	mmio.size = size;
	mmio.read = bar_read;
	mmio.write = bar_write;
	mmio.priv = this;
	host_mmio_register(&mmio);
}

pci_bar_model::~pci_bar_model() { host_mmio_unregister(&mmio); }

uint32_t pci_bar_model::load(unsigned long off, int width) const
{
	uint32_t v = 0;
	for (int i = 0; i < width; i++)
		v = v << 8 | (off + i < mem.size() ? mem[off + i] : 0xff);
	return v;
}

void pci_bar_model::store(unsigned long off, int width, uint32_t v)
{
	for (int i = width - 1; i >= 0; i--, v >>= 8)
		if (off + i < mem.size())
			mem[off + i] = (uint8_t)v;
}

uint32_t pci_bar_model::le32(unsigned long off) const { return __builtin_bswap32(load(off, 4)); }
void pci_bar_model::put_le32(unsigned long off, uint32_t v) { store(off, 4, __builtin_bswap32(v)); }
void pci_bar_model::put_le16(unsigned long off, uint16_t v) { store(off, 2, __builtin_bswap16(v)); }
uint32_t pci_bar_model::be32(unsigned long off) const { return load(off, 4); }
void pci_bar_model::put_be32(unsigned long off, uint32_t v) { store(off, 4, v); }
