/*
 * Puts simulated USB host controllers on a model PCI bus in the state firmware might leave them:
 * running, with interrupts on and legacy support active. EHCI, xHCI and OHCI get a register window
 * with read and write hooks, while UHCI registers sit in I/O ports served by usb_hc_ports.
 * Handover and halting follow the test clock: a write stamps asked_ns or stopped_ns, and later
 * reads ask released() or halted() what to show. Configuration reads through usb_hc_bus::ops call
 * tick() first for the same reason.
 */
#include "sim/usb_hc.h"

#include "support/kboot.h"

#include <zelvo/io.h>
#include <zelvo/pci.h>

using namespace usb_hc_layout;

usb_hc_bus *usb_hc_bus::active;

static int hc_ops_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	if (usb_hc_bus::active) {
		// tick() must come before the read below, or the caller would get the value from before
		// the clock moved on.
		usb_hc_bus::active->tick(bus->number, devfn);
		usb_hc_model *h = usb_hc_bus::active->at(bus->number, devfn);
		if (h && h->k == usb_hc_model::kind::ehci && where == (int)ehci_legacy && size == 4)
			h->legacy_reads++;
	}
	return pci_bus_model::ops.read(bus, devfn, where, size, val);
}

static int hc_ops_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	return pci_bus_model::ops.write(bus, devfn, where, size, val);
}

pci_ops usb_hc_bus::ops = {.read = hc_ops_read, .write = hc_ops_write};

// The callbacks in ops get no model pointer, so they find the bus through active. The newest bus
// takes it over, and a destructor clears it only if it still points to that bus.
usb_hc_bus::usb_hc_bus(pci_bus_model &m) : model(m) { active = this; }
usb_hc_bus::~usb_hc_bus()
{
	if (active == this)
		active = nullptr;
}

usb_hc_model *usb_hc_bus::at(unsigned int bus, unsigned int devfn)
{
	for (auto &h : hcs)
		if (h->bus == bus && h->devfn == devfn)
			return h.get();
	return nullptr;
}

// Brings a function's configuration registers up to the test clock.
void usb_hc_bus::tick(unsigned int bus, unsigned int devfn)
{
	pci_function_model *f = model.at(bus, devfn);
	if (!f)
		return;
	// Register 0xe0 is an index and 0xe4 its data window, so the window is refilled from nb_regs
	// before it is read.
	if (bus == nb_bus && devfn == nb_devfn) {
		f->put32(0xe4, nb_regs[f->get32(0xe0)]);
		return;
	}
	usb_hc_model *h = at(bus, devfn);
	// Firmware's release is carried out late, when the register is next looked at: 0x01010001
	// becomes 0x01000001.
	if (h && h->k == usb_hc_model::kind::ehci && h->released(ktest_clock_ns()))
		f->put32(ehci_legacy, f->get32(ehci_legacy) & ~0x10000u);
}

// Swapping twice gives the value back, so this serves for decoding a written value and for
// encoding one to return.
static uint32_t le(uint32_t v) { return __builtin_bswap32(v); }

