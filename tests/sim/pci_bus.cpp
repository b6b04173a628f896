/*
 * Answers configuration accesses from byte arrays. A request enters through the pci_ops callbacks,
 * goes to the model that active points at, and reaches a function only if the bridges' bus numbers
 * lead to its bus. The function's write then applies BAR masks and bit rules before it acts on
 * self-clearing bits such as function reset and link retrain. Time spans are compared with the
 * test clock at each read, so nothing runs in the background. Set active before using ops.
 */
#include "sim/pci_bus.h"

#include "support/kboot.h"

#include <zelvo/pci.h>

pci_function_model::pci_function_model(uint16_t vendor, uint16_t device, uint32_t class_prog, uint8_t hdr)
{
	put16(0x00, vendor);
	put16(0x02, device);
	put32(0x08, class_prog << 8 | 0x01);
	put8(0x0e, hdr);
}

void pci_function_model::add_cap(unsigned int off, uint8_t id)
{
	put16(0x06, get16(0x06) | 0x10);
	// p is the offset of a pointer byte: first 0x34, then the byte after each capability's id.
	// With one capability at 0x40 the walk ends at 0x41, where the new offset goes.
	unsigned int p = 0x34;
	while (cfg[p])
		p = cfg[p] + 1;
	cfg[p] = (uint8_t)off;
	cfg[off] = id;
	cfg[off + 1] = 0;
}

void pci_function_model::add_pcie_cap(unsigned int off, unsigned int version, unsigned int type, bool slot)
{
	add_cap(off, PCI_CAP_ID_EXP);
	pcie_off = off;
	put16(off + PCI_EXP_FLAGS, (uint16_t)(version | type << 4 | (slot ? PCI_EXP_FLAGS_SLOT : 0)));
}

void pci_function_model::add_ext_cap(unsigned int off, uint16_t id, uint8_t version)
{
	uint32_t hdr = id | (uint32_t)version << 16;
	// Readers start at 0x100, so the first capability has to be placed there to be found.
	if (!get32(0x100) || off == 0x100) {
		put32(off, hdr);
		return;
	}
	unsigned int p = 0x100;
	while (get32(p) >> 20)
		p = get32(p) >> 20;
	// Bits 20 and up hold the next offset and are still zero in the last header, so an OR is
	// enough: 0x140 adds 0x14000000.
	put32(p, get32(p) | off << 20);
	put32(off, hdr);
}

void pci_function_model::set_bar(unsigned int n, uint32_t size, bool io, uint32_t flags)
{
	// size must be a power of two: 0x1000 gives the mask 0xfffff000.
	bar_mask[n] = ~(size - 1);
	// The ROM register's place depends on the header type, which must therefore be set before this
	// call.
	put32(n == 6 ? (get8(0x0e) == 1 ? 0x38 : 0x30) : 0x10 + 4 * n, (io ? 1 : 0) | flags);
}

void pci_function_model::set_bar64(unsigned int n, uint64_t size, uint64_t addr, uint32_t flags)
{
	uint64_t mask = ~(size - 1);
	// A mask without low address bits still marks the register present.
	bar_mask[n] = (uint32_t)mask | 0xf;
	// From 4 GiB up the size shows in this half: 8 GiB gives 0xfffffffe here. Smaller BARs leave
	// all 32 bits writable.
	upper_mask[n + 1] = (uint32_t)(mask >> 32);
	is_upper[n + 1] = true;
	put32(0x10 + 4 * n, (uint32_t)addr | 0x4 | flags);
	put32(0x14 + 4 * n, (uint32_t)(addr >> 32));
}

void pci_function_model::set_ro(unsigned int off, int width, uint32_t mask)
{
	for (int i = 0; i < width; i++)
		ro[off + i] |= (uint8_t)(mask >> (8 * i));
}

void pci_function_model::set_w1c(unsigned int off, int width, uint32_t mask)
{
	for (int i = 0; i < width; i++)
		w1c[off + i] |= (uint8_t)(mask >> (8 * i));
}

uint16_t pci_function_model::link_status() const
{
	uint16_t v = exp16(PCI_EXP_LNKSTA);
	if (lt_until_ns && ktest_clock_ns() < lt_until_ns)
		return v | PCI_EXP_LNKSTA_LT;
	v &= ~PCI_EXP_LNKSTA_LT;
	// Until a first retrain the stored link-active bit stands as the test set it.
	if (retrained)
		v = link_up ? v | PCI_EXP_LNKSTA_DLLLA : v & ~PCI_EXP_LNKSTA_DLLLA;
	return v;
}

