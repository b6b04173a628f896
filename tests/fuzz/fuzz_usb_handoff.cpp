// Taking an EHCI or xHCI controller from firmware whose registers come
// from outside: the BAR's size, CAPLENGTH, the capability parameters and
// the capability chain (EHCI: configuration dwords 0x40..0xfc; xHCI:
// dwords anywhere in the BAR) are the input's, so are when the firmware
// lets go and when the controller halts.
//
// Invariants: every register access lies inside the BAR (guard regions
// on both sides catch the rest); the hand-off ends, within its bounded
// waits of simulated time; it writes configuration space only at a
// legacy-support capability it has just read (the semaphore bytes and the
// SMI dword after it) and the BAR only at the registers it stops and
// silences, the xHCI capability it found, and the dword after that; a
// controller whose registers it could reach is left silenced; nothing is
// left allocated.
// Before the kernel headers: the standard library uses names they define.
#include <functional>
#include <map>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "sim/usb_hc.h"
#include "support/ktask.h"
#include "../../drivers/pci/pci.h"
#include <zelvo/usb/handoff.h>

struct pci_controller;
struct device_node;
struct pci_controller *pcibios_alloc_controller(struct device_node *dev);
void pcibios_free_controller(struct pci_controller *phb);

namespace {

using namespace usb_hc_layout;

constexpr uint32_t bar_bus = 0x5f000000;
constexpr unsigned long bar_cpu = 0xdf000000;
constexpr unsigned long ports_cpu = 0xe1000000;
constexpr unsigned long long ms = 1000000;
// Past the largest xHCI pointer (0xffff dwords) and its next step.
constexpr unsigned long guard_after = 0x41000;

// Any access here is one outside the BAR.
uint32_t guard_read(host_mmio_model *m, unsigned long off, int width)
{
	fuzz_check(false, "read of %d bytes at BAR %+ld", width,
		   (long)(m->base + off) - (long)bar_cpu);
	return ~0u;
}
void guard_write(host_mmio_model *m, unsigned long off, int width, u32)
{
	fuzz_check(false, "write of %d bytes at BAR %+ld", width,
		   (long)(m->base + off) - (long)bar_cpu);
}

struct guard {
	host_mmio_model mmio{};
	guard(unsigned long base, unsigned long size)
	{
		mmio.base = base;
		mmio.size = size;
		mmio.read = guard_read;
		mmio.write = guard_write;
		host_mmio_register(&mmio);
	}
	~guard() { host_mmio_unregister(&mmio); }
};

// What the hand-off read last at each configuration dword and BAR offset.
struct seen {
	bool handing_off = false;
	bool ehci = false;
	std::map<int, uint32_t> cfg;
	std::map<unsigned long, uint32_t> bar;
	std::vector<std::pair<unsigned long, int>> bar_writes;
	// EHCI: the firmware was asked this often (each time waits up to a second).
	unsigned int asks = 0;
};
seen *watch;

bool legacy_read_at(int p) { return watch->cfg.count(p) && (watch->cfg[p] & 0xff) == 1; }

int watched_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	int ret = usb_hc_bus::ops.read(bus, devfn, where, size, val);
	if (watch->handing_off && size == 4)
		watch->cfg[where] = *val;
	return ret;
}

int watched_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	if (watch->handing_off) {
		bool ok;
		if (where < 0x40)
			// The header: only enabling and disabling the device.
			ok = where == PCI_COMMAND && size == 2;
		else if (!watch->ehci)
			// Intel port routing.
			ok = size == 4 && (where == 0xd0 || where == 0xd8);
		else if (size == 1)
			ok = legacy_read_at(where - 2) || legacy_read_at(where - 3);
		else
			ok = size == 4 && legacy_read_at(where - 4);
		watch->asks += size == 1 && val == 1 && legacy_read_at(where - 3);
		fuzz_check(ok, "configuration write of %d bytes at %#x (%#x)", size, where, val);
	}
	return usb_hc_bus::ops.write(bus, devfn, where, size, val);
}