usb_hc_model &usb_hc_bus::add_ehci(unsigned int devfn, uint32_t bar_bus, unsigned long bar_cpu, uint16_t vendor,
				   uint16_t device, unsigned long bar_len)
{
	pci_function_model f(vendor, device, 0x0c0320);
	f.set_bar(0, bar_len);
	f.put32(0x10, bar_bus);
	// Legacy support: id 1, no next, the BIOS semaphore held; SMIs enabled.
	f.put32(ehci_legacy, 0x00010001);
	f.put32(ehci_legacy + 4, 0x0000003f);
	hcs.push_back(std::make_unique<usb_hc_model>());
	// The hooks keep this pointer. It stays valid as hcs grows because each model has its own heap
	// allocation.
	usb_hc_model *h = hcs.back().get();
	h->k = usb_hc_model::kind::ehci;
	h->devfn = devfn;
	f.after_write = [h](pci_function_model &, unsigned int off, int width, uint32_t v) {
		// The request is bit 24 of the legacy register, which is bit 0 of its fourth byte, and
		// only a one-byte write there counts. The first request sets the time; repeats do not put
		// the release off.
		if (off == ehci_legacy + 3 && width == 1 && (v & 1) && h->asked_ns == usb_hc_never)
			h->asked_ns = ktest_clock_ns();
	};
	model.add(0, devfn, f);
	h->bar = std::make_unique<pci_bar_model>(bar_cpu, bar_len);
	pci_bar_model &b = *h->bar;
	b.store(0, 1, caplength);
	b.put_le32(0x08, ehci_legacy << 8);
	b.put_le32(caplength + 0x00, 0x00080001); // running
	b.put_le32(caplength + 0x08, 0x3f);	  // interrupts on
	b.put_le32(caplength + 0x40, 1);	  // ports routed here
	b.on_write = [h](unsigned long off, int width, uint32_t v) {
		if (off == caplength && width == 4) {
			// Clearing the run bit stamps the time once, so writing it clear again does not delay
			// the halt. Setting it forgets the stop.
			if (le(v) & 1)
				h->stopped_ns = usb_hc_never;
			else if (h->stopped_ns == usb_hc_never)
				h->stopped_ns = ktest_clock_ns();
		}
		if (off == caplength + 0x04 && width == 4)
			h->bar->put_le32(off, 0); // status bits are write-1-to-clear
	};
	b.on_read = [h](unsigned long off, int width, uint32_t stored) {
		if (off == caplength + 0x04 && width == 4) {
			// The halted bit is worked out afresh on each read; the stored one is masked off.
			uint32_t sts = le(stored) & ~0x1000u;
			if (h->halted(ktest_clock_ns()))
				sts |= 0x1000;
			return le(sts);
		}
		return stored;
	};
	return *h;
}

usb_hc_model &usb_hc_bus::add_xhci(unsigned int devfn, uint32_t bar_bus, unsigned long bar_cpu, uint16_t vendor,
				   uint16_t device, unsigned long bar_len)
{
	pci_function_model f(vendor, device, 0x0c0330);
	f.set_bar(0, bar_len);
	f.put32(0x10, bar_bus);
	model.add(0, devfn, f);
	hcs.push_back(std::make_unique<usb_hc_model>());
	usb_hc_model *h = hcs.back().get();
	h->k = usb_hc_model::kind::xhci;
	h->devfn = devfn;
	h->bar = std::make_unique<pci_bar_model>(bar_cpu, bar_len);
	pci_bar_model &b = *h->bar;
	b.store(0, 1, caplength);
	// The upper half holds the capability's offset in 32-bit words, so a byte offset of 0x500
	// would be stored as 0x01400000.
	b.put_le32(0x10, (xhci_legacy / 4) << 16);
	b.put_le32(xhci_legacy, 0x00010001);	 // BIOS owned
	b.put_le32(xhci_legacy + 4, 0xe000e01f); // SMIs enabled, events pending
	b.put_le32(caplength + 0x00, 0x40d);	 // running, interrupts on
	b.on_write = [h](unsigned long off, int width, uint32_t v) {
		// Unlike the EHCI hook, this one wants the whole 32-bit register written with bit 24 set.
		if (off == xhci_legacy && width == 4 && (le(v) & 0x1000000) && h->asked_ns == usb_hc_never)
			h->asked_ns = ktest_clock_ns();
		if (off == caplength && width == 4) {
			if (le(v) & 1)
				h->stopped_ns = usb_hc_never;
			else if (h->stopped_ns == usb_hc_never)
				h->stopped_ns = ktest_clock_ns();
		}
	};
	b.on_read = [h](unsigned long off, int width, uint32_t stored) {
		unsigned long long now = ktest_clock_ns();
		if (off == xhci_legacy && width == 4 && h->released(now)) {
			h->bar->put_le32(off, le(stored) & ~0x10000u);
			// The stored argument was fetched before the bit was cleared, so the new value is
			// loaded again.
			return h->bar->load(off, 4);
		}
		if (off == caplength + 0x04 && width == 4) {
			// Both the not-ready bit 0x800 and the halted bit 0x1 come from the clock, whatever is
			// stored.
			uint32_t sts = le(stored) & ~0x801u;
			if (now < h->cnr_until_ns)
				sts |= 0x800;
			if (h->halted(now))
				sts |= 0x1;
			return le(sts);
		}
		return stored;
	};
	return *h;
}