uint32_t pci_function_model::read(unsigned int off, int width) const
{
	// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined.
	if (inaccessible || (all_ones_until_ns && ktest_clock_ns() < all_ones_until_ns))
		return width == 4 ? ~0u : (1u << (8 * width)) - 1;
	if (off < 4 && rrs_until_ns && ktest_clock_ns() < rrs_until_ns) {
		uint32_t v = (get32(0) & 0xffff0000u) | 0x0001;
		return width == 4 ? v : width == 2 ? (uint16_t)(v >> (8 * (off & 2))) : (uint8_t)(v >> (8 * (off & 3)));
	}
	uint32_t v = width == 1 ? get8(off) : width == 2 ? get16(off) : get32(off);
	unsigned int sta = pcie_off + PCI_EXP_LNKSTA;
	// The live link status replaces the stored one only when the read covers both of its bytes. A
	// dword read at Link Control has it in the upper half, so shift is 16.
	if (pcie_off && width > 1 && off <= sta && sta + 2 <= off + (unsigned int)width) {
		unsigned int shift = 8 * (sta - off);
		v = (v & ~(0xffffu << shift)) | (uint32_t)link_status() << shift;
	}
	return v;
}

void pci_function_model::write(unsigned int off, int width, uint32_t v)
{
	// Identity, class and header type are read-only.
	if (off < 0x04 || (off >= 0x08 && off < 0x0c) || off == 0x0e)
		return;
	unsigned int rom = get8(0x0e) == 1 ? 0x38 : 0x30;
	int bar = -1;
	if (off >= 0x10 && off < 0x28 && (get8(0x0e) == 0 || off < 0x18))
		bar = (int)(off - 0x10) / 4;
	else if ((off & ~3u) == rom)
		bar = 6;
	if (bar >= 0 && width == 4 && is_upper[bar]) {
		put32(off, (v & upper_mask[bar] & ~upper_stuck[bar]) | (get32(off) & upper_stuck[bar]));
		return;
	}
	// Only dword writes go through the BAR masks; narrower ones fall through to the byte loop
	// below.
	if (bar >= 0 && width == 4) {
		uint32_t m = bar_mask[bar];
		uint32_t val = 0;
		if (m && bar == 6) {
			val = (v & m) | (v & 1);
		} else if (m) {
			// The type bits survive a write, two for I/O and four for memory. Writing all ones to
			// a 0x1000-byte BAR holding 0x8 leaves 0xfffff008, from which the size is worked out.
			uint32_t flag_bits = get32(off) & ((get32(off) & 1) ? 0x3u : 0xfu);
			val = (v & m & ~0xfu) | flag_bits;
		}
		put32(off, val);
		return;
	}
	for (int i = 0; i < width; i++) {
		uint8_t b = (uint8_t)(v >> (8 * i)), old = cfg[off + i];
		uint8_t keep = ro[off + i], clear = w1c[off + i];
		// Read-only bits keep their old value and plain bits take the new one. The next line keeps
		// write-1-to-clear bits that were written as 0: old 0x03, both such bits, written 0x01,
		// leaves 0x02.
		uint8_t n = (uint8_t)((old & keep) | (b & ~keep & ~clear));
		n = (uint8_t)(n | (old & clear & ~b));
		cfg[off + i] = n;
	}
	unsigned int devctl = pcie_off + PCI_EXP_DEVCTL;
	// The reset bit is in the register's high byte, so a write that misses that byte cannot start
	// a reset.
	if (pcie_off && off <= devctl + 1 && devctl + 1 < off + (unsigned int)width &&
	    (exp16(PCI_EXP_DEVCTL) & PCI_EXP_DEVCTL_BCR_FLR)) {
		put_exp16(PCI_EXP_DEVCTL, exp16(PCI_EXP_DEVCTL) & ~PCI_EXP_DEVCTL_BCR_FLR);
		flrs++;
		// The for-ever value is passed on as it is, since adding the clock to it would wrap
		// around.
		all_ones_until_ns = flr_span_ns == ~0ull ? ~0ull : ktest_clock_ns() + flr_span_ns;
	}
	unsigned int ctl = pcie_off + PCI_EXP_LNKCTL;
	if (pcie_off && off <= ctl && ctl < off + (unsigned int)width && (exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_RL)) {
		put_exp16(PCI_EXP_LNKCTL, exp16(PCI_EXP_LNKCTL) & ~PCI_EXP_LNKCTL_RL);
		// The target speed is sampled here, so it must be written before the retrain bit.
		unsigned int tls = exp16(PCI_EXP_LNKCTL2) & PCI_EXP_LNKCTL2_TLS;
		retrained = true;
		retrains++;
		link_up = tls && tls <= link_up_max_tls;
		lt_until_ns = train_span_ns == ~0ull ? ~0ull : ktest_clock_ns() + train_span_ns;
	}
}

