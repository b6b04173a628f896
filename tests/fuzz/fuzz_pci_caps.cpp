// Capability walks over configuration space from outside: one function's
// whole 4 KiB space comes from the input (its ids fixed so that it is
// found), is scanned (which parses Enhanced Allocation entries) and
// searched for standard, HyperTransport and extended capabilities.
//
// Invariants: every walk ends within its step budget (counted in
// configuration cycles); a standard capability found lies in 0x40..0xfc
// on a 4-byte boundary and holds the id asked for; an extended one lies
// in 0x100..0xffc, aligned, and holds its id; BARs that Enhanced
// Allocation gave are fixed, not unset, and do not wrap; nothing is left
// allocated.
#include "pci_model_root.h"

#include "../../drivers/pci/pci.h"

namespace {

void walk(pci_bus_model &model, struct pci_dev *dev)
{
	const pci_function_model *f = model.at(0, dev->devfn);
	for (int id = 0; id < 0x16; id++) {
		unsigned int before = model.cycles;
		int pos = pci_find_capability(dev, id);
		fuzz_check(model.cycles - before <= 2 + 48, "%u cycles", model.cycles - before);
		if (pos) {
			fuzz_check(pos >= 0x40 && pos <= 0xfc && !(pos & 3), "pos %#x", pos);
			fuzz_check(f->get8(pos) == id);
			before = model.cycles;
			int next = pci_find_next_capability(dev, (u8)pos, id);
			fuzz_check(model.cycles - before <= 1 + 48);
			fuzz_check(!next || (next >= 0x40 && f->get8(next) == id));
		}
	}
	for (int type : {0x00, 0x20, 0x80, 0xa8}) {
		unsigned int before = model.cycles;
		int pos = pci_find_ht_capability(dev, type);
		// One budget for the walk; at each capability met, its type and the next pointer.
		fuzz_check(model.cycles - before <= 2 + 3 * 48, "%u cycles", model.cycles - before);
		fuzz_check(!pos || f->get8(pos) == PCI_CAP_ID_HT);
	}
	dev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
	for (int id : {0x0001, 0x0003, 0x000b, 0x0023}) {
		unsigned int before = model.cycles;
		int pos = pci_find_ext_capability(dev, id);
		fuzz_check(model.cycles - before <= 1 + 480, "%u cycles", model.cycles - before);
		if (pos) {
			fuzz_check(pos >= 0x100 && pos <= 0xffc && !(pos & 3), "pos %#x", pos);
			fuzz_check((f->get32(pos) & 0xffff) == (u32)id);
		}
	}
	(void)pci_get_dsn(dev);
	(void)pci_find_dvsec_capability(dev, 0x1234, 1);
	(void)pci_find_vsec_capability(dev, 0x1234, 1);
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		const struct resource *r = &dev->resource[i];
		if (r->flags & IORESOURCE_PCI_EA_BEI) {
			fuzz_check(r->flags & IORESOURCE_PCI_FIXED);
			fuzz_check(!(r->flags & IORESOURCE_UNSET));
			fuzz_check(r->start <= r->end, "BAR %d %#x-%#x", i, r->start, r->end);
		}
	}
}

void run(pci_bus_model &model)
{
	pci_model_root r(model);
	struct pci_dev *dev = pci_scan_single_device(r.root, 0);
	if (dev)
		walk(model, dev);
}

// A link whose bandwidth-management status says it failed to train is
// retrained at set-up, with a second of 1 ms sleeps; the boot task these
// walks run in has no clock that moves while it sleeps (and a task of its
// own has too small a stack for the instrumented scan), so no PCI Express
// capability on the chain offers that status. The retraining has its unit
// tests.
void no_failed_link(pci_function_model &f)
{
	if (!(f.get16(PCI_STATUS) & PCI_STATUS_CAP_LIST))
		return;
	u8 pos = f.get8(f.get8(PCI_HEADER_TYPE) == PCI_HEADER_TYPE_CARDBUS ? PCI_CB_CAPABILITY_LIST
									 : PCI_CAPABILITY_LIST);
	for (int n = 0; n < 48 && pos >= 0x40; n++) {
		pos &= ~3;
		u8 id = f.get8(pos);
		if (id == 0xff)
			break;
		if (id == PCI_CAP_ID_EXP)
			f.put16(pos + PCI_EXP_LNKSTA, f.get16(pos + PCI_EXP_LNKSTA) & ~PCI_EXP_LNKSTA_LBMS);
		pos = f.get8(pos + PCI_CAP_LIST_NEXT);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	bus_register(&pci_bus_type);
	// The domain's bus-number range is made on first use and kept.
	pci_bus_model empty;
	run(empty);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks no_leaks;
	fuzz::Input in(data, size);
	pci_bus_model model;
	pci_function_model f;

	for (size_t i = 0; i < f.cfg.size(); i++)
		f.cfg[i] = in.u8();
	// Found at once: a plain vendor, never retry status; no bridge (its
	// secondary bus would be scanned too), no BAR sizing.
	f.put16(PCI_VENDOR_ID, 0x1234);
	f.put16(PCI_DEVICE_ID, 0x0002);
	f.put8(PCI_HEADER_TYPE, f.get8(PCI_HEADER_TYPE) & 0x7f ? PCI_HEADER_TYPE_CARDBUS : 0);
	no_failed_link(f);
	model.add(0, 0, f);
	run(model);
	return 0;
}