usb_hc_model &usb_hc_bus::add_ohci(unsigned int devfn, uint32_t bar_bus, unsigned long bar_cpu, uint16_t vendor,
				   uint16_t device)
{
	pci_function_model f(vendor, device, 0x0c0310);
	f.set_bar(0, 0x1000);
	f.put32(0x10, bar_bus);
	model.add(0, devfn, f);
	hcs.push_back(std::make_unique<usb_hc_model>());
	usb_hc_model *h = hcs.back().get();
	h->k = usb_hc_model::kind::ohci;
	h->devfn = devfn;
	h->intr_enabled = 0x8000007f;
	h->bar = std::make_unique<pci_bar_model>(bar_cpu, 0x1000);
	pci_bar_model &b = *h->bar;
	b.put_le32(0x04, 0x100 | 0x200 | 0x80); // routed to SMIs, remote wake-up, operational
	b.put_le32(0x10, h->intr_enabled);
	b.put_le32(0x14, h->intr_enabled);
	b.put_le32(0x34, 0x27782edf);
	b.on_write = [h](unsigned long off, int width, uint32_t v) {
		if (width != 4)
			return;
		uint32_t val = le(v);
		if (off == 0x08) {
			// Bit 0x08 asks firmware for the controller; the hook for reads of 0x04 later drops
			// the routing bit 0x100.
			if ((val & 0x08) && h->asked_ns == usb_hc_never)
				h->asked_ns = ktest_clock_ns();
			if (val & 0x01) {
				// A reset cuts the frame interval from 0x27782edf to 0x2edf, so a driver that
				// wants the old value must save it first.
				h->resets++;
				h->bar->put_le32(0x34, 0x00002edf);
			}
			// The reset bit reads back as 0 at once unless hcr_sticks simulates a reset that does
			// not end.
			h->bar->put_le32(0x08, (val & 0x01) && h->hcr_sticks ? 0x01 : 0);
		} else if (off == 0x10 || off == 0x14) {
			// Ones written to 0x10 enable and ones written to 0x14 disable, and both read back the
			// same mask. Writing 0x80000000 to 0x14 turns 0x8000007f into 0x7f.
			if (off == 0x10)
				h->intr_enabled |= val;
			else
				h->intr_enabled &= ~val;
			h->bar->put_le32(0x10, h->intr_enabled);
			h->bar->put_le32(0x14, h->intr_enabled);
		}
	};
	b.on_read = [h](unsigned long off, int width, uint32_t stored) {
		if (off == 0x08 && width == 4 && h->resets)
			h->status_reads_after_reset++;
		// The first read after the release turns 0x380 into 0x280 and keeps it so.
		if (off == 0x04 && width == 4 && h->released(ktest_clock_ns())) {
			h->bar->put_le32(0x04, le(stored) & ~0x100u);
			return h->bar->load(0x04, 4);
		}
		return stored;
	};
	return *h;
}

usb_hc_model &usb_hc_bus::add_uhci(unsigned int devfn, unsigned long io_base, uint16_t vendor, uint16_t device)
{
	pci_function_model f(vendor, device, 0x0c0300);
	f.set_bar(4, 32, true);
	f.put32(0x20, (uint32_t)io_base | 1);
	// Legacy support: keyboard emulation and SMI on interrupt routed to firmware.
	f.put16(0xc0, 0x2000 | 0x0010);
	model.add(0, devfn, f);
	hcs.push_back(std::make_unique<usb_hc_model>());
	usb_hc_model *h = hcs.back().get();
	h->k = usb_hc_model::kind::uhci;
	h->devfn = devfn;
	h->io_base = io_base;
	// port_regs is indexed by offset / 2, so entry 0 is the register at offset 0 and entry 2 the
	// one at offset 4.
	h->port_regs[0] = 0x0001 | 0x0040 | 0x0008; // running, configured, global suspend
	h->port_regs[2] = 0x000f;		     // every interrupt on
	return *h;
}