pci_bus_model *pci_bus_model::active;

pci_function_model *pci_bus_model::at(unsigned int bus, unsigned int devfn)
{
	auto it = functions.find({bus, devfn});
	return it == functions.end() ? nullptr : &it->second;
}

// A bus other than the root is reachable when a bridge on a reachable bus
// has it between its secondary and subordinate numbers.
bool pci_bus_model::reachable(unsigned int bus) const
{
	if (bus == root)
		return true;
	for (const auto &[addr, f] : functions) {
		if ((f.get8(0x0e) & 0x7f) != 1 && (f.get8(0x0e) & 0x7f) != 2)
			continue;
		unsigned int sec = f.get8(PCI_SECONDARY_BUS), sub = f.get8(PCI_SUBORDINATE_BUS);
		// Each step must go to a lower bus number, which ends the recursion even when bridges are
		// programmed in a loop.
		if (sec && sec <= bus && bus <= sub && addr.first < bus && reachable(addr.first))
			return true;
	}
	return false;
}

int pci_bus_model::read(unsigned int bus, unsigned int devfn, int where, int size, uint32_t *val)
{
	cycles++;
	// A forced failure still counts as a cycle but leaves *val untouched.
	if (fail_status)
		return fail_status;
	pci_function_model *f = reachable(bus) ? at(bus, devfn) : nullptr;
	if (!f) {
		*val = ~0u;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	*val = f->read((unsigned int)where, size);
	return PCIBIOS_SUCCESSFUL;
}

int pci_bus_model::write(unsigned int bus, unsigned int devfn, int where, int size, uint32_t val)
{
	cycles++;
	if (fail_status)
		return fail_status;
	pci_function_model *f = reachable(bus) ? at(bus, devfn) : nullptr;
	if (!f)
		return PCIBIOS_DEVICE_NOT_FOUND;
	writes.push_back({bus, devfn, where, size, val});
	// Remembered so that only a change of the reset bit from 0 to 1 resets the bus; writing it
	// again while set does nothing more.
	uint16_t ctl_before = f->get16(PCI_BRIDGE_CONTROL);
	f->write((unsigned int)where, size, val);
	if (f->after_write)
		f->after_write(*f, (unsigned int)where, size, val);
	if ((f->get8(0x0e) & 0x7f) == 1 && !(ctl_before & PCI_BRIDGE_CTL_BUS_RESET) &&
	    (f->get16(PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_BUS_RESET)) {
		f->bus_resets++;
		reset_secondary(f->get8(PCI_SECONDARY_BUS));
	}
	return PCIBIOS_SUCCESSFUL;
}

void pci_bus_model::reset_secondary(unsigned int bus)
{
	for (auto &[addr, f] : functions) {
		// Only functions directly on this bus are reset; those behind further bridges keep their
		// state.
		if (addr.first != bus)
			continue;
		f.put16(PCI_COMMAND, 0);
		for (unsigned int off = 0x10; off < 0x28; off += 4)
			if ((f.get8(0x0e) & 0x7f) == 0 || off < 0x18)
				f.put32(off, f.get32(off) & ((f.get32(off) & 1) ? 0x3u : 0xfu));
	}
}

namespace {

int model_ops_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	return pci_bus_model::active->read(bus->number, devfn, where, size, val);
}

int model_ops_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	return pci_bus_model::active->write(bus->number, devfn, where, size, val);
}

} // namespace

pci_ops pci_bus_model::ops = {.read = model_ops_read, .write = model_ops_write};
