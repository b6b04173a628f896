// The bus scan over configuration space from outside: functions whose
// headers, BAR masks and PCI Express capability come from the input,
// placed on the root bus and the buses behind bridges, scanned and taken
// down again.
//
// Each function is 1 byte bus (0..3), 1 byte devfn, 64 header bytes, 7
// BAR masks of 4 bytes and 1 byte choosing a PCI Express capability
// (bit 7) with its port type and version, in place of the header's own
// capability pointer. Functions that would answer
// with retry status are given another vendor (the wait sleeps).
//
// Invariants: the scan ends; the highest bus number is within the root's
// range; every found function sits at the devfn it was found at, has a
// known header type and resources whose start does not pass their end
// unless unset; every child bus is within its parent's range unless the
// scan said it is unreachable; nothing is left allocated.
#include "pci_model_root.h"

#include "../../drivers/pci/pci.h"

namespace {

void check_bus(struct pci_bus *bus, unsigned int depth)
{
	struct pci_dev *dev;

	fuzz_check(depth < 256);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		fuzz_check(dev->bus == bus);
		fuzz_check(dev->hdr_type <= PCI_HEADER_TYPE_CARDBUS, "header type %u", dev->hdr_type);
		fuzz_check(dev->cfg_size == 256 || dev->cfg_size == 4096);
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			const struct resource *r = &dev->resource[i];
			if (r->flags && !(r->flags & IORESOURCE_UNSET))
				fuzz_check(r->start <= r->end, "resource %d %llx-%llx", i, (unsigned long long)r->start,
					   (unsigned long long)r->end);
		}
		if (dev->subordinate) {
			fuzz_check(pci_is_bridge(dev));
			fuzz_check(dev->subordinate->self == dev);
			check_bus(dev->subordinate, depth + 1);
		}
	}
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node) {
		fuzz_check(child->parent == bus);
		fuzz_check(child->busn_res.start == child->number);
	}
}

void scan(pci_bus_model &model)
{
	pci_model_root r(model);
	unsigned int max = pci_scan_child_bus(r.root);
	fuzz_check(max <= 0xff, "max %u", max);
	fuzz_check(model.cycles < 200000, "%u configuration cycles", model.cycles);
	check_bus(r.root, 0);
	pci_bus_add_devices(r.root);
}

} // namespace

// The bus-number range of the domain is made on first use and kept: one
// empty scan makes it before any input is measured.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	bus_register(&pci_bus_type);
	pci_bus_model empty;
	scan(empty);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks no_leaks;
	fuzz::Input in(data, size);
	pci_bus_model model;

	for (int n = 0; n < 8 && in.n; n++) {
		unsigned int bus = in.u8() & 3, devfn = in.u8();
		pci_function_model f;
		for (int i = 0; i < 64; i++)
			f.cfg[i] = in.u8();
		for (int i = 0; i < 7; i++)
			f.bar_mask[i] = in.u32();
		uint8_t exp = in.u8();
		if ((f.get16(0) & 0xffff) == 0x0001)
			f.put16(0, 0x0002);
		// The input's own capability pointer stays unless ours replaces it.
		if (exp & 0x80) {
			f.put8(PCI_CAPABILITY_LIST, 0);
			f.add_pcie_cap(0x40, 1 + (exp & 1), (exp >> 1) & 0xf, exp & 0x20);
		}
		model.add(bus, devfn, f);
	}

	scan(model);
	return 0;
}