pci_function_model &usb_hc_bus::add_amd_smbus(unsigned int devfn, uint16_t vendor, uint16_t device, uint8_t rev)
{
	pci_function_model f(vendor, device, 0x0c0500);
	f.put8(0x08, rev);
	return model.add(0, devfn, f);
}

pci_function_model &usb_hc_bus::add_amd_nb(unsigned int devfn, uint16_t device)
{
	pci_function_model f(0x1022, device, 0x060000);
	// tick() knows the northbridge by this number, so one such device can be served at a time.
	nb_devfn = devfn;
	f.after_write = [this](pci_function_model &fn, unsigned int off, int width, uint32_t v) {
		if (off == 0xe4 && width == 4)
			nb_regs[fn.get32(0xe0)] = v;
	};
	return model.add(0, devfn, f);
}

static uint32_t ports_read(host_mmio_model *m, unsigned long port, int width)
{
	usb_hc_ports *p = (usb_hc_ports *)m->priv;
	// A port nothing claims reads as all ones of its width: 0xff for one byte, 0xffff for two.
	uint32_t v = ~0u >> (32 - 8 * width);
	// A base of 0 turns the index and data pair off, so ports 0 and 4 are not mistaken for it.
	uint16_t alink = p->alink_base();

	if (port == 0xcd7 && width == 1) {
		v = p->pm[p->pm_index];
	} else if (alink && port == alink + 4u && width == 4) {
		v = __builtin_bswap32(p->alink[p->alink_index]);
	} else {
		for (auto &h : p->hcs.hcs) {
			if (h->k == usb_hc_model::kind::uhci && port >= h->io_base && port < h->io_base + 0x20 && width == 2)
				v = __builtin_bswap16(h->port_regs[(port - h->io_base) / 2]);
		}
	}
	// The log keeps the value as it crossed the bus, so 16- and 32-bit register values appear
	// byte-swapped.
	p->log.push_back({port, width, v, false});
	return v;
}

static void ports_write(host_mmio_model *m, unsigned long port, int width, u32 v)
{
	usb_hc_ports *p = (usb_hc_ports *)m->priv;
	uint16_t alink = p->alink_base();

	// Logged before decoding, so writes that reach no register are recorded too.
	p->log.push_back({port, width, v, true});
	if (port == 0xcd6 && width == 1) {
		p->pm_index = (uint8_t)v;
	} else if (port == 0xcd7 && width == 1) {
		p->pm[p->pm_index] = (uint8_t)v;
	} else if (alink && port == alink && width == 4) {
		p->alink_index = __builtin_bswap32(v);
	} else if (alink && port == alink + 4u && width == 4) {
		p->alink[p->alink_index] = __builtin_bswap32(v);
	} else {
		for (auto &h : p->hcs.hcs) {
			if (h->k != usb_hc_model::kind::uhci || port < h->io_base || port >= h->io_base + 0x20 || width != 2)
				continue;
			uint16_t val = __builtin_bswap16((uint16_t)v);
			unsigned int reg = (unsigned int)(port - h->io_base) / 2;
			// A reset clears the command and interrupt registers and leaves the others alone. With
			// reset_sticks the reset bit stays set, as if the reset had not ended.
			if (reg == 0 && (val & 0x0002)) {
				h->resets++;
				h->port_regs[0] = h->reset_sticks ? 0x0002 : 0;
				h->port_regs[2] = 0;
			} else {
				h->port_regs[reg] = val;
			}
		}
	}
}

usb_hc_ports::usb_hc_ports(usb_hc_bus &b, unsigned long cpu_base) : hcs(b)
{
	// Port accesses are pointed at the model by moving isa_io_base. Because the old base is
	// restored on destruction, nested instances must go away in reverse order.
	saved_io_base = isa_io_base;
	isa_io_base = cpu_base;
	mmio.base = cpu_base;
	mmio.size = 0x10000;
	mmio.read = ports_read;
	mmio.write = ports_write;
	mmio.priv = this;
	host_mmio_register(&mmio);
}

usb_hc_ports::~usb_hc_ports()
{
	host_mmio_unregister(&mmio);
	isa_io_base = saved_io_base;
}