pci_ops watched_ops = {.read = watched_read, .write = watched_write};

// The hand-off of the only function, as a task of its own (it sleeps);
// the simulated time it took.
unsigned long long hand_off(struct pci_dev *d)
{
	unsigned long long t0 = ktest_clock_ns();
	watch->handing_off = true;
	struct task_struct *t = ktest_task_create("handoff", [d] { usb_host_handoff_fixup(d); });
	bool done = ktest_run_until_done(t);
	fuzz_check(done, "the hand-off never ended");
	ktest_task_put(t);
	watch->handing_off = false;
	return ktest_clock_ns() - t0;
}

uint32_t le(uint32_t v) { return __builtin_bswap32(v); }

void run(fuzz::Input &in)
{
	uint8_t how = in.u8();
	bool ehci = !(how & 1);
	unsigned long len = 1ul << (4 + in.u8() % 13);
	uint8_t caplen = in.u8();
	uint32_t params = in.u32();
	uint8_t release = in.u8(), halt = in.u8(), ready = in.u8();

	pci_bus_model model;
	pci_bus_model::active = &model;
	usb_hc_bus hcs(model);
	usb_hc_ports ports(hcs, ports_cpu);
	// Vendor quirks of the walks: an EHCI pointer ignored, xHCI taken without asking.
	uint16_t vendor = ehci ? 0x8086 : 0x1b36, device = ehci ? 0x24cd : 0x000d;
	if (how & 2) {
		vendor = ehci ? 0x0014 : 0x104c;
		device = ehci ? 0x7a14 : 0x8241;
	} else if (!ehci && (how & 4)) {
		vendor = 0x8086;
	}
	usb_hc_model &h = ehci ? hcs.add_ehci(0, bar_bus, bar_cpu, vendor, device, len)
			       : hcs.add_xhci(0, bar_bus, bar_cpu, vendor, device, len);
	pci_bar_model &b = *h.bar;
	pci_function_model &f = *model.at(0, 0);
	h.release_ns = release == 0xff ? usb_hc_never : release * 5 * ms;
	h.halt_ns = halt == 0xff ? usb_hc_never : halt * 100000ull;
	b.store(0, 1, caplen);
	b.put_le32(ehci ? 0x08 : 0x10, params);
	// The chain: (dword index, value) pairs.
	while (in.n) {
		uint16_t at = in.u16();
		uint32_t v = in.u32();
		if (ehci)
			f.put32(0x40 + (at % 48) * 4, v);
		else
			b.put_le32(at * 4ul % len, v);
	}

	seen s;
	s.ehci = ehci;
	watch = &s;
	// Every BAR access is within the BAR, whole; the hand-off's last reads are kept.
	auto model_read = b.on_read;
	b.on_read = [&](unsigned long off, int width, uint32_t stored) {
		fuzz_check(off + width <= len, "read of %d bytes at %#lx of %#lx", width, off, len);
		uint32_t v = model_read(off, width, stored);
		if (width == 4)
			s.bar[off] = le(v);
		return v;
	};
	auto model_write = b.on_write;
	b.on_write = [&](unsigned long off, int width, uint32_t v) {
		fuzz_check(off + width <= len, "write of %d bytes at %#lx of %#lx", width, off, len);
		s.bar_writes.push_back({off, width});
		model_write(off, width, v);
	};
	guard before(bar_cpu - 0x1000, 0x1000), after(bar_cpu + len, guard_after);

	struct pci_controller *hose = pcibios_alloc_controller(nullptr);
	fuzz_check(hose);
	struct resource mem = {}, io = {}, busr = {};
	mem.start = 0xc0000000;
	mem.end = 0xdfffffff;
	mem.flags = IORESOURCE_MEM;
	io.end = 0xffff;
	io.flags = IORESOURCE_IO;
	busr.end = 0xff;
	busr.flags = IORESOURCE_BUS;
	LIST_HEAD(res);
	pci_add_resource_offset(&res, &mem, 0x80000000);
	pci_add_resource(&res, &io);
	pci_add_resource(&res, &busr);
	struct pci_bus *root = pci_create_root_bus(nullptr, 0, &watched_ops, hose, &res);
	fuzz_check(root);
	fuzz_check(request_resource(&iomem_resource, &mem) == 0);
	fuzz_check(request_resource(&ioport_resource, &io) == 0);
	pci_scan_child_bus(root);
	pci_bus_claim_resources(root);
	struct pci_dev *d = pci_get_slot(root, 0);
	fuzz_check(d);
	fuzz_check(pci_resource_start(d, 0) == bar_cpu && pci_resource_len(d, 0) == len);
	if (!ehci)
		h.cnr_until_ns = ready == 0xff ? usb_hc_never : ktest_clock_ns() + ready * 100000ull;

	// CAPLENGTH as the input left it (a dword of the chain may overlap it).
	unsigned long op = b.mem[0];
	unsigned long long took = hand_off(d);
	if (ehci) {
		// For each legacy capability asked, a hundred sleeps of 10 ms, each
		// rounded up to whole ticks; then twenty waits of 100 us.
		fuzz_check(took <= s.asks * 3500 * ms + 10 * ms, "%llu ns for %u", took, s.asks);
		for (auto &w : s.bar_writes)
			fuzz_check(w.second == 4 && (w.first == op || w.first == op + 4 || w.first == op + 8 ||
						     w.first == op + 0x40),
				   "BAR write at %#lx", w.first);
		if (op + 0x44 <= len)
			fuzz_check(b.le32(op + 8) == 0, "interrupts still on");
	} else {
		// 1 s for the firmware, 5 s for the controller to be ready, 32 ms to halt.
		fuzz_check(took <= 6100 * ms, "%llu ns", took);
		// Where the walk must have stopped, by the input's own chain.
		unsigned long p = 0;
		uint32_t hcc = s.bar.count(0x10) ? s.bar[0x10] : ~0u;
		if (hcc != ~0u && (hcc >> 16)) {
			for (p = (hcc >> 16) << 2; p + 4 <= len; p += ((s.bar[p] >> 8) & 0xff) << 2) {
				fuzz_check(s.bar.count(p), "capability at %#lx never read", p);
				uint32_t v = s.bar[p];
				if (v == ~0u || (v & 0xff) == 1 || !((v >> 8) & 0xff))
					break;
			}
			if (p + 4 <= len && (s.bar[p] == ~0u || (s.bar[p] & 0xff) != 1))
				p = 0;
		}
		bool refused = p && p + 4 > len;
		for (auto &w : s.bar_writes) {
			bool ok = w.second == 4 && !refused &&
				  (w.first == op || (p && (w.first == p || w.first == p + 4)));
			fuzz_check(ok, "BAR write at %#lx (capability %#lx)", w.first, p);
		}
		if (p && !refused && p + 8 <= len)
			fuzz_check(!(b.le32(p + 4) & 0xe011), "SMIs still on: %#x", b.le32(p + 4));
		if (!refused && op + 8 <= len)
			fuzz_check(!(b.le32(op) & 0x40d), "still running: %#x", b.le32(op));
	}

	pci_dev_put(d);
	pci_remove_root_bus(root);
	release_resource(&mem);
	release_resource(&io);
	pcibios_free_controller(hose);
	pci_bus_model::active = nullptr;
	watch = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_sched_boot();
	bus_register(&pci_bus_type);
	// The domain's bus-number range is made on first use and kept: a
	// plain EHCI whose firmware lets go at once.
	static const uint8_t plain[] = {0, 8, 0x20, 0, 0x68, 0, 0, 0, 0, 0};
	fuzz::Input first(plain, sizeof(plain));
	run(first);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks no_leaks;
	fuzz::Input in(data, size);
	run(in);
	return 0;
}
